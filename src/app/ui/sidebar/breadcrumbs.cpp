#include "app/ui/sidebar/breadcrumbs.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "app/i18n/i18n.hpp"
#include "app/platform/desktop.hpp"
#include "app/ui/post.hpp"
#include "app/ui/sidebar/file_list_actions.hpp"
#include "app/ui/sidebar/file_list_rows.hpp"
#include "app/widgets/clipboard.hpp"
#include "ui/utf8.hpp"

namespace quarn::app::ui::sidebar {

namespace {

constexpr std::int32_t kLeftPad = 12;

std::int32_t text_width(DrawContext& ctx, std::string_view text) {
    return static_cast<std::int32_t>(std::ceil(ctx.measure_text(text).width));
}

std::vector<std::string_view> split_parts(std::string_view path, char sep) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        const auto end = path.find(sep, start);
        const auto part =
            path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (!part.empty()) parts.push_back(part);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return parts;
}

LayoutItem segment_item(std::size_t index, std::string label, std::int32_t x, std::int32_t width) {
    return LayoutItem{LayoutItem::Kind::Segment, index, std::move(label), x, width};
}

const app_state::TabInfo* active_tab(WindowId window) {
    const auto* w = ui::model().find_window(window);
    return w ? w->active_tab_info() : nullptr;
}

}  // namespace

std::vector<BreadcrumbSegment> breadcrumb_segments(std::string_view path, bool windows) {
    std::vector<BreadcrumbSegment> out;
    if (windows) {
        std::string p(path);
        std::replace(p.begin(), p.end(), '/', '\\');
        const auto parts = split_parts(p, '\\');
        if (parts.empty()) return {BreadcrumbSegment{std::string(i18n::t("breadcrumbs.drives")), ""}};
        std::string acc;
        for (std::size_t i = 0; i < parts.size(); ++i) {
            const auto part = parts[i];
            if (i == 0 && part.size() == 2 && std::isalpha(static_cast<unsigned char>(part[0])) &&
                part[1] == ':') {
                acc = std::string(part) + "\\";
            } else {
                if (acc.empty() || acc.back() != '\\') acc += '\\';
                acc += part;
            }
            out.push_back({display_name(part), acc});
        }
        return out;
    }
    out.push_back({"/", "/"});
    if (path.empty() || path == "/") return out;
    std::string acc;
    for (const auto part : split_parts(path, '/')) {
        acc += '/';
        acc += part;
        out.push_back({display_name(part), acc});
    }
    return out;
}

std::string truncate_label(DrawContext& ctx, std::string_view label, std::int32_t max_width) {
    if (text_width(ctx, label) <= max_width) return std::string(label);
    const std::int32_t ellipsis = text_width(ctx, "..");
    if (ellipsis >= max_width) return "..";
    // Widths grow with the prefix: find the longest prefix that fits by halving, over character
    // boundaries, so that a long name costs a few measurements and no character is ever cut.
    std::vector<std::size_t> ends;
    for (std::size_t pos = 0; pos < label.size();) {
        (void)::quarn::ui::next_code_point(label, pos);
        ends.push_back(pos);
    }
    std::size_t lo = 0, hi = ends.size();  // lo characters fit; hi is an upper bound
    while (lo < hi) {
        const std::size_t mid = (lo + hi + 1) / 2;
        if (text_width(ctx, label.substr(0, ends[mid - 1])) <= max_width - ellipsis) {
            lo = mid;
        } else {
            hi = mid - 1;
        }
    }
    if (lo == 0) return "..";
    return std::string(label.substr(0, ends[lo - 1])) + "..";
}

