#pragma once
// The pointer handling the git panel's row lists share: the hovered row and its hovered button, a left
// press that turns into a file drag once moved past 4 pixels, and a release that ends such a drag
// without counting as a click. A list says what is under a point, what a row drags and what a click on
// a row does; its context menu gets the component's events.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/ui/framework.hpp"
#include "app/ui/sidebar/file_list.hpp"

namespace quarn::app::ui::git {

// For lists whose rows have no buttons.
enum class NoRowButton : std::uint8_t {};

inline std::int32_t text_width(DrawContext& ctx, std::string_view text) {
    return static_cast<std::int32_t>(std::ceil(ctx.measure_text(text).width));
}

template <typename Row, typename Button = NoRowButton>
class GitRowList : public UIComponent {
public:
    static constexpr std::int32_t kRowHeight = 24;
    static constexpr std::int32_t kDragThreshold = 4;

    virtual std::int32_t content_height() const = 0;

    std::optional<Row> hovered_row() const { return hovered_row_; }
    std::optional<Button> hovered_button() const { return hovered_button_; }
    void clear_hover() {
        hovered_row_.reset();
        hovered_button_.reset();
    }
    std::optional<sidebar::FileDragInfo> take_pending_file_drag() {
        return std::exchange(pending_file_drag_, std::nullopt);
    }
    widgets::ContextMenu& context_menu() { return context_menu_; }

    Size measure(const Constraints& c) override { return c.clamp(c.max_w, content_height()); }
    void arrange(const Rect& rect) override { set_frame(rect); }
    void handle_event(UIEvent& e) override { context_menu_.handle_event(e); }

    EventResult on_mouse_down(const MouseEvent& e) override {
        const auto row = row_at(e.x, e.y);
        if (e.button == MouseButton::left() && row && can_drag(*row)) press_ = std::pair{e.x, e.y};
        return EventResult::Consume;
    }

    EventResult on_mouse_move(const MouseEvent& e) override {
        const auto row = row_at(e.x, e.y);
        if (press_ && std::abs(e.x - press_->first) + std::abs(e.y - press_->second) > kDragThreshold) {
            if (row && can_drag(*row))
                pending_file_drag_ = sidebar::FileDragInfo{{drag_item(*row)}, std::nullopt};
            press_.reset();
        }
        if (row != hovered_row_) {
            hovered_row_ = row;
            invalidate();
        }
        const auto button = row ? button_at(*row, e.x, e.y) : std::nullopt;
        if (button != hovered_button_) {
            hovered_button_ = button;
            invalidate();
        }
        return EventResult::Handled;
    }

    void on_mouse_leave() override {
        if (hovered_row_ || hovered_button_) invalidate();
        clear_hover();
    }

    EventResult on_mouse_up(const MouseEvent& e) override {
        press_.reset();
        if (pending_file_drag_) {
            // The release ends a drag: it is no click.
            pending_file_drag_.reset();
            return EventResult::Consume;
        }
        if (const auto row = row_at(e.x, e.y)) on_row_release(*row, e);
        return EventResult::Consume;
    }

protected:
    virtual std::optional<Row> row_at(std::int32_t x, std::int32_t y) const = 0;
    virtual std::optional<Button> button_at(const Row&, std::int32_t, std::int32_t) const {
        return std::nullopt;
    }
    virtual bool can_drag(const Row&) const { return true; }
    virtual sidebar::FileDragItem drag_item(const Row& row) const = 0;
    // A release on `row` that ended no drag.
    virtual void on_row_release(const Row& row, const MouseEvent& e) = 0;

    // New rows: nothing stays hovered, pressed or dragged.
    void reset_pointer() {
        clear_hover();
        press_.reset();
        pending_file_drag_.reset();
    }

    // The row under a point when the list is `count` rows of kRowHeight each.
    std::optional<std::size_t> uniform_row_at(std::int32_t x, std::int32_t y, std::size_t count) const {
        const Rect f = frame();
        if (x < f.x || x >= f.x + f.w || y < f.y || y >= f.y + f.h) return std::nullopt;
        const auto row = static_cast<std::size_t>((y - f.y) / kRowHeight);
        if (row >= count) return std::nullopt;
        return row;
    }

    std::optional<Row> hovered_row_;
    std::optional<Button> hovered_button_;
    widgets::ContextMenu context_menu_;

private:
    std::optional<std::pair<std::int32_t, std::int32_t>> press_;
    std::optional<sidebar::FileDragInfo> pending_file_drag_;
};

}  // namespace quarn::app::ui::git
