/*
 * Shows queued status messages one at a time in a bubble near the bottom of the frame. While a
 * message is showing it is the front of queue_, and shown_at_ holds the time it appeared. enqueue
 * starts the first one, tick removes it once its time is up, and show_next starts the one behind
 * it or ends the display. Painting ticks first, then has layout_bubble choose the size, the
 * wrapped lines and a position that avoids the given rectangles where it can.
 */
#include "app/ui/status_bar.hpp"

#include <algorithm>
#include <cmath>

#include "app/widgets/paint_util.hpp"
#include "ui/utf8.hpp"

namespace quarn::app::ui {
namespace {

float width_of(DrawContext& ctx, std::string_view s) {
    return ctx.measure_text(s).width;
}

// The longest prefix of `word` (at least one character) that fits `width`.
std::size_t fitting_prefix(DrawContext& ctx, std::string_view word, float width) {
    // Cuts may fall only on these offsets, so a multi-byte UTF-8 character is not split.
    std::vector<std::size_t> ends;  // byte end of each character
    for (std::size_t pos = 0; pos < word.size();) {
        ::quarn::ui::next_code_point(word, pos);
        ends.push_back(pos);
    }
    std::size_t lo = 1;
    std::size_t hi = ends.size();
    while (lo < hi) {
        // Rounding up makes lo = mid advance: with lo 1 and hi 2, rounding down would test 1
        // forever. If 3 of 5 characters fit, mid is 3 (fits), then 4 (too wide), and the loop ends
        // at 3.
        const std::size_t mid = (lo + hi + 1) / 2;
        if (width_of(ctx, word.substr(0, ends[mid - 1])) <= width) {
            lo = mid;
        } else {
            hi = mid - 1;
        }
    }
    // A first character wider than the limit is still returned, so the caller's loop over a long
    // word makes progress.
    return ends.empty() ? word.size() : ends[lo - 1];
}

std::size_t char_count(std::string_view s) {
    std::size_t n = 0;
    for (std::size_t pos = 0; pos < s.size(); ++n)
        ::quarn::ui::next_code_point(s, pos);
    return n;
}

}  // namespace

// The views point to string literals and stay valid for the whole run. A new StatusKind needs a
// case here and in status_kind_color; without one it gets no icon and the info colour.
std::string_view status_icon_svg(StatusKind kind) {
    switch (kind) {
        case StatusKind::Success:
            return R"(<svg xmlns="http://www.w3.org/2000/svg" width="16" height="16" viewBox="0 0 16 16" fill="none" stroke="currentColor" stroke-width="1.6" stroke-linecap="round" stroke-linejoin="round"><path d="M3.5 8.5l3 3 6-7"/></svg>)";
        case StatusKind::Info:
            return R"(<svg xmlns="http://www.w3.org/2000/svg" width="16" height="16" viewBox="0 0 16 16" fill="none" stroke="currentColor" stroke-width="1.5" stroke-linecap="round" stroke-linejoin="round"><circle cx="8" cy="8" r="6.2"/><line x1="8" y1="7" x2="8" y2="11.5"/><circle cx="8" cy="4.6" r="0.5" fill="currentColor"/></svg>)";
        case StatusKind::Warning:
            return R"(<svg xmlns="http://www.w3.org/2000/svg" width="16" height="16" viewBox="0 0 16 16" fill="none" stroke="currentColor" stroke-width="1.5" stroke-linecap="round" stroke-linejoin="round"><path d="M8 2.2L14.5 13.5H1.5z"/><line x1="8" y1="6.5" x2="8" y2="9.5"/><circle cx="8" cy="11.6" r="0.5" fill="currentColor"/></svg>)";
        case StatusKind::Error:
            return R"(<svg xmlns="http://www.w3.org/2000/svg" width="16" height="16" viewBox="0 0 16 16" fill="none" stroke="currentColor" stroke-width="1.5" stroke-linecap="round" stroke-linejoin="round"><circle cx="8" cy="8" r="6.2"/><line x1="5.5" y1="5.5" x2="10.5" y2="10.5"/><line x1="10.5" y1="5.5" x2="5.5" y2="10.5"/></svg>)";
    }
    return {};
}

Color status_kind_color(StatusKind kind) {
    const ThemeColors& colors = style().colors;
    switch (kind) {
        case StatusKind::Success:
            return colors.success;
        case StatusKind::Info:
            return colors.info;
        case StatusKind::Warning:
            return colors.warning;
        case StatusKind::Error:
            return colors.error;
    }
    return colors.info;
}

StatusBar::StatusBar(Clock clock) : clock_(std::move(clock)) {}

void StatusBar::enqueue(std::string text, StatusKind kind) {
    if (queue_.size() >= kMaxQueued) queue_.pop_front();
    queue_.push_back(QueuedMessage{std::move(text), kind});
    if (!showing_) show_next();
}

void StatusBar::withdraw(const std::function<bool(const std::string&)>& stale) {
    if (queue_.empty()) return;
    // Only the front can be on screen. stale may be asked about it again in the erase below, so it
    // must answer the same both times.
    const bool shown_goes = showing_ && stale(queue_.front().text);
    // A front message that stays has already been judged, so the removal starts behind it and its
    // display time runs on.
    const auto first_kept = shown_goes ? queue_.begin() : std::next(queue_.begin());
    const auto before = queue_.size();
    queue_.erase(
        std::remove_if(first_kept, queue_.end(), [&](const QueuedMessage& m) { return stale(m.text); }),
        queue_.end());
    if (shown_goes) {
        show_next();
    } else if (queue_.size() != before) {
        invalidate();
    }
}

void StatusBar::show_next() {
    if (queue_.empty()) {
        showing_ = false;
        shown_at_.reset();
    } else {
        showing_ = true;
        shown_at_ = clock_();
        // Queued by an event, outside a tick: the loop would sleep through the end.
        wake_loop_at(*deadline());
    }
    invalidate();
}

std::optional<TimePoint> StatusBar::deadline() const {
    if (!showing_ || !shown_at_) return std::nullopt;
    return *shown_at_ + kShownFor;
}

std::optional<TimePoint> StatusBar::tick(TimePoint now) {
    if (!showing_ || !shown_at_) return std::nullopt;
    // The cast drops fractions: 2.9 seconds count as 2.
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - *shown_at_);
    if (elapsed < kShownFor) return deadline();
    // One message leaves per call, and show_next stamps the next with the current time, so a late
    // tick does not shorten its display.
    if (!queue_.empty()) queue_.pop_front();
    show_next();
    return deadline();
}

