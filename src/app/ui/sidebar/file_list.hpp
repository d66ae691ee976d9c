#pragma once
// The explorer list of a window's sidebar: the folder the active session looks at as a flat list, or
// a pinned folder as a tree whose folders open in place, with the name-search rows while the sidebar's
// filter asks for them. It reads listings from the window's active tab and asks for everything else
// through the model's intents; its context menu, inline name input and delete confirmation act on
// the files (file_list_actions.hpp).

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/ui/framework.hpp"
#include "app/ui/sidebar/breadcrumbs.hpp"
#include "app/ui/sidebar/file_list_actions.hpp"
#include "app/ui/sidebar/file_list_rows.hpp"
#include "app/ui/sidebar/file_list_transfers.hpp"
#include "app/ui/ticking.hpp"
#include "app/widgets/text_input/text_input.hpp"

namespace quarn::app::ui::sidebar {

struct FileDragItem {
    std::string path;
    std::string display_name;
    bool is_dir = false;
    bool operator==(const FileDragItem&) const = default;
};

// A drag a list prepared on press; the content panel takes it once the pointer moves.
struct FileDragInfo {
    std::vector<FileDragItem> items;
    std::optional<std::string> origin;  // the folder the items come from
    bool operator==(const FileDragInfo&) const = default;
};

class FileList : public UIComponent, public Ticking {
public:
    FileList();
    ~FileList() override;

    // ---- queries ----
    std::size_t item_count();
    // Search rows while a name search is active, tree rows while pinned, none in the flat list.
    const std::vector<TreeRow>& active_rows();
    const std::vector<core::FileListItem>& items() const { return items_; }
    const std::string& current_path() const { return current_path_; }
    bool windows_paths() const { return windows_; }
    bool nail_mode() const { return nail_mode_; }
    const std::string& nailed_root() const { return nail_root_; }
    const ExpandedSet& expanded_dirs() const { return expanded_dirs_; }
    const std::set<std::string>& selection() const { return selection_; }
    std::int32_t scroll_offset() const { return scroll_offset_; }
    std::optional<std::size_t> hover_row() const { return hover_row_; }
    bool search_active();
    Rect list_rect() const;
    RowGeometry row_geometry();
    std::optional<std::size_t> hit_item(std::int32_t x, std::int32_t y) {
        return sidebar::hit_item(row_geometry(), x, y);
    }
    // (full path, is folder) of the selected entries in row order.
    std::vector<std::pair<std::string, bool>> selected_paths();
    std::string resolve_path(std::string_view name) const {
        return sidebar::resolve_path(current_path_, name, windows_);
    }
    Breadcrumbs& breadcrumbs() { return breadcrumbs_; }
    widgets::ContextMenu& context_menu() { return context_menu_; }
    widgets::TextInput& inline_input() { return inline_input_; }
    bool inline_active() const { return inline_action_.has_value(); }
    const std::optional<InlineInputAction>& inline_action() const { return inline_action_; }
    std::optional<InlineSlot> inline_input_slot();
    widgets::ConfirmDialog* delete_dialog() { return delete_dialog_.get(); }
    const std::vector<std::pair<std::string, bool>>& pending_delete() const { return pending_delete_; }
    std::optional<FileDragInfo> take_pending_drag() { return std::exchange(pending_drag_, std::nullopt); }
    bool has_pending_drag() const { return pending_drag_.has_value(); }

    // ---- commands ----
    void set_path(std::string path, bool windows);
    void set_items(std::vector<core::FileListItem> items);
    void enter_nail_mode(std::string path);
    void exit_nail_mode();
    // Whether the sidebar shows the explorer: a restore asks for the flat list's listing only then,
    // since showing the Explorer tab or the sidebar later asks for it anyway.
    void set_shown_in_sidebar(bool shown) { shown_in_sidebar_ = shown; }
    void sync_nail_state_to_tab();
    void set_scroll_offset(std::int32_t offset);

    // ---- actions (file_list_actions.cpp) ----
    void show_context_menu(std::string target, bool is_folder, bool has_item, std::int32_t x, std::int32_t y);
    void run_action(const std::string& id);
    void show_inline_input(InlineInputAction action);
    void commit_inline_input();
    void cancel_inline_input();
    void show_delete_confirm();

    // ---- transfers and drops (file_list_transfers.cpp) ----
    // What the pointer is over in the transfers section.
    struct TransferHover {
        enum class Kind : std::uint8_t { None, Clear, Cancel, Row };
        Kind kind = Kind::None;
        std::string id;
        bool operator==(const TransferHover&) const = default;
    };
    // Where files dragged over the pinned tree would land: into a folder row, or before row `row`.
    struct DropTarget {
        enum class Kind : std::uint8_t { Row, Line };
        Kind kind = Kind::Line;
        std::size_t row = 0;
        std::string folder;
        bool operator==(const DropTarget&) const = default;
    };
    TransfersSectionInfo transfers_section_info() const;
    std::optional<Rect> transfers_section_rect() const;
    std::optional<Rect> transfers_body_rect() const;
    void clamp_transfer_scroll(const TransfersSectionInfo& info);
    std::optional<std::string> openable_download_at(std::int32_t x, std::int32_t y,
                                                    const TransfersSectionInfo& info) const;
    bool session_is_remote_for_uploads() const;
    std::optional<std::string> native_drop_upload_destination() const;
    std::optional<DropTarget> nail_drop_target(std::int32_t x, std::int32_t y);
    EventResult open_native_drop_path(const std::string& path);
    // While a transfer runs the section animates: the list asks for a frame every
    // kTransferFramePeriod.
    void set_transfer_animation(bool on);
    bool transfers_animating() const { return transfers_animating_; }
    static constexpr std::chrono::milliseconds kTransferFramePeriod{80};
    std::optional<TimePoint> tick(TimePoint now) override;
    std::int32_t transfer_scroll() const { return transfer_scroll_; }
    const TransferHover& transfer_hover() const { return transfer_hover_; }
    const std::vector<std::pair<std::string, Rect>>& transfer_button_rects() const {
        return transfer_button_rects_;
    }
    const std::optional<Rect>& clear_button_rect() const { return clear_button_rect_; }
    const std::optional<DropTarget>& drop_highlight() const { return drop_highlight_; }
    EventResult on_dnd_enter(const fw::DndInfo& info) override;
    EventResult on_dnd_move(const fw::DndInfo& info) override;
    EventResult on_dnd_drop(const fw::DndInfo& info) override;
    void on_dnd_leave() override;

