#pragma once
// Plain value types of the terminal emulator: sizes, colours, cells and the small records that
// callers read back (saved cursor, interactive modes, active DCS).

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace quarn::emulator {

// Screen size in character cells.
struct TerminalSize {
    std::uint16_t rows = 0;
    std::uint16_t cols = 0;
    friend bool operator==(const TerminalSize&, const TerminalSize&) = default;
};

enum class ColorTag : std::uint8_t {
    Default = 0,
    Black,
    Red,
    Green,
    Yellow,
    Blue,
    Magenta,
    Cyan,
    White,
    BrightBlack,
    BrightRed,
    BrightGreen,
    BrightYellow,
    BrightBlue,
    BrightMagenta,
    BrightCyan,
    BrightWhite,
    Indexed,
    Rgb,
};

// A tag plus up to three payload bytes. The payload is kept zero for every tag that does not use it,
// so comparing all four bytes is the same as comparing tag and (for Indexed and Rgb) payload.
struct Color {
    ColorTag tag = ColorTag::Default;
    std::uint8_t r = 0;  // Indexed: the palette index; Rgb: red
    std::uint8_t g = 0;
    std::uint8_t b = 0;

    static constexpr Color named(ColorTag t) { return Color{t, 0, 0, 0}; }
    static constexpr Color indexed(std::uint8_t index) { return Color{ColorTag::Indexed, index, 0, 0}; }
    static constexpr Color rgb(std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
        return Color{ColorTag::Rgb, red, green, blue};
    }
    constexpr std::uint8_t index() const { return r; }
    friend constexpr bool operator==(const Color&, const Color&) = default;
};
static_assert(sizeof(Color) == 4);

// ANSI colour number 0-7 to the named colours; anything else is black.
constexpr Color ansi_color_to_color(unsigned index, bool bright) {
    unsigned base = bright ? 9 : 1;
    return Color::named(static_cast<ColorTag>(base + (index < 8 ? index : 0)));
}

namespace cell_flags {
inline constexpr std::uint16_t bold = 0x001;
inline constexpr std::uint16_t italic = 0x002;
inline constexpr std::uint16_t underline = 0x004;
inline constexpr std::uint16_t strikethrough = 0x008;
inline constexpr std::uint16_t inverse = 0x010;
inline constexpr std::uint16_t blink = 0x020;
inline constexpr std::uint16_t hidden = 0x040;
inline constexpr std::uint16_t wide_continuation = 0x080;
inline constexpr std::uint16_t dim = 0x100;
}  // namespace cell_flags

// Display width of a cell character: 2 for double-width, 1 otherwise (zero-width and control
// characters count as 1 here; the input path joins zero-width characters to the cell before them).
int display_width_for_char(char32_t c);
// True for characters with a defined display width of 0 (combining marks and similar).
bool is_zero_width_char(char32_t c);

// Cell characters from U+110000 up (past Unicode, within the cell's 21 bits) refer to a cluster, a
// character with the zero-width characters that follow it, held by the Terminal the cell belongs to
// (Terminal::append_text gives its text). The low bit says the cluster is double-width.
inline constexpr char32_t cluster_base = 0x110000;
constexpr bool is_cluster_char(char32_t ch) {
    return ch >= cluster_base;
}
constexpr char32_t cluster_char(std::uint32_t index, bool wide) {
    return cluster_base + 2 * index + (wide ? 1 : 0);
}
constexpr std::size_t cluster_index(char32_t ch) {
    return (ch - cluster_base) / 2;
}

// One grid position, 16 bytes: the character and the attribute bits share one word.
struct Cell {
    char32_t ch : 21 = U' ';
    std::uint32_t flags : 11 = 0;
    Color fg{};
    Color bg{};
    std::uint32_t link = 0;

    static constexpr Cell blank() { return Cell{}; }
    // A space with the given background (the blank that erase operations leave).
    static constexpr Cell erase_blank(Color background) {
        Cell c;
        c.bg = background;
        return c;
    }
    bool is_continuation() const { return (flags & cell_flags::wide_continuation) != 0; }
    static int display_width_for_char(char32_t c) { return emulator::display_width_for_char(c); }
    // Width of this cell: 0 for the second half of a double-width character.
    int display_width() const { return is_continuation() ? 0 : emulator::display_width_for_char(ch); }
    bool is_default_blank() const {
        // Compared as raw words: the bit-field members make member-wise comparison slow.
        std::uint64_t w[2];
        std::memcpy(w, this, sizeof w);
        return w[0] == U' ' && w[1] == 0;
    }
    friend bool operator==(const Cell& a, const Cell& b) { return std::memcmp(&a, &b, sizeof(Cell)) == 0; }
};
static_assert(sizeof(Cell) == 16);

enum class TerminalType : std::uint8_t { Ansi, Linux, Vt100, Vt220, Xterm };

enum class MouseMode : std::uint8_t { Off = 0, X10 = 1, Normal = 2, ButtonEvent = 3, AnyEvent = 4 };
enum class MouseEncoding : std::uint8_t { Default = 0, Utf8 = 1, Sgr = 2 };

struct SavedCursor {
    std::size_t row = 0;
    std::size_t col = 0;
    bool wrap_pending = false;
    Color fg{};
    Color bg{};
    std::uint16_t flags = 0;
    bool g0_graphics = false;
    bool g1_graphics = false;
    bool shift_out = false;
    bool origin_mode = false;
};

// The modes that key, mouse and paste encoding in a viewer need, as one plain record.
struct InteractiveModes {
    std::uint8_t bracketed_paste = 0;
    std::uint8_t application_cursor_keys = 0;
    std::uint8_t application_keypad = 0;
    std::uint8_t mouse_encoding = 0;  // MouseEncoding
    std::uint8_t mouse_tracking = 0;  // MouseMode
    friend bool operator==(const InteractiveModes&, const InteractiveModes&) = default;
};

// A device control string in progress.
struct ActiveDcs {
    std::vector<std::vector<std::uint16_t>> params;
    std::string intermediates;
    std::string data;
    char action = 0;
    bool ignore = false;
};

// A position on the absolute line axis (scrollback rows first, then the screen).
struct AbsolutePosition {
    std::size_t line = 0;
    std::size_t col = 0;
    friend bool operator==(const AbsolutePosition&, const AbsolutePosition&) = default;
};

}  // namespace quarn::emulator
