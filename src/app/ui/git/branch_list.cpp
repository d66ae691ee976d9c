/*
 * Turns git branches and tags into one flat list and shows it as a scrolling column: local
 * branches first, then either remote branches or tags, depending on show_tags_. Painting, hit
 * testing and scrolling all derive from visible_items() and layout(), which are computed afresh on
 * each call from the items, the filter and that switch. Hover state holds positions among the
 * visible rows, not indexes into items_, so it is cleared whenever the rows change. Clicks and
 * menu choices leave through optional callbacks, except that rebasing also dispatches a model
 * event, and copying, revealing and opening a terminal are carried out from here.
 */
#include "app/ui/git/branch_list.hpp"

#include <algorithm>
#include <cmath>

#include "app/app_state/model_event.hpp"
#include "app/i18n/i18n.hpp"
#include "app/platform/desktop.hpp"
#include "app/ui/git/branch_selector.hpp"
#include "app/ui/git/git_icons.hpp"
#include "app/ui/git/git_row_list.hpp"
#include "app/ui/post.hpp"
#include "app/widgets/clipboard.hpp"

namespace quarn::app::ui::git {

namespace um = app_state::ui_message;

namespace {

// Headers and rows share this height, which layout() and hit_item() depend on.
constexpr std::int32_t kRow = BranchList::kRowHeight;
// Width of the zone that takes a press for the scrollbar. It is wider than the 3 pixel thumb drawn
// in paint(), which makes the thumb easier to grab.
constexpr std::int32_t kScrollbarStrip = 14;

// Drops the remote's name for display, cutting at the first slash only: "origin/feature/x" becomes
// "feature/x". Tags and local branches keep their slashes. Callbacks and menu labels use the full
// name.
std::string shown_name(const BranchItem& item) {
    if (!item.is_remote || item.is_tag) return item.name;
    const auto slash = item.name.find('/');
    return slash == std::string::npos ? item.name : item.name.substr(slash + 1);
}

std::string with_name(std::string_view key, const std::string& name) {
    std::string label(i18n::t(key));
    // Only the first placeholder is replaced, and a text without one is returned as it is.
    if (const auto at = label.find("{0}"); at != std::string::npos) label.replace(at, 3, name);
    return label;
}

std::string_view menu_label_key(const std::string& id, const BranchItem& item) {
    if (id == "push") return "git_menu.push";
    if (id == "checkout") return "git_menu.checkout";
    if (id == "merge") return "git_menu.merge";
    if (id == "rebase") return "git_menu.rebase";
    if (id == "view_history") return "git_menu.view_history";
    if (id == "new_branch") return "git_menu.new_branch";
    if (id == "new_worktree") return "git_menu.new_worktree";
    if (id == "copy_name") return "git_menu.copy_name";
    if (id == "reveal") return "git_menu.reveal_worktree";
    if (id == "open_terminal") return "git_menu.open_terminal";
    // Whatever was not matched above is labelled as a deletion, and menu_icon() falls back to the
    // trash icon in the same way. A new id in branch_menu_ids() therefore needs an entry in both
    // functions.
    return item.is_worktree ? "git_menu.delete_worktree" : "git_menu.delete_branch";
}

std::string_view menu_icon(const std::string& id) {
    if (id == "push") return icons::kArrowUp;
    if (id == "checkout") return icons::kCheckout;
    if (id == "merge" || id == "rebase") return icons::kMerge;
    if (id == "view_history") return icons::kHistory;
    if (id == "new_branch") return icons::kBranch;
    if (id == "new_worktree") return icons::kWorktree;
    if (id == "copy_name") return icons::kCopy;
    if (id == "reveal") return icons::kFolder;
    if (id == "open_terminal") return icons::kTerminal;
    return icons::kTrash;
}

}  // namespace

std::vector<BranchItem> branch_items(const std::vector<core::GitBranchInfo>& branches,
                                     const std::vector<std::string>& tags) {
    std::vector<BranchItem> out;
    // Two passes put all local branches before the remote ones and keep the given order within
    // each group. layout() needs this grouping, since it places each header once, above the first
    // row of its kind.
    for (const bool remote : {false, true}) {
        for (const auto& b : branches) {
            if (b.is_remote != remote) continue;
            std::string name = b.name;
            if (remote) {
                // Skips symbolic references such as "origin/HEAD -> origin/main", which only point
                // at another branch in the list.
                if (name.find(" -> ") != std::string::npos) continue;
                // Removes the 8 characters of the prefix, so "remotes/origin/main" becomes
                // "origin/main".
                if (name.starts_with("remotes/")) name.erase(0, 8);
            }
            const bool worktree = !remote && b.worktree_path.has_value();
            // The current mark and the worktree path are kept for local branches only; a remote
            // entry gets neither, whatever the input says.
            BranchItem item{std::move(name), remote ? std::nullopt : b.worktree_path,
                            remote,          !remote && b.is_current,
                            false,           worktree};
            out.push_back(std::move(item));
        }
    }
    for (const auto& t : tags)
        out.push_back(BranchItem{t, std::nullopt, true, false, true, false});
    return out;
}

// Lists the menu entries in display order, with "-" standing for a separator. A tag gets checkout,
// rebase, view_history, new_branch and copy_name; the current local branch starts with push and
// has neither checkout nor delete.
std::vector<std::string> branch_menu_ids(const BranchItem& item, bool local_server) {
    std::vector<std::string> ids;
    const bool local = !item.is_remote;
    if (local && item.is_current) ids.insert(ids.end(), {"push", "-"});
    if (!item.is_current) {
        ids.emplace_back("checkout");
        if (!item.is_tag) ids.emplace_back("merge");
        ids.emplace_back("rebase");
    }
    ids.insert(ids.end(), {"view_history", "new_branch"});
    if (!item.is_tag) ids.emplace_back("new_worktree");
    ids.emplace_back("copy_name");
    if (item.worktree_path) {
        // Revealing opens a folder on this machine, so it is offered only when the session runs on
        // the local server.
        if (local_server) ids.emplace_back("reveal");
        ids.emplace_back("open_terminal");
    }
    if (local && !item.is_current) ids.insert(ids.end(), {"-", "delete_branch"});
    return ids;
}

// ---- data and geometry -------------------------------------------------------------------------------

void BranchList::set_items(std::vector<BranchItem> items) {
    items_ = std::move(items);
    // Offset and hover refer to rows of the old list and would point at unrelated items in the new
    // one.
    scroll_offset_ = 0;
    clear_hover();
    invalidate();
}

void BranchList::set_filter(std::string_view text) {
    // The cast is required: isspace() is undefined for negative values, which a plain char can
    // hold in UTF-8 text.
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
        text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.remove_suffix(1);
    filter_ = std::string(text);
    scroll_offset_ = 0;
    clear_hover();
    invalidate();
}

std::vector<BranchList::VisibleItem> BranchList::visible_items() const {
    std::vector<VisibleItem> out;
    for (std::size_t i = 0; i < items_.size(); ++i) {
        const auto& item = items_[i];
        // The match is case-sensitive and looks at the full name, so "origin" finds remote
        // branches although shown_name() hides that part.
        if (!filter_.empty() && item.name.find(filter_) == std::string::npos) continue;
        // The switch concerns remote entries only; local branches pass in both modes.
        if (item.is_remote && item.is_tag != show_tags_) continue;
        out.push_back({i, item.is_remote});
    }
    return out;
}

// Ignores show_tags_ on purpose of the toggle: it asks whether either side has a match, so the
// user can still switch when the side on show is empty.
bool BranchList::has_remote_content() const {
    return std::any_of(items_.begin(), items_.end(), [&](const BranchItem& item) {
        return item.is_remote && (filter_.empty() || item.name.find(filter_) != std::string::npos);
    });
}

// Gives the top of each header and row, measured from the start of the content before scrolling.
// With two local rows and one remote row, in units of kRow: local header 0, rows 1 and 2, remote
// header 3, row 4, height 5. The entries in rows line up one to one with visible_items().
BranchList::Layout BranchList::layout() const {
    Layout l;
    bool local_seen = false, remote_seen = false;
    for (const auto& v : visible_items()) {
        if (!v.remote && !local_seen) {
            local_seen = true;
            l.local_header = l.height;
            l.height += kRow;
        }
        if (v.remote && !remote_seen) {
            remote_seen = true;
            l.remote_header = l.height;
            l.height += kRow;
        }
        l.rows.push_back(l.height);
        l.height += kRow;
    }
    // The chosen side has no rows but the other one does. The header is still placed, because it
    // carries the toggle.
    if (!remote_seen && has_remote_content()) {
        l.remote_header = l.height;
        l.height += kRow;
    }
    return l;
}

std::int32_t BranchList::content_height() const {
    return layout().height;
}

std::int32_t BranchList::max_scroll_offset() const {
    return std::max(0, content_height() - frame().h);
}

bool BranchList::is_scrollbar_visible() const {
    return frame().h < content_height();
}

bool BranchList::scrollbar_hit_test(std::int32_t x, std::int32_t y) const {
    const Rect f = frame();
    return is_scrollbar_visible() && x >= f.x + f.w - kScrollbarStrip && x < f.x + f.w && y >= f.y &&
           y < f.y + f.h;
}

// Gives the toggle's place on screen. paint_remote_header() draws it from its own copy of these
// numbers, so both must change together.
std::optional<Rect> BranchList::toggle_rect() const {
    if (!has_remote_content()) return std::nullopt;
    const auto header = layout().remote_header;
    if (!header) return std::nullopt;
    const Rect f = frame();
    return Rect{f.x + f.w - 32, f.y + *header - scroll_offset_ + 2, 26, 20};
}

// Expects a row top in screen coordinates, with the scroll offset already taken off, as row_top()
// returns it.
Rect BranchList::worktree_rect_for_item(std::int32_t row_top) const {
    const Rect f = frame();
    return Rect{f.x + f.w - 35, row_top + 2, 20, 20};
}

std::int32_t BranchList::row_top(std::size_t visible) const {
    const auto l = layout();
    // A position past the last row gives the end of the content, so an outdated index does not
    // read outside the vector.
    return frame().y + (visible < l.rows.size() ? l.rows[visible] : l.height) - scroll_offset_;
}

std::optional<std::size_t> BranchList::hit_item(std::int32_t x, std::int32_t y) const {
    const Rect f = frame();
    if (x < f.x || x >= f.x + f.w || y < f.y || y >= f.y + f.h) return std::nullopt;
    if (scrollbar_hit_test(x, y)) return std::nullopt;
    const auto l = layout();
    const std::int32_t at = y - f.y + scroll_offset_;
    // Finds the first row that starts below the point; the one before it is the candidate. The
    // check further down rejects points on a header: with rows at 2 and 4 times kRow and a header
    // at 3, a point just inside the header leads back to row 2, which has already ended.
    const auto it = std::upper_bound(l.rows.begin(), l.rows.end(), at);
    if (it == l.rows.begin()) return std::nullopt;
    const auto i = static_cast<std::size_t>(it - l.rows.begin() - 1);
    if (at >= l.rows[i] + kRow) return std::nullopt;
    return i;
}

void BranchList::clear_hover() {
    hovered_row_.reset();
    worktree_btn_hovered_.reset();
    toggle_hovered_ = false;
}

void BranchList::set_scroll(std::int32_t offset) {
    // Callers may pass any offset, including negative ones; a repaint follows only if the clamped
    // value differs.
    const std::int32_t next = std::clamp(offset, 0, max_scroll_offset());
    if (next == scroll_offset_) return;
    scroll_offset_ = next;
    invalidate();
}

void BranchList::arrange(const Rect& rect) {
    set_frame(rect);
    // The frame is stored first because the limit depends on its height. A taller frame lowers the
    // limit and may pull the offset back.
    scroll_offset_ = std::clamp(scroll_offset_, 0, max_scroll_offset());
}

// ---- the menu ----------------------------------------------------------------------------------------

void BranchList::register_children() {
    context_menu_.set_selection_callback([this](const std::string& id) { run_menu_action(id); });
}

void BranchList::show_branch_context_menu(const BranchItem& item, std::int32_t x, std::int32_t y) {
    // The item is copied, since the list can be replaced while the menu is open.
    context_target_ = item;
    context_menu_.clear_items();
    const WindowId window = state().window_id;
    // The window is tested first, so the model is not asked about a window that does not exist.
    const bool local_server =
        window != WindowId::none() && ui::model().active_session_matches_local_server_for_window(window);
    for (const auto& id : branch_menu_ids(item, local_server)) {
        if (id == "-") {
            context_menu_.add_separator();
            continue;
        }
        widgets::MenuItem entry(id, with_name(menu_label_key(id, item), item.name));
        entry.icon = std::string(menu_icon(id));
        context_menu_.add_item(std::move(entry));
    }
    context_menu_.set_selection_callback([this](const std::string& id) { run_menu_action(id); });
    context_menu_.show(window, x, y);
}

void BranchList::run_menu_action(const std::string& id) {
    if (!context_target_) return;
    // Works on its own copy, so a callback that leads to another menu being opened cannot change
    // the item midway.
    const BranchItem item = *context_target_;
    // Each callback is optional; an unset one makes the choice do nothing.
    const auto call = [](const auto& cb, auto&&... args) {
        if (cb) cb(args...);
    };
    if (id == "push") {
        call(on_push, item.name);
    } else if (id == "checkout") {
        // Remote branches and tags go to on_checkout_ref with a flag telling them apart. A local
        // branch takes the same callback as a left click on its row.
        if (item.is_remote)
            call(on_checkout_ref, item.name, item.is_tag);
        else
            call(on_branch_click, item.name, false);
    } else if (id == "merge") {
        call(on_merge, item.name);
    } else if (id == "rebase") {
        // The content panel opens the rebase view onto this branch.
        const fw::ModelEvent open{app_state::model_event::RebaseViewRequest{true, item.name}};
        // The event is dispatched before on_rebase_started, so the request has gone out by the
        // time the host is told.
        UIEvent e(open);
        dispatch_event(e);
        call(on_rebase_started);
    } else if (id == "view_history") {
        call(on_view_history, item.name);
    } else if (id == "new_branch") {
        call(on_new_branch, item.name);
    } else if (id == "new_worktree") {
        call(on_new_worktree, item.name);
    } else if (id == "delete_branch") {
        call(on_delete_branch, item.name, item.is_worktree);
    } else if (id == "copy_name") {
        widgets::set_clipboard_text(item.name);
    } else if (id == "reveal") {
        if (item.worktree_path) utils::reveal_in_file_explorer(*item.worktree_path, true);
    } else if (id == "open_terminal") {
        // The request names a window and a path, so nothing is posted if either is absent.
        if (item.worktree_path && state().window_id != WindowId::none())
            post_ui(um::ExplorerIntent{
                um::ExplorerOpenInApp{state().window_id, *item.worktree_path, std::nullopt}});
    }
}

// ---- painting ----------------------------------------------------------------------------------------

void BranchList::paint_remote_header(DrawContext& ctx, std::int32_t y) {
    const Rect f = frame();
    const ThemeColors& c = colors();
    ctx.set_font(std::nullopt, widgets::metrics().small_font_size, true);
    ctx.set_text_color(c.text_muted);
    ctx.draw_text_ex(i18n::t(show_tags_ ? "git.remote_tags" : "git.remote_branches"),
                     Rect{f.x + 12, y, f.w - 44, kRow}, 0);
    if (!has_remote_content()) return;
    const Rect t{f.x + f.w - 32, y + 2, 26, 20};
    if (toggle_hovered_) ctx.fill_rounded_rect(t, widgets::metrics().field_radius, c.hover);
    // The icon shows what a click would switch to, not what is listed now.
    ctx.draw_svg_tint(show_tags_ ? icons::kBranch : icons::kTag, Rect{f.x + f.w - 26, y + 5, 14, 14},
                      toggle_hovered_ ? c.text : c.text_muted);
}

void BranchList::paint(DrawContext& ctx) {
    const Rect f = frame();
    const auto visible = visible_items();
    if (f.w <= 0 || f.h <= 0 || (visible.empty() && !has_remote_content())) {
        (void)take_damage();
        return;
    }
    const ThemeColors& c = colors();
    const Layout l = layout();
    const std::int32_t x = f.x, w = f.w;
    ctx.push_clip(f);
    const auto screen_y = [&](std::int32_t offset) { return f.y + offset - scroll_offset_; };
    if (l.local_header) {
        ctx.set_font(std::nullopt, widgets::metrics().small_font_size, true);
        ctx.set_text_color(c.text_muted);
        ctx.draw_text_ex(i18n::t("git.local_branches"), Rect{x + 12, screen_y(*l.local_header), w - 24, kRow},
                         0);
    }
    if (l.remote_header) paint_remote_header(ctx, screen_y(*l.remote_header));
    for (std::size_t v = 0; v < visible.size(); ++v) {
        const std::int32_t y = screen_y(l.rows[v]);
        // Rows wholly outside the frame are skipped; those partly inside are drawn and cut by the
        // clip.
        if (y + kRow <= f.y || y >= f.y + f.h) continue;
        const BranchItem& item = items_[visible[v].index];
        if (hovered_row_ == v)
            ctx.fill_rounded_rect(Rect{x + 4, y, w - 8, kRow}, widgets::metrics().field_radius, c.hover);
        if (item.is_current) ctx.draw_svg_tint(icons::kCheck, Rect{x + 12, y + 6, 12, 12}, c.accent);
        std::int32_t badge_w = 0;
        if (item.is_worktree) {
            ctx.set_font(std::nullopt, widgets::metrics().badge_font_size, true);
            // The badge font has to be set before measuring. The 8 extra pixels leave a margin
            // around the letters.
            badge_w = static_cast<std::int32_t>(std::ceil(ctx.measure_text("WT").width)) + 8;
        }
        // The 26 pixels are kept free for the worktree button even when it is not drawn, so the
        // name does not shift on hover. For w = 300 and a badge 24 wide the box is 300 - 42 - 26 -
        // 30 = 202; starting at 30 it ends at 232, exactly where the badge begins.
        std::int32_t box = w - 42 - (item.is_tag ? 0 : 26);
        if (item.is_worktree) box -= badge_w + 6;
        // Set again because measuring the badge may have changed the font, and the name is fitted
        // using the context.
        ctx.set_font(std::nullopt, widgets::metrics().font_size, false);
        const std::string name =
            fit_with_ellipsis(shown_name(item), box, [&](std::string_view s) { return text_width(ctx, s); });
        if (!name.empty()) {
            ctx.set_text_color(item.is_current ? c.accent_strong : c.text);
            ctx.draw_text_ex(name, Rect{x + 30, y, box, kRow}, 0);
        }
        if (item.is_worktree) {
            const Rect b{x + w - badge_w - 18 - (item.is_tag ? 0 : 26), y + 5, badge_w, 14};
            ctx.stroke_rounded_rect(b, widgets::metrics().box_radius, c.accent);
            ctx.set_font(std::nullopt, widgets::metrics().badge_font_size, true);
            ctx.set_text_color(c.accent_strong);
            ctx.draw_text_ex("WT", b, 1);
        }
        if (hovered_row_ == v && !item.is_tag) {
            const Rect btn = worktree_rect_for_item(y);
            const bool lit = worktree_btn_hovered_ == v;
            if (lit) ctx.fill_rounded_rect(btn, widgets::metrics().box_radius, c.active);
            ctx.draw_svg_tint(icons::kWorktree, Rect{btn.x + 3, y + 5, 14, 14}, lit ? c.text : c.text_muted);
        }
    }
    ctx.pop_clip();
    if (is_scrollbar_visible()) {
        const std::int32_t h = f.h;
        // The visible share of the track, computed in 64 bits so the product cannot overflow: a
        // frame 200 high over content of 800 gives 200 * 192 / 800 = 48. Very small results become
        // 6.
        std::int32_t thumb = std::min(h - 8, static_cast<std::int32_t>(std::int64_t{h} * (h - 8) / l.height));
        if (thumb < 7) thumb = 6;
        // Maps the offset to the space the thumb can travel. In the same example the last offset,
        // 600, puts the thumb at 4 + 144 = 148, so it ends at 196, 4 above the bottom.
        const std::int32_t ty = f.y + 4 +
                                static_cast<std::int32_t>(std::int64_t{scroll_offset_} * (h - thumb - 8) /
                                                          std::max(1, l.height - h));
        ctx.fill_rect(Rect{x + w - 7, ty, 3, thumb}, c.text_muted);
    }
    (void)take_damage();
}

// ---- input -------------------------------------------------------------------------------------------

EventResult BranchList::on_mouse_down(const MouseEvent& e) {
    // The scrollbar is tested first and for any button. The press itself does not scroll; the
    // moves that follow do.
    if (scrollbar_hit_test(e.x, e.y)) {
        scrollbar_dragging_ = true;
        set_dragged(true);
        return EventResult::Consume;
    }
    const auto visible = visible_items();
    if (e.button == MouseButton::left()) {
        if (const auto t = toggle_rect(); t && t->contains(e.x, e.y)) {
            show_tags_ = !show_tags_;
            // The hovered positions belong to the rows listed before the switch.
            clear_hover();
            if (on_show_tags_changed) on_show_tags_changed(show_tags_);
            invalidate();
            return EventResult::Consume;
        }
        if (const auto v = hit_item(e.x, e.y)) {
            // A copy, because the callbacks below may lead to set_items() and replace the list.
            const BranchItem item = items_[visible[*v].index];
            // The worktree button lies inside the row, so it must be tested before the row's own
            // click.
            if (!item.is_tag && worktree_rect_for_item(row_top(*v)).contains(e.x, e.y)) {
                if (on_new_worktree) on_new_worktree(item.name);
                return EventResult::Consume;
            }
            if (on_branch_click) on_branch_click(item.name, item.is_remote);
        }
    } else if (e.button == MouseButton::right()) {
        if (const auto v = hit_item(e.x, e.y)) show_branch_context_menu(items_[visible[*v].index], e.x, e.y);
    }
    return EventResult::Consume;
}

EventResult BranchList::on_mouse_move(const MouseEvent& e) {
    const Rect f = frame();
    if (scrollbar_dragging_) {
        // The track is f.h - 8 long, so requiring 9 keeps the divisor at 1 or more.
        if (f.h < content_height() && f.h >= 9) {
            const double along = std::clamp(e.y - f.y - 4, 0, f.h - 8);
            // The pointer's place on the track sets the offset directly. With a frame of 200 and
            // content of 800, a pointer 100 below the top gives 96 / 192 * 600 = 300.
            set_scroll(static_cast<std::int32_t>(along / (f.h - 8) * max_scroll_offset()));
        }
        return EventResult::Consume;
    }
    const auto t = toggle_rect();
    const bool on_toggle = t && t->contains(e.x, e.y);
    if (on_toggle != toggle_hovered_) {
        toggle_hovered_ = on_toggle;
        invalidate();
    }
    const auto row = hit_item(e.x, e.y);
    if (row != hovered_row_) {
        hovered_row_ = row;
        // The button belongs to the hovered row, so its state ends with that row. This also covers
        // moving off all rows, where the block below is skipped.
        worktree_btn_hovered_.reset();
        invalidate();
    }
    if (row) {
        const auto visible = visible_items();
        const bool tag = items_[visible[*row].index].is_tag;
        const bool on_btn = !tag && worktree_rect_for_item(row_top(*row)).contains(e.x, e.y);
        const auto next = on_btn ? std::optional<std::size_t>(*row) : std::nullopt;
        if (next != worktree_btn_hovered_) {
            worktree_btn_hovered_ = next;
            invalidate();
        }
    }
    return EventResult::Handled;
}

EventResult BranchList::on_mouse_up(const MouseEvent&) {
    if (scrollbar_dragging_) {
        scrollbar_dragging_ = false;
        set_dragged(false);
        return EventResult::Consume;
    }
    return EventResult::Handled;
}

// Leaving ends a drag too, so moving the pointer back in does not go on scrolling.
void BranchList::on_mouse_leave() {
    clear_hover();
    if (scrollbar_dragging_) {
        scrollbar_dragging_ = false;
        set_dragged(false);
    }
    invalidate();
}

EventResult BranchList::on_mouse_wheel(const WheelEvent& e) {
    // Positive wheel pixels move towards the top, and set_scroll() handles both limits. The event
    // counts as consumed even when the list cannot move further.
    set_scroll(scroll_offset_ - e.wheel_pixels(static_cast<float>(20)));
    return EventResult::Consume;
}

// The toggle's text names what a click would show, like its icon. Its order of tests matches
// tooltip_anchor(), so text and position belong to the same control.
std::string BranchList::tooltip_text() const {
    if (toggle_hovered_) return std::string(i18n::t(show_tags_ ? "git.show_branches" : "git.show_tags"));
    if (worktree_btn_hovered_) return std::string(i18n::t("git_menu.new_worktree"));
    return {};
}

Rect BranchList::tooltip_anchor() const {
    if (toggle_hovered_)
        if (const auto t = toggle_rect()) return *t;
    if (worktree_btn_hovered_) return worktree_rect_for_item(row_top(*worktree_btn_hovered_));
    // Used when neither control is hovered, or when the toggle has no place in the layout.
    return frame();
}

}  // namespace quarn::app::ui::git
