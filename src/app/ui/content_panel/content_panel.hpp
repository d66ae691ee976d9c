#pragma once
// The work area of a window below the title bar: the active tab's sidebar, terminal split, editor,
// diff, rebase and conflict panes and chat, their dividers, the status toasts, the empty-tab
// placeholder and the connection overlay. It reads the arrangement from the active tab on every
// layout, applies the model's UI events to its panes and routes the pointer itself.
//
// Files: content_panel.cpp (layout, painting, callbacks), events.cpp (UI events, session UI state),
// pointer.cpp (routing, resizing, dock targets), drags.cpp (text and file drags).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/ui/chat/chat_panel.hpp"
#include "app/ui/connection_overlay.hpp"
#include "app/ui/content_panel/geometry.hpp"
#include "app/ui/content_panel/terminal_area.hpp"
#include "app/ui/editor/file_editor.hpp"
#include "app/ui/framework.hpp"
#include "app/ui/git/git_views.hpp"
#include "app/ui/sidebar/left_panel.hpp"
#include "app/ui/status_bar.hpp"
#include "app/ui/tab_empty_state.hpp"
#include "app/widgets/dialogs/confirm_dialog.hpp"
#include "app/widgets/pane_divider.hpp"
#include "ui/session_persist_state.hpp"

namespace quarn::app::ui::content_panel {

enum class DividerWhich : std::uint8_t { Left, Chat };
struct DividerDrag {
    std::int32_t start_x = 0;
    std::int32_t start_width = 0;
    DividerWhich which = DividerWhich::Left;
};

enum class HeaderDragState : std::uint8_t { Pending, Dragging };
struct HeaderDrag {
    std::int32_t start_x = 0;
    std::int32_t start_y = 0;
    HeaderDragState state = HeaderDragState::Pending;
};

struct TextDrag {
    std::string badge_text;  // the selection with line feeds as spaces
    std::string text;
    std::string context;
    std::int32_t x = 0;
    std::int32_t y = 0;
};
struct FileDrag {
    std::string name;  // the first item's
    std::string path;
    std::vector<std::pair<std::string, bool>> items;  // (path, is folder)
    std::optional<std::string> origin;
    bool first_is_dir = false;
    std::int32_t x = 0;
    std::int32_t y = 0;
};
using DragDropState = std::variant<TextDrag, FileDrag>;

enum class DropTarget : std::uint8_t {
    Terminal = 0,
    Editor = 1,
    DiffView = 2,
    Chat = 3,
    LeftPanel = 4,
    None = 5
};

// The seams of the platform a drag out of the window needs; tests give their own.
struct DragOutHooks {
    // Whether (x, y) lies outside the window.
    std::function<bool(WindowId, std::int32_t, std::int32_t)> outside_window;
    // Starts the native drag of files that live on the server; false when it did not start.
    std::function<bool(WindowId, const core::SessionId&, const std::vector<std::pair<std::string, bool>>&)>
        begin_file_promise_drag;
    std::function<bool()> primary_button_down;
    // Downloads the items into a private staging folder and continues the drag from there.
    std::function<void(WindowId, const core::SessionId&, const std::vector<std::pair<std::string, bool>>&)>
        start_download;
};

class ContentPanel : public UIComponent, public Ticking {
public:
    ContentPanel(WindowId window, std::unique_ptr<TerminalArea> terminal, Clock clock = default_clock());
    ~ContentPanel() override;

    // The panes' animations and their workers' answers, and the selection autoscroll.
    std::optional<TimePoint> tick(TimePoint now) override;

    // ---- panes -------------------------------------------------------------------------------------
    sidebar::LeftPanel& left_panel() { return left_panel_; }
    TerminalArea& terminal_container() { return *terminal_; }
    git::GitDiffView& git_diff_view() { return git_diff_view_; }
    editor::FileEditor& file_editor() { return file_editor_; }
    git::RebaseView& rebase_view() { return rebase_view_; }
    git::GitConflictView& conflict_view() { return conflict_view_; }
    StatusBar& status_bar() { return status_bar_; }
    widgets::PaneDivider& left_divider() { return left_divider_; }
    widgets::PaneDivider& chat_divider() { return chat_divider_; }
    widgets::PaneDivider& content_split_divider() { return content_split_divider_; }
    chat::ChatPanel& chat_panel() { return chat_panel_; }
    TabEmptyState& tab_empty_state() { return tab_empty_state_; }
    ConnectionOverlay& connection_overlay() { return connection_overlay_; }

