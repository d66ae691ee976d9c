#pragma once
// The pill of the four resolution modes (merge, split, raw, AI) in the merge editor's toolbar.

#include <array>
#include <memory>

#include "app/ui/framework.hpp"
#include "app/ui/git/rebase/compact_button.hpp"
#include "app/ui/git/rebase/flow_ref.hpp"

namespace quarn::app::ui::git::rebase {

class MergeModeToggle : public UIComponent {
public:
    explicit MergeModeToggle(FlowRef flow);
    void set_flow(FlowRef flow) { flow_ = std::move(flow); }
    // What a click on a mode's button does.
    void select(MergeMode mode);
    CompactButton& button(MergeMode mode) { return buttons_[static_cast<std::size_t>(mode)]; }

    Size measure(const Constraints& c) override;
    void arrange(const Rect& rect) override;
    void paint(DrawContext& ctx) override;
    void register_children() override;

private:
    void layout_buttons();
    FlowRef flow_;
    std::array<CompactButton, 4> buttons_;
};

}  // namespace quarn::app::ui::git::rebase
