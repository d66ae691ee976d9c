// Control sequences: CSI (cursor, erase, insert/delete, scrolling, SGR, modes, keyboard flags and
// terminal reports), OSC (title, working folder, hyperlinks) and DCS.

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>

#include "core/utf8.hpp"
#include "emulator/terminal.hpp"
#include "emulator/wide_cells.hpp"

namespace quarn::emulator {
namespace {

// Carries out parsed control sequences on the terminal's state: a CSI is routed by its marker or
// final byte to cursor, erase, line, colour, mode or report code, an OSC by its one-digit code,
// and a DCS is gathered over several calls. Handlers change the active grid, the cursor and the
// pen directly, and answers to the program are appended to replies_. Cell changes also take a new
// row revision or mark rows as changed, and dirty_ records that visible state moved. SGR lists
// have two readers, a general one and a table-driven one whose table is computed from the first at
// compile time. DCS calls must come in the order hook, put, unhook, because data without an open
// hook is dropped.
constexpr std::size_t max_dcs_bytes = 1 << 20;

// Formats without locale or allocation of its own. The largest 64-bit value has 20 digits, so the
// 24-byte buffer cannot run out and the error code needs no check.
void append_number(std::string& out, std::uint64_t v) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, end);
}

using core::lossy_utf8;
using core::valid_utf8;

// The part of the terminal's writing state that SGR can change. The current hyperlink is not in
// it, so SGR 0 resets colours and flags but leaves an open link alone.
struct Pen {
    std::uint16_t flags;
    Color fg;
    Color bg;
};

// What a single-value SGR parameter does to the pen: flags = (flags & keep) | set, and each colour
// is kept or replaced whole. Built from apply_sgr's own cases, so the two cannot disagree.
struct SgrOp {
    // The defaults describe an op that changes nothing: every flag and colour bit is kept and
    // nothing is set. Table entries that are never filled in rely on this.
    std::uint16_t keep = 0xFFFF;
    std::uint16_t set = 0;
    std::uint32_t fg_keep = ~0u;
    std::uint32_t fg = 0;
    std::uint32_t bg_keep = ~0u;
    std::uint32_t bg = 0;
};

// Applies the parameters from left to right, so later ones win: 31;32 ends green. It is a
// constexpr template because it runs on the parser's parameters at run time and on PlainParams
// while the table is built. A new single-value code added here reaches the table by itself, but a
// change to 38 or 48 must be repeated in apply_plain_sgr.
template <class Params>
constexpr void apply_sgr(const Params& params, Pen& pen) {
    using namespace cell_flags;
    const std::size_t n = params.size();
    for (std::size_t i = 0; i < n; ++i) {
        std::uint16_t v = params.value(i);
        switch (v) {
            case 0:
                pen.fg = pen.bg = Color{};
                pen.flags = 0;
                break;
            case 1:
                pen.flags |= bold;
                break;
            case 2:
                pen.flags |= dim;
                break;
            case 3:
                pen.flags |= italic;
                break;
            case 4:
                pen.flags |= underline;
                break;
            case 5:
                pen.flags |= blink;
                break;
            case 7:
                pen.flags |= inverse;
                break;
            case 8:
                pen.flags |= hidden;
                break;
            case 9:
                pen.flags |= strikethrough;
                break;
            case 22:
                // Bold and dim share one off code, so 22 clears both even if only one was set.
                pen.flags &= static_cast<std::uint16_t>(~(bold | dim));
                break;
            case 23:
                pen.flags &= static_cast<std::uint16_t>(~italic);
                break;
            case 24:
                pen.flags &= static_cast<std::uint16_t>(~underline);
                break;
            case 25:
                pen.flags &= static_cast<std::uint16_t>(~blink);
                break;
            case 27:
                pen.flags &= static_cast<std::uint16_t>(~inverse);
                break;
            case 28:
                pen.flags &= static_cast<std::uint16_t>(~hidden);
                break;
            case 29:
                pen.flags &= static_cast<std::uint16_t>(~strikethrough);
                break;
            case 39:
                pen.fg = Color{};
                break;
            case 49:
                pen.bg = Color{};
                break;
            case 38:
            // The break leaves only the switch. With an unknown kind, i stays where it is and the
            // next value is read as a code of its own: 38;7 turns on inverse.
            case 48: {
                // Only the semicolon forms: 38;5;n and 38;2;r;g;b. Colon subparameters are not read.
                if (params.has_subparams(i) || i + 1 >= n) break;
                Color& target = v == 38 ? pen.fg : pen.bg;
                std::uint16_t kind = params.value(i + 1);
                if (kind == 5) {
                    // The cast keeps the low 8 bits, so an index of 300 becomes 44.
                    target = Color::indexed(static_cast<std::uint8_t>(params.value(i + 2)));
                    // Skips the values already used; the loop's own ++i then steps to the next
                    // code. The cap at n covers a list cut short, such as 38;5, where i + 2 would
                    // lie past the end.
                    i = std::min(i + 2, n);
                } else if (kind == 2) {
                    target = Color::rgb(static_cast<std::uint8_t>(params.value(i + 2)),
                                        static_cast<std::uint8_t>(params.value(i + 3)),
                                        static_cast<std::uint8_t>(params.value(i + 4)));
                    i = std::min(i + 4, n);
                }
                break;
            }
            default:
                // The offset within each range is the colour number 0 to 7, and the second
                // argument picks the bright set: 34 gives colour 4, 94 gives bright colour 4.
                if (v >= 30 && v <= 37)
                    pen.fg = ansi_color_to_color(v - 30, false);
                else if (v >= 40 && v <= 47)
                    pen.bg = ansi_color_to_color(v - 40, false);
                else if (v >= 90 && v <= 97)
                    pen.fg = ansi_color_to_color(v - 90, true);
                else if (v >= 100 && v <= 107)
                    pen.bg = ansi_color_to_color(v - 100, true);
                break;
        }
    }
}

