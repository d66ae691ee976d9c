/*
 * Keeps the text of one open file in an edit buffer and maintains everything derived from it:
 * wrapped rows, glyph widths, search matches, syntax colours and translation notes. Opening goes
 * through open_bytes, which stores the old file's caret and scroll, replaces the content and
 * restores what is known about the new path. After a text change edit_follow_up takes the buffer's
 * edit records and repairs the derived data in a fixed order. Physical lines are lines of the
 * document, while visual lines are rows after wrapping; both are the same numbers while no wrap
 * exists. Colours may arrive later from a worker and are accepted only if their generation still
 * fits.
 */
#include "app/ui/editor/code_editor/code_editor.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>

#include "app/syntax/languages.hpp"
#include "app/syntax/source_indent.hpp"
#include "app/text/text_search.hpp"
#include "app/ui/markdown/tip_layout.hpp"
#include "app/widgets/clipboard.hpp"
#include "ui/platform/window.hpp"
#include "ui/utf8.hpp"

namespace quarn::app::ui::editor {

namespace {

// Counts by repeated division, so 0 and 9 both give 1 and 1234 gives 4.
std::size_t digits(std::size_t n) {
    std::size_t d = 1;
    while (n >= 10) {
        n /= 10;
        ++d;
    }
    return d;
}

// The result is a view into the caller's text and lives no longer than it does. Text of nothing
// but blanks gives an empty view.
std::string_view trim(std::string_view s) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!s.empty() && blank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && blank(s.back()))
        s.remove_suffix(1);
    return s;
}

}  // namespace

// The raw bytes start as an empty string and not as a null pointer, so they can be dereferenced
// before a file is opened.
CodeEditor::CodeEditor()
    : encoding_(&widgets::encodings()[0]),
      raw_bytes_(std::make_shared<const std::string>()),
      tip_(std::make_unique<widgets::TranslationTip>(markdown::markdown_tip_layout())),
      menu_(std::make_unique<widgets::ContextMenu>()) {
    set_focusable(true);
    menu_->set_selection_callback([this](const std::string& id) { run_menu_command(id); });
}

CodeEditor::~CodeEditor() = default;

// ---- content -----------------------------------------------------------------------------------------

const widgets::EncodingInfo& CodeEditor::encoding_for_path(const std::string& path) const {
    // A path without a choice of its own uses the first table entry, which mark_saved_as_utf8
    // treats as UTF-8.
    const auto it = encodings_.find(path);
    return it == encodings_.end() ? widgets::encodings()[0] : *it->second;
}

// Keeps the address of the entry, so it must outlive the editor's use of it. The shown text does
// not change here; decode_again applies the new choice to the raw bytes.
void CodeEditor::set_encoding_for_path(const std::string& path, const widgets::EncodingInfo& info) {
    encodings_[path] = &info;
    if (path == path_) encoding_ = &info;
}

