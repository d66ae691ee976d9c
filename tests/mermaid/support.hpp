#pragma once
// A fixed text measurer for the diagram tests: half the font size per character, lines 16 high (below
// the engine's minimum line height of 1.25 x 16, so node heights come from the engine's rule).

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "mermaid/layout/layout.hpp"
#include "mermaid/output/layout.hpp"
#include "mermaid/parser/parse.hpp"

namespace quarn::mermaid::testing {

class FixedMeasurer : public output::TextMeasurer {
public:
    std::pair<float, float> measure_line(std::string_view text, float font_size) const override {
        float chars = 0;
        for (const char c : text)
            if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++chars;
        return {0.5f * font_size * chars, 16.0f};
    }
};

inline output::DiagramLayout lay(const std::string& text) {
    static const FixedMeasurer measurer;
    auto parsed = parser::parse(text);
    if (!parsed) return {};
    return layout::layout(*parsed, layout::LayoutStyle{}, measurer);
}

// The .mmd files of tests/mermaid/`folder`, as (file name, text), sorted by name.
inline std::vector<std::pair<std::string, std::string>> read_corpus(const std::string& folder) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& entry :
         std::filesystem::directory_iterator(std::string(QUARN_SOURCE_DIR) + "/tests/mermaid/" + folder)) {
        if (entry.path().extension() != ".mmd") continue;
        std::ifstream in(entry.path());
        std::stringstream text;
        text << in.rdbuf();
        out.emplace_back(entry.path().filename().string(), text.str());
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Every coordinate and size of a layout, to check that all are finite and that two layouts agree.
inline std::vector<float> numbers(const output::DiagramLayout& l) {
    std::vector<float> v{l.width, l.height};
    for (const auto& n : l.nodes)
        v.insert(v.end(), {n.x, n.y, n.w, n.h, n.cx, n.cy});
    for (const auto& e : l.edges) {
        for (const auto& [x, y] : e.points)
            v.insert(v.end(), {x, y});
        if (e.label_pos) v.insert(v.end(), {e.label_pos->first, e.label_pos->second});
    }
    for (const auto& s : l.subgraphs)
        v.insert(v.end(), {s.x, s.y, s.w, s.h, s.label_x, s.label_y});
    for (const auto& shape : l.shapes)
        std::visit(
            [&](const auto& s) {
                using T = std::decay_t<decltype(s)>;
                if constexpr (std::is_same_v<T, output::ShapeRect>) v.insert(v.end(), {s.x, s.y, s.w, s.h});
                if constexpr (std::is_same_v<T, output::ShapeWedge>)
                    v.insert(v.end(), {s.cx, s.cy, s.r, s.start, s.end});
                if constexpr (std::is_same_v<T, output::ShapeCircle> || std::is_same_v<T, output::ShapeDot>)
                    v.insert(v.end(), {s.cx, s.cy, s.r});
                if constexpr (std::is_same_v<T, output::ShapePolyline> ||
                              std::is_same_v<T, output::ShapeLine>)
                    for (const auto& [x, y] : s.points)
                        v.insert(v.end(), {x, y});
            },
            shape);
    for (const auto& c : l.classes)
        v.insert(v.end(), {c.header_h, c.attributes_h});
    for (const auto& e : l.er_entities)
        v.insert(v.end(), {e.col_w[0], e.col_w[1], e.col_w[2], e.col_w[3], e.header_h, e.row_h});
    return v;
}

}  // namespace quarn::mermaid::testing
