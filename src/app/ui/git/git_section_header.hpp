#pragma once
// The header row of the git panel's staged-changes and changes sections: title, collapse chevron,
// count, and buttons (unstage or stage all, stash all, commit). The action buttons show only while
// the pointer is over the header; the commit button always.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/ui/framework.hpp"

namespace quarn::app::ui::git {

class GitSectionHeader : public UIComponent {
public:
    static constexpr std::int32_t kHeight = 24;

    GitSectionHeader(std::string title_key, std::string_view action_icon, std::string_view action_tooltip_key,
                     bool with_commit_button);

    void set_extra_action_button(std::string_view icon, std::string_view tooltip_key);
    void set_count(std::uint32_t count);
    std::uint32_t count() const { return count_; }
    bool collapsed() const { return collapsed_; }
    void set_collapsed(bool collapsed) { collapsed_ = collapsed; }
    bool has_extra_button() const { return extra_button_ != nullptr; }
    bool has_commit_button() const { return commit_button_ != nullptr; }
    widgets::IconButton& action_button() { return action_button_; }

    // The right edge of the count: before the buttons that may appear.
    std::int32_t count_right_edge() const;
    Rect action_btn_frame() const;
    Rect extra_btn_frame() const;
    Rect commit_btn_frame() const;
    bool hit_action_btn(std::int32_t x, std::int32_t y) const { return action_btn_frame().contains(x, y); }
    bool hit_extra_btn(std::int32_t x, std::int32_t y) const {
        return extra_button_ && extra_btn_frame().contains(x, y);
    }
    bool hit_commit_btn(std::int32_t x, std::int32_t y) const {
        return commit_button_ && commit_btn_frame().contains(x, y);
    }

    std::function<void()> on_toggle;
    std::function<void()> on_action;
    std::function<void()> on_extra_action;
    std::function<void()> on_commit;

    Size measure(const Constraints& c) override { return c.clamp(c.max_w, kHeight); }
    void arrange(const Rect& rect) override;
    void register_children() override;
    void paint(DrawContext& ctx) override;
    EventResult on_mouse_down(const MouseEvent& e) override;
    EventResult on_mouse_up(const MouseEvent& e) override;
    EventResult on_mouse_move(const MouseEvent& e) override;
    void on_mouse_leave() override;

private:
    std::string title_key_;
    widgets::IconButton action_button_;
    std::unique_ptr<widgets::IconButton> extra_button_;
    std::unique_ptr<widgets::IconButton> commit_button_;
    std::uint32_t count_ = 0;
    bool collapsed_ = false;
    bool action_hovered_ = false, extra_hovered_ = false, commit_hovered_ = false;
};

// Title, chevron and count of the collapsible stashes and submodules sections; they start collapsed.
class CollapsibleGitHeader : public UIComponent {
public:
    static constexpr std::int32_t kHeight = 24;

    explicit CollapsibleGitHeader(std::string title_key) : title_key_(std::move(title_key)) {}

    void set_count(std::uint32_t count);
    std::uint32_t count() const { return count_; }
    bool collapsed() const { return collapsed_; }
    void set_collapsed(bool collapsed) { collapsed_ = collapsed; }

    std::function<void()> on_toggle;

    Size measure(const Constraints& c) override { return c.clamp(c.max_w, kHeight); }
    void arrange(const Rect& rect) override { set_frame(rect); }
    void paint(DrawContext& ctx) override;
    EventResult on_mouse_down(const MouseEvent&) override { return EventResult::Consume; }
    EventResult on_mouse_up(const MouseEvent& e) override;

private:
    std::string title_key_;
    std::uint32_t count_ = 0;
    bool collapsed_ = true;
};

// Paints a section title with its chevron at (x + 12, y); returns nothing. Shared by both headers.
void paint_section_title(DrawContext& ctx, const Rect& f, std::string_view title, bool collapsed,
                         const ThemeColors& c);

}  // namespace quarn::app::ui::git
