#pragma once
// The git panel's scrolled column below the commit box: staged changes, changes, stashes and
// submodules, each a header over its list. The first header stays pinned while the rest scrolls
// under it; the column has its own thin scrollbar.

#include <cstdint>

#include "app/ui/framework.hpp"
#include "app/ui/git/git_section_header.hpp"
#include "app/ui/git/git_stash_list.hpp"
#include "app/ui/git/git_status_list.hpp"
#include "app/ui/git/git_submodule_list.hpp"

namespace quarn::app::ui::git {

// The scrollbar thumb of a column `f` over `content_height` pixels scrolled by `offset`; empty when the
// content fits.
Rect scrollbar_thumb_rect(const Rect& f, std::int32_t content_height, std::int32_t offset);

class GitStatusSections : public UIComponent {
public:
    static constexpr std::int32_t kHeaderHeight = 24;

    GitStatusSections();

    GitSectionHeader& staged_header() { return staged_header_; }
    GitSectionHeader& changes_header() { return changes_header_; }
    CollapsibleGitHeader& stashes_header() { return stashes_header_; }
    CollapsibleGitHeader& submodules_header() { return submodules_header_; }
    GitStatusList& staged_list() { return staged_list_; }
    GitStatusList& unstaged_list() { return unstaged_list_; }
    GitStashList& stash_list() { return stash_list_; }
    GitSubmoduleList& submodule_list() { return submodule_list_; }
    const GitStatusList& staged_list() const { return staged_list_; }
    const GitStatusList& unstaged_list() const { return unstaged_list_; }

    std::int32_t content_width() const;
    bool has_staged_items() const { return staged_list_.item_count() > 0; }
    std::int32_t staged_list_visible_h() const;
    std::int32_t unstaged_list_visible_h() const;
    std::int32_t status_content_height() const;
    std::int32_t content_height() const { return content_height_; }
    void set_content_height(std::int32_t h);
    void sync_header_counts();
    std::int32_t scroll_offset() const { return scroll_offset_; }
    void set_scroll_offset(std::int32_t offset);
    void clamp_scroll_offset();
    bool set_scroll_offset_from_y(std::int32_t y);
    void reflow_after_scroll();
    void arrange_status_children();
    // The scrollbar's thumb (empty while the content fits).
    Rect thumb_rect() const;

    Rect unstaged_list_rect() const;
    Rect stash_header_rect() const;
    Rect stash_list_rect() const;
    Rect submodule_header_rect() const;

    Size measure(const Constraints& c) override { return c.clamp(c.max_w, c.max_h); }
    void arrange(const Rect& rect) override;
    void register_children() override;
    void paint(DrawContext& ctx) override;
    EventResult on_mouse_down(const MouseEvent& e) override;
    EventResult on_mouse_up(const MouseEvent& e) override;
    EventResult on_mouse_move(const MouseEvent& e) override;
    EventResult on_mouse_wheel(const WheelEvent& e) override;

private:
    std::int32_t max_scroll() const;

    GitSectionHeader staged_header_;
    GitStatusList staged_list_;
    GitSectionHeader changes_header_;
    GitStatusList unstaged_list_;
    CollapsibleGitHeader stashes_header_;
    GitStashList stash_list_;
    CollapsibleGitHeader submodules_header_;
    GitSubmoduleList submodule_list_;
    std::int32_t scroll_offset_ = 0;
    std::int32_t content_height_ = 0;
    bool scrollbar_dragging_ = false;
};

}  // namespace quarn::app::ui::git