// Gives a bare array the interface apply_sgr expects, so that it can run at compile time. It does
// not own the values, which must outlive it.
struct PlainParams {
    const std::uint16_t* values;
    std::size_t n;
    constexpr std::size_t size() const { return n; }
    // Reading past the end gives 0 rather than failing, because apply_sgr looks up to four values
    // ahead for an extended colour.
    constexpr std::uint16_t value(std::size_t i) const { return i < n ? values[i] : 0; }
    constexpr bool has_subparams(std::size_t) const { return false; }
};

constexpr std::uint16_t sgr_table_size = 128;  // 127 and above do nothing

// Derives each op by running apply_sgr on sample pens and looking at what changed. This works
// because a single-value code treats each flag bit on its own (set, clear or leave) and each
// colour as a whole (replace or leave).
constexpr std::array<SgrOp, sgr_table_size> make_sgr_ops() {
    std::array<SgrOp, sgr_table_size> ops{};
    // The probe colours must be ones that no single code produces. If a code yielded a probe
    // colour, the comparison below would take it for unchanged and the table would miss the
    // change.
    constexpr Color probe_fg = Color::rgb(1, 2, 3), probe_bg = Color::rgb(4, 5, 6);
    for (std::uint16_t v = 0; v < sgr_table_size; ++v) {
        // Both entries stay at the default op, which does nothing; apply_plain_sgr handles these
        // codes before it reaches the table.
        if (v == 38 || v == 48) continue;  // extended colours read the values after them
        // The op follows from the effect on two pens: all flags cleared, and all set.
        Pen none{0, probe_fg, probe_bg}, all{0xFFFF, probe_fg, probe_bg};
        const std::uint16_t one[1] = {v};
        apply_sgr(PlainParams{one, 1}, none);
        apply_sgr(PlainParams{one, 1}, all);
        SgrOp& op = ops[v];
        // A bit that is on after starting from no flags was set by the code.
        op.set = none.flags;
        // A bit survives if it stayed on in the full pen and was not set by the code. For 1
        // (bold), set is bold and keep is all other bits; for 22, set is 0 and keep is all but
        // bold and dim; for 0, both are 0.
        op.keep = static_cast<std::uint16_t>(all.flags & ~none.flags);
        if (none.fg != probe_fg) {
            // A replaced colour drops all old bits, so the result of the mask and OR is exactly
            // the new colour.
            op.fg_keep = 0;
            op.fg = std::bit_cast<std::uint32_t>(none.fg);
        }
        if (none.bg != probe_bg) {
            op.bg_keep = 0;
            op.bg = std::bit_cast<std::uint32_t>(none.bg);
        }
    }
    return ops;
}

// Being constexpr, the table is computed by the compiler and costs no start-up work; code that
// apply_sgr cannot run at compile time would fail the build.
constexpr std::array<SgrOp, sgr_table_size> sgr_ops = make_sgr_ops();

// A plain list (no subparameters): every value but an extended colour is one table entry applied
// without branches. The pen is worked on as plain integers.
void apply_plain_sgr(const std::uint16_t* values, std::size_t n, std::uint16_t& pen_flags, Color& pen_fg,
                     Color& pen_bg) {
    std::uint32_t flags = pen_flags;
    // The bit casts need Color to be a trivially copyable type of exactly 32 bits; changing its
    // size stops this from compiling.
    std::uint32_t fg = std::bit_cast<std::uint32_t>(pen_fg), bg = std::bit_cast<std::uint32_t>(pen_bg);
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint16_t v = values[i];
        if (v == 38 || v == 48) {
            // 38;5;n and 38;2;r;g;b (48 alike); anything else after 38 is read as a parameter of its own.
            if (i + 1 >= n) break;
            // Values missing at the end of the list count as 0, as in PlainParams, so 38;2;10
            // gives the colour 10, 0, 0.
            auto at = [&](std::size_t j) { return static_cast<std::uint8_t>(j < n ? values[j] : 0); };
            std::uint32_t color;
            const std::uint16_t kind = values[i + 1];
            if (kind == 5) {
                color = std::bit_cast<std::uint32_t>(Color::indexed(at(i + 2)));
                i = std::min(i + 2, n);
            } else if (kind == 2) {
                color = std::bit_cast<std::uint32_t>(Color::rgb(at(i + 2), at(i + 3), at(i + 4)));
                i = std::min(i + 4, n);
            } else {
                // Only the 38 or 48 is passed over. The loop goes on with the value after it,
                // which matches apply_sgr.
                continue;
            }
            (v == 38 ? fg : bg) = color;
            continue;
        }
        // Larger values share the last entry, which changes nothing. Without the clamp a parameter
        // such as 1000 would read past the table.
        const SgrOp& op = sgr_ops[std::min<std::uint16_t>(v, sgr_table_size - 1)];
        // With bold and italic on, code 23 keeps all bits but italic and sets none, leaving bold.
        flags = (flags & op.keep) | op.set;
        fg = (fg & op.fg_keep) | op.fg;
        bg = (bg & op.bg_keep) | op.bg;
    }
    pen_flags = static_cast<std::uint16_t>(flags);
    pen_fg = std::bit_cast<Color>(fg);
    pen_bg = std::bit_cast<Color>(bg);
}

}  // namespace

