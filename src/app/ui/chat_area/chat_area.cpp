/*
 * Lays out, scrolls and paints a soft-wrapped text box, and runs the translation shown over its
 * text and the typing-out of generated text. A change of displayed text, width or wrap setting
 * goes through recompute_visual_lines and then recompute_height, because height and scroll range
 * are counted from lines_; the scroll offset is brought into range after that, by paint at the
 * latest. cursor_, selection_ and drop_cursor_ are offsets into display_text(), so switching
 * between text_ and snapshot_ has to reset or clamp them. Translations arrive through handle_event
 * and land in snapshot_, while tick() feeds generated text through set_value.
 */
#include "app/ui/chat_area/chat_area.hpp"

#include <algorithm>
#include <cmath>

#include "app/i18n/i18n.hpp"
#include "ui/ime.hpp"
#include "ui/utf8.hpp"

namespace quarn::app::ui::chat_area {

namespace {

// A centre circle with eight short rays.
constexpr std::string_view kSparkle =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="16" height="16" viewBox="0 0 16 16" fill="none" )"
    R"(stroke="currentColor" stroke-width="1.3" stroke-linecap="round"><circle cx="8" cy="8" r="2.4"/>)"
    R"(<path d="M8 1.5v2M8 12.5v2M1.5 8h2M12.5 8h2M3.4 3.4l1.4 1.4M11.2 11.2l1.4 1.4M3.4 12.6l1.4-1.4)"
    R"(M11.2 4.8l1.4-1.4"/></svg>)";
constexpr std::string_view kStop =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="16" height="16" viewBox="0 0 16 16" fill="white">)"
    R"(<rect x="3" y="3" width="10" height="10" rx="1.5"/></svg>)";

// A globe: circle, equator, one meridian.
constexpr std::string_view kGlobe =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="16" height="16" viewBox="0 0 16 16" fill="none" )"
    R"(stroke="currentColor" stroke-width="1.2"><circle cx="8" cy="8" r="6"/><path d="M2 8h12"/>)"
    R"(<ellipse cx="8" cy="8" rx="2.6" ry="6"/></svg>)";

// The typing animation steps at most once in 15 ms: the loop is asked back after 16.
constexpr std::chrono::milliseconds kTypingStep{16};

}  // namespace

ChatArea::ChatArea(ChatAreaOptions options)
    : options_(std::move(options)), ai_button_(kSparkle, 14), translate_button_(kGlobe, 14) {
    // measure() answers with height_ before any layout has run, so it starts at the height of one
    // line.
    height_ = chat_area_height(1, options_);
}

// ---- content -----------------------------------------------------------------------------------------

const std::string& ChatArea::display_text() const {
    // The reference points into snapshot_ or text_: it must not be kept across a change to either.
    return snapshot_visible_ && snapshot_ ? *snapshot_ : text_;
}

// Stored offsets can outlive the text they were made for. Past the end they become the size;
// inside a character they move back, so offset 2 in a three-byte character starting at 0 becomes
// 0.
std::size_t ChatArea::clamped(std::size_t offset) const {
    const std::string& t = display_text();
    return widgets::floor_char_boundary(t, std::min(offset, t.size()));
}

// The active end may lie before the anchor: (9, 4) comes back as (4, 9). Both ends are clamped
// first, so the result can be an empty range, which callers have to test for.
std::optional<ChatArea::Selection> ChatArea::ordered_selection() const {
    if (!selection_) return std::nullopt;
    const std::size_t a = clamped(selection_->first), b = clamped(selection_->second);
    return Selection{std::min(a, b), std::max(a, b)};
}

std::optional<std::string> ChatArea::selected_text() const {
    const auto s = ordered_selection();
    if (!s || s->first == s->second) return std::nullopt;
    return display_text().substr(s->first, s->second - s->first);
}

