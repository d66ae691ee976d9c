#pragma once
// The debugger layout's parts: the launch-target bar with its run/stop button, the collapsible
// section header, and the variables, call stack and breakpoints lists with their thin scroll bars.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/ui/framework.hpp"

namespace quarn::app::ui::debug {

// 90 % of the background plus 10 % of a fixed colour, per channel, rounded down.
Color hover_tint(Color background, Color fixed);
inline constexpr Color kTintRed = Color::rgba(191, 53, 41);
inline constexpr Color kTintGreen = Color::rgba(45, 125, 70);

class DebugSection : public UIComponent {
public:
    static constexpr std::int32_t kHeaderH = 24;

    explicit DebugSection(std::string title) : title_(std::move(title)) {}

    bool is_expanded() const { return expanded_; }
    bool is_header_hit(std::int32_t x, std::int32_t y) const;
    bool header_hovered() const { return hovered_; }
    const std::string& title() const { return title_; }

    std::optional<std::uint32_t> count;
    std::function<void()> on_toggle;

    Size measure(const Constraints& c) override { return c.clamp(c.max_w, kHeaderH); }
    void arrange(const Rect& rect) override { set_frame(rect); }
    bool hit_test(std::int32_t x, std::int32_t y) const override { return frame().contains(x, y); }
    void paint(DrawContext& ctx) override;
    EventResult on_mouse_down(const MouseEvent&) override { return EventResult::Handled; }
    EventResult on_mouse_up(const MouseEvent& e) override;
    EventResult on_mouse_move(const MouseEvent& e) override;
    void on_mouse_leave() override;

private:
    std::string title_;
    bool expanded_ = true;
    bool hovered_ = false;
};

// A list body with fixed row heights, a vertical offset and a draggable thin scroll bar.
class ScrollBody : public UIComponent {
public:
    ScrollBody() = default;

    virtual std::uint32_t content_height() const = 0;
    std::int32_t max_scroll_offset() const;
    bool is_scrollbar_visible() const;
    bool scrollbar_hit_test(std::int32_t x, std::int32_t y) const;
    void set_scroll_offset_from_y(std::int32_t y);
    std::int32_t scroll() const { return scroll_; }
    void set_scroll(std::int32_t s) { scroll_ = s; }
    bool dragging() const { return dragging_; }

    Size measure(const Constraints& c) override {
        return c.clamp(c.max_w, static_cast<std::int32_t>(content_height()));
    }
    void arrange(const Rect& rect) override { set_frame(rect); }
    bool hit_test(std::int32_t x, std::int32_t y) const override { return frame().contains(x, y); }
    EventResult on_mouse_down(const MouseEvent& e) override;
    EventResult on_mouse_move(const MouseEvent& e) override;
    EventResult on_mouse_up(const MouseEvent& e) override;
    void on_mouse_leave() override;

protected:
    // Recomputes the hover for a pointer; whether it changed.
    virtual bool update_hover(std::int32_t x, std::int32_t y) = 0;
    virtual bool clear_hover() = 0;
    virtual void released(const MouseEvent&) {}
    void paint_scrollbar(DrawContext& ctx);

    std::int32_t scroll_ = 0;
    bool dragging_ = false;
};

struct DebugVariable {
    std::string name, value, type;
};
struct DebugScope {
    std::string name;
    std::vector<DebugVariable> variables;
};
struct DebugStackFrame {
    std::string name, file;
    std::uint32_t line = 0;
};
struct DebugBreakpoint {
    std::string file;
    std::uint64_t id = 0;
    std::uint32_t line = 0;
    bool enabled = true;
};

class DebugVariables : public ScrollBody {
public:
    std::vector<DebugScope> scopes;
    std::optional<std::pair<std::size_t, std::size_t>> hovered;

    std::uint32_t content_height() const override;
    void paint(DrawContext& ctx) override;

protected:
    bool update_hover(std::int32_t x, std::int32_t y) override;
    bool clear_hover() override;
};

class DebugCallStack : public ScrollBody {
public:
    std::vector<DebugStackFrame> frames;
    std::size_t selected = 0;
    std::optional<std::size_t> hovered;
    std::function<void(std::size_t)> on_select;

    std::uint32_t content_height() const override { return 32 * std::uint32_t(frames.size()); }
    std::optional<std::size_t> hit_test_frame(std::int32_t x, std::int32_t y) const;
    void paint(DrawContext& ctx) override;

protected:
    bool update_hover(std::int32_t x, std::int32_t y) override;
    bool clear_hover() override;
    void released(const MouseEvent& e) override;
};

class DebugBreakpoints : public ScrollBody {
public:
    enum Part : std::uint8_t { Dot = 0, Row = 1, Remove = 2, Nothing = 3 };
    std::vector<DebugBreakpoint> items;
    std::optional<std::size_t> hovered;
    bool remove_hovered = false;
    std::function<void(std::uint64_t)> on_click, on_remove;

    std::uint32_t content_height() const override { return 28 * std::uint32_t(items.size()); }
    std::pair<std::size_t, Part> hit_test_bp(std::int32_t x, std::int32_t y) const;
    void paint(DrawContext& ctx) override;

protected:
    bool update_hover(std::int32_t x, std::int32_t y) override;
    bool clear_hover() override;
    void released(const MouseEvent& e) override;
};

class DebugTargetBar : public UIComponent {
public:
    static constexpr std::int32_t kHeight = 30;

    explicit DebugTargetBar(std::vector<std::string> options);

    widgets::SelectDropdown& dropdown() { return dropdown_; }
    Rect btn_rect() const;
    bool button_hovered() const { return button_hovered_; }

    bool running = false;
    std::function<void()> on_run, on_stop;

    Size measure(const Constraints& c) override { return c.clamp(c.max_w, kHeight); }
    void arrange(const Rect& rect) override;
    bool hit_test(std::int32_t x, std::int32_t y) const override { return frame().contains(x, y); }
    void register_children() override;
    void paint(DrawContext& ctx) override;
    EventResult on_mouse_down(const MouseEvent& e) override;
    EventResult on_mouse_up(const MouseEvent& e) override;
    EventResult on_mouse_move(const MouseEvent& e) override;
    void on_mouse_leave() override;

private:
    widgets::SelectDropdown dropdown_;
    bool button_hovered_ = false;
};

}  // namespace quarn::app::ui::debug
