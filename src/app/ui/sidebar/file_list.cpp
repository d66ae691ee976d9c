/*
 * Draws a folder either as a flat list or as a pinned tree and turns mouse input into selection,
 * navigation, drag preparation, menus and scrolling. Model events copy the active tab's listing
 * into items_ or children_cache_; active_rows() then derives tree or search rows lazily, and
 * painting, hit testing and selection work from those. Selection keys are bare names in the flat
 * list but full paths in the tree, so the selection is cleared when the mode switches. Row
 * positions come from row_geometry(), which combines list rectangle, scroll offset, row count and
 * inline input slot, so the offset is clamped again after one of these changes.
 */
#include "app/ui/sidebar/file_list.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>

#include "app/i18n/i18n.hpp"
#include "app/platform/desktop.hpp"
#include "app/ui/post.hpp"
#include "ui/focus_manager.hpp"
#include "ui/session_persist_state.hpp"

namespace quarn::app::ui::sidebar {

namespace um = app_state::ui_message;

namespace {

// Used for both saving and restoring, so the two stay in step; a changed key would leave offsets
// saved under the old one unread.
constexpr std::string_view kScrollKey = "file_list.scroll_offset";
// Pixels of horizontal plus vertical travel, added together, before a press turns into a drag: 3
// right and 2 down is enough.
constexpr std::int32_t kDragThreshold = 5;

// True for empty text as well as for pure whitespace. The cast matters because std::isspace is
// undefined for negative char values, which bytes of non-ASCII text can be.
bool blank(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return std::isspace(static_cast<unsigned char>(c)); });
}

// Compares position by position, so the same entries in another order count as different. That is
// what lets update_items() keep indices such as the selection anchor and the hovered row.
bool same_names(const std::vector<core::FileListItem>& a, const std::vector<core::FileListItem>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].name != b[i].name || a[i].is_dir != b[i].is_dir) return false;
    return true;
}

}  // namespace

FileList::FileList() = default;
FileList::~FileList() = default;

// ---- model reads -------------------------------------------------------------------------------------

std::optional<core::SessionId> FileList::active_session() const {
    // The window is looked up before the session is asked for, so an unset or already closed
    // window yields nullopt.
    const WindowId window = state().window_id;
    if (window == WindowId::none() || !ui::model().find_window(window)) return std::nullopt;
    return ui::model().active_session_id_for_window(window);
}

// The pointer leads into the model and may be null. Use it at once, or copy the tab as
// restore_state() does.
const app_state::TabInfo* FileList::active_tab() const {
    const WindowId window = state().window_id;
    if (window == WindowId::none()) return nullptr;
    const auto* w = ui::model().find_window(window);
    return w ? w->active_tab_info() : nullptr;
}

// ---- queries -----------------------------------------------------------------------------------------

void FileList::refresh_search_state() {
    // Remembered because the rows must also be rebuilt when a search has just ended, not just
    // while one is running.
    const bool was_active = search_active_;
    search_active_ = false;
    search_matches_.clear();
    // Search exists only for the pinned tree. With the flat list tab stays null here, which leaves
    // the search off and its query empty.
    const auto* tab = nail_mode_ ? active_tab() : nullptr;
    search_query_lower_ = tab ? lower_ascii(tab->path_search_query) : std::string();
    // Forgetting the last query when the field is blank or the tree is unpinned makes the same
    // text, typed again later, count as a new search that starts at the top.
    if (!nail_mode_ || (tab && blank(tab->path_search_query))) last_search_query_.clear();
    if (tab && !blank(tab->path_search_query)) {
        // Only a changed query jumps to the top. Further results for the same query arrive through
        // this method too and leave the scroll offset alone.
        if (tab->path_search_query != last_search_query_) {
            last_search_query_ = tab->path_search_query;
            scroll_offset_ = 0;
        }
        search_active_ = true;
        search_matches_ = tab->path_search_results;
    }
    if (was_active || search_active_) rows_changed();
}

bool FileList::search_active() {
    return search_active_;
}

// Builds the rows on first use and reuses them while rows_valid_ holds. Search is tested before
// nail mode because a running search implies nail mode and would otherwise be hidden by the plain
// tree. The returned reference is to rows_ itself, so its elements must not be held across a
// rebuild.
const std::vector<TreeRow>& FileList::active_rows() {
    if (!rows_valid_) {
        if (search_active_) {
            rows_ = compute_search_rows(nail_root_, children_cache_, expanded_dirs_, search_query_lower_,
                                        search_matches_, windows_);
        } else if (nail_mode_) {
            rows_ = compute_tree_rows(nail_root_, children_cache_, expanded_dirs_, windows_);
        } else {
            rows_.clear();
        }
        rows_valid_ = true;
    }
    return rows_;
}

std::size_t FileList::item_count() {
    if (search_active_ || nail_mode_) return active_rows().size();
    return items_.size();
}

Rect FileList::list_rect() const {
    // The transfers section, when there is one, takes the bottom of the frame.
    Rect list = frame();
    // The list ends where the transfers section begins. If the section starts above the list's
    // top, the height becomes 0 instead of negative.
    if (const auto section = transfers_section_rect()) list.h = std::max(0, section->y - list.y);
    return list;
}