void ChatArea::set_value(std::string_view text) {
    // Goes first, so that display_text() is text_ again when the lines are wrapped below. It also
    // destroys the snapshot, so `text` must not be a view into it.
    clear_translation_snapshot();
    text_ = std::string(text);
    cursor_ = text_.size();
    selection_.reset();
    sticky_x_.reset();
    recompute_visual_lines();
    recompute_height();
    // Needs the new lines_ to find the caret's row, and scrolls down to it when the text is taller
    // than the box.
    ensure_cursor_visible();
    invalidate();
}

void ChatArea::set_placeholder_key(std::string key) {
    options_.placeholder_key = std::move(key);
    invalidate();
}

void ChatArea::set_placeholder(std::string text) {
    placeholder_ = std::move(text);
    invalidate();
}

void ChatArea::set_char_wrap(bool on) {
    char_wrap_ = on;
    recompute_visual_lines();
    recompute_height();
}

void ChatArea::set_show_ai_button(bool on) {
    // The button's column takes 24 px more from the wrap width, and recompute_height reads this
    // flag as well, so both have to run again.
    show_ai_button_ = on;
    recompute_visual_lines();
    recompute_height();
}

void ChatArea::set_autocomplete(std::shared_ptr<const std::vector<std::string>> source) {
    autocomplete_source_ = std::move(source);
    invalidate();
}

// ---- measuring ---------------------------------------------------------------------------------------

float ChatArea::char_width(char32_t c) const {
    // Wrapping asks for widths through this callback, so each code point is measured once and then
    // served from the map.
    if (const auto it = char_widths_.find(c); it != char_widths_.end()) return it->second;
    std::string s;
    fw::append_utf8(s, c);
    auto ctx = DrawContext::new_measuring();
    ctx.set_font({}, widgets::metrics().font_size, false);
    const float w = std::max(ctx.measure_text(s).width, 0.0f);
    char_widths_.emplace(c, w);
    return w;
}

// Measures the run as a whole and rounds up to whole pixels. Both offsets must be character
// boundaries, or the measured piece would start or end inside a character. An empty or reversed
// range is 0 wide.
std::int32_t ChatArea::text_width(std::size_t from, std::size_t to) const {
    const std::string_view t = display_text();
    to = std::min(to, t.size());
    if (from >= to) return 0;
    auto ctx = DrawContext::new_measuring();
    ctx.set_font({}, widgets::metrics().font_size, false);
    return static_cast<std::int32_t>(std::ceil(ctx.measure_text(t.substr(from, to - from)).width));
}

std::int32_t ChatArea::wrap_width() const {
    // Text starts 8 px in. With the button, a box 300 wide wraps at 260, so text ends at 268 and
    // the button's frame begins at 272. Without it, 8 px stay free on each side. paint computes
    // the same width for its rows and clip: change both together.
    return frame().w - (show_ai_button_ ? 40 : 16);
}

// ---- geometry ----------------------------------------------------------------------------------------

void ChatArea::recompute_visual_lines() {
    // Before the first layout there is no width to wrap to. lines_ stays as it is until arrange
    // brings a width.
    if (frame().w < 1) return;
    lines_ = wrap_text(display_text(), static_cast<float>(wrap_width()), char_wrap_,
                       [this](char32_t c) { return char_width(c); });
}

void ChatArea::recompute_height() {
    ChatAreaOptions o = options_;
    // Set on a copy, because it follows from the current button state and is not a setting of the
    // host.
    o.tall_with_two_lines = show_ai_button_ && options_.translate_enabled;
    const std::int32_t h = chat_area_height(visual_line_count(), o);
    // Stops the cycle in which on_height_change makes the host lay out again, arrange comes back
    // here and the callback would fire once more.
    if (h == height_) return;
    height_ = h;
    invalidate();
    if (on_height_change) {
        // Called through a copy, so the callback may replace or clear on_height_change while it
        // runs. height_ is already stored, so a layout started from it measures the new height.
        auto cb = on_height_change;
        cb();
    }
}

