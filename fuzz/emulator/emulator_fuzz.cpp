// Random bytes through the emulator, interleaved with resizes, resets, snapshots and text reads.
// Checks the invariants callers rely on: the cursor and margins stay inside the screen, every row is
// as wide as the screen, double-width characters keep their continuation cells, the scrollback keeps
// its limits, and a snapshot replayed into a fresh emulator shows the same screen.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "emulator/wide_cells.hpp"
#include "emulator/terminal.hpp"

using quarn::emulator::Cell;
using quarn::emulator::Terminal;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

void check_cursor(const Terminal& t) {
    check(t.rows() >= 1 && t.cols() >= 1);
    check(t.cursor_row() < t.rows() && t.cursor_col() < t.cols());
    check(t.scroll_bottom() < t.rows());
}

void check_invariants(const Terminal& t) {
    check_cursor(t);
    check(t.line_count() == (t.alt_screen() ? t.rows() : t.scrollback_len() + t.rows()));
    const std::size_t limit = std::max<std::size_t>(t.scrollback_limit(), 1);
    check(t.scrollback_len() <= 4 * limit);
    for (std::size_t r = 0; r < t.rows(); ++r) {
        auto row = t.screen_row(r);
        check(row.size() == t.cols());
        for (std::size_t c = 0; c < row.size(); ++c) {
            if (row[c].is_continuation()) check(c > 0 && row[c - 1].display_width() == 2);
            if (!row[c].is_continuation() && row[c].display_width() == 2)
                check(c + 1 < row.size() && row[c + 1].is_continuation());
        }
    }
    std::vector<Cell> line;
    if (t.line_count() > 0) check(t.read_line(0, line) && line.size() == t.cols());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Terminal::verify_plain_rows = true;
    if (size < 3) return 0;
    const char* types[] = {"xterm", "ansi", "vt100", "linux"};
    const char* encodings[] = {"utf-8", "gbk", "cp437", "utf16le"};
    const bool utf8 = (data[2] & 3) == 0;
    Terminal t(static_cast<std::uint16_t>(data[0] % 40 + 1), static_cast<std::uint16_t>(data[1] % 60 + 1),
               types[(data[2] >> 2) & 3], encodings[data[2] & 3]);
    t.set_scrollback_limit((data[2] >> 4) % 8);
    int events = 0;
    // Observing CSI sequences turns off the emulator's shortcuts for SGR and cursor moves: half the inputs
    // leave CSI unobserved so that those shortcuts are fuzzed too.
    if (data[2] & 0x80) {
        t.set_sequence_callback({"csi", "esc", "osc", "dcs", "apc"},
                                [&](std::string_view, std::string_view, std::string_view) { ++events; });
    } else {
        t.set_sequence_callback({"esc", "osc", "dcs", "apc"},
                                [&](std::string_view, std::string_view, std::string_view) { ++events; });
    }
    std::size_t i = 3;
    int snapshots = 0;
    while (i < size) {
        // A control byte picks the next step; process steps take the following run of bytes.
        std::uint8_t op = data[i++];
        std::size_t n = std::min<std::size_t>(size - i, (op >> 3) + 1);
        switch ((op & 7) < 6 ? op & 1 : (op & 7) - 4) {
            case 0:
            case 1:
                t.process(std::string_view(reinterpret_cast<const char*>(data + i), n));
                i += n;
                break;
            case 2:
                if (i + 1 < size) {
                    t.resize(static_cast<std::uint16_t>(data[i] % 40),
                             static_cast<std::uint16_t>(data[i + 1] % 60));
                    i += 2;
                    check_invariants(t);
                }
                break;
            case 3: {
                if (++snapshots > 8) break;  // replaying is costly under the sanitizers
                (void)t.grid_to_string();
                (void)t.current_line_text();
                (void)t.take_replies();
                std::string snap = t.screen_snapshot();
                if (utf8) {
                    Terminal replay(t.rows(), t.cols());
                    replay.process(snap);
                    check(replay.grid_to_string() == t.grid_to_string());
                    check(replay.cursor_row() == t.cursor_row() && replay.cursor_col() == t.cursor_col());
                }
                check_invariants(t);
                break;
            }
        }
        check_cursor(t);
    }
    check_invariants(t);
    return 0;
}
