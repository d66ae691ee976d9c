#pragma once
// One conflicted file of the repository in the content area: a banner with its name and folder and
// two buttons (split or single layout, hide) above the conflict screen that resolves it.

#include <functional>
#include <memory>
#include <string>

#include "app/ui/framework.hpp"
#include "app/ui/git/rebase/conflict_view.hpp"

namespace quarn::app::ui::git {

class GitConflictView : public UIComponent {
public:
    GitConflictView();

    void set_split(bool split);
    bool split() const { return split_; }
    void set_path(std::string path) { path_ = std::move(path); }
    const std::string& path() const { return path_; }
    void set_flow(rebase::FlowRef flow) { conflict_view_.set_flow(std::move(flow)); }
    rebase::ConflictView& conflict_view() { return conflict_view_; }
    // (name, folder) of the banner: backslashes read as slashes, no folder without one.
    static std::pair<std::string, std::string> title_parts(std::string_view path);
    Rect split_button_rect() const;
    Rect hide_button_rect() const;

    std::function<void()> on_toggle_split;
    std::function<void()> on_hide;

    Size measure(const Constraints& c) override { return c.clamp(c.max_w, c.max_h); }
    void arrange(const Rect& rect) override;
    void paint(DrawContext& ctx) override;
    void register_children() override;
    EventResult on_mouse_down(const MouseEvent& e) override;
    EventResult on_mouse_up(const MouseEvent& e) override;
    EventResult on_mouse_move(const MouseEvent& e) override;
    EventResult on_mouse_wheel(const WheelEvent& e) override;

private:
    rebase::ConflictView conflict_view_;
    std::string path_;
    bool split_ = true;
    bool split_hovered_ = false;
    bool hide_hovered_ = false;
};

}  // namespace quarn::app::ui::git
