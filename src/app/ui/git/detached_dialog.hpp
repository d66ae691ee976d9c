#pragma once
// Asked before a commit while HEAD is detached: move the commit to a branch, create a new branch for
// it, or commit on the detached HEAD anyway. The dialog only reports the choice; the panel commits.

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "app/ui/framework.hpp"
#include "app/widgets/dialogs/form_dialog.hpp"

namespace quarn::app::ui::git {

struct DetachedAction {
    enum class Kind : std::uint8_t { MoveTo = 0, CreateBranch = 1, Skip = 2 };
    Kind kind = Kind::Skip;
    std::string branch;  // MoveTo only
    bool operator==(const DetachedAction&) const = default;
};

class DetachedDialog : public widgets::FormDialog {
public:
    static constexpr std::int32_t kHeight = 190;
    static constexpr std::int32_t kHeaderHeight = 64;

    DetachedDialog();

    // Options: the placeholder, `branches`, the create entry; the placeholder selected.
    void show(WindowId owner, std::int32_t owner_x, std::int32_t owner_y, std::int32_t owner_w,
              std::int32_t owner_h, std::string head_hash, std::vector<std::string> branches);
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

    std::int32_t height() const override { return kHeight; }
    // Cancel stands at the left edge; skip stands 8 left of move, the primary button.
    Rect cancel_btn_frame() const;
    Rect move_btn_frame() const { return confirm_btn_frame(); }
    Rect skip_btn_frame() const;
    void sync_children_data() override;

    const std::string& head_hash() const { return head_hash_; }
    const std::vector<std::string>& branches() const { return branches_; }
    widgets::SelectDropdown& dropdown() { return dropdown_; }

    std::function<void(DetachedAction)> on_action;
    std::function<void()> on_cancel;

    void paint(DrawContext& ctx) override;
    EventResult on_key_down(const fw::KeyEvent& e) override;
    EventResult on_mouse_up(const MouseEvent& e) override;

private:
    widgets::SelectDropdown dropdown_;
    widgets::DialogButton skip_btn_;
    std::string head_hash_;
    std::vector<std::string> branches_;
    bool children_registered_ = false;
    bool escape_closed_list_ = false;
};

}  // namespace quarn::app::ui::git