void CodeEditor::set_content(std::string path, std::vector<std::uint8_t> bytes,
                             std::vector<std::pair<std::size_t, std::size_t>> modified_line_ranges) {
    open_bytes(std::move(path),
               std::make_shared<const std::string>(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
               std::move(modified_line_ranges));
}

// Starts from the bytes as loaded, so edits made in the buffer since then are replaced. The
// arguments are copies, which lets open_bytes overwrite the members they came from.
void CodeEditor::decode_again() {
    open_bytes(path_, raw_bytes_, modified_ranges_);
}

void CodeEditor::open_bytes(std::string path, std::shared_ptr<const std::string> bytes,
                            std::vector<std::pair<std::size_t, std::size_t>> modified_line_ranges) {
    encoding_ = &encoding_for_path(path);
    raw_bytes_ = std::move(bytes);
    modified_ranges_ = std::move(modified_line_ranges);
    // Exact UTF-8 is its own text: it goes into the document without a decoded copy first.
    std::optional<widgets::EncodingKind::Decoded> decoded;
    if (!encoding_->kind.decodes_unchanged(raw_bytes()))
        decoded = encoding_->kind.decode_counted(raw_bytes());
    undecoded_ = decoded ? decoded->invalid : 0;
    // The outgoing file's caret, selection and scroll must be stored while buffer_, top_line_ and
    // path_ still describe it, so this comes before any of them changes.
    if (!path_.empty()) {
        file_states_[path_] = EditorFileState{buffer_.selection(), top_line_, buffer_.cursor_byte()};
    }
    path_ = std::move(path);
    // Decoding the same path again keeps its translations; only a change of path drops them.
    if (path_ != translations_path_) {
        clear_translations();
        translations_path_ = path_;
    }
    if (decoded) {
        buffer_.set_content(decoded->text);
    } else {
        buffer_.set_content(*raw_bytes_);
    }
    // Needs the new content in place, because the flags are sized by its line count.
    rebuild_modified_set();
    wrap_.reset();
    invalidate_line_geometry();
    fallback_char_width_ = 0;
    top_line_ = 0;
    margin_hint_ = 32;
    pending_reveal_.reset();
    block_.reset();
    search_query_.clear();
    matches_.clear();
    current_match_ = 0;
    sticky_x_.reset();
    caret_visible_ = true;
    if (const auto it = file_states_.find(path_); it != file_states_.end()) {
        const EditorFileState state = it->second;
        // Placing the caret on the first end and then extending to the second rebuilds the
        // selection with the same anchor and direction.
        if (state.selection) {
            buffer_.move_cursor_to_byte(state.selection->first, false);
            buffer_.clear_selection();
            buffer_.move_cursor_to_byte(state.selection->second, true);
        } else {
            buffer_.move_cursor_to_byte(state.caret_byte, false);
        }
        // The stored top line counts visual rows and set_top_line clamps it to the row count, so
        // the wrap has to exist first.
        ensure_wrapped();
        set_top_line(state.top_line);
    }
    // Comes after the scroll position is restored, since the first window to colour is taken from
    // the visible range.
    set_up_highlighting();
    invalidate();
    sync_modified_state();
}

// Returns to the state without a file. Unlike open_bytes it does not store the caret and scroll of
// the file being left, but entries remembered earlier for other paths stay. Dropping
// highlight_key_ also stops later results from being drained.
void CodeEditor::clear() {
    buffer_.set_content(std::string());
    path_.clear();
    modified_ranges_.clear();
    modified_lines_.clear();
    clear_translations();
    translations_path_.clear();
    encoding_ = &widgets::encodings()[0];
    raw_bytes_ = std::make_shared<const std::string>();
    undecoded_ = 0;
    wrap_.reset();
    invalidate_line_geometry();
    top_line_ = 0;
    margin_hint_ = 32;
    pending_reveal_.reset();
    block_.reset();
    drop_cursor_.reset();
    scrollbar_drag_ = text_drag_ = block_drag_ = false;
    pending_click_.reset();
    sticky_x_.reset();
    search_query_.clear();
    matches_.clear();
    current_match_ = 0;
    highlight_key_.reset();
    highlight_.reset();
    pending_window_.reset();
    parse_pending_ = no_language_ = false;
    invalidate();
    sync_modified_state();
}

// The current text becomes the new raw bytes, so a later decode_again starts from what was saved
// and not from the bytes first loaded.
void CodeEditor::mark_saved_as_utf8() {
    const widgets::EncodingInfo& utf8 = widgets::encodings()[0];
    if (!path_.empty()) encodings_[path_] = &utf8;
    encoding_ = &utf8;
    raw_bytes_ = std::make_shared<const std::string>(buffer_.document().text());
    undecoded_ = 0;
    modified_ranges_.clear();
}

void CodeEditor::rebuild_modified_set() {
    modified_lines_.assign(physical_line_count(), false);
    for (const auto& [start, end] : modified_ranges_)
        for (std::size_t l = start; l < std::min(end, modified_lines_.size()); ++l)
            modified_lines_[l] = true;
}

// Calls back only when the flag differs from the last report. The new value is stored first, so a
// callback that leads back here finds nothing left to report.
void CodeEditor::sync_modified_state() {
    if (buffer_.modified == reported_modified_) return;
    reported_modified_ = buffer_.modified;
    if (on_modified_changed) on_modified_changed(reported_modified_);
}

// ---- appearance --------------------------------------------------------------------------------------

void CodeEditor::set_font(std::string family) {
    if (family == font_family_) return;
    font_family_ = std::move(family);
    // The measuring context holds the old font and everything below was measured with it, so it
    // all goes together. The line height is not listed because line_height checks its own font
    // key.
    measuring_.reset();
    fallback_char_width_ = 0;
    widths_.clear();
    invalidate_line_geometry();
    wrap_.reset();
    invalidate();
}

// Must drop the same caches as set_font; a width kept from the old size would misplace carets and
// wraps.
void CodeEditor::set_font_size(float size) {
    if (size == font_size_) return;
    font_size_ = size;
    measuring_.reset();
    fallback_char_width_ = 0;
    widths_.clear();
    invalidate_line_geometry();
    wrap_.reset();
    invalidate();
}

// Widths outside 1 to 8 are clamped, so 0 becomes 1 and 12 becomes 8. Single glyph widths do not
// depend on tabs and are kept, but row geometry and wraps do.
void CodeEditor::set_tab_width(std::uint32_t width) {
    width = std::clamp<std::uint32_t>(width, 1, 8);
    if (width == tab_width_) return;
    tab_width_ = width;
    invalidate_line_geometry();
    wrap_.reset();
    invalidate();
}

// Created on first use and kept until the font or size changes, which is why those setters reset
// it. An empty family selects the default font.
fw::DrawContext& CodeEditor::measuring() {
    if (!measuring_) {
        measuring_.emplace(fw::DrawContext::new_measuring());
        measuring_->set_font(
            font_family_.empty() ? fw::FontFamily{} : fw::FontFamily{fw::intern_font_family(font_family_)},
            font_size_, false);
    }
    return *measuring_;
}

// Measured again only when family or size changed. The height is rounded up, given 2 more and held
// to at least 20: 17.2 gives 20 and 19.5 gives 22. Const methods read line_height_ directly and so
// rely on an earlier call of this one.
std::int32_t CodeEditor::line_height() {
    const std::pair<std::string, float> key{font_family_, font_size_};
    if (line_height_for_ != key) {
        line_height_for_ = key;
        const float h = measuring().measure_text("Mg").height;
        line_height_ = std::max(20, static_cast<std::int32_t>(std::ceil(h)) + 2);
    }
    return line_height_;
}

// Adds up one cached width per code point, so pair kerning plays no part. Wrapping and row
// geometry share the same cache.
float CodeEditor::display_width(std::string_view text) {
    float x = 0.0f;
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t start = pos;
        const char32_t c = fw::next_code_point(text, pos);
        auto it = widths_.find(c);
        if (it == widths_.end()) {
            float w = measuring().measure_text(text.substr(start, pos - start)).width;
            // Written as a negation so that NaN is caught as well as a negative width; either
            // would spoil every later sum through the cache.
            if (!(w >= 0.0f)) w = 0.0f;
            it = widths_.emplace(c, w).first;
        }
        x += it->second;
    }
    return x;
}

// ---- layout and scrolling ----------------------------------------------------------------------------

fw::Rect CodeEditor::gutter_rect() const {
    const fw::Rect b = frame();
    // The gutter grows with the number of digits in the line count: 250 lines give 9 * 3 + 12 =
    // 39. An edit that crosses 999 lines therefore narrows the text, which ensure_wrapped notices.
    const auto w =
        static_cast<std::int32_t>(9 * digits(std::max<std::size_t>(1, physical_line_count())) + 12);
    return fw::Rect{b.x, b.y, w, b.h};
}

// The scrollbar takes its width from the text only while it is shown, so the result can change
// once the row count is known.
fw::Rect CodeEditor::text_rect() const {
    const fw::Rect b = frame();
    const fw::Rect g = gutter_rect();
    const std::int32_t left = g.x + g.w;
    std::int32_t w = b.x + b.w - left - (is_scrollbar_visible() ? kScrollbarWidth : 0);
    return fw::Rect{left, b.y, std::max(w, 0), b.h};
}

std::int32_t CodeEditor::wrap_available_width() const {
    return std::max(text_rect().w - 16, 0);
}

