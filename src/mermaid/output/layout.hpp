#pragma once
// The positioned picture of one diagram: every box, line, wedge and text with absolute coordinates in
// unscaled diagram pixels (origin top-left, y down), and the host's text measurer the layouts use.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "mermaid/model/diagram.hpp"

namespace quarn::mermaid::output {

using model::Lines;
using model::NodeStyle;
using Point = std::pair<float, float>;

struct LaidNode {
    std::string id;
    Lines lines;
    NodeStyle style;
    float cx = 0, cy = 0;
    float x = 0, y = 0, w = 0, h = 0;
    std::uint8_t shape = 0;  // model::NodeShape
};

struct LaidEdge {
    std::vector<Point> points;
    std::optional<Lines> label;
    std::optional<Point> label_pos;
    std::uint8_t line = 0;
    std::uint8_t arrow_start = 0;
    std::uint8_t arrow_end = 0;
};

struct LaidSubgraph {
    Lines lines;
    float label_x = 0, label_y = 0;
    float x = 0, y = 0, w = 0, h = 0;
};

struct ShapeRect {
    std::optional<std::string> fill;
    std::optional<std::string> stroke;
    float x = 0, y = 0, w = 0, h = 0;
    bool operator==(const ShapeRect&) const = default;
};
struct ShapeWedge {
    std::optional<std::string> fill;
    float cx = 0, cy = 0, r = 0;
    float start = 0, end = 0;  // degrees clockwise from +x
    bool operator==(const ShapeWedge&) const = default;
};
struct ShapePolyline {
    std::vector<Point> points;
    std::optional<std::string> stroke;
    bool operator==(const ShapePolyline&) const = default;
};
struct ShapeCircle {
    std::optional<std::string> fill;
    float cx = 0, cy = 0, r = 0;
    bool operator==(const ShapeCircle&) const = default;
};
struct ShapeDot {
    float cx = 0, cy = 0, r = 0;
    bool operator==(const ShapeDot&) const = default;
};
struct ShapeLine {
    std::vector<Point> points;
    bool operator==(const ShapeLine&) const = default;
};
using LaidShape = std::variant<ShapeRect, ShapeWedge, ShapePolyline, ShapeCircle, ShapeDot, ShapeLine>;

struct LaidClass {
    Lines name_lines;
    Lines attributes;
    Lines methods;
    std::optional<std::string> annotation;
    float header_h = 0;
    float attributes_h = 0;
};

struct LaidClassRelation {
    std::optional<std::string> from_label;
    std::optional<std::string> to_label;
    model::ClassRelKind kind = model::ClassRelKind::Association;
};

struct LaidErEntity {
    std::string name;
    std::vector<model::ErAttribute> attributes;
    std::array<float, 4> col_w{};
    float header_h = 0;
    float row_h = 0;
    float col_gap = 12;
    float pad = 14;
};

struct ErRelationEnds {
    bool identifying = true;
    std::uint8_t from_card = 4;
    std::uint8_t to_card = 4;
};

struct DiagramLayout {
    std::vector<LaidNode> nodes;
    std::vector<LaidEdge> edges;
    std::vector<LaidSubgraph> subgraphs;
    std::vector<LaidShape> shapes;
    std::vector<LaidClass> classes;
    std::vector<LaidClassRelation> class_relations;
    std::vector<LaidErEntity> er_entities;
    std::vector<ErRelationEnds> er_relation_ends;
    float width = 0;
    float height = 0;
};

// The host's text sizes: `measure_line` gets one line without breaks and a font size in pixels, and
// returns the rendered width and the line height in the host's diagram font.
class TextMeasurer {
public:
    virtual ~TextMeasurer() = default;
    virtual std::pair<float, float> measure_line(std::string_view text, float font_size) const = 0;
};

// Segments a painter draws for a wedge's arc: ceil(|end - start| / 12), within [2, 64].
int wedge_segments(float start, float end);

}  // namespace quarn::mermaid::output
