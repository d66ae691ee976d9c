/*
 * Keeps the text, caret, selection and scroll offsets of an input field and works out where its
 * characters lie. Insertions and deletions go through replace_range(), which changes value_ and
 * records the undo step; the caller then places the caret and calls edited() to drop the wrap
 * cache, notify the owner and scroll. Caret and selection are byte offsets into value_, while
 * layout works on the displayed text, which may be bullets, so offsets are converted between the
 * two. Caret placement, hit testing and vertical scrolling share the ranges from
 * visual_line_ranges(), whose cache must go whenever text, font or break rule changes.
 */
#include "app/widgets/text_input/text_input.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <cmath>

#include "app/widgets/clipboard.hpp"
#include "app/widgets/paint_util.hpp"
#include "app/widgets/text/text_wrap.hpp"
#include "ui/draw_context.hpp"
#include "ui/ime.hpp"
#include "ui/utf8.hpp"

namespace quarn::app::widgets {

namespace {

// Three bytes in UTF-8; the offset conversions multiply and divide by this size.
constexpr std::string_view kBullet = "\u2022";

using text::char_count;

char32_t char_at(std::string_view s, std::size_t offset) {
    std::size_t p = offset;
    return p < s.size() ? ui::next_code_point(s, p) : 0;
}

// Gives 0 at the start of the text, where there is no earlier boundary.
char32_t char_before(std::string_view s, std::size_t offset) {
    const std::size_t p = prev_char_boundary(s, offset);
    return p < offset ? char_at(s, p) : 0;
}

}  // namespace

// The kinds let word movement treat "foo_1" as one run; "_" is punctuation to Unicode and so needs
// its own test.
int word_char_kind(char32_t c) {
    if (c == U'_') return 0;
    switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
        case UTF8PROC_CATEGORY_LU:
        case UTF8PROC_CATEGORY_LL:
        case UTF8PROC_CATEGORY_LT:
        case UTF8PROC_CATEGORY_LM:
        case UTF8PROC_CATEGORY_LO:
        case UTF8PROC_CATEGORY_ND:
        case UTF8PROC_CATEGORY_NL:
        case UTF8PROC_CATEGORY_NO:
            return 0;
        default:
            break;
    }
    return is_wrap_space(c) ? 1 : 2;
}

// ---- Construction and settings ---------------------------------------------------------------------

TextInput::TextInput() : context_menu_(std::make_unique<ContextMenu>()) {}

TextInput::~TextInput() = default;

void TextInput::set_value(std::string_view text) {
    const std::size_t old_cursor = cursor_;
    value_ = std::string(text);
    // Dropped before ensure_cursor_visible(), which lays the lines out again from the new text.
    // The undo records stay, and undo() copes with text they no longer match.
    invalidate_wrap_cache();
    cursor_ = floor_char_boundary(value_, old_cursor);
    selection_.reset();
    ensure_cursor_visible();
    invalidate();
}

void TextInput::set_placeholder(std::string text) {
    placeholder_ = std::move(text);
    // A key set earlier would win over this text when painting.
    placeholder_key_.reset();
    invalidate();
}

void TextInput::set_placeholder_key(std::string key) {
    placeholder_key_ = std::move(key);
    invalidate();
}

void TextInput::set_font(std::string name) {
    if (name == font_) return;
    font_ = std::move(name);
    // Both caches hold measurements in the old font. They must go before ensure_cursor_visible(),
    // which would otherwise wrap by stale widths.
    char_widths_.clear();
    invalidate_wrap_cache();
    ensure_cursor_visible();
    invalidate();
}

void TextInput::set_font_size(std::int32_t size) {
    // Raised to 1 before the comparison, so 0 or a negative size counts as 1.
    size = std::max(size, 1);
    if (size == font_size_) return;
    font_size_ = size;
    char_widths_.clear();
    invalidate_wrap_cache();
    ensure_cursor_visible();
    invalidate();
}

void TextInput::set_padding(std::int32_t left, std::int32_t top, std::int32_t right, std::int32_t bottom) {
    pad_left_ = left;
    pad_top_ = top;
    pad_right_ = right;
    pad_bottom_ = bottom;
    invalidate();
}