std::vector<LayoutItem> compute_layout(DrawContext& ctx, const std::vector<BreadcrumbSegment>& segments,
                                       const Rect& frame, bool show_nail_button) {
    std::vector<LayoutItem> items;
    if (segments.empty()) return items;
    const std::int32_t available = frame.w - (show_nail_button ? 40 : 16);
    if (available <= 0) return items;
    ctx.set_font(std::nullopt, widgets::metrics().small_font_size, false);
    const std::int32_t gap = text_width(ctx, "|") + 2;
    std::vector<std::int32_t> widths;
    std::int64_t total = 0;
    for (const auto& s : segments) {
        widths.push_back(text_width(ctx, s.label));
        total += widths.back();
    }
    const std::size_t n = segments.size();
    total += static_cast<std::int64_t>(n - 1) * gap;
    std::int32_t x = frame.x + kLeftPad;
    if (n <= 2 || total <= available) {
        for (std::size_t i = 0; i < n; ++i) {
            const std::int32_t w = widths[i] + (i + 1 < n ? gap : 0);
            items.push_back(segment_item(i, segments[i].label, x, w));
            x += w;
        }
        return items;
    }
    const std::int32_t ellipsis = text_width(ctx, "..") + gap;
    const std::int32_t head = widths[0] + gap + ellipsis;
    auto shortened_last = [&](std::int32_t room, std::int32_t at) {
        std::string label = truncate_label(ctx, segments[n - 1].label, room);
        const std::int32_t w = text_width(ctx, label);
        items.push_back(segment_item(n - 1, std::move(label), at, w));
    };
    if (available < head) {
        shortened_last(available, x);
        return items;
    }
    std::int64_t taken = 0;
    std::size_t first_kept = n;
    for (std::size_t i = n - 1; i >= 2; --i) {
        const std::int64_t cost = widths[i] + (i + 1 < n ? gap : 0);
        if (head + taken + cost > available) break;
        taken += cost;
        first_kept = i;
    }
    // The root and the ellipsis lead a collapsed row; the second segment is always behind the ellipsis.
    const std::int32_t rest = available - head;
    if (first_kept == n && rest < 1) {
        shortened_last(available, x);
        return items;
    }
    items.push_back(segment_item(0, segments[0].label, x, widths[0] + gap));
    x += widths[0] + gap;
    items.push_back(LayoutItem{LayoutItem::Kind::Ellipsis, 0, "..", x, ellipsis});
    x += ellipsis;
    if (first_kept == n) {
        shortened_last(rest, x);
        return items;
    }
    for (std::size_t i = first_kept; i < n; ++i) {
        const std::int32_t w = widths[i] + (i + 1 < n ? gap : 0);
        items.push_back(segment_item(i, segments[i].label, x, w));
        x += w;
    }
    return items;
}

// ---- the component ---------------------------------------------------------------------------------

Breadcrumbs::Breadcrumbs() {
    context_menu_.set_selection_callback([this](const std::string& id) { run_menu_action(id); });
}

void Breadcrumbs::set_path(std::string path) {
    path_ = std::move(path);
    invalidate();
}

void Breadcrumbs::set_nail_mode(bool pinned) {
    nail_mode_ = pinned;
    invalidate();
}

void Breadcrumbs::set_show_nail_button(bool shown) {
    show_nail_button_ = shown;
    invalidate();
}

bool Breadcrumbs::windows_paths() const {
    const WindowId window = state().window_id;
    return window != WindowId::none() && ui::model().find_window(window) &&
           ui::model().explorer_uses_windows_paths(window);
}

std::vector<BreadcrumbSegment> Breadcrumbs::segments() const {
    return breadcrumb_segments(path_, windows_paths());
}

std::vector<LayoutItem> Breadcrumbs::compute_layout() const {
    DrawContext ctx = DrawContext::new_measuring();
    return sidebar::compute_layout(ctx, segments(), frame(), show_nail_button_);
}

std::optional<std::size_t> Breadcrumbs::hit_segment(std::int32_t x) const {
    for (const auto& item : compute_layout()) {
        if (x < item.x || x >= item.x + item.width) continue;
        if (item.kind == LayoutItem::Kind::Ellipsis) return std::nullopt;
        return item.index;
    }
    return std::nullopt;
}

Rect Breadcrumbs::nail_button_rect() const {
    const Rect f = frame();
    return Rect{f.x + f.w - 24, f.y + (f.h - 20) / 2, 20, 20};
}

