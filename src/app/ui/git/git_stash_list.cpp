/*
 * Lays out and draws the stash rows, with the files of open ones beneath them, and turns clicks
 * and menu choices into callbacks. A stash takes one row, plus one per file while its number is in
 * expanded_. Height, row position, hit test and painting each walk entries_ with that same sum, so
 * a change of layout has to be made in all four. Rows are named by position in entries_, while
 * expansion, the menu and the callbacks use the stash's number.
 */
#include "app/ui/git/git_stash_list.hpp"

#include <algorithm>

#include "app/i18n/i18n.hpp"
#include "app/ui/git/git_icons.hpp"

namespace quarn::app::ui::git {

namespace {

widgets::MenuItem menu_item(std::string id, std::string_view key) {
    return widgets::MenuItem(std::move(id), std::string(i18n::t(key)));
}

}  // namespace

// Replaces the list and forgets expansion for numbers that are gone: with 0 and 2 open and new
// entries 0 and 1, only 0 stays open.
void GitStashList::set_entries(std::vector<core::GitStashEntry> entries) {
    entries_ = std::move(entries);
    std::set<std::uint32_t> present;
    for (const auto& e : entries_)
        present.insert(e.index);
    std::erase_if(expanded_, [&](std::uint32_t n) { return !present.contains(n); });
    // Pointer state names rows by position, and one from the old list may lie past the end of the
    // new one, where entries_ would be indexed unchecked.
    reset_pointer();
    invalidate();
}

std::int32_t GitStashList::content_height() const {
    std::int64_t rows = 0;
    for (const auto& e : entries_)
        rows += 1 + (expanded_.contains(e.index) ? static_cast<std::int64_t>(e.files.size()) : 0);
    // Summed in 64 bits and capped, so a huge list can't wrap to a negative height.
    return static_cast<std::int32_t>(std::min<std::int64_t>(rows * kRowHeight, INT32_MAX));
}

// The inverse of hit_row. With stash 0 open on three files, file 2 of stash 1 lies 4 rows down for
// stash 0 plus 3 for stash 1's own row and its files 0 and 1, so 7 rows below the frame's top.
std::int32_t GitStashList::row_y(const StashRow& row) const {
    std::int64_t y = frame().y;
    for (std::size_t p = 0; p < row.stash && p < entries_.size(); ++p)
        y += kRowHeight *
             (1 + (expanded_.contains(entries_[p].index) ? static_cast<std::int64_t>(entries_[p].files.size())
                                                         : 0));
    if (row.file) y += kRowHeight * static_cast<std::int64_t>(*row.file) + kRowHeight;
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(y, INT32_MIN, INT32_MAX));
}

// Returns nothing outside the frame, whose right and bottom edges are excluded, or below the last
// row.
std::optional<StashRow> GitStashList::hit_row(std::int32_t x, std::int32_t y) const {
    const Rect f = frame();
    if (x < f.x || x >= f.x + f.w || y < f.y || y >= f.y + f.h) return std::nullopt;
    std::int64_t top = f.y;
    for (std::size_t p = 0; p < entries_.size(); ++p) {
        const std::int64_t files =
            expanded_.contains(entries_[p].index) ? static_cast<std::int64_t>(entries_[p].files.size()) : 0;
        const std::int64_t bottom = top + kRowHeight * (1 + files);
        if (y < bottom) {
            // Never negative: the frame test covers the first block, and each later one starts at
            // a bottom that y had already reached. In a block with two files, an offset of 2.5
            // rows leaves 1.5 after the stash's own row, hence file 1.
            const std::int64_t offset = y - top;
            if (offset < kRowHeight) return StashRow{p, std::nullopt};
            return StashRow{p, static_cast<std::size_t>((offset - kRowHeight) / kRowHeight)};
        }
        top = bottom;
    }
    return std::nullopt;
}

// Placed by the enum's values, 22 apart and 20 wide: Apply starts 76 left of the right edge, Pop
// 54 and Drop 32. Renumbering StashButton would move them.
Rect GitStashList::action_btn_frame(StashButton button, std::int32_t row_top) const {
    const Rect f = frame();
    return Rect{f.x + f.w - 32 - (2 - static_cast<std::int32_t>(button)) * 22, row_top + 2, 20, 20};
}

// The frames don't overlap, so the order of the tests has no effect. A point in the gap between
// two buttons counts as the row itself.
std::optional<StashButton> GitStashList::hit_action_btn(std::int32_t x, std::int32_t y,
                                                        std::int32_t row_top) const {
    for (const StashButton b : {StashButton::Drop, StashButton::Pop, StashButton::Apply})
        if (action_btn_frame(b, row_top).contains(x, y)) return b;
    return std::nullopt;
}

