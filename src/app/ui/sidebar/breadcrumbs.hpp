#pragma once
// A folder path as a row of clickable segments separated by bars, with a pin button at its right end
// that switches the explorer between its flat list and the pinned tree. A click on a segment asks the
// owner to navigate there; a right click opens the folder's context menu.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/ui/framework.hpp"

namespace quarn::app::ui::sidebar {

struct BreadcrumbSegment {
    std::string label;
    std::string path;
    bool operator==(const BreadcrumbSegment&) const = default;
};

// One placed element of the row.
struct LayoutItem {
    enum class Kind : std::uint8_t { Segment, Ellipsis };
    Kind kind = Kind::Segment;
    std::size_t index = 0;  // of the segment
    std::string label;
    std::int32_t x = 0;
    std::int32_t width = 0;
    bool operator==(const LayoutItem&) const = default;
};

// The path's segments: Windows drive and share paths when `windows` ("Drives" for none), else the
// root "/" and one segment per component.
std::vector<BreadcrumbSegment> breadcrumb_segments(std::string_view path, bool windows);
// The row's items in `frame`, measured in the context's default font at 11 points: every segment when
// they fit (or there are at most two); else the root, "..", and as many trailing segments as fit.
std::vector<LayoutItem> compute_layout(DrawContext& ctx, const std::vector<BreadcrumbSegment>& segments,
                                       const Rect& frame, bool show_nail_button);
// The label, or its longest prefix of whole characters followed by "..", at most `max_width` wide.
std::string truncate_label(DrawContext& ctx, std::string_view label, std::int32_t max_width);

class Breadcrumbs : public UIComponent {
public:
    Breadcrumbs();

    void set_path(std::string path);
    const std::string& path() const { return path_; }
    void set_nail_mode(bool pinned);
    bool nail_mode() const { return nail_mode_; }
    void set_show_nail_button(bool shown);
    std::optional<std::string> take_pending_navigate() {
        return std::exchange(pending_navigate_, std::nullopt);
    }
    widgets::ContextMenu& context_menu() { return context_menu_; }
    const std::optional<std::string>& context_target() const { return context_target_; }

    std::vector<BreadcrumbSegment> segments() const;
    std::vector<LayoutItem> compute_layout() const;
    std::optional<std::size_t> hit_segment(std::int32_t x) const;
    bool hit_nail_button(std::int32_t x, std::int32_t y) const;
    Rect nail_button_rect() const;
    bool windows_paths() const;
    // Runs one entry of the context menu for the folder it was opened on.
    void run_menu_action(const std::string& id);

    std::function<void(const std::string& path)> on_navigate;
    std::function<void(bool pinned)> on_nail_toggle;
    std::function<void(const std::string& path)> on_search_in_folder;

    Size measure(const Constraints& c) override { return c.clamp(c.max_w, 24); }
    void arrange(const Rect& rect) override { set_frame(rect); }
    void paint(DrawContext& ctx) override;
    EventResult on_mouse_down(const MouseEvent& e) override;
    EventResult on_mouse_up(const MouseEvent& e) override;
    EventResult on_mouse_move(const MouseEvent& e) override;
    void on_mouse_leave() override;
    std::string tooltip_text() const override;
    Rect tooltip_anchor() const override;
    void handle_event(UIEvent& e) override;
    void restore_state(const fw::SessionPersistState& s) override;

private:
    void follow_tab(bool restoring);

    std::string path_ = "/";
    std::optional<std::string> pending_navigate_;
    std::optional<std::string> context_target_;
    widgets::ContextMenu context_menu_;
    std::optional<std::size_t> hovered_segment_;
    bool show_nail_button_ = true;
    bool nail_mode_ = false;
    bool nail_hovered_ = false;
};

}  // namespace quarn::app::ui::sidebar
