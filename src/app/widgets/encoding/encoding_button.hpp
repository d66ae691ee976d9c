#pragma once
// The label-like button in editor and diff headers that shows the current encoding's short name; its
// owner opens the encoding picker from the click callback.

#include <functional>

#include "app/widgets/encoding/encoding.hpp"
#include "app/widgets/theme/style.hpp"
#include "ui/uicomponent.hpp"

namespace quarn::app::widgets {

class EncodingButton : public ui::UIComponent {
public:
    explicit EncodingButton();

    // A record of encodings(); another record than the current one re-measures on the next width().
    void set_encoding(const EncodingInfo& info);
    const EncodingInfo& encoding() const { return *info_; }
    // The short name at 10 points plus 16, measured once per encoding.
    std::int32_t width();
    void set_click_callback(std::function<void()> cb) { on_click_ = std::move(cb); }

    ui::Size measure(const ui::Constraints& constraints) override;
    void arrange(const ui::Rect& rect) override { set_frame(rect); }
    void paint(ui::DrawContext& ctx) override;
    void on_mouse_enter() override { set_hovered(true); }
    void on_mouse_leave() override { set_hovered(false); }
    ui::EventResult on_mouse_down(const ui::MouseEvent& e) override;
    ui::EventResult on_mouse_up(const ui::MouseEvent& e) override;

private:
    void sync_content_width();

    const EncodingInfo* info_;
    std::int32_t content_width_ = -1;
    std::function<void()> on_click_;
};

}  // namespace quarn::app::widgets