// ---- CSI -----------------------------------------------------------------------------------------

void Terminal::sequence_event_csi(const CsiParams& params, std::uint8_t final) {
    std::string payload;
    for (std::uint16_t v : params.all_values()) {
        payload.push_back(static_cast<char>(v & 0xFF));
        payload.push_back(static_cast<char>(v >> 8));
    }
    char tag = static_cast<char>(final);
    emit_sequence("csi", std::string_view(&tag, 1), payload);
}

namespace {

// Final bytes of the CSI sequences without intermediates, by what they do.
enum class Csi : std::uint8_t {
    InsertChars = '@',
    CursorUp = 'A',
    CursorDown = 'B',
    CursorForward = 'C',
    CursorBack = 'D',
    CursorNextLine = 'E',
    CursorPrecedingLine = 'F',
    CursorColumn = 'G',
    CursorPosition = 'H',
    TabForward = 'I',
    EraseInDisplay = 'J',
    EraseInLine = 'K',
    InsertLines = 'L',
    DeleteLines = 'M',
    DeleteChars = 'P',
    ScrollUp = 'S',
    ScrollDown = 'T',
    EraseChars = 'X',
    TabBackward = 'Z',
    ColumnAbsolute = '`',
    ColumnRelative = 'a',
    RepeatChar = 'b',
    DeviceAttributes = 'c',
    LineAbsolute = 'd',
    LineRelative = 'e',
    CharacterPosition = 'f',
    TabClear = 'g',
    SetMode = 'h',
    ResetMode = 'l',
    GraphicRendition = 'm',
    DeviceStatus = 'n',
    ScrollRegion = 'r',
    SaveCursor = 's',
    WindowOps = 't',
    RestoreCursor = 'u',
};

}  // namespace

// Reports the sequence first, then drops malformed ones, then splits by intermediates: one goes to
// csi_with_marker, more than one is only logged, none is handled by the switch here.
void Terminal::csi_dispatch(const CsiParams& params, std::string_view intermediates, bool ignore,
                            std::uint8_t final) {
    // Bit 0 of the mask asks for CSI events. The test comes before the ignore check, so ignored
    // sequences are reported too.
    if (filter_mask_ & 1) sequence_event_csi(params, final);
    if (ignore) return;
    dirty_ = true;  // cursor, modes or cells: all of it is visible state
    if (intermediates.size() == 1) {
        csi_with_marker(intermediates[0], params, final);
        return;
    }
    if (!intermediates.empty()) {
        log_unhandled("CSI", intermediates, final);
        return;
    }

    // Most sequences use the first parameter as a count or a 1-based position, with 1 as the
    // default. The erase, tab clear and status cases read value(0) instead, since 0 is a mode of
    // its own there.
    const std::size_t n = params.value_or(0, 1);
    switch (static_cast<Csi>(final)) {
        case Csi::InsertChars:
            insert_blank_cells_with(cursor_row_, cursor_col_, n, erase_blank());
            mark_active_row_changed(cursor_row_);
            break;
        case Csi::CursorUp:
            cursor_up(n);
            break;
        case Csi::CursorDown:
        case Csi::LineRelative:
            cursor_down(n);
            break;
        case Csi::CursorForward:
        case Csi::ColumnRelative:
            move_cursor_to_column(cursor_col_ + n);
            break;
        case Csi::CursorBack:
            // Both operands are unsigned, so a move longer than the distance to the left edge is
            // turned into column 0 instead of wrapping to a huge number.
            move_cursor_to_column(cursor_col_ > n ? cursor_col_ - n : 0);
            break;
        case Csi::CursorNextLine:
            cursor_down(n);
            // Set after the vertical move, which has already cleared the pending wrap.
            cursor_col_ = 0;
            break;
        case Csi::CursorPrecedingLine:
            cursor_up(n);
            cursor_col_ = 0;
            break;
        case Csi::CursorColumn:
        case Csi::ColumnAbsolute:
            // Parameters count columns from 1, the cursor from 0; too large a column is cut to the
            // last one by the callee.
            move_cursor_to_column(n - 1);
            break;
        case Csi::CursorPosition:
        case Csi::CharacterPosition:
            move_cursor_to(n - 1, params.value_or(1, 1) - 1u);
            break;
        case Csi::TabForward:
            tab_forward(n);
            break;
        case Csi::EraseInDisplay:
            erase_in_display(params.value(0));
            break;
        case Csi::EraseInLine:
            erase_in_line(params.value(0));
            break;
        case Csi::InsertLines:
            insert_lines(n);
            break;
        case Csi::DeleteLines:
            delete_lines(n);
            break;
        case Csi::DeleteChars:
            delete_chars(n);
            break;
        case Csi::ScrollUp:
            scroll_up(n);
            break;
        case Csi::ScrollDown:
            scroll_down(n);
            break;
        case Csi::EraseChars:
            // The end is exclusive and capped at the width: at column 75 of 80, a count of 10
            // erases the 5 cells 75 to 79. The cursor does not move.
            clear_cell_range_with(cursor_row_, cursor_col_, std::min<std::size_t>(cols_, cursor_col_ + n),
                                  erase_blank());
            mark_active_row_changed(cursor_row_);
            break;
        case Csi::TabBackward:
            tab_backward(n);
            break;
        case Csi::RepeatChar:
            for (std::size_t k = 0; k < n; ++k)
                put_char(last_char_);
            break;
        case Csi::DeviceAttributes:
            replies_ += "\x1b[?1;2c";
            break;
        case Csi::LineAbsolute:
            move_cursor_to(n - 1, cursor_col_);
            break;
        case Csi::TabClear:
            clear_tab_stops(params.value(0));
            break;
        case Csi::SetMode:
        case Csi::ResetMode:
            // One sequence may carry several modes. Only 4, insert mode, has an effect here; the
            // others are passed over without a log entry.
            for (std::size_t i = 0; i < params.size(); ++i)
                if (params.value(i) == 4) insert_mode_ = static_cast<Csi>(final) == Csi::SetMode;
            break;
        case Csi::GraphicRendition:
            select_graphic_rendition(params);
            break;
        case Csi::DeviceStatus:
            device_status_report(params.value(0));
            break;
        case Csi::ScrollRegion: {
            // A region needs two rows at least; any other request leaves margins and cursor alone.
            const std::size_t top = n - 1;
            // The bottom defaults to the last row and is capped there. With 24 rows, 5;99 gives
            // rows 4 to 23 counted from 0, while 10;10 gives 9 and 9 and is refused below.
            const std::size_t bottom = std::min<std::size_t>(params.value_or(1, rows_), rows_) - 1;
            if (top >= bottom) break;
            scroll_top_ = top;
            scroll_bottom_ = bottom;
            // Accepted margins also send the cursor home; it is done after both margins are stored
            // because the home position may depend on them in origin mode.
            move_cursor_to(0, 0);
            break;
        }
        case Csi::SaveCursor:
            save_cursor_state();
            break;
        case Csi::WindowOps:
            window_report(params);
            break;
        case Csi::RestoreCursor:
            restore_cursor_state();
            break;
        default:
            log_unhandled("CSI", intermediates, final);
            break;
    }
}