// Finds where the inline input belongs. A rename covers the existing row (own_slot false), while a
// new entry gets a slot of its own that pushes later rows down by one. The slot is recomputed on
// each call, so it follows the row when the listing changes.
std::optional<InlineSlot> FileList::inline_input_slot() {
    if (!inline_action_) return std::nullopt;
    const bool tree = nail_mode_ || search_active_;
    if (const auto* rename = std::get_if<Rename>(&*inline_action_)) {
        if (tree) {
            const auto& rows = active_rows();
            for (std::size_t i = 0; i < rows.size(); ++i)
                if (rows[i].path == rename->old_path)
                    return InlineSlot{static_cast<std::int32_t>(i), rows[i].depth, false};
            // The renamed row may be out of the tree, for example inside a collapsed folder; there
            // is then no place for the input.
            return std::nullopt;
        }
        // Flat rows are known by name alone, so the old path is reduced to its last component
        // before comparing.
        const auto name = utils::last_path_component(rename->old_path).value_or("");
        for (std::size_t i = 0; i < items_.size(); ++i)
            if (items_[i].name == name) return InlineSlot{static_cast<std::int32_t>(i), 0, false};
        return std::nullopt;
    }
    // Needs a parent string in each alternative of the variant, Rename included, since std::visit
    // instantiates the lambda for all of them. The reference points into inline_action_ and is
    // good only until that changes.
    const std::string& parent =
        std::visit([](const auto& a) -> const std::string& { return a.parent; }, *inline_action_);
    // In the flat list, or directly under the pinned root, a new entry goes above the first row.
    if (!tree || parent.empty() || parent == nail_root_) return InlineSlot{0, 0, true};
    const auto& rows = active_rows();
    // The new entry goes right below its parent and one level deeper: a parent at row 4 with depth
    // 1 gives slot 5 with depth 2. A parent that is collapsed or not listed falls through to the
    // top slot.
    for (std::size_t i = 0; i < rows.size(); ++i)
        if (rows[i].path == parent && rows[i].expanded)
            return InlineSlot{static_cast<std::int32_t>(i + 1), rows[i].depth + 1, true};
    return InlineSlot{0, 0, true};
}

// A snapshot: take a new one after changing the scroll offset, the rows, the transfers section or
// the inline input.
RowGeometry FileList::row_geometry() {
    return RowGeometry{list_rect(), scroll_offset_, item_count(), inline_input_slot()};
}

// The string under which a row is kept in selection_: its path in the tree, its name in the flat
// list. An index past the end gives an empty string.
std::string FileList::row_key(std::size_t row) {
    if (nail_mode_ || search_active_) {
        const auto& rows = active_rows();
        return row < rows.size() ? rows[row].path : std::string();
    }
    return row < items_.size() ? items_[row].name : std::string();
}

// Walks the rows rather than the selection, so the result is in display order and leaves out
// selected paths that have no row at the moment. Names from the flat list become full paths here,
// and an entry whose is_dir is unset counts as a file.
std::vector<std::pair<std::string, bool>> FileList::selected_paths() {
    std::vector<std::pair<std::string, bool>> out;
    if (nail_mode_ || search_active_) {
        for (const auto& row : active_rows())
            if (selection_.contains(row.path)) out.emplace_back(row.path, row.folder());
        return out;
    }
    for (const auto& item : items_)
        if (selection_.contains(item.name))
            out.emplace_back(resolve_path(item.name), item.is_dir.value_or(false));
    return out;
}

// ---- listing arrival ---------------------------------------------------------------------------------

void FileList::set_path(std::string path, bool windows) {
    // Must be worked out before the path is moved into current_path_.
    const bool changed = path != current_path_;
    spdlog::info(
        "[explorer-ui] updating file list path window_id={} previous_path={} new_path={} runtime_os={} "
        "previous_items={} path_changed={}",
        state().window_id.value, current_path_, path, windows ? "windows" : "unix", items_.size(), changed);
    // Items of the old folder must not show under the new path. Emptying them also makes a
    // following update_items() with a non-empty listing take the full replacement route, which
    // resets selection and scroll.
    if (changed) items_.clear();
    current_path_ = std::move(path);
    windows_ = windows;
    breadcrumbs_.set_path(current_path_);
}

void FileList::set_items(std::vector<core::FileListItem> items) {
    spdlog::info("[explorer-ui] replacing file list items window_id={} path={} previous_items={} items={}",
                 state().window_id.value, current_path_, items_.size(), items.size());
    items_ = std::move(items);
    selection_.clear();
    selection_anchor_.reset();
    hover_row_.reset();
    scroll_offset_ = 0;
    // A thumb drag in progress refers to the old content height, so it ends here and the dragged
    // state is released with it.
    if (scrollbar_dragging_) {
        scrollbar_dragging_ = false;
        set_dragged(false);
    }
    invalidate();
}

