#pragma once
// Markdown blocks laid out for one width, font family and size: positioned lines of styled runs, code
// blocks with syntax colours, tables with fitted columns, diagrams, rules and heading anchors. Every
// owner (the preview, chat, the commit tip, the translation tip) keeps its last layout and builds a new
// one only when the width, family or size changes. Text positions are byte offsets into `doc_text`.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "app/ui/markdown/code_highlight.hpp"  // first: see there
#include "app/ui/markdown/diagram_bridge.hpp"
#include "app/ui/markdown/parser.hpp"
#include "app/widgets/theme/highlight_style.hpp"
#include "ui/draw_context.hpp"

namespace quarn::app::ui::markdown {

// Font styles of the renderer: 0 regular, 1 bold, 2 italic, 3 bold italic.
enum class FontStyle : std::uint8_t { Regular = 0, Bold = 1, Italic = 2, BoldItalic = 3 };
// Sets the context's font in a style.
void set_font_style(quarn::ui::DrawContext& ctx, quarn::ui::FontFamily family, float size, FontStyle style);

struct MarkdownStyle {
    std::array<float, 6> heading_scale{1, 1, 1, 1, 1, 1};
    std::int32_t bottom_pad = 0;
    std::int32_t block_gap = 0;
    std::int32_t list_gap = 0;
    std::int32_t list_indent = 0;
    std::int32_t code_pad = 0;
    std::int32_t code_left = 0;
    float code_scale = 1;
    float line_height = 1;
    float list_line_height = 1;
    float code_line_height = 1;
    std::int32_t cell_pad_x = 0;
    std::int32_t cell_pad_y = 0;
    // A band above a diagram's picture for its zoom controls when they would cover some of it in every
    // corner.
    std::int32_t diagram_controls = 0;
};

// The values the editor's preview uses.
MarkdownStyle preview_style();

// (text position, x): the position before the first character at x 0, then after each character.
using CharMap = std::vector<std::pair<std::size_t, std::int32_t>>;

struct Seg {
    std::string text;
    CharMap char_map;
    std::size_t span = 0;        // index of the source span in the block's span list
    std::size_t offset = 0;      // text position of the first byte
    std::size_t span_start = 0;  // text position where the span begins: a link's identity across lines
    std::int32_t x = 0;
    std::int32_t width = 0;
    std::optional<widgets::HighlightStyle> kind;  // code runs only
};

struct Line {
    std::vector<Seg> segs;
    std::int32_t y = 0;
    std::int32_t baseline = 0;
    std::int32_t height = 0;
};

struct AnchorRegion {
    std::string id;
    std::int32_t y = 0;
};

struct CellNode {
    std::vector<Line> lines;
    std::int32_t x = 0;
    std::int32_t width = 0;
};

struct RowNode {
    std::vector<CellNode> cells;
    std::optional<std::int32_t> separator;  // y of a one-pixel rule above the row
    std::int32_t y = 0;
    std::int32_t height = 0;
    bool header = false;
};

struct Node;

struct HeadingShape {
    std::vector<Line> lines;
    bool underline = false;
    std::int32_t underline_y = 0;
    std::int32_t width = 0;
    float size = 0;
};
struct TextShape {
    std::vector<Line> lines;
};
struct CodeShape {
    std::string text;
    std::vector<Line> lines;
    // A line above the code in the secondary colour: why a diagram block shows its source.
    std::string note;
    std::int32_t note_x = 0;
    std::int32_t note_y = 0;
    std::int32_t note_h = 0;
    std::size_t offset = 0;  // text position of the block, also its identity
    std::int32_t width = 0;
    std::int32_t height = 0;
};
struct DiagramShape {
    std::string source;
    std::shared_ptr<const DiagramModel> model;
    std::size_t offset = 0;
    std::int32_t dx = 0;
    std::int32_t pad = 0;
    std::int32_t controls = 0;                       // the controls' band between the top pad and the picture
    DiagramCorner corner = DiagramCorner::TopRight;  // where the controls sit
    std::int32_t width = 0;
    std::int32_t height = 0;
};
struct QuoteShape {
    std::vector<Node> children;
    std::int32_t height = 1;
};
struct ListItemShape {
    std::vector<Line> lines;
    std::optional<std::string> marker;  // "N." for ordered items
    std::int32_t bullet_x = 0;
    std::int32_t bullet_y = 0;
    std::uint32_t depth = 0;  // level capped at 3: the bullet's form
    std::int32_t marker_x = 0;
};
struct RuleShape {
    std::int32_t width = 0;
};
struct TableShape {
    std::vector<RowNode> rows;
    std::int32_t width = 0;
};

using Shape = std::variant<HeadingShape, TextShape, CodeShape, DiagramShape, QuoteShape, ListItemShape,
                           RuleShape, TableShape>;

struct Node {
    Shape shape;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t bottom = 0;
};

struct Layout {
    std::vector<AnchorRegion> anchors;
    std::vector<Node> nodes;
    std::string font;
    std::uint32_t width = 0;
    float size = 0;
    // The whole height once complete(); before, an estimate from the blocks laid out so far.
    std::int32_t height = 0;
    // Until complete(), laid out down to some y: the top-level blocks from `next_block` on are still
    // to come, starting at `next_y` and text position `next_pos`.
    std::size_t next_block = 0;
    std::int32_t next_y = 0;
    std::size_t next_pos = 0;
    bool done = false;
    bool complete() const { return done; }
    // Some diagram block shows its source until the diagram worker has laid it out; the owner builds
    // the layout again once diagram_results_ready() has moved past `diagrams_seen`.
    bool diagrams_pending = false;
    std::uint64_t diagrams_seen = 0;
    bool diagrams_arrived() const { return diagrams_pending && diagram_results_ready() != diagrams_seen; }

    // The right-most x of any content; 0 for an empty layout. Tips size their pop-ups with it.
    std::int32_t content_extent() const;
    // The text of the code block (or the source of the diagram) at a text position.
    std::optional<std::string> code_text(std::size_t offset) const;
};

// With `until`, only the top-level blocks that start above that y: extend_layout() lays out more of the
// same blocks later.
Layout build_layout(quarn::ui::DrawContext& ctx, const std::vector<Block>& blocks, std::uint32_t width,
                    std::string_view font, const MarkdownStyle& style, float size,
                    std::optional<std::int32_t> until = std::nullopt);
// Lays out the next blocks of `blocks` (those `layout` was built from) that start above `until` (all
// without it).
void extend_layout(quarn::ui::DrawContext& ctx, Layout& layout, const std::vector<Block>& blocks,
                   const MarkdownStyle& style, std::optional<std::int32_t> until = std::nullopt);

std::string heading_anchor(std::string_view text);
// The break opportunities of one line of text.
std::vector<std::string_view> line_tokens(std::string_view line);
// (ascent, descent) of the context's current font, from "Mg".
std::pair<std::int32_t, std::int32_t> font_metrics(const quarn::ui::DrawContext& ctx);
CharMap char_map_for(const quarn::ui::DrawContext& ctx, std::string_view text, std::size_t position,
                     std::int32_t width);
// The x of an exact position in the map; the last entry's x for a position not in it.
std::int32_t char_map_x(const CharMap& map, std::size_t position);
std::size_t floor_char_boundary(std::string_view text, std::size_t index);
// CJK ideographs, kana and hangul: each is a word of its own.
bool is_cjk(char32_t c);

}  // namespace quarn::app::ui::markdown