// Sequences with one private marker or intermediate: DEC private modes, keyboard protocol, DA2.
void Terminal::csi_with_marker(char marker, const CsiParams& params, std::uint8_t final) {
    if (marker == '?') {
        // The plain ANSI type takes no private sequences at all, and they are dropped without a
        // log entry.
        if (terminal_type_ == TerminalType::Ansi) return;
        if (final == 'u') {
            // Answers the query with the keyboard flags now in force, for example ESC [ ? 5 u for
            // flags 5.
            replies_ += "\x1b[?";
            append_number(replies_, kitty_flags_);
            replies_ += 'u';
        } else if (final == 'h' || final == 'l') {
            private_mode(params, final == 'h');
        } else {
            log_unhandled("CSI", std::string_view(&marker, 1), final);
        }
        return;
    }
    if (final == 'u' && (marker == '>' || marker == '<' || marker == '=')) {
        keyboard_sequence(marker, params);
        return;
    }
    if (marker == '>' && final == 'c') {
        replies_ += "\x1b[>0;1;0c";
        return;
    }
    log_unhandled("CSI", std::string_view(&marker, 1), final);
}

// Vertical moves stop at a margin that lies on their way: the top margin for a cursor at or below it,
// the bottom margin for one at or above it, whatever the origin mode.
void Terminal::cursor_up(std::size_t n) {
    std::size_t row = cursor_row_ > n ? cursor_row_ - n : 0;
    if (cursor_row_ >= scroll_top_) row = std::max(row, scroll_top_);
    cursor_row_ = std::min<std::size_t>(row, rows_ - 1u);
    // A cursor move cancels the wrap that a character in the last column left pending; otherwise
    // the next character would go to the following line.
    wrap_pending_ = false;
}

// With 24 rows and the bottom margin at row 20, a move of 10 from row 18 stops at 20, and from row
// 22, below the margin, at 23.
void Terminal::cursor_down(std::size_t n) {
    const std::size_t limit = cursor_row_ <= scroll_bottom_ ? scroll_bottom_ : rows_ - 1u;
    cursor_row_ = std::min<std::size_t>(std::min(cursor_row_ + n, limit), rows_ - 1u);
    wrap_pending_ = false;
}

void Terminal::move_cursor_to_column(std::size_t col) {
    cursor_col_ = std::min<std::size_t>(col, cols_ - 1u);
    wrap_pending_ = false;
}

// Goes to the n-th following tab stop, or to the last column when there are too few, and never on
// to the next line. The stops are indexed without a bounds check, so tab_stops_ must hold an entry
// for every column.
void Terminal::tab_forward(std::size_t n) {
    for (std::size_t k = 0; k < n && cursor_col_ < cols_ - 1u; ++k) {
        std::size_t col = cursor_col_ + 1;
        while (col < cols_ && !tab_stops_[col])
            ++col;
        cursor_col_ = std::min<std::size_t>(col, cols_ - 1u);
    }
    wrap_pending_ = false;
}

void Terminal::tab_backward(std::size_t n) {
    for (std::size_t k = 0; k < n && cursor_col_ > 0; ++k) {
        std::size_t col = cursor_col_;
        // Steps left before testing, so a cursor already on a tab stop moves to the one before it.
        // Column 0 ends the search whether or not it is a stop.
        do
            --col;
        while (col > 0 && !tab_stops_[col]);
        cursor_col_ = col;
    }
    wrap_pending_ = false;
}

// Mode 0 removes the stop at the cursor and mode 3 removes all of them; other modes are ignored.
void Terminal::clear_tab_stops(std::uint16_t mode) {
    if (mode == 0) {
        if (cursor_col_ < tab_stops_.size()) tab_stops_[cursor_col_] = false;
    } else if (mode == 3) {
        std::fill(tab_stops_.begin(), tab_stops_.end(), false);
    }
}

