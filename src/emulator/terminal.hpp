#pragma once
// The terminal emulator. A Terminal owns the main and alternate screens, the main screen's
// scrollback, the cursor, margins, tab stops, pen, modes, keyboard-protocol flags, hyperlinks, title,
// working folder and the replies owed to the program. It is plain single-threaded state: callers
// serialise access.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "emulator/clusters.hpp"
#include "emulator/encoding.hpp"
#include "emulator/grid.hpp"
#include "emulator/parser.hpp"
#include "emulator/scrollback.hpp"
#include "emulator/types.hpp"

namespace quarn::emulator {

// Observer of escape sequences: kind ("csi", "esc", "osc", "dcs", "apc"), tag and payload bytes.
// It runs synchronously inside `process` and must not call back into the same Terminal.
using SequenceCallback =
    std::function<void(std::string_view kind, std::string_view tag, std::string_view payload)>;

class Terminal;

// Snapshot building blocks: ";" plus the SGR parameters of a colour, and an OSC 8 hyperlink (the
// closing form when `uri` is null).
void push_color(std::string& out, bool background, Color color);
void push_hyperlink(std::string& out, const std::string* uri);

namespace detail {
struct CellWords;
struct WidthTable;
struct Performer {
    Terminal& t;
    void print_ascii(const std::uint8_t* s, std::size_t n);
    void print_chars(const char32_t* s, std::size_t n);
    void execute(std::uint8_t b);
    void esc_dispatch(std::string_view intermediates, bool ignore, std::uint8_t final);
    void csi_dispatch(const CsiParams& params, std::string_view intermediates, bool ignore,
                      std::uint8_t final);
    void osc_dispatch(std::span<const std::string_view> params, bool bell_terminated);
    void hook(const CsiParams& params, std::string_view intermediates, bool ignore, std::uint8_t action);
    void put(std::string_view data);
    void unhook();
};
}  // namespace detail

class Terminal {
public:
    static constexpr std::size_t default_scrollback_limit = 10000;
    static constexpr std::size_t kitty_stack_limit = 32;
    static constexpr std::size_t max_links_before_collect = 1024;

    // `terminal_type`: "ansi", "linux", "vt100", "vt220"; anything else is xterm. `encoding`: a session
    // encoding name (see lookup_encoding); absent or unknown means UTF-8. Zero sizes count as 1.
    Terminal(std::uint16_t rows, std::uint16_t cols,
             std::optional<std::string_view> terminal_type = std::nullopt,
             std::optional<std::string_view> encoding = std::nullopt);
    static Terminal new_with_type_and_encoding(std::uint16_t rows, std::uint16_t cols,
                                               std::optional<std::string_view> terminal_type,
                                               std::optional<std::string_view> encoding) {
        return Terminal(rows, cols, terminal_type, encoding);
    }
    Terminal(Terminal&&) noexcept;
    Terminal& operator=(Terminal&&) noexcept;
    ~Terminal();

