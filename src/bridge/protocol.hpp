#pragma once
// The board's HID report protocol: 64-byte reports numbered 1 in both directions, four commands, the
// checks every reply passes, and the decoded GPIO read-back. Pure functions, so the fuzz target and
// the tests reach them without a device.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/json/rules.hpp"

namespace quarn::bridge {

inline constexpr std::uint16_t kVendorId = 0x5354;
inline constexpr std::uint16_t kProductId = 0x0A10;
inline constexpr std::uint16_t kUsagePage = 0x0006;
inline constexpr std::size_t kReportSize = 64;
inline constexpr std::uint8_t kReportId = 0x01;
// How long an exchange waits for the reply.
inline constexpr std::uint32_t kReplyTimeoutMs = 500;

namespace command {
inline constexpr std::uint8_t kPwm = 2;
inline constexpr std::uint8_t kSwPwm = 3;
inline constexpr std::uint8_t kGetGpio = 4;
inline constexpr std::uint8_t kSetGpio = 5;
}  // namespace command

// SET_GPIO outputs with a named use.
namespace line {
inline constexpr std::uint8_t kSdSel = 0;
inline constexpr std::uint8_t kUsbc = 1;
inline constexpr std::uint8_t kDc12 = 2;
inline constexpr std::uint8_t kReset = 3;
}  // namespace line

using Report = std::array<std::uint8_t, kReportSize>;

// [0x01, cmd, arg1, arg2, 60 zero bytes].
Report output_report(std::uint8_t cmd, std::uint8_t arg1, std::uint8_t arg2);

// What the checks of an exchange make of the bytes read for command `cmd`.
enum class ReplyCheck {
    Ok,
    TooShort,       // fewer than 4 bytes: a mismatch, nothing drained
    WrongEcho,      // report number or command echo differ: a mismatch after draining stale replies
    CommandFailed,  // the status byte (2) is not 0
};
ReplyCheck check_reply(std::uint8_t cmd, std::span<const std::uint8_t> reply);

// Which side the TF card is wired to; the value is the SD_SEL level.
enum class SdRoute : std::uint8_t { Host = 0, Sbc = 1 };
QUARN_DESCRIBE_ENUM(SdRoute, Host, Sbc)
QUARN_JSON_ENUM_NAMES(SdRoute, "host", "sbc")

// The SBC's power rail, mapped onto the USBC and DC12 outputs.
enum class PowerSource : std::uint8_t { Usb5v = 0, UsbPd = 1, Dc12v = 2 };
QUARN_DESCRIBE_ENUM(PowerSource, Usb5v, UsbPd, Dc12v)
QUARN_JSON_ENUM_NAMES(PowerSource, "usb5v", "usb_pd", "dc12v")

// The GET_GPIO reply, under the firmware's signal names.
struct GpioState {
    bool sd_sel = false;
    bool usbc = false;
    bool sbc_usbc_sel = false;
    bool dc12 = false;
    bool led_usb_pc = false;
    bool led_usb_pd = false;
    bool speaker_en = false;
    bool sw1 = false;
    bool sw2 = false;
    bool sw3 = false;
    bool sw4 = false;
    bool operator==(const GpioState&) const = default;
};
QUARN_DESCRIBE(GpioState,
               (sd_sel, usbc, sbc_usbc_sel, dc12, led_usb_pc, led_usb_pd, speaker_en, sw1, sw2, sw3, sw4))
QUARN_JSON_RECORD(GpioState, core::json::plain)

// From reply bytes 3 and 4; the bits without a field are not read.
GpioState decode_gpio(std::uint8_t byte3, std::uint8_t byte4);

}  // namespace quarn::bridge