std::int32_t ChatArea::content_height() const {
    // The 8 is the 4 px inset above and below the text.
    return kLineHeight * static_cast<std::int32_t>(lines_.size()) + 8;
}

std::int32_t ChatArea::max_scroll_y() const {
    return std::max(content_height() - frame().h, 0);
}

void ChatArea::clamp_scroll_offset_y() {
    scroll_y_ = std::clamp(scroll_y_, 0, max_scroll_y());
}

namespace {

struct Scrollbar {
    std::int32_t track, thumb, offset;
};

// Example: a box 108 high, content 208, scrolled 50 of 100. The track is 100, the thumb 108 * 100
// / 208 = 51, and its offset 50 * (100 - 51) / 100 = 24. The products are taken in 64 bits so that
// long content cannot overflow them.
Scrollbar scrollbar_of(const Rect& f, std::int32_t content, std::int32_t scroll, std::int32_t max_scroll) {
    Scrollbar s{};
    s.track = std::max(f.h - 8, 1);
    // Very long content would shrink the thumb to nothing, so it keeps at least 18 px; the offset
    // then runs over whatever track is left.
    s.thumb = std::max(
        static_cast<std::int32_t>(std::int64_t{f.h} * s.track / std::max<std::int64_t>(content, 1)), 18);
    s.offset =
        max_scroll > 0
            ? static_cast<std::int32_t>(std::int64_t{scroll} * std::max(s.track - s.thumb, 0) / max_scroll)
            : 0;
    return s;
}

}  // namespace

bool ChatArea::scrollbar_hit_test(std::int32_t x, std::int32_t y) const {
    const Rect f = frame();
    // The strip that takes the mouse is 14 px wide, while paint draws a bar of only 3 px inside
    // it.
    return is_scrollbar_visible() && f.right() - 14 <= x && x < f.right() && f.y + 4 <= y &&
           y <= f.bottom() - 4;
}

void ChatArea::set_scroll_offset_from_y(std::int32_t y) {
    const Rect f = frame();
    const std::int32_t content = content_height();
    if (content <= f.h) {
        scroll_y_ = 0;
        return;
    }
    // Only the track and thumb sizes are used here; neither depends on the scroll offset being
    // replaced.
    const Scrollbar s = scrollbar_of(f, content, scroll_y_, max_scroll_y());
    // The inverse of the thumb offset in scrollbar_of, with the thumb centred on y. In its example
    // with the box at 0, y = 54 gives 54 - 25 - 4 = 25, and 100 * 25 / 49 scrolls to 51. The
    // divisor is at least 1 for a thumb that fills the track, and points beyond the track clamp to
    // either end.
    const std::int64_t v =
        std::int64_t{max_scroll_y()} * (y - s.thumb / 2 - f.y - 4) / std::max(s.track - s.thumb, 1);
    scroll_y_ = static_cast<std::int32_t>(std::clamp<std::int64_t>(v, 0, max_scroll_y()));
    update_insertion_point();
}

std::size_t ChatArea::pixel_to_byte(std::int32_t px, std::int32_t py) const {
    const std::string& t = display_text();
    if (t.empty() || lines_.empty()) return 0;
    const std::int32_t row = (py + scroll_y_) / kLineHeight;
    // A point above the text takes the first line and one below it the last, so a drag that leaves
    // the box still yields an offset.
    const auto i = static_cast<std::size_t>(std::clamp<std::int32_t>(
        py + scroll_y_ < 0 ? 0 : row, 0, static_cast<std::int32_t>(lines_.size()) - 1));
    const WrappedLine& line = lines_[i];
    const std::int32_t x = std::max(px, 0);
    for (std::size_t k = line.start; k < line.end;) {
        const std::size_t next = std::min(widgets::next_char_boundary(t, k), line.end);
        const std::int32_t wk = text_width(line.start, k), wn = text_width(line.start, next);
        // The nearer edge of the character wins. For one drawn from 10 to 20 the middle is 15: x =
        // 14 gives the offset before it, x = 15 goes on to the next. Beyond the last middle the
        // result is the line's end.
        if ((wk + wn) / 2 > x) return k;
        k = next;
    }
    return std::min(line.end, t.size());
}

