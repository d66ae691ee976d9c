#pragma once
// The sidebar's git tab for the repository of the window's active session: the path row (the
// session's folder, or inside a submodule the chain of nested repositories), the commit box, the
// status sections (staged changes, changes, stashes, submodules), a splitter, and the history below
// it. The panel keeps no git data of its own: it reads the window's active tab on every event and
// asks for every change through the model's intents.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/ui/chat_area/chat_area.hpp"
#include "app/ui/git/branch_pane.hpp"
#include "app/ui/git/checkout_dialog.hpp"
#include "app/ui/git/detached_dialog.hpp"
#include "app/ui/git/git_history_header.hpp"
#include "app/ui/git/git_history_list.hpp"
#include "app/ui/git/git_status_sections.hpp"
#include "app/ui/git/push_dialog.hpp"
#include "app/ui/git/repo_stack_breadcrumbs.hpp"
#include "app/ui/sidebar/breadcrumbs.hpp"

namespace quarn::app::ui::git {

// ---- the panel's rules, without a window ---------------------------------------------------------------

// The staged and changes rows after an optimistic stage, unstage, stage all or unstage all.
struct StatusLists {
    std::vector<GitStatusItem> staged;
    std::vector<GitStatusItem> changes;
    bool operator==(const StatusLists&) const = default;
};
// `paths` less the rows of `lists.changes` that are submodules with dirty content.
std::vector<std::string> stageable_paths(const StatusLists& lists, const std::vector<std::string>& paths);
StatusLists stage_paths(const StatusLists& lists, std::set<std::string>& staged_paths,
                        const std::vector<std::string>& paths);
StatusLists unstage_paths(const StatusLists& lists, std::set<std::string>& staged_paths,
                          const std::vector<std::string>& paths);
// Every change staged; dirty submodules stay listed as changes too.
StatusLists stage_all(const StatusLists& lists, std::set<std::string>& staged_paths);
StatusLists unstage_all(const StatusLists& lists, std::set<std::string>& staged_paths);
// Adds the paths not yet pending, in their order.
void add_pending_discards(std::vector<std::string>& pending, const std::vector<std::string>& paths);
// Both paths in one style: Unix compares exactly, Windows ignoring ASCII case.
bool repo_paths_equal(std::string_view a, std::string_view b, bool windows);
// The root of submodule `relative` under `root`, with the style's separator.
std::string submodule_root(std::string_view root, std::string_view relative, bool windows);
// What a changed-files answer for `root` does to the stack of nested repositories: none when the
// answer is about a parent already left (it is ignored), else the new stack.
std::optional<std::vector<std::string>> stack_after_answer(const std::vector<std::string>& stack,
                                                           const std::optional<std::string>& root,
                                                           bool windows);
std::string short_git_hash(std::string_view hash);

// The history rows of a log answer: translations of commits already shown are carried over.
std::vector<GitHistoryItem> history_items_after_answer(const std::vector<GitHistoryItem>& current,
                                                       const std::vector<core::GitCommitInfo>& commits);
// Whether `next` only adds commits after `current` (a further page): the scroll position stays.
bool history_extends(const std::vector<GitHistoryItem>& current, const std::vector<GitHistoryItem>& next);
// Whether `commits` begin with the rows `current` shows: only the rows past them are new.
bool history_continues(const std::vector<GitHistoryItem>& current,
                       const std::vector<core::GitCommitInfo>& commits);

// Where the panel's parts go in its frame `f`.
struct GitPanelGeometry {
    Rect body;
    Rect commit_box;
    Rect commit_area;
    Rect sections;
    Rect splitter;
    Rect history;
};
GitPanelGeometry git_panel_geometry(const Rect& f, bool path_row, std::int32_t box_height,
                                    std::int32_t split_percent);
// The split after a drag to `y`: 15..85 percent of the space below the commit area; none when there
// is no such space.
std::optional<std::int32_t> split_from_y(const GitPanelGeometry& g, std::int32_t y);

// A commit written on a detached HEAD, waiting for the detached dialog's answer.
struct PendingDetachedCommit {
    std::string message;
    std::string detached_head;  // the full hash the message was written against
    core::SessionId session_id;
};

class GitPanel : public UIComponent, public Ticking {
public:
    static constexpr std::int32_t kPathRowHeight = 24;
    static constexpr std::int32_t kSplitterHeight = 6;
    static constexpr std::int32_t kHistoryHeaderHeight = 28;