    std::function<void(const std::string& name)> on_item_clicked;
    std::function<void(const std::string& path)> on_search_in_folder;
    std::function<void(const std::string& path)> on_view_file_history;
    std::function<void(const std::string& path)> on_open_file;
    std::function<void()> on_nail_exited;

    // ---- UIComponent ----
    Size measure(const Constraints& c) override;
    void arrange(const Rect& rect) override;
    void register_children() override;
    void paint(DrawContext& ctx) override;
    void handle_event(UIEvent& e) override;
    void save_state(fw::SessionPersistState& s) override;
    void restore_state(const fw::SessionPersistState& s) override;
    EventResult on_mouse_down(const MouseEvent& e) override;
    EventResult on_mouse_move(const MouseEvent& e) override;
    EventResult on_mouse_up(const MouseEvent& e) override;
    void on_mouse_leave() override;
    EventResult on_mouse_wheel(const WheelEvent& e) override;

private:
    std::optional<core::SessionId> active_session() const;
    const app_state::TabInfo* active_tab() const;
    void update_items(std::vector<core::FileListItem> items);
    void load_tree_from_tab(const app_state::TabInfo& tab);
    void refresh_search_state();
    void clamp_scroll_offset();
    void set_scroll_offset_from_y(std::int32_t y);
    void update_inline_input_layout();
    void click_row(std::size_t row, const MouseEvent& e, bool double_click);
    void click_item(std::size_t index, const MouseEvent& e, bool double_click);
    void prepare_drag(std::size_t row);
    void open_menu_at(const MouseEvent& e);
    std::string row_key(std::size_t row);
    void rows_changed() { rows_valid_ = false; }
    void paint_rows(DrawContext& ctx, const Rect& list);
    void paint_scrollbar(DrawContext& ctx, const Rect& list);
    void paint_drop_highlight(DrawContext& ctx, const Rect& list);
    void paint_transfers(DrawContext& ctx);
    // The section's own handling, before the list's: none when the pointer is not in the section.
    std::optional<EventResult> transfers_mouse_down(const MouseEvent& e);
    std::optional<EventResult> transfers_mouse_up(const MouseEvent& e);
    std::optional<EventResult> transfers_mouse_wheel(const WheelEvent& e);
    void transfers_mouse_move(const MouseEvent& e);
    void set_transfer_hover(TransferHover hover);

    widgets::TextInput inline_input_;
    Breadcrumbs breadcrumbs_;
    widgets::ContextMenu context_menu_;
    std::unique_ptr<widgets::ConfirmDialog> delete_dialog_;

    std::vector<core::FileListItem> items_;
    std::string current_path_;
    bool windows_ = false;
    bool nail_mode_ = false;
    std::string nail_root_;
    ExpandedSet expanded_dirs_;
    Listings children_cache_;
    std::set<std::string> selection_;
    std::optional<std::size_t> selection_anchor_;
    std::optional<std::size_t> hover_row_;
    std::int32_t scroll_offset_ = 0;
    bool scrollbar_dragging_ = false;
    std::optional<std::pair<std::int32_t, std::int32_t>> pending_press_;
    std::optional<FileDragInfo> pending_drag_;
    // The full path of the row the last left click landed on: the platform counts a second click
    // anywhere near the first as a double click, and it counts only on the same entry.
    std::optional<std::string> last_click_path_;
    bool shown_in_sidebar_ = true;
    std::string last_search_query_;

    // The rows of the tree or the search, kept until their inputs change.
    std::vector<TreeRow> rows_;
    bool rows_valid_ = false;
    bool search_active_ = false;
    std::vector<core::PathNameMatch> search_matches_;
    std::string search_query_lower_;

    std::optional<std::pair<std::string, bool>> context_target_;
    std::optional<InlineInputAction> inline_action_;
    std::vector<std::pair<std::string, bool>> pending_delete_;

    std::int32_t transfer_scroll_ = 0;
    TransferHover transfer_hover_;
    std::vector<std::pair<std::string, Rect>> transfer_button_rects_;
    std::optional<Rect> clear_button_rect_;
    bool transfers_animating_ = false;
    std::optional<DropTarget> drop_highlight_;
    // The download folder the menu opened on a finished download reveals.
    std::optional<std::string> reveal_target_;
    // Where each running task's speed is measured from: (time, bytes done).
    std::map<std::string, std::pair<std::chrono::steady_clock::time_point, std::uint64_t>> speed_origin_;
};

}  // namespace quarn::app::ui::sidebar
