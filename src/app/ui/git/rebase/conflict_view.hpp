#pragma once
// The conflict screen of a rebase stop, or of one conflicted file: a banner naming the stopped commit
// with batch actions, the files that need a person and those resolved wholesale, and the merge editor
// of the selected file or the summary of a resolve-all AI run.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/ui/framework.hpp"
#include "app/ui/git/git_tip.hpp"
#include "app/ui/git/rebase/compact_button.hpp"
#include "app/ui/git/rebase/flow_ref.hpp"
#include "app/ui/git/rebase/merge_editor.hpp"

namespace quarn::app::ui::git::rebase {

// The longest prefix with "…" that fits `room` at (size, bold); (text, width).
std::pair<std::string, std::int32_t> fit_text(std::string_view text, std::int32_t room, float size,
                                              bool bold);
// A note cut to `room`: characters come off the end while it is too wide and 4 remain, then "…".
std::string shorten_note(std::string_view note, std::int32_t room, float size);

class ConflictFileListActive : public UIComponent {
public:
    void set_flow(FlowRef flow) { flow_ = std::move(flow); }
    std::optional<std::string> file_row_at(std::int32_t x, std::int32_t y) const;

    Size measure(const Constraints& c) override;
    void arrange(const Rect& rect) override { set_frame(rect); }
    void paint(DrawContext& ctx) override;
    EventResult on_mouse_down(const MouseEvent& e) override;
    EventResult on_mouse_move(const MouseEvent& e) override;
    void on_mouse_leave() override;

private:
    FlowRef flow_;
    std::optional<std::string> hovered_;
};

class ConflictFileListAuto : public UIComponent {
public:
    void set_flow(FlowRef flow) { flow_ = std::move(flow); }
    Size measure(const Constraints& c) override;
    void arrange(const Rect& rect) override { set_frame(rect); }
    void paint(DrawContext& ctx) override;

private:
    FlowRef flow_;
};

class ConflictView : public UIComponent {
public:
    ConflictView();
    void set_flow(FlowRef flow);
    const FlowRef& flow() const { return flow_; }
    void set_colors(const ThemeColors& c);
    void invalidate_tree();
    Rect cols_rect() const;
    // Places the banner, lists and editor for the current state, as a paint does.
    void layout();

    MergeEditor& editor() { return editor_; }
    ConflictFileListActive& active_list() { return active_; }
    ConflictFileListAuto& auto_list() { return auto_; }
    CompactButton& all_ours_button() { return all_ours_; }
    CompactButton& all_theirs_button() { return all_theirs_; }
    CompactButton& ai_all_button() { return ai_all_; }
    CompactButton& ai_cancel_button() { return ai_cancel_; }
    const std::vector<std::pair<Rect, std::string>>& summary_links() const { return links_; }
    GitTip& tip() { return tip_; }

    Size measure(const Constraints& c) override { return c.clamp(c.max_w, c.max_h); }
    void arrange(const Rect& rect) override {
        set_frame(rect);
        needs_relayout_ = true;
    }
    void paint(DrawContext& ctx) override;
    void register_children() override;
    EventResult on_mouse_down(const MouseEvent& e) override;
    EventResult on_mouse_up(const MouseEvent& e) override;
    EventResult on_mouse_move(const MouseEvent& e) override;
    void on_mouse_leave() override;

private:
    bool batch_visible() const;
    void paint_banner(DrawContext& ctx);
    void paint_summary(DrawContext& ctx);
    void update_tip(const MouseEvent& e);

    MergeEditor editor_;
    FlowRef flow_;
    CompactButton all_ours_;
    CompactButton all_theirs_;
    CompactButton ai_all_;
    CompactButton ai_cancel_;
    ConflictFileListActive active_;
    ConflictFileListAuto auto_;
    std::uint64_t styled_ = 0;
    std::vector<std::pair<Rect, std::string>> links_;
    GitTip tip_;
    bool needs_relayout_ = true;
    bool tip_suppressed_ = false;
};

}  // namespace quarn::app::ui::git::rebase
