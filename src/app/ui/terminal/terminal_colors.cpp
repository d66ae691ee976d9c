/*
 * Turns the emulator's cell colours into the colours that are drawn. A theme name and dark flag
 * select a row of the palette table, which is parsed into a TerminalPalette; a cell colour then
 * resolves to a palette entry, to a fixed 256-colour table or to its own RGB bytes. glyph_color
 * joins the steps: it resolves both colours of the cell, picks the pair that ends up visible,
 * raises the contrast and fades dim text last. TerminalColorCache keeps the parsed palette and the
 * contrast results between calls, because the contrast search is a loop of power functions.
 */
#include "app/ui/terminal/terminal_colors.hpp"

#include <algorithm>
#include <cmath>

#include "app/widgets/theme/draw_utils.hpp"
#include "app/widgets/theme/theme.hpp"

namespace quarn::app::terminal {

namespace {

struct PaletteRow {
    const char* name;
    bool dark;
    const char* colors[18];  // fg, bg, ANSI 0-15
};

// Each theme has a light and a dark row, and names are in lower case because the lookup compares
// them exactly with a normalised name. A "default" row has to exist for both dark values, since
// palette_for_theme falls back on it.
constexpr PaletteRow kPalettes[] = {
    {"frost",
     false,
     {"1d1d1f", "f5f5f7", "333333", "bf3529", "2d7d46", "c47a0a", "2d6b9e", "9256a0", "2d7d7d", "a0a0a0",
      "454545", "d94040", "3da55c", "d4940a", "5a9fd4", "b073c0", "3da5a5", "f0f0f0"}},
    {"frost",
     true,
     {"e0e0e0", "1e1e1e", "333333", "d94040", "3da55c", "d4940a", "5a9fd4", "b073c0", "3da5a5", "a0a0a0",
      "454545", "e05555", "50b86e", "e0a020", "70afdd", "c088d0", "50b8b8", "e0e0e0"}},
    {"midnight",
     false,
     {"1a1b26", "e8eaf0", "1d2a3a", "ff6b81", "5ce1a0", "ffd166", "74c0fc", "c77dff", "66d9ef", "bdcce4",
      "4f5d75", "ff879b", "7cf0b6", "ffde8a", "91d5ff", "d9a0ff", "8be9fd", "ecf4ff"}},
    {"midnight",
     true,
     {"d8e6ff", "08121f", "1d2a3a", "ff6b81", "5ce1a0", "ffd166", "74c0fc", "c77dff", "66d9ef", "bdcce4",
      "4f5d75", "ff879b", "7cf0b6", "ffde8a", "91d5ff", "d9a0ff", "8be9fd", "ecf4ff"}},
    {"classic",
     false,
     {"1a1a1a", "ffffff", "000000", "800000", "008000", "808000", "000080", "800080", "008080", "c0c0c0",
      "808080", "ff0000", "00ff00", "ffff00", "0000ff", "ff00ff", "00ffff", "ffffff"}},
    {"classic",
     true,
     {"c0c0c0", "000000", "000000", "800000", "008000", "808000", "000080", "800080", "008080", "c0c0c0",
      "808080", "ff0000", "00ff00", "ffff00", "0000ff", "ff00ff", "00ffff", "ffffff"}},
    {"amber",
     false,
     {"1e1a13", "fffcf3", "383426", "bf3529", "2d7d46", "c47a0a", "2d6b9e", "9256a0", "2d7d7d", "c8c1a3",
      "595545", "d94040", "3da55c", "d4940a", "5a9fd4", "b073c0", "3da5a5", "f0ecdf"}},
    {"amber",
     true,
     {"f0ecdf", "13110c", "383426", "bf3529", "2d7d46", "c47a0a", "2d6b9e", "9256a0", "2d7d7d", "c8c1a3",
      "595545", "d94040", "3da55c", "d4940a", "5a9fd4", "b073c0", "3da5a5", "f0ecdf"}},
    {"nebula",
     false,
     {"1f2937", "ffffff", "2d3343", "dc2626", "16a34a", "d97706", "2563eb", "7c3aed", "0891b2", "8190a3",
      "475569", "ef4444", "22c55e", "f59e0b", "3b82f6", "8b5cf6", "06b6d4", "cbd5e1"}},
    {"nebula",
     true,
     {"e9edf6", "0d1118", "1a1f2e", "ff6b81", "69db7c", "ffd166", "64b5f6", "c792ea", "89ddff", "b7c0cf",
      "3d4556", "ff8a9b", "8be9a0", "ffe08a", "82cfff", "d8acff", "a4e8ff", "e9edf6"}},
    {"anime",
     false,
     {"1a0a12", "fff5f8", "3d2030", "e5395a", "43a047", "f9a825", "5a6fd4", "d44a72", "2d7d7d", "9a6888",
      "5a3048", "ff4d6a", "66bb6a", "fbc02d", "7986cb", "fb7299", "4db6ac", "f0b8ca"}},
    {"anime",
     true,
     {"f0e4f5", "0a0710", "1a1222", "ff6b81", "69db7c", "ffd43b", "74c0fc", "e573c0", "66d9ef", "b8a0c8",
      "2e2440", "ff8a9b", "8be9a0", "ffe066", "91d5ff", "f08cd0", "8be9fd", "f0e4f5"}},
    {"cosmos",
     false,
     {"08112f", "f5f8ff", "2d3343", "dc2626", "16a34a", "d97706", "2563eb", "7c3aed", "0891b2", "8190a3",
      "475569", "ef4444", "22c55e", "f59e0b", "3b82f6", "8b5cf6", "06b6d4", "cbd5e1"}},
    {"cosmos",
     true,
     {"d8e3ff", "070b1f", "1a1f2e", "ff6b81", "69db7c", "ffd166", "64b5f6", "c792ea", "89ddff", "b7c0cf",
      "3d4556", "ff8a9b", "8be9a0", "ffe08a", "82cfff", "d8acff", "a4e8ff", "e9edf6"}},
    {"cyber",
     false,
     {"052831", "f0f9fb", "315e6b", "dc2626", "0d9e6d", "d97706", "2e7dff", "a21caf", "0891b2", "6f98a4",
      "5b8593", "ef4444", "10b981", "f59e0b", "45a8ff", "c026d3", "0e7490", "052831"}},
    {"cyber",
     true,
     {"c3f0f0", "050f14", "0b1d24", "ff5d6c", "2fe0a4", "ffc94d", "45a8ff", "f472b6", "22d3ee", "9cc9d4",
      "1f3d4a", "ff8090", "52ebb5", "ffd976", "6fbcff", "f9a0cb", "5ee7f8", "e4f8fb"}},
    {"inkpaint",
     false,
     {"2b2520", "faf6ee", "4a3f35", "a8332a", "4a7c59", "9c6b28", "3d6b8a", "7a3a6e", "2f6b78", "8c7e6d",
      "6b5d4f", "b8413a", "5c966c", "c08a3e", "4f80a0", "9256a0", "3d8090", "5c5044"}},
    {"inkpaint",
     true,
     {"e8e0cf", "1c1814", "2b2620", "e0554d", "6ba87b", "d9a455", "6b9fc0", "c08ab8", "6fc0cf", "b8aa92",
      "837560", "e07a72", "7fc098", "ecc05a", "7eb0d0", "e0938c", "9cd8e6", "e8e0cf"}},
    {"default",
     false,
     {"08111f", "f7faff", "333333", "bf3529", "2aad54", "c47a0a", "2d6b9e", "9256a0", "2d7d7d", "a0a0a0",
      "454545", "d94040", "43d56f", "d4940a", "5a9fd4", "b073c0", "3da5a5", "f0f0f0"}},
    {"default",
     true,
     {"c8f8d3", "020506", "0a141a", "d94040", "43d56f", "ffb43c", "5a9fd4", "b073c0", "3da5a5", "9baab7",
      "283848", "e05555", "55e880", "ffc85c", "70afdd", "c088d0", "50b8b8", "f5fbff"}},
};

// The same sixteen colours as in the amber rows, used for indices 0 to 15 whatever the theme.
// Indexed colour 1 therefore stays bf3529, while the tagged ANSI colour follows the palette.
constexpr std::array<const char*, 16> kIndexedBase = {
    "383426", "bf3529", "2d7d46", "c47a0a", "2d6b9e", "9256a0", "2d7d7d", "c8c1a3",
    "595545", "d94040", "3da55c", "d4940a", "5a9fd4", "b073c0", "3da5a5", "f0ecdf",
};

TerminalPalette build_palette(const PaletteRow& row) {
    TerminalPalette p;
    p.foreground = widgets::hex_to_color(row.colors[0]);
    p.background = widgets::hex_to_color(row.colors[1]);
    // The first two slots hold foreground and background, so ansi[0] comes from slot 2 and
    // ansi[15] from slot 17, the last one.
    for (std::size_t i = 0; i < 16; ++i)
        p.ansi[i] = widgets::hex_to_color(row.colors[i + 2]);
    return p;
}

constexpr double kMinContrast = 3.0;

double luminance_of(Color c) {
    return relative_luminance(c.r(), c.g(), c.b());
}

// Taking the larger luminance as numerator makes the argument order irrelevant. The 0.05 keeps
// black from dividing by zero: white against black is 1.05 / 0.05 = 21, and equal colours give 1.
double ratio_of(double a, double b) {
    return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
}

}  // namespace

std::string normalize_terminal_theme(std::string_view name) {
    const auto first = name.find_first_not_of(" \t\r\n\f\v");
    // A name of blanks alone becomes empty, matches no palette row and so ends up with the default
    // palette.
    if (first == std::string_view::npos) return {};
    const auto last = name.find_last_not_of(" \t\r\n\f\v");
    std::string out(name.substr(first, last - first + 1));
    // Testing the ASCII range by hand keeps the result independent of the locale and leaves the
    // bytes of multibyte UTF-8 characters unchanged.
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The name must already be normalised: "Amber" would match no row and give the default. "warm" is
// accepted as another name for amber.
TerminalPalette palette_for_theme(std::string_view normalized_name, bool dark) {
    std::string_view name = normalized_name == "warm" ? std::string_view("amber") : normalized_name;
    const PaletteRow* fallback = nullptr;
    for (const auto& row : kPalettes) {
        if (row.dark != dark) continue;
        if (name == row.name) return build_palette(row);
        // Remembered in passing, so one walk over the table serves both the match and the
        // fallback.
        if (std::string_view(row.name) == "default") fallback = &row;
    }
    return build_palette(*fallback);
}

Color indexed_color(std::uint8_t index) {
    if (index < 16) return widgets::hex_to_color(kIndexedBase[index]);
    if (index < 232) {
        static constexpr std::uint8_t levels[6] = {0, 95, 135, 175, 215, 255};
        // Indices 16 to 231 form a 6x6x6 cube with red as the slowest digit. Index 208 gives i =
        // 192, digits 5, 2 and 0, and so the colour 255, 135, 0.
        const int i = index - 16;
        return Color::rgba(levels[i / 36], levels[(i / 6) % 6], levels[i % 6]);
    }
    // The last 24 indices are a grey ramp from 8 at index 232 to 238 at index 255, so the cast to
    // a byte loses nothing.
    const auto grey = static_cast<std::uint8_t>(8 + 10 * (index - 232));
    return Color::rgba(grey, grey, grey);
}

// as_foreground matters just for the Default tag, which stands for a different palette colour on
// each side of the cell.
Color terminal_color(const TerminalPalette& palette, emulator::Color color, bool as_foreground) {
    using emulator::ColorTag;
    switch (color.tag) {
        case ColorTag::Default:
            return as_foreground ? palette.foreground : palette.background;
        case ColorTag::Indexed:
            return indexed_color(color.index());
        case ColorTag::Rgb:
            return Color::rgba(color.r, color.g, color.b);
        default:
            break;
    }
    // The remaining tags are read as numbered from 1 in palette order, so tag value 2 selects
    // ansi[1]. The subtraction is unsigned: a value of 0 would wrap to a huge number and, like one
    // above 16, give the foreground.
    const auto n = static_cast<std::size_t>(color.tag) - 1;
    return n < 16 ? palette.ansi[n] : palette.foreground;
}

Color effective_cell_bg(const TerminalPalette& palette, Color accent, const emulator::Cell& cell,
                        bool selected, bool is_cursor) {
    // Selection and cursor outrank inverse. An inverse cell passes true for its fg, so that a
    // default colour resolves to the palette's foreground and not to its background. glyph_color
    // picks its contrast background by the same rules, and the two have to stay in step.
    if (selected || is_cursor) return accent;
    if (cell.flags & emulator::cell_flags::inverse) return terminal_color(palette, cell.fg, true);
    return terminal_color(palette, cell.bg, false);
}

double srgb_to_linear(std::uint8_t channel) {
    const double x = channel / 255.0;
    // The sRGB curve is linear near black: bytes 0 to 10 take the first branch (10 / 255 is
    // 0.039), and 11 is the first on the power curve.
    return x <= 0.04045 ? x / 12.92 : std::pow((x + 0.055) / 1.055, 2.4);
}

double relative_luminance(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    return 0.2126 * srgb_to_linear(r) + 0.7152 * srgb_to_linear(g) + 0.0722 * srgb_to_linear(b);
}

double contrast_ratio(Color a, Color b) {
    return ratio_of(luminance_of(a), luminance_of(b));
}

// Moves all three channels 30 percent of the remaining way toward black on a light background or
// white on a dark one, until the ratio is met. Grey 200 on white has a ratio of about 1.7; one
// step takes it to 140 and about 3.4, which ends the loop. Ten steps are the limit, after which
// the last colour is returned as it is.
Color adjust_for_contrast(Color text, Color bg) {
    const double lb = luminance_of(bg);
    if (ratio_of(luminance_of(text), lb) >= kMinContrast) return text;
    const double target = lb >= 0.5 ? 0.0 : 255.0;
    double ch[3] = {double(text.r()), double(text.g()), double(text.b())};
    std::uint8_t out[3] = {text.r(), text.g(), text.b()};
    for (int step = 0; step < 10; ++step) {
        for (int i = 0; i < 3; ++i) {
            // The fractions stay in ch, and out holds the truncated bytes. Stepping on bytes would
            // stall near white: 253 moves to 253.6, which truncates to 253 again.
            ch[i] += (target - ch[i]) * 0.3;
            out[i] = static_cast<std::uint8_t>(std::clamp(static_cast<int>(ch[i]), 0, 255));
        }
        if (ratio_of(relative_luminance(out[0], out[1], out[2]), lb) >= kMinContrast) break;
    }
    return Color::rgba(out[0], out[1], out[2]);
}

// The reference points into the cache, and a later call for another theme or dark flag overwrites
// what it refers to. Copy the palette to keep it longer.
const TerminalPalette& TerminalColorCache::palette(std::string_view theme_name, bool dark) {
    std::string name = normalize_terminal_theme(theme_name);
    if (!resolved_ || resolved_->name != name || resolved_->dark != dark) {
        resolved_ = Resolved{name, dark, palette_for_theme(name, dark)};
        const auto key = widgets::terminal_palette::pack_color_key(resolved_->palette.foreground,
                                                                   resolved_->palette.background);
        // The key covers foreground and background alone. Going from "warm" to "amber" rebuilds
        // the palette but keeps the entries, as both names give the same pair. Old entries would
        // still be right, since they depend on their own two colours; clearing makes room under
        // the limit.
        if (key != palette_key_) {
            contrast_.clear();
            palette_key_ = key;
        }
    }
    return resolved_->palette;
}

Color TerminalColorCache::contrast_color(Color text, Color bg) {
    const auto key = widgets::terminal_palette::pack_color_key(text, bg);
    if (auto it = contrast_.find(key); it != contrast_.end()) return it->second;
    const Color adjusted = adjust_for_contrast(text, bg);
    // There is no eviction: once the map is full, new pairs are computed again at each request,
    // while the stored ones keep being served.
    if (contrast_.size() < kMaxContrastEntries) contrast_.emplace(key, adjusted);
    return adjusted;
}

Color glyph_color(TerminalColorCache& cache, const TerminalPalette& palette, Color accent,
                  Color text_on_accent, const emulator::Cell& cell, GlyphColorInput where) {
    const Color fg = terminal_color(palette, cell.fg, true);
    const Color bg = terminal_color(palette, cell.bg, false);
    const bool inverse = cell.flags & emulator::cell_flags::inverse;
    Color contrast_bg;
    Color text;
    if (where.selected || where.is_cursor) {
        contrast_bg = accent;
        text = text_on_accent;
    } else {
        // An inverse cell is drawn on its foreground colour, so the contrast has to be measured
        // against that one.
        contrast_bg = inverse ? fg : bg;
        text = where.in_hovered_link ? accent : (inverse ? bg : fg);
    }
    Color result = cache.contrast_color(text, contrast_bg);
    // Fading comes after the contrast step on purpose. In the other order the adjustment could
    // push the faded colour away from the background again and undo the dimming.
    if (cell.flags & emulator::cell_flags::dim)
        result = widgets::draw_utils::blend_colors(result, contrast_bg, 0.5f);
    return result;
}

}  // namespace quarn::app::terminal
