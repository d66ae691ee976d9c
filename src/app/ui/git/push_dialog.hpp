#pragma once
// Push of a local branch to a remote branch with --all, --force-with-lease, --force, -u, --tags and
// --dry-run, and the choices behind it: the branches offered when it opens, the remote and refspec a
// push resolves to, and whether it would update a remote branch of another name. The dialog only
// reports the choice; the panel asks for confirmation where needed and sends it.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/ui/framework.hpp"
#include "app/widgets/checkbox.hpp"
#include "app/widgets/dialogs/form_dialog.hpp"

namespace quarn::app::ui::git {

// Remote branch names as offered: "remotes/" dropped, trimmed; empty names, symbolic ones (" -> ") and
// every remote's HEAD left out; ["origin"] when none remain.
std::vector<std::string> push_remote_names(const std::vector<std::string>& remote_branches);
// The remote target selected for `branch` among `remotes` (as push_remote_names gives them).
std::string default_push_target(const std::vector<std::string>& remotes, std::string_view branch);
// The local names offered: `branch` first when it is not a local branch (ignoring ASCII case).
std::vector<std::string> push_local_names(const std::vector<std::string>& local_branches,
                                          std::string_view branch);

struct PushChoice {
    std::string remote;
    std::string refspec;
    std::string local;
    std::string remote_ref;
    bool all = false;
    bool force = false;
    bool force_with_lease = false;
    bool set_upstream = false;
    bool tags = false;
    bool dry_run = false;
    // The push would update an existing remote branch of another name.
    bool needs_confirmation = false;
    bool operator==(const PushChoice&) const = default;
};

// Where a push of `local` goes when the remote field holds `remote_field`: a bare remote name stays a
// remote, a bare branch name is found among `remote_branches` ("remote/branch"); `remote`, `refspec`,
// `remote_ref` and `needs_confirmation` of the result are filled, with `local` and `all`.
PushChoice resolve_push(std::string_view local, std::string_view remote_field,
                        const std::vector<std::string>& remote_branches, bool all);

class PushDialog : public widgets::FormDialog {
public:
    static constexpr std::int32_t kHeaderHeight = 38;
    static constexpr std::int32_t kHintWidth = 320;

    PushDialog();

    // The dropdowns offer `locals` and `remotes` with the given ones selected; all options unchecked.
    void show(WindowId owner, std::int32_t owner_x, std::int32_t owner_y, std::int32_t owner_w,
              std::int32_t owner_h, std::vector<std::string> locals, std::string_view local,
              std::vector<std::string> remotes, std::string_view remote);
    // Closes both lists and the window, reporting nothing.
    void hide();
    // Hides, then reports the push.
    void perform_confirm();

    std::int32_t hint_height() const { return hint_height_; }
    std::int32_t height() const override { return 320 + hint_height_; }
    const std::vector<std::string>& hint_lines() const { return hint_lines_; }
    const std::vector<std::string>& remote_branches() const { return remote_branches_; }
    void sync_children_data() override;

    widgets::SelectDropdown& local_dropdown() { return local_; }
    widgets::SelectDropdown& remote_dropdown() { return remote_; }
    widgets::Checkbox& all_box() { return all_; }
    widgets::Checkbox& force_with_lease_box() { return lease_; }
    widgets::Checkbox& force_box() { return force_; }
    widgets::Checkbox& upstream_box() { return upstream_; }
    widgets::Checkbox& tags_box() { return tags_; }
    widgets::Checkbox& dry_run_box() { return dry_run_; }

    std::function<void(const PushChoice&)> on_confirm;

    void paint(DrawContext& ctx) override;
    EventResult on_key_down(const fw::KeyEvent& e) override;
    EventResult on_mouse_up(const MouseEvent& e) override;

private:
    void set_all(bool all);

    widgets::SelectDropdown local_;
    widgets::SelectDropdown remote_;
    widgets::Checkbox all_;
    widgets::Checkbox lease_;
    widgets::Checkbox force_;
    widgets::Checkbox upstream_;
    widgets::Checkbox tags_;
    widgets::Checkbox dry_run_;
    std::vector<std::string> remote_branches_;
    std::vector<std::string> hint_lines_;
    std::int32_t hint_height_ = 32;
    bool children_registered_ = false;
};

}  // namespace quarn::app::ui::git
