#pragma once
// Checkout of a remote branch or a tag into a local branch, with git's -B, --track, -f and --merge, and
// what the branch dialogs propose when they open: the name a checkout of a ref creates, and the name a
// new branch from a ref or commit gets. The dialog only reports the choice; the panel sends it.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "app/ui/framework.hpp"
#include "app/widgets/checkbox.hpp"
#include "app/widgets/dialogs/form_dialog.hpp"
#include "app/widgets/text_input/text_input.hpp"

namespace quarn::app::ui::git {

// The ref less a leading "remotes/" and its remote: remotes/origin/feature/x gives feature/x; a ref
// without "/" stays whole.
std::string checkout_branch_proposal(std::string_view ref);
// The part of the ref after its last "/": origin/release/1.2 gives 1.2; a hash stays whole.
std::string new_branch_proposal(std::string_view ref);

struct CheckoutChoice {
    std::string source;
    std::string new_branch;  // trimmed
    bool is_tag = false;
    bool create = false;
    bool track = false;
    bool force = false;
    bool merge = false;
    bool operator==(const CheckoutChoice&) const = default;
};

class CheckoutDialog : public widgets::FormDialog {
public:
    static constexpr std::int32_t kHeaderHeight = 78;

    CheckoutDialog();

    // Proposes the branch name for `source`, create and track checked (no track for a tag).
    void show(WindowId owner, std::int32_t owner_x, std::int32_t owner_y, std::int32_t owner_w,
              std::int32_t owner_h, std::string source, bool is_tag);
    void hide();
    // Reports the choice and hides; with create checked and a blank name the dialog stays, its input
    // focused.
    void perform_confirm();

    std::int32_t height() const override { return is_tag_ ? 256 : 280; }
    void sync_children_data() override;

    const std::string& source() const { return source_; }
    bool is_tag() const { return is_tag_; }
    widgets::TextInput& name_input() { return input_; }
    widgets::Checkbox& create_box() { return create_; }
    widgets::Checkbox& track_box() { return track_; }
    widgets::Checkbox& force_box() { return force_; }
    widgets::Checkbox& merge_box() { return merge_; }

    std::function<void(const CheckoutChoice&)> on_confirm;

    void paint(DrawContext& ctx) override;
    EventResult on_key_down(const fw::KeyEvent& e) override;
    EventResult on_mouse_up(const MouseEvent& e) override;

private:
    widgets::TextInput input_;
    widgets::Checkbox create_;
    widgets::Checkbox track_;
    widgets::Checkbox force_;
    widgets::Checkbox merge_;
    std::string source_;
    bool is_tag_ = false;
};

}  // namespace quarn::app::ui::git