void FileList::update_items(std::vector<core::FileListItem> items) {
    if (!same_names(items_, items)) {
        set_items(std::move(items));
        return;
    }
    // A watch push of the same folder: the marks may have changed, the rows did not, so selection and
    // scroll stay where the user left them.
    spdlog::info("[explorer-ui] applying file list refresh window_id={} path={} items={} same_snapshot=true",
                 state().window_id.value, current_path_, items.size());
    // Indexing both lists together is sound because same_names() has just confirmed equal length
    // and order. Only the two git marks are copied over.
    for (std::size_t i = 0; i < items.size(); ++i) {
        items_[i].git_modified = items[i].git_modified;
        items_[i].git_ignored = items[i].git_ignored;
    }
    invalidate();
}

// Rebuilds the tree's inputs from the tab. Keys are normalized with windows_, so the path style
// must be set first, and nail_root_ must already be set for the root to come out expanded.
void FileList::load_tree_from_tab(const app_state::TabInfo& tab) {
    children_cache_.clear();
    for (const auto& [folder, listing] : tab.dir_listings) {
        // Two spellings of a folder can normalize to one key. The entries are then cleared and
        // filled again, so the later listing replaces the earlier one instead of being appended to
        // it.
        auto& entries = children_cache_[utils::normalize_path_for_os(folder, !windows_)];
        entries.clear();
        for (const auto& item : listing)
            if (item.name != "..") entries.push_back(item);
    }
    expanded_dirs_.clear();
    for (const auto& folder : tab.explorer_expanded_dirs)
        expanded_dirs_.insert(utils::normalize_path_for_os(folder, !windows_));
    // The root stays expanded even if the tab's stored folders do not mention it.
    if (!nail_root_.empty()) expanded_dirs_.insert(nail_root_);
    rows_changed();
}

void FileList::handle_event(UIEvent& e) {
    if (holds<model_event::FileExplorerChanged>(e.what)) {
        const auto* tab = active_tab();
        // While the tree is pinned the tab's current folder is ignored, so navigation elsewhere
        // does not disturb the tree. An empty explorer path leaves the present list as it is.
        if (tab && !nail_mode_ && !tab->explorer_path.empty()) {
            const bool windows = ui::model().explorer_uses_windows_paths(state().window_id);
            set_path(tab->explorer_path, windows);
            update_items(tab->explorer_items);
        } else if (tab && nail_mode_) {
            load_tree_from_tab(*tab);
        }
        refresh_search_state();
        if (tab) {
            // Runs after the rows and the search are up to date, because the limit depends on the
            // row count. The inline input is then placed with the corrected offset.
            clamp_scroll_offset();
            update_inline_input_layout();
            invalidate();
        }
        e.consumed = true;
        return;
    }
    if (holds<model_event::TransfersChanged>(e.what)) {
        // A hidden list is not painted: the ticker must not outlive the last running task.
        if (transfers_section_info().running == 0) set_transfer_animation(false);
        // The transfers section takes height from the list, so its growth or disappearance moves
        // the scroll limit.
        clamp_scroll_offset();
        invalidate();
        return;
    }
    context_menu_.handle_event(e);
    // The context menu comes first; the inline input sees the event only if the menu did not
    // consume it.
    if (!e.consumed) inline_input_.handle_event(e);
}

// ---- the pinned tree ---------------------------------------------------------------------------------

void FileList::enter_nail_mode(std::string path) {
    path = utils::normalize_path_for_os(path, !windows_);
    nail_mode_ = true;
    nail_root_ = path;
    // The flat list's ".." entry stands for the parent; the tree has no row for it.
    children_cache_.clear();
    std::vector<core::FileListItem> entries;
    for (const auto& item : items_)
        if (item.name != "..") entries.push_back(item);
    children_cache_.emplace(path, std::move(entries));
    // Starts with just the root open, dropping folders expanded in an earlier pinning.
    expanded_dirs_ = {path};
    // The old keys are names and the old anchor is a flat index; neither has a meaning in the
    // tree.
    selection_.clear();
    selection_anchor_.reset();
    scroll_offset_ = 0;
    rows_changed();
    refresh_search_state();
    invalidate();
}

// Drops the tree's state and leaves items_ untouched, so the flat list shows again as it was.
// Harmless when nothing is pinned: the state is simply reset without a repaint.
void FileList::exit_nail_mode() {
    const bool was = nail_mode_;
    nail_mode_ = false;
    nail_root_.clear();
    expanded_dirs_.clear();
    children_cache_.clear();
    selection_.clear();
    selection_anchor_.reset();
    scroll_offset_ = 0;
    rows_changed();
    // Must follow nail_mode_ = false, which is what makes the refresh turn a running search off.
    refresh_search_state();
    if (was) invalidate();
}

// Posts the complete pin state, cached listings included, and not just the difference. An unpinned
// list sends no root.
void FileList::sync_nail_state_to_tab() {
    const WindowId window = state().window_id;
    if (window == WindowId::none()) return;
    post_ui(um::ExplorerIntent{um::ExplorerNailState{
        window, nail_mode_, nail_mode_ ? std::optional<std::string>(nail_root_) : std::nullopt,
        std::vector<std::string>(expanded_dirs_.begin(), expanded_dirs_.end()), children_cache_}});
}

// ---- scrolling ---------------------------------------------------------------------------------------

void FileList::clamp_scroll_offset() {
    // std::clamp requires its upper bound not to be below the lower one, so max_scroll_offset()
    // has to be at least 0 even for a list that fits.
    scroll_offset_ = std::clamp(scroll_offset_, 0, row_geometry().max_scroll_offset());
}