    GitPanel();

    // ---- what the sidebar calls ----
    // Forgets the repository shown: the stack, the lists and the tab's git data.
    void reset_repo_context();
    // A commit message generated while the tab was hidden goes into the commit box; true when there
    // was a message or an error.
    bool apply_pending_generated_commit_message(bool animate);
    void set_main_repo_breadcrumbs_visible(bool visible);
    bool main_repo_breadcrumbs_visible() const { return main_breadcrumbs_visible_; }
    void view_file_history(const std::string& path);
    void exit_file_history();
    const std::optional<std::string>& history_path() const { return history_path_; }
    sidebar::Breadcrumbs& breadcrumbs() { return breadcrumbs_; }

    // ---- data ----
    void set_status_entries(std::vector<std::pair<GitStatusItem, bool>> entries);
    void set_stashes(std::vector<core::GitStashEntry> stashes);
    void set_submodules(std::vector<core::GitSubmoduleInfo> submodules);
    void set_repo_root(const std::optional<std::string>& root);
    void set_repo_stack(std::vector<std::string> stack);
    void set_history_items(std::vector<GitHistoryItem> items);
    void set_commit_files(const std::string& hash, const std::vector<core::GitChangedFile>& files);
    void set_git_data_available(bool available);
    void sync_history_header_git_data();
    // Shows or hides the tip the history list asked for during the last event.
    void flush_pending_tip(bool primary_button_down);
    // With the pointer's primary button as it is now.
    void flush_pending_tip();
    // The pointer moved in the window outside the panel: the commit card closes unless the pointer is on
    // its way to it.
    void pointer_elsewhere(std::int32_t screen_x, std::int32_t screen_y);
    const std::vector<std::string>& repo_stack() const { return repo_stack_; }
    void switch_repo_stack(std::vector<std::string> stack);
    void enter_submodule(const std::string& relative);
    void set_selected_diff_file(const std::optional<std::string>& path);
    const std::set<std::string>& staged_paths() const { return staged_paths_; }
    const std::vector<std::string>& pending_discard_paths() const { return pending_discard_paths_; }

    // ---- actions ----
    void handle_status_action(GitStatusAction action, const std::vector<std::string>& paths);
    void stage_all_changes();
    void unstage_all_changes();
    void commit();
    // Sends the waiting commit, to be moved to `target` (or a new branch of that name) when given.
    void send_pending_detached_commit(const PendingDetachedCommit& pending, std::optional<std::string> target,
                                      bool create_branch);
    const std::optional<PendingDetachedCommit>& pending_detached_commit() const {
        return pending_detached_commit_;
    }
    void stash_all();
    void stash_action(StashButton button, std::uint32_t stash);
    void open_stash_diff(std::uint32_t stash, const std::optional<std::string>& file);
    void open_file(const std::string& path, bool staged);
    void on_ai_button();
    // Asks for a translation of the commit box's text, shown over it when it comes.
    void translate_commit_message();
    void clear_sent_commit_message(const core::SessionId& session);
    // The server made the commit of `message`: the box lets it go when it still holds it.
    void commit_made(const core::SessionId& session, const std::string& message);
    void load_more_history(const std::string& last_hash);
    // The new-branch question for a branch from `source_ref` (a ref or a commit).
    void show_create_branch_dialog(const std::string& source_ref);
    void history_file_action(const HistoryFileAction& action);

    // ---- the branch pane and its dialogs ----
    void toggle_branch_pane();
    void close_branch_pane();
    bool branch_pane_visible() const { return branch_pane_visible_; }
    // Another local branch is checked out; the current one and remote ones show their history.
    void branch_click(const std::string& name, bool is_remote);
    void view_branch_history(const std::string& name);
    void show_checkout_dialog(const std::string& ref, bool is_tag);
    void show_new_worktree_dialog(const std::string& branch);
    void show_delete_confirm(const std::string& name, bool is_worktree);
    // The push dialog for `branch`; a push onto a remote branch of another name is confirmed first.
    void show_push_dialog(const std::string& branch);
    // One turn of the commit box's typing animation; when its next is due.
    std::optional<TimePoint> tick(TimePoint now) override;

    // ---- geometry ----
    GitPanelGeometry geometry() const;
    std::int32_t split_percent() const { return split_percent_; }
    void update_split_from_y(std::int32_t y);
    void arrange_children();

