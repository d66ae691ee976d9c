#pragma once
// The git panel's path row while it shows a submodule: one label per repository, from the main one
// down to the one shown. A click on a label goes back to that repository.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/ui/framework.hpp"

namespace quarn::app::ui::git {

// The label of one repository root: its last component, or the whole text when that is empty ("/").
std::string repo_label(std::string_view root);

class RepoStackBreadcrumbs : public UIComponent {
public:
    static constexpr std::int32_t kHeight = 24;

    void set_entries(std::vector<std::string> entries);
    const std::vector<std::string>& entries() const { return entries_; }
    std::vector<std::string> labels() const;
    std::optional<std::size_t> hit(std::int32_t x, std::int32_t y) const;
    std::optional<std::size_t> hovered_index() const { return hovered_; }

    std::function<void(std::size_t index)> on_select;

    Size measure(const Constraints& c) override { return c.clamp(c.max_w, kHeight); }
    void arrange(const Rect& rect) override { set_frame(rect); }
    void paint(DrawContext& ctx) override;
    EventResult on_mouse_down(const MouseEvent&) override { return EventResult::Consume; }
    EventResult on_mouse_up(const MouseEvent& e) override;
    EventResult on_mouse_move(const MouseEvent& e) override;
    void on_mouse_leave() override;

private:
    std::vector<std::string> entries_;
    std::optional<std::size_t> hovered_;
};

}  // namespace quarn::app::ui::git