bool Breadcrumbs::hit_nail_button(std::int32_t x, std::int32_t y) const {
    if (!show_nail_button_) return false;
    const Rect f = frame();
    const std::int32_t top = f.y + (f.h - 20) / 2;
    return x >= f.x + f.w - 24 && x < f.x + f.w - 4 && y >= top && y < top + 20;
}

EventResult Breadcrumbs::on_mouse_up(const MouseEvent& e) {
    if (e.button != MouseButton::left()) return EventResult::Bubble;
    if (hit_nail_button(e.x, e.y)) {
        nail_mode_ = !nail_mode_;
        if (on_nail_toggle) on_nail_toggle(nail_mode_);
        invalidate();
        return EventResult::Consume;
    }
    const auto index = hit_segment(e.x);
    const auto segs = segments();
    if (!index || *index >= segs.size()) return EventResult::Consume;
    const std::string target = segs[*index].path;
    pending_navigate_ = target;
    if (nail_mode_) {
        nail_mode_ = false;
        if (on_nail_toggle) on_nail_toggle(false);
    }
    if (on_navigate) on_navigate(target);
    invalidate();
    return EventResult::Consume;
}

EventResult Breadcrumbs::on_mouse_down(const MouseEvent& e) {
    if (e.button != MouseButton::right() || hit_nail_button(e.x, e.y)) return EventResult::Bubble;
    const auto index = hit_segment(e.x);
    const auto segs = segments();
    if (!index || *index >= segs.size()) return EventResult::Bubble;
    const std::string& target = segs[*index].path;
    if (target.empty()) return EventResult::Consume;
    const WindowId window = state().window_id;
    const auto& model = ui::model();
    const auto session = model.active_session_id_for_window(window);
    const auto* info = session ? model.session_info(*session) : nullptr;
    context_menu_.clear_items();
    for (auto& entry : breadcrumb_menu_entries(target, model.session_is_local_for_window(window),
                                               info && info->app.name.empty())) {
        if (entry.is_separator()) {
            context_menu_.add_separator();
        } else {
            context_menu_.add_item(std::move(*entry.item));
        }
    }
    context_target_ = target;
    context_menu_.show(window, e.x, e.y);
    return EventResult::Consume;
}

void Breadcrumbs::run_menu_action(const std::string& id) {
    if (!context_target_) return;
    const std::string path = *context_target_;
    const WindowId window = state().window_id;
    const auto& model = ui::model();
    const auto* tab = active_tab(window);
    if (id == "copy_full_path") {
        widgets::set_clipboard_text(path);
    } else if (id == "copy_relative_path") {
        widgets::set_clipboard_text(relative_path_text(path, tab ? tab->git_repo_root : std::nullopt));
    } else if (id == "open_vscode") {
        utils::open_in_visual_studio_code(path);
    } else if (id == "reveal") {
        utils::reveal_in_file_explorer(path, true);
    } else if (id == "search") {
        if (on_search_in_folder) on_search_in_folder(path);
    } else if (id == "cd_here") {
        const auto session = model.active_session_id_for_window(window);
        const auto* info = session ? model.session_info(*session) : nullptr;
        if (!info || !info->app.name.empty()) return;
        const bool windows =
            info->runtime_os ? *info->runtime_os == core::SessionTerminalOs::Windows : windows_paths();
        post_ui(app_state::ui_message::TypeIntoSession{*session, cd_here_input(path, windows)});
    } else if (id == "host_http") {
        if (const auto session = model.active_session_id_for_window(window))
            post_ui(app_state::ui_message::ExplorerIntent{
                app_state::ui_message::ExplorerHostFolder{*session, path}});
    }
}

EventResult Breadcrumbs::on_mouse_move(const MouseEvent& e) {
    const auto before_segment = hovered_segment_;
    const bool before_nail = nail_hovered_;
    if (hit_nail_button(e.x, e.y)) {
        nail_hovered_ = true;
        hovered_segment_.reset();
    } else {
        nail_hovered_ = false;
        hovered_segment_ = hit_segment(e.x);
    }
    if (before_segment != hovered_segment_ || before_nail != nail_hovered_) invalidate();
    return EventResult::Handled;
}