void TextInput::set_multiline() {
    multiline_ = true;
    max_visible_lines_ = std::max(max_visible_lines_, 2);
    soft_wrap_ = true;
    scroll_x_ = scroll_y_ = 0;
    invalidate_wrap_cache();
    ensure_cursor_visible();
    invalidate();
}

void TextInput::set_soft_wrap(bool on) {
    // Ignored on a single-line field. As set_multiline() turns wrapping on, a caller who wants it
    // off has to call this afterwards.
    soft_wrap_ = on && multiline_;
    scroll_x_ = scroll_y_ = 0;
    invalidate_wrap_cache();
    ensure_cursor_visible();
    invalidate();
}

void TextInput::set_max_visible_lines(std::int32_t n) {
    max_visible_lines_ = n;
    invalidate();
}

void TextInput::set_wrap_anywhere(bool on) {
    wrap_anywhere_ = on;
    // The cache is keyed by width alone, so a new break rule would go unnoticed.
    invalidate_wrap_cache();
    invalidate();
}

void TextInput::set_secret(bool on) {
    secret_ = on;
    // A secret starts hidden; toggle_obscure() reveals it later.
    obscured_ = on;
    invalidate();
}

void TextInput::set_show_clear_button(bool on) {
    show_clear_button_ = on;
    invalidate();
}

void TextInput::set_borderless(bool on) {
    borderless_ = on;
    invalidate();
}

void TextInput::set_select_all_on_reclick(bool on) {
    select_all_on_reclick_ = on;
}

void TextInput::set_autocomplete_candidates(std::vector<std::string> candidates) {
    autocomplete_candidates_ = std::move(candidates);
    invalidate();
}

void TextInput::set_autocomplete_separator(std::optional<char32_t> separator) {
    autocomplete_separator_ = separator;
}

void TextInput::set_enabled(bool enabled) {
    if (!enabled) {
        if (focused()) release_focus();
        selection_.reset();
    }
    UIComponent::set_enabled(enabled);
}

void TextInput::toggle_obscure() {
    if (!secret_) return;
    obscured_ = !obscured_;
    caret_visible_ = true;
    // Bullets and real characters differ in width, so the caret's x changes and the scroll offset
    // has to follow.
    invalidate_wrap_cache();
    ensure_cursor_visible();
    invalidate();
}

// ---- Editing ---------------------------------------------------------------------------------------

void TextInput::edited() {
    invalidate_wrap_cache();
    if (on_change) {
        // Called through a copy, so a handler may replace or clear on_change while it runs.
        // Scrolling comes after it and so sees any text the handler has set.
        auto cb = on_change;
        cb();
    }
    ensure_cursor_visible();
    invalidate();
}

void TextInput::replace_range(std::size_t start, std::size_t end, std::string_view with,
                              std::size_t cursor_before) {
    // Keeps what undo needs: replacing bytes 1 to 2 of "abc" with "XY" gives "aXYc" and records
    // "b", position 1 and length 2. Both offsets must be character boundaries of value_, and
    // cursor_before is the caret before the edit.
    std::string removed = text::apply_edit(value_, text::Edit{start, end, std::string(with)});
    undo_stack_.push_back(EditRecord{std::move(removed), start, with.size(), cursor_before});
}

void TextInput::insert_text(std::string_view text) {
    // Empty text leaves a selection in place instead of deleting it.
    if (text.empty()) return;
    const std::size_t before = cursor_;
    if (auto sel = normalized_selection_range()) {
        // Removal and insertion form one record, so a single undo brings the selected text back.
        replace_range(sel->first, sel->second, text, before);
        cursor_ = sel->first + text.size();
    } else {
        cursor_ = floor_char_boundary(value_, cursor_);
        replace_range(cursor_, cursor_, text, before);
        cursor_ += text.size();
    }
    selection_.reset();
    edited();
}

void TextInput::delete_backward() {
    const std::size_t before = cursor_;
    if (auto sel = normalized_selection_range()) {
        replace_range(sel->first, sel->second, "", before);
        cursor_ = sel->first;
    } else {
        // An empty selection is dropped even if the caret is at 0 and nothing gets deleted.
        selection_.reset();
        const std::size_t at = floor_char_boundary(value_, cursor_);
        if (at == 0) return;
        const std::size_t p = prev_char_boundary(value_, at);
        replace_range(p, at, "", before);
        cursor_ = p;
    }
    selection_.reset();
    edited();
}

