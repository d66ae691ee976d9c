#pragma once
// The content-area page of a running rebase: the branch and its target, the progress band, and the
// body of the flow's phase (the todo list, the spinner while commits apply, the conflicts, the finished
// page with the push offer). It routes the server's rebase answers into the flow.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/ui/framework.hpp"
#include "app/ui/git/rebase/commit_queue.hpp"
#include "app/ui/git/rebase/conflict_view.hpp"
#include "app/ui/git/rebase/flow_ref.hpp"
#include "app/ui/ticking.hpp"

namespace quarn::app::ui::git::rebase {

void style_primary(widgets::Button& b, const ThemeColors& c);
void style_ghost(widgets::Button& b, const ThemeColors& c);
void style_ghost_soft(widgets::Button& b, const ThemeColors& c);
void style_plain(widgets::Button& b, const ThemeColors& c);
void style_danger(widgets::Button& b, const ThemeColors& c);
void style_recommended(widgets::Button& b, const ThemeColors& c);

struct DoneLayout {
    std::vector<std::string> title;
    std::vector<std::string> subtitle;
    std::vector<std::string> force_hint;
    std::vector<std::string> not_now_hint;
    Rect card;
    Rect push;
    Rect not_now;
};

// Greedy word wrap at `width` for the rebase screens; a word wider than the width keeps a line alone.
std::vector<std::string> wrap_text(std::string_view text, std::int32_t width, float size, bool bold);

class RebaseView : public UIComponent, public Ticking {
public:
    RebaseView();
    ~RebaseView() override;

    // Shows the window's new rebase, which the model starts in phase Edit.
    void start_flow();
    // The view's parts read the window's flow (a conflicted file's, once the model opened one).
    FlowRef bind_flow();
    // While a rebase applies or the AI works, the spinner's next step.
    std::optional<TimePoint> tick(TimePoint now) override;
    const FlowRef& flow() const { return flow_; }
    // Shows what a server answer did to the flow; false when the model's flow did not take it.
    bool show_answer(const model_event::GitRebaseUpdate& update);
    void abort_if_in_progress();
    void close();

    void relayout();
    // Measures the page's buttons, so not const.
    DoneLayout done_layout(Rect body);
    void status_error(const std::string& text) const;
    void invalidate_tree();

    CommitQueueView& commit_queue() { return commit_queue_; }
    ConflictView& conflict_view() { return conflict_view_; }
    widgets::Button& cancel_button() { return cancel_button_; }
    widgets::Button& abort_button() { return abort_button_; }
    widgets::Button& skip_button() { return skip_button_; }
    widgets::Button& primary_button() { return primary_button_; }
    widgets::Button& push_button() { return push_button_; }
    widgets::Button& not_now_button() { return not_now_button_; }
    // What the skip confirmation does when confirmed.
    void confirm_skip();

    std::function<void()> on_close;

    Size measure(const Constraints& c) override { return c.clamp(c.max_w, c.max_h); }
    void arrange(const Rect& rect) override;
    void paint(DrawContext& ctx) override;
    void register_children() override;
    void handle_event(UIEvent& e) override;
    EventResult on_mouse_down(const MouseEvent& e) override;
    EventResult on_mouse_up(const MouseEvent& e) override;
    EventResult on_mouse_move(const MouseEvent& e) override;
    void on_mouse_leave() override;

private:
    void on_primary();
    void on_push();
    void open_skip_dialog();
    void apply_styles();
    bool animating() const;
    void sync_animation();
    void paint_header(DrawContext& ctx, Rect f);
    void paint_progress(DrawContext& ctx, Rect f);
    void paint_spinner(DrawContext& ctx, Rect body);
    void paint_done(DrawContext& ctx, Rect body);
    Rect body_rect() const;

    FlowRef flow_;
    ConflictView conflict_view_;
    widgets::Button cancel_button_;
    widgets::Button abort_button_;
    widgets::Button skip_button_;
    widgets::Button primary_button_;
    widgets::Button push_button_;
    widgets::Button not_now_button_;
    CommitQueueView commit_queue_;
    std::unique_ptr<widgets::ConfirmDialog> skip_dialog_;
    std::chrono::steady_clock::time_point last_tick_{};
    std::chrono::steady_clock::time_point spinner_epoch_ = std::chrono::steady_clock::now();
    bool needs_relayout_ = false;
};

}  // namespace quarn::app::ui::git::rebase
