#pragma once
// The raw mode of the conflict editor: the whole file as editable text with every undecided hunk
// between conflict markers; Save turns the text into the file's resolution.

#include <memory>
#include <optional>
#include <string>

#include "app/ui/framework.hpp"
#include "app/ui/git/rebase/file_list_shared.hpp"
#include "app/ui/git/rebase/flow_ref.hpp"
#include "app/widgets/text_input/text_input.hpp"

namespace quarn::app::ui::git::rebase {

// The file as raw text: resolved hunks as resolved, undecided ones between markers, no final break.
std::string raw_text(const MergeSession& s, const std::pair<std::string, std::string>& labels);
// Lines that start with "<<<<<<<", "=======" or ">>>>>>>".
std::size_t count_conflict_markers(std::string_view text);

class RawModeView : public UIComponent {
public:
    RawModeView(FlowRef flow, std::shared_ptr<EditorTypography> typography);
    void set_flow(FlowRef flow) { flow_ = std::move(flow); }
    void request_rebuild() { rebuild_ = true; }
    void set_notice(std::optional<std::string> notice);
    const std::optional<std::string>& notice() const { return notice_; }
    widgets::TextInput& editor() { return editor_; }
    // Loads the text now when a rebuild is pending.
    void rebuild_if_needed();

    Size measure(const Constraints& c) override { return c.clamp(c.max_w, c.max_h); }
    void arrange(const Rect& rect) override {
        set_frame(rect);
        relayout_ = true;
    }
    void paint(DrawContext& ctx) override;
    void register_children() override;
    EventResult on_mouse_down(const MouseEvent& e) override;

private:
    FlowRef flow_;
    std::shared_ptr<EditorTypography> typo_;
    widgets::TextInput editor_;
    std::optional<std::string> notice_;
    Rect placed_;
    bool rebuild_ = true;
    bool relayout_ = true;
};

}  // namespace quarn::app::ui::git::rebase
