#pragma once
// The merge mode of the conflict editor: the selected file as one scrollable document, stable lines
// numbered, one-sided changes tinted, and a card per conflict with its sides and action buttons.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/ui/framework.hpp"
#include "app/ui/git/rebase/compact_button.hpp"
#include "app/ui/git/rebase/file_list_shared.hpp"
#include "app/ui/git/rebase/flow_ref.hpp"
#include "app/ui/git/rebase/hunk_view.hpp"
#include "app/widgets/text_input/text_input.hpp"

namespace quarn::app::ui::git::rebase {

namespace mode_merge {
// A static ring with a dot at its top, 13 px across from (x, y).
void paint_ai_spinner(DrawContext& ctx, float x, float y, Color color);
}  // namespace mode_merge

enum class CardAction : std::uint8_t { TakeOurs, TakeTheirs, TakeBoth, Edit, Ai, Done, Cancel };

// A conflict of the last paint, for the toolbar's navigation.
struct HunkCardRect {
    Rect header;
    std::size_t hunk = 0;
    bool resolved = false;
};

struct SelectableLine {
    std::string text;
    Rect row;
    std::int32_t text_x = 0;
};

// The colours of a side button (success for ours, info for theirs) and the other actions.
void style_side_button(CompactButton& b, const ThemeColors& c, Color side);
void style_neutral_button(CompactButton& b, const ThemeColors& c);

// The resolution of a conflict taken from its sides: 0 ours, 1 theirs, 2 both; none for a stable chunk.
std::optional<Resolution> take_side(const MergeSession& s, std::size_t hunk, int side);
// The name a resolution's source goes by: a side's label, or "both sides", "manual edit" ...
std::string source_name(const std::pair<std::string, std::string>& labels, ResolutionSource source);
// Lines of a text as the merge splits them.
Lines split_text_lines(std::string_view text);
// The selected text over `lines` from `a` to `b` (line index, byte column), joined with "\n".
std::string selection_text(const std::vector<SelectableLine>& lines, std::pair<std::size_t, std::size_t> a,
                           std::pair<std::size_t, std::size_t> b);

class MergeModeView : public UIComponent {
public:
    void set_hunk_views(std::shared_ptr<HunkViews> views) { hunk_views_ = std::move(views); }
    MergeModeView(FlowRef flow, std::shared_ptr<EditorTypography> typography);

    void set_flow(FlowRef flow) { flow_ = std::move(flow); }
    void reset_scroll();
    void invalidate_tree();
    // Runs a card action as its button would.
    void act(std::size_t hunk, CardAction action);
    void take(std::size_t hunk, int side);

    const std::vector<HunkCardRect>& hunk_cards() const { return hunk_cards_; }
    const std::vector<SelectableLine>& selectable_lines() const { return selectable_lines_; }
    // The visible action buttons with their (hunk, action).
    std::vector<std::pair<const CompactButton*, std::pair<std::size_t, CardAction>>> buttons() const;
    CompactButton* button_for(std::size_t hunk, CardAction action);
    widgets::TextInput& result_editor() { return result_editor_; }
    std::int32_t scroll_y() const { return scroll_y_; }
    void set_scroll_y(std::int32_t y) { scroll_y_ = std::clamp(y, 0, max_scroll()); }
    std::int32_t max_scroll() const { return std::max(content_height_ - frame().h, 0); }
    std::int32_t content_height() const { return content_height_; }
    std::int32_t nav_index = -1;
    std::optional<std::pair<std::pair<std::size_t, std::size_t>, std::pair<std::size_t, std::size_t>>>
        selection;
    std::optional<std::pair<std::size_t, std::size_t>> position_at(std::int32_t x, std::int32_t y) const;

    Size measure(const Constraints& c) override { return c.clamp(c.max_w, c.max_h); }
    void arrange(const Rect& rect) override { set_frame(rect); }
    void paint(DrawContext& ctx) override;
    void register_children() override;
    EventResult on_mouse_down(const MouseEvent& e) override;
    EventResult on_mouse_move(const MouseEvent& e) override;
    EventResult on_mouse_up(const MouseEvent& e) override;
    EventResult on_mouse_wheel(const WheelEvent& e) override;
    EventResult on_key_down(const fw::KeyEvent& e) override;

private:
    struct Link {
        Rect rect;
        bool whole = false;
        std::size_t hunk = 0;
    };
    struct Spec {
        std::string label;
        std::size_t hunk;
        CardAction action;
    };
    void sync_action_buttons(const std::string& path, const MergeSession& s);
    void paint_line(DrawContext& ctx, std::int32_t& y, std::size_t number, const std::string& text, int kind);
    std::int32_t paint_card(DrawContext& ctx, std::int32_t y, std::size_t hunk, const MergeSession& s);
    void paint_hunk_side(DrawContext& ctx, std::int32_t& y, Rect card, const std::string& label, Color side,
                         const Lines& lines);
    file_list_shared::ScrollBar scrollbar_geom() const;
    void apply_scrollbar_drag(std::int32_t y);

    FlowRef flow_;
    std::shared_ptr<HunkViews> hunk_views_;
    std::shared_ptr<EditorTypography> typo_;
    widgets::TextInput result_editor_;
    bool editor_placed_ = false;
    std::vector<std::unique_ptr<CompactButton>> buttons_;
    std::vector<std::pair<std::size_t, CardAction>> actions_;
    std::string signature_;
    std::vector<Link> links_;
    std::vector<HunkCardRect> hunk_cards_;
    std::vector<SelectableLine> selectable_lines_;
    std::int32_t scroll_y_ = 0;
    std::int32_t content_height_ = 0;
    std::int32_t line_height_ = 18;
    bool thumb_drag_ = false;
    std::int32_t grab_ = 0;
    bool selecting_ = false;
};

}  // namespace quarn::app::ui::git::rebase
