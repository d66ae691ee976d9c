/*
 * Talks to a control board over HID, one request report and one reply per command. The public
 * methods check ranges, choose a line or channel and go through send_receive, which turns write
 * errors, read errors, timeouts and unfit replies into BridgeError values. The object owns the HID
 * handle: a move passes it on and the destructor closes it. Methods that send two commands stop at
 * the first failure and do not undo what was already sent.
 */
#include "bridge/device.hpp"

#include <fmt/format.h>
#include <hidapi/hidapi.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <thread>
#include <utility>

#include "common/logging.hpp"

namespace quarn::bridge {

namespace {

const std::shared_ptr<spdlog::logger>& log() {
    static const auto logger = common::logger_for("quarn_bridge::device");
    return logger;
}

// A board that floods its input queue must not keep a drain going for ever.
constexpr int kMaxDrainedReports = 1024;

std::string hid_error_text(hid_device* handle) {
    // Null text, text that cannot be converted and empty text all fall back to the fixed message,
    // so an error is never reported blank.
    auto text = utf8_from_wide(hid_error(handle));
    return text && !text->empty() ? *text : std::string("unknown HID error");
}

}  // namespace

// Takes each wchar_t as one whole code point. A surrogate or a value above 0x10FFFF fails the
// whole conversion, so the caller gets complete text or nothing.
std::optional<std::string> utf8_from_wide(const wchar_t* text) {
    if (!text) return std::nullopt;
    std::string out;
    for (const wchar_t* p = text; *p; ++p) {
        const auto c = static_cast<std::uint32_t>(*p);
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            // Three bytes carry 4, 6 and 6 bits: 0x20AC becomes E2 82 AC.
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

OstrelBridge::OstrelBridge(std::string sn, hid_device_* handle) : sn_(std::move(sn)), handle_(handle) {}

OstrelBridge::~OstrelBridge() {
    if (handle_) hid_close(handle_);
}

// The source's handle is set to null, so its destructor skips the close and the device is closed
// once.
OstrelBridge::OstrelBridge(OstrelBridge&& other) noexcept
    : sn_(std::move(other.sn_)), handle_(std::exchange(other.handle_, nullptr)) {}

expected<Report, BridgeError> OstrelBridge::send_receive(std::uint8_t cmd, std::uint8_t arg1,
                                                         std::uint8_t arg2) const {
    const Report request = output_report(cmd, arg1, arg2);
    log()->debug("writing output report (64 bytes) sn={} cmd={} arg1={} arg2={}", sn_, cmd, arg1, arg2);
    if (hid_write(handle_, request.data(), request.size()) < 0)
        return unexpected(BridgeError::hid(hid_error_text(handle_)));

    // Starts as zeros, so bytes that a short read does not fill have a defined value.
    Report reply{};
    const int read = hid_read_timeout(handle_, reply.data(), reply.size(), static_cast<int>(kReplyTimeoutMs));
    if (read < 0) return unexpected(BridgeError::hid(hid_error_text(handle_)));
    // hidapi returns 0 when the time runs out without a report and a negative number on an error,
    // so the two become different errors.
    if (read == 0) return unexpected(BridgeError::timeout(kReplyTimeoutMs));
    // The check sees only the bytes that were read, which lets it tell a short reply from a full
    // one.
    const std::span<const std::uint8_t> got(reply.data(), static_cast<std::size_t>(read));
    switch (check_reply(cmd, got)) {
        case ReplyCheck::Ok:
            return reply;
        case ReplyCheck::CommandFailed:
            // The third byte of the reply goes into the error, so the caller can see what the
            // board answered.
            return unexpected(BridgeError::command_failed(reply[2]));
        case ReplyCheck::TooShort:
            log()->warn("HID read too short sn={} bytes_read={}", sn_, read);
            return unexpected(BridgeError::response_mismatch());
        case ReplyCheck::WrongEcho:
            break;
    }
    // A reply to an earlier exchange (one that timed out, or another handle's): drop whatever is queued
    // so that the next exchange starts clean. This one still fails; the command is not repeated.
    log()->warn("response mismatch; draining stale reports sn={} got_id={:#04x} got_cmd={:#04x}", sn_,
                reply[0], reply[1]);
    int drained = 0;
    Report stale{};
    while (drained < kMaxDrainedReports) {
        // A timeout of 0 makes the read return at once, so 0 here means the queue is empty.
        const int n = hid_read_timeout(handle_, stale.data(), stale.size(), 0);
        // An error while draining only ends the drain; the caller still gets the mismatch that
        // started it.
        if (n < 0) {
            log()->debug("drain read returned error, stopping: {}", hid_error_text(handle_));
            break;
        }
        if (n == 0) break;
        ++drained;
    }
    if (drained > 0) log()->debug("drained stale IN reports sn={} drained={}", sn_, drained);
    return unexpected(BridgeError::response_mismatch());
}

expected<void, BridgeError> OstrelBridge::set_gpio_single(std::uint8_t index, std::uint8_t level) const {
    // The range is checked before anything is sent, so a bad index costs no exchange with the
    // board.
    if (index > 7)
        return unexpected(
            BridgeError::invalid_argument(fmt::format("gpio index {} out of range (0..=7)", index)));
    auto reply = send_receive(command::kSetGpio, index, level);
    if (!reply) return unexpected(reply.error());
    return {};
}

expected<void, BridgeError> OstrelBridge::set_sd_route(SdRoute route) const {
    // The route's numeric value is sent as the line's level, so changing the enumerators' values
    // changes what the board receives.
    return set_gpio_single(line::kSdSel, static_cast<std::uint8_t>(route));
}

expected<void, BridgeError> OstrelBridge::set_power(PowerSource source) const {
    // Both lines are written on every call, kUsbc first: UsbPd sends 1 and then 0, Dc12v sends 0
    // and then 1. If the first write fails, the second is not sent.
    if (auto done = set_gpio_single(line::kUsbc, source == PowerSource::UsbPd ? 1 : 0); !done) return done;
    return set_gpio_single(line::kDc12, source == PowerSource::Dc12v ? 1 : 0);
}

expected<void, BridgeError> OstrelBridge::power_off() const {
    // Writes 0 to the same two lines as set_power and in the same order; a failure on the first
    // leaves the second as it was.
    if (auto done = set_gpio_single(line::kUsbc, 0); !done) return done;
    return set_gpio_single(line::kDc12, 0);
}

expected<void, BridgeError> OstrelBridge::reset_sbc() const {
    if (auto done = set_gpio_single(line::kReset, 1); !done) return done;
    // The line is held at 1 for 200 ms between the two writes, and the calling thread is blocked
    // for that time.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return set_gpio_single(line::kReset, 0);
}

expected<GpioState, BridgeError> OstrelBridge::get_gpio() const {
    auto reply = send_receive(command::kGetGpio, 0, 0);
    if (!reply) return unexpected(reply.error());
    // The two state bytes follow the first three bytes of the reply, which send_receive has
    // already used for its checks and errors.
    return decode_gpio((*reply)[3], (*reply)[4]);
}

expected<void, BridgeError> OstrelBridge::set_pwm(std::uint8_t channel, std::uint8_t duty) const {
    // Only the channel is limited; duty is passed on as it is, over the full range of a byte.
    if (channel > 7)
        return unexpected(
            BridgeError::invalid_argument(fmt::format("pwm channel {} out of range (0..=7)", channel)));
    auto reply = send_receive(command::kPwm, channel, duty);
    if (!reply) return unexpected(reply.error());
    return {};
}

expected<void, BridgeError> OstrelBridge::set_sw_pwm(std::uint8_t channel, std::uint8_t duty) const {
    // Software PWM accepts only channels 0 and 1, unlike set_pwm with its 0 to 7, and has its own
    // command.
    if (channel > 1)
        return unexpected(
            BridgeError::invalid_argument(fmt::format("sw-pwm channel {} out of range (0..=1)", channel)));
    auto reply = send_receive(command::kSwPwm, channel, duty);
    if (!reply) return unexpected(reply.error());
    return {};
}

}  // namespace quarn::bridge