std::vector<std::string> StatusBar::wrap_lines(DrawContext& ctx, const std::string& text,
                                               std::int32_t width) {
    const auto limit = static_cast<float>(width);
    if (text.empty()) return {std::string()};
    if (width_of(ctx, text) <= limit) return {text};
    std::vector<std::string> lines;
    std::string line;
    // Adds a piece to the current line, or closes that line and starts a new one when the joined
    // text would be too wide.
    const auto place = [&](std::string_view piece) {
        if (line.empty()) {
            line = piece;
            return;
        }
        std::string joined = line + " ";
        joined += piece;
        if (width_of(ctx, joined) <= limit) {
            line = std::move(joined);
        } else {
            lines.push_back(std::move(line));
            line = piece;
        }
    };
    std::size_t i = 0;
    while (i < text.size()) {
        // The cast matters: isspace is undefined for the negative char values that UTF-8 bytes can
        // have.
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
            ++i;
        std::size_t j = i;
        while (j < text.size() && !std::isspace(static_cast<unsigned char>(text[j])))
            ++j;
        if (j == i) break;
        std::string_view word(text.data() + i, j - i);
        i = j;
        // A word too wide for a line is cut into pieces. Its last piece stays in the open line,
        // where the next word may join it.
        if (width_of(ctx, word) > limit && char_count(word) > 1) {
            while (!word.empty()) {
                const std::size_t cut = fitting_prefix(ctx, word, limit);
                place(word.substr(0, cut));
                word.remove_prefix(cut);
            }
        } else {
            place(word);
        }
    }
    if (!line.empty()) lines.push_back(std::move(line));
    // Text made only of whitespace yields no words, so it is returned as it is; the result thus
    // has at least one line.
    if (lines.empty()) lines.push_back(text);
    return lines;
}

