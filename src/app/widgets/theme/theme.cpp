/*
 * Holds the window palettes as hex strings, a light and a dark row for each theme, and turns them
 * into complete `ThemeColors` records at compile time. `for_mode` selects one of these records by
 * mode and theme, and the name functions convert between enum values and names by array position.
 * All of it rests on order: enum value, name position and palette row must agree, and so must a
 * row's columns and the reads in `build`.
 */
#include "app/widgets/theme/theme.hpp"

#include <array>

#include "app/widgets/theme/theme_tables.hpp"

namespace quarn::app::widgets {

namespace {

// A position here is the enum value, cast in both directions, so a moved name would stand for
// another mode.
constexpr std::array<std::string_view, 3> kModeNames = {"system", "light", "dark"};
// The same index selects the palette row in kLight and kDark and the colour column in the syntax
// tables. A new theme needs an entry at the same place in each of them.
constexpr std::array<std::string_view, kWindowThemeCount> kThemeNames = {
    "Amber", "Frost", "Aurora", "Nebula", "Anime", "Cosmos", "Cyber", "Inkpaint"};

// One palette's 21 colours in the record's field order (bg ... info).
using WindowRow = std::array<std::string_view, 21>;
using WindowTable = std::array<WindowRow, kWindowThemeCount>;

// A row's position decides its theme; the comment above it is only a label. Within a row the
// position decides the field: in Amber the 1st value, "#f7faff", becomes bg, the 10th, "#08111f",
// becomes text, and the 14th, "#43d56f", becomes accent.
constexpr WindowTable kLight = {{
    // Amber
    WindowRow{"#f7faff", "#edf4ff", "#ffffff", "#e0e8f2", "#dfe8f4", "#cdd8e8", "#c0cce0",
              "#d5dfe8", "#8a9ab5", "#08111f", "#617085", "#9aa8ba", "#ffffff", "#43d56f",
              "#2fba58", "#e6f9ed", "#2aad54", "#bf3529", "#2d7d46", "#c47a0a", "#2d6b9e"},
    // Frost
    WindowRow{"#ffffff", "#f5f5f7", "#ffffff", "#e8e8ed", "#eaf1f6", "#dae7f1", "#c7c7cc",
              "#d1d1d6", "#9cb3c4", "#1d1d1f", "#424245", "#86868b", "#ffffff", "#5a9fd4",
              "#4a8fc4", "#ecf3f9", "#2d6b9e", "#bf3529", "#2d7d46", "#c47a0a", "#2d6b9e"},
    // Aurora
    WindowRow{"#fffcf3", "#fff9ee", "#fffcf3", "#f5f0e3", "#efe9d8", "#e2dcc8", "#c8c1a3",
              "#d4cdb5", "#928d74", "#1e1a13", "#383426", "#928d74", "#1e1a13", "#e09110",
              "#c47a0a", "#fef3e0", "#b87200", "#bf3529", "#2d7d46", "#c47a0a", "#2d6b9e"},
    // Nebula
    WindowRow{"#f5f8fc", "#f8fafd", "#ffffff", "#eaf0f8", "#eef3fa", "#e3eaf2", "#cbd5e1",
              "#e3eaf2", "#94a3b8", "#111827", "#475569", "#8190a3", "#ffffff", "#7c3aed",
              "#6d28d9", "#ede9fe", "#7c3aed", "#dc2626", "#16a34a", "#d97706", "#0891b2"},
    // Anime
    WindowRow{"#fff5f8", "#fff0f4", "#ffffff", "#ffe8ef", "#ffd9e4", "#ffccd8", "#f0b8ca",
              "#f8d0dc", "#e890a8", "#1a0a12", "#5a3048", "#9a6888", "#ffffff", "#fb7299",
              "#f55b86", "#fff0f4", "#d44a72", "#ff4d4f", "#52c41a", "#faad14", "#00a1d6"},
    // Cosmos
    WindowRow{"#f5f8ff", "#ecf2ff", "#ffffff", "#e1eaff", "#dae6ff", "#c8d8ff", "#b3c4f0",
              "#d2ddfb", "#6f95ff", "#08112f", "#34446f", "#6b78a0", "#ffffff", "#2e6bff",
              "#1f55e0", "#dde2ff", "#1f4fd6", "#e5484d", "#20b86f", "#d88a13", "#2e7dff"},
    // Cyber
    WindowRow{"#f0f9fb", "#e6f4f7", "#ffffff", "#daedf2", "#d3ebf1", "#bfe0e9", "#a6cfda",
              "#cbe4eb", "#6fa9ba", "#052831", "#315e6b", "#6f98a4", "#ffffff", "#0891b2",
              "#0e7490", "#dbeef3", "#0e7490", "#dc2626", "#0d9e6d", "#d97706", "#2e7dff"},
    // Inkpaint
    WindowRow{"#faf6ee", "#f3ede0", "#fffaf0", "#ebe3d2", "#ebe0cf", "#dfd0ba", "#c9bda3",
              "#d8cdb5", "#b47864", "#2b2520", "#5c5044", "#8c7e6d", "#faf6ee", "#b8413a",
              "#a03530", "#f7ece9", "#8a2e29", "#a8332a", "#4a7c59", "#c08a3e", "#3d6b8a"},
}};

// Rows and columns follow the order of kLight, because one index reads both tables. In each dark
// row the 13th value, text_on_accent, repeats the 1st, bg. It is written out separately, so
// changing bg does not carry over to it.
constexpr WindowTable kDark = {{
    // Amber
    WindowRow{"#071017", "#101a22", "#1a2630", "#050b11", "#1e2c38", "#283848", "#2a3a4a",
              "#1e2c38", "#4a5a6a", "#f5fbff", "#9baab7", "#6f7d88", "#071017", "#43d56f",
              "#55e880", "#162b1e", "#43d56f", "#d94040", "#43d56f", "#ffb43c", "#43d56f"},
    // Frost
    WindowRow{"#1e1e1e", "#252526", "#2d2d2d", "#181818", "#2c3d49", "#30485a", "#404040",
              "#333333", "#485e70", "#e0e0e0", "#a0a0a0", "#6e6e6e", "#1e1e1e", "#7ab5e0",
              "#9cc8eb", "#1a2e3d", "#9cc8eb", "#d94040", "#3da55c", "#d4940a", "#5a9fd4"},
    // Aurora
    WindowRow{"#181510", "#1b1812", "#1f1c15", "#13110c", "#2d2a1e", "#3a3628", "#494634",
              "#3a3628", "#595545", "#f0ecdf", "#c8c1a3", "#8a8568", "#181510", "#e09110",
              "#f0a030", "#2d2518", "#e09110", "#d94040", "#3da55c", "#d4940a", "#5199cc"},
    // Nebula
    WindowRow{"#0d1118", "#121821", "#1a202b", "#060b12", "#202936", "#303845", "#303845",
              "#202936", "#495060", "#f4f7fb", "#b7c0cf", "#7c8798", "#0d1118", "#9b5cff",
              "#b07cff", "#1a1230", "#9b5cff", "#ff5f57", "#62e44b", "#ffd166", "#21d7e8"},
    // Anime
    WindowRow{"#0e0a14", "#14101c", "#1c1626", "#0a0710", "#241c30", "#2e2440", "#32284a",
              "#241c30", "#4a3a68", "#f5ecf8", "#c0a8d0", "#8870a0", "#0e0a14", "#fb7299",
              "#ff8cab", "#2a1828", "#fb7299", "#ff6b81", "#69db7c", "#ffd43b", "#74c0fc"},
    // Cosmos
    WindowRow{"#070b1f", "#0d1330", "#141b3d", "#050818", "#1a2350", "#243260", "#243260",
              "#161d3f", "#3d5a9e", "#f5f8ff", "#b8c4e8", "#7483b8", "#070b1f", "#3a7aff",
              "#5a93ff", "#101f47", "#6ea0ff", "#ff5d73", "#3ad99a", "#ffc94d", "#42e8ff"},
    // Cyber
    WindowRow{"#071419", "#0b1d24", "#11262f", "#040e12", "#17323d", "#1f414f", "#1f3d4a",
              "#15303b", "#33687c", "#e4f8fb", "#9cc9d4", "#5e8c99", "#071419", "#22d3ee",
              "#5ee7f8", "#102e36", "#46e0f4", "#ff5d6c", "#2fe0a4", "#ffc94d", "#45a8ff"},
    // Inkpaint
    WindowRow{"#1a1714", "#221e1a", "#2b2620", "#131110", "#3d302a", "#4a3a32", "#3a322b",
              "#2e2823", "#855447", "#e8e0cf", "#b8aa92", "#837560", "#1a1714", "#d65f56",
              "#e07a72", "#391d18", "#e07a72", "#e0554d", "#6ba87b", "#d9a455", "#6b9fc0"},
}};

// Fills one record from one row. `dark` and `theme` are stored as well, so that a record says
// which palette it came from; the syntax colour lookup depends on both.
constexpr ThemeColors build(const WindowRow& row, bool dark, WindowThemeConfig theme) {
    std::size_t i = 0;
    // Each call takes the next column, so the order of the assignments below is the column order.
    // Swapping two of them swaps two colours without an error, and a field added in the middle
    // shifts all later ones unless every row gets a value at that place.
    auto next = [&] { return detail::parse_hex(row[i++]); };
    ThemeColors c;
    c.is_dark = dark;
    c.theme = theme;
    c.bg = next();
    c.bg_secondary = next();
    c.bg_elevated = next();
    c.bg_sunken = next();
    c.hover = next();
    c.active = next();
    c.border = next();
    c.border_subtle = next();
    c.border_strong = next();
    c.text = next();
    c.text_secondary = next();
    c.text_muted = next();
    c.text_on_accent = next();
    c.accent = next();
    c.accent_hover = next();
    c.accent_subtle = next();
    c.accent_strong = next();
    c.error = next();
    c.success = next();
    c.warning = next();
    // This is the 21st read and uses up the row. One more would index past its end, which is
    // rejected during constant evaluation.
    c.info = next();
    return c;
}

// The first index is 0 for light and 1 for dark, and `for_mode` relies on that. The second is the
// theme's enum value, which the cast writes back into the record.
constexpr std::array<std::array<ThemeColors, kWindowThemeCount>, 2> make_records() {
    std::array<std::array<ThemeColors, kWindowThemeCount>, 2> out{};
    for (std::size_t t = 0; t < kWindowThemeCount; ++t) {
        out[0][t] = build(kLight[t], false, static_cast<WindowThemeConfig>(t));
        out[1][t] = build(kDark[t], true, static_cast<WindowThemeConfig>(t));
    }
    return out;
}

// Parsed once at compile time: for_mode is a plain copy.
constexpr auto kRecords = make_records();

}  // namespace

// A value outside the enum gives an empty view instead of reading past the array. The other views
// point at string literals, so they stay valid for the whole run.
std::string_view theme_mode_name(ThemeModeConfig mode) {
    const auto i = static_cast<std::size_t>(mode);
    return i < kModeNames.size() ? kModeNames[i] : std::string_view{};
}

// The match is exact and case-sensitive: "dark" is found at index 2, "Dark" is not found. An
// unknown name gives nullopt, which leaves the choice of a default to the caller.
std::optional<ThemeModeConfig> theme_mode_from_name(std::string_view name) {
    for (std::size_t i = 0; i < kModeNames.size(); ++i) {
        if (kModeNames[i] == name) return static_cast<ThemeModeConfig>(i);
    }
    return std::nullopt;
}

// An out-of-range theme has an empty name here, although `for_mode` still wraps it to an existing
// palette.
std::string_view window_theme_name(WindowThemeConfig theme) {
    const auto i = static_cast<std::size_t>(theme);
    return i < kThemeNames.size() ? kThemeNames[i] : std::string_view{};
}

// Theme names are capitalised, unlike mode names: "Frost" gives the value 1, while "frost" gives
// nullopt.
std::optional<WindowThemeConfig> window_theme_from_name(std::string_view name) {
    for (std::size_t i = 0; i < kThemeNames.size(); ++i) {
        if (kThemeNames[i] == name) return static_cast<WindowThemeConfig>(i);
    }
    return std::nullopt;
}

// Uses the same parser as the tables, so a string read at run time is understood exactly as one
// written above.
Color hex_to_color(std::string_view hex) {
    return detail::parse_hex(hex);
}

ThemeColors ThemeColors::for_mode(ThemeModeConfig mode, WindowThemeConfig theme) {
    // Wraps a theme value out of range, so that 8 selects Amber again, and the index below stays
    // inside the table.
    const auto t = static_cast<std::size_t>(theme) % kWindowThemeCount;
    // Every mode other than Dark gets the light record, the one named "system" included. A caller
    // that follows the desktop has to settle on light or dark before calling. The result is a
    // copy, which may be edited without touching the table.
    return kRecords[mode == ThemeModeConfig::Dark ? 1 : 0][t];
}

}  // namespace quarn::app::widgets
