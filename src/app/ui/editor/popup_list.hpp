#pragma once
// The common body of the editor's two pop-up lists (recent files, encodings): fixed-height rows in
// a pop-up window, a hovered row, a press, a draggable scrollbar and the wheel.

// The widget kit and the model are read before quarn::app::ui opens (see framework.hpp).
#include <cstdint>
#include <functional>
#include <optional>

#include "app/ui/framework.hpp"
#include "app/widgets/popup/popup.hpp"
#include "ui/uicomponent.hpp"

namespace quarn::app::ui::editor {

namespace fw = ::quarn::ui;

class PopupList : public fw::UIComponent {
public:
    ~PopupList() override;

    void hide();
    bool is_open() const { return popup_.is_open(); }
    // Hidden when open and the screen point lies outside; true when it was.
    bool hide_if_outside(std::int32_t x, std::int32_t y);
    std::int32_t scroll_offset() const { return scroll_; }
    std::optional<std::size_t> hovered_row() const { return hovered_; }
    std::int32_t max_scroll_offset() const { return std::max(content_height() - view_height(), 0); }
    bool is_scrollbar_visible() const { return max_scroll_offset() > 0; }
    bool scrollbar_hit_test(std::int32_t x, std::int32_t y) const;
    void set_scroll_offset_from_y(std::int32_t y);
    widgets::Popup& popup() { return popup_; }

    fw::Size measure(const fw::Constraints&) override { return {view_width(), view_height()}; }
    void arrange(const fw::Rect& rect) override { set_frame(rect); }
    bool hit_test(std::int32_t x, std::int32_t y) const override {
        return fw::Rect{0, 0, view_width(), view_height()}.contains(x, y);
    }
    fw::EventResult on_mouse_down(const fw::MouseEvent& e) override;
    fw::EventResult on_mouse_move(const fw::MouseEvent& e) override;
    fw::EventResult on_mouse_up(const fw::MouseEvent& e) override;
    void on_mouse_leave() override;
    fw::EventResult on_mouse_wheel(const fw::WheelEvent& e) override;

protected:
    virtual std::int32_t view_width() const = 0;
    virtual std::int32_t view_height() const = 0;
    virtual std::int32_t content_height() const = 0;
    virtual std::int32_t row_height() const = 0;
    virtual std::optional<std::size_t> row_at(std::int32_t x, std::int32_t y) const = 0;
    virtual void chosen(std::size_t row) = 0;
    // Track height and thumb height of the scrollbar.
    virtual std::pair<std::int32_t, std::int32_t> scrollbar_metrics() const = 0;
    void open(fw::WindowId owner, std::int32_t x, std::int32_t y);
    void set_scroll(std::int32_t offset);

    widgets::Popup popup_;
    std::int32_t scroll_ = 0;
    std::optional<std::size_t> hovered_;
    bool dragging_ = false;
    float wheel_remainder_ = 0.0f;
};

}  // namespace quarn::app::ui::editor