void FileList::set_scroll_offset(std::int32_t offset) {
    scroll_offset_ = offset;
    clamp_scroll_offset();
    update_inline_input_layout();
    invalidate();
}

// Maps a pointer position to the offset that centres the thumb on it. With a list 208 high and
// content of 1000, the track is 200, the thumb 41 and the largest offset 792; a pointer 104 below
// the list's top gives 792 * (104 - 20 - 4) / 159 = 398. The margins and minimum thumb size must
// match paint_scrollbar(), or the thumb would drift from the pointer.
void FileList::set_scroll_offset_from_y(std::int32_t y) {
    const Rect list = list_rect();
    const std::int32_t content = static_cast<std::int32_t>(item_count()) * kRowHeight;
    // Content that fits has nothing to scroll. Leaving here also keeps the division by content
    // below away from zero.
    if (list.h >= content || list.h < 1) {
        scroll_offset_ = 0;
        return;
    }
    const std::int64_t max_offset = content - list.h;
    const std::int64_t track = std::max(list.h - 8, 1);
    // Very long lists would shrink the thumb to nothing, so it keeps at least 18 pixels. The
    // products are 64-bit because height times track or offset times distance can exceed 32 bits.
    const std::int64_t thumb = std::max<std::int64_t>(std::int64_t{list.h} * track / content, 18);
    const std::int64_t offset =
        max_offset * (y - thumb / 2 - list.y - 4) / std::max<std::int64_t>(track - thumb, 1);
    scroll_offset_ = static_cast<std::int32_t>(std::clamp<std::int64_t>(offset, 0, max_offset));
}

EventResult FileList::on_mouse_wheel(const WheelEvent& e) {
    if (!usable()) return EventResult::Bubble;
    if (const auto handled = transfers_mouse_wheel(e)) return *handled;
    const auto g = row_geometry();
    // When everything fits, the wheel event is passed on so that a surrounding component can use
    // it.
    if (!g.scrollbar_visible()) return EventResult::Bubble;
    scroll_offset_ =
        std::clamp(scroll_offset_ - e.wheel_pixels(static_cast<float>(kRowHeight)), 0, g.max_scroll_offset());
    update_inline_input_layout();
    invalidate();
    return EventResult::Handled;
}

// ---- component ---------------------------------------------------------------------------------------

Size FileList::measure(const Constraints& c) {
    const std::int32_t content = static_cast<std::int32_t>(item_count()) * kRowHeight;
    return c.clamp(c.max_w, std::max(content, kMinListHeight));
}

void FileList::arrange(const Rect& rect) {
    // A hidden list keeps its previous frame and offset, since clamping against a collapsed frame
    // could lose the scroll position.
    if (!visible()) return;
    set_frame(rect);
    clamp_scroll_offset();
    update_inline_input_layout();
}

void FileList::register_children() {
    register_child(&inline_input_);
    inline_input_.register_children();
    // Registered but hidden until an inline action needs it; the mouse handlers test visible()
    // before passing events on.
    inline_input_.set_visible(false);
    inline_input_.set_font_size(12);
    context_menu_.set_selection_callback([this](const std::string& id) { run_action(id); });
}

void FileList::save_state(fw::SessionPersistState& s) {
    s.set(std::string(kScrollKey), boost::json::value(scroll_offset_));
}

// Rebuilds the view from the tab, then applies the saved scroll offset. The path comes first
// because set_path() also sets windows_, which the normalizing of tree paths below relies on.
void FileList::restore_state(const fw::SessionPersistState& s) {
    const auto* found = active_tab();
    if (!found) return;
    // A copy, so the rest of the method does not depend on the pointer into the model staying
    // valid.
    const app_state::TabInfo tab = *found;
    const WindowId window = state().window_id;
    const auto& model = ui::model();
    const bool windows = model.explorer_uses_windows_paths(window);
    const auto session = active_session();
    std::string path = tab.explorer_path;
    // A tab with no explorer path yet starts in the folder its session is viewing or working in.
    if (path.empty() && session) path = model.session_viewing_or_working_path(*session);
    set_path(path, windows);
    if (tab.explorer_nailed && tab.explorer_root) {
        nail_mode_ = true;
        nail_root_ = utils::normalize_path_for_os(*tab.explorer_root, !windows_);
        load_tree_from_tab(tab);
        // Without a cached root listing, the tab's flat items stand in if they belong to the same
        // folder, otherwise an empty list does. A fresh listing is requested in both cases when
        // there is a session.
        if (!children_cache_.contains(nail_root_)) {
            children_cache_[nail_root_] =
                tab.explorer_path == nail_root_ ? tab.explorer_items : std::vector<core::FileListItem>{};
            if (session) post_ui(um::ExplorerIntent{um::ExplorerListFolder{*session, nail_root_}});
        }
        selection_.clear();
        selection_anchor_.reset();
        scroll_offset_ = 0;
        rows_changed();
    } else {
        exit_nail_mode();
        set_items(tab.explorer_items);
        // An empty listing may just mean that none was fetched, so one is requested, but only for
        // a list shown in the sidebar.
        if (tab.explorer_items.empty() && !path.empty() && session && shown_in_sidebar_)
            post_ui(um::ExplorerIntent{um::ExplorerListFolder{*session, path}});
    }
    refresh_search_state();
    breadcrumbs_.set_nail_mode(nail_mode_);
    if (nail_mode_) breadcrumbs_.set_path(nail_root_);
    // Has to come last: set_items(), exit_nail_mode() and a new search query each reset the offset
    // to 0.
    if (const auto offset = s.get_u64(kScrollKey)) {
        // Capped before the narrowing cast: a stored 5000000000 becomes INT32_MAX instead of
        // wrapping, and the clamp then brings it down to the real content.
        scroll_offset_ = static_cast<std::int32_t>(std::min<std::uint64_t>(*offset, INT32_MAX));
        clamp_scroll_offset();
    }
    invalidate();
}