void TextInput::delete_forward() {
    const std::size_t before = cursor_;
    if (auto sel = normalized_selection_range()) {
        replace_range(sel->first, sel->second, "", before);
        cursor_ = sel->first;
    } else {
        selection_.reset();
        const std::size_t at = floor_char_boundary(value_, cursor_);
        // At the end of the text there is nothing to remove, so no record is made and on_change
        // stays silent.
        if (at >= value_.size()) return;
        replace_range(at, next_char_boundary(value_, at), "", before);
        cursor_ = at;
    }
    selection_.reset();
    edited();
}

void TextInput::undo() {
    // The reverse edit is applied directly, not through replace_range(), so it leaves no record of
    // its own and repeated calls walk back through the history. The owner is still notified
    // through edited().
    if (undo_stack_.empty()) return;
    const EditRecord r = std::move(undo_stack_.back());
    undo_stack_.pop_back();
    // The text may have been set since: the edit is cut to what is there.
    text::apply_edit(value_, text::Edit{r.pos, r.pos + r.inserted_len, r.deleted});
    cursor_ = floor_char_boundary(value_, std::min(r.cursor_before, value_.size()));
    selection_.reset();
    edited();
}

void TextInput::select_all() {
    if (value_.empty()) return;
    // The anchor is 0 and the caret goes to the end, so extending afterwards moves the end of the
    // selection.
    selection_ = std::make_pair(std::size_t{0}, value_.size());
    cursor_ = value_.size();
    ensure_cursor_visible();
    invalidate();
}

void TextInput::clear_selection() {
    if (!selection_) return;
    selection_.reset();
    invalidate();
}

void TextInput::move_cursor_to_byte(std::size_t offset, bool extend) {
    const std::size_t old = cursor_;
    cursor_ = floor_char_boundary(value_, std::min(offset, value_.size()));
    if (extend) {
        // The first extension anchors at the old caret and later ones keep that anchor: from 5,
        // extending to 8 and then to 3 gives (5, 8) and then (5, 3). The pair may therefore run
        // backwards; normalized_selection_range() sorts it.
        const std::size_t anchor = selection_ ? selection_->first : old;
        selection_ = std::make_pair(anchor, cursor_);
    } else {
        selection_.reset();
    }
    ensure_cursor_visible();
    invalidate();
}

void TextInput::extend_selection_from_anchor(std::size_t anchor, std::size_t head) {
    // The anchor counts only when no selection exists yet; the 0 is overwritten on the next line.
    // The caret is not moved and no repaint is requested here.
    if (!selection_) selection_ = std::make_pair(floor_char_boundary(value_, anchor), std::size_t{0});
    selection_->second = floor_char_boundary(value_, head);
}

// Passes one run of characters of the same kind, so white space is a stop of its own: in "foo
// bar" the caret goes from 8 to 5, 3 and 0.
void TextInput::move_cursor_word_left(bool extend) {
    std::size_t p = floor_char_boundary(value_, cursor_);
    if (p > 0) {
        const int kind = word_char_kind(char_before(value_, p));
        while (p > 0 && word_char_kind(char_before(value_, p)) == kind)
            p = prev_char_boundary(value_, p);
    }
    move_cursor_to_byte(p, extend);
}

// The mirror of the move to the left: in "foo  bar" the caret goes from 0 to 3, 5 and 8.
void TextInput::move_cursor_word_right(bool extend) {
    std::size_t p = floor_char_boundary(value_, cursor_);
    if (p < value_.size()) {
        const int kind = word_char_kind(char_at(value_, p));
        while (p < value_.size() && word_char_kind(char_at(value_, p)) == kind)
            p = next_char_boundary(value_, p);
    }
    move_cursor_to_byte(p, extend);
}

