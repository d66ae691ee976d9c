#pragma once
// The commit history below the git panel's status: one 28 px row per commit with the two-lane graph at
// its left, the first line of the message, and a cloud on the commit the remote-tracking branch points
// at. A click expands a commit to its files (22 px each); in a file's history the graph is left out and
// the rows of that file are highlighted. Hovering asks for the commit card; reaching the end asks for
// the next page. Row tops are kept once per item list and searched, so only visible rows cost a paint.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/ui/framework.hpp"
#include "app/ui/git/git_history_graph.hpp"
#include "app/ui/git/git_tip.hpp"
#include "app/ui/sidebar/file_list.hpp"

namespace quarn::app::ui::git {

// What the file menu of a commit's file asks for: a diff against the working tree, or the file put
// back, at the commit or at its parent.
struct HistoryFileAction {
    enum class Kind {
        DiffWithWorkingTree,
        DiffParentWithWorkingTree,
        RevertToThisRevision,
        RevertToParentRevision
    };
    Kind kind = Kind::DiffWithWorkingTree;
    std::string path;
    std::string commit;
    bool operator==(const HistoryFileAction&) const = default;
};

class GitHistoryList : public UIComponent {
public:
    GitHistoryList();

    // ---- data ----
    const std::vector<GitHistoryItem>& items() const { return items_; }
    // New items: hover, graph, heights and the pending tip are reset, the shown tip is asked to hide.
    // The expanded and selected commits stay when they are still listed.
    void replace_items(std::vector<GitHistoryItem> items);
    // A further page: the rows shown keep their hover, card, graph and heights, which are extended.
    void append_items(std::vector<GitHistoryItem> more);
    void set_commit_files(const std::string& hash, std::vector<GitHistoryFile> files);
    void set_repo_root(std::optional<std::string> root) { repo_root_ = std::move(root); }
    void set_file_history(std::optional<std::string> path);
    const std::optional<std::string>& file_history_path() const { return file_history_path_; }
    void set_remote_tracking_hash(std::optional<std::string> hash);
    const std::optional<std::string>& expanded_hash() const { return expanded_hash_; }
    const std::optional<std::string>& selected_hash() const { return selected_hash_; }

    // ---- geometry ----
    std::int32_t item_top_y(std::size_t index);
    std::int32_t content_height();
    std::int32_t max_scroll_offset();
    void clamp_scroll_offset();
    std::int32_t scroll_offset() const { return scroll_offset_; }
    void set_scroll_offset(std::int32_t offset) {
        scroll_offset_ = offset;
        clamp_scroll_offset();
    }
    bool is_scrollbar_visible();
    bool scrollbar_hit_test(std::int32_t x, std::int32_t y) const;
    // (item, y inside its row) under a window point.
    std::optional<std::pair<std::size_t, std::int32_t>> hit_test_pos(std::int32_t x, std::int32_t y);
    // The file of the expanded commit under a window point: (item, file).
    std::optional<std::pair<std::size_t, std::size_t>> file_at(std::int32_t x, std::int32_t y);
    void ensure_height_cache();
    void invalidate_height_cache() { row_tops_.clear(); }
    void ensure_graph_meta();
    const std::vector<GraphMeta>& graph_meta() const { return graph_.meta(); }
    const std::vector<std::int32_t>& row_tops() const { return row_tops_; }
    void set_scroll_offset_from_y(std::int32_t y);
    Rect thumb_rect();
    void request_load_more_if_at_end();

    // ---- the commit card ----
    void schedule_tip_show(std::size_t index);
    void schedule_tip_hide();
    void clear_pending_tip() { pending_tip_.reset(); }
    std::optional<PendingTipShow> take_pending_tip() { return std::exchange(pending_tip_, std::nullopt); }
    const std::optional<PendingTipShow>& pending_tip() const { return pending_tip_; }
    bool take_tip_hide_requested() { return std::exchange(tip_hide_requested_, false); }
    GitTip& tip() { return tip_; }

    std::optional<sidebar::FileDragInfo> take_pending_file_drag() {
        return std::exchange(pending_file_drag_, std::nullopt);
    }
    widgets::ContextMenu& context_menu() { return context_menu_; }
    void show_commit_menu(const std::string& hash, std::int32_t x, std::int32_t y);
    void show_file_menu(const std::string& path, const std::string& hash, std::int32_t x, std::int32_t y);
    void run_menu_action(const std::string& id);

    std::function<void(const std::optional<std::string>& hash)> on_selection_changed;
    std::function<void(const std::string& path)> on_file_click;
    std::function<void(const std::string& hash)> on_load_commit_files;
    std::function<void(const std::string& last_hash)> on_load_more;
    std::function<void(const HistoryFileAction& action)> on_file_action;
    std::function<void(const std::string& hash)> on_checkout_commit;
    std::function<void(const std::string& hash)> on_new_branch;
    std::function<void(const std::string& path)> on_view_file_history;

    Size measure(const Constraints& c) override { return c.clamp(c.max_w, c.max_h); }
    void arrange(const Rect& rect) override;
    void register_children() override;
    void paint(DrawContext& ctx) override;
    void handle_event(UIEvent& e) override;
    EventResult on_mouse_down(const MouseEvent& e) override;
    EventResult on_mouse_up(const MouseEvent& e) override;
    EventResult on_mouse_move(const MouseEvent& e) override;
    void on_mouse_leave() override;
    EventResult on_mouse_wheel(const WheelEvent& e) override;

private:
    std::string resolve_full_path(std::string_view path) const;
    void paint_row(DrawContext& ctx, std::size_t i, std::int32_t y, std::int32_t right);
    void paint_graph(DrawContext& ctx, std::size_t i, std::int32_t y, std::int32_t h);
    void click_commit(std::size_t row);

    std::vector<GitHistoryItem> items_;
    std::optional<std::string> selected_hash_;
    std::optional<GitHistoryItem> selected_commit_;
    std::optional<std::string> expanded_hash_;
    std::optional<std::size_t> hovered_row_;
    std::optional<std::pair<std::size_t, std::size_t>> hovered_file_;
    HistoryGraph graph_;                  // over the first rows; extended to all before use
    std::vector<std::int32_t> row_tops_;  // empty: to be built; short: to be extended
    std::optional<std::string> remote_tracking_hash_;
    std::optional<std::string> file_history_path_;
    std::optional<std::string> repo_root_;
    std::optional<std::string> context_commit_;
    std::optional<std::pair<std::string, std::string>> context_file_;  // (path, hash)
    GitTip tip_;
    std::optional<PendingTipShow> pending_tip_;
    bool tip_hide_requested_ = false;
    widgets::ContextMenu context_menu_;
    std::optional<sidebar::FileDragInfo> pending_file_drag_;
    std::int32_t scroll_offset_ = 0;
    std::optional<std::pair<std::int32_t, std::int32_t>> press_;
    bool scrollbar_dragging_ = false;
};

}  // namespace quarn::app::ui::git