    GitStatusSections& status_sections() { return sections_; }
    chat_area::ChatArea& commit_input() { return commit_input_; }
    RepoStackBreadcrumbs& repo_breadcrumbs() { return repo_breadcrumbs_; }
    GitHistoryHeader& history_header() { return history_header_; }
    GitHistoryList& history_list() { return history_list_; }
    widgets::ConfirmDialog* confirm_dialog() { return confirm_dialog_.get(); }
    widgets::InputDialog* input_dialog() { return input_dialog_.get(); }
    DetachedDialog* detached_dialog() { return detached_dialog_.get(); }
    CheckoutDialog* checkout_dialog() { return checkout_dialog_.get(); }
    PushDialog* push_dialog() { return push_dialog_.get(); }
    const std::optional<std::string>& push_local_branch() const { return push_local_branch_; }
    BranchPane& branch_pane() { return branch_pane_; }

    // The prepared drag of one of the lists, taken by the content panel.
    std::optional<sidebar::FileDragInfo> take_pending_file_drag();

    Size measure(const Constraints& c) override { return c.clamp(c.max_w, c.max_h); }
    void arrange(const Rect& rect) override;
    void register_children() override;
    void paint(DrawContext& ctx) override;
    void handle_event(UIEvent& e) override;
    void save_state(fw::SessionPersistState& s) override;
    void restore_state(const fw::SessionPersistState& s) override;
    EventResult on_mouse_down(const MouseEvent& e) override;
    EventResult on_mouse_up(const MouseEvent& e) override;
    EventResult on_mouse_move(const MouseEvent& e) override;
    void on_mouse_leave() override;

private:
    std::optional<core::SessionId> active_session() const;
    const app_state::TabInfo* active_tab() const;
    bool windows_paths() const;
    void apply_changed_files();
    void apply_history();
    void apply_commit_files();
    void apply_branches();
    // Posts the request unless the model has no server to send it to.
    void request(decltype(app_state::ui_message::GitPanelIntent::what) what);
    void send_push(const core::SessionId& session, const PushChoice& choice);
    // The history of `branch` under the header name `shown`, leaving a file's history.
    void show_branch_history(const std::string& branch, const std::string& shown);
    void ask_detached_branch_name(const PendingDetachedCommit& pending);
    StatusLists lists() const;
    void set_lists(StatusLists lists);
    void show_confirm(std::string title, std::string message, std::string confirm, bool danger,
                      std::function<void()> on_confirm, std::function<void()> on_cancel);

    sidebar::Breadcrumbs breadcrumbs_;
    RepoStackBreadcrumbs repo_breadcrumbs_;
    chat_area::ChatArea commit_input_;
    GitStatusSections sections_;
    GitHistoryHeader history_header_;
    GitHistoryList history_list_;
    BranchPane branch_pane_;
    widgets::PaneDivider splitter_;
    std::unique_ptr<widgets::ConfirmDialog> confirm_dialog_;
    std::unique_ptr<widgets::InputDialog> input_dialog_;
    std::unique_ptr<DetachedDialog> detached_dialog_;
    std::unique_ptr<CheckoutDialog> checkout_dialog_;
    std::unique_ptr<PushDialog> push_dialog_;
    std::optional<std::string> push_local_branch_;
    // A push waiting for the user's yes, with the session it was chosen in.
    std::optional<std::pair<core::SessionId, PushChoice>> pending_push_confirmation_;
    std::optional<std::string> pending_checkout_ref_;
    std::optional<std::string> pending_worktree_branch_;
    std::optional<std::pair<std::string, bool>> pending_delete_branch_;  // (name, is worktree)
    bool branch_pane_visible_ = false;
    std::optional<PendingDetachedCommit> pending_detached_commit_;
    std::vector<std::string> repo_stack_;
    std::set<std::string> staged_paths_;
    std::vector<std::string> pending_discard_paths_;
    std::optional<std::pair<std::uint8_t, std::uint32_t>> pending_stash_action_;  // (0 pop, 1 drop; number)
    std::optional<std::string> history_path_;
    std::optional<std::string> pending_create_branch_source_;
    std::optional<std::string> requested_page_;  // the last hash a further page was asked after
    // A press went to the branch pane: its moves and release follow it there.
    bool branch_pane_captured_ = false;
    std::int32_t split_percent_ = 40;
    bool main_breadcrumbs_visible_ = true;
    bool splitter_dragging_ = false;
};

}  // namespace quarn::app::ui::git
