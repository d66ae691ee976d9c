/*
 * Splits a folder path into a last component and the path above it, and draws the pair as a
 * 24-pixel strip. The texts go through lossy_utf8 when they are set, and paint works only from
 * those stored copies. Painting lets the name take its width first, and the parent gets whatever
 * is left over.
 */
#include "app/ui/search/search_folder_bar.hpp"

#include <algorithm>

#include "core/utf8.hpp"

namespace quarn::app::ui::search {
namespace {

constexpr std::string_view kFolderIcon =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="14" height="14" viewBox="0 0 14 14" fill="none" stroke="currentColor" stroke-width="1.2" stroke-linejoin="round"><path d="M1.5 3.5h4l1 1.5h6v6.5h-11z"/></svg>)";

bool is_separator(char c) {
    return c == '/' || c == '\\';
}

}  // namespace

// Trailing separators go first, but one character is kept so "/" survives. "C:\" is trimmed to
// "C:", which has no separator left, hence the separate drive test; roots return the untrimmed
// path.
std::pair<std::string, std::string> folder_name_and_parent(std::string_view path) {
    std::string_view trimmed = path;
    while (trimmed.size() > 1 && is_separator(trimmed.back()))
        trimmed.remove_suffix(1);
    const auto cut = trimmed.find_last_of("/\\");
    const bool drive_root = trimmed.size() == 2 && trimmed[1] == ':';
    if (cut == std::string_view::npos || cut + 1 >= trimmed.size() || drive_root) {
        // No last component below a separator: a root, or a bare name.
        if (cut == std::string_view::npos && !drive_root) return {std::string(trimmed), std::string()};
        return {std::string(path), std::string()};
    }
    std::string_view parent = trimmed.substr(0, cut);
    if (parent.empty()) parent = trimmed.substr(0, 1);                          // "/usr": the parent is "/"
    if (parent.size() == 2 && parent[1] == ':') parent = trimmed.substr(0, 3);  // "C:\proj": "C:\"
    std::string parent_text(parent);
    // A parent that is not valid UTF-8 is dropped whole, while the name is still returned.
    if (!core::valid_utf8(parent_text)) parent_text.clear();
    return {std::string(trimmed.substr(cut + 1)), std::move(parent_text)};
}

void SearchFolderBar::set_folder(std::string name, std::string parent) {
    name_ = core::lossy_utf8(name);
    parent_ = core::lossy_utf8(parent);
    invalidate();
}

void SearchFolderBar::paint(DrawContext& ctx) {
    const Rect f = frame();
    if (!visible() || f.is_empty()) {
        widgets::finish_paint(*this);
        return;
    }
    const auto& c = colors();
    ctx.draw_line(f.x, f.bottom() - 1, f.right(), f.bottom() - 1, c.border_subtle);
    if (!name_.empty()) {
        ctx.draw_svg_tint(kFolderIcon, Rect{f.x + 8, f.y + (f.h - 14) / 2, 14, 14}, c.text_muted);
        const std::int32_t name_w = widths_.width(ctx, false, name_, widgets::metrics().font_size);
        // The 34 is the 26 pixels up to the text plus 8 kept free at the right; a bar narrower
        // than that shows no text.
        const std::int32_t shown = std::max(std::min(f.w - 34, name_w), 0);
        ctx.push_clip(Rect{f.x + 26, f.y, shown, f.h});
        ctx.set_font(std::nullopt, widgets::metrics().font_size, false);
        ctx.set_text_color(c.text);
        ctx.draw_text_ex(name_, Rect{f.x + 26, f.y, std::max(name_w, 1), f.h}, 0);
        ctx.pop_clip();
        // Needs the 4-pixel gap plus at least one pixel of text. With a width of 200 and a name of
        // 100, 66 remain, so the parent starts at 130 and may use 62.
        const std::int32_t remaining = f.w - 34 - shown;
        if (!parent_.empty() && remaining >= 5) {
            const std::int32_t parent_w =
                widths_.width(ctx, false, parent_, widgets::metrics().caption_font_size);
            const Rect r{f.x + 26 + shown + 4, f.y, std::min(remaining - 4, parent_w), f.h};
            ctx.push_clip(r);
            ctx.set_font(std::nullopt, widgets::metrics().caption_font_size, false);
            ctx.set_text_color(c.text_secondary);
            ctx.draw_text_ex(parent_, Rect{r.x, r.y, std::max(parent_w, 1), r.h}, 0);
            ctx.pop_clip();
        }
    }
    widgets::finish_paint(*this);
}

}  // namespace quarn::app::ui::search