std::pair<std::int32_t, std::int32_t> ChatArea::cursor_screen_pos() const {
    const std::size_t c = clamped(cursor_);
    const std::size_t i = find_visual_line_index(lines_, c);
    // The min covers a line that starts after the caret, which then measures as 0 wide.
    const std::size_t start = i < lines_.size() ? std::min(lines_[i].start, c) : 0;
    // x includes the 8 px left inset. y is the top of the caret's line, without the 4 px top inset
    // and without scrolling.
    return {text_width(start, c) + 8, kLineHeight * static_cast<std::int32_t>(i)};
}

void ChatArea::ensure_cursor_visible() {
    const Rect f = frame();
    if (f.h < 1) return;
    const std::int32_t y = cursor_screen_pos().second;
    // v is the height left for text between the insets.
    const std::int32_t s = scroll_y_, v = f.h - 8;
    std::int32_t next = s;
    // Scrolls no further than needed: a caret above the view becomes its top line, one below it
    // the bottom line, and one already inside leaves the offset alone. The final clamp also pulls
    // the offset back after the text has become shorter.
    if (y - s < 0) {
        next = y;
    } else if (y - s + kLineHeight > v) {
        next = std::max(y - v + kLineHeight, 0);
    }
    scroll_y_ = std::clamp(next, 0, max_scroll_y());
    update_insertion_point();
}

void ChatArea::update_insertion_point() {
    // The insertion point belongs to whichever box has focus, so a box that is only scrolled or
    // refilled must not move it.
    if (!focused()) return;
    const Rect f = frame();
    const auto [cx, cy] = cursor_screen_pos();
    fw::set_focused_ime_insertion_point(f.x + cx + 8, f.y + cy - scroll_y_ + 22, kLineHeight);
}

Rect ChatArea::ai_button_frame() const {
    const Rect f = frame();
    return Rect{f.x + f.w - 28, f.y + 2, 22, 22};
}

Rect ChatArea::translate_button_frame() const {
    const Rect f = frame();
    return Rect{f.x + f.w - 28, f.y + 28, 22, 22};
}

// ---- translation -------------------------------------------------------------------------------------

bool ChatArea::is_translate_btn_visible_for_frame(std::int32_t h) const {
    // The button sits under the AI button and ends 50 px below the top edge, so a lower box has no
    // room for it.
    return show_ai_button_ && options_.translate_enabled && lines_.size() > 1 && h > 55;
}

void ChatArea::show_snapshot(bool show) {
    if (show && !snapshot_) return;
    snapshot_visible_ = show;
    translate_button_.set_active(show);
    // These offsets were made for the other text and mean nothing in the new one. The caret is
    // only clamped: at 40, with a translation 25 bytes long, it goes to 25 and stays there when
    // the text comes back.
    selection_.reset();
    drop_cursor_.reset();
    end_drag();
    cursor_ = clamped(cursor_);
    recompute_visual_lines();
    recompute_height();
    clamp_scroll_offset_y();
    invalidate();
}

void ChatArea::toggle_translation() {
    if (snapshot_visible_) {
        // snapshot_ is kept when hidden, so the next click shows it again without asking the host.
        show_snapshot(false);
    } else if (snapshot_) {
        show_snapshot(true);
    } else if (on_translate_click) {
        auto cb = on_translate_click;
        cb();
    }
}