void Terminal::device_status_report(std::uint16_t mode) {
    if (mode == 5) {
        replies_ += "\x1b[0n";
    } else if (mode == 6) {
        // In origin mode rows count from the top margin, as the cursor is addressed there.
        const std::size_t row =
            origin_mode_ && cursor_row_ >= scroll_top_ ? cursor_row_ - scroll_top_ : cursor_row_;
        // Positions are sent counting from 1. With origin mode on, the top margin at row 4 and the
        // cursor at row 6, column 0, the reply is ESC [ 3 ; 1 R.
        replies_ += "\x1b[";
        append_number(replies_, row + 1);
        replies_ += ';';
        append_number(replies_, cursor_col_ + 1);
        replies_ += 'R';
    }
}

void Terminal::log_unhandled(std::string_view kind, std::string_view intermediates, std::uint8_t final) {
    std::string list;
    for (const char c : intermediates)
        list += (list.empty() ? "" : ", ") + std::to_string(static_cast<unsigned char>(c));
    spdlog::trace("[emulator] Unhandled {} sequence: intermediates=[{}], byte={:02X}", kind, list, final);
}

// Works one row at a time: the rows from the cursor to the bottom margin turn down by one, and the
// row that arrives at the cursor is blanked. Outside the scroll region nothing happens.
void Terminal::insert_lines(std::size_t n) {
    if (!cursor_in_region()) return;
    Grid& g = active();
    // Beyond the rows between the cursor and the bottom margin further insertions change nothing.
    std::size_t span = cursor_row_ <= scroll_bottom_ ? scroll_bottom_ - cursor_row_ + 1 : 1;
    // With the cursor at row 5 and the bottom margin at row 9 the span is 5, so a request for 1000
    // lines does 5 passes, after which the whole span is blank.
    n = std::min(n, span);
    for (std::size_t k = 0; k < n; ++k) {
        // Each blanked row gets a revision of its own, so that it is not mistaken for the row
        // shown there before.
        std::uint64_t r = take_revision();
        if (!alt_screen_ && scroll_bottom_ == rows_ - 1u) push_grid_row(g, rows_ - 1u);
        if (cursor_row_ < scroll_bottom_) g.rotate_down(cursor_row_, scroll_bottom_, 1);
        g.blank_row(cursor_row_);
        g.meta(cursor_row_).revision = r;
    }
    dirty_ = true;
}

// The mirror of insert_lines: rows below the cursor move up by one per pass and the blank row
// comes in at the bottom margin. Deleted rows are not put into the scrollback.
void Terminal::delete_lines(std::size_t n) {
    if (!cursor_in_region()) return;
    Grid& g = active();
    std::size_t span = cursor_row_ <= scroll_bottom_ ? scroll_bottom_ - cursor_row_ + 1 : 1;
    n = std::min(n, span);
    for (std::size_t k = 0; k < n; ++k) {
        std::uint64_t r = take_revision();
        if (cursor_row_ < scroll_bottom_) {
            g.rotate_up(cursor_row_, scroll_bottom_, 1);
            g.blank_row(scroll_bottom_);
            g.meta(scroll_bottom_).revision = r;
        } else if (scroll_bottom_ < rows_) {
            // The rows from the cursor + 1 to the bottom margin are none: only the bottom row blanks.
            g.blank_row(scroll_bottom_);
            g.meta(scroll_bottom_).revision = r;
        }
    }
    dirty_ = true;
}

void Terminal::delete_chars(std::size_t p0) {
    auto row = active().row(cursor_row_);
    // Cuts the count to the cells right of and including the cursor: at column 70 of 80, a request
    // for 20 deletes 10. Without this the copy below would start past the row's end.
    std::size_t n = std::min(p0, cols_ - cursor_col_);
    // Source and destination overlap; a forward copy is right because the cells move to the left.
    std::copy(row.begin() + static_cast<std::ptrdiff_t>(cursor_col_ + n), row.end(),
              row.begin() + static_cast<std::ptrdiff_t>(cursor_col_));
    std::fill(row.end() - static_cast<std::ptrdiff_t>(n), row.end(), erase_blank());
    // The shift can remove one half of a wide character and leave the other, so the row is
    // repaired before it is marked as changed.
    emulator::normalize_line_wide_cells(row);
    mark_active_row_changed(cursor_row_);
    dirty_ = true;
}

void Terminal::erase_in_display(std::uint16_t mode) {
    Grid& g = active();
    switch (mode) {
        case 0:
            clear_cell_range_with(cursor_row_, cursor_col_, cols_, erase_blank());
            // The tail of the row is gone, so it must no longer count as continuing on the next
            // row.
            g.meta(cursor_row_).wrapped = false;
            for (std::size_t r = cursor_row_ + 1; r < rows_; ++r)
                g.blank_row(r);
            mark_active_rows_changed(cursor_row_, rows_);
            break;
        case 1:
            for (std::size_t r = 0; r < cursor_row_; ++r)
                g.blank_row(r);
            // The end is exclusive, so + 1 takes in the cell under the cursor.
            clear_cell_range_with(cursor_row_, 0, cursor_col_ + 1, erase_blank());
            g.meta(cursor_row_).wrapped = false;
            mark_active_rows_changed(0, cursor_row_ + 1);
            break;
        case 2:
            for (std::size_t r = 0; r < rows_; ++r)
                g.blank_row(r);
            mark_active_rows_changed(0, rows_);
            break;
        case 3:
            // The scrollback only (`clear` sends it after erasing the screen itself).
            if (!alt_screen_) {
                scrollback_.clear();
                // This counter describes the rows just dropped and has to be reset together with
                // them.
                scrollback_logical_lines_ = 0;
            }
            break;
        default:
            break;
    }
    dirty_ = true;
}

