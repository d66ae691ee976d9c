#include "app/ui/markdown/tip_layout.hpp"

#include <utility>
#include <vector>

#include "app/ui/markdown/layout.hpp"
#include "app/ui/markdown/paint.hpp"
#include "app/ui/markdown/parser.hpp"
#include "ui/draw_context.hpp"

namespace quarn::app::ui::markdown {
namespace {

struct TipContent {
    std::vector<Block> blocks;
    Layout layout;
};

class MarkdownTipLayout final : public widgets::TipTextLayout {
public:
    widgets::TipLayout build(quarn::ui::DrawContext& ctx, const std::string& text, std::int32_t width,
                             float font_size) override {
        auto content = std::make_shared<TipContent>();
        content->blocks = parse(text);
        if (content->blocks.empty()) content->blocks.emplace_back(ParagraphBlock{});
        content->layout = build_layout(ctx, content->blocks, static_cast<std::uint32_t>(std::max(width, 1)),
                                       quarn::ui::ui_font(), tip_style(), font_size);
        widgets::TipLayout out;
        out.width = static_cast<std::int32_t>(content->layout.width);
        out.extent = content->layout.content_extent();
        out.height = content->layout.height;
        out.content = std::move(content);
        return out;
    }

    void draw(quarn::ui::DrawContext& ctx, const widgets::TipLayout& layout,
              const widgets::ThemeColors& colors, std::int32_t visible_top, std::int32_t visible_bottom,
              std::int32_t left, std::int32_t top) override {
        const auto* content = static_cast<const TipContent*>(layout.content.get());
        if (!content) return;
        MarkdownPaint paint;
        paint.pointer = PointerStatic{};
        paint.font = content->layout.font;
        paint.style = tip_style();
        paint.size = content->layout.size;
        paint.clip_top = visible_top;
        paint.clip_bottom = visible_bottom;
        paint.origin_x = left;
        paint.origin_y = top;
        draw_layout(ctx, content->layout.nodes, content->blocks, colors, paint);
    }
};

}  // namespace

MarkdownStyle tip_style() {
    MarkdownStyle s = preview_style();
    s.bottom_pad = 0;
    s.diagram_controls = 0;  // tips are never zoomed
    return s;
}

std::shared_ptr<widgets::TipTextLayout> markdown_tip_layout() {
    return std::make_shared<MarkdownTipLayout>();
}

}  // namespace quarn::app::ui::markdown
