#include "mermaid/output/layout.hpp"

#include <cmath>

namespace quarn::mermaid::output {

int wedge_segments(float start, float end) {
    const float span = std::fabs(end - start);
    // Clamped as a float first: a non-finite span must not reach the integer conversion.
    if (!(span / 12.0f <= 64.0f)) return 64;
    return std::max(2, static_cast<int>(std::ceil(span / 12.0f)));
}

}  // namespace quarn::mermaid::output
