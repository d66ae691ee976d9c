#pragma once
// The device selector at the top of the phone windows: the selected device with its state dot, and a
// popup list grouped into running and not-booted devices.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/ui/framework.hpp"
#include "app/ui/screen_viewer/remote_style.hpp"
#include "app/widgets/popup/popup.hpp"

namespace quarn::app::ui::debug::remote {

struct DeviceEntry {
    std::string name;
    std::string os;
    bool booted = false;

    // "name — os", or the name alone without an OS text.
    std::string label() const;
    friend bool operator==(const DeviceEntry&, const DeviceEntry&) = default;
};

// A section header or an item (an index into the entries).
struct PopupRow {
    std::variant<std::string, std::size_t> what;
    friend bool operator==(const PopupRow&, const PopupRow&) = default;
};

class DeviceDropdown;

class DeviceList : public UIComponent {
public:
    static constexpr std::int32_t kHeaderH = 18, kItemH = 26;

    explicit DeviceList(DeviceDropdown& owner) : owner_(&owner) {}

    // The running devices under "Running", then the others under "Not Booted"; an empty group has no
    // header.
    void update(const std::vector<DeviceEntry>& entries, std::size_t selected, std::int32_t width);
    std::optional<std::size_t> item_at_pos(std::int32_t x, std::int32_t y) const;
    const std::vector<PopupRow>& rows() const { return rows_; }
    std::int32_t list_height() const { return height_; }
    std::optional<std::size_t> hover() const { return hover_; }

    Size measure(const Constraints& c) override { return c.clamp(0, 0); }
    void arrange(const Rect& rect) override { set_frame(rect); }
    bool hit_test(std::int32_t x, std::int32_t y) const override { return frame().contains(x, y); }
    void paint(DrawContext& ctx) override;
    EventResult on_mouse_down(const MouseEvent& e) override;
    EventResult on_mouse_move(const MouseEvent& e) override;
    void on_mouse_leave() override;

private:
    DeviceDropdown* owner_;
    std::vector<DeviceEntry> devices_;
    std::vector<PopupRow> rows_;
    std::optional<std::size_t> hover_;
    std::size_t selected_ = 0;
    std::int32_t width_ = 0, height_ = 0;
};

class DeviceDropdown : public UIComponent {
public:
    static constexpr std::int32_t kBoxH = 26;

    explicit DeviceDropdown(RemoteStyle style = {});
    ~DeviceDropdown() override;

    void set_devices(std::vector<DeviceEntry> entries);
    const std::vector<DeviceEntry>& devices() const { return devices_; }
    // Clamped to the last entry (0 for none).
    void set_selected(std::size_t index);
    std::size_t selected() const { return selected_; }
    std::optional<DeviceEntry> selected_device() const;
    // The record of the window the selector stands in; its list paints with it too.
    const RemoteStyle& style() const { return style_; }
    void set_booted(std::size_t index, bool booted);
    void close_popup();
    void refresh_open_popup();
    bool popup_open() const { return popup_open_; }
    DeviceList& list() { return list_; }
    widgets::Popup& popup() { return popup_; }
    // Picks an entry as a click in the list does: selects it, tells the owner, closes the list.
    void choose(std::size_t index);

    std::function<void(std::size_t)> on_select;

    Size measure(const Constraints& c) override { return c.clamp(c.max_w, kBoxH); }
    void arrange(const Rect& rect) override { set_frame(rect); }
    bool hit_test(std::int32_t x, std::int32_t y) const override;
    void paint(DrawContext& ctx) override;
    EventResult on_mouse_down(const MouseEvent& e) override;
    void on_mouse_enter() override { set_hovered(true); }
    void on_mouse_leave() override { set_hovered(false); }

private:
    void layout_list();

    RemoteStyle style_;
    DeviceList list_{*this};
    std::vector<DeviceEntry> devices_;
    std::size_t selected_ = 0;
    widgets::Popup popup_;
    bool popup_open_ = false;
};

}  // namespace quarn::app::ui::debug::remote
