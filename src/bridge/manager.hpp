#pragma once
// The bridge boards on USB: one manager per process, a cheap handle whose copies share the HID
// library's device list (refreshed only by enumeration) and the flash-task table. The list's mutex is
// held for one enumeration or one open, never during an exchange. Every operation blocks; callers run
// it on the blocking pool.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/device.hpp"
#include "bridge/error.hpp"
#include "bridge/status.hpp"
#include "core/expected.hpp"

namespace quarn::bridge {

struct FlashTaskTable;

class OstrelBridgeManager {
public:
    // Initialises the HID library and enumerates every HID device once.
    static expected<OstrelBridgeManager, BridgeError> create();

    // Refreshes the device list; the boards on it, each serial once. A failed refresh is only logged.
    std::vector<BridgeInfo> enumerate() const;
    // Enumerates, then the first board whose serial equals `sn` ignoring ASCII case.
    expected<BridgeInfo, BridgeError> find(std::string_view sn) const;
    // Opens a board of the current list (not refreshed) by serial, ignoring ASCII case.
    expected<OstrelBridge, BridgeError> open(std::string_view sn) const;
    // The board's USB-hub siblings: not available on this platform.
    expected<HubChildren, BridgeError> enumerate_hub_children(std::string_view sn) const;

    OstrelBridgeManager clone() const { return *this; }

    const std::shared_ptr<FlashTaskTable>& flash_tasks() const { return tasks_; }

    struct Hid;

private:
    OstrelBridgeManager(std::shared_ptr<Hid> hid, std::shared_ptr<FlashTaskTable> tasks);

    std::shared_ptr<Hid> hid_;
    std::shared_ptr<FlashTaskTable> tasks_;
};

}  // namespace quarn::bridge
