#pragma once
// The compact button above the commit history that names the branch shown (or the detached HEAD) and
// opens the branch pane when clicked.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "app/ui/framework.hpp"

namespace quarn::app::ui::git {

// `text` cut from its end, a whole character at a time, until it and "…" fit `width` as measured by
// `measure`; "…" alone when even that does not fit, nothing for a box under 1 px.
std::string fit_with_ellipsis(std::string_view text, std::int32_t width,
                              const std::function<std::int32_t(std::string_view)>& measure);

class BranchSelector : public UIComponent {
public:
    void set_branch(std::string name, bool detached);
    const std::string& name() const { return name_; }
    bool is_detached() const { return detached_; }
    void set_active(bool active);
    bool active() const { return active_; }
    bool hover() const { return hover_; }

    std::function<void()> on_click;

    Size measure(const Constraints& c) override;
    void arrange(const Rect& rect) override { set_frame(rect); }
    void paint(DrawContext& ctx) override;
    EventResult on_mouse_up(const MouseEvent& e) override;
    void on_mouse_enter() override;
    void on_mouse_leave() override;

private:
    std::string name_;
    bool detached_ = false;
    bool active_ = false;
    bool hover_ = false;
};

}  // namespace quarn::app::ui::git
