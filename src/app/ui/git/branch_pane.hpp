#pragma once
// The pane that stands in for the history while the branch selector is open: a filter input over the
// branch list. Every action chosen in the list is passed on and then closes the pane; switching the
// remote section between branches and tags keeps it open.

#include <functional>
#include <string>

#include "app/ui/framework.hpp"
#include "app/ui/git/branch_list.hpp"
#include "app/widgets/text_input/text_input.hpp"

namespace quarn::app::ui::git {

class BranchPane : public UIComponent {
public:
    BranchPane();

    BranchList& list() { return list_; }
    widgets::TextInput& filter_input() { return input_; }
    // The filter emptied, for a pane that opens again.
    void reset_filter();
    Rect search_rect() const;
    Rect list_rect() const;

    std::function<void()> on_dismiss;
    std::function<void(const std::string& name, bool is_remote)> on_branch_click;
    std::function<void(const std::string& name, bool is_tag)> on_checkout_ref;
    std::function<void(bool show_tags)> on_show_tags_changed;
    std::function<void(const std::string& name)> on_new_branch;
    std::function<void(const std::string& name)> on_new_worktree;
    std::function<void(const std::string& name, bool is_worktree)> on_delete_branch;
    std::function<void(const std::string& name)> on_merge;
    std::function<void(const std::string& name)> on_view_history;
    std::function<void(const std::string& name)> on_push;

    Size measure(const Constraints& c) override { return c.clamp(c.max_w, c.max_h); }
    void arrange(const Rect& rect) override;
    void register_children() override;
    void paint(DrawContext& ctx) override;
    EventResult on_key_down(const fw::KeyEvent& e) override;
    bool hit_test(std::int32_t x, std::int32_t y) const override;

private:
    void dismiss();

    widgets::TextInput input_;
    BranchList list_;
};

}  // namespace quarn::app::ui::git
