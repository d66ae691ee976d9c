/*
 * Turns a BridgeError into words in two forms: a sentence for people and a compact form for logs.
 * Both switch on the kind and read just the fields that matter to it: text_ holds a serial for
 * some kinds and a message for others, path_ serves unreadable images, and number_ is a status or
 * a time in milliseconds. run_flash_task stores the first form in the task status and logs both.
 */
#include "bridge/error.hpp"

#include <fmt/format.h>

#include "core/json/debug_quote.hpp"

namespace quarn::bridge {

namespace {

// debug_quoted appends to an output argument; returning the string lets the quoted text sit inside
// a concatenation.
std::string debug_text(std::string_view text) {
    std::string out;
    core::json::debug_quoted(out, text);
    return out;
}

}  // namespace

// Serials and paths are quoted, while the other payload texts are appended raw after the colon.
std::string BridgeError::to_string() const {
    switch (kind_) {
        case Kind::Hid:
            return "HID error: " + text_;
        case Kind::NotConnected:
            return "device not connected (SN " + debug_text(text_) + ")";
        case Kind::NotFound:
            return "no Ostrel Bridge device found matching SN " + debug_text(text_);
        case Kind::NoneVisible:
            return "no Ostrel Bridge devices are currently visible";
        case Kind::CommandFailed:
            // The width of 4 counts the 0x prefix, so status 5 reads 0x05.
            return fmt::format("device reported command failure (status {:#04x})", number_);
        case Kind::ResponseMismatch:
            return "unexpected response from device (report/command mismatch)";
        case Kind::Timeout:
            return fmt::format("device response timed out after {} ms", number_);
        case Kind::InvalidArgument:
            return "invalid argument: " + text_;
        case Kind::HubChildNotFound:
            return "hub child device not found: " + text_;
        case Kind::SdNotOnHost:
            return "TF card is not routed to host; call set_sd_route(Host) first";
        case Kind::ImageUnreadable:
            return "image file " + debug_text(path_) + " could not be read: " + text_;
        case Kind::DiskIo:
            return "disk I/O error: " + text_;
        case Kind::Os:
            return "OS API error: " + text_;
        case Kind::ElevationRequired:
            return "administrator privileges required: " + text_;
        case Kind::UnsupportedPlatform:
            return "unsupported platform: " + text_;
    }
    // The switch has no default, so a compiler can warn when a new Kind lacks a case; a value
    // outside the enumeration gives an empty string.
    return {};
}

// Unlike to_string, this quotes every text payload, so its end stays visible in a log line.
std::string BridgeError::debug() const {
    switch (kind_) {
        case Kind::Hid:
            return "Hid(" + debug_text(text_) + ")";
        case Kind::NotConnected:
            return "NotConnected(" + debug_text(text_) + ")";
        case Kind::NotFound:
            return "NotFound(" + debug_text(text_) + ")";
        case Kind::NoneVisible:
            return "NoneVisible";
        case Kind::CommandFailed:
            // Doubled braces print as single ones and the status is decimal here: 5 gives
            // CommandFailed { status: 5 }.
            return fmt::format("CommandFailed {{ status: {} }}", number_);
        case Kind::ResponseMismatch:
            return "ResponseMismatch";
        case Kind::Timeout:
            return fmt::format("Timeout({})", number_);
        case Kind::InvalidArgument:
            return "InvalidArgument(" + debug_text(text_) + ")";
        case Kind::HubChildNotFound:
            return "HubChildNotFound(" + debug_text(text_) + ")";
        case Kind::SdNotOnHost:
            return "SdNotOnHost";
        case Kind::ImageUnreadable:
            return "ImageUnreadable { path: " + debug_text(path_) + ", source: " + debug_text(text_) + " }";
        case Kind::DiskIo:
            return "DiskIo(" + debug_text(text_) + ")";
        case Kind::Os:
            return "Os(" + debug_text(text_) + ")";
        case Kind::ElevationRequired:
            return "ElevationRequired(" + debug_text(text_) + ")";
        case Kind::UnsupportedPlatform:
            return "UnsupportedPlatform(" + debug_text(text_) + ")";
    }
    return {};
}

}  // namespace quarn::bridge