void Breadcrumbs::on_mouse_leave() {
    const bool was = hovered_segment_ || nail_hovered_;
    hovered_segment_.reset();
    nail_hovered_ = false;
    if (was) invalidate();
}

std::string Breadcrumbs::tooltip_text() const {
    if (!show_nail_button_ || !nail_hovered_) return {};
    return std::string(i18n::t(nail_mode_ ? "explorer.unpin_tree" : "explorer.pin_tree"));
}

Rect Breadcrumbs::tooltip_anchor() const {
    return nail_hovered_ ? nail_button_rect() : UIComponent::tooltip_anchor();
}

void Breadcrumbs::paint(DrawContext& ctx) {
    const Rect f = frame();
    if (f.w <= 0 || f.h <= 0) return;
    const ThemeColors& c = colors();
    ctx.push_clip(f);
    ctx.fill_rect(Rect{f.x, f.y + f.h - 1, f.w, 1}, c.border);
    const auto segs = segments();
    const auto items = sidebar::compute_layout(ctx, segs, f, show_nail_button_);
    ctx.set_font(std::nullopt, widgets::metrics().small_font_size, false);
    for (std::size_t i = 0; i < items.size(); ++i) {
        const auto& item = items[i];
        const std::int32_t label_w = static_cast<std::int32_t>(std::ceil(ctx.measure_text(item.label).width));
        Color color = c.text_muted;
        if (item.kind == LayoutItem::Kind::Segment) {
            const bool last = item.index + 1 == segs.size();
            if (last) {
                color = c.text;
            } else if (hovered_segment_ == item.index) {
                ctx.fill_rounded_rect(Rect{item.x - 2, f.y + 2, label_w + 4, f.h - 4},
                                      widgets::metrics().thumb_radius, c.hover);
            }
        }
        ctx.set_text_color(color);
        ctx.draw_text_ex(item.label, Rect{item.x, f.y, label_w, f.h}, 0);
        if (i + 1 < items.size()) {
            ctx.set_text_color(c.text_muted);
            ctx.draw_text_ex("|", Rect{item.x + label_w + 1, f.y, item.width, f.h}, 0);
        }
    }
    if (show_nail_button_) {
        const Rect b = nail_button_rect();
        if (nail_hovered_) ctx.fill_rounded_rect(b, widgets::metrics().thumb_radius, c.hover);
        const Rect icon{b.x + 4, b.y + 4, 12, 12};
        if (nail_mode_) {
            ctx.draw_svg_tint(icons::kPin, icon, c.accent);
        } else {
            ctx.draw_svg_tint(icons::kPinTilted, icon, nail_hovered_ ? c.text : c.text_muted);
        }
    }
    ctx.pop_clip();
    (void)take_damage();
}

void Breadcrumbs::follow_tab(bool restoring) {
    const WindowId window = state().window_id;
    const auto* tab = active_tab(window);
    if (!tab) return;
    const auto& model = ui::model();
    std::string path;
    if (restoring && tab->explorer_nailed) {
        path = tab->explorer_root.value_or("/");
    } else if (!tab->explorer_path.empty()) {
        path = tab->explorer_path;
    } else if (const auto session = model.active_session_id_for_window(window)) {
        path = model.session_viewing_or_working_path(*session);
    }
    if (restoring || !tab->explorer_nailed) set_path(std::move(path));
    set_nail_mode(tab->explorer_nailed);
}

void Breadcrumbs::handle_event(UIEvent& e) {
    if (show_nail_button_ && holds<model_event::FileExplorerChanged>(e.what)) follow_tab(false);
    context_menu_.handle_event(e);
}

void Breadcrumbs::restore_state(const fw::SessionPersistState&) {
    if (show_nail_button_) follow_tab(true);
}

}  // namespace quarn::app::ui::sidebar