std::optional<std::pair<std::size_t, std::size_t>> TextInput::normalized_selection_range() const {
    if (!selection_) return std::nullopt;
    const std::size_t a = floor_char_boundary(value_, std::min(selection_->first, selection_->second));
    const std::size_t b = floor_char_boundary(value_, std::max(selection_->first, selection_->second));
    // Editing methods take an empty selection as none and work at the caret instead.
    if (a == b) return std::nullopt;
    return std::make_pair(a, b);
}

std::optional<std::string> TextInput::selected_text() const {
    const auto r = normalized_selection_range();
    if (!r) return std::nullopt;
    return value_.substr(r->first, r->second - r->first);
}

void TextInput::copy_selection_to_clipboard() {
    // Refused only while bullets are shown; a revealed secret can be copied, whereas cutting is
    // refused for a secret either way.
    if (obscured_display()) return;
    if (auto text = selected_text()) set_clipboard_text(*text);
}

void TextInput::cut_selection_to_clipboard() {
    if (secret_) return;
    const auto sel = normalized_selection_range();
    if (!sel) return;
    // The clipboard gets its text before the edit removes it, and the record below takes cursor_
    // before it moves.
    set_clipboard_text(value_.substr(sel->first, sel->second - sel->first));
    replace_range(sel->first, sel->second, "", cursor_);
    cursor_ = sel->first;
    selection_.reset();
    caret_visible_ = true;
    edited();
}

void TextInput::paste_from_clipboard() {
    auto clip = clipboard_text();
    if (!clip) return;
    std::string text;
    text.reserve(clip->size());
    // Going byte by byte cannot split a character, since CR and LF never occur inside a longer
    // UTF-8 sequence. From "a\r\nb" a single-line field gets "ab" and a multi-line one "a\nb"; a
    // lone CR becomes a line feed.
    for (std::size_t i = 0; i < clip->size(); ++i) {
        const char c = (*clip)[i];
        if (c == '\r' || c == '\n') {
            if (!multiline_) continue;
            if (c == '\r' && i + 1 < clip->size() && (*clip)[i + 1] == '\n') continue;  // CR LF → LF
            text.push_back('\n');
        } else {
            text.push_back(c);
        }
    }
    if (!text.empty()) insert_text(text);
    caret_visible_ = true;
}

namespace {

bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Folds ASCII letters only, which keeps byte lengths equal; other bytes have to match
        // exactly.
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// Returns the rest of the candidate in its own spelling: "QU" typed against "quarn" gives "arn". A
// candidate no longer than the typed text gives none, so a tail is never empty.
std::optional<std::string> autocomplete_prefix_tail(std::string_view candidate, std::string_view typed) {
    if (typed.size() >= candidate.size()) return std::nullopt;
    const std::string_view head = candidate.substr(0, typed.size());
    if (head != typed && !ascii_iequal(head, typed)) return std::nullopt;
    return std::string(candidate.substr(typed.size()));
}

}  // namespace

// Completes only with the caret at the end and nothing selected. Whole candidates are tried first,
// in list order, and the first match wins. With a separator set and absent from the value, the
// part after each candidate's last separator is tried next: with "/", typing "re" against
// "docs/readme" gives "adme".
std::optional<std::string> TextInput::autocomplete_tail() const {
    if (secret_ || normalized_selection_range() || value_.empty() || cursor_ != value_.size())
        return std::nullopt;
    for (const auto& c : autocomplete_candidates_) {
        if (auto tail = autocomplete_prefix_tail(c, value_)) return tail;
    }
    if (!autocomplete_separator_) return std::nullopt;
    std::string sep;
    ui::append_utf8(sep, *autocomplete_separator_);
    if (value_.find(sep) != std::string::npos) return std::nullopt;
    for (const auto& c : autocomplete_candidates_) {
        const auto last = c.rfind(sep);
        const std::string_view part =
            last == std::string::npos ? std::string_view(c) : std::string_view(c).substr(last + sep.size());
        if (auto tail = autocomplete_prefix_tail(part, value_)) return tail;
    }
    return std::nullopt;
}

// ---- Measuring and layout --------------------------------------------------------------------------

ui::FontSpec TextInput::font_spec() const {
    ui::FontSpec f;
    if (!font_.empty()) f.family = ui::intern_font_family(font_);
    f.size = static_cast<float>(font_size_);
    return f;
}

