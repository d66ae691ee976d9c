#include "bridge/status.hpp"

#include "bridge/flash.hpp"

namespace quarn::bridge {

BridgeStatus bridge_status(std::string sn, const GpioState& gpio) {
    BridgeStatus status;
    status.sn = std::move(sn);
    status.gpio = gpio;
    status.sd_route = gpio.sd_sel ? SdRoute::Sbc : SdRoute::Host;
    status.power_source = gpio.usbc   ? PowerSource::UsbPd
                          : gpio.dc12 ? PowerSource::Dc12v
                                      : PowerSource::Usb5v;
    status.led_usb_pc = gpio.led_usb_pc;
    status.led_usb_pd = gpio.led_usb_pd;
    return status;
}

FlashReportOut flash_report_out(const FlashReport& report) {
    return FlashReportOut{report.bytes_written, report.verified, report.duration_ms, report.physical_drive};
}

}  // namespace quarn::bridge