// Counts whole rows only: a height of 305 with rows of 20 gives 15. The result is never 0, even
// for an empty frame.
std::size_t CodeEditor::visible_line_capacity() const {
    const std::int32_t h = std::max(frame().h, 0);
    return std::max<std::size_t>(1, static_cast<std::size_t>(h / std::max(line_height_, 1)));
}

std::size_t CodeEditor::line_count() const {
    return wrap_ ? wrap_->rows.row_count() : physical_line_count();
}

// With 100 rows and room for 30 the last allowed top is 70, which leaves the view full at the end.
std::size_t CodeEditor::max_top_line() const {
    const std::size_t n = line_count(), cap = visible_line_capacity();
    return n > cap ? n - cap : 0;
}

std::pair<std::size_t, std::size_t> CodeEditor::visible_range() const {
    return {top_line_, std::min(line_count(), top_line_ + visible_line_capacity())};
}

// Sole place that clamps a requested top and reports it; the callback runs even when the value
// stays the same.
void CodeEditor::set_top_line(std::size_t n) {
    top_line_ = std::min(n, max_top_line());
    if (on_scroll) on_scroll(top_line_);
}

std::size_t CodeEditor::physical_to_visual_line(std::size_t line) const {
    if (!wrap_) return line;
    return wrap_->rows.first_row(line);
}

std::pair<std::size_t, std::size_t> CodeEditor::physical_range_for_visual(std::size_t first,
                                                                          std::size_t end) const {
    if (!wrap_) return {first, end};
    const text::WrapRows& rows = wrap_->rows;
    if (rows.row_count() == 0) return {0, 0};
    const std::size_t last = rows.row_count() - 1;
    const std::size_t a = rows.row(std::min(first, last)).line;
    const std::size_t b = rows.row(std::min(end > 0 ? end - 1 : 0, last)).line + 1;
    return {a, b};
}

// A row past the end falls back to a whole physical line, at most the last one, so a stale index
// still yields a span inside the document.
VisualLine CodeEditor::visual_line_at(std::size_t v) const {
    if (wrap_ && v < wrap_->rows.row_count()) return wrap_->rows.row(v);
    const std::size_t line = std::min(v, physical_line_count() - 1);
    return VisualLine{line, 0, buffer_.document().line_text(line).size()};
}

// A byte exactly on a wrap boundary belongs to the earlier row. With rows 0-40 and 40-75, byte 40
// is on the first and byte 41 on the second. A line unknown to the wrap gives the row count.
std::size_t CodeEditor::visual_line_for_byte(std::size_t line, std::size_t byte_col) const {
    if (!wrap_) return line;
    const text::WrapRows& rows = wrap_->rows;
    if (line >= rows.line_count()) return rows.row_count();
    std::size_t v = rows.first_row(line);
    const std::size_t last = v + rows.rows_of(line) - 1;
    while (v < last && rows.row(v).end < byte_col)
        ++v;
    return v;
}

std::size_t CodeEditor::caret_visual_line() const {
    const auto& doc = buffer_.document();
    const std::size_t line = buffer_.cursor_line();
    return visual_line_for_byte(line, buffer_.cursor_byte() - doc.line_start(line));
}

// Gives the spans of one line without gaps or overlaps: breaks at 40 and 80 in 100 bytes give
// 0-40, 40-80 and 80-100. An empty line still gets one empty span, so every line owns at least one
// row.
text::LineRows CodeEditor::wrap_physical_line(std::size_t line, std::int32_t width) {
    const std::string_view text = buffer_.document().line_text(line);
    text::LineRows out;
    std::size_t start = 0;
    if (!text.empty()) {
        for (const std::size_t b : widgets::calc_measured_wrap_breakpoints(
                 text, static_cast<float>(width), tab_width_, measuring(), widths_)) {
            // Skips breaks that would make an empty span or lie at the end of the line, which the
            // closing span covers.
            if (b <= start || b >= text.size()) continue;
            out.push_back(text::WrapSpan{start, b});
            start = b;
        }
    }
    out.push_back(text::WrapSpan{start, text.size()});
    return out;
}

// An existing wrap of the same width is taken as current, so whoever changes the text must splice
// or reset it first. A width below 1 leaves things as they are.
void CodeEditor::measure_and_wrap(std::int32_t width) {
    if (width < 1) return;
    if (wrap_ && wrap_->width == width) return;
    // Row shapes are cached by visual line number, and those numbers are about to refer to other
    // text.
    invalidate_line_geometry();
    WrapCache cache;
    cache.width = width;
    const std::size_t n = physical_line_count();
    for (std::size_t l = 0; l < n; ++l)
        cache.rows.push_line(wrap_physical_line(l, width));
    wrap_ = std::move(cache);
}

// Brings rows, height and scroll position into agreement, and runs before code that needs exact
// visual rows. The height comes first because the row capacity reads line_height_.
void CodeEditor::ensure_wrapped() {
    line_height();
    const std::int32_t w = wrap_available_width();
    measure_and_wrap(w);
    // Wrapping can change the number of rows and with it whether the scrollbar takes space. The
    // width is therefore read again and the text wrapped once more if it moved; stopping after the
    // second pass rules out an endless back and forth.
    const std::int32_t again = wrap_available_width();
    if (again != w) measure_and_wrap(again);
    top_line_ = std::min(top_line_, max_top_line());
}

void CodeEditor::arrange(const fw::Rect& rect) {
    if (rect != frame()) wrap_.reset();
    set_frame(rect);
    top_line_ = std::min(top_line_, max_top_line());
}

// Raising the generation makes entries of the old one fail the check in row_shape. The counter
// goes from its maximum to 1 and so skips 0.
void CodeEditor::invalidate_line_geometry() {
    geometry_.clear();
    geometry_generation_ = geometry_generation_ == UINT64_MAX ? 1 : geometry_generation_ + 1;
}

