// Feeds a command byte and an arbitrary reply of 0 to 64 bytes to the exchange's checks. Beyond not
// crashing: only a reply that echoes report 1 and the command with status 0 passes, short replies never
// do, and the decoded GPIO state gives back exactly the bits it read.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "bridge/protocol.hpp"

namespace bridge = quarn::bridge;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t cmd = data[0];
    const std::span<const std::uint8_t> reply(data + 1, std::min<std::size_t>(size - 1, bridge::kReportSize));
    const bridge::ReplyCheck check = bridge::check_reply(cmd, reply);
    if (reply.size() < 4) {
        if (check != bridge::ReplyCheck::TooShort) std::abort();
        return 0;
    }
    const bool echoed = reply[0] == bridge::kReportId && reply[1] == cmd;
    if ((check == bridge::ReplyCheck::WrongEcho) == echoed) std::abort();
    if (check == bridge::ReplyCheck::Ok && reply[2] != 0) std::abort();
    if (check == bridge::ReplyCheck::CommandFailed && (!echoed || reply[2] == 0)) std::abort();
    if (check != bridge::ReplyCheck::Ok) return 0;

    // The exchange reads into a zeroed 64-byte buffer: a 4-byte reply has a 0 in byte 4.
    const std::uint8_t raw4 = reply.size() > 4 ? reply[4] : 0;
    const bridge::GpioState gpio = bridge::decode_gpio(reply[3], raw4);
    const std::uint8_t byte3 =
        static_cast<std::uint8_t>(gpio.sd_sel | gpio.usbc << 1 | gpio.sbc_usbc_sel << 2 | gpio.dc12 << 5 |
                                  gpio.led_usb_pc << 6 | gpio.led_usb_pd << 7);
    const std::uint8_t byte4 = static_cast<std::uint8_t>(gpio.speaker_en | gpio.sw4 << 4 | gpio.sw3 << 5 |
                                                         gpio.sw2 << 6 | gpio.sw1 << 7);
    if (byte3 != (reply[3] & 0xE7) || byte4 != (raw4 & 0xF1)) std::abort();
    return 0;
}
