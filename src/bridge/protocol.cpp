#include "bridge/protocol.hpp"

namespace quarn::bridge {

Report output_report(std::uint8_t cmd, std::uint8_t arg1, std::uint8_t arg2) {
    Report report{};
    report[0] = kReportId;
    report[1] = cmd;
    report[2] = arg1;
    report[3] = arg2;
    return report;
}

ReplyCheck check_reply(std::uint8_t cmd, std::span<const std::uint8_t> reply) {
    if (reply.size() < 4) return ReplyCheck::TooShort;
    if (reply[0] != kReportId || reply[1] != cmd) return ReplyCheck::WrongEcho;
    if (reply[2] != 0) return ReplyCheck::CommandFailed;
    return ReplyCheck::Ok;
}

GpioState decode_gpio(std::uint8_t byte3, std::uint8_t byte4) {
    auto bit = [](std::uint8_t byte, int n) { return ((byte >> n) & 1) != 0; };
    GpioState state;
    state.sd_sel = bit(byte3, 0);
    state.usbc = bit(byte3, 1);
    state.sbc_usbc_sel = bit(byte3, 2);
    state.dc12 = bit(byte3, 5);
    state.led_usb_pc = bit(byte3, 6);
    state.led_usb_pd = bit(byte3, 7);
    state.speaker_en = bit(byte4, 0);
    state.sw1 = bit(byte4, 7);
    state.sw2 = bit(byte4, 6);
    state.sw3 = bit(byte4, 5);
    state.sw4 = bit(byte4, 4);
    return state;
}

}  // namespace quarn::bridge