// Keeps the stash's number rather than its row, since the list may be refreshed while the menu is
// open. The ids given here are the ones run_menu_action matches.
void GitStashList::show_stash_context_menu(std::uint32_t stash, std::int32_t x, std::int32_t y) {
    context_menu_stash_ = stash;
    context_menu_.clear_items();
    context_menu_.add_item(menu_item("apply", "git_menu.stash_apply"));
    context_menu_.add_item(menu_item("pop", "git_menu.stash_pop"));
    context_menu_.add_item(menu_item("view_diff", "git_menu.stash_view_diff"));
    context_menu_.add_separator();
    context_menu_.add_item(menu_item("drop", "git_menu.stash_drop"));
    context_menu_.set_selection_callback([this](const std::string& id) { run_menu_action(id); });
    context_menu_.show(state().window_id, x, y);
}

void GitStashList::run_menu_action(const std::string& id) {
    if (!context_menu_stash_) return;
    const std::uint32_t n = *context_menu_stash_;
    if (id == "view_diff") {
        if (on_view_diff) on_view_diff(n);
        return;
    }
    std::optional<StashButton> button;
    if (id == "apply") button = StashButton::Apply;
    if (id == "pop") button = StashButton::Pop;
    if (id == "drop") button = StashButton::Drop;
    if (button && on_stash_action) on_stash_action(*button, n);
}

void GitStashList::paint(DrawContext& ctx) {
    const Rect f = frame();
    if (f.w < 1 || f.h < 1) {
        (void)take_damage();
        return;
    }
    const ThemeColors& c = colors();
    ctx.push_clip(f);
    const std::int32_t x = f.x, w = f.w;
    std::int64_t y = f.y;
    // Stops at the first stash that starts below the frame. Rows outside the band are not drawn
    // but still add to y, or those after them would be drawn too high.
    for (std::size_t p = 0; p < entries_.size() && y < f.y + f.h; ++p) {
        const auto& e = entries_[p];
        const bool open = expanded_.contains(e.index);
        const auto top = static_cast<std::int32_t>(y);
        if (band_.overlaps(top, kRowHeight)) {
            const bool hovered = hovered_row_ == StashRow{p, std::nullopt};
            if (hovered)
                ctx.fill_rounded_rect(Rect{x + 2, top, w - 4, kRowHeight}, widgets::metrics().field_radius,
                                      c.hover);
            ctx.draw_svg_tint(open ? icons::kChevronDown : icons::kChevronRight,
                              Rect{x + 12, top + 7, 10, 10}, c.text_muted);
            ctx.draw_svg_tint(icons::kBox, Rect{x + 28, top + 6, 12, 12}, c.text_muted);
            const std::string label =
                e.message.empty() ? i18n::t_fmt1("git.stash_wip_on", e.branch) : e.message;
            std::int32_t label_right = x + w - 12;
            const std::string side = e.branch + " \u00b7 " + e.date;
            ctx.set_font(std::nullopt, widgets::metrics().small_font_size, false);
            const std::int32_t side_w = text_width(ctx, side);
            // On hover the branch and date end 12 short of the Apply button. With w = 300 and
            // side_w = 100 they start at 188 and leave the label 134; hovered, they start at 112
            // and leave it 58. If they would reach the label's start at 46, they are left out.
            const std::int32_t side_right = hovered ? x + w - 88 : x + w - 12;
            if (side_right - side_w > x + 46) {
                ctx.set_text_color(c.text_muted);
                ctx.draw_text_ex(side, Rect{side_right - side_w, top, side_w, kRowHeight}, 0);
                label_right = side_right - side_w - 8;
            }
            ctx.set_font(std::nullopt, widgets::metrics().font_size, false);
            ctx.set_text_color(c.text_secondary);
            ctx.push_clip(Rect{x + 46, top, std::max(0, label_right - x - 46), kRowHeight});
            ctx.draw_text_ex(label, Rect{x + 46, top, text_width(ctx, label) + 1, kRowHeight}, 0);
            ctx.pop_clip();
            // Painted after the label: when the side text is left out, the label may run under the
            // buttons, and their fill has to cover it.
            if (hovered) {
                for (const StashButton b : {StashButton::Apply, StashButton::Pop, StashButton::Drop}) {
                    const Rect r = action_btn_frame(b, top);
                    const bool on = hovered_button_ == b;
                    ctx.fill_rounded_rect(r, widgets::metrics().field_radius, on ? c.hover : c.bg_secondary);
                    const std::string_view icon = b == StashButton::Apply ? icons::kCheck
                                                  : b == StashButton::Pop ? icons::kPop
                                                                          : icons::kCross;
                    ctx.draw_svg_tint(icon, Rect{r.x + 5, r.y + 5, 10, 10},
                                      on && b == StashButton::Drop ? c.error : c.text_secondary);
                }
            }
        }
        y += kRowHeight;
        if (!open) continue;
        for (std::size_t i = 0; i < e.files.size() && y < f.y + f.h; ++i, y += kRowHeight) {
            const auto row_top = static_cast<std::int32_t>(y);
            if (!band_.overlaps(row_top, kRowHeight)) continue;
            const auto& file = e.files[i];
            if (hovered_row_ == StashRow{p, i})
                ctx.fill_rounded_rect(Rect{x + 2, row_top, w - 4, kRowHeight},
                                      widgets::metrics().field_radius, c.hover);
            ctx.set_font(std::nullopt, widgets::metrics().small_font_size, true);
            ctx.set_text_color(status_color(file.status, c));
            ctx.draw_text_ex(badge_char(file.status), Rect{x + 46, row_top, 16, kRowHeight}, 0);
            const auto [name, folder] = split_row_path(file.file);
            const std::int32_t right = x + w - 12;
            ctx.set_font(std::nullopt, widgets::metrics().font_size, false);
            ctx.set_text_color(c.text_secondary);
            const std::int32_t name_w = text_width(ctx, name);
            ctx.push_clip(Rect{x + 68, row_top, std::max(0, right - x - 68), kRowHeight});
            ctx.draw_text_ex(name, Rect{x + 68, row_top, name_w + 1, kRowHeight}, 0);
            ctx.pop_clip();
            // The folder gets what the name leaves: a name 60 wide puts it at x + 136. At or past
            // the right margin it is dropped.
            const std::int32_t dir_x = x + 68 + name_w + 8;
            if (!folder.empty() && dir_x < right) {
                ctx.set_font(std::nullopt, widgets::metrics().small_font_size, false);
                ctx.set_text_color(c.text_muted);
                ctx.push_clip(Rect{dir_x, row_top, right - dir_x, kRowHeight});
                ctx.draw_text_ex(folder, Rect{dir_x, row_top, text_width(ctx, folder) + 1, kRowHeight}, 0);
                ctx.pop_clip();
            }
        }
    }
    ctx.pop_clip();
    (void)take_damage();
}