// A cached shape is used only if its generation and its exact source text match, so an edit that
// shifts rows cannot show the wrong text. The returned reference is good until the entry is
// replaced or the cache is cleared.
const CodeEditor::RowShape& CodeEditor::row_shape(std::size_t visual_line, std::string_view source) {
    const auto it = geometry_.find(visual_line);
    if (it != geometry_.end() && it->second.first == geometry_generation_ &&
        it->second.second->source == source)
        return *it->second.second;
    text::RenderedLine rendered(source, kDrawColumns, tab_width_);
    auto geometry = std::make_shared<const text::LineGeometry>(
        text::LineGeometry::build(measuring(), rendered.display, widths_));
    auto shape = std::make_shared<const RowShape>(
        RowShape{std::string(source), std::move(rendered), std::move(geometry)});
    // Entries stay valid across edits (each is checked against its text), so scrolling a long file would
    // keep them all: a few screens' worth is plenty.
    if (geometry_.size() >= 4096) geometry_.clear();
    auto& slot = geometry_[visual_line];
    slot = {geometry_generation_, std::move(shape)};
    return *slot.second;
}

void CodeEditor::set_scroll_offset_from_y(std::int32_t y) {
    margin_hint_ = 12;
    const std::size_t count = line_count(), cap = visible_line_capacity();
    if (count <= cap) {
        set_top_line(0);
        return;
    }
    const fw::Rect b = frame();
    const std::int32_t track = std::max(1, b.h - 8);
    // The thumb is at least 18 high, so it can still be grabbed in a very long file.
    const std::int32_t thumb = std::max<std::int32_t>(
        18, static_cast<std::int32_t>(static_cast<double>(cap) * track / static_cast<double>(count)));
    const std::int32_t range = std::max(1, track - thumb);
    const std::int32_t offset = std::clamp(y - thumb / 2 - b.y - 4, 0, range);
    set_top_line(static_cast<std::size_t>(
        std::lround(static_cast<double>(offset) / range * static_cast<double>(max_top_line()))));
    invalidate();
}

// Leaves out 4 at the top and at the bottom, the same margins that set_scroll_offset_from_y takes
// off the track.
bool CodeEditor::scrollbar_hit_test(std::int32_t x, std::int32_t y) const {
    const fw::Rect b = frame();
    return x >= b.x + b.w - kScrollbarWidth && x < b.x + b.w && y >= b.y + 4 && y < b.y + b.h - 4;
}

// ---- hit-testing -------------------------------------------------------------------------------------

std::size_t CodeEditor::column_for_x(std::string_view text, float x, bool caret_mode) {
    // Returns a count of characters in the original text, not bytes and not display columns.
    // Points at or left of the start give 0.
    if (text.empty() || x < 1.0f) return 0;
    const text::RenderedLine rendered(text, SIZE_MAX, tab_width_);
    const auto& map = rendered.display_byte_for_original_byte;
    std::size_t count = 0;
    float left = 0.0f;
    for (std::size_t b = 0; b < text.size();) {
        const std::size_t next = text::next_char_boundary(text, b);
        // The map leads from a byte of the original to its byte in the display text, where a tab
        // may have become several characters. The last character has no successor in the map and
        // ends with the display text.
        const std::size_t d0 = map[b], d1 = next < text.size() ? map[next] : rendered.display.size();
        const std::string_view piece = std::string_view(rendered.display).substr(d0, d1 - d0);
        const bool tab = text[b] == '\t';
        float w = tab ? measuring().measure_text(piece).width : display_width(piece);
        if (!(w >= 0.0f)) w = 0.0f;
        // With glyphs 10 wide, x = 14 gives column 1 in caret mode, being left of the second
        // glyph's middle at 15. Otherwise it gives 2, as the glyph under the point is included. A
        // tab uses the second rule in both modes, so any point inside it counts the whole tab.
        if (caret_mode && !tab) {
            if (x < left + w / 2.0f) break;
            ++count;
        } else {
            if (!(x > left)) break;
            ++count;
            if (x < left + w) break;
        }
        left += w;
        b = next;
    }
    return count;
}

// `caret_mode` rounds to the nearer glyph edge, as a click places the caret; otherwise the column is the
// glyph under the point, as a selection drag extends.
std::pair<std::size_t, std::size_t> CodeEditor::point_to_position(std::int32_t x, std::int32_t y,
                                                                  bool caret_mode) {
    const fw::Rect t = text_rect();
    const std::int32_t lh = std::max(line_height(), 1);
    // A point above the text counts as the top visible row instead of giving a negative number.
    const std::size_t row = y > t.y ? static_cast<std::size_t>((y - t.y) / lh) : 0;
    const std::size_t v = top_line_ + row;
    const auto& doc = buffer_.document();
    const float xoff = static_cast<float>(x - t.x - kTextInset);
    if (wrap_ && v < wrap_->rows.row_count()) {
        const VisualLine vl = wrap_->rows.row(v);
        const std::string_view line = doc.line_text(vl.line);
        const std::string_view seg = line.substr(vl.start, vl.end - vl.start);
        const std::size_t col = column_for_x(seg, xoff, caret_mode);
        // The column was counted within the row, but callers expect it within the physical line.
        // It is turned into bytes of the row, added to the row's start and counted as characters
        // again: column 5 of a row that starts at character 40 becomes 45.
        std::size_t b = 0;
        for (std::size_t i = 0; i < col; ++i)
            b = text::next_char_boundary(seg, b);
        return {vl.line, text::char_count(line.substr(0, vl.start + b))};
    }
    // Reached without a wrap or below the last row; a point in the empty space under the text
    // lands on the last line.
    const std::size_t line = std::min(v, physical_line_count() - 1);
    return {line, column_for_x(doc.line_text(line), xoff, caret_mode)};
}

std::pair<std::size_t, std::size_t> CodeEditor::point_to_cursor(std::int32_t x, std::int32_t y) {
    return point_to_position(x, y, true);
}

std::pair<std::size_t, std::size_t> CodeEditor::point_to_selection_cursor(std::int32_t x, std::int32_t y) {
    return point_to_position(x, y, false);
}

// Scrolls only if the caret's row is outside the view. Upwards the caret becomes the top row;
// downwards one row stays free below it. With room for 30 and the caret on row 40 the top becomes
// 12, so rows 12 to 41 show.
void CodeEditor::ensure_cursor_visible() {
    const std::size_t v = caret_visual_line();
    const std::size_t cap = visible_line_capacity();
    if (v < top_line_) {
        set_top_line(v);
    } else if (v >= top_line_ + cap) {
        const std::size_t keep = std::max<std::size_t>(cap > 1 ? cap - 1 : 1, 1);
        set_top_line(v + 1 > keep ? v + 1 - keep : 0);
    }
}

