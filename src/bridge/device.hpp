#pragma once
// One open bridge board, owned by one job: the request/reply exchange and the operations built on it.
// Every operation blocks (up to 500 ms per exchange); callers run it on the blocking pool. Nothing is
// retried and nothing is read back after a SET.

#include <cstdint>
#include <optional>
#include <string>

#include "bridge/error.hpp"
#include "bridge/protocol.hpp"
#include "core/expected.hpp"

struct hid_device_;

namespace quarn::bridge {

class OstrelBridge {
public:
    // Takes over `handle` (in blocking mode).
    OstrelBridge(std::string sn, hid_device_* handle);
    ~OstrelBridge();
    OstrelBridge(OstrelBridge&& other) noexcept;
    OstrelBridge& operator=(OstrelBridge&&) = delete;
    OstrelBridge(const OstrelBridge&) = delete;

    // The serial number as the caller asked for it.
    const std::string& sn() const { return sn_; }

    // One exchange; the whole 64-byte reply.
    expected<Report, BridgeError> send_receive(std::uint8_t cmd, std::uint8_t arg1, std::uint8_t arg2) const;

    expected<void, BridgeError> set_gpio_single(std::uint8_t index, std::uint8_t level) const;
    expected<void, BridgeError> set_sd_route(SdRoute route) const;
    expected<void, BridgeError> set_power(PowerSource source) const;
    expected<void, BridgeError> power_off() const;
    // Holds the reset line for 200 ms on the calling thread.
    expected<void, BridgeError> reset_sbc() const;
    expected<GpioState, BridgeError> get_gpio() const;
    expected<void, BridgeError> set_pwm(std::uint8_t channel, std::uint8_t duty) const;
    expected<void, BridgeError> set_sw_pwm(std::uint8_t channel, std::uint8_t duty) const;

private:
    std::string sn_;
    hid_device_* handle_;
};

// The text of a wide HID library string; nothing when it is null or not valid Unicode.
std::optional<std::string> utf8_from_wide(const wchar_t* text);

}  // namespace quarn::bridge
