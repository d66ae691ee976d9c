/*
 * Keeps a list of folder paths from the model and shows it as a scrollable list that can be
 * filtered, clicked, dragged from and dropped on. The full list is in items_, while filtered_
 * holds positions in it; painting and mouse handling go through filtered_, so a change to the list
 * or to the filter text has to end in refilter(). Layout is computed from the current frame on
 * demand, and scroll_offset_ is clamped again after changes that can shorten its range. A left
 * press is only remembered, and later becomes either a prepared drag or an open on release. A
 * right release stores the path in context_target_ and shows a menu, whose choice comes back
 * through run_action().
 */
#include "app/ui/sidebar/recent_panel.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "app/i18n/i18n.hpp"
#include "app/platform/desktop.hpp"
#include "app/ui/post.hpp"
#include "app/widgets/clipboard.hpp"
#include "ui/focus_manager.hpp"

namespace quarn::app::ui::sidebar {

namespace um = app_state::ui_message;

namespace {

constexpr std::int32_t kDragThreshold = 4;  // a drag begins past 4 pixels

// Text made only of blanks gives an empty string, which refilter() treats as no filter, so typing
// spaces does not hide the list.
std::string trimmed_lower(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return lower_ascii(text.substr(first, last - first + 1));
}

}  // namespace

// Splits at the last separator of either kind, since the listed folders may come from Windows or
// from other systems. "C:\work\app" gives "app" and "C:\work"; "/home" gives "home" and an empty
// parent; a path without a separator is all name.
std::pair<std::string, std::string> split_path(std::string_view path) {
    const auto at = path.find_last_of("/\\");
    if (at == std::string_view::npos) return {std::string(path), std::string()};
    return {std::string(path.substr(at + 1)), std::string(path.substr(0, at))};
}

// Draws the text in up to three runs, so that the first match of the query gets its own colour;
// later matches stay plain. The query must already be lower-case, because only the text is lowered
// here. The result is the full measured width, even where a clip cuts the drawing off, and the
// caller places the next text by it.
std::int32_t draw_highlighted_text(DrawContext& ctx, std::string_view text, std::string_view query,
                                   const Rect& rect, Color color, Color highlight) {
    std::int32_t x = rect.x;
    const auto run = [&](std::string_view part, Color c) {
        if (part.empty()) return;
        // Widths are rounded up so that a run never starts inside the one before it; the extra
        // pixel in the box gives the last glyph some room.
        const auto w = static_cast<std::int32_t>(std::ceil(ctx.measure_text(part).width));
        ctx.set_text_color(c);
        ctx.draw_text_ex(part, Rect{x, rect.y, w + 1, rect.h}, 0);
        x += w;
    };
    // Lower-casing is ASCII only, so a match found in the lower-cased text lies on the same bytes,
    // and on character boundaries, of the drawn one.
    const auto at = query.empty() ? std::string::npos : lower_ascii(text).find(query);
    if (at == std::string::npos) {
        run(text, color);
    } else {
        run(text.substr(0, at), color);
        run(text.substr(at, query.size()), highlight);
        run(text.substr(at + query.size()), color);
    }
    return x - rect.x;
}

RecentPanel::RecentPanel() : filter_button_(icons::kSearch, 14) {
    filter_input_.set_placeholder_key("recent.filter_placeholder");
    // The left padding of 26 keeps the typed text clear of the search icon, which paint() draws
    // over the field from 8 to 22 pixels.
    filter_input_.set_padding(26, 4, 8, 4);
    filter_input_.set_visible(false);
    filter_button_.set_tooltip_key("recent.filter_tooltip");
}

std::optional<core::SessionId> RecentPanel::active_session() const {
    const WindowId window = state().window_id;
    // The window is checked first, so a panel without a window, or whose window has left the
    // model, simply has no session.
    if (window == WindowId::none() || !ui::model().find_window(window)) return std::nullopt;
    return ui::model().active_session_id_for_window(window);
}

// Tells which path style the session needs. The runtime system wins over the terminal's, and with
// no session or no known system the answer is Windows.
bool RecentPanel::session_windows() const {
    const auto session = active_session();
    const auto* info = session ? ui::model().session_info(*session) : nullptr;
    if (!info) return true;
    const auto os = info->runtime_os ? info->runtime_os : info->terminal_os;
    return !os || *os == core::SessionTerminalOs::Windows;
}

// ---- items -------------------------------------------------------------------------------------------

void RecentPanel::set_items(std::vector<std::string> paths) {
    items_ = std::move(paths);
    // The old offset belonged to another list, so the new one starts at its top. Until refilter()
    // has run, filtered_ still holds positions in the old list and must not be used.
    scroll_offset_ = 0;
    refilter();
}

std::string RecentPanel::query() const {
    return trimmed_lower(filter_input_.value());
}

// Rebuilds filtered_ in the order of items_. The query is looked for in the whole path, so it can
// match in a parent folder or across a separator: "work/app" keeps "/work/app", although neither
// the name nor the parent alone contains it and nothing is highlighted.
void RecentPanel::refilter() {
    const std::string q = query();
    filtered_.clear();
    for (std::size_t i = 0; i < items_.size(); ++i)
        if (q.empty() || lower_ascii(items_[i]).find(q) != std::string::npos) filtered_.push_back(i);
    // The hovered row is a position in filtered_, so after a rebuild it could mark a different
    // folder. The next mouse move sets it again.
    hovered_row_.reset();
    clamp_scroll_offset();
    invalidate();
}

// Without a session the list becomes empty, rather than keeping the folders of an earlier one.
void RecentPanel::reload_from_model() {
    std::vector<std::string> paths;
    if (const auto session = active_session())
        for (const auto& dir : ui::model().recent_project_directories_for_current_session(*session))
            paths.push_back(dir.path);
    set_items(std::move(paths));
}

// Shows or hides the filter field. Hiding also drops the query, so a hidden filter never keeps
// folders out of the list.
void RecentPanel::set_filter_visible(bool shown) {
    filter_visible_ = shown;
    filter_button_.set_active(shown);
    filter_input_.set_visible(shown);
    if (shown) {
        // The field gets its frame here because no arrange() of the panel needs to follow; it is
        // placed before it takes the focus.
        filter_input_.arrange(search_box_frame());
        filter_input_.take_focus();
    } else {
        filter_input_.arrange(Rect{});
        filter_input_.set_value("");
        filter_input_.release_focus();
        // Called directly, so the full list returns without relying on the field to report the
        // emptied value.
        refilter();
    }
    clamp_scroll_offset();
    invalidate();
}

// ---- geometry ----------------------------------------------------------------------------------------

Rect RecentPanel::list_frame() const {
    const Rect f = frame();
    const std::int32_t h = header_height();
    // The height stops at zero, so a panel shorter than its header gives an empty list area
    // instead of a negative one.
    return Rect{f.x, f.y + h, f.w, std::max(0, f.h - h)};
}

Rect RecentPanel::search_box_frame() const {
    const Rect f = frame();
    // Leaves 8 pixels on both sides: a panel at x 0 and 240 wide gives a field from 8 to 232.
    return Rect{f.x + 8, f.y + 28, std::max(0, f.w - 16), 28};
}

Rect RecentPanel::filter_button_frame() const {
    const Rect f = frame();
    return Rect{f.x + f.w - 34, f.y + 1, 22, 22};
}

std::int32_t RecentPanel::content_height() const {
    // The row count is capped before the multiplication, so a huge list cannot overflow the 32-bit
    // height.
    return static_cast<std::int32_t>(std::min<std::size_t>(item_count(), INT32_MAX / kRowHeight)) *
           kRowHeight;
}

std::int32_t RecentPanel::max_scroll_offset() const {
    // Zero when the rows fit. With 1000 pixels of rows in a list 208 high, the largest offset is
    // 792.
    return std::max(0, content_height() - list_frame().h);
}

// Needed after a change to the rows or the frame, because an offset that was valid before may now
// point past the end and leave the list blank.
void RecentPanel::clamp_scroll_offset() {
    scroll_offset_ = std::clamp(scroll_offset_, 0, max_scroll_offset());
}

void RecentPanel::set_scroll_offset(std::int32_t offset) {
    scroll_offset_ = offset;
    clamp_scroll_offset();
    invalidate();
}

bool RecentPanel::is_scrollbar_visible() const {
    return list_frame().h < content_height();
}

// The area to grab is 14 pixels wide although the thumb is drawn 3 wide, so it is easier to hit.
// It leaves out 4 pixels at the top and bottom, where the track is not drawn.
bool RecentPanel::scrollbar_hit_test(std::int32_t px, std::int32_t py) const {
    const Rect f = frame();
    const Rect l = list_frame();
    return px >= f.x + f.w - 14 && px < f.x + f.w && py >= l.y + 4 && py <= l.y + l.h - 4;
}

// Returns a position in filtered_, not in items_; callers have to go through filtered_ to reach
// the path. The scrollbar strip counts as no row while the bar is shown.
std::optional<std::size_t> RecentPanel::hit_item(std::int32_t px, std::int32_t py) const {
    const Rect l = list_frame();
    if (px < l.x || px >= l.x + l.w || py < l.y || py >= l.y + l.h) return std::nullopt;
    if (is_scrollbar_visible() && scrollbar_hit_test(px, py)) return std::nullopt;
    // The bounds check above keeps the sum from going negative before the cast. With 28-pixel
    // rows, a list top of 28, an offset of 40 and a pointer at 50, this is 62 / 28, so row 2.
    const auto row = static_cast<std::size_t>((py + scroll_offset_ - l.y) / kRowHeight);
    if (row >= item_count()) return std::nullopt;
    return row;
}

// Turns a pointer height into an offset that centres the thumb on the pointer, the reverse of
// thumb_rect(). It does not request a repaint, so callers invalidate afterwards.
void RecentPanel::set_scroll_offset_from_y(std::int32_t py) {
    const Rect l = list_frame();
    const std::int64_t content = content_height();
    // This also catches the empty list, so the division by the content height below never divides
    // by zero.
    if (content <= l.h) {
        scroll_offset_ = 0;
        return;
    }
    const std::int64_t track = l.h - 8 < 2 ? 1 : std::max(1, l.h - 8);
    const std::int64_t thumb = std::max<std::int64_t>(std::int64_t{l.h} * track / content, 18);
    const std::int64_t max_offset = max_scroll_offset();
    // Multiplied in 64 bits, as a long list times a pixel distance can pass 32. With a list top of
    // 0, height 208 and content 1000, the track is 200, the thumb 41 and the largest offset 792; a
    // pointer at 104 gives 792 * 80 / 159 = 398.
    const std::int64_t offset =
        max_offset * (py - thumb / 2 - l.y - 4) / std::max<std::int64_t>(1, track - thumb);
    scroll_offset_ = static_cast<std::int32_t>(std::clamp<std::int64_t>(offset, 0, max_offset));
}

// The thumb takes the share of the track that the list shows of its content, but at least 18
// pixels. Its top moves over what is left of the track, so the largest offset puts it at the end:
// in a list at 0, 208 high with 1000 of content, an offset of 398 puts the thumb at 83.
Rect RecentPanel::thumb_rect() const {
    if (!is_scrollbar_visible()) return Rect{};
    const Rect f = frame();
    const Rect l = list_frame();
    const std::int32_t track = l.h - 8;
    const std::int32_t thumb =
        std::max<std::int32_t>(18, static_cast<std::int32_t>(std::int64_t{l.h} * track / content_height()));
    const std::int32_t max_offset = max_scroll_offset();
    const std::int32_t top = max_offset > 0
                                 ? static_cast<std::int32_t>(std::int64_t{std::max(0, track - thumb)} *
                                                             scroll_offset_ / max_offset)
                                 : 0;
    return Rect{f.x + f.w - 7, l.y + 4 + top, 3, thumb};
}

// ---- context menu ------------------------------------------------------------------------------------

void RecentPanel::show_context_menu(const std::string& path, std::int32_t x, std::int32_t y) {
    const WindowId window = state().window_id;
    const auto& model = ui::model();
    const auto session = active_session();
    const auto* info = session ? model.session_info(*session) : nullptr;
    const bool local = model.session_is_local_for_window(window);
    const auto item = [](std::string id, std::string_view key, std::string_view icon) {
        widgets::MenuItem m(std::move(id), std::string(i18n::t(key)));
        m.icon = std::string(icon);
        return m;
    };
    std::vector<widgets::MenuEntry> entries;
    entries.emplace_back(item("open_terminal", "file_menu.open_terminal", icons::kTerminal));
    // Entries that start or show something on this machine appear only for a local session; the
    // others are offered for remote ones too.
    if (local) {
        const auto server = model.active_server_id_for_window(window);
        const auto apps = model.known_apps.find(model.server_list_key(server));
        if (apps != model.known_apps.end() && !apps->second.empty()) {
            std::vector<widgets::MenuEntry> children;
            // The id carries the app's position, as in "open_app:2" for the third one, and
            // run_action() reads it back from there.
            for (std::size_t i = 0; i < apps->second.size(); ++i)
                children.emplace_back(
                    widgets::MenuItem("open_app:" + std::to_string(i), apps->second[i].display_name));
            auto submenu = widgets::MenuItem::with_submenu("apps", std::string(i18n::t("terminal_menu.apps")),
                                                           std::move(children));
            submenu.icon = std::string(icons::kTerminal);
            entries.emplace_back(std::move(submenu));
        }
    }
    widgets::MenuItem cd("cd_here", cd_here_label(path));
    cd.icon = std::string(icons::kTerminal);
    // Usable only when there is a session that reports no app name. run_action() tests this again,
    // because the session can change while the menu is open.
    cd.enabled = info && info->app.name.empty();
    entries.emplace_back(std::move(cd));
    entries.push_back(widgets::MenuEntry::separator());
    if (local) {
        entries.emplace_back(item("open_vscode", "file_menu.open_vscode", icons::kCode));
        entries.emplace_back(item("reveal", "file_menu.reveal", icons::kFolder));
    }
    entries.emplace_back(item("copy_full_path", "file_menu.copy_full_path", icons::kCopy));
    entries.emplace_back(item("copy_relative_path", "file_menu.copy_relative_path", icons::kCopy));
    entries.emplace_back(item("search", "file_menu.search_in_folder", icons::kSearch));
    entries.push_back(widgets::MenuEntry::separator());
    entries.emplace_back(item("host_http", "file_menu.host_http", icons::kGlobe));
    // The path is kept rather than the row number, so a reload or a new filter while the menu is
    // open does not change the folder it acts on.
    context_target_ = path;
    // The same menu object serves each showing; without this, the entries of the last one would
    // stay in front of the new ones.
    context_menu_.clear_items();
    for (auto& entry : entries) {
        if (entry.is_separator()) {
            context_menu_.add_separator();
        } else {
            context_menu_.add_item(std::move(*entry.item));
        }
    }
    context_menu_.show(window, x, y);
}

// Runs the chosen entry on the folder stored by show_context_menu(). The session is looked up at
// the time of the choice, not taken from when the menu was built.
void RecentPanel::run_action(const std::string& id) {
    if (!context_target_) return;
    const std::string path = *context_target_;
    const WindowId window = state().window_id;
    const auto& model = ui::model();
    const auto session = active_session();
    if (id == "open_terminal") {
        if (on_open_terminal) on_open_terminal(path);
    } else if (id.starts_with("open_app:")) {
        const auto apps =
            model.known_apps.find(model.server_list_key(model.active_server_id_for_window(window)));
        if (apps == model.known_apps.end()) return;
        if (const auto index = app_index_of(id, apps->second.size()))
            post_ui(um::ExplorerIntent{um::ExplorerOpenInApp{window, path, apps->second[*index].executable}});
    } else if (id == "cd_here") {
        const auto* info = session ? model.session_info(*session) : nullptr;
        // Past this check the session is known to exist, since info can only be set through it;
        // that makes the dereference below valid.
        if (!info || !info->app.name.empty()) return;
        const bool windows = !info->runtime_os || *info->runtime_os == core::SessionTerminalOs::Windows;
        // One quoted shell word: nothing in the folder's name runs.
        post_ui(um::TypeIntoSession{*session,
                                    cd_here_input(utils::normalize_path_for_os(path, !windows), windows)});
    } else if (id == "open_vscode") {
        utils::open_in_visual_studio_code(path);
    } else if (id == "reveal") {
        utils::reveal_in_file_explorer(path, true);
    } else if (id == "copy_full_path") {
        widgets::set_clipboard_text(utils::normalize_path_for_os(path, !session_windows()));
    } else if (id == "copy_relative_path") {
        const auto* w = model.find_window(window);
        const auto* tab = w ? w->active_tab_info() : nullptr;
        // Without a window, an active tab or a repository there is no root, and the helper is
        // given an empty optional.
        widgets::set_clipboard_text(relative_path_text(path, tab ? tab->git_repo_root : std::nullopt));
    } else if (id == "search") {
        if (on_search_in_folder) on_search_in_folder(path);
    } else if (id == "host_http") {
        if (session) post_ui(um::ExplorerIntent{um::ExplorerHostFolder{*session, path}});
    }
}

// ---- component ---------------------------------------------------------------------------------------

void RecentPanel::register_children() {
    register_child(&filter_button_);
    register_child(&filter_input_);
    filter_input_.register_children();
    filter_input_.on_change = [this] { refilter(); };
    filter_button_.set_click_callback([this] { set_filter_visible(!filter_visible_); });
    // Escape empties the filter and gives up the focus but leaves the field open, unlike the
    // button, which hides it. Other keys pass on.
    filter_input_.key_down_filter = [this](const fw::KeyEvent& e) {
        if (e.key.key != fw::Key::Escape) return EventResult::Bubble;
        filter_input_.set_value("");
        filter_input_.release_focus();
        refilter();
        return EventResult::Consume;
    };
    context_menu_.set_selection_callback([this](const std::string& id) { run_action(id); });
}

void RecentPanel::handle_event(UIEvent& e) {
    if (holds<model_event::RecentProjectsChanged>(e.what)) {
        // With no session the current list stays as it is, since a reload would empty it. The
        // event counts as consumed either way.
        if (active_session()) reload_from_model();
        e.consumed = true;
        return;
    }
    // The menu sees the event first, so a click it consumes does not also press a row beneath it.
    context_menu_.handle_event(e);
    if (!e.consumed) UIComponent::handle_event(e);
}

// Nothing is read from the saved state: the folders belong to the model, so restoring means
// loading them again.
void RecentPanel::restore_state(const fw::SessionPersistState&) {
    reload_from_model();
}

void RecentPanel::arrange(const Rect& rect) {
    if (!visible()) return;
    // Has to come first, because the frames computed below are derived from it.
    set_frame(rect);
    filter_button_.arrange(filter_button_frame());
    filter_input_.arrange(filter_visible_ ? search_box_frame() : Rect{});
    clamp_scroll_offset();
}

void RecentPanel::paint(DrawContext& ctx) {
    const Rect f = frame();
    if (!visible() || f.is_empty()) {
        (void)take_damage();
        return;
    }
    const ThemeColors& c = colors();
    ctx.push_clip(f);
    ctx.set_font(std::nullopt, widgets::metrics().small_font_size, true);
    ctx.set_text_color(c.text_muted);
    ctx.draw_text_ex(i18n::t("recent.title"), Rect{f.x + 12, f.y, f.w - 12, kTitleHeight}, 0);
    filter_button_.paint(ctx);
    const Rect field = filter_input_.frame();
    if (filter_visible_ && !field.is_empty()) {
        filter_input_.paint(ctx);
        ctx.draw_svg_tint(icons::kSearch, Rect{field.x + 8, field.y + (28 - 14) / 2, 14, 14}, c.text_muted);
    }
    const Rect l = list_frame();
    if (l.h > 0) {
        // Rows scrolled partly out of view start above the list, and this clip keeps them from
        // being drawn over the header.
        ctx.push_clip(l);
        if (item_count() == 0) {
            ctx.set_font(std::nullopt, widgets::metrics().font_size, false);
            ctx.set_text_color(c.text_muted);
            // An empty list and a filter that matches nothing get different texts, so the user can
            // tell whether clearing the filter would help.
            ctx.draw_text_ex(i18n::t(items_.empty() ? "recent.empty" : "recent.no_match"),
                             Rect{f.x + 12, l.y + 28 - 14, std::max(0, f.w - 24), 28}, 0);
        } else {
            const bool bar = is_scrollbar_visible();
            // With the bar shown, text stops 12 pixels before its 14-pixel strip; otherwise it
            // stops 12 pixels from the edge.
            const std::int32_t right = f.x + f.w - (bar ? 26 : 12);
            const std::string q = query();
            const std::size_t first = static_cast<std::size_t>(scroll_offset_ / kRowHeight);
            // Only rows in view are drawn. The two extra ones cover those cut at the top and
            // bottom: a list 100 high with 28-pixel rows holds 3 whole ones, but at offset 20
            // parts of 5 are visible.
            const std::size_t last =
                std::min(item_count(), first + static_cast<std::size_t>(l.h / kRowHeight) + 2);
            for (std::size_t i = first; i < last; ++i) {
                const std::int32_t y = l.y + static_cast<std::int32_t>(i) * kRowHeight - scroll_offset_;
                const bool hovered = hovered_row_ == i;
                if (hovered)
                    ctx.fill_rounded_rect(Rect{f.x + 2, y, f.w - 4, kRowHeight},
                                          widgets::metrics().field_radius, c.hover);
                ctx.draw_svg_tint(icons::kFolder, Rect{f.x + 12, y + 7, 14, 14}, c.accent);
                const auto [name, parent] = split_path(items_[filtered_[i]]);
                ctx.set_font(std::nullopt, widgets::metrics().font_size, false);
                const Rect name_box{f.x + 34, y, std::max(0, right - f.x - 34), kRowHeight};
                ctx.push_clip(name_box);
                const std::int32_t drawn = draw_highlighted_text(
                    ctx, display_name(name), q, name_box, hovered ? c.text : c.text_secondary, c.accent);
                ctx.pop_clip();
                // The parent follows the name after a gap of 6 pixels. The width counts clipped
                // text as well, so a name too long for the row pushes this past the right limit
                // and the parent is left out.
                const std::int32_t px = f.x + 40 + drawn;
                if (!parent.empty() && px < right) {
                    ctx.set_font(std::nullopt, widgets::metrics().small_font_size, false);
                    const Rect parent_box{px, y, right - px, kRowHeight};
                    ctx.push_clip(parent_box);
                    draw_highlighted_text(ctx, display_name(parent), q, parent_box, c.text_muted, c.accent);
                    ctx.pop_clip();
                }
            }
            if (bar) {
                ctx.fill_rounded_rect(Rect{f.x + f.w - 7, l.y + 4, 3, l.h - 8},
                                      widgets::metrics().thumb_radius, c.hover);
                ctx.fill_rounded_rect(thumb_rect(), widgets::metrics().thumb_radius, c.border_strong);
            }
        }
        ctx.pop_clip();
    }
    ctx.pop_clip();
    (void)take_damage();
}

// ---- mouse -------------------------------------------------------------------------------------------

EventResult RecentPanel::on_mouse_down(const MouseEvent& e) {
    if (!usable()) return EventResult::Bubble;
    if (filter_visible_ && filter_input_.frame().contains(e.x, e.y)) return filter_input_.on_mouse_down(e);
    if (filter_button_frame().contains(e.x, e.y)) {
        (void)filter_button_.on_mouse_down(e);
        return EventResult::Consume;
    }
    if (is_scrollbar_visible() && scrollbar_hit_test(e.x, e.y)) {
        scrollbar_dragging_ = true;
        set_dragged(true);
        set_scroll_offset_from_y(e.y);
        invalidate();
        return EventResult::Consume;
    }
    // Only the position is stored. Opening waits for the release, because the press may still turn
    // into a drag.
    if (e.button == MouseButton::left() && hit_item(e.x, e.y)) press_ = std::pair{e.x, e.y};
    return EventResult::Consume;
}

EventResult RecentPanel::on_mouse_move(const MouseEvent& e) {
    if (!usable()) return EventResult::Bubble;
    if (filter_visible_) {
        const bool over = filter_input_.frame().contains(e.x, e.y);
        if (over)
            (void)filter_input_.on_mouse_move(e);
        else if (filter_input_.hovered())
            filter_input_.on_mouse_leave();
    }
    filter_button_.set_hovered(filter_button_frame().contains(e.x, e.y));
    if (scrollbar_dragging_) {
        set_scroll_offset_from_y(e.y);
        invalidate();
    } else if (press_ && std::abs(e.x - press_->first) + std::abs(e.y - press_->second) > kDragThreshold) {
        // The distance is the sum of both axes: 3 across and 2 down starts a drag, 2 and 2 does
        // not. Forgetting the press means one drag at most is prepared per press and the release
        // no longer counts as a click.
        press_.reset();
        if (const auto row = hit_item(e.x, e.y)) {
            const std::string path =
                utils::normalize_path_for_os(items_[filtered_[*row]], !session_windows());
            // A path without a last component, such as a root, is shown whole.
            const auto name = utils::last_path_component(path).value_or(path);
            pending_drag_ = FileDragInfo{{FileDragItem{path, name, true}}, std::nullopt};
        }
    }
    const auto hovered = hit_item(e.x, e.y);
    if (hovered != hovered_row_) {
        hovered_row_ = hovered;
        invalidate();
    }
    return EventResult::Handled;
}

EventResult RecentPanel::on_mouse_up(const MouseEvent& e) {
    if (!usable()) return EventResult::Bubble;
    // Read and cleared before the early returns below, so a release over the field or the button
    // leaves no press behind for a later one.
    const bool pressed_here = press_.has_value();
    press_.reset();
    if (filter_visible_ && filter_input_.frame().contains(e.x, e.y)) return filter_input_.on_mouse_up(e);
    if (filter_button_frame().contains(e.x, e.y)) {
        (void)filter_button_.on_mouse_up(e);
        return EventResult::Consume;
    }
    if (scrollbar_dragging_) {
        scrollbar_dragging_ = false;
        set_dragged(false);
        invalidate();
        return EventResult::Consume;
    }
    // A prepared drag still here at the release was not picked up. It is dropped, and the folder
    // is not opened.
    if (pending_drag_) {
        pending_drag_.reset();
        return EventResult::Consume;
    }
    if (const auto row = hit_item(e.x, e.y)) {
        // Copied, because the open callback may lead to a reload that replaces items_.
        const std::string path = items_[filtered_[*row]];
        // A left release opens only if the press began on a row and did not become a drag. The
        // right button needs no recorded press.
        if (e.button == MouseButton::left() && pressed_here) {
            if (on_open) on_open(path);
        } else if (e.button == MouseButton::right()) {
            show_context_menu(path, e.x, e.y);
        }
    }
    return EventResult::Consume;
}

// Clears only the hover marks; a scrollbar drag goes on when the pointer leaves the panel.
void RecentPanel::on_mouse_leave() {
    if (filter_input_.hovered()) filter_input_.on_mouse_leave();
    filter_button_.set_hovered(false);
    if (hovered_row_) {
        hovered_row_.reset();
        invalidate();
    }
}

EventResult RecentPanel::on_mouse_wheel(const WheelEvent& e) {
    if (!usable()) return EventResult::Bubble;
    if (filter_visible_ && filter_input_.frame().contains(e.x, e.y)) return filter_input_.on_mouse_wheel(e);
    // A list that fits has nothing to scroll, so the wheel is left to whatever lies behind the
    // panel.
    if (!is_scrollbar_visible()) return EventResult::Bubble;
    // A positive wheel distance lowers the offset, moving towards the top; the clamp stops it at
    // both ends.
    scroll_offset_ =
        std::clamp(scroll_offset_ - e.wheel_pixels(static_cast<float>(kRowHeight)), 0, max_scroll_offset());
    invalidate();
    return EventResult::Handled;
}

EventResult RecentPanel::on_dnd_enter(const fw::DndInfo& info) {
    return on_dnd_move(info);
}

EventResult RecentPanel::on_dnd_move(const fw::DndInfo& info) {
    if (!usable()) return EventResult::Bubble;
    // Files and other content sit at different indexes, so the kind is tested before either is
    // read. An empty drag is passed on.
    const bool has_data = info.content.is_files() ? !std::get<1>(info.content.content).empty()
                                                  : !std::get<0>(info.content.content).empty();
    return has_data ? EventResult::Consume : EventResult::Bubble;
}

EventResult RecentPanel::on_dnd_drop(const fw::DndInfo& info) {
    if (!usable()) return EventResult::Bubble;
    const auto first = info.content.first_file();
    // Only the first file of a drop is used. Without a file or a handler the drop bubbles, so a
    // parent can still take it.
    if (!first || !on_drop) return EventResult::Bubble;
    on_drop(*first);
    return EventResult::Consume;
}

}  // namespace quarn::app::ui::sidebar
