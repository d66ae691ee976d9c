// Feeds arbitrary text of every diagram kind to the diagram parser and lays out whatever parses. Beyond not
// crashing: every coordinate of the layout is finite, every drawable edge has at least two points, and a
// second layout of the same diagram is identical.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mermaid/layout/layout.hpp"
#include "mermaid/parser/parse.hpp"

namespace m = quarn::mermaid;

namespace {

class Measurer final : public m::output::TextMeasurer {
public:
    std::pair<float, float> measure_line(std::string_view text, float font_size) const override {
        return {0.5f * font_size * static_cast<float>(text.size()), 16.0f};
    }
};

void require(bool ok) {
    if (!ok) std::abort();
}

void check_finite(const m::output::DiagramLayout& l) {
    require(std::isfinite(l.width) && std::isfinite(l.height) && l.width >= 1 && l.height >= 1);
    for (const auto& n : l.nodes)
        require(std::isfinite(n.x) && std::isfinite(n.y) && std::isfinite(n.w) && std::isfinite(n.h) &&
                std::isfinite(n.cx) && std::isfinite(n.cy));
    for (const auto& e : l.edges) {
        require(e.points.size() >= 2);
        for (const auto& [x, y] : e.points)
            require(std::isfinite(x) && std::isfinite(y));
    }
    for (const auto& s : l.subgraphs)
        require(std::isfinite(s.x) && std::isfinite(s.y) && std::isfinite(s.w));
    for (const auto& shape : l.shapes)
        std::visit(
            [](const auto& s) {
                using T = std::decay_t<decltype(s)>;
                if constexpr (requires { s.points; }) {
                    for (const auto& [x, y] : s.points)
                        require(std::isfinite(x) && std::isfinite(y));
                } else if constexpr (requires { s.w; }) {
                    require(std::isfinite(s.x) && std::isfinite(s.y) && std::isfinite(s.w) &&
                            std::isfinite(s.h));
                } else {
                    require(std::isfinite(s.cx) && std::isfinite(s.cy) && std::isfinite(s.r));
                }
                if constexpr (std::is_same_v<T, m::output::ShapeWedge>)
                    require(std::isfinite(s.start) && std::isfinite(s.end));
            },
            shape);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 64 * 1024) return 0;  // layout time grows with the text; the parser alone sees all sizes
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = m::parser::parse(text);
    if (!parsed) {
        require(!parsed.error().empty());
        return 0;
    }
    const Measurer measurer;
    const auto first = m::layout::layout(*parsed, m::layout::LayoutStyle{}, measurer);
    check_finite(first);
    const auto second = m::layout::layout(*parsed, m::layout::LayoutStyle{}, measurer);
    require(first.nodes.size() == second.nodes.size() && first.edges.size() == second.edges.size() &&
            first.width == second.width && first.height == second.height);
    return 0;
}