    WindowId window_id() const { return window_; }
    std::int32_t left_panel_width() const { return left_panel_width_; }
    std::int32_t chat_panel_width() const { return chat_panel_width_; }
    void set_drag_out_hooks(DragOutHooks hooks) { drag_out_ = std::move(hooks); }

    // ---- geometry ----------------------------------------------------------------------------------
    PanelGeometry geometry() const;
    // The geometry the conflict view is laid out with: its split share raised to a minimum width.
    PanelGeometry conflict_geometry() const;
    Rect content_area() const { return geometry().content_area(); }
    Rect left_panel_rect() const { return geometry().left_panel_rect(); }
    Rect left_panel_divider_rect() const { return geometry().left_panel_divider_rect(); }
    Rect chat_rect() const { return geometry().chat_rect(); }
    Rect chat_divider_rect() const { return geometry().chat_divider_rect(); }
    Rect terminal_rect() const { return geometry().terminal_rect(); }
    Rect primary_pane_rect() const;
    Rect secondary_terminal_rect() const;
    Rect content_split_divider_rect() const;
    Rect conflict_primary_rect() const;
    Rect conflict_terminal_rect() const;

    bool content_split_active() const;
    bool primary_pane_fullscreen() const;
    bool content_split_divider_active() const;

    // ---- the active tab's arrangement (defaults without a tab) -------------------------------------
    bool tab_content_split() const;
    void set_tab_content_split(bool split);
    float tab_content_split_percent() const;
    bool tab_content_split_primary_right() const;

    void request_relayout();
    void sync_tab_empty_state();
    void sync_content_split_state();
    void sync_connection_overlay();
    void show_file_editor_loading(const std::string& path);
    bool apply_pending_search_goto();
    void set_editor_font(const std::string& family);
    void set_editor_font_size(std::uint16_t size);
    void set_editor_tab_width(std::uint16_t width);

    // ---- drags (drags.cpp) -------------------------------------------------------------------------
    const std::optional<DragDropState>& drag() const { return drag_; }
    DropTarget drop_target() const { return drop_target_; }
    std::optional<std::pair<std::string, std::string>> active_selection_at(std::int32_t x, std::int32_t y);
    DropTarget hit_test_drop_target(std::int32_t x, std::int32_t y, bool text_drag) const;
    bool active_session_is_remote() const;

    // ---- tab docking (pointer.cpp) -----------------------------------------------------------------
    void update_tab_dock_target(std::int32_t x, std::int32_t y);
    void clear_tab_dock_target();
    const TabDockTarget& tab_dock_target() const { return tab_dock_target_; }

    // ---- UIComponent -------------------------------------------------------------------------------
    void register_children() override;
    Size measure(const Constraints& c) override { return c.clamp(c.max_w, c.max_h); }
    void arrange(const Rect& rect) override;
    void paint(DrawContext& ctx) override;
    void handle_event(UIEvent& event) override;
    void save_state(fw::SessionPersistState& state) override;
    void restore_state(const fw::SessionPersistState& state) override;
    EventResult on_mouse_down(const MouseEvent& e) override;
    EventResult on_mouse_move(const MouseEvent& e) override;
    EventResult on_mouse_up(const MouseEvent& e) override;
    EventResult on_mouse_wheel(const WheelEvent& e) override;
    void on_mouse_leave() override;

    // Writes the shown session's view state (its sidebar tab, the commit box's text, ...) as leaving
    // its tab does; the window calls it before it closes.
    void on_save_session_state();
    // Drops the status messages that said the session's terminal is being made or attached.
    void withdraw_terminal_progress(const core::SessionId& session);

