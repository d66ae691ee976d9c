#pragma once
// The window's status toasts: short messages shown one at a time in a bubble at the bottom of the
// content area (at its top while the bottom holds a prompt line), each for at least three seconds, at
// most five waiting.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/ui/framework.hpp"
#include "app/ui/ticking.hpp"

namespace quarn::app::ui {

enum class StatusKind : std::uint8_t { Success = 0, Info = 1, Warning = 2, Error = 3 };

struct QueuedMessage {
    std::string text;
    StatusKind kind = StatusKind::Info;
    bool operator==(const QueuedMessage&) const = default;
};

// The bubble of one message in a frame (layout of paint).
struct StatusBubbleLayout {
    Rect bubble;
    Rect icon;
    std::int32_t text_width = 0;
    std::int32_t line_height = 0;
    std::vector<std::string> lines;
};

class StatusBar : public UIComponent, public Ticking {
public:
    static constexpr std::size_t kMaxQueued = 5;
    static constexpr std::chrono::seconds kShownFor{3};

    explicit StatusBar(Clock clock = default_clock());

    // Appends; the entry on display is dropped first when five are queued.
    void enqueue(std::string text, StatusKind kind);
    // Drops the messages whose text `stale` matches, the one on display too (the next shows at once):
    // a message about work in progress that has finished would mislead.
    void withdraw(const std::function<bool(const std::string&)>& stale);
    void show_next();
    // Moves on once the current message has been up for three whole seconds; the shown one's end.
    std::optional<TimePoint> tick(TimePoint now) override;
    void tick() { tick(clock_()); }

    bool showing() const { return showing_; }
    const std::deque<QueuedMessage>& queue() const { return queue_; }
    // When the message on display ends; nothing while none shows.
    std::optional<TimePoint> deadline() const;
    bool wake_armed() const { return deadline().has_value(); }

    // Rows the bubble must leave visible (the panes' prompt lines), in window points.
    void set_keep_clear(std::vector<Rect> rows) { keep_clear_ = std::move(rows); }

    // The bubble for `text` in `frame`, measured with `ctx`: at the bottom, or at the top when the
    // bottom would cover one of `keep_clear` and the top covers none.
    static StatusBubbleLayout layout_bubble(DrawContext& ctx, const Rect& frame, const std::string& text,
                                            const std::vector<Rect>& keep_clear = {});
    // The message's lines at text width `width`: whitespace-separated words, words wider than the
    // line cut by characters.
    static std::vector<std::string> wrap_lines(DrawContext& ctx, const std::string& text, std::int32_t width);

    Size measure(const Constraints& c) override { return c.clamp(c.max_w, c.max_h); }
    void arrange(const Rect& rect) override { set_frame(rect); }
    void paint(DrawContext& ctx) override;
    // Toasts take no pointer input.
    bool hit_test(std::int32_t, std::int32_t) const override { return false; }

private:
    std::deque<QueuedMessage> queue_;
    std::vector<Rect> keep_clear_;
    std::optional<TimePoint> shown_at_;
    Clock clock_;
    bool showing_ = false;
};

// The 16 × 16 icon of a kind and its theme colour.
std::string_view status_icon_svg(StatusKind kind);
Color status_kind_color(StatusKind kind);

}  // namespace quarn::app::ui
