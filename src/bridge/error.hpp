#pragma once
// Every failure of the bridge board layer, of image inspection and of flashing, with the text that
// users and agents are shown.

#include <cstdint>
#include <string>

namespace quarn::bridge {

class BridgeError {
public:
    enum class Kind {
        Hid,
        NotConnected,
        NotFound,
        NoneVisible,
        CommandFailed,
        ResponseMismatch,
        Timeout,
        InvalidArgument,
        HubChildNotFound,
        SdNotOnHost,
        ImageUnreadable,
        DiskIo,
        Os,
        ElevationRequired,
        UnsupportedPlatform,
    };

    static BridgeError hid(std::string text) { return {Kind::Hid, std::move(text)}; }
    static BridgeError not_connected(std::string sn) { return {Kind::NotConnected, std::move(sn)}; }
    static BridgeError not_found(std::string sn) { return {Kind::NotFound, std::move(sn)}; }
    static BridgeError none_visible() { return {Kind::NoneVisible, {}}; }
    static BridgeError command_failed(std::uint8_t status) { return {Kind::CommandFailed, {}, {}, status}; }
    static BridgeError response_mismatch() { return {Kind::ResponseMismatch, {}}; }
    static BridgeError timeout(std::uint32_t ms) { return {Kind::Timeout, {}, {}, ms}; }
    static BridgeError invalid_argument(std::string text) { return {Kind::InvalidArgument, std::move(text)}; }
    static BridgeError hub_child_not_found(std::string text) {
        return {Kind::HubChildNotFound, std::move(text)};
    }
    static BridgeError sd_not_on_host() { return {Kind::SdNotOnHost, {}}; }
    // `path` as the caller gave it, `io` the system's description of the failure.
    static BridgeError image_unreadable(std::string path, std::string io) {
        return {Kind::ImageUnreadable, std::move(io), std::move(path)};
    }
    static BridgeError disk_io(std::string io) { return {Kind::DiskIo, std::move(io)}; }
    static BridgeError os(std::string text) { return {Kind::Os, std::move(text)}; }
    static BridgeError elevation_required(std::string text) {
        return {Kind::ElevationRequired, std::move(text)};
    }
    static BridgeError unsupported_platform(std::string text) {
        return {Kind::UnsupportedPlatform, std::move(text)};
    }

    Kind kind() const { return kind_; }
    // The display text: "device response timed out after 500 ms".
    std::string to_string() const;
    // The variant and its payload, for logs: Timeout(500).
    std::string debug() const;
    // CommandFailed's status, Timeout's milliseconds.
    std::uint32_t number() const { return number_; }

    bool operator==(const BridgeError&) const = default;

private:
    BridgeError(Kind kind, std::string text, std::string path = {}, std::uint32_t number = 0)
        : kind_(kind), text_(std::move(text)), path_(std::move(path)), number_(number) {}

    Kind kind_;
    std::string text_;
    std::string path_;
    std::uint32_t number_;
};

}  // namespace quarn::bridge
