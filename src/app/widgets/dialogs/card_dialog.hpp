#pragma once
// What the confirmation and input dialogs share: a 360-point card filling a dialog window, a title,
// and a cancel and a primary button at its bottom right.

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "app/widgets/dialogs/dialog.hpp"
#include "app/widgets/dialogs/dialog_button.hpp"
#include "app/widgets/theme/style.hpp"
#include "ui/uicomponent.hpp"

namespace quarn::app::widgets {

class CardDialog : public ui::UIComponent {
public:
    static constexpr std::int32_t kWidth = 360;
    static constexpr std::int32_t kHeaderHeight = 33;

    ~CardDialog() override;

    bool is_open() const { return open_; }
    // Sets the flag and marks the whole card damaged.
    void set_open(bool open);
    // (max(64, cancel width), max(64, primary width)).
    std::pair<std::int32_t, std::int32_t> button_widths() const;
    ui::Rect cancel_btn_frame() const;
    ui::Rect primary_btn_frame() const;
    std::int32_t card_height() const { return height_; }
    Dialog& dialog() { return dialog_; }
    DialogButton& cancel_button() { return cancel_btn_; }
    DialogButton& primary_button() { return primary_btn_; }
    const std::string& title() const { return title_; }

    ui::Size measure(const ui::Constraints& constraints) override;
    void arrange(const ui::Rect& rect) override;
    bool hit_test(std::int32_t x, std::int32_t y) const override;
    void request_redraw() override { dialog_.request_repaint(); }

protected:
    explicit CardDialog(std::string primary_label);
    // Header, window and child registration, then the card's frame and the buttons' layout.
    void prepare(std::int32_t height, const std::vector<ui::UIComponent*>& children);
    void present(ui::WindowId owner, std::int32_t owner_x, std::int32_t owner_y, std::int32_t owner_w,
                 std::int32_t owner_h);
    // Border, card and title; the caller paints the rest inside the same clip.
    void paint_card(ui::DrawContext& ctx);
    // While open: the card in its clip, then `children` and the two buttons over it.
    void paint_card_and(ui::DrawContext& ctx, std::initializer_list<ui::UIComponent*> children);
    // Passes a release to the first child it hits; true when one consumed it.
    bool release_on_child(const ui::MouseEvent& e);

    Dialog dialog_;
    DialogButton cancel_btn_;
    DialogButton primary_btn_;
    bool open_ = false;
    std::string title_;
    std::int32_t height_ = 0;
    bool children_registered_ = false;
};

}  // namespace quarn::app::widgets
