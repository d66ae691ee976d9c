#pragma once
// A fixed text measurer for the diagram tests: half the font size per character, lines 16 high (below
// the engine's minimum line height of 1.25 x 16, so node heights come from the engine's rule).

#include <string>
#include <string_view>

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

}  // namespace quarn::mermaid::testing
