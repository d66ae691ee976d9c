/*
 * Draws a nearly opaque card over its frame, holding either a turning arc or a failure title, a
 * wrapped reason and a retry button. set_status chooses between them. The rectangles are computed
 * on demand and chain downwards from stack_top, using the line count that the last wrapping left
 * in message_lines_. While the status is 1, spin_start_ is set and tick keeps asking for repaints;
 * clearing it stops both the ticks and the rotation.
 */
#include "app/ui/connection_overlay.hpp"

#include <climits>
#include <cmath>

#include "app/i18n/i18n.hpp"
#include "app/widgets/paint_util.hpp"
#include "app/widgets/text/word_lines.hpp"

namespace quarn::app::ui {

ConnectionOverlay::ConnectionOverlay(Clock clock)
    : retry_btn_(std::string(i18n::t("connection.retry"))), clock_(std::move(clock)) {
    register_child(&retry_btn_);
    // The handler goes through perform_retry, which reads on_retry_ at the time of the press, so a
    // press before set_on_retry does nothing.
    retry_btn_.set_click_callback([this] { perform_retry(); });
}

// A call without a message keeps the earlier reason.
void ConnectionOverlay::set_status(std::uint8_t status, std::optional<std::string> message) {
    status_ = status;
    if (message && *message != message_) {
        message_ = std::move(*message);
        // These lines belong to the old text; until paint wraps the new one, the layout counts a
        // single line.
        message_lines_.clear();
    }
    if (status == 1) {
        spin_start_ = clock_();
        // tick only returns the time after the current one, so the first wake-up is requested
        // here.
        wake_loop_at(clock_() + kSpinPeriod);
    } else {
        spin_start_.reset();
    }
    invalidate();
}

void ConnectionOverlay::set_on_retry(std::function<void()> callback) {
    on_retry_ = std::move(callback);
    retry_btn_.set_click_callback([this] { perform_retry(); });
}

void ConnectionOverlay::perform_retry() {
    if (on_retry_) on_retry_();
}

std::optional<TimePoint> ConnectionOverlay::tick(TimePoint now) {
    if (!spin_start_) return std::nullopt;
    invalidate();
    return now + kSpinPeriod;
}

std::int32_t ConnectionOverlay::message_line_count() const {
    return std::max<std::int32_t>(1, static_cast<std::int32_t>(message_lines_.size()));
}

Size ConnectionOverlay::retry_size() const {
    // Measured without limits to get the button's natural size.
    return retry_btn_.measure(Constraints{0, 0, INT32_MAX, INT32_MAX});
}

std::int32_t ConnectionOverlay::stack_top() const {
    const Rect f = frame();
    std::int32_t d = 0;
    // 69 is the 36 pixel spinner, a gap of 14 and the 19 pixel title.
    if (status_ == 1) d = 69;
    // 55 is the title (19), a gap (6), one message line (16) and the gap above the button (14).
    // Without a message its gap and line (22) drop out; each further line adds 16. A 28 pixel
    // button under three lines gives 28 + 55 + 32 = 115.
    if (status_ == 2) d = retry_size().h + 55 - (message_.empty() ? 22 : 0) + (message_line_count() - 1) * 16;
    return f.y + (f.h - d) / 2;
}

Rect ConnectionOverlay::spinner_rect() const {
    const Rect f = frame();
    return Rect{f.x + f.w / 2 - 18, stack_top(), 36, 36};
}

Rect ConnectionOverlay::title_rect() const {
    const Rect f = frame();
    const std::int32_t ty = status_ == 1 ? spinner_rect().bottom() + 14 : stack_top();
    return Rect{f.x + f.w / 2 - 200, ty, 400, 19};
}

Rect ConnectionOverlay::message_rect() const {
    const Rect f = frame();
    // Leaves 48 pixels on either side, but keeps at least 200: a frame 250 wide gets 200, not 154.
    const std::int32_t mw = std::max(f.w - 96, 200);
    return Rect{f.x + f.w / 2 - mw / 2, title_rect().bottom() + 6, mw, 16 * message_line_count()};
}

Rect ConnectionOverlay::retry_btn_rect() const {
    const Rect f = frame();
    const Size s = retry_size();
    const std::int32_t r = message_.empty() ? title_rect().bottom() : message_rect().bottom();
    return Rect{f.x + f.w / 2 - s.w / 2, r + 14, s.w, s.h};
}

float ConnectionOverlay::spinner_angle() const {
    if (!spin_start_) return 0.0f;
    const std::chrono::duration<double> elapsed = clock_() - *spin_start_;
    // Reduced to one turn before narrowing to float: 1.25 seconds give 450 degrees, hence 90.
    return static_cast<float>(std::fmod(elapsed.count() * 360.0, 360.0));
}

void ConnectionOverlay::paint_title(DrawContext& ctx, Color color, std::string_view text) const {
    // The overlay's message is set above the heading size, to be read across the whole pane.
    ctx.set_font(std::nullopt, 15.0f, false);
    ctx.set_text_color(color);
    ctx.draw_text_ex(text, title_rect(), 1);
}

void ConnectionOverlay::paint(DrawContext& ctx) {
    const Rect f = frame();
    if (status_ != 0 && !f.is_empty()) {
        ctx.push_clip(f);
        // The connecting card's own corner: drawn over the terminal, it is no kit element.
        ctx.fill_rounded_rect(f, 10, widgets::with_alpha(colors().bg, 0xEB));
        if (status_ == 1) {
            const Rect s = spinner_rect();
            const std::int32_t cx = s.x + s.w / 2;
            const std::int32_t cy = s.y + s.h / 2;
            ctx.stroke_arc(cx, cy, 15, 0.0f, 360.0f, widgets::with_alpha(colors().accent, 0x3C));
            const float a = spinner_angle();
            ctx.stroke_arc(cx, cy, 15, a, a + 270.0f, colors().accent);
            paint_title(ctx, colors().text, i18n::t("connection.connecting"));
        } else {
            // Wrapped before the title is drawn, because the line count moves stack_top and with
            // it the title. The wrapping width depends on the frame alone.
            if (!message_.empty()) {
                ctx.set_font(std::nullopt, widgets::metrics().font_size, false);
                message_lines_ =
                    widgets::wrap_words_to_lines(ctx, message_, static_cast<float>(message_rect().w));
            }
            paint_title(ctx, colors().text, i18n::t("connection.failed_title"));
            if (!message_.empty()) {
                ctx.set_font(std::nullopt, widgets::metrics().font_size, false);
                ctx.set_text_color(colors().text_secondary);
                Rect line = message_rect();
                line.h = 16;
                for (const auto& text : message_lines_) {
                    ctx.draw_text_ex(text, line, 1);
                    line.y += 16;
                }
            }
            // Placed again here, since the wrapping above may have moved it.
            retry_btn_.arrange(retry_btn_rect());
            retry_btn_.paint(ctx);
        }
        ctx.pop_clip();
    }
    widgets::finish_paint(*this);
}

}  // namespace quarn::app::ui
