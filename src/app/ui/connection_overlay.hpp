#pragma once
// The veil over the content area while the application is not connected: a spinner and
// "Connecting..." during an attempt, "Connection failed" with the reason (in as many lines as it
// takes) and Retry after one.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/ui/framework.hpp"
#include "app/ui/ticking.hpp"
#include "app/widgets/button.hpp"

namespace quarn::app::ui {

class ConnectionOverlay : public UIComponent, public Ticking {
public:
    static constexpr std::chrono::milliseconds kSpinPeriod{16};

    explicit ConnectionOverlay(Clock clock = default_clock());

    // 0 connected (hidden), 1 connecting, 2 failed. A given message replaces the reason.
    void set_status(std::uint8_t status, std::optional<std::string> message);
    std::uint8_t status() const { return status_; }
    const std::string& message() const { return message_; }
    void set_on_retry(std::function<void()> callback);
    void perform_retry();
    // While connecting the spinner turns: a repaint each period.
    std::optional<TimePoint> tick(TimePoint now) override;
    bool wake_armed() const { return spin_start_.has_value(); }

    widgets::Button& retry_button() { return retry_btn_; }

    // Layout in the overlay's frame.
    std::int32_t stack_top() const;
    Rect spinner_rect() const;
    Rect title_rect() const;
    Rect message_rect() const;
    Rect retry_btn_rect() const;
    // Start angle in degrees of the moving arc (one turn a second).
    float spinner_angle() const;

    Size measure(const Constraints& c) override { return c.clamp(c.max_w, c.max_h); }
    void arrange(const Rect& rect) override { set_frame(rect); }
    void paint(DrawContext& ctx) override;
    void paint_title(DrawContext& ctx, Color color, std::string_view text) const;

private:
    Size retry_size() const;
    // Lines of the message, as the last paint wrapped it (one before the first paint).
    std::int32_t message_line_count() const;

    mutable widgets::Button retry_btn_;  // measuring is not const
    std::string message_;
    mutable std::vector<std::string> message_lines_;
    std::optional<TimePoint> spin_start_;
    std::function<void()> on_retry_;
    Clock clock_;
    std::uint8_t status_ = 0;
};

}  // namespace quarn::app::ui