void Terminal::erase_in_line(std::uint16_t mode) {
    auto row = active().row(cursor_row_);
    switch (mode) {
        case 0:
            // With a wrap pending the cursor still stands on the last column, whose character was
            // just written. Erasing from the cursor would wipe that character.
            if (wrap_pending_) break;
            clear_cell_range_with(cursor_row_, cursor_col_, cols_, erase_blank());
            mark_active_row_changed(cursor_row_);
            break;
        case 1:
            clear_cell_range_with(cursor_row_, 0, cursor_col_ + 1, erase_blank());
            mark_active_row_changed(cursor_row_);
            break;
        case 2:
            std::fill(row.begin(), row.end(), erase_blank());
            mark_active_row_changed(cursor_row_);
            break;
        default:
            break;
    }
    dirty_ = true;
}

// Both paths give the same pen for the same plain list; the split exists for speed. Lists with
// subparameters need the general reader, which can tell 38:5:1 from 38;5;1.
void Terminal::select_graphic_rendition(const CsiParams& params) {
    // A plain list (no subparameters, the usual case) is read as an array.
    if (params.plain()) {
        apply_plain_sgr(params.all_values().data(), params.size(), flags_, fg_, bg_);
        return;
    }
    Pen pen{flags_, fg_, bg_};
    apply_sgr(params, pen);
    flags_ = pen.flags;
    fg_ = pen.fg;
    bg_ = pen.bg;
}

// Answers size and state queries only; requests to move or resize the window fall to the default
// and do nothing. The reply's first number is the request less 10, and height comes before width:
// 18 on 24 rows of 80 columns gives ESC [ 8 ; 24 ; 80 t.
void Terminal::window_report(const CsiParams& params) {
    if (params.empty()) return;
    auto reply = [&](std::uint64_t kind, std::uint64_t a, std::uint64_t b) {
        replies_ += "\x1b[";
        append_number(replies_, kind);
        replies_ += ';';
        append_number(replies_, a);
        replies_ += ';';
        append_number(replies_, b);
        replies_ += 't';
    };
    switch (params.value(0)) {
        case 11:
            replies_ += "\x1b[1t";
            break;
        case 13:
            replies_ += "\x1b[3;0;0t";
            break;
        case 14:
            // Widened to 64 bits before multiplying, so the pixel size cannot overflow a narrower
            // type.
            reply(4, std::uint64_t{rows_} * cell_height_px_, std::uint64_t{cols_} * cell_width_px_);
            break;
        case 15:
            reply(5, std::uint64_t{rows_} * cell_height_px_, std::uint64_t{cols_} * cell_width_px_);
            break;
        case 16:
            reply(6, cell_height_px_, cell_width_px_);
            break;
        case 18:
            reply(8, rows_, cols_);
            break;
        case 19:
            reply(9, rows_, cols_);
            break;
        default:
            break;
    }
}

namespace {

// DEC private modes (CSI ? Pm h / l).
enum class DecMode : std::uint16_t {
    CursorKeys = 1,
    Columns132 = 3,
    Origin = 6,
    Autowrap = 7,
    MouseX10 = 9,
    CursorVisible = 25,
    AltScreen = 47,
    MouseNormal = 1000,
    MouseButtonEvent = 1002,
    MouseAnyEvent = 1003,
    MouseUtf8 = 1005,
    MouseSgr = 1006,
    AltScreenClear = 1047,
    SaveCursor = 1048,
    AltScreenSaveCursor = 1049,
    BracketedPaste = 2004,
};

}  // namespace

// Applies each listed mode in turn, so ?1049;2004h switches the screen and turns on bracketed
// paste. Unknown modes are skipped without stopping the rest.
void Terminal::private_mode(const CsiParams& params, bool set) {
    for (std::size_t i = 0; i < params.size(); ++i) {
        switch (static_cast<DecMode>(params.value(i))) {
            case DecMode::CursorKeys:
                cursor_keys_application_ = set;
                break;
            case DecMode::Columns132:
                // The column count is the window's: like a terminal that does not allow the switch, the
                // request changes nothing (no clear, no home), so `tset` keeps the screen.
                break;
            case DecMode::Origin:
                origin_mode_ = set;
                // Turning origin mode on or off changes where the home position lies, so the flag
                // has to be stored before the move.
                move_cursor_to(0, 0);
                break;
            case DecMode::Autowrap:
                autowrap_ = set;
                break;
            case DecMode::MouseX10:
                // The four mouse tracking modes share one field: the last one set wins, and
                // resetting any of them turns tracking off.
                mouse_mode_ = set ? MouseMode::X10 : MouseMode::Off;
                break;
            case DecMode::CursorVisible:
                cursor_visible_ = set;
                break;
            case DecMode::AltScreen:
                if (set)
                    enter_alt_buffer(false);
                else
                    exit_alt_buffer(false);
                break;
            case DecMode::AltScreenClear:
                if (set) {
                    enter_alt_buffer(false);
                } else {
                    // Clears only while the alternate screen is showing, and before leaving it, so
                    // a stray reset does not touch cells.
                    if (alt_screen_) clear_alt_screen();
                    exit_alt_buffer(false);
                }
                break;
            case DecMode::MouseNormal:
                mouse_mode_ = set ? MouseMode::Normal : MouseMode::Off;
                break;
            case DecMode::MouseButtonEvent:
                mouse_mode_ = set ? MouseMode::ButtonEvent : MouseMode::Off;
                break;
            case DecMode::MouseAnyEvent:
                mouse_mode_ = set ? MouseMode::AnyEvent : MouseMode::Off;
                break;
            case DecMode::MouseUtf8:
                // The encoding is kept apart from the tracking mode, so programs can set the two
                // in either order. Resetting either encoding goes back to the default one.
                mouse_encoding_ = set ? MouseEncoding::Utf8 : MouseEncoding::Default;
                break;
            case DecMode::MouseSgr:
                mouse_encoding_ = set ? MouseEncoding::Sgr : MouseEncoding::Default;
                break;
            case DecMode::SaveCursor:
                if (set)
                    save_cursor_state();
                else
                    restore_cursor_state();
                break;
            case DecMode::AltScreenSaveCursor:
                if (set) {
                    // The cursor is saved before the switch, so that what is stored is the main
                    // screen's position.
                    save_cursor_state();
                    enter_alt_buffer(true);
                } else {
                    exit_alt_buffer(true);
                }
                break;
            case DecMode::BracketedPaste:
                bracketed_paste_ = set;
                break;
            default:
                break;
        }
    }
}

