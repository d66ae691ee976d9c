#pragma once
// One tab's split layout: a binary tree whose leaves are terminal views and whose inner nodes split
// their rectangle with a draggable divider. Built from the server's layout; a divider drag sends the
// tab's layout back.

#include <chrono>
#include <memory>
#include <optional>
#include <variant>

#include "app/ui/terminal/terminal_view.hpp"
#include "app/widgets/pane_divider.hpp"
#include "ui/window_id.hpp"

namespace quarn::app::terminal {

class TerminalContainer : public quarn::ui::UIComponent {
public:
    TerminalContainer(quarn::ui::WindowId window);
    TerminalContainer(quarn::ui::WindowId window, const TerminalLayout& layout);

    void build_from_layout(const TerminalLayout& layout);
    void clear_kind();
    std::optional<TerminalLayout> to_layout() const;
    // Merges this container's layout into the window's active tab layout and sends it.
    void send_current_layout();

    std::optional<SessionId> session_at(int x, int y) const;
    TerminalView* view_for_session(const SessionId& id);
    TerminalView* first_view();
    TerminalView* find_first_terminal_view() { return first_view(); }
    std::optional<SessionId> active_session_id() const;
    TerminalView* active_view();
    bool has_focused_view() const;
    std::vector<Rect> cursor_rows() const;
    bool contains(int x, int y) const { return state().frame.contains(x, y); }
    bool is_split() const { return std::holds_alternative<Split>(kind_); }

    void set_active_session_at(int x, int y);
    void set_highlight_session(const std::optional<SessionId>& id);
    void sync_focus_highlight();
    void send_text(std::string_view text);
    void send_text_at(int x, int y, std::string_view text);
    void invalidate_all();
    void request_focus_active();
    void route_mouse_leave();
    Color default_background();
    // The earliest step due of the views' selection autoscroll.
    std::optional<std::chrono::steady_clock::time_point> poll_selection_autoscroll(
        std::chrono::steady_clock::time_point now);

    quarn::ui::Size measure(const quarn::ui::Constraints& c) override { return c.clamp(c.max_w, c.max_h); }
    void arrange(const Rect& rect) override;
    void paint(DrawContext& ctx) override;
    void register_children() override;
    EventResult on_mouse_down(const quarn::ui::MouseEvent& e) override;
    EventResult on_mouse_up(const quarn::ui::MouseEvent& e) override;
    EventResult on_mouse_move(const quarn::ui::MouseEvent& e) override;
    void on_mouse_leave() override { route_mouse_leave(); }
    EventResult on_mouse_wheel(const quarn::ui::WheelEvent& e) override;
    EventResult dispatch_mouse_down(const quarn::ui::MouseEvent& e) override { return on_mouse_down(e); }
    EventResult dispatch_mouse_up(const quarn::ui::MouseEvent& e) override { return on_mouse_up(e); }
    EventResult dispatch_mouse_move(const quarn::ui::MouseEvent& e) override { return on_mouse_move(e); }

    // For tests and the layout: the split's share as the divider left it.
    std::optional<float> first_percent() const;

private:
    struct Split {
        TerminalLayoutDirection direction = TerminalLayoutDirection::Horizontal;
        float first_percent = 50.0f;
        Rect area;
        std::unique_ptr<TerminalContainer> first;
        std::unique_ptr<widgets::PaneDivider> divider;
        std::unique_ptr<TerminalContainer> second;
        bool divider_hovered = false;
        TerminalContainer* pointer_child = nullptr;  // the child the last move went to
    };
    using Leaf = std::unique_ptr<TerminalView>;
    using Kind = std::variant<std::monostate, Leaf, Split>;

    template <class Fn>
    void for_each_view(Fn&& fn);
    TerminalContainer* child_at(int x, int y);
    void arrange_split(Split& split);

    quarn::ui::WindowId window_;
    Kind kind_;
};

}  // namespace quarn::app::terminal
