#pragma once
// The branch pane's list: local branches, then the remote branches or the remote tags (a toggle in the
// remote header switches), filtered by a substring. A hovered row offers a new worktree; a right click
// opens the menu of what can be done with that branch. The list only reports through its callbacks.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/ui/framework.hpp"
#include "core/records/git.hpp"

namespace quarn::app::ui::git {

struct BranchItem {
    std::string name;  // remote branches: "remote/branch"
    std::optional<std::string> worktree_path;
    bool is_remote = false;
    bool is_current = false;
    bool is_tag = false;
    bool is_worktree = false;
    bool operator==(const BranchItem&) const = default;
};

// The list's items from a branches answer: local branches, remote ones without "remotes/" and without
// symbolic entries, then the tags as remote items.
std::vector<BranchItem> branch_items(const std::vector<core::GitBranchInfo>& branches,
                                     const std::vector<std::string>& tags);

// The ids of the context menu's entries for `item`, separators as "-", in their order.
std::vector<std::string> branch_menu_ids(const BranchItem& item, bool local_server);

class BranchList : public UIComponent {
public:
    static constexpr std::int32_t kRowHeight = 24;

    struct VisibleItem {
        std::size_t index;
        bool remote;
    };

    void set_items(std::vector<BranchItem> items);
    const std::vector<BranchItem>& items() const { return items_; }
    void set_filter(std::string_view text);
    const std::string& filter() const { return filter_; }
    bool show_tags() const { return show_tags_; }
    std::vector<VisibleItem> visible_items() const;
    bool has_remote_content() const;
    std::int32_t content_height() const;
    std::int32_t max_scroll_offset() const;
    std::int32_t scroll_offset() const { return scroll_offset_; }
    bool is_scrollbar_visible() const;
    bool scrollbar_hit_test(std::int32_t x, std::int32_t y) const;
    std::optional<Rect> toggle_rect() const;
    Rect worktree_rect_for_item(std::int32_t row_top) const;
    // The visible index of the row under a point; none on headers, the scrollbar and outside.
    std::optional<std::size_t> hit_item(std::int32_t x, std::int32_t y) const;
    // Screen y of visible row `visible` (its header offsets included).
    std::int32_t row_top(std::size_t visible) const;
    void clear_hover();

    widgets::ContextMenu& context_menu() { return context_menu_; }
    const std::optional<BranchItem>& context_target() const { return context_target_; }
    void show_branch_context_menu(const BranchItem& item, std::int32_t x, std::int32_t y);
    void run_menu_action(const std::string& id);

    std::function<void(const std::string& name, bool is_remote)> on_branch_click;
    std::function<void(const std::string& name, bool is_tag)> on_checkout_ref;
    std::function<void(bool show_tags)> on_show_tags_changed;
    std::function<void(const std::string& name)> on_new_branch;
    std::function<void(const std::string& name)> on_new_worktree;
    std::function<void(const std::string& name, bool is_worktree)> on_delete_branch;
    std::function<void(const std::string& name)> on_merge;
    std::function<void(const std::string& name)> on_view_history;
    std::function<void(const std::string& name)> on_push;
    std::function<void()> on_rebase_started;

    Size measure(const Constraints& c) override { return c.clamp(c.max_w, c.max_h); }
    void arrange(const Rect& rect) override;
    void register_children() override;
    void paint(DrawContext& ctx) override;
    EventResult on_mouse_down(const MouseEvent& e) override;
    EventResult on_mouse_up(const MouseEvent& e) override;
    EventResult on_mouse_move(const MouseEvent& e) override;
    void on_mouse_leave() override;
    EventResult on_mouse_wheel(const WheelEvent& e) override;
    std::string tooltip_text() const override;
    Rect tooltip_anchor() const override;

private:
    // Content offsets of every visible row and of the two headers (none when not shown).
    struct Layout {
        std::vector<std::int32_t> rows;
        std::optional<std::int32_t> local_header;
        std::optional<std::int32_t> remote_header;
        std::int32_t height = 0;
    };
    Layout layout() const;
    void paint_remote_header(DrawContext& ctx, std::int32_t y);
    void set_scroll(std::int32_t offset);

    std::vector<BranchItem> items_;
    std::string filter_;
    bool show_tags_ = false;
    std::int32_t scroll_offset_ = 0;
    std::optional<std::size_t> hovered_row_;
    std::optional<std::size_t> worktree_btn_hovered_;
    bool toggle_hovered_ = false;
    bool scrollbar_dragging_ = false;
    std::optional<BranchItem> context_target_;
    widgets::ContextMenu context_menu_;
};

}  // namespace quarn::app::ui::git
