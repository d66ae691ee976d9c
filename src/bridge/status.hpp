#pragma once
// The records in which the bridge layer reports to the outside (device tools and web routes): the
// identity of an enumerated board, one board's decoded status, its USB-hub siblings, a flash outcome
// and the success marker of the control operations. Every member is always written; an absent
// optional as null.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bridge/protocol.hpp"
#include "core/json/rules.hpp"

namespace quarn::bridge {

struct FlashReport;

struct BridgeInfo {
    std::string sn;
    std::optional<std::string> product;
    std::optional<std::string> manufacturer;
    std::optional<std::uint16_t> release;
    bool operator==(const BridgeInfo&) const = default;
};
QUARN_DESCRIBE(BridgeInfo, (sn, product, manufacturer, release))
QUARN_JSON_RECORD(BridgeInfo, core::json::plain, core::json::null_absent("product"),
                  core::json::null_absent("manufacturer"), core::json::null_absent("release"))

// A list wrapped in an object: a tool's result must have an object at its root.
struct BridgeList {
    std::vector<BridgeInfo> bridges;
};
QUARN_DESCRIBE(BridgeList, (bridges))
QUARN_JSON_RECORD(BridgeList, core::json::plain)

struct BridgeStatus {
    std::string sn;
    GpioState gpio;
    SdRoute sd_route = SdRoute::Host;
    PowerSource power_source = PowerSource::Usb5v;
    bool led_usb_pc = false;
    bool led_usb_pd = false;
};
QUARN_DESCRIBE(BridgeStatus, (sn, gpio, sd_route, power_source, led_usb_pc, led_usb_pd))
QUARN_JSON_RECORD(BridgeStatus, core::json::plain)

// `sn` as the caller sent it; USB-PD wins over 12 V, which wins over 5 V USB.
BridgeStatus bridge_status(std::string sn, const GpioState& gpio);

struct UartChild {
    std::string port;
    std::optional<std::string> friendly_name;
};
QUARN_DESCRIBE(UartChild, (port, friendly_name))
QUARN_JSON_RECORD(UartChild, core::json::plain, core::json::null_absent("friendly_name"))

struct TfCardChild {
    std::string physical_drive;
    std::vector<std::string> volumes;
    std::optional<std::uint64_t> size_bytes;
};
QUARN_DESCRIBE(TfCardChild, (physical_drive, volumes, size_bytes))
QUARN_JSON_RECORD(TfCardChild, core::json::plain, core::json::defaulted("volumes"),
                  core::json::null_absent("size_bytes"))

struct SbcChild {
    std::uint16_t vid = 0;
    std::uint16_t pid = 0;
    std::optional<std::string> product;
    std::optional<std::string> serial;
};
QUARN_DESCRIBE(SbcChild, (vid, pid, product, serial))
QUARN_JSON_RECORD(SbcChild, core::json::plain, core::json::null_absent("product"),
                  core::json::null_absent("serial"))

struct HubChildren {
    std::optional<UartChild> uart;
    std::optional<TfCardChild> tf_card;
    std::optional<SbcChild> sbc;
};
QUARN_DESCRIBE(HubChildren, (uart, tf_card, sbc))
QUARN_JSON_RECORD(HubChildren, core::json::plain, core::json::null_absent("uart"),
                  core::json::null_absent("tf_card"), core::json::null_absent("sbc"))

// A flash outcome as agents get it, field by field from FlashReport.
struct FlashReportOut {
    std::uint64_t bytes_written = 0;
    bool verified = false;
    std::uint64_t duration_ms = 0;
    std::optional<std::string> physical_drive;
};
QUARN_DESCRIBE(FlashReportOut, (bytes_written, verified, duration_ms, physical_drive))
QUARN_JSON_RECORD(FlashReportOut, core::json::plain, core::json::null_absent("physical_drive"))

FlashReportOut flash_report_out(const FlashReport& report);

struct Success {
    bool success = true;
};
QUARN_DESCRIBE(Success, (success))
QUARN_JSON_RECORD(Success, core::json::plain)

}  // namespace quarn::bridge