    // ---- input -------------------------------------------------------------------------------------
    // Feeds program output. Effects are read back from the state (screen, replies, title, cwd, ...).
    void process(std::span<const std::uint8_t> bytes);
    void process(std::string_view bytes) {
        process(
            std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    }

    // ---- size, resize --------------------------------------------------------------------------------
    std::uint16_t rows() const { return rows_; }
    std::uint16_t cols() const { return cols_; }
    TerminalSize size() const { return {rows_, cols_}; }
    // Changes the size and rewraps the main screen and its scrollback. Zero sizes count as 1.
    void resize(std::uint16_t rows, std::uint16_t cols);

    // ---- cursor, margins, tab stops ------------------------------------------------------------------
    std::size_t cursor_row() const { return cursor_row_; }
    std::size_t cursor_col() const { return cursor_col_; }
    bool wrap_pending() const { return wrap_pending_; }
    std::size_t scroll_top() const { return scroll_top_; }
    std::size_t scroll_bottom() const { return scroll_bottom_; }
    bool tab_stop(std::size_t col) const { return col < tab_stops_.size() && tab_stops_[col]; }
    const SavedCursor& main_saved_cursor() const { return main_saved_; }
    const SavedCursor& alt_saved_cursor() const { return alt_saved_; }

    // ---- screens and lines ---------------------------------------------------------------------------
    bool alt_screen() const { return alt_screen_; }
    // Row of the shown screen.
    std::span<const Cell> screen_row(std::size_t row) const { return active().row(row); }
    std::span<const Cell> main_row(std::size_t row) const { return main_.row(row); }
    std::span<const Cell> alt_row(std::size_t row) const { return alt_.row(row); }
    bool main_row_wrapped(std::size_t row) const { return main_.meta(row).wrapped; }
    bool alt_row_wrapped(std::size_t row) const { return alt_.meta(row).wrapped; }
    std::uint64_t main_row_revision(std::size_t row) const { return main_.meta(row).revision; }
    std::uint64_t alt_row_revision(std::size_t row) const { return alt_.meta(row).revision; }

    // Absolute lines: scrollback rows (oldest first) then the screen on the main screen; only the
    // alternate screen's rows while it is shown.
    std::size_t line_count() const { return alt_screen_ ? rows_ : scrollback_.size() + rows_; }
    std::optional<std::vector<Cell>> line_at(std::size_t index) const;
    // Non-allocating form of line_at: fills `out` (resized to cols) and returns false past the end.
    bool read_line(std::size_t index, std::vector<Cell>& out) const;
    bool line_wrapped(std::size_t index) const;
    std::optional<std::uint64_t> line_revision(std::size_t index) const;

    // ---- scrollback ----------------------------------------------------------------------------------
    std::size_t scrollback_len() const { return scrollback_.size(); }
    bool scrollback_wrapped(std::size_t i) const { return scrollback_.wrapped(i); }
    std::uint64_t scrollback_revision(std::size_t i) const { return scrollback_.revision(i); }
    std::size_t scrollback_logical_lines() const { return scrollback_logical_lines_; }
    std::size_t scrollback_limit() const { return scrollback_limit_; }
    // Sets the limit (in logical lines) and trims the scrollback to it.
    void set_scrollback_limit(std::size_t limit);
    void truncate_scrollback_to_logical_limit();
    // Bytes held by the scrollback store (packed rows and their index).
    std::size_t scrollback_memory_bytes() const { return scrollback_.memory_bytes(); }

    // ---- pen, modes ----------------------------------------------------------------------------------
    Color fg() const { return fg_; }
    Color bg() const { return bg_; }
    std::uint16_t flags() const { return flags_; }
    std::uint32_t link() const { return link_; }
    char32_t last_char() const { return last_char_; }
    bool cursor_visible() const { return cursor_visible_; }
    bool autowrap() const { return autowrap_; }
    bool insert_mode() const { return insert_mode_; }
    bool origin_mode() const { return origin_mode_; }
    bool keypad_application() const { return keypad_application_; }
    bool cursor_keys_application() const { return cursor_keys_application_; }
    bool bracketed_paste() const { return bracketed_paste_; }
    MouseMode mouse_mode() const { return mouse_mode_; }
    MouseEncoding mouse_encoding() const { return mouse_encoding_; }
    InteractiveModes interactive_modes() const;
    bool g0_graphics() const { return g0_graphics_; }
    bool g1_graphics() const { return g1_graphics_; }
    bool shift_out() const { return shift_out_; }
    std::uint16_t kitty_flags() const { return kitty_flags_; }
    const std::vector<std::uint16_t>& kitty_stack() const { return kitty_stack_; }

    // ---- hyperlinks ----------------------------------------------------------------------------------
    // URI of a hyperlink id, or null when the id has no entry.
    std::shared_ptr<const std::string> link_uri(std::uint32_t id) const;
    std::size_t link_count() const { return links_.size(); }

    // ---- reports -------------------------------------------------------------------------------------
    const std::string& title() const { return title_; }
    const std::optional<std::string>& cwd() const { return cwd_; }
    bool cwd_changed() const { return cwd_changed_; }
    // Reads and clears the working-folder change mark.
    bool take_cwd_changed() { return std::exchange(cwd_changed_, false); }
    const std::string& replies() const { return replies_; }
    // Takes the answers owed to the program, leaving none.
    std::string take_replies() { return std::exchange(replies_, std::string()); }
    bool dirty() const { return dirty_; }
    void set_dirty(bool d) { dirty_ = d; }

    // ---- configuration -------------------------------------------------------------------------------
    TerminalType terminal_type() const { return terminal_type_; }
    const std::optional<std::string>& encoding() const { return encoding_; }
    std::uint16_t cell_width_px() const { return cell_width_px_; }
    std::uint16_t cell_height_px() const { return cell_height_px_; }
    void set_cell_size_px(std::uint16_t width, std::uint16_t height) {
        cell_width_px_ = width;
        cell_height_px_ = height;
    }
    std::uint64_t instance_id() const { return instance_id_; }
    // The revision number the next change will take.
    std::uint64_t next_revision() const { return next_revision_; }

    // ---- sequence callback ---------------------------------------------------------------------------
    void set_sequence_callback(const std::vector<std::string>& filters, SequenceCallback callback);
    void clear_sequence_callback();
    bool wants_sequence(std::string_view kind) const;
    void emit_sequence(std::string_view kind, std::string_view tag, std::string_view payload);

    // ---- selection (owned by a viewer; the emulator only clears it) -----------------------------------
    const std::optional<std::pair<AbsolutePosition, AbsolutePosition>>& selection() const {
        return selection_;
    }
    void set_selection(std::optional<std::pair<AbsolutePosition, AbsolutePosition>> s) { selection_ = s; }
    // The selection with its ends in reading order: the smaller line first, on one line the smaller
    // column first.
    std::optional<std::pair<AbsolutePosition, AbsolutePosition>> selection_absolute() const;

    // ---- text and snapshot ---------------------------------------------------------------------------
    // Appends the text of cells of this Terminal as UTF-8: continuation cells skipped, each cell with
    // the zero-width characters joined to it.
    void append_text(std::string& out, std::span<const Cell> cells) const;
    // Appends the text of scrollback row i as append_text does for the row read_line gives, without
    // unpacking a row of characters below U+0100; `scratch` holds any other row. Unless `padded`, the
    // blanks after the row's last stored cell are left out.
    void append_scrollback_text(std::string& out, std::size_t i, std::vector<Cell>& scratch,
                                bool padded) const;
    // Appends one cell character (a character or a cluster reference) as UTF-8.
    void append_char(std::string& out, char32_t ch) const { clusters_.append_utf8(out, ch); }
    // Zero-width characters that could not be kept: with no cell before the cursor, after a cell that
    // holds Clusters::max_chars characters, or once the cluster table is full.
    std::uint64_t dropped_zero_width() const { return dropped_zero_width_; }
    // The shown screen, one line per row (continuation cells skipped, trailing spaces kept).
    std::string grid_to_string() const;
    // The logical line that ends at the cursor's row.
    std::string current_line_text() const;
    // Escape sequences that redraw the shown screen and restore the modes, in the session encoding.
    std::string screen_snapshot() const;

    // ---- primitive operations (used by the input path, exposed for tests and tools) -------------------
    void mark_active_row_changed(std::size_t row);
    void mark_active_rows_changed(std::size_t from, std::size_t to);
    // Hands out the next revision number; 0 is never used.
    std::uint64_t take_revision() {
        std::uint64_t r = next_revision_;
        next_revision_ = r == UINT64_MAX ? 1 : r + 1;
        return r;
    }
    std::vector<std::uint64_t> fresh_line_revisions(std::size_t n);
    void refresh_all_line_revisions();
    void push_scrollback_row_with_revision(std::span<const Cell> row, bool wrapped, std::uint64_t revision);
    void linefeed();
    void scroll_up(std::size_t n);
    void scroll_down(std::size_t n);
    void wrapline();
    void move_cursor_to(std::size_t row, std::size_t col);
    void save_cursor_state();
    void restore_cursor_state();
    void enter_alt_buffer(bool clear);
    void clear_alt_screen();
    void exit_alt_buffer(bool restore_cursor);
    // Row operations on the shown screen (see wide_cells.hpp for the cell rules).
    void write_cell(std::size_t row, std::size_t col, const Cell& cell);
    void clear_wide_cell_at(std::size_t row, std::size_t col);
    void clear_wide_cell_at_with(std::size_t row, std::size_t col, const Cell& blank);
    void insert_blank_cells_with(std::size_t row, std::size_t col, std::size_t n, const Cell& blank);
    void clear_cell_range_with(std::size_t row, std::size_t from, std::size_t to, const Cell& blank);
    void normalize_line_wide_cells(std::size_t row);

    // Test and fuzzing aid: check the packing shortcuts (plain rows, row extents) against the cells.
    static bool verify_plain_rows;

    // ---- parser callbacks ----------------------------------------------------------------------------
    void put_char(char32_t c);
    void execute(std::uint8_t byte);
    void esc_dispatch(std::string_view intermediates, bool ignore, std::uint8_t byte);
    void csi_dispatch(const CsiParams& params, std::string_view intermediates, bool ignore,
                      std::uint8_t final);
    void osc_dispatch(std::span<const std::string_view> params, bool bell_terminated);
    void hook(const CsiParams& params, std::string_view intermediates, bool ignore, std::uint8_t action);
    void put(std::string_view data);
    void unhook();

private:
    friend struct detail::Performer;

    // End-of-line mark filter: holds back the mark zsh prints before a prompt.
    struct EolMark {
        std::string held;
        std::uint8_t state = 0;
        std::size_t spaces = 0;
    };
    // A position tracked through a reflow.
    struct ReflowAnchor {
        std::size_t abs_row = 0;
        std::size_t col = 0;
        bool found = false;
        std::size_t new_row = 0;
        std::size_t new_col = 0;
    };

    Grid& active() { return alt_screen_ ? alt_ : main_; }
    const Grid& active() const { return alt_screen_ ? alt_ : main_; }
    SavedCursor& active_saved() { return alt_screen_ ? alt_saved_ : main_saved_; }
    bool cursor_in_region() const { return cursor_row_ >= scroll_top_ && cursor_row_ <= scroll_bottom_; }
    Cell pen_cell(char32_t c) const;
    Cell erase_blank() const { return Cell::erase_blank(bg_); }

    void reset_state();
    void print_ascii(const std::uint8_t* s, std::size_t n);
    void print_chars(const char32_t* s, std::size_t n);
    // A run of text on one row, kept in locals while it is written: the cursor, the end of what was
    // written, whether a wrap is pending and the last character printed.
    struct TextRun {
        Cell* row;
        std::size_t col;
        std::size_t hi;
        bool pending;
        char32_t last;
    };
    // Both print from s[i] on and return where they stopped.
    std::size_t print_onto_blank(TextRun& run, const char32_t* s, std::size_t i, std::size_t n,
                                 const detail::CellWords& pen, const detail::WidthTable& widths);
    std::size_t print_over_cells(TextRun& run, const char32_t* s, std::size_t i, std::size_t n,
                                 const detail::CellWords& pen, const detail::WidthTable& widths);
    // Joins a zero-width character to the cell before the cursor (the cursor's own with a wrap pending).
    void join_zero_width(char32_t c);
    // Joins it to the character in `col` of `row` (its first half, when `col` holds a second half).
    void join_into(Cell* row, std::size_t col, char32_t mark);
    void feed_parser(const std::uint8_t* data, std::size_t len);
    void run_eol_filter(const std::uint8_t* data, std::size_t len);
    static std::size_t eol_mark_from(std::string_view text);
    void release_eol_mark();
    void scan_apc(std::string_view text);
    void insert_lines(std::size_t n);
    void delete_lines(std::size_t n);
    void delete_chars(std::size_t n);
    void erase_in_display(std::uint16_t mode);
    void erase_in_line(std::uint16_t mode);
    void select_graphic_rendition(const CsiParams& params);
    void csi_with_marker(char marker, const CsiParams& params, std::uint8_t final);
    void cursor_up(std::size_t n);
    void cursor_down(std::size_t n);
    void move_cursor_to_column(std::size_t col);
    void tab_forward(std::size_t n);
    void tab_backward(std::size_t n);
    void clear_tab_stops(std::uint16_t mode);
    void device_status_report(std::uint16_t mode);
    // The one place sequences this terminal does not act on are logged (at trace level).
    static void log_unhandled(std::string_view kind, std::string_view intermediates, std::uint8_t final);
    void window_report(const CsiParams& params);
    void private_mode(const CsiParams& params, bool set);
    void keyboard_sequence(char marker, const CsiParams& params);
    void set_title_from(std::span<const std::string_view> params);
    void set_cwd_from(std::span<const std::string_view> params);
    void set_hyperlink_from(std::span<const std::string_view> params);
    void collect_links();
    void trim_scrollback(std::size_t limit, bool resize_rules);
    void push_grid_row(const Grid& g, std::size_t r);
    void reflow_main(std::size_t new_rows, std::size_t new_cols);
    Scrollback rewrap_main(std::size_t new_cols, ReflowAnchor (&anchors)[2]);
    void show_rewrapped(Scrollback rows, std::size_t first, std::size_t new_rows, std::size_t new_cols);
    void sequence_event_csi(const CsiParams& params, std::uint8_t final);

    // size
    std::uint16_t rows_;
    std::uint16_t cols_;
    // grids
    Grid main_;
    Grid alt_;
    bool alt_screen_ = false;
    // scrollback
    Scrollback scrollback_;
    std::size_t scrollback_logical_lines_ = 0;
    std::size_t scrollback_limit_ = default_scrollback_limit;
    std::uint64_t next_revision_ = 1;
    // cursor
    std::size_t cursor_row_ = 0;
    std::size_t cursor_col_ = 0;
    bool wrap_pending_ = false;
    std::size_t scroll_top_ = 0;
    std::size_t scroll_bottom_ = 0;
    std::vector<bool> tab_stops_;
    SavedCursor main_saved_;
    SavedCursor alt_saved_;
    // pen
    Color fg_{};
    Color bg_{};
    std::uint16_t flags_ = 0;
    std::uint32_t link_ = 0;
    char32_t last_char_ = U' ';
    // modes
    bool cursor_visible_ = true;
    bool autowrap_ = true;
    bool insert_mode_ = false;
    bool origin_mode_ = false;
    bool keypad_application_ = false;
    bool cursor_keys_application_ = false;
    bool bracketed_paste_ = false;
    MouseMode mouse_mode_ = MouseMode::Off;
    MouseEncoding mouse_encoding_ = MouseEncoding::Default;
    // charsets
    bool g0_graphics_ = false;
    bool g1_graphics_ = false;
    bool shift_out_ = false;
    // keyboard flags of the shown screen and of the other one
    std::uint16_t kitty_flags_ = 0;
    std::vector<std::uint16_t> kitty_stack_;
    std::uint16_t other_kitty_flags_ = 0;
    std::vector<std::uint16_t> other_kitty_stack_;
    // hyperlinks
    std::unordered_map<std::uint32_t, std::shared_ptr<const std::string>> links_;
    std::unordered_map<std::string_view, std::uint32_t> link_ids_;  // URI -> id, views into links_
    std::uint32_t next_link_id_ = 1;
    std::size_t next_collect_at_ = 0;
    // reports
    std::string title_;
    std::optional<std::string> cwd_;
    bool cwd_changed_ = false;
    std::string replies_;
    bool dirty_ = true;
    // configuration
    TerminalType terminal_type_ = TerminalType::Xterm;
    std::optional<std::string> encoding_;
    EncodingSpec encoding_spec_{};
    InputDecoder decoder_;
    std::uint16_t cell_width_px_ = 10;
    std::uint16_t cell_height_px_ = 20;
    std::uint64_t instance_id_ = 0;
    // sequence callback
    std::vector<std::string> sequence_filters_;
    std::uint8_t filter_mask_ = 0;
    SequenceCallback sequence_callback_;
    // parsing
    std::unique_ptr<VtParser<detail::Performer>> parser_;  // out while input is being parsed
    VtParser<detail::Performer>* running_parser_ = nullptr;
    std::string apc_buffer_;
    bool in_apc_ = false;
    bool apc_escape_ = false;
    std::optional<ActiveDcs> active_dcs_;
    EolMark eol_mark_;
    std::string decode_buffer_;
    Clusters clusters_;
    std::uint64_t dropped_zero_width_ = 0;
    // view
    std::optional<std::pair<AbsolutePosition, AbsolutePosition>> selection_;
};

}  // namespace quarn::emulator
