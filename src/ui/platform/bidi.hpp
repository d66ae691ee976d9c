#pragma once
// Bidirectional text: texts are stored in logical order, and a line that holds right-to-left characters
// is drawn as runs in visual order, each shaped in its own direction. GNU FriBidi resolves the levels
// (the paragraph's direction from its first strong character).

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace quarn::ui::platform {

// A run of characters [start, end) of one embedding level: odd levels are right to left.
struct BidiRun {
    std::size_t start = 0, end = 0;
    std::uint8_t level = 0;

    bool rtl() const { return (level & 1) != 0; }
};

// Whether `text` holds a character of a right-to-left script or a control that opens right-to-left text.
bool has_rtl(std::u32string_view text);

// The runs of one line in visual order, left to right. A text without right-to-left characters is one
// left-to-right run (no FriBidi call); an empty text has no runs.
std::vector<BidiRun> visual_runs(std::u32string_view text);

}  // namespace quarn::ui::platform
