#include "emulator/terminal.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>

#include "emulator/cell_bits.hpp"
#include "emulator/wide_cells.hpp"

namespace quarn::emulator {
namespace {

std::atomic<std::uint64_t> NEXT_TERMINAL_INSTANCE_ID{1};

std::uint64_t take_instance_id() {
    std::uint64_t id = NEXT_TERMINAL_INSTANCE_ID.fetch_add(1, std::memory_order_relaxed);
    return id < 1 ? 1 : id;
}

TerminalType parse_terminal_type(std::optional<std::string_view> name) {
    if (!name) return TerminalType::Xterm;
    std::string_view s = *name;
    auto is_space = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    while (!s.empty() && is_space(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && is_space(s.back()))
        s.remove_suffix(1);
    std::string lower(s);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (lower == "ansi") return TerminalType::Ansi;
    if (lower == "linux") return TerminalType::Linux;
    if (lower == "vt100") return TerminalType::Vt100;
    if (lower == "vt220") return TerminalType::Vt220;
    return TerminalType::Xterm;
}

std::uint8_t filter_bit(std::string_view kind) {
    if (kind == "csi") return 1;
    if (kind == "esc") return 2;
    if (kind == "osc") return 4;
    if (kind == "dcs") return 8;
    if (kind == "apc") return 16;
    return 0;
}

}  // namespace

Terminal::Terminal(std::uint16_t rows, std::uint16_t cols, std::optional<std::string_view> terminal_type,
                   std::optional<std::string_view> encoding)
    : rows_(std::max<std::uint16_t>(rows, 1)), cols_(std::max<std::uint16_t>(cols, 1)) {
    terminal_type_ = parse_terminal_type(terminal_type);
    if (encoding) encoding_ = std::string(*encoding);
    parser_ = std::make_unique<VtParser<detail::Performer>>();
    reset_state();
}

Terminal::Terminal(Terminal&&) noexcept = default;
Terminal& Terminal::operator=(Terminal&&) noexcept = default;
Terminal::~Terminal() = default;

// Everything but size, type, encoding name, callback and filters to its initial value.
void Terminal::reset_state() {
    main_.reset(rows_, cols_);
    alt_.reset(rows_, cols_);
    for (std::size_t r = 0; r < rows_; ++r) {
        main_.meta(r).revision = r + 1;
        alt_.meta(r).revision = rows_ + r + 1;
    }
    next_revision_ = 2 * std::uint64_t{rows_} + 1;
    alt_screen_ = false;
    scrollback_.clear();
    scrollback_logical_lines_ = 0;
    scrollback_limit_ = default_scrollback_limit;
    cursor_row_ = cursor_col_ = 0;
    wrap_pending_ = false;
    scroll_top_ = 0;
    scroll_bottom_ = rows_ - 1u;
    tab_stops_.assign(cols_, false);
    for (std::size_t c = 0; c < cols_; c += 8)
        tab_stops_[c] = true;
    main_saved_ = SavedCursor{};
    alt_saved_ = SavedCursor{};
    fg_ = bg_ = Color{};
    flags_ = 0;
    link_ = 0;
    last_char_ = U' ';
    cursor_visible_ = true;
    autowrap_ = true;
    insert_mode_ = origin_mode_ = keypad_application_ = cursor_keys_application_ = bracketed_paste_ = false;
    mouse_mode_ = MouseMode::Off;
    mouse_encoding_ = MouseEncoding::Default;
    g0_graphics_ = g1_graphics_ = shift_out_ = false;
    kitty_flags_ = other_kitty_flags_ = 0;
    kitty_stack_.clear();
    other_kitty_stack_.clear();
    links_.clear();
    link_ids_.clear();
    next_link_id_ = 1;
    next_collect_at_ = 0;
    title_.clear();
    cwd_.reset();
    cwd_changed_ = false;
    replies_.clear();
    dirty_ = true;
    encoding_spec_ = lookup_encoding(encoding_);
    decoder_ = InputDecoder(encoding_spec_);
    cell_width_px_ = 10;
    cell_height_px_ = 20;
    instance_id_ = take_instance_id();
    apc_buffer_.clear();
    in_apc_ = apc_escape_ = false;
    active_dcs_.reset();
    eol_mark_ = EolMark{};
    selection_.reset();
    clusters_.clear();
}

// ---- revisions -----------------------------------------------------------------------------------

void Terminal::mark_active_row_changed(std::size_t row) {
    if (row < rows_) active().meta(row).revision = take_revision();
}

void Terminal::mark_active_rows_changed(std::size_t from, std::size_t to) {
    for (std::size_t r = from; r < std::min<std::size_t>(to, rows_); ++r)
        active().meta(r).revision = take_revision();
}

std::vector<std::uint64_t> Terminal::fresh_line_revisions(std::size_t n) {
    std::vector<std::uint64_t> out(n);
    for (auto& r : out)
        r = take_revision();
    return out;
}

void Terminal::refresh_all_line_revisions() {
    for (std::size_t r = 0; r < main_.rows(); ++r)
        main_.meta(r).revision = take_revision();
    for (std::size_t r = 0; r < alt_.rows(); ++r)
        alt_.meta(r).revision = take_revision();
    for (std::size_t i = 0; i < scrollback_.size(); ++i)
        scrollback_.set_revision(i, take_revision());
}

// ---- scrollback ----------------------------------------------------------------------------------

void Terminal::push_scrollback_row_with_revision(std::span<const Cell> row, bool wrapped,
                                                 std::uint64_t revision) {
    if (!wrapped) ++scrollback_logical_lines_;
    scrollback_.push_back(row, wrapped, revision);
    trim_scrollback(scrollback_limit_, false);
}

bool Terminal::verify_plain_rows = false;

// Pushes a grid row into the scrollback, by its text alone when it is plain.
void Terminal::push_grid_row(const Grid& g, std::size_t r) {
    const RowMeta& m = g.meta(r);
    if (!m.plain) {
        if (verify_plain_rows) {
            for (const Cell& c : g.row(r).subspan(m.stale ? std::max(m.extent, m.stale_end) : m.extent))
                if (!c.is_default_blank()) std::abort();  // the extent lied: a write path forgot to raise it
        }
        // Cells past the row's extent are default blanks: the packing need not look at them.
        push_scrollback_row_with_revision(g.row(r).first(m.extent), m.wrapped, m.revision);
        return;
    }
    if (verify_plain_rows) {
        auto row = g.row(r);
        const std::uint8_t* text = g.text_ptr(r);
        for (std::size_t c = 0; c < (m.stale ? std::size_t{m.plain_len} : row.size()); ++c) {
            Cell expected =
                c < m.plain_len ? detail::from_words({m.plain_style0 | text[c], m.plain_style1}) : Cell{};
            if (!(row[c] == expected)) std::abort();  // the plain mark lied: a write path forgot to clear it
        }
    }
    if (!m.wrapped) ++scrollback_logical_lines_;
    scrollback_.push_plain(g.text_ptr(r), m.plain_len, m.plain_style0, m.plain_style1, m.wrapped, m.revision);
    trim_scrollback(scrollback_limit_, false);
}

void Terminal::truncate_scrollback_to_logical_limit() {
    trim_scrollback(scrollback_limit_, false);
}

void Terminal::set_scrollback_limit(std::size_t limit) {
    scrollback_limit_ = limit;
    truncate_scrollback_to_logical_limit();
}

// Drops whole logical lines from the front while more than `limit` remain (an unfinished newest line
// counts as one), then caps the rows at 4 x limit. Resize uses a limit of at least 1 and recounts.
void Terminal::trim_scrollback(std::size_t limit, bool resize_rules) {
    if (resize_rules) limit = std::max<std::size_t>(limit, 1);
    auto tail = [&] { return !scrollback_.empty() && scrollback_.wrapped(scrollback_.size() - 1) ? 1u : 0u; };
    while (!scrollback_.empty() && limit < scrollback_logical_lines_ + tail()) {
        for (;;) {
            bool w = scrollback_.wrapped(0);
            scrollback_.pop_front();
            if (!w || scrollback_.empty()) break;
        }
        if (scrollback_logical_lines_ > 0) --scrollback_logical_lines_;
    }
    std::size_t cap = limit > SIZE_MAX / 4 ? SIZE_MAX : limit * 4;
    if (scrollback_.size() > cap) {
        while (scrollback_.size() > cap) {
            if (!scrollback_.wrapped(0) && scrollback_logical_lines_ > 0) --scrollback_logical_lines_;
            scrollback_.pop_front();
        }
        if (!scrollback_.empty() && scrollback_.wrapped(0)) {
            scrollback_.set_wrapped(0, false);
            ++scrollback_logical_lines_;
        }
    }
    if (resize_rules) {
        std::size_t n = 0;
        for (std::size_t i = 0; i < scrollback_.size(); ++i)
            n += scrollback_.wrapped(i) ? 0 : 1;
        scrollback_logical_lines_ = n;
    }
}

// ---- scrolling and cursor ------------------------------------------------------------------------

void Terminal::linefeed() {
    if (cursor_row_ == scroll_bottom_)
        scroll_up(1);
    else
        cursor_row_ = std::min<std::size_t>(cursor_row_ + 1, rows_ - 1u);
}

void Terminal::scroll_up(std::size_t n) {
    if (scroll_top_ > scroll_bottom_ || scroll_bottom_ >= rows_) return;
    std::size_t k = std::min(n, scroll_bottom_ + 1 - scroll_top_);
    if (k == 0) return;
    Grid& g = active();
    if (!alt_screen_) {
        for (std::size_t i = 0; i < k; ++i)
            push_grid_row(g, scroll_top_ + i);
    }
    g.rotate_up(scroll_top_, scroll_bottom_, k);
    for (std::size_t r = scroll_bottom_ + 1 - k; r <= scroll_bottom_; ++r) {
        g.blank_row(r);
        g.meta(r).revision = take_revision();
    }
    dirty_ = true;
}

void Terminal::scroll_down(std::size_t n) {
    if (scroll_top_ > scroll_bottom_ || scroll_bottom_ >= rows_) return;
    std::size_t k = std::min(n, scroll_bottom_ + 1 - scroll_top_);
    if (k == 0) return;
    Grid& g = active();
    g.rotate_down(scroll_top_, scroll_bottom_, k);
    for (std::size_t r = scroll_top_; r < scroll_top_ + k; ++r) {
        g.blank_row(r);
        g.meta(r).revision = take_revision();
    }
    dirty_ = true;
}

void Terminal::wrapline() {
    if (!autowrap_) return;
    active().meta(cursor_row_).wrapped = true;
    linefeed();
    cursor_col_ = 0;
    wrap_pending_ = false;
}

void Terminal::move_cursor_to(std::size_t row, std::size_t col) {
    if (origin_mode_) {
        std::size_t height = scroll_bottom_ > scroll_top_ ? scroll_bottom_ - scroll_top_ : 0;
        row = scroll_top_ + std::min(row, height);
    }
    cursor_row_ = std::min<std::size_t>(row, rows_ - 1u);
    cursor_col_ = std::min<std::size_t>(col, cols_ - 1u);
    wrap_pending_ = false;
}

void Terminal::save_cursor_state() {
    SavedCursor& s = active_saved();
    s.row = cursor_row_;
    s.col = cursor_col_;
    s.wrap_pending = wrap_pending_;
    s.fg = fg_;
    s.bg = bg_;
    s.flags = flags_;
    s.g0_graphics = g0_graphics_;
    s.g1_graphics = g1_graphics_;
    s.shift_out = shift_out_;
    s.origin_mode = origin_mode_;
}

void Terminal::restore_cursor_state() {
    const SavedCursor& s = active_saved();
    // A saved position may lie outside a screen that shrank since: keep the cursor inside.
    cursor_row_ = std::min<std::size_t>(s.row, rows_ - 1u);
    cursor_col_ = std::min<std::size_t>(s.col, cols_ - 1u);
    wrap_pending_ = s.wrap_pending;
    fg_ = s.fg;
    bg_ = s.bg;
    flags_ = s.flags;
    g0_graphics_ = s.g0_graphics;
    g1_graphics_ = s.g1_graphics;
    shift_out_ = s.shift_out;
    origin_mode_ = s.origin_mode;
    dirty_ = true;
}

void Terminal::clear_alt_screen() {
    for (std::size_t r = 0; r < rows_; ++r) {
        alt_.blank_row(r);
        alt_.meta(r).revision = take_revision();
    }
}

void Terminal::enter_alt_buffer(bool clear) {
    if (clear) clear_alt_screen();
    if (!alt_screen_) {
        std::swap(kitty_flags_, other_kitty_flags_);
        std::swap(kitty_stack_, other_kitty_stack_);
    }
    alt_screen_ = true;
    selection_.reset();
    dirty_ = true;
}

void Terminal::exit_alt_buffer(bool restore_cursor) {
    if (alt_screen_) {
        std::swap(kitty_flags_, other_kitty_flags_);
        std::swap(kitty_stack_, other_kitty_stack_);
    }
    alt_screen_ = false;
    if (restore_cursor) restore_cursor_state();
    selection_.reset();
    dirty_ = true;
}

// ---- row operations on the shown screen ----------------------------------------------------------

void Terminal::write_cell(std::size_t row, std::size_t col, const Cell& cell) {
    if (row >= rows_) return;
    emulator::write_cell(active().row(row), col, cell);
    if (cell.link) active().meta(row).has_links = true;
}
void Terminal::clear_wide_cell_at(std::size_t row, std::size_t col) {
    if (row < rows_) emulator::clear_wide_cell_at(active().row(row), col);
}
void Terminal::clear_wide_cell_at_with(std::size_t row, std::size_t col, const Cell& blank) {
    if (row < rows_) emulator::clear_wide_cell_at_with(active().row(row), col, blank);
}
void Terminal::insert_blank_cells_with(std::size_t row, std::size_t col, std::size_t n, const Cell& blank) {
    if (row < rows_) emulator::insert_blank_cells_with(active().row(row), col, n, blank);
}
void Terminal::clear_cell_range_with(std::size_t row, std::size_t from, std::size_t to, const Cell& blank) {
    if (row < rows_) emulator::clear_cell_range_with(active().row(row), from, to, blank);
}
void Terminal::normalize_line_wide_cells(std::size_t row) {
    if (row < rows_) emulator::normalize_line_wide_cells(active().row(row));
}

Cell Terminal::pen_cell(char32_t c) const {
    Cell cell;
    cell.ch = c;
    cell.flags = flags_;
    cell.fg = fg_;
    cell.bg = bg_;
    cell.link = link_;
    return cell;
}

// ---- line access ---------------------------------------------------------------------------------

bool Terminal::read_line(std::size_t index, std::vector<Cell>& out) const {
    if (index >= line_count()) return false;
    out.resize(cols_);
    if (alt_screen_) {
        auto row = alt_.row(index);
        std::copy(row.begin(), row.end(), out.begin());
    } else if (index < scrollback_.size()) {
        scrollback_.read(index, out);
    } else {
        auto row = main_.row(index - scrollback_.size());
        std::copy(row.begin(), row.end(), out.begin());
    }
    return true;
}

std::optional<std::vector<Cell>> Terminal::line_at(std::size_t index) const {
    std::vector<Cell> out;
    if (!read_line(index, out)) return std::nullopt;
    return out;
}

bool Terminal::line_wrapped(std::size_t index) const {
    if (index >= line_count()) return false;
    if (alt_screen_) return alt_.meta(index).wrapped;
    if (index < scrollback_.size()) return scrollback_.wrapped(index);
    return main_.meta(index - scrollback_.size()).wrapped;
}

std::optional<std::uint64_t> Terminal::line_revision(std::size_t index) const {
    if (index >= line_count()) return std::nullopt;
    if (alt_screen_) return alt_.meta(index).revision;
    if (index < scrollback_.size()) return scrollback_.revision(index);
    return main_.meta(index - scrollback_.size()).revision;
}

std::optional<std::pair<AbsolutePosition, AbsolutePosition>> Terminal::selection_absolute() const {
    if (!selection_) return std::nullopt;
    auto [a, b] = *selection_;
    if (b.line < a.line || (b.line == a.line && b.col < a.col)) std::swap(a, b);
    return std::pair{a, b};
}

InteractiveModes Terminal::interactive_modes() const {
    return InteractiveModes{bracketed_paste_, cursor_keys_application_, keypad_application_,
                            static_cast<std::uint8_t>(mouse_encoding_),
                            static_cast<std::uint8_t>(mouse_mode_)};
}

std::shared_ptr<const std::string> Terminal::link_uri(std::uint32_t id) const {
    auto it = links_.find(id);
    return it == links_.end() ? nullptr : it->second;
}

// ---- sequence callback ---------------------------------------------------------------------------

void Terminal::set_sequence_callback(const std::vector<std::string>& filters, SequenceCallback callback) {
    sequence_filters_ = filters;
    filter_mask_ = 0;
    for (const auto& f : filters)
        filter_mask_ |= filter_bit(f);
    sequence_callback_ = std::move(callback);
}

void Terminal::clear_sequence_callback() {
    sequence_filters_.clear();
    filter_mask_ = 0;
    sequence_callback_ = nullptr;
}

bool Terminal::wants_sequence(std::string_view kind) const {
    return sequence_callback_ && (filter_mask_ & filter_bit(kind)) != 0;
}

void Terminal::emit_sequence(std::string_view kind, std::string_view tag, std::string_view payload) {
    if (wants_sequence(kind)) sequence_callback_(kind, tag, payload);
}

}  // namespace quarn::emulator