// Places the line about a third down the view: with room for 30 and a context of 4 the margin is
// 10, so row 100 gives top 90. The margin stays below the capacity, otherwise the line itself
// would fall out of a small view.
void CodeEditor::reveal_physical_line_with_context(std::size_t line, std::size_t context) {
    const std::size_t v = physical_to_visual_line(line);
    const std::size_t cap = visible_line_capacity();
    std::size_t margin = std::max(cap / 3, context);
    margin = std::min(margin, cap > 0 ? cap - 1 : 0);
    set_top_line(v > margin ? v - margin : 0);
}

std::optional<std::string> CodeEditor::selected_single_line_text() const {
    if (block_) return std::nullopt;
    std::string s = buffer_.selected_text();
    if (s.empty() || s.find_first_of("\r\n") != std::string::npos) return std::nullopt;
    return s;
}

bool CodeEditor::selection_hit_test(std::int32_t x, std::int32_t y) {
    const auto range = buffer_.selection_range();
    if (!range || !frame().contains(x, y) || x < text_rect().x) return false;
    const auto [line, col] = point_to_cursor(x, y);
    const std::size_t b = buffer_.document().line_col_to_byte(line, col);
    return b >= range->first && b < range->second;
}

// ---- block selection ---------------------------------------------------------------------------------

void CodeEditor::start_block_selection(std::size_t line, std::size_t col) {
    buffer_.clear_selection();
    // Lines are physical, but columns count characters of the display text with tabs expanded, as
    // block_selection_text reads them. A block and an ordinary selection do not exist side by
    // side, hence the clear before it.
    block_ = BlockSelection{line, col, line, col};
    invalidate();
}

// The line is held inside the document while the column is not, so a block may reach past the end
// of short lines.
void CodeEditor::move_block_caret(std::size_t line, std::size_t col) {
    if (!block_) return;
    block_->caret_line = std::min(line, physical_line_count() - 1);
    block_->caret_col = col;
    invalidate();
}

void CodeEditor::clear_block_selection() {
    block_drag_ = false;
    if (!block_) return;
    block_.reset();
    invalidate();
}

// Cuts the same column range from each line and pads short pieces with spaces. Columns 2 to 5 of
// "abcdef" and "xyz" give "cde" and "z" with two spaces, joined by a line feed. A block without
// width gives an empty string.
std::string CodeEditor::block_selection_text() const {
    if (!block_) return {};
    const std::size_t c0 = std::min(block_->anchor_col, block_->caret_col);
    const std::size_t c1 = std::max(block_->anchor_col, block_->caret_col);
    if (c0 == c1) return {};
    const std::size_t l0 = std::min(block_->anchor_line, block_->caret_line);
    const std::size_t l1 =
        std::min(std::max(block_->anchor_line, block_->caret_line), physical_line_count() - 1);
    std::string out;
    for (std::size_t l = l0; l <= l1; ++l) {
        if (l > l0) out += '\n';
        const text::RenderedLine r(buffer_.document().line_text(l), SIZE_MAX, tab_width_);
        const std::string_view d = r.display;
        // Both ends start at the end of the line, so a line that stops before c0 yields an empty
        // piece and is filled up with spaces only.
        std::size_t b = 0, col = 0, from = d.size(), to = d.size();
        while (true) {
            if (col == c0) from = b;
            if (col == c1) {
                to = b;
                break;
            }
            if (b >= d.size()) break;
            b = text::next_char_boundary(d, b);
            ++col;
        }
        if (from > to) from = to;
        const std::string_view piece = d.substr(from, to - from);
        out += piece;
        for (std::size_t n = text::char_count(piece); n < c1 - c0; ++n)
            out += ' ';
    }
    return out;
}

// The line comes from the point, but the column is measured along the reference text. Measuring
// each pointed line by its own glyphs would make the column jump during a drag over lines of
// different content.
std::pair<std::size_t, std::size_t> CodeEditor::block_pos_for_point(std::int32_t x, std::int32_t y,
                                                                    std::string_view reference) {
    const std::size_t line = point_to_selection_cursor(x, y).first;
    const fw::Rect t = text_rect();
    if (x - t.x < kTextInset) return {line, 0};
    const float xoff = static_cast<float>(x - t.x - kTextInset);
    const text::RenderedLine r(reference, SIZE_MAX, tab_width_);
    const std::string_view d = r.display;
    std::size_t count = 0;
    float left = 0.0f;
    bool inside = false;
    for (std::size_t b = 0; b < d.size();) {
        const std::size_t next = text::next_char_boundary(d, b);
        const float w = display_width(d.substr(b, next - b));
        if (xoff < left + w / 2.0f) {
            inside = true;
            break;
        }
        ++count;
        left += w;
        b = next;
    }
    // Past the end of the reference, columns go on in steps of one space: with the text ending at
    // 50, a space of 8 and the point at 74, 3 columns are added. The step is kept until the font
    // changes and is at least 1, as it is a divisor.
    if (!inside && xoff > left) {
        if (fallback_char_width_ == 0)
            fallback_char_width_ =
                std::max(1, static_cast<std::int32_t>(std::ceil(measuring().measure_text(" ").width)));
        const auto extra = std::lround((xoff - left) / static_cast<float>(fallback_char_width_));
        count += static_cast<std::size_t>(std::max<long>(extra, 0));
    }
    return {line, count};
}

// While a block exists its anchor line is the reference, so the measure stays the same for the
// whole drag. Before that it is the caret's line.
std::string CodeEditor::block_ref_text() const {
    const std::size_t line = block_ ? block_->anchor_line : buffer_.cursor_line();
    if (line >= physical_line_count()) return {};
    return std::string(buffer_.document().line_text(line));
}

void CodeEditor::set_drop_cursor(std::optional<std::pair<std::size_t, std::size_t>> at) {
    if (drop_cursor_ == at) return;
    drop_cursor_ = at;
    invalidate();
}

// ---- clipboard and context ---------------------------------------------------------------------------

void CodeEditor::copy_selection_to_clipboard() {
    // A block takes precedence over the buffer's selection. An empty result leaves the clipboard
    // as it was.
    const std::string text = block_ ? block_selection_text() : buffer_.selected_text();
    if (!text.empty()) widgets::set_clipboard_text(text);
}

