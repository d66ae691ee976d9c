// Resize: the main screen and its scrollback are rewrapped by logical lines at the new width; the
// alternate screen is cut or padded.

#include <algorithm>

#include "emulator/wide_cells.hpp"
#include "emulator/terminal.hpp"

namespace quarn::emulator {
namespace {

// Cuts one logical line into rows of `width` cells and appends them to `out`.
struct Flusher {
    Scrollback& out;
    std::size_t width;
    std::vector<Cell> row;

    // Returns the index of the first produced row.
    std::size_t flush(std::vector<Cell>& line) {
        std::size_t start = out.size();
        std::size_t len = line.size();
        std::size_t n = (std::max<std::size_t>(len, 1) + width - 1) / width;
        row.resize(width);
        for (std::size_t i = 0; i < n; ++i) {
            std::size_t from = i * width;
            std::size_t to = std::min(len, from + width);
            std::copy(line.begin() + static_cast<std::ptrdiff_t>(from),
                      line.begin() + static_cast<std::ptrdiff_t>(to), row.begin());
            std::fill(row.begin() + static_cast<std::ptrdiff_t>(to - from), row.end(), Cell{});
            if (row[0].is_continuation()) row[0] = Cell{};
            // A double-width character split by the new margin is lost.
            if (!row[width - 1].is_continuation() && row[width - 1].display_width() == 2)
                row[width - 1] = Cell{};
            out.push_back(row, i + 1 < n, 0);
        }
        line.clear();
        return start;
    }
};

// The row at which the new screen window starts in the rewrapped lines `out`: trailing empty rows below
// the cursor's row are dropped before any content moves into the scrollback, and the window never starts
// below the cursor's row.
std::size_t window_start(const Scrollback& out, std::size_t r, std::size_t c, std::size_t cursor_row) {
    const std::size_t n = out.size();
    const std::size_t excess = n - r;
    std::size_t trailing = 0;
    std::vector<Cell> probe(c);
    for (std::size_t i = n; i > cursor_row + 1 && trailing < excess; --i) {
        out.read(i - 1, probe);
        if (occupied_len(probe) != 0) break;
        ++trailing;
    }
    return std::min(cursor_row, excess - trailing);
}

}  // namespace

void Terminal::resize(std::uint16_t rows16, std::uint16_t cols16) {
    const std::size_t r = std::max<std::uint16_t>(rows16, 1);
    const std::size_t c = std::max<std::uint16_t>(cols16, 1);
    if (r == rows_ && c == cols_) return;

    release_eol_mark();
    reflow_main(r, c);

    // The alternate screen is cut or padded, not rewrapped.
    Grid alt(r, c);
    for (std::size_t row = 0; row < std::min<std::size_t>(r, rows_); ++row) {
        auto src = alt_.row(row);
        auto dst = alt.row(row);
        std::copy_n(src.begin(), std::min(c, src.size()), dst.begin());
        emulator::normalize_line_wide_cells(dst);
        alt.meta(row).has_links = alt_.meta(row).has_links;
    }
    alt_ = std::move(alt);

    rows_ = static_cast<std::uint16_t>(r);
    cols_ = static_cast<std::uint16_t>(c);
    refresh_all_line_revisions();

    tab_stops_.resize(c, false);
    for (std::size_t col = 0; col < c; col += 8)
        tab_stops_[col] = true;

    scroll_bottom_ = r - 1;
    // A top margin below the new bottom would leave an empty region in which nothing scrolls.
    if (scroll_top_ > scroll_bottom_) scroll_top_ = 0;
    cursor_row_ = std::min(cursor_row_, r - 1);
    cursor_col_ = std::min(cursor_col_, c - 1);
    wrap_pending_ = false;
    alt_saved_.row = std::min(alt_saved_.row, r - 1);
    alt_saved_.col = std::min(alt_saved_.col, c - 1);
    dirty_ = true;
}

// Rewraps scrollback plus main screen at width `c` and picks the new screen window of `r` rows. The
// window follows the main screen's cursor: the live cursor, or while the alternate screen is shown
// the cursor saved when it was entered. The other saved position is carried along.
void Terminal::reflow_main(std::size_t r, std::size_t c) {
    const std::size_t sb = scrollback_.size();
    ReflowAnchor anchors[2];
    if (alt_screen_) {
        anchors[0] = ReflowAnchor{sb + std::min<std::size_t>(main_saved_.row, rows_ - 1u), main_saved_.col};
        anchors[1] = anchors[0];
    } else {
        anchors[0] = ReflowAnchor{sb + cursor_row_, cursor_col_};
        anchors[1] = ReflowAnchor{sb + std::min<std::size_t>(main_saved_.row, rows_ - 1u), main_saved_.col};
    }
    Scrollback out = rewrap_main(c, anchors);
    if (out.empty()) {
        std::vector<Cell> blank(c);
        out.push_back(blank, false, 0);
    }
    for (auto& a : anchors) {
        if (!a.found) {
            a.new_row = out.size() - 1;
            a.new_col = 0;
        }
    }
    {
        std::vector<Cell> blank(c);
        while (out.size() < r)
            out.push_back(blank, false, 0);
    }
    const std::size_t k = window_start(out, r, c, anchors[0].new_row);
    show_rewrapped(std::move(out), k, r, c);

    auto place = [&](const ReflowAnchor& a, std::size_t& row_out, std::size_t& col_out) {
        row_out = a.new_row >= k ? std::min(r - 1, a.new_row - k) : 0;
        col_out = std::min(c - 1, a.new_col);
    };
    if (alt_screen_) {
        place(anchors[0], main_saved_.row, main_saved_.col);
    } else {
        place(anchors[0], cursor_row_, cursor_col_);
        place(anchors[1], main_saved_.row, main_saved_.col);
    }
}

// The logical lines of scrollback and main screen cut into rows of `c` cells; anchors found in them get
// their new place. Not const: reading a lazily blanked screen row fills it first.
Scrollback Terminal::rewrap_main(std::size_t c, ReflowAnchor (&anchors)[2]) {
    const std::size_t old_cols = cols_;
    const std::size_t sb = scrollback_.size();
    const std::size_t total = sb + rows_;
    std::size_t offsets[2] = {0, 0};
    bool in_line[2] = {false, false};

    Scrollback out;
    Flusher flusher{out, c, {}};
    std::vector<Cell> line;
    std::vector<Cell> row(old_cols);
    line.reserve(old_cols * 2);

    auto flush = [&] {
        std::size_t start = out.size();
        std::size_t n = (std::max<std::size_t>(line.size(), 1) + c - 1) / c;
        for (int a = 0; a < 2; ++a) {
            if (!in_line[a]) continue;
            anchors[a].found = true;
            anchors[a].new_row = start + std::min(n - 1, offsets[a] / c);
            anchors[a].new_col = offsets[a] % c;
            in_line[a] = false;
        }
        flusher.flush(line);
    };

    for (std::size_t i = 0; i < total; ++i) {
        const bool from_sb = i < sb;
        const bool wrapped = from_sb ? scrollback_.wrapped(i) : main_.meta(i - sb).wrapped;
        const bool anchored = anchors[0].abs_row == i || anchors[1].abs_row == i;
        // A complete one-row line that fits the new width is copied packed as it is.
        if (from_sb && !wrapped && line.empty() && !anchored && scrollback_.stored_len(i) <= c &&
            scrollback_.stored_equals_occupied(i)) {
            out.push_packed(scrollback_, i, false, 0);
            continue;
        }
        std::span<const Cell> cells;
        if (from_sb) {
            scrollback_.read(i, row);
            cells = row;
        } else {
            cells = main_.row(i - sb);
        }
        std::size_t contributed = wrapped ? std::min(cells.size(), old_cols) : occupied_len(cells);
        for (int a = 0; a < 2; ++a) {
            if (anchors[a].abs_row != i) continue;
            in_line[a] = true;
            offsets[a] = line.size() + std::min(contributed, anchors[a].col);
        }
        line.insert(line.end(), cells.begin(), cells.begin() + static_cast<std::ptrdiff_t>(contributed));
        if (!wrapped) flush();
    }
    if (!line.empty() || in_line[0] || in_line[1]) flush();
    return out;
}

// The rewrapped rows from `first` on become the main screen of `r` rows and `c` columns; those before
// it the scrollback.
void Terminal::show_rewrapped(Scrollback out, std::size_t first, std::size_t r, std::size_t c) {
    const std::size_t n = out.size();
    Grid screen(r, c);
    for (std::size_t i = 0; i < r && first + i < n; ++i) {
        out.read(first + i, screen.row(i));
        screen.meta(i).wrapped = out.wrapped(first + i);
        for (const Cell& cell : screen.row(i)) {
            if (cell.link) {
                screen.meta(i).has_links = true;
                break;
            }
        }
    }
    out.truncate_back(first);
    main_ = std::move(screen);
    scrollback_ = std::move(out);
    std::size_t logical = 0;
    for (std::size_t i = 0; i < scrollback_.size(); ++i)
        logical += scrollback_.wrapped(i) ? 0 : 1;
    scrollback_logical_lines_ = logical;
    trim_scrollback(scrollback_limit_, true);
}

}  // namespace quarn::emulator
