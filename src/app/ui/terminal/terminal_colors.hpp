#pragma once
// Colours of the terminal view: the built-in palettes, cell colour resolution, the effective
// background of a cell and the glyph colour raised to a minimum contrast.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "emulator/types.hpp"
#include "ui/types.hpp"

namespace quarn::app::terminal {

using quarn::ui::Color;

struct TerminalPalette {
    Color foreground;
    Color background;
    std::array<Color, 16> ansi;  // black ... bright white
    friend bool operator==(const TerminalPalette&, const TerminalPalette&) = default;
};

// Blanks trimmed and ASCII letters lowered.
std::string normalize_terminal_theme(std::string_view name);
// The palette of a normalised theme name; unknown names give the default palette.
TerminalPalette palette_for_theme(std::string_view normalized_name, bool dark);

// The 256-colour table of indexed colours; it does not follow the theme.
Color indexed_color(std::uint8_t index);
// A cell colour as drawn; the default colour is the palette's foreground or background.
Color terminal_color(const TerminalPalette& palette, emulator::Color color, bool as_foreground);
// The background a cell is drawn on: the accent under the selection and the cursor.
Color effective_cell_bg(const TerminalPalette& palette, Color accent, const emulator::Cell& cell,
                        bool selected, bool is_cursor);

double srgb_to_linear(std::uint8_t channel);
double relative_luminance(std::uint8_t r, std::uint8_t g, std::uint8_t b);
double contrast_ratio(Color a, Color b);

// Text colour moved toward black or white until it reaches a contrast ratio of 3 against `bg`.
Color adjust_for_contrast(Color text, Color bg);

// The palette chosen by theme name and dark flag, rebuilt only when either changes, and the
// contrast adjustments of colour pairs already seen (at most 4096).
class TerminalColorCache {
public:
    static constexpr std::size_t kMaxContrastEntries = 4096;

    const TerminalPalette& palette(std::string_view theme_name, bool dark);
    std::uint64_t palette_key() const { return palette_key_; }
    Color contrast_color(Color text, Color bg);
    void clear_contrast() { contrast_.clear(); }
    std::size_t contrast_entries() const { return contrast_.size(); }

private:
    struct Resolved {
        std::string name;
        bool dark = false;
        TerminalPalette palette;
    };
    std::optional<Resolved> resolved_;
    std::uint64_t palette_key_ = 0;
    std::unordered_map<std::uint64_t, Color> contrast_;
};

// What the glyph of one cell needs besides the cell.
struct GlyphColorInput {
    bool selected = false;
    bool is_cursor = false;
    bool in_hovered_link = false;
};
// The colour a cell's glyph is drawn in: text-on-accent under selection and cursor, accent inside a
// hovered link, swapped colours for inverse cells, raised to the minimum contrast, faint halved.
Color glyph_color(TerminalColorCache& cache, const TerminalPalette& palette, Color accent,
                  Color text_on_accent, const emulator::Cell& cell, GlyphColorInput where);

}  // namespace quarn::app::terminal
