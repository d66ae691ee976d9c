#pragma once
// The right-hand side of the conflict screen: the toolbar and the view of the chosen resolution mode
// (merge, split, raw or AI) over the selected file, with Save and hunk navigation.

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app/ui/framework.hpp"
#include "app/ui/git/rebase/file_list_shared.hpp"
#include "app/ui/git/rebase/flow_ref.hpp"
#include "app/ui/git/rebase/hunk_view.hpp"
#include "app/ui/git/rebase/merge_toolbar.hpp"
#include "app/ui/git/rebase/mode_ai.hpp"
#include "app/ui/git/rebase/mode_merge.hpp"
#include "app/ui/git/rebase/mode_raw.hpp"
#include "app/ui/git/rebase/mode_split.hpp"

namespace quarn::app::ui::git::rebase {

class MergeEditor : public UIComponent {
public:
    explicit MergeEditor(FlowRef flow);
    void set_flow(FlowRef flow);
    void set_colors(const ThemeColors& c);

    // Finishes the selected file: writes it back and moves to the next one.
    void save();
    void navigate(std::int32_t step);
    // The hovered ours/theirs button of the merge or split view: (is_theirs, its rectangle).
    std::optional<std::pair<bool, Rect>> hovered_side_button() const;
    // Brings the views in step with the selected file and mode, as a paint does.
    void sync();
    // The view state of `path`'s hunks: what is edited, focused and shown with context.
    HunkView& hunk_view(const std::string& path) { return hunk_views_->of(flow_->session(path), path); }

    MergeToolbar& toolbar() { return toolbar_; }
    MergeModeView& merge_view() { return merge_; }
    SplitModeView& split_view() { return split_; }
    RawModeView& raw_view() { return raw_; }
    AiModeView& ai_view() { return ai_; }

    Size measure(const Constraints& c) override { return c.clamp(c.max_w, c.max_h); }
    void arrange(const Rect& rect) override {
        set_frame(rect);
        relayout_ = true;
    }
    void paint(DrawContext& ctx) override;
    void register_children() override;
    EventResult on_mouse_down(const MouseEvent& e) override;
    EventResult on_mouse_up(const MouseEvent& e) override;
    EventResult on_mouse_move(const MouseEvent& e) override;
    void on_mouse_leave() override;

private:
    void layout();
    void invalidate_tree();

    FlowRef flow_;
    std::shared_ptr<HunkViews> hunk_views_;
    std::shared_ptr<EditorTypography> typo_;
    MergeToolbar toolbar_;
    MergeModeView merge_;
    SplitModeView split_;
    RawModeView raw_;
    AiModeView ai_;
    std::optional<std::string> last_path_;
    MergeMode last_mode_ = MergeMode::Merge;
    Rect laid_out_;
    bool relayout_ = true;
};

}  // namespace quarn::app::ui::git::rebase
