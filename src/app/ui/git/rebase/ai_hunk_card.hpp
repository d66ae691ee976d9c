#pragma once
// One conflict hunk in the AI mode: whether the agent is on it or has answered, its explanation and
// confidence, reset, and an optional context view of both sides around the hunk with the AI's result.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/ui/framework.hpp"
#include "app/ui/git/rebase/flow_ref.hpp"
#include "app/ui/git/rebase/hunk_view.hpp"

namespace quarn::app::ui::git::rebase {

class AiHunkCard : public UIComponent {
public:
    void set_hunk_views(std::shared_ptr<HunkViews> views) { views_ = std::move(views); }
    AiHunkCard(FlowRef flow, std::size_t hunk, std::size_t number,
               std::pair<std::string, std::string> labels);
    void set_labels(std::pair<std::string, std::string> labels) { labels_ = std::move(labels); }
    std::size_t hunk() const { return hunk_; }

    // Height of the context viewport: 0 while closed, else the content's up to 220.
    std::int32_t ctx_viewport_h() const;
    std::int32_t ctx_content_h() const;
    // (before, after): up to two stable lines on each side of the hunk.
    std::pair<Lines, Lines> context_lines() const;
    // Where "reset" and the context link were drawn.
    const std::vector<std::pair<Rect, int>>& hits() const { return hits_; }
    bool scroll_context(std::int32_t delta);

    Size measure(const Constraints& c) override { return c.clamp(c.max_w, ctx_viewport_h() + 28); }
    void arrange(const Rect& rect) override { set_frame(rect); }
    void paint(DrawContext& ctx) override;
    EventResult on_mouse_down(const MouseEvent& e) override;
    EventResult on_mouse_move(const MouseEvent& e) override;
    EventResult on_mouse_up(const MouseEvent& e) override;
    void on_mouse_leave() override { dragging_ = false; }

private:
    const MergeSession* session() const;
    std::int32_t paint_group(DrawContext& ctx, std::int32_t y, Rect view, const std::string& label,
                             const Lines& lines, const std::string& empty_text);
    void notify();

    FlowRef flow_;
    std::shared_ptr<HunkViews> views_;
    std::size_t hunk_;
    std::size_t number_;
    std::pair<std::string, std::string> labels_;
    std::vector<std::pair<Rect, int>> hits_;  // 0 reset, 1 context toggle
    Rect viewport_;
    std::int32_t scroll_ = 0;
    bool dragging_ = false;
    std::int32_t grab_ = 0;
};

}  // namespace quarn::app::ui::git::rebase