std::optional<StashButton> GitStashList::button_at(const StashRow& row, std::int32_t x,
                                                   std::int32_t y) const {
    if (row.file) return std::nullopt;
    return hit_action_btn(x, y, row_y(row));
}

// Needs a file row, the only kind can_drag admits, as row.file is read unchecked. With no base
// folder the path stays relative.
sidebar::FileDragItem GitStashList::drag_item(const StashRow& row) const {
    const std::string& path = entries_[row.stash].files[*row.file].file;
    const auto base = GitListContext::base_folder(state().window_id, repo_root_);
    // Joined as the status list joins, without the final normalisation.
    const std::string full =
        base ? join_repo_path(path, *base, GitListContext::windows_paths(state().window_id)) : path;
    const auto slash = path.rfind('/');
    return {full, slash == std::string::npos ? path : path.substr(slash + 1), false};
}

// Buttons are tried before the toggle, so a click on one doesn't also open or close the stash. A
// right click on a file row does nothing.
void GitStashList::on_row_release(const StashRow& row, const MouseEvent& e) {
    const auto& entry = entries_[row.stash];
    if (e.button == MouseButton::left()) {
        if (row.file) {
            if (on_file_click) on_file_click(entry.index, entry.files[*row.file].file);
        } else if (const auto button = button_at(row, e.x, e.y)) {
            if (on_stash_action) on_stash_action(*button, entry.index);
        } else {
            // erase returns 1 if the stash was open, which closes it, and 0 if it was closed and
            // has to be opened.
            if (!expanded_.erase(entry.index)) expanded_.insert(entry.index);
            invalidate();
            // Called once expanded_ has changed, so content_height already gives the new height.
            if (on_toggle) on_toggle();
        }
    } else if (e.button == MouseButton::right() && !row.file) {
        show_stash_context_menu(entry.index, e.x, e.y);
    }
}

std::string GitStashList::tooltip_text() const {
    if (!hovered_button_) return {};
    switch (*hovered_button_) {
        case StashButton::Apply:
            return std::string(i18n::t("git_menu.stash_apply"));
        case StashButton::Pop:
            return std::string(i18n::t("git_menu.stash_pop"));
        case StashButton::Drop:
            return std::string(i18n::t("git_menu.stash_drop"));
    }
    return {};
}

Rect GitStashList::tooltip_anchor() const {
    if (!hovered_button_ || !hovered_row_ || hovered_row_->file) return frame();
    return action_btn_frame(*hovered_button_, row_y(*hovered_row_));
}

}  // namespace quarn::app::ui::git