void CodeEditor::cut_selection_to_clipboard() {
    if (block_) {
        const std::size_t c0 = std::min(block_->anchor_col, block_->caret_col);
        const std::size_t c1 = std::max(block_->anchor_col, block_->caret_col);
        if (c0 != c1) {
            // The deletion itself returns the removed text, so this is what reaches the clipboard.
            // A block without width deletes nothing but is still cleared.
            const std::string removed =
                buffer_.delete_block(std::min(block_->anchor_line, block_->caret_line),
                                     std::max(block_->anchor_line, block_->caret_line), c0, c1);
            if (!removed.empty()) widgets::set_clipboard_text(removed);
            edit_follow_up();
        }
        clear_block_selection();
        return;
    }
    const std::string text = buffer_.selected_text();
    if (text.empty()) return;
    // The text was read beforehand because the deletion takes the selection away.
    widgets::set_clipboard_text(text);
    buffer_.delete_selection();
    edit_follow_up();
}

std::optional<std::string> CodeEditor::selection_context() const {
    const auto range = buffer_.selection_range();
    if (!range) return std::nullopt;
    const auto& doc = buffer_.document();
    // Line numbers are given from 1 and include both ends: a selection from index 4 to index 6 is
    // written as 5-7.
    const std::size_t first = doc.byte_to_line_col(range->first).first + 1;
    const std::size_t last = doc.byte_to_line_col(range->second).first + 1;
    return "File: " + path_ + "\nLines: " + std::to_string(first) + "-" + std::to_string(last) + "\n```\n" +
           buffer_.selected_text() + "\n```";
}

void CodeEditor::edit_follow_up() {
    // Taking the records hands them over once, so this must follow each change of the text;
    // otherwise wrap, colours and matches still describe the old text.
    const std::vector<text::EditRecord> edits = buffer_.take_edits();
    // A caret move changes no text: the colours, the wrap rows and the matches all still hold.
    if (!edits.empty()) {
        apply_incremental_edit(edits);
        if (modified_lines_.size() != physical_line_count())
            modified_lines_.resize(physical_line_count(), false);
        // Rows are wrapped from the text after the last edit, so several edits splice only while none
        // of them adds or removes lines (a block deletion); otherwise the wrap is built again.
        const auto keeps_lines = [](const text::EditRecord& e) {
            // True for an edit that starts and ends on one row both before and after, so line
            // numbers stay the same for the edits that follow it.
            return e.start_point.row == e.old_end_point.row && e.start_point.row == e.new_end_point.row;
        };
        if (wrap_ && edits.size() > 1 && !std::all_of(edits.begin(), edits.end(), keeps_lines)) wrap_.reset();
        if (wrap_) {
            for (const text::EditRecord& edit : edits)
                splice_wrap(edit);
        }
        // Builds a wrap that was reset above, and wraps anew if the edit changed the gutter's
        // width or the scrollbar.
        if (frame().w > 0) ensure_wrapped();
        if (!search_query_.empty()) {
            const auto [vf, ve] = visible_range();
            const auto [pf, pe] = physical_range_for_visual(vf, ve);
            rebuild_matches(pf > 64 ? pf - 64 : 0, std::min(pe + 64, physical_line_count()));
            current_match_ = 0;
        }
    }
    ensure_cursor_visible();
    caret_visible_ = true;
    invalidate();
}

void CodeEditor::splice_wrap(const text::EditRecord& edit) {
    const std::size_t first_line = edit.start_point.row;
    const std::size_t old_last = edit.old_end_point.row;
    const std::size_t new_last = std::min(edit.new_end_point.row, physical_line_count() - 1);
    std::vector<text::LineRows> lines;
    for (std::size_t l = first_line; l <= new_last; ++l)
        lines.push_back(wrap_physical_line(l, wrap_->width));
    wrap_->rows.replace_lines(first_line, old_last - first_line + 1, lines);
}

// ---- syntax colours ----------------------------------------------------------------------------------

void CodeEditor::set_up_highlighting() {
    highlight_key_ = syntax::HighlightKey{highlight_session_, path_};
    // Answers to windows asked for under the old generation no longer match and are dropped.
    edit_generation_ = next_generation(edit_generation_);
    pending_window_.reset();
    highlight_.reset();
    parse_pending_ = true;
    no_language_ = false;
    const text::FileDocument& doc = buffer_.document();
    const auto language = syntax::detect_language_for_document(path_, doc);
    if (!language) {
        parse_pending_ = false;
        no_language_ = true;
        return;
    }
    const auto [vf, ve] = visible_range();
    const auto [pf, pe] = physical_range_for_visual(vf, ve);
    const std::size_t first = pf > 32 ? pf - 32 : 0;
    const std::size_t end = std::min(pe + 32, physical_line_count());
    // Small files of a grammar known to load are coloured before the first paint, when that fits the UI
    // thread's budget; any other goes to the worker.
    if (syntax::is_known_good_language(*language) && doc.size() <= syntax::kSyncParseLimit) {
        // One deadline covers both the parse and the colouring, so the two together have to fit
        // the budget. If either gives up, the request below goes to the worker.
        const syntax::Deadline deadline = syntax::deadline_in(syntax::kUiThreadBudget);
        if (auto highlighter = syntax::SyntaxHighlighter::create(path_, doc, deadline)) {
            if (auto lines = highlighter->highlight_window_within(doc, first, end, deadline)) {
                spdlog::info("[editor] parsed '{}' ({} bytes) on the UI thread", path_, doc.size());
                highlight_ = HighlightResultLines{result_generation_, first, end, std::move(*lines)};
                parse_pending_ = false;
                // Hands the finished parser state over under the key that later edit and window
                // requests use. It comes last because the highlighter is moved away.
                syntax::adopt_parsed(*highlight_key_, std::move(*highlighter), buffer_.document());
                return;
            }
        }
    }
    if (end > first) {
        // The window is noted as pending before it is requested, so
        // request_highlight_window_if_needed does not ask for the same lines again.
        pending_window_ = syntax::WindowRequest{edit_generation_, first, end};
        syntax::request_parse_with_initial_window(*highlight_key_, path_, doc, *pending_window_);
    } else {
        syntax::request_parse(*highlight_key_, path_, doc);
    }
}

