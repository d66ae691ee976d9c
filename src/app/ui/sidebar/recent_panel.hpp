#pragma once
// The sidebar's Recent tab: the project folders the server of the window's session recently saw, as
// a scrollable list with an optional filter. A click opens a folder (the owner decides how), a right
// click opens its context menu, a drag of a row drags the folder out, and a folder dropped from the
// desktop is handed to the owner.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/ui/framework.hpp"
#include "app/ui/sidebar/file_list.hpp"
#include "app/widgets/text_input/text_input.hpp"

namespace quarn::app::ui::sidebar {

// (name, parent): the text after and before the last "/" or "\"; (path, "") without a separator.
std::pair<std::string, std::string> split_path(std::string_view path);
// Draws `text` with the first occurrence of `query` (lower-case) in `highlight`, vertically centred
// in `rect`; returns the drawn width.
std::int32_t draw_highlighted_text(DrawContext& ctx, std::string_view text, std::string_view query,
                                   const Rect& rect, Color color, Color highlight);

class RecentPanel : public UIComponent {
public:
    static constexpr std::int32_t kRowHeight = 28;
    static constexpr std::int32_t kTitleHeight = 24;
    static constexpr std::int32_t kFilterRowHeight = 36;

    RecentPanel();

    void set_items(std::vector<std::string> paths);
    void refilter();
    const std::vector<std::string>& items() const { return items_; }
    const std::vector<std::size_t>& filtered() const { return filtered_; }
    std::size_t item_count() const { return filtered_.size(); }
    bool filter_visible() const { return filter_visible_; }
    void set_filter_visible(bool visible);

    // ---- geometry ----
    std::int32_t header_height() const {
        return filter_visible_ ? kTitleHeight + kFilterRowHeight : kTitleHeight;
    }
    Rect list_frame() const;
    Rect search_box_frame() const;
    Rect filter_button_frame() const;
    std::int32_t content_height() const;
    std::int32_t max_scroll_offset() const;
    void clamp_scroll_offset();
    bool is_scrollbar_visible() const;
    bool scrollbar_hit_test(std::int32_t px, std::int32_t py) const;
    void set_scroll_offset_from_y(std::int32_t py);
    std::optional<std::size_t> hit_item(std::int32_t px, std::int32_t py) const;
    // The scrollbar's thumb (empty while the scrollbar is hidden).
    Rect thumb_rect() const;
    std::int32_t scroll_offset() const { return scroll_offset_; }
    void set_scroll_offset(std::int32_t offset);
    std::optional<std::size_t> hovered_row() const { return hovered_row_; }
    // The window's session uses Windows paths (also without a session, or when its OS is unknown).
    bool session_windows() const;

    widgets::TextInput& filter_input() { return filter_input_; }
    widgets::IconButton& filter_button() { return filter_button_; }
    widgets::ContextMenu& context_menu() { return context_menu_; }
    const std::optional<std::string>& context_target() const { return context_target_; }
    std::optional<FileDragInfo> take_pending_drag() { return std::exchange(pending_drag_, std::nullopt); }
    bool has_pending_drag() const { return pending_drag_.has_value(); }
    void show_context_menu(const std::string& path, std::int32_t x, std::int32_t y);
    void run_action(const std::string& id);

    std::function<void(const std::string& path)> on_open;
    std::function<void(const std::string& path)> on_open_terminal;
    std::function<void(const std::string& path)> on_search_in_folder;
    std::function<void(const std::string& path)> on_drop;

    Size measure(const Constraints& c) override { return c.clamp(c.max_w, c.max_h); }
    void arrange(const Rect& rect) override;
    void paint(DrawContext& ctx) override;
    void register_children() override;
    void handle_event(UIEvent& e) override;
    void restore_state(const fw::SessionPersistState& s) override;
    EventResult on_mouse_down(const MouseEvent& e) override;
    EventResult on_mouse_up(const MouseEvent& e) override;
    EventResult on_mouse_move(const MouseEvent& e) override;
    void on_mouse_leave() override;
    EventResult on_mouse_wheel(const WheelEvent& e) override;
    EventResult on_dnd_enter(const fw::DndInfo& info) override;
    EventResult on_dnd_move(const fw::DndInfo& info) override;
    EventResult on_dnd_drop(const fw::DndInfo& info) override;

private:
    std::optional<core::SessionId> active_session() const;
    void reload_from_model();
    std::string query() const;

    widgets::TextInput filter_input_;
    widgets::IconButton filter_button_;
    widgets::ContextMenu context_menu_;
    std::vector<std::string> items_;
    std::vector<std::size_t> filtered_;
    std::optional<std::string> context_target_;
    std::optional<std::size_t> hovered_row_;
    std::optional<FileDragInfo> pending_drag_;
    std::int32_t scroll_offset_ = 0;
    std::optional<std::pair<std::int32_t, std::int32_t>> press_;
    bool scrollbar_dragging_ = false;
    bool filter_visible_ = false;
};

}  // namespace quarn::app::ui::sidebar
