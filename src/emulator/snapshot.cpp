// The screen snapshot: escape sequences that redraw the shown screen and restore the modes when fed
// into another emulator, encoded in the session's encoding.

#include <charconv>

#include "emulator/terminal.hpp"

namespace quarn::emulator {
namespace {

void append_number(std::string& out, std::uint64_t v) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, end);
}

}  // namespace

void push_color(std::string& out, bool background, Color color) {
    out.push_back(';');
    auto tag = static_cast<unsigned>(color.tag);
    if (color.tag == ColorTag::Default) {
        out.append(background ? "49" : "39");
    } else if (tag >= 1 && tag <= 8) {
        append_number(out, (background ? 40 : 30) + tag - 1);
    } else if (tag >= 9 && tag <= 16) {
        append_number(out, (background ? 100 : 90) + tag - 9);
    } else if (color.tag == ColorTag::Indexed) {
        out.append(background ? "48;5;" : "38;5;");
        append_number(out, color.r);
    } else {
        out.append(background ? "48;2;" : "38;2;");
        append_number(out, color.r);
        out.push_back(';');
        append_number(out, color.g);
        out.push_back(';');
        append_number(out, color.b);
    }
}

void push_hyperlink(std::string& out, const std::string* uri) {
    out.append("\x1b]8;;");
    if (uri) out.append(*uri);
    out.append("\x1b\\");
}

std::string Terminal::screen_snapshot() const {
    std::string s;
    s.reserve(std::size_t{rows_} * cols_ * 2 + 256);
    s.append(
        "\x1b[0m\x1b[?6l\x1b[?7h\x1b[4l\x1b[r\x1b>\x1b[?1l\x1b[?9l\x1b[?1000l\x1b[?1002l\x1b[?1003l\x1b[?"
        "1005l"
        "\x1b[?1006l\x1b[?2004l");
    if (alt_screen_) s.append("\x1b[?1049h");
    s.append("\x1b[2J\x1b[H");

    std::uint32_t last_link = 0;
    for (std::size_t r = 0; r < rows_; ++r) {
        auto row = screen_row(r);
        std::size_t len = row.size();
        while (len > 0) {
            const Cell& c = row[len - 1];
            if (c.ch != U' ' || c.fg != Color{} || c.bg != Color{} ||
                (c.flags & ~cell_flags::wide_continuation) != 0)
                break;
            --len;
        }
        if (len == 0) continue;
        s.append("\x1b[");
        append_number(s, r + 1);
        s.append(";1H");
        bool have_style = false;
        Color last_fg{}, last_bg{};
        std::uint16_t last_flags = 0;
        for (std::size_t col = 0; col < len; ++col) {
            const Cell& c = row[col];
            if (c.link != last_link) {
                auto it = links_.find(c.link);
                push_hyperlink(s, c.link != 0 && it != links_.end() ? it->second.get() : nullptr);
                last_link = c.link;
            }
            if (!have_style || c.fg != last_fg || c.bg != last_bg || c.flags != last_flags) {
                s.append("\x1b[0");
                const std::uint16_t f = static_cast<std::uint16_t>(c.flags);
                if (f & cell_flags::bold) s.append(";1");
                if (f & cell_flags::dim) s.append(";2");
                if (f & cell_flags::italic) s.append(";3");
                if (f & cell_flags::underline) s.append(";4");
                if (f & cell_flags::blink) s.append(";5");
                if (f & cell_flags::inverse) s.append(";7");
                if (f & cell_flags::hidden) s.append(";8");
                if (f & cell_flags::strikethrough) s.append(";9");
                push_color(s, false, c.fg);
                push_color(s, true, c.bg);
                s.push_back('m');
                have_style = true;
                last_fg = c.fg;
                last_bg = c.bg;
                last_flags = f;
            }
            if (!c.is_continuation()) clusters_.append_utf8(s, c.ch);
        }
    }
    if (last_link != 0) push_hyperlink(s, nullptr);
    s.append("\x1b[0m");

    if (scroll_top_ != 0 || scroll_bottom_ != rows_ - 1u) {
        s.append("\x1b[");
        append_number(s, scroll_top_ + 1);
        s.push_back(';');
        append_number(s, scroll_bottom_ + 1);
        s.push_back('r');
    }
    if (origin_mode_) s.append("\x1b[?6h");
    if (insert_mode_) s.append("\x1b[4h");
    if (!autowrap_) s.append("\x1b[?7l");
    switch (mouse_mode_) {
        case MouseMode::X10:
            s.append("\x1b[?9h");
            break;
        case MouseMode::Normal:
            s.append("\x1b[?1000h");
            break;
        case MouseMode::ButtonEvent:
            s.append("\x1b[?1002h");
            break;
        case MouseMode::AnyEvent:
            s.append("\x1b[?1003h");
            break;
        case MouseMode::Off:
            break;
    }
    if (mouse_encoding_ == MouseEncoding::Utf8) s.append("\x1b[?1005h");
    if (mouse_encoding_ == MouseEncoding::Sgr) s.append("\x1b[?1006h");
    if (bracketed_paste_) s.append("\x1b[?2004h");
    if (cursor_keys_application_) s.append("\x1b[?1h");
    if (keypad_application_) s.append("\x1b=");

    std::size_t row =
        origin_mode_ ? (cursor_row_ > scroll_top_ ? cursor_row_ - scroll_top_ : 0) + 1 : cursor_row_ + 1;
    s.append("\x1b[");
    append_number(s, row);
    s.push_back(';');
    append_number(s, cursor_col_ + 1);
    s.push_back('H');
    s.append(cursor_visible_ ? "\x1b[?25h" : "\x1b[?25l");
    return encode_text(s, encoding_spec_);
}

}  // namespace quarn::emulator
