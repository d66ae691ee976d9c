// Text and file drags inside the window: a selection dragged from the editor or the diff view onto a
// terminal, files dragged from the sidebar's lists onto a terminal, the editor, the diff view, the
// chat input or the sidebar, and a file drag leaving the window.

#include <spdlog/spdlog.h>

#include <cstdlib>

#include "app/ui/content_panel/content_panel.hpp"
#include "app/ui/content_panel/panel_state.hpp"
#include "app/widgets/paint_util.hpp"
#include "common/shell_quote.hpp"

namespace quarn::app::ui::content_panel {

namespace {

// Compared with the sum of the horizontal and vertical distance, not the straight line: 3 across
// and 2 down makes 5 and starts a drag, 3 across and 1 down makes 4 and does not.
constexpr std::int32_t kDragThreshold = 5;

// Paths go in unquoted, with the separator between them and none at the end: `/a` and `/b` with a
// line feed give `/a\n/b`. An empty list gives an empty string.
std::string join_paths(const std::vector<std::pair<std::string, bool>>& items, std::string_view sep) {
    std::string out;
    for (const auto& [path, _] : items) {
        if (!out.empty()) out += sep;
        out += path;
    }
    return out;
}

}  // namespace

// Returns the selected text first and its context second, or nothing when the point is not on a
// selection. It is asked twice for one drag: at the press by capture_selection, then by
// drag_on_move with the same press point.
std::optional<std::pair<std::string, std::string>> ContentPanel::active_selection_at(std::int32_t x,
                                                                                     std::int32_t y) {
    Rect pane;
    if (content_split_active()) {
        pane = primary_pane_rect();
    } else if (primary_pane_fullscreen()) {
        // Without a split, a fullscreen primary pane takes the terminal's whole rectangle, so that
        // is the area to test.
        pane = terminal_rect();
    } else {
        return std::nullopt;
    }
    if (!pane.contains(x, y)) return std::nullopt;
    // A visible editor decides the answer alone: every path in this branch returns, so the diff
    // view is asked only when the editor is hidden.
    if (file_editor_.visible()) {
        const Rect f = file_editor_.frame();
        // The header strip belongs to the editor's frame but holds no text, so a press there never
        // begins a text drag.
        if (y < f.y + editor::FileEditor::kHeaderHeight || !f.contains(x, y) || !file_editor_.has_document())
            return std::nullopt;
        if (!file_editor_.selection_hit_test(x, y)) return std::nullopt;
        auto context = file_editor_.selection_context();
        if (!context) return std::nullopt;
        return std::pair{file_editor_.selected_text(), std::move(*context)};
    }
    if (git_diff_view_.visible() && git_diff_view_.selection_hit_test(x, y)) {
        auto text = git_diff_view_.block_selection() ? git_diff_view_.block_selection_text()
                                                     : git_diff_view_.selected_text();
        auto context = git_diff_view_.selection_context();
        // Both parts are needed because the choice between text and context is made only at the
        // drop, when the receiving terminal is known.
        if (text && context) return std::pair{std::move(*text), std::move(*context)};
    }
    return std::nullopt;
}

// Text can land only on a terminal, so `text_drag` turns every other area into None. The sidebar
// is tested first and wins over whatever lies beneath the same point.
DropTarget ContentPanel::hit_test_drop_target(std::int32_t x, std::int32_t y, bool text_drag) const {
    if (left_panel_.visible() && left_panel_rect().contains(x, y))
        return text_drag ? DropTarget::None : DropTarget::LeftPanel;
    // Keeps its default value when the primary pane is fullscreen, as no terminal is on show then.
    Rect terminal;
    if (content_split_active()) {
        terminal = secondary_terminal_rect();
    } else if (!primary_pane_fullscreen()) {
        terminal = terminal_rect();
    }
    if (terminal.contains(x, y)) return DropTarget::Terminal;
    if (text_drag) return DropTarget::None;
    // A primary pane showing neither the editor nor an editable diff is no target; the test then
    // falls through to the chat.
    if ((content_split_active() || primary_pane_fullscreen()) && primary_pane_rect().contains(x, y)) {
        if (file_editor_.visible()) return DropTarget::Editor;
        if (git_diff_view_.visible() && git_diff_view_.new_side_editable()) return DropTarget::DiffView;
    }
    if (chat_panel_.visible() && chat_rect().contains(x, y)) return DropTarget::Chat;
    return DropTarget::None;
}

// False as well when the window has no active session, so callers that need the session still
// check for it themselves.
bool ContentPanel::active_session_is_remote() const {
    const auto session = model::active_session(window_);
    return session && !ui::model().session_is_local(*session);
}

// Only remembers where the press happened. The drag itself starts in drag_on_move once the pointer
// has gone far enough.
void ContentPanel::capture_selection(const MouseEvent& e) {
    const bool in_pane = (content_split_active() && primary_pane_rect().contains(e.x, e.y)) ||
                         (primary_pane_fullscreen() && terminal_rect().contains(e.x, e.y));
    if (in_pane && active_selection_at(e.x, e.y)) selection_drag_start_ = std::pair{e.x, e.y};
}

// Clears all three panes without looking at `drop_target_`, so it also works after the target has
// already been reset, as in drop().
void ContentPanel::clear_drop_cursors() {
    chat_panel_.clear_drop_cursor();
    git_diff_view_.clear_drop_cursor();
    file_editor_.clear_drop_cursor();
}

// Reads `drop_target_`, so the target must be updated before this is called. Terminal, sidebar and
// None show no cursor.
void ContentPanel::show_drop_cursor(std::int32_t x, std::int32_t y) {
    switch (drop_target_) {
        case DropTarget::Editor:
            file_editor_.update_drop_cursor(x, y);
            break;
        case DropTarget::DiffView:
            if (git_diff_view_.new_side_editable()) git_diff_view_.update_drop_cursor(x, y);
            break;
        case DropTarget::Chat:
            chat_panel_.update_drop_cursor(x, y);
            break;
        default:
            break;
    }
}

// Returns true when the move was used up by a drag and false when no drag is running or starting.
// The order matters: a pressed selection is tried first, then a file drag leaving the window, then
// a new file drag from the sidebar, and last the tracking of a drag in progress.
bool ContentPanel::drag_on_move(const MouseEvent& e) {
    // A selection pressed on and moved far enough becomes a text drag.
    if (selection_drag_start_) {
        const auto [sx, sy] = *selection_drag_start_;
        if (std::abs(e.x - sx) + std::abs(e.y - sy) >= kDragThreshold) {
            // Forgotten before the selection is looked up, so if it has vanished since the press,
            // later moves do not try again.
            selection_drag_start_.reset();
            // Looks at the press point rather than the current one, since the pointer may have
            // left the selection by now.
            if (auto sel = active_selection_at(sx, sy)) {
                // Copied before `sel->first` is moved into the drag below; the line feeds are
                // replaced in the badge only, and the dropped text keeps its own.
                std::string badge = sel->first;
                std::replace(badge.begin(), badge.end(), '\n', ' ');
                drag_ = TextDrag{std::move(badge), std::move(sel->first), std::move(sel->second), e.x, e.y};
                set_dragged(true);
                drop_target_ = hit_test_drop_target(e.x, e.y, true);
                widgets::set_pointer_shape(widgets::CursorKind::Shape8);
                return true;
            }
        }
    }
    if (drag_ && std::holds_alternative<FileDrag>(*drag_)) {
        const bool was_inside = pointer_inside_window_;
        // Without a hook, the outermost component's frame stands in for the window. With a width
        // of 800, x = 800 still counts as inside and 801 as outside.
        const bool outside = drag_out_.outside_window ? drag_out_.outside_window(window_, e.x, e.y) : [&] {
            const UIComponent* root = this;
            while (root->parent_ptr())
                root = root->parent_ptr();
            const Rect f = root->frame();
            return e.x < 0 || e.y < 0 || e.x > f.w || e.y > f.h;
        }();
        pointer_inside_window_ = !outside;
        if (was_inside) spdlog::info("drag-trace: file drag position update");
        if (outside) {
            spdlog::info("drag-trace: leaving window, queueing native drag");
            // The drag inside the window ends here, whatever becomes of the native one: the state
            // is taken out first, and the items live on in `fd` for the calls below.
            FileDrag fd = std::get<FileDrag>(*std::exchange(drag_, std::nullopt));
            drop_target_ = DropTarget::None;
            set_dragged(false);
            const auto session = model::active_session(window_);
            if (session && active_session_is_remote()) {
                spdlog::info("drag-out of window ({} items)", fd.items.size());
                bool started = false;
                // A hook that throws leaves `started` false, so it ends in the staged download
                // just like one that returns false.
                try {
                    started = drag_out_.begin_file_promise_drag &&
                              drag_out_.begin_file_promise_drag(window_, *session, fd.items);
                } catch (const std::exception& ex) {
                    spdlog::error("drag-out: promise begin panicked: {}", ex.what());
                }
                if (!started) {
                    // The staged download lands in a fresh private folder of the per-user temporary
                    // folder; the transfer code continues the drag once it arrives.
                    if (drag_out_.start_download) {
                        drag_out_.start_download(window_, *session, fd.items);
                    } else {
                        spdlog::warn("drag-out: no transfer is available for a staged download");
                    }
                }
            } else {
                spdlog::warn("drag-out: local file drag blocked");
            }
            invalidate();
            return true;
        }
    }
    if (!drag_) {
        std::optional<sidebar::FileDragInfo> prepared = left_panel_.take_pending_file_drag();
        if (!prepared) return false;
        // Without a hook the button is taken to be down, and the drag goes ahead.
        const bool button_down = drag_out_.primary_button_down ? drag_out_.primary_button_down() : true;
        // The prepared drag is given up, yet the move still counts as handled.
        if (!button_down || prepared->items.empty()) return true;
        std::vector<std::pair<std::string, bool>> items;
        for (const auto& item : prepared->items)
            items.emplace_back(item.path, item.is_dir);
        // For a remote session the native drag is tried at once. If it starts, `drag_` stays empty
        // and no drag runs inside the window; if not, the in-window drag below takes over, and the
        // hook gets another chance when the pointer leaves the window.
        if (active_session_is_remote() && drag_out_.begin_file_promise_drag) {
            const auto session = model::active_session(window_);
            if (session && drag_out_.begin_file_promise_drag(window_, *session, items)) {
                spdlog::info("drag-trace: native session began at drag start");
                return true;
            }
        }
        // Refers to the sidebar's own list, not to `items`, which is moved away in the initializer
        // below.
        const auto& first = prepared->items.front();
        drag_ = FileDrag{
            first.display_name, first.path, std::move(items), prepared->origin, first.is_dir, e.x, e.y};
        set_dragged(true);
        drop_target_ = hit_test_drop_target(e.x, e.y, false);
        invalidate();
        return true;
    }
    const bool text = std::holds_alternative<TextDrag>(*drag_);
    // Both kinds of drag have `x` and `y`, so one generic lambda moves either.
    std::visit(
        [&](auto& d) {
            d.x = e.x;
            d.y = e.y;
        },
        *drag_);
    const DropTarget target = hit_test_drop_target(e.x, e.y, text);
    // Cursors are cleared only when the target changes; otherwise the pane just left would go on
    // showing its own.
    if (target != drop_target_) {
        clear_drop_cursors();
        drop_target_ = target;
    }
    show_drop_cursor(e.x, e.y);
    invalidate();
    return true;
}

// Requires a drag in progress, because `drag_` is dereferenced unchecked. All drag state is reset
// before any target is handled, so each early return below leaves the drag finished.
void ContentPanel::drop(const MouseEvent& e) {
    DragDropState dropped = *std::exchange(drag_, std::nullopt);
    if (std::holds_alternative<TextDrag>(dropped)) widgets::set_pointer_shape(widgets::CursorKind::Arrow);
    // The target is the one found by the last move; it is not worked out again from the release
    // point.
    const DropTarget target = std::exchange(drop_target_, DropTarget::None);
    set_dragged(false);
    invalidate();
    if (auto* text = std::get_if<TextDrag>(&dropped)) {
        if (target != DropTarget::Terminal) {
            clear_drop_cursors();
            return;
        }
        // A running program (an AI tool, an editor) gets the selection's context; a shell the text.
        const auto session = terminal_->session_at(e.x, e.y);
        bool has_app = false;
        if (session) {
            const auto* info = ui::model().session_info(*session);
            // With no session under the pointer, or no information about it, the plain text is
            // sent.
            has_app = info && !info->app.name.empty();
        }
        terminal_->send_text_at(e.x, e.y, has_app ? text->context : text->text);
        terminal_->set_active_session_at(e.x, e.y);
        terminal_->focus_terminal();
        return;
    }
    auto& file = std::get<FileDrag>(dropped);
    switch (target) {
        case DropTarget::Editor:
            // insert_at_drop takes no position, so the cursor is first brought to the release
            // point.
            file_editor_.update_drop_cursor(e.x, e.y);
            file_editor_.insert_at_drop(join_paths(file.items, "\n"));
            file_editor_.request_focus();
            return;
        case DropTarget::DiffView:
            // The target was chosen for the whole pane, so the row still has to be checked; a drop
            // on a row that cannot be edited inserts nothing but still clears the cursor.
            if (git_diff_view_.new_side_editable() && git_diff_view_.is_editable_row(e.y)) {
                git_diff_view_.insert_text_for_edit(join_paths(file.items, "\n"));
            }
            git_diff_view_.clear_drop_cursor();
            return;
        case DropTarget::Chat:
            chat_panel_.insert_text_at_drop(join_paths(file.items, "\n"));
            return;
        case DropTarget::LeftPanel: {
            const auto session = model::active_session(window_);
            // The sidebar accepts exactly one item, and only from a drag without an origin;
            // anything else is ignored.
            if (!session || file.origin || file.items.size() != 1) return;
            const auto& [path, is_dir] = file.items.front();
            if (is_dir) {
                post_ui(model::um::NavigateExplorer{*session, path});
                return;
            }
            const bool windows = ui::model().explorer_uses_windows_paths(window_);
            // When no parent folder can be derived, the explorer stays where it is and the file is
            // opened all the same.
            if (const auto folder = parent_folder_for_navigation(path, windows))
                post_ui(model::um::NavigateExplorer{*session, *folder});
            show_file_editor_loading(path);
            post_ui(model::um::OpenFileInEditor{window_, *session, path, std::nullopt});
            return;
        }
        case DropTarget::None:
            clear_drop_cursors();
            return;
        case DropTarget::Terminal:
            // Leaves the switch for the shared code below instead of returning.
            break;
    }
    // Each path is quoted for the shell: a name holding ;, $( ) or a line feed stays one word.
    std::string typed;
    // Paths are separated by single spaces and no line feed is added after the last, so two files
    // become two arguments on the line being typed.
    for (const auto& [path, _] : file.items) {
        if (!typed.empty()) typed += ' ';
        typed += common::shell_typed_path(path);
    }
    terminal_->send_text_at(e.x, e.y, typed);
    terminal_->set_active_session_at(e.x, e.y);
    terminal_->focus_terminal();
}

}  // namespace quarn::app::ui::content_panel