float TextInput::char_width(char32_t c) const {
    // A measuring context is created only for a character not yet seen in this font.
    if (auto it = char_widths_.find(c); it != char_widths_.end()) return it->second;
    std::string s;
    ui::append_utf8(s, c);
    auto ctx = ui::DrawContext::new_measuring();
    const auto f = font_spec();
    ctx.set_font(f.family, f.size, false);
    const float w = std::max(ctx.measure_text(s).width, 0.0f);
    char_widths_.emplace(c, w);
    return w;
}

// Measures the run as a whole and rounds up, unlike wrapping and hit testing, which add up
// char_width().
std::int32_t TextInput::text_width(std::string_view s) const {
    if (s.empty()) return 0;
    auto ctx = ui::DrawContext::new_measuring();
    const auto f = font_spec();
    ctx.set_font(f.family, f.size, false);
    return ceil_i32(ctx.measure_text(s).width);
}

std::int32_t TextInput::line_height() const {
    return std::max(font_size_ + 5, 1);
}

std::int32_t TextInput::preferred_height() const {
    // Counts line feeds, not wrapped lines, so one long paragraph does not make the field grow.
    // With the default font size 11 and padding, a line is 16 high and a single-line field 3 + 3 +
    // 16 + 2 = 24.
    const auto logical = static_cast<std::int32_t>(std::count(value_.begin(), value_.end(), '\n') + 1);
    const std::int32_t lines = std::max(1, std::min(std::max(1, max_visible_lines_), logical));
    return pad_top_ + pad_bottom_ + line_height() * lines + 2;
}

bool TextInput::clear_button_visible() const {
    return show_clear_button_ && focused() && !value_.empty();
}

// The room taken off for the clear button (24) and the eye (28) matches their hit tests. As the
// clear button needs focus and text, the width, and with it the wrapping, can change with either.
ui::Rect TextInput::inner_rect() const {
    const ui::Rect f = frame();
    return ui::Rect{f.x + pad_left_, f.y + pad_top_,
                    f.w - pad_left_ - pad_right_ - (clear_button_visible() ? 24 : 0) - (secret_ ? 28 : 0),
                    f.h - pad_top_ - pad_bottom_};
}

std::int32_t TextInput::max_scroll_y() const {
    if (!multiline_) return 0;
    const ui::Rect inner = inner_rect();
    if (inner.h <= 0) return 0;
    const auto lines = static_cast<std::int64_t>(line_count_for_width(inner.w));
    // Ten lines of 16 in a height of 100 leave 60 to scroll; text that fits leaves 0, which also
    // hides the scrollbar.
    return static_cast<std::int32_t>(std::max<std::int64_t>(0, line_height() * lines - inner.h));
}

std::string TextInput::display_text() const {
    if (!obscured_display()) return value_;
    std::string out;
    const std::size_t n = char_count(value_);
    out.reserve(n * kBullet.size());
    // Every character becomes a bullet, line feeds too, so hidden text is laid out as a single
    // logical line.
    for (std::size_t i = 0; i < n; ++i)
        out += kBullet;
    return out;
}

std::size_t TextInput::actual_to_display_byte(std::size_t offset) const {
    if (!obscured_display()) return offset;
    // In "aé" the end is value offset 3, which is two characters and so display offset 6.
    return char_count(std::string_view(value_).substr(0, std::min(offset, value_.size()))) * kBullet.size();
}

std::size_t TextInput::display_to_actual_byte(std::size_t offset) const {
    if (!obscured_display()) return floor_char_boundary(value_, offset);
    // The division drops a partial bullet: offset 7 means two characters, which are then stepped
    // over in value_.
    std::size_t chars = offset / kBullet.size(), p = 0;
    while (chars > 0 && p < value_.size()) {
        p = next_char_boundary(value_, p);
        --chars;
    }
    return p;
}

void TextInput::invalidate_wrap_cache() {
    wrap_cache_.reset();
}

