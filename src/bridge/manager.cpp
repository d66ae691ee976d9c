#include "bridge/manager.hpp"

#include <hidapi/hidapi.h>
#include <spdlog/spdlog.h>

#include <mutex>

#include "bridge/flash.hpp"
#include "bridge/hub.hpp"
#include "common/logging.hpp"

namespace quarn::bridge {

namespace {

const std::shared_ptr<spdlog::logger>& log() {
    static const auto logger = common::logger_for("quarn_bridge::manager");
    return logger;
}

struct DeviceEntry {
    std::string path;
    std::uint16_t vendor_id = 0;
    std::uint16_t product_id = 0;
    std::optional<std::string> serial;
    std::uint16_t release = 0;
    std::optional<std::string> manufacturer;
    std::optional<std::string> product;
    std::uint16_t usage_page = 0;
};

bool is_bridge_interface(const DeviceEntry& entry) {
    return entry.vendor_id == kVendorId && entry.product_id == kProductId && entry.usage_page == kUsagePage;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

std::vector<DeviceEntry> enumerate_all() {
    std::vector<DeviceEntry> entries;
    hid_device_info* list = hid_enumerate(0, 0);
    for (const hid_device_info* info = list; info; info = info->next) {
        DeviceEntry entry;
        entry.path = info->path ? info->path : "";
        entry.vendor_id = info->vendor_id;
        entry.product_id = info->product_id;
        entry.serial = utf8_from_wide(info->serial_number);
        entry.release = info->release_number;
        entry.manufacturer = utf8_from_wide(info->manufacturer_string);
        entry.product = utf8_from_wide(info->product_string);
        entry.usage_page = info->usage_page;
        entries.push_back(std::move(entry));
    }
    hid_free_enumeration(list);
    return entries;
}

}  // namespace

struct OstrelBridgeManager::Hid {
    std::mutex mutex;
    std::vector<DeviceEntry> devices;
};

OstrelBridgeManager::OstrelBridgeManager(std::shared_ptr<Hid> hid, std::shared_ptr<FlashTaskTable> tasks)
    : hid_(std::move(hid)), tasks_(std::move(tasks)) {}

expected<OstrelBridgeManager, BridgeError> OstrelBridgeManager::create() {
    if (hid_init() != 0) {
        auto text = utf8_from_wide(hid_error(nullptr));
        return unexpected(BridgeError::hid(text && !text->empty() ? *text : "hid_init failed"));
    }
    auto hid = std::make_shared<Hid>();
    hid->devices = enumerate_all();
    return OstrelBridgeManager(std::move(hid), std::make_shared<FlashTaskTable>());
}

std::vector<BridgeInfo> OstrelBridgeManager::enumerate() const {
    std::lock_guard lock(hid_->mutex);
    // hidapi reports an empty bus and a failed walk alike (a null list), so a refresh never fails here.
    hid_->devices = enumerate_all();
    std::vector<BridgeInfo> bridges;
    for (const DeviceEntry& entry : hid_->devices) {
        if (!is_bridge_interface(entry)) continue;
        if (!entry.serial) {
            log()->warn("Ostrel Bridge with no iSerialNumber — skipping path={}", entry.path);
            continue;
        }
        bool seen = false;
        for (const BridgeInfo& known : bridges)
            seen = seen || known.sn == *entry.serial;
        if (seen) continue;
        bridges.push_back(BridgeInfo{*entry.serial, entry.product, entry.manufacturer, entry.release});
    }
    log()->debug("enumerated Ostrel Bridge devices count={}", bridges.size());
    return bridges;
}

expected<BridgeInfo, BridgeError> OstrelBridgeManager::find(std::string_view sn) const {
    for (BridgeInfo& bridge : enumerate()) {
        if (equal_ignoring_ascii_case(bridge.sn, sn)) return std::move(bridge);
    }
    return unexpected(BridgeError::not_found(std::string(sn)));
}

expected<OstrelBridge, BridgeError> OstrelBridgeManager::open(std::string_view sn) const {
    std::lock_guard lock(hid_->mutex);
    for (const DeviceEntry& entry : hid_->devices) {
        if (!is_bridge_interface(entry) || !entry.serial || !equal_ignoring_ascii_case(*entry.serial, sn))
            continue;
        hid_device* handle = nullptr;
        if (!entry.path.empty()) {
            handle = hid_open_path(entry.path.c_str());
        } else {
            std::wstring wide(entry.serial->begin(), entry.serial->end());
            handle = hid_open(entry.vendor_id, entry.product_id, wide.c_str());
        }
        if (!handle) {
            auto text = utf8_from_wide(hid_error(nullptr));
            return unexpected(BridgeError::hid(text && !text->empty() ? *text : "failed to open device"));
        }
        if (hid_set_nonblocking(handle, 0) != 0) {
            auto text = utf8_from_wide(hid_error(handle));
            hid_close(handle);
            return unexpected(
                BridgeError::hid(text && !text->empty() ? *text : "failed to set blocking mode"));
        }
        log()->debug("opened Ostrel Bridge HID device sn={}", sn);
        return OstrelBridge(std::string(sn), handle);
    }
    for (const DeviceEntry& entry : hid_->devices) {
        if (entry.vendor_id == kVendorId && entry.product_id == kProductId)
            return unexpected(BridgeError::not_found(std::string(sn)));
    }
    return unexpected(BridgeError::none_visible());
}

expected<HubChildren, BridgeError> OstrelBridgeManager::enumerate_hub_children(std::string_view sn) const {
    auto bridge = find(sn);
    if (!bridge) return unexpected(bridge.error());
    return platform_hub_children(*bridge);
}

}  // namespace quarn::bridge