StatusBubbleLayout StatusBar::layout_bubble(DrawContext& ctx, const Rect& frame, const std::string& text,
                                            const std::vector<Rect>& keep_clear) {
    // The font must be set before measuring, and paint relies on it too, since it sets none before
    // drawing the lines.
    ctx.set_font(std::nullopt, widgets::metrics().font_size, false);
    const float tw = width_of(ctx, text);
    const auto cap = static_cast<std::int32_t>(std::max(0.6f * static_cast<float>(frame.w), 1.0f));
    // The 54 pixels are 16 before the icon, 14 for it, 8 after it and 16 at the right. In a frame
    // 500 wide the cap is 300: text 100.2 wide gives 155 with 101 for text, while text 400 wide
    // gives 300 with 246 per line.
    const std::int64_t wanted = static_cast<std::int64_t>(std::ceil(tw)) + 54;
    const auto q = static_cast<std::int32_t>(std::min<std::int64_t>(cap, wanted));
    StatusBubbleLayout out;
    const std::int32_t b = std::max(q, 1);
    out.text_width = q < 56 ? 1 : q - 54;
    out.lines = wrap_lines(ctx, text, out.text_width);
    const auto ag = static_cast<float>(static_cast<std::int32_t>(ctx.measure_text("Ag").height));
    out.line_height = static_cast<std::int32_t>(std::ceil(ag * 1.3f));
    const auto n = static_cast<std::int32_t>(std::max<std::size_t>(out.lines.size(), 1));
    // Leaves 6 pixels above and below the lines: two lines of 19 make 50, and one line of 15 is
    // raised from 27 to 28.
    const std::int32_t h = std::max(out.line_height * n + 12, 28);
    out.bubble = Rect{frame.x + (frame.w - b) / 2, frame.y + frame.h - h - 8, b, h};
    const auto covers = [&](const Rect& bubble) {
        return std::any_of(keep_clear.begin(), keep_clear.end(),
                           [&](const Rect& row) { return !bubble.intersection(row).is_empty(); });
    };
    // The bubble moves to the top only if that place is free; with both places taken it stays at
    // the bottom.
    if (covers(out.bubble)) {
        const Rect top{out.bubble.x, frame.y + 8, b, h};
        if (!covers(top)) out.bubble = top;
    }
    out.icon = Rect{out.bubble.x + 16, out.bubble.y + (h - 14) / 2, 14, 14};
    return out;
}

void StatusBar::paint(DrawContext& ctx) {
    // Ticking before drawing keeps an expired message from being painted once more.
    tick();
    const Rect f = frame();
    if (showing_ && queue_.empty()) showing_ = false;
    if (f.w > 0 && f.h > 0 && showing_) {
        const QueuedMessage& msg = queue_.front();
        const StatusBubbleLayout lay = layout_bubble(ctx, f, msg.text, keep_clear_);
        ctx.fill_rounded_rect(lay.bubble, widgets::metrics().radius, colors().bg_elevated);
        ctx.stroke_rounded_rect(lay.bubble, widgets::metrics().radius, colors().border);
        ctx.draw_svg_tint(status_icon_svg(msg.kind), lay.icon, status_kind_color(msg.kind));
        ctx.set_text_color(colors().text_secondary);
        const std::int32_t top = lay.bubble.y + 6;
        for (std::size_t i = 0; i < lay.lines.size(); ++i) {
            const Rect r{lay.bubble.x + 38, top + static_cast<std::int32_t>(i) * lay.line_height,
                         lay.text_width, lay.line_height};
            ctx.draw_text_ex(lay.lines[i], r, 0);
        }
    }
    widgets::finish_paint(*this);
}

}  // namespace quarn::app::ui
