/*
 * Draws one side of the git status, staged or unstaged, and turns clicks and menu choices into
 * actions on file paths. All rows are equally high, so a row's index and its position follow from
 * each other by arithmetic. Selection is held by path and survives a refresh, while hover and the
 * shift anchor are row indices and do not. The path helpers turn git's relative, slash-separated
 * paths into full ones for the clipboard, dragging, revealing and cd, with GitListContext looking
 * up the window's session and path style in the model.
 */
#include "app/ui/git/git_status_list.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <unordered_set>

#include "app/i18n/i18n.hpp"
#include "app/platform/desktop.hpp"
#include "app/ui/git/git_icons.hpp"
#include "app/ui/post.hpp"
#include "app/ui/sidebar/file_list_actions.hpp"
#include "app/widgets/clipboard.hpp"

namespace quarn::app::ui::git {

namespace um = app_state::ui_message;

namespace {

// Takes a finished label, because the stash and cd entries build theirs from a count and a folder
// name.
widgets::MenuItem menu_item(std::string id, std::string label, std::string_view icon) {
    widgets::MenuItem m(std::move(id), std::move(label));
    m.icon = std::string(icon);
    return m;
}

}  // namespace

std::string_view badge_char(GitFileStatus status) {
    switch (status) {
        case GitFileStatus::Modified:
            return "M";
        case GitFileStatus::Added:
            return "A";
        case GitFileStatus::Deleted:
            return "D";
        case GitFileStatus::Untracked:
            return "?";
        case GitFileStatus::Conflict:
            return "!";
    }
    return "M";
}

Color status_color(GitFileStatus status, const ThemeColors& c) {
    switch (status) {
        case GitFileStatus::Modified:
            return c.warning;
        case GitFileStatus::Added:
            return c.success;
        case GitFileStatus::Deleted:
        case GitFileStatus::Conflict:
            return c.error;
        case GitFileStatus::Untracked:
            return c.info;
    }
    return c.warning;
}

// ---- paths -------------------------------------------------------------------------------------------

std::string join_repo_path(std::string_view path, std::string_view base, bool windows) {
    while (!base.empty() && (base.back() == '/' || base.back() == '\\'))
        base.remove_suffix(1);
    const char sep = windows ? '\\' : '/';
    std::string rel(path);
    std::replace(rel.begin(), rel.end(), '/', sep);
    return std::string(base) + sep + rel;
}

// With no base the path is still normalised but stays relative.
std::string resolve_full_path(std::string_view path, const std::optional<std::string>& base, bool windows) {
    return utils::normalize_path_for_os(base ? join_repo_path(path, *base, windows) : std::string(path),
                                        !windows);
}

// The folder that holds the file. The path is normalised first so that one separator is enough to
// search for: /repo/src/a.cpp gives /repo/src, and a bare a.cpp gives nothing.
std::optional<std::string> cd_target_for_file(std::string_view full_path, bool windows) {
    std::string p = utils::normalize_path_for_os(full_path, !windows);
    const char sep = windows ? '\\' : '/';
    while (!p.empty() && p.back() == sep)
        p.pop_back();
    const auto at = p.rfind(sep);
    if (at == std::string::npos) return std::nullopt;
    // A separator at position 0 means the file sits in the root, where cutting before it would
    // leave an empty folder; /a.txt gives / instead.
    std::string folder = at == 0 ? std::string(1, sep) : p.substr(0, at);
    if (folder.empty()) return std::nullopt;
    return folder;
}

// Returns the name first, then the folder: src/ui/a.cpp gives a.cpp and src/ui. Trailing slashes
// go first, or a folder entry such as vendor/lib/ would have an empty name; it gives lib and
// vendor.
std::pair<std::string, std::string> split_row_path(std::string_view path) {
    while (!path.empty() && path.back() == '/')
        path.remove_suffix(1);
    const auto at = path.rfind('/');
    if (at == std::string_view::npos) return {std::string(path), {}};
    return {std::string(path.substr(at + 1)), std::string(path.substr(0, at))};
}

// The window is checked against the model first, so an id that is none or no longer known yields
// no session.
std::optional<core::SessionId> GitListContext::active_session(WindowId window) {
    if (window == WindowId::none() || !ui::model().find_window(window)) return std::nullopt;
    return ui::model().active_session_id_for_window(window);
}

// False without a session or its info, and also when the session has an app name. type_cd makes
// the same test.
bool GitListContext::cd_enabled(WindowId window) {
    const auto session = active_session(window);
    const auto* info = session ? ui::model().session_info(*session) : nullptr;
    return info && info->app.name.empty();
}

bool GitListContext::windows_paths(WindowId window) {
    return window != WindowId::none() && ui::model().find_window(window) &&
           ui::model().explorer_uses_windows_paths(window);
}

// The repository root wins. Without one, the active session's viewing or working path serves, and
// with neither the callers leave paths relative.
std::optional<std::string> GitListContext::base_folder(WindowId window,
                                                       const std::optional<std::string>& repo_root) {
    if (repo_root) return repo_root;
    if (const auto session = active_session(window))
        return ui::model().session_viewing_or_working_path(*session);
    return std::nullopt;
}

void GitListContext::type_cd(WindowId window, const std::string& folder) {
    const auto session = active_session(window);
    const auto* info = session ? ui::model().session_info(*session) : nullptr;
    if (!info || !info->app.name.empty()) return;
    // The terminal's system counts before the runtime's, and with neither known the input is built
    // for Windows. This follows the session that receives the text, not the window's path style
    // from windows_paths.
    const auto os = info->terminal_os ? info->terminal_os : info->runtime_os;
    const bool windows = !os || *os == core::SessionTerminalOs::Windows;
    // One quoted shell word: nothing in the folder's name runs.
    post_ui(um::TypeIntoSession{
        *session, sidebar::cd_here_input(utils::normalize_path_for_os(folder, !windows), windows)});
}

// ---- the list ----------------------------------------------------------------------------------------

GitStatusList::GitStatusList(bool unstaged) : unstaged_(unstaged) {}

// Swaps in a new list, keeping the selection for paths that are still listed.
void GitStatusList::set_items(std::vector<GitStatusItem> items) {
    spdlog::debug("[git-ui] updating status list items (window {}, {}, root {}, {} -> {} rows)",
                  state().window_id.value, unstaged_ ? "changes" : "staged", repo_root_.value_or(""),
                  items_.size(), items.size());
    if (!selection_.empty()) {
        // The views point into the new items' strings, so the set is used up before items is
        // moved.
        std::unordered_set<std::string_view> paths;
        paths.reserve(items.size());
        for (const auto& item : items)
            paths.insert(item.path);
        std::erase_if(selection_, [&](const std::string& p) { return !paths.contains(p); });
    }
    items_ = std::move(items);
    // The anchor is a row index and would name another file now. In a shorter list it could lie
    // past the end, and the shift range in on_row_release indexes items_ from it unchecked.
    selection_anchor_.reset();
    reset_pointer();
    invalidate();
}

// Needs no repaint: rows show relative paths, and the root matters only when a full path is built.
void GitStatusList::set_repo_root(std::optional<std::string> root) {
    spdlog::debug("[git-ui] updating repository root ({} -> {})", repo_root_.value_or(""), root.value_or(""));
    repo_root_ = std::move(root);
}

// Replaces the whole selection and calls no callback, so an owner can set it without getting a
// click back. A path that isn't listed highlights nothing and is dropped by the next set_items.
void GitStatusList::set_selected_file(const std::optional<std::string>& path) {
    selection_.clear();
    if (path) selection_.insert(*path);
    invalidate();
}

std::optional<GitFileStatus> GitStatusList::file_status(std::string_view path) const {
    for (const auto& item : items_)
        if (item.path == path) return item.status;
    return std::nullopt;
}

// With right = 300, Primary covers x from 280 to 299 and Discard 258 to 277, both 20 high from 2
// below the row's top. The staged side and submodules have no Discard, so a click there counts as
// the row. The same offsets and condition appear in paint, and the offsets in tooltip_anchor; they
// have to change together.
std::optional<GitStatusButton> GitStatusList::hit_action_btn(bool unstaged, std::int32_t x, std::int32_t y,
                                                             std::int32_t row_top, std::int32_t right,
                                                             bool is_submodule) {
    if (y < row_top + 2 || y >= row_top + 22) return std::nullopt;
    if (x >= right - 20 && x < right) return GitStatusButton::Primary;
    if (unstaged && !is_submodule && x >= right - 42 && x < right - 22) return GitStatusButton::Discard;
    return std::nullopt;
}

std::string GitStatusList::resolve_full_path(std::string_view path) const {
    const WindowId window = state().window_id;
    // The namespace is spelled out because the member of the same name hides the free function.
    return git::resolve_full_path(path, GitListContext::base_folder(window, repo_root_),
                                  GitListContext::windows_paths(window));
}

std::optional<std::string> GitStatusList::cd_target_for_file(std::string_view path) const {
    return git::cd_target_for_file(resolve_full_path(path), GitListContext::windows_paths(state().window_id));
}

// With a and c selected out of a, b and c, acting on a gives a and c, while acting on b gives b
// alone and leaves the selection as it is. Paths come out in list order, not in the order they
// were selected. The row must be in range.
std::vector<std::string> GitStatusList::targets_for(std::size_t row) const {
    const std::string& path = items_[row].path;
    if (!selection_.contains(path)) return {path};
    std::vector<std::string> out;
    for (const auto& item : items_)
        if (selection_.contains(item.path)) out.push_back(item.path);
    return out;
}

// ---- context menu ------------------------------------------------------------------------------------

void GitStatusList::show_file_context_menu(std::size_t row, std::int32_t x, std::int32_t y) {
    if (row >= items_.size()) return;
    const std::string& path = items_[row].path;
    // Paths are kept rather than the row, since the list may be refreshed while the menu is open.
    context_menu_target_ = path;
    // A right click on one of three selected files covers all three; on an unselected file, just
    // that one. Only stashing uses these targets. History, copy, reveal and cd work on the clicked
    // file.
    context_menu_targets_ = selection_.contains(path) && selection_.size() > 1
                                ? targets_for(row)
                                : std::vector<std::string>{path};
    context_menu_.clear_items();
    context_menu_.add_item(
        menu_item("view_file_history", std::string(i18n::t("git_menu.view_file_history")), icons::kHistory));
    const auto first =
        std::find_if(items_.begin(), items_.end(), [&](const auto& i) { return i.path == path; });
    if (first == items_.end() || !first->is_submodule) {
        const std::string label =
            context_menu_targets_.size() == 1
                ? std::string(i18n::t("git_menu.stash_file"))
                : i18n::t_fmt1("git_menu.stash_files", std::to_string(context_menu_targets_.size()));
        context_menu_.add_item(menu_item("stash_file", label, icons::kStash));
    }
    context_menu_.add_item(
        menu_item("copy_full_path", std::string(i18n::t("file_menu.copy_full_path")), icons::kCopy));
    context_menu_.add_item(
        menu_item("copy_relative_path", std::string(i18n::t("file_menu.copy_relative_path")), icons::kCopy));
    context_menu_.add_item(
        menu_item("reveal_in_file_explorer", std::string(i18n::t("file_menu.reveal")), icons::kFolder));
    context_menu_.add_separator();
    // The entry names the folder it leads to: for src/ui/a.cpp it reads cd "ui". Without a name it
    // falls back to the general label, and where cd can't be typed it is shown disabled.
    const auto folder = cd_target_for_file(path);
    const auto name = folder ? utils::last_path_component(*folder) : std::nullopt;
    auto cd = menu_item("cd_here", name ? "cd \"" + *name + "\"" : std::string(i18n::t("file_menu.cd_here")),
                        icons::kTerminal);
    cd.enabled = GitListContext::cd_enabled(state().window_id);
    context_menu_.add_item(std::move(cd));
    context_menu_.set_selection_callback([this](const std::string& id) { run_menu_action(id); });
    context_menu_.show(state().window_id, x, y);
}

void GitStatusList::run_menu_action(const std::string& id) {
    if (!context_menu_target_) return;
    // Copied, so that nothing a callback does to the stored target can change it during the call.
    const std::string target = *context_menu_target_;
    const WindowId window = state().window_id;
    if (id == "view_file_history") {
        if (on_view_file_history) on_view_file_history(target);
    } else if (id == "stash_file") {
        if (on_action && !items_.empty()) on_action(GitStatusAction::Stash, context_menu_targets_);
    } else if (id == "copy_full_path") {
        widgets::set_clipboard_text(resolve_full_path(target));
    } else if (id == "copy_relative_path") {
        widgets::set_clipboard_text(target);
    } else if (id == "reveal_in_file_explorer") {
        utils::reveal_in_file_explorer(resolve_full_path(target), false);
    } else if (id == "cd_here") {
        // Tested again because the session may have changed since the menu was built.
        if (!GitListContext::cd_enabled(window)) return;
        if (const auto folder = cd_target_for_file(target)) GitListContext::type_cd(window, *folder);
    }
}

// ---- component ---------------------------------------------------------------------------------------

void GitStatusList::register_children() {
    context_menu_.set_selection_callback([this](const std::string& id) { run_menu_action(id); });
}

void GitStatusList::paint(DrawContext& ctx) {
    const Rect f = frame();
    if (f.w < 1 || f.h < 1) {
        (void)take_damage();
        return;
    }
    const ThemeColors& c = colors();
    ctx.push_clip(f);
    if (items_.empty()) {
        ctx.set_font(std::nullopt, widgets::metrics().font_size, false);
        ctx.set_text_color(c.text_muted);
        ctx.draw_text_ex(i18n::t("git.no_changes"), Rect{f.x + 12, f.y, std::max(0, f.w - 12), f.h}, 0);
    } else {
        // Only the rows that meet both the frame and the visible band.
        const std::int64_t top = std::max<std::int64_t>(f.y, band_.top);
        const std::int64_t bottom = std::min<std::int64_t>(std::int64_t{f.y} + f.h, band_.bottom);
        // Finds the rows by division instead of walking the list. A band from 2.5 to 5.5 rows
        // below the top gives first = 2 and shown = 6, so rows 2 to 5. The + 1 takes in a partly
        // visible last row; when bottom falls on a row edge it adds one too many, which the
        // overlap test in the loop sorts out.
        const std::size_t first = top <= f.y ? 0 : static_cast<std::size_t>((top - f.y) / kRowHeight);
        const std::size_t shown =
            bottom <= f.y ? 0
                          : std::min<std::size_t>(items_.size(),
                                                  static_cast<std::size_t>((bottom - f.y) / kRowHeight) + 1);
        const std::int32_t right = f.x + f.w - 12;
        for (std::size_t i = first; i < shown; ++i) {
            const std::int32_t y = f.y + static_cast<std::int32_t>(i) * kRowHeight;
            if (!band_.overlaps(y, kRowHeight)) continue;
            const auto& item = items_[i];
            const bool selected = selection_.contains(item.path);
            const bool hovered = hovered_row_ == i;
            const Rect row_bg{f.x + 2, y, f.w - 4, kRowHeight};
            if (selected)
                ctx.fill_rounded_rect(row_bg, widgets::metrics().field_radius, c.accent_subtle);
            else if (hovered)
                ctx.fill_rounded_rect(row_bg, widgets::metrics().field_radius, c.hover);
            ctx.set_font(std::nullopt, widgets::metrics().small_font_size, true);
            ctx.set_text_color(status_color(item.status, c));
            ctx.draw_text_ex(badge_char(item.status), Rect{f.x + 12, y, 16, kRowHeight}, 0);
            std::int32_t name_x = f.x + 31;
            // A submodule's name moves right to clear its box. With the text 24 wide, the box runs
            // from 30 to 64 and the name starts at 70 instead of 31.
            if (item.is_submodule) {
                ctx.set_font(std::nullopt, widgets::metrics().badge_font_size, true);
                const std::int32_t tw = text_width(ctx, "SUB");
                ctx.stroke_rounded_rect(Rect{f.x + 30, y + 4, tw + 10, 16}, widgets::metrics().box_radius,
                                        c.accent);
                ctx.set_text_color(c.text_muted);
                ctx.draw_text_ex("SUB", Rect{f.x + 35, y + 4, tw, 16}, 0);
                name_x = f.x + 46 + tw;
            }
            const auto [name, folder] = split_row_path(item.path);
            ctx.set_font(std::nullopt, widgets::metrics().font_size, false);
            ctx.set_text_color(selected ? c.text : c.text_secondary);
            const std::int32_t name_w = text_width(ctx, name);
            ctx.push_clip(Rect{name_x, y - 1, std::max(0, right - name_x), kRowHeight});
            ctx.draw_text_ex(name, Rect{name_x, y - 1, name_w + 1, kRowHeight}, 0);
            ctx.pop_clip();
            const std::int32_t dir_x = name_x + name_w + 8;
            if (!folder.empty() && dir_x < right) {
                ctx.set_font(std::nullopt, widgets::metrics().small_font_size, false);
                ctx.set_text_color(c.text_muted);
                ctx.push_clip(Rect{dir_x, y, right - dir_x, kRowHeight});
                ctx.draw_text_ex(folder, Rect{dir_x, y, text_width(ctx, folder) + 1, kRowHeight}, 0);
                ctx.pop_clip();
            }
            // Painted last, because name and folder may run to 12 short of the edge and the
            // buttons' fill has to cover them.
            if (hovered) {
                const std::int32_t edge = f.x + f.w;
                const auto button = [&](GitStatusButton b, std::int32_t bx, std::string_view icon) {
                    ctx.fill_rounded_rect(Rect{bx, y + 2, 20, 20}, widgets::metrics().field_radius,
                                          hovered_button_ == b ? c.hover : c.bg_secondary);
                    ctx.draw_svg_tint(icon, Rect{bx + 5, y + 7, 10, 10}, c.text_secondary);
                };
                if (unstaged_ && !item.is_submodule)
                    button(GitStatusButton::Discard, edge - 42, icons::kCross);
                button(GitStatusButton::Primary, edge - 20, unstaged_ ? icons::kPlus : icons::kMinus);
            }
        }
    }
    ctx.pop_clip();
    (void)take_damage();
}

// ---- mouse -------------------------------------------------------------------------------------------

std::optional<GitStatusButton> GitStatusList::button_at(const std::size_t& row, std::int32_t x,
                                                        std::int32_t y) const {
    // Works out the row's top just as paint does. items_ is indexed unchecked, so the row must
    // come from the current list.
    const Rect f = frame();
    return hit_action_btn(unstaged_, x, y, f.y + static_cast<std::int32_t>(row) * kRowHeight, f.x + f.w,
                          items_[row].is_submodule);
}

// Drags the one row under the pointer, whatever else is selected.
sidebar::FileDragItem GitStatusList::drag_item(const std::size_t& row) const {
    const std::string& path = items_[row].path;
    const auto slash = path.rfind('/');
    return {resolve_full_path(path), slash == std::string::npos ? path : path.substr(slash + 1), false};
}

// A right click opens the menu without touching the selection. A left click tries the buttons
// first, so using one doesn't change the selection either.
void GitStatusList::on_row_release(const std::size_t& row, const MouseEvent& e) {
    if (e.button == MouseButton::right()) {
        show_file_context_menu(row, e.x, e.y);
        return;
    }
    if (e.button != MouseButton::left()) return;
    if (const auto button = button_at(row, e.x, e.y)) {
        if (!on_action) return;
        // On the staged side the only button is Primary, which unstages. Discard can come up only
        // on the unstaged side, as hit_action_btn returns it nowhere else.
        const GitStatusAction action = !unstaged_                            ? GitStatusAction::Unstage
                                       : *button == GitStatusButton::Primary ? GitStatusAction::Stage
                                                                             : GitStatusAction::Discard;
        on_action(action, targets_for(row));
        return;
    }
    // A copy, since on_file_click may lead to a new list while the path is still in use.
    const std::string path = items_[row].path;
    if (e.ctrl) {
        if (!selection_.erase(path)) selection_.insert(path);
        selection_anchor_ = row;
    } else if (e.shift) {
        selection_.clear();
        // The anchor stays put, so further shift clicks redraw the range from the same start: with
        // anchor 2, row 5 selects 2 to 5, and then row 1 selects 1 to 2. With no anchor, only the
        // clicked row is selected.
        const std::size_t anchor = selection_anchor_.value_or(row);
        for (std::size_t i = std::min(anchor, row); i <= std::max(anchor, row); ++i)
            selection_.insert(items_[i].path);
    } else {
        selection_ = {path};
        selection_anchor_ = row;
    }
    last_clicked_ = path;
    invalidate();
    // Runs for ctrl and shift clicks too, even when ctrl has just taken the file out of the
    // selection.
    if (on_file_click) on_file_click(path);
}

std::string GitStatusList::tooltip_text() const {
    if (!hovered_row_ || !hovered_button_) return {};
    if (*hovered_button_ == GitStatusButton::Discard) return std::string(i18n::t("git.discard"));
    return std::string(i18n::t(unstaged_ ? "git.stage" : "git.unstage"));
}

Rect GitStatusList::tooltip_anchor() const {
    const Rect f = frame();
    if (!hovered_row_ || !hovered_button_) return f;
    const std::int32_t top = f.y + static_cast<std::int32_t>(*hovered_row_) * kRowHeight;
    // Repeats the left edges that paint gives the buttons, so the tooltip sits at the hovered one.
    const std::int32_t x = *hovered_button_ == GitStatusButton::Primary ? f.x + f.w - 20 : f.x + f.w - 42;
    return Rect{x, top + 2, 20, 20};
}

}  // namespace quarn::app::ui::git