void ChatArea::clear_translation_snapshot() {
    const bool had = snapshot_ || snapshot_visible_;
    snapshot_.reset();
    snapshot_visible_ = false;
    translate_button_.set_active(false);
    // set_value comes through here on every call, so a box without a snapshot leaves before any
    // wrapping is done.
    if (!had) return;
    selection_.reset();
    cursor_ = clamped(cursor_);
    recompute_visual_lines();
    recompute_height();
    clamp_scroll_offset_y();
    invalidate();
}

void ChatArea::handle_event(UIEvent& e) {
    // The answer to this box's request: a translation (what the button asks for) or a polished text.
    std::optional<std::string> text;
    if (const auto* t = get_if<model_event::TranslationResult>(e); t && t->component_id == id())
        text = t->translation;
    else if (const auto* p = get_if<model_event::VoicePolishResult>(e); p && p->component_id == id())
        text = p->text;
    // Results carrying another box's id fall through to the base handler along with every other
    // event.
    if (!text) {
        UIComponent::handle_event(e);
        return;
    }
    e.consumed = true;
    // An empty answer is still consumed, but leaves the current view and any earlier snapshot as
    // they were.
    if (text->empty()) return;
    // Both kinds of answer become the snapshot, so text_ is untouched and the translate button
    // switches back to it.
    snapshot_ = std::move(*text);
    show_snapshot(true);
}

// ---- AI generation -----------------------------------------------------------------------------------

void ChatArea::set_ai_status(AiButtonStatus status) {
    ai_status_ = status;
    ai_button_.set_icon(status == AiButtonStatus::Busy ? kStop : kSparkle);
    ai_button_.invalidate();
    invalidate();
}

void ChatArea::start_ai_generation() {
    ai_generating_ = true;
    set_ai_status(AiButtonStatus::Busy);
    // Also drops any snapshot, so the generated text will not be hidden behind a translation.
    set_value("");
}

void ChatArea::stop_ai_generation() {
    ai_generating_ = false;
    // What has been typed so far stays in the box; only the rest is dropped.
    typing_.clear();
    set_ai_status(AiButtonStatus::Idle);
}

void ChatArea::type_out(std::string text, TypingAnimation::Clock::time_point now) {
    // Requires start_ai_generation to have run: tick and typing_deadline both refuse while
    // ai_generating_ is false.
    typing_.start(std::move(text), now);
    // Handed over by an event, outside a tick: the first step is due at once.
    if (ai_generating_) wake_loop_at(now);
}

std::optional<TimePoint> ChatArea::typing_deadline(TimePoint now) const {
    if (!ai_generating_ || !typing_.active()) return std::nullopt;
    return now + kTypingStep;
}

bool ChatArea::tick(TypingAnimation::Clock::time_point now) {
    if (!ai_generating_ || !typing_.active()) return false;
    const auto shown = typing_.step(now);
    if (!shown) return false;
    // Read before set_value and on_text_change, because both can run host callbacks, and those may
    // start or clear the typing.
    const bool done = typing_.finished();
    // The whole text is replaced at each step, so `shown` holds everything typed so far and not
    // just the new characters.
    set_value(*shown);
    // set_value does not report changes, so the host is told here. On the last step it still sees
    // ai_generating() as true, since generation is stopped afterwards.
    if (on_text_change) on_text_change();
    if (done) stop_ai_generation();
    return true;
}

// ---- component ---------------------------------------------------------------------------------------

void ChatArea::register_children() {
    set_focusable(true);
    // Children are registered by address and the callbacks hold `this`, so the box must stay at
    // its address from here on.
    register_child(&ai_button_);
    register_child(&translate_button_);
    ai_button_.set_click_callback([this] {
        // Clicks reach the host in Busy as well as in Idle; ai_status() tells it which of the two
        // was clicked.
        if (ai_status_ != AiButtonStatus::Disabled && on_ai_click) on_ai_click();
    });
    translate_button_.set_click_callback([this] { toggle_translation(); });
}