// Two counters move: the edit generation rejects answers for the old text, and the result
// generation marks the present colours as out of date. Those colours are kept, so spans_for_line
// can still serve them until new ones arrive.
void CodeEditor::apply_incremental_edit(const std::vector<text::EditRecord>& edits) {
    edit_generation_ = next_generation(edit_generation_);
    pending_window_.reset();
    result_generation_ = next_generation(result_generation_);
    // The worker gets the same edits and a copy of the document, which shares its text. A file without
    // colours stays without them until it is opened again, so its edits need no parse.
    if (highlight_key_ && !no_language_)
        syntax::request_edit(*highlight_key_, path_, buffer_.document(), edits);
}

void CodeEditor::drain_highlight_results() {
    if (!highlight_key_) return;
    // Noted before the queue is emptied. A result that arrives in between then still differs from
    // the noted count, and the next poll sees it.
    results_seen_ = syntax::highlight_results_sent();
    const syntax::HighlightKey keys[] = {*highlight_key_};
    bool repaint = false;
    for (auto& result : syntax::drain_highlight_results_for(keys)) {
        if (auto* window = std::get_if<syntax::HighlightWindow>(&result.data)) {
            const syntax::WindowRequest answered{result.version, window->first_line, window->end_line};
            // An answer is taken only if version and both line bounds equal the pending request,
            // and the text has not changed since. Anything else belongs to an earlier scroll
            // position or text.
            if (pending_window_ && *pending_window_ == answered && result.version == edit_generation_) {
                highlight_ = HighlightResultLines{result_generation_, window->first_line, window->end_line,
                                                  std::move(window->lines)};
                pending_window_.reset();
                no_language_ = false;
                repaint = true;
            }
        } else if (std::holds_alternative<syntax::Unavailable>(result.data)) {
            // No colours can be had for this file, so requests stop and the colours at hand are
            // dropped.
            no_language_ = true;
            parse_pending_ = false;
            pending_window_.reset();
            highlight_.reset();
            spdlog::debug("[editor] drain: Unavailable requesting repaint for {}", path_);
            repaint = true;
        } else if (std::holds_alternative<syntax::Parsed>(result.data)) {
            parse_pending_ = false;
            no_language_ = false;
            repaint = true;
        }
    }
    if (repaint) invalidate();
}

// Only asks for a repaint when something new was sent and leaves the results in the queue;
// draining them is left to drain_highlight_results.
void CodeEditor::poll_highlight_results() {
    if (highlight_key_ && syntax::highlight_results_sent() != results_seen_) {
        results_seen_ = syntax::highlight_results_sent();
        invalidate();
    }
}

void CodeEditor::request_highlight_window_if_needed() {
    drain_highlight_results();
    if (!highlight_key_ || no_language_) {
        highlight_.reset();
        return;
    }
    const auto [vf, ve] = visible_range();
    // At least 32 rows around the view are wanted, and more after a jump: with the hint at 96,
    // rows 200 to 230 ask for 104 to 326. Small scrolls then stay inside the coloured window.
    const std::size_t margin = static_cast<std::size_t>(std::max<std::int32_t>(32, margin_hint_));
    const auto [first, end] =
        physical_range_for_visual(vf > margin ? vf - margin : 0, std::min(ve + margin, line_count()));
    // No request is made if current colours or a request under way already contain the whole
    // range. Without the second test each call would ask again until the answer came.
    const bool covered = highlight_ && highlight_->generation == result_generation_ &&
                         highlight_->first <= first && highlight_->end >= end;
    const bool asked = pending_window_ && pending_window_->version == edit_generation_ &&
                       pending_window_->first <= first && pending_window_->end >= end;
    if (covered || asked) return;
    pending_window_ = syntax::WindowRequest{edit_generation_, first, end};
    syntax::request_highlight_window(*highlight_key_, first, end, edit_generation_);
}

// Null means that no colours are known for the line. The pointer refers into highlight_ and is
// good only until that is replaced or reset.
const std::vector<syntax::StyledSpan>* CodeEditor::spans_for_line(std::size_t line) const {
    if (!highlight_ || line < highlight_->first || line >= highlight_->end) return nullptr;
    const std::size_t i = line - highlight_->first;
    return i < highlight_->lines.size() ? &highlight_->lines[i] : nullptr;
}

// ---- search and go-to --------------------------------------------------------------------------------

void CodeEditor::rebuild_matches(std::size_t first, std::size_t end) {
    // Matches come out in line order, and each column is a byte offset within its line. An empty
    // query leaves the list empty.
    matches_.clear();
    const text::CaseInsensitiveQuery query(search_query_);
    if (query.empty()) return;
    const auto& doc = buffer_.document();
    for (std::size_t l = first; l < end && l < doc.line_count(); ++l)
        for (const auto& [s, e] : query.find_all(doc.line_text(l)))
            matches_.push_back(SearchMatch{l, s});
}

void CodeEditor::set_search_text(std::string query) {
    search_query_ = std::move(query);
    // Scans the whole document, in contrast to the limited search after an edit.
    rebuild_matches(0, physical_line_count());
    current_match_ = 0;
    invalidate();
}

void CodeEditor::set_current_match(std::size_t index) {
    current_match_ = matches_.empty() ? 0 : std::min(index, matches_.size() - 1);
}

// The position counts from 1 for display: the third of twelve is {3, 12}, and {0, 0} means no
// match.
std::pair<std::size_t, std::size_t> CodeEditor::match_count() const {
    if (matches_.empty()) return {0, 0};
    return {current_match_ + 1, matches_.size()};
}

void CodeEditor::goto_search_result(std::uint32_t line_1_based, std::string query) {
    set_search_text(std::move(query));
    const std::size_t line =
        std::min<std::size_t>(line_1_based == 0 ? 0 : line_1_based - 1, physical_line_count() - 1);
    std::size_t col_byte = 0;
    // Takes the first match on the target line. If the line has none, the caret goes to its start
    // and the current match stays the first of the document.
    for (std::size_t i = 0; i < matches_.size(); ++i) {
        if (matches_[i].line == line) {
            current_match_ = i;
            col_byte = matches_[i].column;
            break;
        }
    }
    buffer_.clear_selection();
    buffer_.move_cursor_to_byte(buffer_.document().line_start(line) + col_byte, false);
    margin_hint_ = 96;
    // The target is also kept as a pending reveal, because without a wrap its visual row is not
    // known yet. With a wrap the view scrolls at once as well.
    pending_reveal_ = {line, 4};
    if (wrap_) reveal_physical_line_with_context(line, 4);
    caret_visible_ = true;
    invalidate();
}