// Three operations on the keyboard flags: '>' saves the current flags and sets new ones, '<' goes
// back by a number of saved entries, and '=' edits the current flags without touching the stack.
void Terminal::keyboard_sequence(char marker, const CsiParams& params) {
    if (marker == '>') {
        // At the limit the oldest entry gives way, so a program that pushes without ever popping
        // cannot make the stack grow without end.
        if (kitty_stack_.size() >= kitty_stack_limit) kitty_stack_.erase(kitty_stack_.begin());
        kitty_stack_.push_back(kitty_flags_);
        kitty_flags_ = params.value(0);
    } else if (marker == '<') {
        std::size_t n = params.value_or(0, 1);
        for (std::size_t k = 0; k < n; ++k) {
            // Popping more than was pushed ends with flags 0 and stops at once, so a count of
            // 65535 costs no extra passes.
            if (kitty_stack_.empty()) {
                kitty_flags_ = 0;
                break;
            }
            kitty_flags_ = kitty_stack_.back();
            kitty_stack_.pop_back();
        }
    } else {
        std::uint16_t f = params.value(0);
        std::uint16_t m = params.value_or(1, 1);
        // Mode 2 adds the given bits, 3 removes them, and anything else replaces all: from flags
        // 5, the parameters 2;2 give 7 and 1;3 give 4.
        if (m == 2)
            kitty_flags_ |= f;
        else if (m == 3)
            kitty_flags_ &= static_cast<std::uint16_t>(~f);
        else
            kitty_flags_ = f;
    }
}

// ---- OSC -----------------------------------------------------------------------------------------

void Terminal::osc_dispatch(std::span<const std::string_view> params, bool bell_terminated) {
    // Bit 2 of the mask asks for OSC events. They are sent before the code is examined, so codes
    // that have no handler here are reported as well.
    if (filter_mask_ & 4) {
        std::string tag = params.empty() ? std::string() : lossy_utf8(params[0]);
        std::string payload;
        for (std::size_t i = 1; i < params.size(); ++i) {
            // The parser split the text at semicolons; putting them back restores the payload as
            // it was sent.
            if (i > 1) payload += ';';
            payload += params[i];
        }
        emit_sequence("osc", tag, payload);
    }
    // Every handled code is a single digit, so longer ones such as 10 or 52 end here.
    if (params.empty() || params[0].size() != 1) return;
    switch (params[0][0]) {
        case '0':
        case '2':
            set_title_from(params);
            break;
        case '7':
            set_cwd_from(params);
            break;
        case '8':
            set_hyperlink_from(params);
            break;
        default:
            break;
    }
}

void Terminal::set_title_from(std::span<const std::string_view> params) {
    if (params.size() < 2 || !valid_utf8(params[1])) return;
    title_ = std::string(params[1]);
    dirty_ = true;
}

void Terminal::set_cwd_from(std::span<const std::string_view> params) {
    if (params.size() < 2) return;
    std::string_view url = params[1];
    if (!valid_utf8(url) || !url.starts_with("file://")) return;
    url.remove_prefix(7);
    std::size_t slash = url.find('/');
    if (slash == std::string_view::npos) return;
    std::string_view path = url.substr(slash);
    std::string decoded;
    decoded.reserve(path.size());
    for (std::size_t i = 0; i < path.size(); ++i) {
        // An escape needs two more characters; a % too near the end is copied as it stands.
        if (path[i] == '%' && i + 2 < path.size()) {
            unsigned value = 0;
            auto [end, ec] = std::from_chars(path.data() + i + 1, path.data() + i + 3, value, 16);
            // The end check catches a half-valid pair such as %4g, where parsing succeeds but
            // stops after one digit.
            if (ec != std::errc() || end != path.data() + i + 3 || value > 255) return;
            decoded.push_back(static_cast<char>(value));
            i += 2;
        } else {
            decoded.push_back(path[i]);
        }
    }
    // Checked again after decoding, since escapes can produce bytes that the check on the URL
    // could not see, for example %FF.
    if (!valid_utf8(decoded)) return;
    // The change flag is raised only for a different folder, because shells tend to repeat the
    // report at each prompt.
    if (!cwd_ || *cwd_ != decoded) {
        cwd_ = std::move(decoded);
        cwd_changed_ = true;
    }
}

