#pragma once
// What the larger form dialogs share: a 380-point card filling a dialog window, its border, surface and
// 14-point title, its hit test, the window's keyboard focus while shown, and a cancel and a primary
// button on the bottom row, 44 points above the card's bottom edge.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "app/widgets/dialogs/dialog.hpp"
#include "app/widgets/dialogs/dialog_button.hpp"
#include "ui/uicomponent.hpp"

namespace quarn::app::widgets {

class FormDialog : public ui::UIComponent {
public:
    static constexpr std::int32_t kWidth = 380;

    ~FormDialog() override;

    bool is_open() const { return open_; }
    // Sets the flag and marks the whole card damaged.
    void set_open(bool open);
    virtual std::int32_t height() const = 0;
    // Places every child for the current height.
    virtual void sync_children_data() = 0;

    // (max(64, cancel width), max(64, primary width)).
    std::pair<std::int32_t, std::int32_t> button_widths() const;
    // The primary button ends 20 from the right edge; cancel stands 8 to its left.
    ui::Rect confirm_btn_frame() const;
    ui::Rect cancel_btn_frame() const;
    Dialog& dialog() { return dialog_; }

    ui::Size measure(const ui::Constraints& c) override { return c.clamp(kWidth, height()); }
    void arrange(const ui::Rect& rect) override;
    void register_children() override;
    bool hit_test(std::int32_t x, std::int32_t y) const override;
    void request_redraw() override { dialog_.request_repaint(); }

protected:
    FormDialog(std::string cancel_label, std::string primary_label);

    // Registers the card and `children` in the window the first time, then lays it out at its height and
    // shows it modal over the owner's rectangle.
    void open_window(ui::WindowId owner, std::int32_t owner_x, std::int32_t owner_y, std::int32_t owner_w,
                     std::int32_t owner_h, std::int32_t header_h,
                     std::initializer_list<ui::UIComponent*> children);
    // The card takes the dialog window's keyboard focus; `release_card_focus` gives it up if it has it.
    void focus_card();
    void release_card_focus();
    // Border and surface, then `title` in 14 points in `title_rect`; the caller paints the rest.
    void paint_card(ui::DrawContext& ctx, std::string_view title, ui::Rect title_rect);
    // Passes a release to the first visible, enabled child under it; true when one consumed it.
    bool release_on_child(const ui::MouseEvent& e);

    Dialog dialog_;
    DialogButton cancel_btn_;
    DialogButton confirm_btn_;
    bool open_ = false;
};

}  // namespace quarn::app::widgets
