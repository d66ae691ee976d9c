/*
 * Turns a path into a title that fits its frame and reports clicks on it. Painting calls layout,
 * which splits the path, measures the bold name first and gives the folder what room remains.
 * Layout also stores the drawn width, which the hover background and the owner's popup use, so
 * both reflect the last layout. Presses and releases are paired through the pressed flag before a
 * callback runs.
 */
#include "app/ui/editor/editor_title.hpp"

#include <algorithm>

#include "app/widgets/paint_util.hpp"
#include "app/widgets/theme/style.hpp"
#include "ui/draw_context.hpp"

namespace quarn::app::ui::editor {

namespace {

constexpr std::string_view kSeparator = " \xC2\xB7 ";  // " · "

}  // namespace

// Empty parts are dropped, so doubled, leading and trailing separators leave no trace:
// "/home/work/a.txt" gives "a.txt" and {"home", "work"}. A path with no parts gives an empty name
// and folder.
std::pair<std::string, std::vector<std::string>> split_path(std::string_view path) {
    std::vector<std::string> parts;
    std::string part;
    for (const char c : path) {
        if (c == '/' || c == '\\') {
            if (!part.empty()) parts.push_back(std::move(part));
            // The string may just have been moved from; clear puts it back into a known state.
            part.clear();
        } else {
            part += c;
        }
    }
    if (!part.empty()) parts.push_back(std::move(part));
    if (parts.empty()) return {};
    std::string name = std::move(parts.back());
    parts.pop_back();
    return {std::move(name), std::move(parts)};
}

// For {"home", "work", "src"} the tries are "home/work/src", then "…/src" and "…/work/src",
// keeping the last one that fits. Room may be negative when the name alone overfills the frame.
std::string fit_folder(const std::vector<std::string>& parts, float room,
                       const std::function<float(std::string_view)>& width) {
    if (parts.empty() || room < 1.0f) return {};
    std::string whole;
    for (const auto& p : parts) {
        if (!whole.empty()) whole += '/';
        whole += p;
    }
    if (width(whole) <= room) return whole;
    std::string best;
    std::string tail;
    for (std::size_t k = 1; k < parts.size(); ++k) {
        tail = parts[parts.size() - k] + (tail.empty() ? "" : "/" + tail);
        const std::string candidate = "\xE2\x80\xA6/" + tail;
        // Candidates grow with each part, so the first one that is too wide ends the search.
        if (width(candidate) > room) break;
        best = candidate;
    }
    return best.empty() ? parts.back() : best;
}

void EditorTitle::set_path(std::string path) {
    if (path == path_) return;
    path_ = std::move(path);
    invalidate();
}

void EditorTitle::set_modified(bool modified) {
    if (modified == modified_) return;
    modified_ = modified;
    invalidate();
}

fw::Rect EditorTitle::hover_bg_rect() const {
    const fw::Rect f = frame();
    // Six pixels of padding on both sides of the text, capped at the frame width: x 36 and a drawn
    // width of 180 give x 30 and width 192.
    return fw::Rect{f.x - 6, f.y + 2, std::min(f.w, drawn_width_ + 12), f.h - 4};
}

std::pair<std::string, std::string> EditorTitle::layout(std::int32_t w) {
    auto [name, folder] = split_path(path_);
    const float name_w =
        static_cast<float>(widgets::measure_text_width(name, widgets::metrics().font_size, true));
    const auto regular = [](std::string_view s) {
        return static_cast<float>(widgets::measure_text_width(s, widgets::metrics().font_size));
    };
    const float sep_w = regular(kSeparator);
    const std::string shown = fit_folder(folder, static_cast<float>(w) - name_w - sep_w, regular);
    // The separator counts only when a folder is shown next to the name.
    drawn_width_ = static_cast<std::int32_t>(name_w + (shown.empty() ? 0.0f : sep_w + regular(shown)));
    return {std::move(name), shown};
}

void EditorTitle::paint(fw::DrawContext& ctx) {
    const fw::Rect f = frame();
    if (f.w <= 0 || f.h <= 0) {
        widgets::finish_paint(*this);
        return;
    }
    const auto& c = widgets::colors();
    // Has to run before hover_bg_rect, which reads the drawn width stored here.
    const auto [name, folder] = layout(f.w);
    if (hovered()) ctx.fill_rounded_rect(hover_bg_rect(), widgets::metrics().field_radius, c.hover);
    ctx.push_clip(f);
    const fw::Color color = modified_ ? c.accent : c.text;
    ctx.set_font(std::nullopt, widgets::metrics().font_size, true);
    const std::int32_t name_w = widgets::text_width(ctx, name, widgets::metrics().font_size, true);
    // The box may be wider than the frame for a long name; the clip pushed above cuts it at the
    // frame's edge.
    ctx.draw_text_run(name, fw::Rect{f.x, f.y, std::max(f.w, name_w), f.h}, color);
    if (!folder.empty()) {
        ctx.set_font(std::nullopt, widgets::metrics().font_size, false);
        const std::string rest = std::string(kSeparator) + folder;
        ctx.draw_text_run(rest, fw::Rect{f.x + name_w, f.y, std::max(f.w - name_w, 1), f.h}, color);
    }
    ctx.pop_clip();
    widgets::finish_paint(*this);
}

fw::EventResult EditorTitle::on_mouse_down(const fw::MouseEvent& e) {
    if (!frame().contains(e.x, e.y)) return fw::EventResult::Bubble;
    set_pressed(true);
    return fw::EventResult::Consume;
}

fw::EventResult EditorTitle::on_mouse_up(const fw::MouseEvent& e) {
    const bool was = pressed();
    // Cleared before the checks, so a release outside the title ends the press without running a
    // callback.
    set_pressed(false);
    if (!was || !frame().contains(e.x, e.y)) return fw::EventResult::Bubble;
    if (e.button == fw::MouseButton::right()) {
        if (on_context_menu) on_context_menu(e.x, e.y);
    } else if (e.button == fw::MouseButton::left()) {
        if (on_click) on_click();
    }
    return fw::EventResult::Consume;
}

void EditorTitle::on_mouse_enter() {
    set_hovered(true);
    invalidate();
}

void EditorTitle::on_mouse_leave() {
    set_hovered(false);
    invalidate();
}

}  // namespace quarn::app::ui::editor