// ---- mouse -------------------------------------------------------------------------------------------

EventResult FileList::on_mouse_down(const MouseEvent& e) {
    if (!usable()) return EventResult::Bubble;
    if (const auto handled = transfers_mouse_down(e)) return *handled;
    if (inline_active()) {
        if (inline_input_.visible() && inline_input_.frame().contains(e.x, e.y))
            return inline_input_.on_mouse_down(e);
        // Pressing outside the input commits the edit. The geometry is taken afterwards because
        // the edit's slot affects where the rows lie.
        commit_inline_input();
    }
    const auto g = row_geometry();
    if (g.scrollbar_visible() && g.on_scrollbar(e.x, e.y)) {
        scrollbar_dragging_ = true;
        set_dragged(true);
        set_scroll_offset_from_y(e.y);
        update_inline_input_layout();
        invalidate();
        return EventResult::Consume;
    }
    if (e.button == MouseButton::left() && sidebar::hit_item(g, e.x, e.y))
        pending_press_ = std::pair{e.x, e.y};
    return EventResult::Bubble;
}

// Collects what a drag carries. Starting on a row of a multiple selection takes the whole
// selection, while starting elsewhere takes that row alone and leaves the selection unchanged.
// `row` must be a valid index into the current rows.
void FileList::prepare_drag(std::size_t row) {
    FileDragInfo info;
    const bool tree = nail_mode_ || search_active_;
    const std::string key = row_key(row);
    if (selection_.contains(key) && selection_.size() > 1) {
        for (const auto& [path, folder] : selected_paths())
            info.items.push_back({path, utils::last_path_component(path).value_or(path), folder});
    } else if (tree) {
        const auto& r = active_rows()[row];
        info.items.push_back({r.path, r.name, r.folder()});
    } else {
        const auto& item = items_[row];
        info.items.push_back({resolve_path(item.name), item.name, item.is_dir.value_or(false)});
    }
    // The flat list has one origin folder. In the tree it is the parent of the grabbed row, even
    // if other selected rows lie in different folders.
    info.origin = tree ? parent_of_path(windows_, active_rows()[row].path) : current_path_;
    pending_drag_ = std::move(info);
}

EventResult FileList::on_mouse_move(const MouseEvent& e) {
    if (!usable()) return EventResult::Bubble;
    transfers_mouse_move(e);
    if (inline_active() && inline_input_.visible() && inline_input_.frame().contains(e.x, e.y))
        (void)inline_input_.on_mouse_move(e);
    if (scrollbar_dragging_) {
        // No button is held, so the release happened where the list did not see it; the drag ends
        // here instead of following the bare pointer.
        if (e.button == MouseButton::none()) {
            scrollbar_dragging_ = false;
            set_dragged(false);
        } else {
            set_scroll_offset_from_y(e.y);
            update_inline_input_layout();
            invalidate();
        }
    }
    if (pending_press_ &&
        std::abs(e.x - pending_press_->first) + std::abs(e.y - pending_press_->second) >= kDragThreshold) {
        if (const auto row = hit_item(e.x, e.y)) prepare_drag(*row);
        // Cleared once the threshold is reached, even with no row under the pointer, so the coming
        // release is not taken for a click.
        pending_press_.reset();
    }
    const auto hovered = hit_item(e.x, e.y);
    if (hovered != hover_row_) {
        hover_row_ = hovered;
        invalidate();
    }
    return EventResult::Handled;
}

void FileList::on_mouse_leave() {
    set_transfer_hover({});
    if (inline_active()) inline_input_.on_mouse_leave();
    if (hover_row_) {
        hover_row_.reset();
        invalidate();
    }
}

