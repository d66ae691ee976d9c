#pragma once
// The bridge from a diagram block's text to something the markdown painter draws: parse and lay out
// with the diagram engine, convert the positioned picture into a flat list of primitives in unscaled
// diagram pixels, cache the result by source text, and keep each diagram's zoom and pan.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "app/widgets/theme/theme.hpp"
#include "mermaid/output/layout.hpp"
#include "ui/draw_context.hpp"

namespace quarn::app::ui::markdown {

using quarn::ui::Color;
using quarn::ui::PointF;

// A theme role resolved when painting, or a colour of its own.
struct DiagramColor {
    enum Tag : std::uint8_t { NodeFill, NodeStroke, NodeText, Band, Divider, Label, Ink, EdgeLabel, Rgba };
    Tag tag = NodeFill;
    Color rgba{};

    static constexpr DiagramColor role(Tag t) { return DiagramColor{t, {}}; }
    static constexpr DiagramColor own(Color c) { return DiagramColor{Rgba, c}; }
    Color resolve(const widgets::ThemeColors& theme) const;
    friend bool operator==(const DiagramColor&, const DiagramColor&) = default;
};

struct PrimRect {
    float x = 0, y = 0, w = 0, h = 0, radius = 0;
    std::optional<DiagramColor> stroke;
    DiagramColor fill;
};
struct PrimPolygon {
    std::vector<PointF> points;
    DiagramColor fill;
};
struct PrimPolyline {
    std::vector<PointF> points;
    float width = 1;
    bool dashed = false;
    bool closed = false;
    DiagramColor color;
};
struct PrimText {
    std::vector<std::string> lines;
    float x = 0, y = 0, line_h = 0, size = 0, max_w = 0;
    bool left = false;
    std::uint8_t bold = 0;
    DiagramColor color;
    std::optional<DiagramColor> background;
};
using Prim = std::variant<PrimRect, PrimPolygon, PrimPolyline, PrimText>;

struct DiagramModel {
    std::vector<Prim> prims;  // drawn in order
    float width = 1, height = 1;
    // Per corner of the picture (DiagramCorner), the display scale below which the zoom panel there
    // would cover some of it (0 when nothing is drawn there at any scale).
    std::array<float, 4> corner_scale{};
};

// Where a diagram's zoom panel sits: the first corner, in this order, that it leaves uncovered.
enum class DiagramCorner : std::uint8_t { TopRight, BottomRight, TopLeft, BottomLeft };

// The zoom panel's reach from a picture's right edge and its depth from the top, in display pixels.
inline constexpr float kDiagramPanelReach = 86, kDiagramPanelDepth = 38;
// corner_scale of a model, with its texts measured by `measurer`.
std::array<float, 4> corner_scale_of(const DiagramModel& model,
                                     const mermaid::output::TextMeasurer& measurer);

struct Diagram {
    std::shared_ptr<const DiagramModel> model;
    float width = 0, height = 0;  // the layout's size as given
};

// What a diagram may cost: a longer source, or a layout that runs past the budget, is not drawn (the
// block shows its source and a note).
inline constexpr std::size_t kDiagramSourceLimit = 48 * 1024;
inline constexpr std::chrono::milliseconds kDiagramLayoutBudget{3000};
// Source lines a block shows under its note while the worker lays out its diagram.
inline constexpr std::size_t kPendingDiagramLines = 24;

// The drawable diagram of a block's text, from the process-wide cache of 64 entries (halved when
// full) or parsed and laid out now; none for an empty text, one that does not parse (the block is
// then shown as code) or one past the budget. Blocks its caller for as long as the layout takes: for
// worker threads and tests; the cache lock is never held while laying out.
std::optional<Diagram> diagram_for(std::string_view source);

enum class DiagramStatus : std::uint8_t {
    Ready,        // `diagram` is the picture
    NotADiagram,  // empty or does not parse: shown as code
    Pending,      // the diagram worker has it; shown as its source meanwhile
    TooLarge,     // past the budget: shown as its source with a note
};
struct DiagramLookup {
    DiagramStatus status = DiagramStatus::NotADiagram;
    std::optional<Diagram> diagram;
};
// The cached diagram of a block's text without waiting: a text not laid out yet goes to the diagram
// worker ("quarn-diagram") and is Pending. Inside a DiagramWaitScope it is laid out at once instead.
DiagramLookup lookup_diagram(std::string_view source);
// Marks a thread of layout work (never the UI thread) whose layouts may wait for their diagrams, within
// the budget, for as long as the scope lives.
class DiagramWaitScope {
public:
    DiagramWaitScope();
    ~DiagramWaitScope();
    DiagramWaitScope(const DiagramWaitScope&) = delete;
    DiagramWaitScope& operator=(const DiagramWaitScope&) = delete;

private:
    bool outer_;
};
// Counts the diagrams the worker has finished: a layout with Pending blocks is built again when it
// moves (the worker also wakes the main loop).
std::uint64_t diagram_results_ready();
// Entries in the cache now (for tests and diagnostics).
std::size_t render_cache_size();

// "#rgb" or "#rrggbb" (leading "#" optional, trimmed), opaque; anything else is none.
std::optional<Color> parse_color(std::string_view text);

// The positioned picture as primitives: shapes of subgraphs, edges, nodes and free shapes, then every
// text, so that text is drawn over all shapes.
DiagramModel to_model(const mermaid::output::DiagramLayout& layout);

struct MarkerFrame {
    PointF tip, back, dir;  // dir: unit vector from back to tip
};
// The last (or first) `length` pixels of a polyline's path.
std::optional<MarkerFrame> marker_frame(std::span<const PointF> points, bool at_end, float length);
void push_arrowhead(std::vector<Prim>& prims, std::span<const PointF> points, bool at_end);
// Crow's-foot marks of one relation end: 0 exactly one, 1 zero or one, 2 one or more, 3 zero or more,
// 4 unknown (drawn as exactly one).
void push_er_decoration(std::vector<Prim>& prims, std::span<const PointF> points, std::uint8_t cardinality,
                        bool at_end);

// Draws the primitives at total scale `scale` with the origin at (ox, oy). Coordinates that are not
// finite skip their primitive; the others are clamped to +-1,000,000 before they become integers.
void draw_prims(quarn::ui::DrawContext& ctx, const DiagramModel& model, float scale, std::int32_t ox,
                std::int32_t oy, const widgets::ThemeColors& theme);

// Measures through a measuring drawing context in the interface font.
class DrawContextMeasurer final : public mermaid::output::TextMeasurer {
public:
    DrawContextMeasurer();
    std::pair<float, float> measure_line(std::string_view text, float font_size) const override;

private:
    mutable quarn::ui::DrawContext ctx_;
};

// The zoom and pan that the preview and the chat view keep per diagram.
struct DiagramViewport {
    enum class Control : std::uint8_t { ZoomIn, ZoomOut, Fit };
    float scale = 1;
    float pan_x = 0, pan_y = 0;

    void apply(Control control);
    static std::pair<float, float> clamped_pan(float pan_x, float pan_y, float area_w, float area_h,
                                               float content_w, float content_h);
};

// A rendered diagram's identity: the owner (0 for the preview, a message for chat) and the block's
// text position.
struct DiagramKey {
    std::uint64_t owner = 0;
    std::size_t offset = 0;
    friend auto operator<=>(const DiagramKey&, const DiagramKey&) = default;
};

// Where a diagram is shown: its area (the band of its controls, then the picture), the scale that fits
// it there, and its unscaled size.
struct DiagramRegion {
    quarn::ui::Rect rect;
    float fit_scale = 1;
    float natural_w = 0, natural_h = 0;
    DiagramKey key;
    quarn::ui::Rect visible;    // the area clipped to the visible band
    std::int32_t controls = 0;  // the band's height at the area's top
    DiagramCorner corner = DiagramCorner::TopRight;

    static void pan_by(const DiagramRegion& region, DiagramViewport& viewport, float dx, float dy);
};

}  // namespace quarn::app::ui::markdown