// Scrolls without moving the caret. Numbers count from 1; 0 is taken as the first line and a
// number past the end as the last.
void CodeEditor::goto_line(std::uint32_t line_1_based) {
    const std::size_t line =
        std::min<std::size_t>(line_1_based == 0 ? 0 : line_1_based - 1, physical_line_count() - 1);
    margin_hint_ = 96;
    pending_reveal_ = {line, 4};
    if (wrap_) reveal_physical_line_with_context(line, 4);
    invalidate();
}

void CodeEditor::move_caret_to_line(std::uint32_t line_1_based) {
    const std::size_t line =
        std::min<std::size_t>(line_1_based == 0 ? 0 : line_1_based - 1, physical_line_count() - 1);
    clear_block_selection();
    buffer_.clear_selection();
    // The remembered column and x position belong to the caret's old place and would otherwise
    // steer the next vertical move.
    buffer_.preferred_col.reset();
    sticky_x_.reset();
    buffer_.move_cursor_to(line, 0, false);
    caret_visible_ = true;
    goto_line(line_1_based);
}

// ---- translations ------------------------------------------------------------------------------------

void CodeEditor::translate_selection() {
    std::string text;
    std::size_t first = 0, last = 0;
    if (block_) {
        text = block_selection_text();
        first = std::min(block_->anchor_line, block_->caret_line);
        last = std::min(std::max(block_->anchor_line, block_->caret_line), physical_line_count() - 1);
    } else if (const auto range = buffer_.selection_range()) {
        text = buffer_.selected_text();
        first = buffer_.document().byte_to_line_col(range->first).first;
        last = buffer_.document().byte_to_line_col(range->second).first;
    } else {
        return;
    }
    // Entries are told apart by their line range, so asking again over the same lines shows the
    // existing note and sends no second request.
    for (std::size_t i = 0; i < translations_.size(); ++i) {
        if (translations_[i].first_line == first && translations_[i].last_line == last) {
            show_translation_tip(i);
            return;
        }
    }
    const std::string trimmed(trim(text));
    if (trimmed.empty()) return;
    const std::string key = "tr-" + std::to_string(state().id) + "-" + std::to_string(++translation_counter_);
    // The entry is stored before the callback runs, so an answer that comes back at once already
    // finds its key.
    translations_.push_back(TranslationEntry{key, trimmed, std::nullopt, std::nullopt, first, last});
    show_translation_tip(translations_.size() - 1);
    invalidate();
    if (on_translate) on_translate(key, trimmed, path_);
}

// Answers find their entry by key; a key whose entry was cleared in the meantime is ignored. A
// blank translation does not count and the error is used if there is one. With neither, an open
// tip for this key is hidden.
void CodeEditor::apply_translation(const std::string& key, const std::optional<std::string>& text,
                                   const std::optional<std::string>& error) {
    for (TranslationEntry& entry : translations_) {
        if (entry.request_key != key) continue;
        if (text && !trim(*text).empty()) {
            entry.translated = *text;
        } else if (error && !trim(*error).empty()) {
            entry.error = *error;
        }
        const std::optional<std::string>& shown = entry.translated ? entry.translated : entry.error;
        if (tip_->showing_key() == key) {
            if (shown) {
                tip_->update_text(*shown);
            } else {
                tip_->hide();
            }
        }
        invalidate();
        return;
    }
}

// Gives the place in screen coordinates, since the tip is shown relative to the screen: with rows
// of 20, the sixth visible row starts 100 below the frame's top. There is no anchor if the entry's
// first line is out of view, and anchor_x is written only on success.
std::optional<fw::Rect> CodeEditor::tip_anchor_for_entry(std::size_t index, std::int32_t* anchor_x) const {
    if (index >= translations_.size()) return std::nullopt;
    const std::size_t v = physical_to_visual_line(translations_[index].first_line);
    const auto [first, end] = visible_range();
    if (v < first || v >= end) return std::nullopt;
    const auto window = fw::platform::Window::by_id(state().window_id);
    if (!window) return std::nullopt;
    const fw::Rect g = gutter_rect();
    const std::int32_t y = frame().y + line_height_ * static_cast<std::int32_t>(v - first);
    const auto [sx, sy] = window->client_to_screen(g.x, y);
    *anchor_x = window->client_to_screen(text_rect().x + kTextInset, y).first;
    return fw::Rect{sx, sy, frame().w, line_height_};
}

void CodeEditor::show_translation_tip(std::size_t index) {
    if (index >= translations_.size()) return;
    std::int32_t anchor_x = 0;
    const auto anchor = tip_anchor_for_entry(index, &anchor_x);
    if (!anchor) return;
    const TranslationEntry& e = translations_[index];
    tip_anchor_ = std::pair{*anchor, anchor_x};
    // While no answer has arrived both texts are absent, and the tip opens without one until
    // apply_translation fills it.
    tip_->show(state().window_id, e.request_key, e.translated ? e.translated : e.error, *anchor, anchor_x);
}

void CodeEditor::hide_translation_tip() {
    tip_->hide();
    tip_anchor_.reset();
}

void CodeEditor::clear_translations() {
    translations_.clear();
    hovered_badge_.reset();
    hide_translation_tip();
}

void CodeEditor::set_visible(bool v) {
    // The tip is positioned on the screen apart from the editor's frame, so it has to be taken
    // down along with the editor.
    if (!v) hide_translation_tip();
    fw::UIComponent::set_visible(v);
}

void CodeEditor::register_children() {
    // The tip may close without hide_translation_tip being called, so the badge and anchor are
    // reset from its own notification.
    tip_->set_on_hide([this] {
        hovered_badge_.reset();
        tip_anchor_.reset();
    });
}

}  // namespace quarn::app::ui::editor