EventResult FileList::on_mouse_up(const MouseEvent& e) {
    if (!usable()) return EventResult::Bubble;
    // A release that ends a drag must not also count as a click, so it is dealt with before
    // everything else.
    if (pending_drag_) {
        pending_drag_.reset();
        pending_press_.reset();
        return EventResult::Consume;
    }
    if (scrollbar_dragging_) {
        scrollbar_dragging_ = false;
        set_dragged(false);
        invalidate();
        return EventResult::Consume;
    }
    if (const auto handled = transfers_mouse_up(e)) return *handled;
    if (inline_active() && inline_input_.visible() && inline_input_.frame().contains(e.x, e.y))
        return inline_input_.on_mouse_up(e);
    if (e.button == MouseButton::right()) {
        open_menu_at(e);
        return EventResult::Consume;
    }
    if (e.button != MouseButton::left()) return EventResult::Bubble;
    const bool pressed_here = pending_press_.has_value();
    pending_press_.reset();
    const auto row = hit_item(e.x, e.y);
    // A click needs both ends on a row: a release whose press began elsewhere, or had become a
    // drag, does nothing.
    if (!row || !pressed_here) return EventResult::Consume;
    const bool tree = nail_mode_ || search_active_;
    std::string path = tree ? active_rows()[*row].path : resolve_path(items_[*row].name);
    // The path must match as well, since the first click may have navigated or shifted the rows
    // and put another entry under the pointer for the second.
    const bool double_click = e.is_double_click && last_click_path_ == path;
    last_click_path_ = std::move(path);
    if (tree) {
        click_row(*row, e, double_click);
    } else {
        click_item(*row, e, double_click);
    }
    return EventResult::Consume;
}

void FileList::click_row(std::size_t index, const MouseEvent& e, bool double_click) {
    // Copied rather than referenced, because toggling the folder below makes the cached rows
    // obsolete.
    const TreeRow row = active_rows()[index];
    if (e.ctrl) {
        // erase() returns how many keys it removed, so 0 means the row was not selected and gets
        // added: a toggle in one step.
        if (!selection_.erase(row.path)) selection_.insert(row.path);
        selection_anchor_ = index;
    } else if (e.shift) {
        const auto& rows = active_rows();
        // Shift leaves the anchor where it is, so ranges keep growing from the same row: with
        // anchor 2, clicking 5 selects 2 to 5, and then clicking 0 selects 0 to 2. The size check
        // in the loop covers an anchor left beyond the end of a list that has shrunk.
        const std::size_t anchor = selection_anchor_.value_or(index);
        selection_.clear();
        for (std::size_t i = std::min(anchor, index); i <= std::max(anchor, index) && i < rows.size(); ++i)
            selection_.insert(rows[i].path);
    } else {
        selection_ = {row.path};
        selection_anchor_ = index;
    }
    // Folders toggle with any modifier held, in addition to the selection change. Expanding asks
    // for a new listing even if one is cached, so the cached children can show until it arrives.
    if (row.folder() && row.may_have_children) {
        if (row.expanded) {
            expanded_dirs_.erase(row.path);
        } else {
            expanded_dirs_.insert(row.path);
            if (const auto session = active_session())
                post_ui(um::ExplorerIntent{um::ExplorerListFolder{*session, row.path}});
        }
        rows_changed();
        sync_nail_state_to_tab();
    }
    if (double_click && !row.folder() && on_open_file) on_open_file(row.path);
    invalidate();
}

void FileList::click_item(std::size_t index, const MouseEvent& e, bool double_click) {
    // Copied because on_item_clicked runs outside code that may replace items_ while the name is
    // still needed.
    const core::FileListItem item = items_[index];
    const bool folder = item.is_dir.value_or(false);
    if (double_click && !folder && item.name != "..") {
        if (on_open_file) on_open_file(resolve_path(item.name));
        return;
    }
    // A plain click on a folder navigates and leaves the selection alone; Ctrl or Shift is needed
    // to select one in the flat list.
    if (folder && !e.ctrl && !e.shift) {
        if (on_item_clicked) on_item_clicked(item.name);
        if (const auto session = active_session())
            post_ui(um::NavigateExplorer{*session, resolve_path(item.name)});
        return;
    }
    if (e.ctrl) {
        if (!selection_.erase(item.name)) selection_.insert(item.name);
        selection_anchor_ = index;
    } else if (e.shift) {
        const std::size_t anchor = selection_anchor_.value_or(index);
        selection_.clear();
        for (std::size_t i = std::min(anchor, index); i <= std::max(anchor, index) && i < items_.size(); ++i)
            selection_.insert(items_[i].name);
    } else {
        selection_ = {item.name};
        selection_anchor_ = index;
    }
    if (on_item_clicked) on_item_clicked(item.name);
    invalidate();
}

void FileList::open_menu_at(const MouseEvent& e) {
    const auto row = hit_item(e.x, e.y);
    const bool tree = nail_mode_ || search_active_;
    // Testing `tree` first keeps a tree row's index from being used on items_. A right click on
    // \"..\" falls through to the menu of the folder itself.
    if (row && (tree || items_[*row].name != "..")) {
        const std::string key = row_key(*row);
        // A right click inside the selection keeps it, so a menu action can apply to several
        // entries; outside, the clicked row becomes the selection.
        if (!selection_.contains(key)) {
            selection_ = {key};
            selection_anchor_ = *row;
        }
        if (tree) {
            const auto& r = active_rows()[*row];
            show_context_menu(r.path, r.folder(), true, e.x, e.y);
        } else {
            show_context_menu(resolve_path(items_[*row].name), items_[*row].is_dir.value_or(false), true, e.x,
                              e.y);
        }
        invalidate();
        return;
    }
    if (nail_mode_ && !nail_root_.empty()) {
        show_context_menu(nail_root_, true, false, e.x, e.y);
    } else if (!nail_mode_ && !current_path_.empty()) {
        show_context_menu(current_path_, true, false, e.x, e.y);
    }
}