    // ---- a rebase set aside, and a save whose file changed on disk ---------------------------------
    // A rebase whose view another pane (a diff, a file) covers is neither aborted nor forgotten: it shows
    // again when that pane closes, or when its session's tab is shown again.
    bool rebase_set_aside() const { return rebase_aside_.has_value(); }
    // The question a save asks when its file changed on disk since its view read it.
    widgets::ConfirmDialog& disk_change_dialog() { return disk_dialog_; }

private:
    void arrange_children();
    void install_callbacks();
    bool toggle_content_split();  // the new split
    void close_file_editor();
    void show_terminal_and_relayout();
    void open_file(const std::string& path);
    void open_search_result(const std::string& path, std::uint32_t line, const std::string& match);
    void rebuild_terminal_from_layout();
    // The rebase view, if shown, makes way for another pane of `session`'s tab (none: the active one).
    void set_rebase_aside(std::optional<core::SessionId> session = std::nullopt);
    // The pane that covered a rebase closed: the rebase view shows again (true), or nothing does.
    bool bring_back_rebase();
    // Hides the view of a conflicted file resolved outside a rebase; its flow ends with it.
    void hide_conflict_view();
    // The diff view makes way, or closes: its diff no longer follows its file.
    void hide_diff_view();
    void ask_disk_change(const model_event::FileChangedOnDisk& changed);
    void answer_disk_change(app_state::DiskChangeChoice choice);
    void restore_editor_from_tab(bool refetching);
    void finish_editor_sync();
    void stash_editor_into_previous_tab();
    void paint_drag_feedback(DrawContext& ctx);
    bool connected() const;

    // events.cpp
    void on_tabs_changed();
    void on_terminal_layout_changed();
    bool on_left_panel_visible(const model_event::LeftPanelShown& e);
    bool on_chat_panel_visible(const model_event::ChatPanelShown& e);
    void on_file_editor_content();
    void set_highlight_session();
    void on_diff_content();
    // Gives the diff view the tab's diff; false when the tab holds none to show.
    bool feed_diff_view();
    void on_hunk_analyses();
    void save_session_state(const core::SessionId& session);
    bool on_file_saved(const model_event::FileSaved& saved);
    bool on_status_message(const app_state::StatusMessage& message);
    void on_active_tab_switched(UIEvent& e);
    bool on_rebase_view(const app_state::RebaseViewRequest& request);
    bool on_rebase_update(const app_state::model_event::GitRebaseUpdate& update);

    // pointer.cpp
    EventResult route(std::int32_t x, std::int32_t y, const std::function<EventResult(UIComponent&)>& to);
    EventResult overlay_mouse(const MouseEvent& e, int which);
    void update_divider_hover(const MouseEvent& e);
    // Panes the pointer is not over (any, with `all`) lose their hover.
    void leave_panes(std::int32_t x, std::int32_t y, bool all);

    // drags.cpp
    bool drag_on_move(const MouseEvent& e);
    void drop(const MouseEvent& e);
    void capture_selection(const MouseEvent& e);
    void clear_drop_cursors();
    void show_drop_cursor(std::int32_t x, std::int32_t y);

    WindowId window_;
    sidebar::LeftPanel left_panel_;
    std::unique_ptr<TerminalArea> terminal_;
    git::GitDiffView git_diff_view_;
    editor::FileEditor file_editor_;
    git::RebaseView rebase_view_;
    git::GitConflictView conflict_view_;
    StatusBar status_bar_;
    widgets::PaneDivider left_divider_;
    widgets::PaneDivider chat_divider_;
    widgets::PaneDivider content_split_divider_;
    chat::ChatPanel chat_panel_;
    TabEmptyState tab_empty_state_;
    ConnectionOverlay connection_overlay_;

    std::int32_t left_panel_width_ = 220;
    std::int32_t chat_panel_width_ = 300;
    std::optional<DividerDrag> divider_drag_;
    std::optional<HeaderDrag> header_drag_;
    std::optional<std::pair<std::int32_t, std::int32_t>> selection_drag_start_;
    bool content_split_dragging_ = false;
    bool header_drag_over_secondary_ = false;
    std::optional<DragDropState> drag_;
    DropTarget drop_target_ = DropTarget::None;
    bool pointer_inside_window_ = true;
    bool pointer_over_terminal_ = false;
    TabDockTarget tab_dock_target_;
    std::optional<editor::SearchGoto> pending_search_goto_;
    // The session whose view state the panel shows (saved under it when another becomes active).
    std::optional<core::SessionId> shown_session_;
    bool chat_visible_before_rebase_ = false;
    // The session whose rebase another pane covers.
    std::optional<core::SessionId> rebase_aside_;
    widgets::ConfirmDialog disk_dialog_;
    std::optional<app_state::SaveOrigin> disk_question_;
    DragOutHooks drag_out_;
};

}  // namespace quarn::app::ui::content_panel