// Fills lines greedily and appends their ranges to out. With characters 10 wide and a width of 50,
// "abc defgh" overflows at "e" and breaks after the space, giving (0, 4) and (4, 9). The ranges of
// one logical line touch, which is how visual_line_index_for_byte() recognizes a soft wrap.
void TextInput::wrap_logical_line(std::string_view text, std::size_t start, std::size_t end, float width,
                                  std::vector<LineRange>& out) const {
    // An empty line still needs a range, or the caret would have no row there.
    if (start == end) {
        out.emplace_back(start, start);
        return;
    }
    struct Entry {
        std::size_t offset;
        float width;
    };
    std::vector<Entry> line;
    float sum = 0.0f;
    std::size_t line_start = start, break_at = start;
    std::size_t first = 0;  // index of the first entry still on the line
    for (std::size_t pos = start; pos < end;) {
        const std::size_t off = pos;
        const char32_t ch = ui::next_code_point(text, pos);
        const float w = char_width(ch);
        line.push_back({off, w});
        sum += w;
        // Repeats because the part carried over may still be too wide. The test on line_start
        // keeps at least one character on a line, so a width below one character cannot loop
        // forever.
        while (width < sum && line_start < off) {
            // Without a break opportunity on this line, or when wrapping anywhere, the line ends
            // just before the character that overflowed.
            const std::size_t brk = (break_at <= line_start || wrap_anywhere_) ? off : break_at;
            out.emplace_back(line_start, brk);
            while (first < line.size() && line[first].offset < brk) {
                // The sum then covers just the characters carried to the next line, without
                // measuring them again.
                sum -= line[first].width;
                ++first;
            }
            // Break opportunities between the break and the current character.
            break_at = brk;
            // The current character is left out; a break after it is noted below, once it has its
            // place on a line.
            for (std::size_t i = first; i + 1 < line.size(); ++i) {
                std::size_t q = line[i].offset;
                const char32_t c = ui::next_code_point(text, q);
                if (is_wrap_space(c) || is_cjk_word_break(c)) break_at = q;
            }
            line_start = brk;
        }
        if (is_wrap_space(ch) || is_cjk_word_break(ch)) break_at = pos;
    }
    if (line_start < end) {
        out.emplace_back(line_start, end);
    } else if (out.empty() || out.back().second != end) {
        out.emplace_back(end, end);
    }
}

std::shared_ptr<const std::vector<LineRange>> TextInput::visual_line_ranges(std::int32_t width) const {
    const bool wrapping = multiline_ && soft_wrap_ && width > 0;
    // Only wrapped plain text is cached, for one width at a time; bullets and unwrapped lines are
    // worked out on each call. The shared pointer keeps a caller's ranges alive after the cache is
    // dropped.
    if (wrapping && !obscured_display() && wrap_cache_ && wrap_cache_->first == width)
        return wrap_cache_->second;
    const std::string shown = obscured_display() ? display_text() : std::string();
    const std::string_view text = obscured_display() ? std::string_view(shown) : std::string_view(value_);
    auto lines = std::make_shared<std::vector<LineRange>>();
    std::size_t start = 0;
    for (;;) {
        const std::size_t nl = text.find('\n', start);
        const std::size_t end = nl == std::string_view::npos ? text.size() : nl;
        if (wrapping) {
            wrap_logical_line(text, start, end, static_cast<float>(width), *lines);
        } else {
            lines->emplace_back(start, end);
        }
        if (nl == std::string_view::npos) break;
        // After a final line feed the loop runs once more and adds an empty line: "a\n" gives (0,
        // 1) and (2, 2). The result is never empty, and callers index into it relying on that.
        start = nl + 1;
    }
    if (lines->empty()) lines->emplace_back(0, 0);
    if (wrapping && !obscured_display()) wrap_cache_ = std::make_pair(width, lines);
    return lines;
}

std::size_t TextInput::line_count_for_width(std::int32_t width) const {
    return visual_line_ranges(width)->size();
}

std::size_t TextInput::visual_line_index_for_byte(const std::vector<LineRange>& lines,
                                                  std::size_t display_offset) const {
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto [s, e] = lines[i];
        if (s == e) {
            if (s == display_offset) return i;
            continue;
        }
        if (s <= display_offset && display_offset < e) return i;
        // The end of a line belongs to it when a newline or the end of the text follows; at a soft
        // wrap it starts the next line.
        const bool wrapped = i + 1 < lines.size() && lines[i + 1].first == e;
        if (display_offset == e && !wrapped) return i;
    }
    return lines.empty() ? 0 : lines.size() - 1;
}