// Makes the given target the current link, stored as a small id in link_, where 0 means none.
// Links with equal text share one id, whatever params[1] holds.
void Terminal::set_hyperlink_from(std::span<const std::string_view> params) {
    std::string uri;
    if (params.size() >= 3) {
        // A URI may itself contain semicolons, so all pieces from the third on are joined again.
        for (std::size_t i = 2; i < params.size(); ++i) {
            if (i > 2) uri += ';';
            uri += params[i];
        }
    }
    bool usable = !uri.empty() && valid_utf8(uri);
    if (usable) {
        for (std::size_t i = 0; i < uri.size();) {
            auto b = static_cast<unsigned char>(uri[i]);
            // Control characters, including DEL and the two-byte C1 range below, make the whole
            // URI unusable.
            if (b < 0x20 || b == 0x7F) {
                usable = false;
                break;
            }
            // U+0080-U+009F are encoded as C2 80 .. C2 9F.
            if (b == 0xC2 && i + 1 < uri.size() && static_cast<unsigned char>(uri[i + 1]) <= 0x9F) {
                usable = false;
                break;
            }
            ++i;
        }
    }
    // An empty URI is how a program closes a link; a rejected one has the same effect, so
    // following text does not keep the earlier target.
    if (!usable) {
        link_ = 0;
        return;
    }
    if (auto it = link_ids_.find(uri); it != link_ids_.end()) {
        link_ = it->second;
        return;
    }
    // Collecting scans both grids, so it runs only when the table has reached the larger of the
    // fixed minimum and the size set by the last collection.
    if (links_.size() >= std::max(max_links_before_collect, next_collect_at_)) {
        collect_links();
        if (auto it = link_ids_.find(uri); it != link_ids_.end()) {
            link_ = it->second;
            return;
        }
    }
    std::uint32_t id = next_link_id_;
    // The counter stops at its maximum instead of wrapping to 0, which stands for no link.
    if (next_link_id_ != UINT32_MAX) ++next_link_id_;
    if (auto old = links_.find(id); old != links_.end()) {
        // The key in link_ids_ is a view into the string that links_ keeps alive, so it is erased
        // while that string still exists.
        link_ids_.erase(std::string_view(*old->second));
        links_.erase(old);
    }
    // The text lives in a heap object that does not move, so the view used as a key below stays
    // valid when either map rehashes.
    auto text = std::make_shared<const std::string>(std::move(uri));
    links_.emplace(id, text);
    link_ids_.emplace(std::string_view(*text), id);
    link_ = id;
}

// Removes the hyperlinks no cell refers to any more. The scrollback keeps its own reference counts,
// so only the screen rows that may hold links are scanned.
void Terminal::collect_links() {
    std::unordered_map<std::uint32_t, bool> used;
    for (const auto& [id, count] : scrollback_.link_refs())
        used.emplace(id, true);
    // Both screens are scanned, because the one not showing keeps its cells and their link ids. A
    // row whose has_links is false is trusted to hold none, so code that writes links into cells
    // must set it.
    for (const Grid* g : {&main_, &alt_}) {
        for (std::size_t r = 0; r < g->rows(); ++r) {
            if (!g->meta(r).has_links) continue;
            for (const Cell& c : g->row(r))
                if (c.link) used.emplace(c.link, true);
        }
    }
    for (auto it = links_.begin(); it != links_.end();) {
        // The current link is kept even if no cell has it yet, since the next character written
        // will refer to it.
        if (used.contains(it->first) || it->first == link_) {
            ++it;
        } else {
            link_ids_.erase(std::string_view(*it->second));
            it = links_.erase(it);
        }
    }
    // Collect again only once the table has doubled, so a screen full of live links costs O(1) per
    // new link on average.
    next_collect_at_ = links_.size() * 2;
}

// ---- DCS -----------------------------------------------------------------------------------------

void Terminal::hook(const CsiParams& params, std::string_view intermediates, bool ignore,
                    std::uint8_t action) {
    // Copies the parameters and intermediates, as they must last until unhook, across any number
    // of put calls. A new hook replaces a string that was never finished.
    ActiveDcs dcs;
    for (std::size_t i = 0; i < params.size(); ++i) {
        auto p = params.param(i);
        dcs.params.emplace_back(p.begin(), p.end());
    }
    dcs.intermediates = std::string(intermediates);
    dcs.action = static_cast<char>(action);
    dcs.ignore = ignore;
    active_dcs_ = std::move(dcs);
}

void Terminal::put(std::string_view data) {
    spdlog::trace("[emulator] put: {} bytes", data.size());
    if (!active_dcs_) return;
    // Taking the smaller value keeps the subtraction from going below zero. With 1048570 bytes
    // held, 6 more fit; the rest of the data is dropped and the sequence goes on.
    std::size_t room = max_dcs_bytes - std::min(max_dcs_bytes, active_dcs_->data.size());
    active_dcs_->data.append(data.substr(0, room));
}

void Terminal::unhook() {
    spdlog::debug("[emulator] unhook");
    if (!active_dcs_) return;
    // The state is moved out and closed before the event is sent, so no DCS is open while
    // emit_sequence runs. The tag view points into the local copy, which lives until the call
    // returns.
    ActiveDcs dcs = std::move(*active_dcs_);
    active_dcs_.reset();
    emit_sequence("dcs", std::string_view(&dcs.action, 1), dcs.data);
}

}  // namespace quarn::emulator