// ---- painting ----------------------------------------------------------------------------------------

void FileList::paint(DrawContext& ctx) {
    const Rect list = list_rect();
    if (frame().w <= 0 || frame().h <= 0) {
        (void)take_damage();
        return;
    }
    if (list.h > 0) {
        ctx.push_clip(list);
        // Drawn before the rows so that names and icons stay readable on top of it.
        paint_drop_highlight(ctx, list);
        paint_rows(ctx, list);
        paint_scrollbar(ctx, list);
        ctx.pop_clip();
    }
    paint_transfers(ctx);
    (void)take_damage();
}

void FileList::paint_rows(DrawContext& ctx, const Rect& list) {
    const ThemeColors& c = colors();
    ctx.set_font(std::nullopt, widgets::metrics().font_size, false);
    const bool tree = nail_mode_ || search_active_;
    const std::size_t count = item_count();
    const auto slot = inline_input_slot();
    const std::int32_t reserved = row_geometry().scrollbar_reserved_width();
    // The empty message is left out while a new entry is being typed, as the input occupies the
    // first line.
    if (count == 0 && !(slot && slot->own_slot)) {
        ctx.set_text_color(c.text_muted);
        ctx.draw_text_ex(i18n::t(search_active_ ? "file_list.search_no_results" : "file_list.empty"),
                         Rect{list.x + 12, list.y + 28 - 14, std::max(0, list.w - 24), 28}, 0);
    }
    // Only rows that can be visible are visited. The extra 2 covers the partly shown rows at both
    // ends: room for 10 whole rows, scrolled to row 3, gives rows 3 to 14.
    const std::size_t first = static_cast<std::size_t>(std::max(scroll_offset_ / kRowHeight, 0));
    std::size_t last = std::min(count, first + static_cast<std::size_t>(list.h / kRowHeight) + 2);
    if (slot && slot->own_slot) last = std::min(count, last + 1);
    const std::vector<TreeRow>* rows = tree ? &active_rows() : nullptr;
    for (std::size_t r = first; r < last; ++r) {
        std::int32_t screen_slot = static_cast<std::int32_t>(r);
        // Rows at or after a new entry's slot move down by one: with slot 2, rows 0 and 1 stay and
        // row 2 is drawn at position 3.
        if (slot && slot->own_slot && screen_slot >= slot->slot) ++screen_slot;
        if (slot && !slot->own_slot && screen_slot == slot->slot) continue;  // the rename input covers it
        const std::int32_t y = list.y + screen_slot * kRowHeight - scroll_offset_;
        std::string_view name;
        bool folder = false, expanded = false, ignored = false, modified = false;
        std::uint32_t depth = 0;
        if (rows) {
            const auto& row = (*rows)[r];
            name = row.name;
            folder = row.folder();
            expanded = row.expanded;
            ignored = row.git_ignored;
            modified = row.git_modified;
            depth = row.depth;
        } else {
            const auto& item = items_[r];
            name = item.name;
            folder = item.is_dir.value_or(false);
            ignored = item.git_ignored;
            modified = item.git_modified;
        }
        const Rect background{list.x + 2, y, list.w - 4, kRowHeight};
        if (selection_.contains(rows ? (*rows)[r].path : items_[r].name)) {
            ctx.fill_rounded_rect(background, widgets::metrics().field_radius, c.accent_subtle);
        } else if (hover_row_ == r) {
            ctx.fill_rounded_rect(background, widgets::metrics().field_radius, c.hover);
        }
        const std::int32_t indent = rows ? static_cast<std::int32_t>(depth) * kIndentStep + 12 : 12;
        const std::string_view icon =
            folder ? (rows && expanded ? icons::kFolderOpen : icons::kFolder) : icons::kDocument;
        ctx.draw_svg_tint(icon, Rect{list.x + indent, y + 7, 14, 14},
                          ignored ? c.text_muted : (folder ? c.accent : c.text_muted));
        const Color text_color = ignored ? c.text_muted : c.text_secondary;
        const std::int32_t name_x = list.x + indent + 22;
        // The name stops 26 pixels before the scrollbar's space to leave room for the change dot.
        // With a list 300 wide at x 0 and 10 reserved, names end at 264 and the dot spans 272 to
        // 278.
        const std::int32_t box_w = std::max(0, list.x + list.w - 26 - reserved - name_x);
        const std::string shown = truncate_ellipsis(display_name(name), box_w);
        ctx.push_clip(Rect{name_x, y, box_w, kRowHeight});
        // Top-level rows of a search get the match highlighted and a hint at their parent folder;
        // deeper rows are drawn like ordinary tree rows.
        if (search_active_ && rows && depth == 0 && !search_query_lower_.empty()) {
            // The match in the accent colour between the text before and after it.
            const std::string lower = lower_ascii(shown);
            // The position found in the lowered copy is used to cut `shown`, so lower_ascii() must
            // keep byte positions. For \"ReadMe.txt\" and the query \"me\" it is 4, giving the
            // runs \"Read\", \"Me\" and \".txt\".
            const auto at = lower.find(search_query_lower_);
            std::int32_t x = name_x;
            // Draws one piece and moves x to its right end, so the pieces join up and the hint can
            // start after the last. Widths are rounded up, with one more pixel in the rectangle,
            // to avoid cutting off the final glyph.
            auto run = [&](std::string_view text, Color color) {
                if (text.empty()) return;
                const auto w = static_cast<std::int32_t>(std::ceil(ctx.measure_text(text).width));
                ctx.set_text_color(color);
                ctx.draw_text_ex(text, Rect{x, y, w + 1, kRowHeight}, 0);
                x += w;
            };
            // Shortening the name may have cut the match away; the text is then drawn in one
            // colour.
            if (at == std::string::npos) {
                run(shown, text_color);
            } else {
                run(std::string_view(shown).substr(0, at), text_color);
                run(std::string_view(shown).substr(at, search_query_lower_.size()),
                    ignored ? c.text_muted : c.accent);
                run(std::string_view(shown).substr(at + search_query_lower_.size()), text_color);
            }
            // The name's clip is popped before the hint gets its own, which keeps pushes and pops
            // paired in both branches.
            ctx.pop_clip();
            if (const auto hint = parent_hint_for_path((*rows)[r].path, windows_)) {
                const std::int32_t hint_x = x + 4;
                const std::int32_t hint_w = std::max(0, list.x + list.w - 26 - reserved - hint_x);
                ctx.push_clip(Rect{hint_x, y, hint_w, kRowHeight});
                ctx.set_text_color(c.text_muted);
                ctx.draw_text_ex(truncate_ellipsis(display_name(*hint), hint_w),
                                 Rect{hint_x, y, hint_w, kRowHeight}, 0);
                ctx.pop_clip();
            }
        } else {
            ctx.set_text_color(text_color);
            ctx.draw_text_ex(shown, Rect{name_x, y, box_w, kRowHeight}, 0);
            ctx.pop_clip();
        }
        if (modified) ctx.fill_circle(list.x + list.w - reserved - 15, y + 14, 3, c.warning);
    }
    if (slot) {
        const std::int32_t y = list.y + slot->slot * kRowHeight - scroll_offset_;
        // The input is painted only when its row overlaps the list, since it can be scrolled out
        // of view while still active.
        if (y + kRowHeight > list.y && y < list.y + list.h) {
            ctx.fill_rounded_rect(Rect{list.x + 2, y, list.w - 4, kRowHeight},
                                  widgets::metrics().field_radius, c.hover);
            const std::int32_t indent =
                (nail_mode_ ? static_cast<std::int32_t>(slot->depth) * kIndentStep : 0) + 12;
            // Dereferencing inline_action_ is fine here, as inline_input_slot() returns a slot
            // only when an action is set.
            const bool new_folder = std::holds_alternative<NewFolder>(*inline_action_);
            ctx.draw_svg_tint(new_folder ? icons::kFolder : icons::kDocument,
                              Rect{list.x + indent, y + 7, 14, 14}, new_folder ? c.accent : c.text_muted);
            inline_input_.paint(ctx);
        }
    }
}

