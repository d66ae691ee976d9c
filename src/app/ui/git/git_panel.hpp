#pragma once
// The sidebar's git tab. Stand-in body: the repository breadcrumb and the operations the sidebar
// calls, recorded; the git workbench replaces the body, not the class.

#include <cstdint>
#include <optional>
#include <string>

#include "app/ui/sidebar/breadcrumbs.hpp"
#include "app/ui/stand_in_pane.hpp"

namespace quarn::app::ui::git {

class GitPanel : public StandInPane {
public:
    GitPanel() : StandInPane("Git") { breadcrumbs_.set_show_nail_button(false); }

    // Forgets the repository shown (and the file whose history it shows).
    void reset_repo_context() {
        ++repo_context_resets;
        history_path.reset();
    }
    // A commit message generated while the tab was hidden goes into the commit box.
    void apply_pending_generated_commit_message(bool animate) {
        (void)animate;
        ++pending_message_applies;
    }
    void set_main_repo_breadcrumbs_visible(bool visible) { main_repo_breadcrumbs_visible = visible; }
    void view_file_history(const std::string& path) {
        history_path = path;
        invalidate();
    }
    sidebar::Breadcrumbs& breadcrumbs() { return breadcrumbs_; }

    void register_children() override { register_child(&breadcrumbs_); }
    void arrange(const Rect& rect) override {
        set_frame(rect);
        breadcrumbs_.arrange(rect.is_empty() ? Rect{} : Rect{rect.x, rect.y, rect.w, std::min(24, rect.h)});
    }
    void paint(DrawContext& ctx) override {
        StandInPane::paint(ctx);
        if (visible() && !frame().is_empty()) breadcrumbs_.paint(ctx);
    }
    EventResult on_mouse_down(const MouseEvent& e) override {
        if (breadcrumbs_.hit_test(e.x, e.y)) return breadcrumbs_.on_mouse_down(e);
        return EventResult::Consume;
    }
    EventResult on_mouse_up(const MouseEvent& e) override {
        if (breadcrumbs_.hit_test(e.x, e.y)) return breadcrumbs_.on_mouse_up(e);
        return EventResult::Consume;
    }

    int repo_context_resets = 0;
    int pending_message_applies = 0;
    bool main_repo_breadcrumbs_visible = false;
    std::optional<std::string> history_path;

private:
    sidebar::Breadcrumbs breadcrumbs_;
};

}  // namespace quarn::app::ui::git
