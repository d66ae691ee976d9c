/*
 * Paints a repository's submodules as rows of equal height and carries out the clicks, drags and
 * menu choices made on them. Rows are addressed by their index in the stored vector, but a right
 * click keeps the row's path, so the menu choice made later does not depend on the index. Copying
 * the full path, revealing, changing folder and dragging share one resolver, which follows the
 * window's base folder and path style.
 */
#include "app/ui/git/git_submodule_list.hpp"

#include <algorithm>

#include "app/i18n/i18n.hpp"
#include "app/platform/desktop.hpp"
#include "app/ui/git/git_icons.hpp"
#include "app/widgets/clipboard.hpp"

namespace quarn::app::ui::git {

namespace {

std::string name_of(std::string_view path) {
    return split_row_path(path).first;
}

}  // namespace

void GitSubmoduleList::set_submodules(std::vector<core::GitSubmoduleInfo> submodules) {
    submodules_ = std::move(submodules);
    // Pointer state names rows by index, and an old index could mean another submodule or lie past
    // the end of the new vector.
    reset_pointer();
    invalidate();
}

std::string GitSubmoduleList::resolve_full_path(std::string_view path) const {
    const WindowId window = state().window_id;
    // The qualifier is required: inside the class the plain name finds this one-argument method,
    // which hides the free function.
    return git::resolve_full_path(path, GitListContext::base_folder(window, repo_root_),
                                  GitListContext::windows_paths(window));
}

void GitSubmoduleList::show_context_menu(const std::string& path, std::int32_t x, std::int32_t y) {
    // Stored before the menu is shown, because run_menu_action reads it when an entry is chosen
    // and does nothing without it.
    context_menu_target_ = path;
    // The same menu object serves each opening, so entries from the last one must go first.
    context_menu_.clear_items();
    const auto item = [](std::string id, std::string label, std::string_view icon) {
        widgets::MenuItem m(std::move(id), std::move(label));
        m.icon = std::string(icon);
        return m;
    };
    context_menu_.add_item(
        item("copy_full_path", std::string(i18n::t("file_menu.copy_full_path")), icons::kCopy));
    context_menu_.add_item(
        item("copy_relative_path", std::string(i18n::t("file_menu.copy_relative_path")), icons::kCopy));
    context_menu_.add_item(
        item("reveal_in_file_explorer", std::string(i18n::t("file_menu.reveal")), icons::kFolder));
    context_menu_.add_separator();
    // The label shows just the last part of the path: "libs/json" gives cd "json". The command
    // itself uses the full path.
    auto cd = item("cd_here", "cd \"" + name_of(path) + "\"", icons::kTerminal);
    // Fixes the entry's state as the menu opens; run_menu_action asks again, since a program may
    // have started in the session meanwhile.
    cd.enabled = GitListContext::cd_enabled(state().window_id);
    context_menu_.add_item(std::move(cd));
    context_menu_.set_selection_callback([this](const std::string& id) { run_menu_action(id); });
    context_menu_.show(state().window_id, x, y);
}

void GitSubmoduleList::run_menu_action(const std::string& id) {
    if (!context_menu_target_) return;
    const std::string path = *context_menu_target_;
    const WindowId window = state().window_id;
    if (id == "copy_full_path") {
        widgets::set_clipboard_text(resolve_full_path(path));
    } else if (id == "copy_relative_path") {
        widgets::set_clipboard_text(path);
    } else if (id == "reveal_in_file_explorer") {
        utils::reveal_in_file_explorer(resolve_full_path(path), true);
    } else if (id == "cd_here") {
        // The submodule's own folder, not its parent.
        if (GitListContext::cd_enabled(window)) GitListContext::type_cd(window, resolve_full_path(path));
    }
}

void GitSubmoduleList::paint(DrawContext& ctx) {
    const Rect f = frame();
    if (f.w < 1 || f.h < 1) {
        (void)take_damage();
        return;
    }
    const ThemeColors& c = colors();
    ctx.push_clip(f);
    const std::int32_t x = f.x, w = f.w;
    // The extra row covers one cut off at the bottom edge. GitStatusSections gives the list its
    // full content height, so there the visible band, not this count, does the skipping.
    const std::size_t shown =
        std::min<std::size_t>(submodules_.size(), static_cast<std::size_t>(f.h / kRowHeight) + 1);
    for (std::size_t i = 0; i < shown; ++i) {
        const std::int32_t y = f.y + static_cast<std::int32_t>(i) * kRowHeight;
        if (!band_.overlaps(y, kRowHeight)) continue;
        const auto& s = submodules_[i];
        if (hovered_row_ == i)
            ctx.fill_rounded_rect(Rect{x + 2, y, w - 4, kRowHeight}, widgets::metrics().field_radius,
                                  c.hover);
        ctx.set_font(std::nullopt, widgets::metrics().badge_font_size, true);
        const std::int32_t tw = text_width(ctx, "SUB");
        ctx.stroke_rounded_rect(Rect{x + 12, y + 4, tw + 10, 16}, widgets::metrics().box_radius, c.accent);
        ctx.set_text_color(c.text_muted);
        ctx.draw_text_ex("SUB", Rect{x + 17, y + 4, tw, 16}, 0);
        std::string head;
        Color head_color = c.text_muted;
        std::string_view head_icon = icons::kBranch;
        // A named head is shown muted with the branch icon. Otherwise the first 8 characters of
        // the detached commit appear in the warning colour, and with neither value the text stays
        // empty.
        if (s.head) {
            head = *s.head;
        } else {
            head = s.head_detached.value_or("").substr(0, 8);
            head_color = c.warning;
            head_icon = icons::kCommit;
        }
        // With no head text the name may run to the right margin. For a row 300 wide and a head
        // text of 40, the text starts at 248, its icon at 234, and the name must end by 226,
        // leaving an 8-pixel gap.
        std::int32_t name_right = x + w - 12;
        if (!head.empty()) {
            ctx.set_font(std::nullopt, widgets::metrics().small_font_size, false);
            const std::int32_t hw = text_width(ctx, head);
            const std::int32_t hx = x + w - 12 - hw;
            ctx.set_text_color(head_color);
            ctx.draw_text_ex(head, Rect{hx, y, hw, kRowHeight}, 0);
            ctx.draw_svg_tint(head_icon, Rect{hx - 14, y + 7, 10, 10}, head_color);
            name_right = hx - 22;
        }
        const auto [name, folder] = split_row_path(s.path);
        // The badge ends at 22 + tw, so the name starts 6 pixels after it.
        const std::int32_t nx = x + 28 + tw;
        // Held at zero because a narrow row can put the head's left limit before the start of the
        // name.
        const std::int32_t clip_w = std::max(0, name_right - nx);
        ctx.set_font(std::nullopt, widgets::metrics().font_size, false);
        ctx.set_text_color(c.text_secondary);
        const std::int32_t name_w = text_width(ctx, name);
        ctx.push_clip(Rect{nx, y, clip_w, kRowHeight});
        ctx.draw_text_ex(name, Rect{nx, y, name_w + 1, kRowHeight}, 0);
        ctx.pop_clip();
        // The folder starts 8 pixels after the name, so 9 spare pixels are the least that leave
        // any of it visible. A name that fills its space drops the folder altogether.
        if (!folder.empty() && clip_w - name_w >= 9) {
            const std::int32_t dx = nx + name_w + 8;
            ctx.set_font(std::nullopt, widgets::metrics().small_font_size, false);
            ctx.set_text_color(c.text_muted);
            ctx.push_clip(Rect{dx, y, std::max(0, name_right - dx), kRowHeight});
            ctx.draw_text_ex(folder, Rect{dx, y, text_width(ctx, folder) + 1, kRowHeight}, 0);
            ctx.pop_clip();
        }
    }
    ctx.pop_clip();
    (void)take_damage();
}

// `row` must be a valid index, as it is not checked here or in on_row_release.
sidebar::FileDragItem GitSubmoduleList::drag_item(const std::size_t& row) const {
    const std::string& path = submodules_[row].path;
    return {resolve_full_path(path), name_of(path), true};
}

void GitSubmoduleList::on_row_release(const std::size_t& row, const MouseEvent& e) {
    // Copied rather than referenced, because the click callback may lead to set_submodules and
    // replace the vector while the path is still in use.
    const std::string path = submodules_[row].path;
    if (e.button == MouseButton::left()) {
        if (on_submodule_click) on_submodule_click(path);
    } else if (e.button == MouseButton::right()) {
        show_context_menu(path, e.x, e.y);
    }
}

}  // namespace quarn::app::ui::git