void FileList::paint_drop_highlight(DrawContext& ctx, const Rect& list) {
    if (!drop_highlight_) return;
    const std::int32_t y =
        list.y + static_cast<std::int32_t>(drop_highlight_->row) * kRowHeight - scroll_offset_;
    // A target row is filled whole; otherwise a 2 pixel line straddles the row's top edge to mark
    // the gap above it.
    if (drop_highlight_->kind == DropTarget::Kind::Row) {
        ctx.fill_rounded_rect(Rect{list.x + 2, y, list.w - 4, kRowHeight}, widgets::metrics().field_radius,
                              colors().accent_subtle);
    } else {
        ctx.fill_rect(Rect{list.x + 2, y - 1, list.w - 4, 2}, colors().accent);
    }
}

void FileList::paint_scrollbar(DrawContext& ctx, const Rect& list) {
    const auto g = row_geometry();
    if (!g.scrollbar_visible()) return;
    const ThemeColors& c = colors();
    const std::int32_t track = list.h - 8;
    ctx.fill_rounded_rect(Rect{list.x + list.w - 7, list.y + 4, 3, track}, widgets::metrics().thumb_radius,
                          c.hover);
    const std::int32_t content = g.content_height();
    // The thumb takes the share of the track that the list takes of the content, but at least 18
    // pixels: a track of 200, a list of 208 and content of 1000 give 41.
    const std::int32_t thumb =
        std::max(static_cast<std::int32_t>(std::int64_t{track} * list.h / std::max(content, 1)), 18);
    const std::int32_t max_offset = g.max_scroll_offset();
    // The offset is scaled to the track left over beside the thumb, so the largest offset puts the
    // thumb exactly at the track's end. With 159 left over, offset 398 of 792 lies 79 pixels down.
    const std::int32_t top =
        list.y + 4 +
        (max_offset > 0 ? static_cast<std::int32_t>(std::int64_t{std::max(track - thumb, 0)} *
                                                    scroll_offset_ / max_offset)
                        : 0);
    ctx.fill_rounded_rect(Rect{list.x + list.w - 7, top, 3, thumb}, widgets::metrics().thumb_radius,
                          c.border_strong);
}

}  // namespace quarn::app::ui::sidebar
