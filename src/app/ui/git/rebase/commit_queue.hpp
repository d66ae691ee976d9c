#pragma once
// The rebase view's body while the todo list is edited: one card per commit, reordered by dragging,
// each with a button that picks its action.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "app/ui/framework.hpp"
#include "app/ui/git/rebase/dropdown_button.hpp"
#include "app/ui/git/rebase/flow_ref.hpp"

namespace quarn::app::ui::git::rebase {

namespace commit_queue {
// Each channel a + t * (b - a), clamped; opaque. The colour mix of every rebase screen.
Color blend(Color a, Color b, float t);
}  // namespace commit_queue

class CommitQueueView : public UIComponent {
public:
    static constexpr std::int32_t kPitch = 46;
    static constexpr std::int32_t kCardHeight = 38;
    static constexpr std::int32_t kWheelLine = 69;

    void set_flow(FlowRef flow);

    Rect cards_rect() const;
    Rect card_rect(std::size_t index) const;
    std::optional<std::size_t> card_at(std::int32_t x, std::int32_t y) const;
    std::int32_t content_height() const;
    std::int32_t max_scroll() const;
    std::int32_t action_btn_width(std::size_t index) const;
    std::int32_t scroll() const { return scroll_; }
    // The card's action menu, and what choosing an item of it does.
    void sync_buttons(std::size_t index);
    void show_action_menu(const std::string& id);
    const std::vector<std::unique_ptr<DropdownButton>>& buttons() const { return buttons_; }
    std::optional<std::size_t> menu_target() const { return menu_target_; }

    Size measure(const Constraints& c) override { return c.clamp(c.max_w, c.max_h); }
    void arrange(const Rect& rect) override;
    void paint(DrawContext& ctx) override;
    EventResult on_mouse_down(const MouseEvent& e) override;
    EventResult on_mouse_up(const MouseEvent& e) override;
    EventResult on_mouse_move(const MouseEvent& e) override;
    void on_mouse_leave() override;
    EventResult on_mouse_wheel(const WheelEvent& e) override;

private:
    void rebuild_buttons();
    void place_buttons();
    void paint_card(DrawContext& ctx, const CommitItem& commit, Rect r, bool dragged, bool hovered,
                    bool target, std::int32_t button_w);
    void invalidate_tree();
    std::size_t count() const { return flow_ ? flow_->commits.size() : 0; }

    FlowRef flow_;
    std::shared_ptr<widgets::ContextMenu> menu_;
    std::optional<std::size_t> menu_target_;
    std::vector<std::unique_ptr<DropdownButton>> buttons_;
    std::optional<std::size_t> pressed_;
    std::optional<std::size_t> drop_target_;
    std::int32_t press_y_ = 0;
    std::int32_t last_y_ = 0;
    bool dragging_ = false;
    std::optional<std::size_t> hover_;
    std::int32_t scroll_ = 0;
};

}  // namespace quarn::app::ui::git::rebase
