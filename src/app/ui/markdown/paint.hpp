#pragma once
// Painting a markdown layout, and recording while painting what pointer handling needs: the window
// rectangle and character map of every visible run of text, every link, every code block (for its
// copy button) and every diagram (for zoom and pan). Only what meets the owner's visible band is
// painted or recorded, so hit-testing always works on what is on screen.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "app/ui/markdown/code_highlight.hpp"  // first: see there
#include "app/ui/markdown/diagram_bridge.hpp"
#include "app/ui/markdown/layout.hpp"
#include "app/ui/markdown/parser.hpp"
#include "app/widgets/theme/theme.hpp"
#include "ui/draw_context.hpp"

namespace quarn::app::ui::markdown {

struct Frag {
    CharMap char_map;
    std::size_t start = 0, end = 0;  // text positions of the run
    quarn::ui::Rect rect;
};

struct LinkRegion {
    std::string url;
    std::optional<std::string> anchor;  // for "#" targets: the anchor made from the link's own text
    std::size_t link_id = 0;            // the span's start: one identity across wrapped lines
    quarn::ui::Rect rect;
};

struct CodeRegion {
    quarn::ui::Rect rect;
    std::size_t offset = 0;
};

// The pointer as diagram controls see it: absent, at a window point, or static (no diagram
// interaction at all: no viewports, controls or regions).
struct PointerStatic {};
using PaintPointer = std::variant<std::monostate, std::pair<std::int32_t, std::int32_t>, PointerStatic>;

struct MarkdownPaint {
    std::optional<std::pair<std::size_t, std::size_t>> selection;  // start <= end
    std::optional<std::size_t> hovered_link;
    std::map<std::pair<float, int>, std::pair<std::int32_t, std::int32_t>> metrics;  // (size, style)
    std::map<DiagramKey, DiagramViewport>* viewports = nullptr;
    std::vector<DiagramRegion>* diagram_regions = nullptr;
    std::uint64_t owner = 0;
    PaintPointer pointer;
    std::vector<Frag>* frags = nullptr;
    std::vector<CodeRegion>* code_regions = nullptr;
    std::vector<LinkRegion>* link_regions = nullptr;
    std::string font;
    MarkdownStyle style;
    float size = 12;
    std::int32_t clip_top = 0, clip_bottom = 0;
    std::int32_t origin_x = 0, origin_y = 0;
};

// Draws node i with block i, for i below the smaller count.
void draw_layout(quarn::ui::DrawContext& ctx, const std::vector<Node>& nodes,
                 const std::vector<Block>& blocks, const widgets::ThemeColors& colors, MarkdownPaint& paint);

// The selected part of one run in window x, or none.
std::optional<std::pair<std::int32_t, std::int32_t>> sel_px_range(const Seg& seg, std::int32_t seg_x,
                                                                  const MarkdownPaint& paint);

enum class DiagramControl : std::uint8_t { ZoomOut, ZoomIn, Fit };
// The top left of a diagram's control panel: in its band above the picture, or in the corner of the
// picture where nothing is drawn, within the visible part.
std::int32_t diagram_panel_top(const DiagramRegion& region);
std::int32_t diagram_panel_left(const DiagramRegion& region);
quarn::ui::Rect diagram_control_rect(const DiagramRegion& region, DiagramControl control);
std::optional<DiagramControl> diagram_control_at(const DiagramRegion& region, std::int32_t x, std::int32_t y);

// The text position nearest to a point over the recorded runs (dragging), and the position of the
// character under a point (double clicks, the context menu).
std::size_t hit_test_doc(const std::vector<Frag>& frags, std::string_view doc, std::int32_t x,
                         std::int32_t y);
std::size_t hit_test_doc_char(const std::vector<Frag>& frags, std::string_view doc, std::int32_t x,
                              std::int32_t y);
// The word around a text position: a CJK character alone, a run of word characters, or one other
// character.
std::pair<std::size_t, std::size_t> word_at(std::string_view doc, std::size_t position);
// The visual row of runs nearest to y: from its smallest start to its largest end.
std::optional<std::pair<std::size_t, std::size_t>> row_at(const std::vector<Frag>& frags, std::int32_t y);

}  // namespace quarn::app::ui::markdown
