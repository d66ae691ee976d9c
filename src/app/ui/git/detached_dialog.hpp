#pragma once
// Asked before a commit while HEAD is detached: move the commit to a branch, create a new branch for
// it, or commit on the detached HEAD anyway. The dialog only reports the choice; the panel commits.

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "app/ui/framework.hpp"

namespace quarn::app::ui::git {

struct DetachedAction {
    enum class Kind : std::uint8_t { MoveTo = 0, CreateBranch = 1, Skip = 2 };
    Kind kind = Kind::Skip;
    std::string branch;  // MoveTo only
    bool operator==(const DetachedAction&) const = default;
};

class DetachedDialog : public UIComponent {
public:
    static constexpr std::int32_t kWidth = 380;
    static constexpr std::int32_t kHeight = 190;
    static constexpr std::int32_t kHeaderHeight = 64;

    DetachedDialog();
    ~DetachedDialog() override;

    // Options: the placeholder, `branches`, the create entry; the placeholder selected.
    void show(WindowId owner, std::int32_t owner_x, std::int32_t owner_y, std::int32_t owner_w,
              std::int32_t owner_h, std::string head_hash, std::vector<std::string> branches);
    void set_open(bool open);
    bool is_open() const { return open_; }
    // Closes the branch list and the window, without reporting anything.
    void hide();
    // Hides, then reports `action`.
    void perform_action(DetachedAction action);
    // Hides, then reports the cancel.
    void perform_cancel();
    void notify_cancel();
    // Move: nothing with the placeholder selected, the create entry asks for a new branch, any other
    // option moves the commit to that branch.
    void perform_move();

    std::pair<std::int32_t, std::int32_t> button_widths() const;
    Rect cancel_btn_frame() const;
    Rect move_btn_frame() const;
    Rect confirm_btn_frame() const { return move_btn_frame(); }
    Rect skip_btn_frame() const;
    void sync_children_data();

    const std::string& head_hash() const { return head_hash_; }
    const std::vector<std::string>& branches() const { return branches_; }
    widgets::SelectDropdown& dropdown() { return dropdown_; }
    widgets::Dialog& dialog() { return dialog_; }

    std::function<void(DetachedAction)> on_action;
    std::function<void()> on_cancel;

    Size measure(const Constraints& c) override { return c.clamp(kWidth, kHeight); }
    void arrange(const Rect& rect) override;
    void register_children() override;
    void paint(DrawContext& ctx) override;
    bool hit_test(std::int32_t x, std::int32_t y) const override;
    EventResult on_key_down(const fw::KeyEvent& e) override;
    EventResult on_mouse_up(const MouseEvent& e) override;
    void request_redraw() override { dialog_.request_repaint(); }

private:
    widgets::Dialog dialog_;
    widgets::SelectDropdown dropdown_;
    widgets::DialogButton cancel_btn_;
    widgets::DialogButton skip_btn_;
    widgets::DialogButton move_btn_;
    std::string head_hash_;
    std::vector<std::string> branches_;
    bool open_ = false;
    bool children_registered_ = false;
    bool escape_closed_list_ = false;
};

}  // namespace quarn::app::ui::git