LineRange TextInput::current_line_range() const {
    const auto lines = visual_line_ranges(inner_rect().w);
    return (*lines)[visual_line_index_for_byte(*lines, actual_to_display_byte(cursor_))];
}

std::int32_t TextInput::cursor_pixel_x() const {
    const std::string shown = display_text();
    const std::size_t caret = std::min(actual_to_display_byte(cursor_), shown.size());
    std::size_t start = 0;
    if (multiline_ && soft_wrap_) {
        start = current_line_range().first;
    } else if (multiline_) {
        const auto nl = std::string_view(shown).substr(0, caret).rfind('\n');
        start = nl == std::string_view::npos ? 0 : nl + 1;
    }
    // The inner minimum keeps the unsigned length from wrapping around if the line starts after
    // the caret. The result ignores scrolling, so callers subtract scroll_x_ themselves.
    return text_width(std::string_view(shown).substr(start, caret - std::min(start, caret)));
}

std::size_t TextInput::byte_at_x(LineRange line, std::int32_t x) const {
    const std::string shown = obscured_display() ? display_text() : std::string();
    const std::string_view text = obscured_display() ? std::string_view(shown) : std::string_view(value_);
    const float target = static_cast<float>(std::max(0, x));
    float acc = 0.0f;
    for (std::size_t pos = line.first; pos < line.second && pos < text.size();) {
        const std::size_t off = pos;
        const float w = std::max(char_width(ui::next_code_point(text, pos)), 1.0f);
        // The middle of a character decides: with widths of 10, x = 14 gives the offset before the
        // second character and x = 15 the one after it.
        if (acc + w / 2.0f > target) return off;
        acc += w;
    }
    return line.second;
}

std::size_t TextInput::pixel_to_byte_at(std::int32_t x, std::int32_t y) const {
    if (value_.empty()) return 0;
    LineRange line;
    if (multiline_) {
        const auto lines = visual_line_ranges(inner_rect().w);
        const std::int64_t row = (static_cast<std::int64_t>(scroll_y_) + y) / line_height();
        line = (*lines)[static_cast<std::size_t>(
            std::clamp<std::int64_t>(row, 0, static_cast<std::int64_t>(lines->size()) - 1))];
    } else {
        // The range must be in display bytes, as byte_at_x() walks the displayed text; the result
        // is converted back below.
        line = LineRange{0, obscured_display() ? char_count(value_) * kBullet.size() : value_.size()};
    }
    return display_to_actual_byte(byte_at_x(line, std::max(0, scroll_x_ + x)));
}

void TextInput::ensure_cursor_visible() {
    const ui::Rect f = frame();
    const std::int32_t avail = f.w - pad_left_ - pad_right_;
    // Without room for text there is nothing to scroll against, so the offsets stay as they are.
    if (f.w < 1 || avail < 1) return;
    if (multiline_ && soft_wrap_) {
        scroll_x_ = 0;
    } else {
        const std::int32_t x = cursor_pixel_x();
        // Scrolls by the least that brings the caret back into view, at either edge.
        if (x < scroll_x_) scroll_x_ = x;
        if (x - scroll_x_ > avail) scroll_x_ = x - avail;
    }
    if (multiline_) {
        const std::int32_t l = line_height();
        const auto lines = visual_line_ranges(avail);
        const auto index =
            static_cast<std::int32_t>(visual_line_index_for_byte(*lines, actual_to_display_byte(cursor_)));
        const std::int32_t y = l * index;
        // Counts whole lines only, and at least one: a height of 90 holds five lines of 16.
        const std::int32_t visible = std::max(1, std::max(f.h - pad_top_ - pad_bottom_, l) / l);
        if (y < scroll_y_) {
            scroll_y_ = y;
        } else if (y + l > scroll_y_ + visible * l) {
            // With five visible lines of 16 and no scrolling yet, a caret on row 7 gives 112 + 16
            // - 80 = 48.
            scroll_y_ = y + l - visible * l;
        }
        const auto count = static_cast<std::int32_t>(lines->size());
        // Also pulls the view back when the text has become shorter.
        scroll_y_ = std::clamp(scroll_y_, 0, std::max(0, count - visible) * l);
    }
    update_insertion_point();
}