void ChatArea::arrange(const Rect& rect) {
    // Compared before set_frame overwrites the old width. A change of height alone leaves the line
    // breaks as they are.
    const bool width_changed = rect.w != frame().w;
    set_frame(rect);
    if (width_changed) {
        recompute_visual_lines();
        recompute_height();
    }
    clamp_scroll_offset_y();
    // A button that is not shown gets an empty frame, so it covers no part of the box.
    ai_button_.arrange(show_ai_button_ ? ai_button_frame() : Rect{});
    translate_button_.arrange(is_translate_btn_visible_for_frame(rect.h) ? translate_button_frame() : Rect{});
}

void ChatArea::paint(DrawContext& ctx) {
    const Rect f = frame();
    // Nothing is drawn, but pending damage is still taken from the box and both buttons, so that
    // no repaint request is left over.
    if (!visible() || f.w <= 0 || f.h <= 0) {
        (void)ai_button_.take_damage();
        (void)translate_button_.take_damage();
        (void)take_damage();
        return;
    }
    // Settings such as set_char_wrap wrap the text again without touching the scroll offset.
    clamp_scroll_offset_y();
    const ThemeColors& c = colors();
    ctx.fill_rounded_rect(f, widgets::metrics().radius, c.bg_sunken);
    ctx.stroke_rounded_rect(f, widgets::metrics().radius, focused() ? c.accent : c.border);

    const std::int32_t text_w = f.w - (show_ai_button_ ? 40 : 16);
    ctx.push_clip(Rect{f.x + 8, f.y + 4, std::max(text_w, 0), std::max(f.h - 8, 0)});
    const std::int32_t s = scroll_y_;
    const std::string& shown = display_text();
    const std::string_view t = shown;
    ctx.set_font({}, widgets::metrics().font_size, false);
    if (t.empty()) {
        // The key wins over the literal text and is looked up at each paint.
        const std::string_view placeholder = !options_.placeholder_key.empty()
                                                 ? i18n::t(options_.placeholder_key)
                                                 : std::string_view(placeholder_);
        if (!placeholder.empty()) {
            ctx.set_text_color(c.text_muted);
            // A hint wider than the box ends in an ellipsis rather than being cut off mid-letter.
            std::string hint(placeholder);
            if (ctx.measure_text(hint).width > static_cast<float>(text_w)) {
                // The ellipsis is measured along with the hint at every try. A box too narrow for
                // even one character ends up with the ellipsis alone.
                while (!hint.empty() &&
                       ctx.measure_text(hint + "\u2026").width > static_cast<float>(text_w)) {
                    hint.pop_back();
                    // pop_back may have taken just the last byte of a UTF-8 character. For a
                    // three-byte one this loop removes the middle byte and the test after it the
                    // lead byte, so no broken character is measured or drawn.
                    while (!hint.empty() && (static_cast<unsigned char>(hint.back()) & 0xC0) == 0x80)
                        hint.pop_back();
                    if (!hint.empty() && static_cast<unsigned char>(hint.back()) >= 0xC0) hint.pop_back();
                }
                while (!hint.empty() && hint.back() == ' ')
                    hint.pop_back();
                hint += "\u2026";
            }
            ctx.draw_text_centered(hint, Rect{f.x + 8, f.y + 4 - s, text_w, kLineHeight});
        }
        if (focused() && !drop_cursor_ && !selection_)
            ctx.fill_rect(Rect{f.x + 8, f.y + 5 - s, 1, 16}, c.accent);
    } else {
        const auto tail = focused() ? autocomplete_tail() : std::nullopt;
        const auto sel = ordered_selection();
        const bool has_selected = sel && sel->first < sel->second;
        const std::size_t caret = clamped(cursor_);
        const std::size_t caret_line = find_visual_line_index(lines_, caret);
        const std::optional<std::size_t> drop_line =
            drop_cursor_ ? std::optional(find_visual_line_index(lines_, clamped(*drop_cursor_)))
                         : std::nullopt;
        const Color selection_color = widgets::draw_utils::blend_colors(c.accent_subtle, c.accent, 0.55f);
        for (std::size_t i = 0; i < lines_.size(); ++i) {
            const std::int32_t top = kLineHeight * static_cast<std::int32_t>(i);
            // Lines run top to bottom, so the first one below the view ends the loop, while those
            // above it are skipped. Text is measured and drawn just for lines in view.
            if (top > s + f.h - 8) break;
            if (top + kLineHeight < s) continue;
            const WrappedLine& line = lines_[i];
            const Rect row{f.x + 8, f.y + 4 + top - s, text_w, kLineHeight};
            if (has_selected && sel->second <= t.size()) {
                // The part of the selection on this line. With [3, 12) selected, a line [5, 9) is
                // filled whole and a line [10, 20) from 10 to 12.
                const std::size_t a = std::max(sel->first, line.start), b = std::min(sel->second, line.end);
                if (a <= b && sel->first <= line.end && sel->second >= line.start) {
                    const std::int32_t x0 = text_width(line.start, a), x1 = text_width(line.start, b);
                    // An empty line inside the selection has x0 == x1 and still gets a 1 px mark.
                    ctx.fill_rect(Rect{row.x + x0, row.y, std::max(x1 - x0, 1), kLineHeight},
                                  selection_color);
                }
            }
            ctx.set_text_color(c.text);
            ctx.draw_text_centered(t.substr(line.start, line.end - line.start), row);
            const std::int32_t caret_x = row.x + text_width(line.start, std::max(line.start, caret));
            // The completion is painted after the caret and is not part of display_text(), so
            // offsets and wrapping ignore it; the clip cuts it at the row's end.
            if (tail && i == caret_line) {
                ctx.set_text_color(c.text_muted);
                ctx.draw_text_centered(*tail,
                                       Rect{caret_x, row.y, std::max(row.right() - caret_x, 0), kLineHeight});
            }
            // One caret at a time: while a drop is pending, its caret replaces the usual one on
            // all lines. A non-empty selection hides the usual caret too, but an empty one does
            // not.
            if (drop_line && i == *drop_line) {
                const std::size_t d = clamped(*drop_cursor_);
                ctx.fill_rect(Rect{row.x + text_width(line.start, std::max(line.start, d)), row.y + 2, 1, 14},
                              c.accent);
            } else if (focused() && !drop_cursor_ && !has_selected && i == caret_line) {
                ctx.fill_rect(Rect{caret_x, row.y + 2, 1, 14}, c.accent);
            }
        }
    }
    // The scrollbar and the buttons lie to the right of the text's clip and would be cut off if it
    // were still in force.
    ctx.pop_clip();

    if (is_scrollbar_visible()) {
        const Scrollbar sb = scrollbar_of(f, content_height(), scroll_y_, max_scroll_y());
        ctx.fill_rounded_rect(Rect{f.x + f.w - 7, f.y + 4, 3, sb.track}, widgets::metrics().thumb_radius,
                              c.hover);
        ctx.fill_rounded_rect(Rect{f.x + f.w - 7, f.y + 4 + sb.offset, 3, sb.thumb},
                              widgets::metrics().thumb_radius, c.border_strong);
    }
    if (show_ai_button_) {
        ai_button_.set_icon_color(ai_status_ == AiButtonStatus::Busy   ? c.error
                                  : ai_status_ == AiButtonStatus::Idle ? c.accent
                                                                       : c.text_muted);
        ai_button_.paint(ctx);
    } else {
        (void)ai_button_.take_damage();
    }
    if (is_translate_btn_visible_for_frame(f.h)) {
        translate_button_.set_icon_color(snapshot_visible_ ? c.accent : c.text_muted);
        translate_button_.paint(ctx);
    } else {
        (void)translate_button_.take_damage();
    }
    (void)take_damage();
}

}  // namespace quarn::app::ui::chat_area