// Unlike ensure_cursor_visible(), this only limits the offsets after a layout and does not scroll
// vertically to the caret. Capping scroll_x_ at the caret's x keeps the caret from ending up left
// of the view.
void TextInput::clamp_scroll_offsets() {
    cursor_ = floor_char_boundary(value_, cursor_);
    if (multiline_ && soft_wrap_) {
        scroll_x_ = 0;
    } else {
        scroll_x_ = std::min(scroll_x_, std::max(cursor_pixel_x(), 0));
    }
    if (multiline_) scroll_y_ = std::clamp(scroll_y_, 0, max_scroll_y());
}

void TextInput::update_insertion_point() {
    if (!focused()) return;
    const ui::Rect inner = inner_rect();
    const std::int32_t l = line_height();
    const std::int32_t x = inner.x + cursor_pixel_x() - (multiline_ && soft_wrap_ ? 0 : scroll_x_);
    std::int32_t y;
    if (multiline_) {
        const auto lines = visual_line_ranges(inner.w);
        const auto index =
            static_cast<std::int32_t>(visual_line_index_for_byte(*lines, actual_to_display_byte(cursor_)));
        // The lower edge of the caret's row: row 2 with lines of 16 and a scroll of 16 gives
        // inner.y + 32.
        y = inner.y + l * index - scroll_y_ + l;
    } else {
        y = inner.y + inner.h + l;
    }
    ui::set_focused_ime_insertion_point(x, y, l);
}

// Centres the scrollbar thumb on y and derives the scroll offset from it. For a frame 108 high, an
// inner height of 102 and a content of 408, the track is 100, the thumb 25 and the range 306; y at
// 54 below the top gives 306 * 38 / 75 = 155.
void TextInput::set_scroll_offset_from_y(std::int32_t y) {
    const ui::Rect f = frame();
    const ui::Rect inner = inner_rect();
    const std::int64_t content = static_cast<std::int64_t>(line_height()) * line_count_for_width(inner.w);
    if (inner.h < content) {
        const std::int64_t track = std::max(f.h - 8, 1);
        const std::int64_t thumb = std::max<std::int64_t>(inner.h * track / content, 18);
        const std::int64_t range = content - inner.h;
        // The 4 is the gap above the track. The divisor is kept at 1 or more because the minimum
        // thumb of 18 can fill a short track.
        const std::int64_t v = range * (y - thumb / 2 - f.y - 4) / std::max<std::int64_t>(track - thumb, 1);
        scroll_y_ = static_cast<std::int32_t>(std::clamp<std::int64_t>(v, 0, range));
    } else {
        scroll_y_ = 0;
    }
    update_insertion_point();
}

bool TextInput::hit_test_clear(std::int32_t x, std::int32_t y) const {
    const ui::Rect f = frame();
    return clear_button_visible() && f.contains(x, y) && x >= f.right() - 24;
}

bool TextInput::hit_test_eye(std::int32_t x, std::int32_t y) const {
    const ui::Rect f = frame();
    return secret_ && f.contains(x, y) && x >= f.right() - 28;
}

bool TextInput::scrollbar_hit_test(std::int32_t x, std::int32_t y) const {
    // The gaps of 4 at top and bottom match the track in set_scroll_offset_from_y().
    const ui::Rect f = frame();
    return is_scrollbar_visible() && x >= f.right() - 14 && x < f.right() && y >= f.y + 4 &&
           y <= f.bottom() - 4;
}

ui::Size TextInput::measure(const ui::Constraints& constraints) {
    // Takes all the width on offer; only the height depends on the text.
    return constraints.clamp(constraints.max_w, preferred_height());
}

void TextInput::arrange(const ui::Rect& rect) {
    // The frame comes first, because clamping reads it for the wrap width and the visible height.
    set_frame(rect);
    clamp_scroll_offsets();
}

}  // namespace quarn::app::widgets
