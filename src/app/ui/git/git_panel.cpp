/*
 * Ties the git panel's lists, commit box, history and branch pane to the active tab. Model events
 * arrive in handle_event, which copies the tab's git data into the children; clicks and dialog
 * answers go the other way, as intents sent with post_ui or, where a client is required, with
 * request. Staging moves rows at once, and a later changed-files event replaces them with the
 * tab's list. Several dialogs park their subject in a pending_ field until the answer comes. The
 * layout follows from the frame, the path row, the box height and the split percentage, so a
 * change in these needs arrange_children.
 */
#include "app/ui/git/git_panel.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <tuple>
#include <unordered_map>

#include "app/i18n/i18n.hpp"
#include "app/platform/desktop.hpp"
#include "app/ui/post.hpp"
#include "ui/platform/app.hpp"
#include "ui/platform/window.hpp"
#include "ui/session_persist_state.hpp"

namespace quarn::app::ui::git {

namespace um = app_state::ui_message;

namespace {

// Key of the unsent commit message in the persisted session state. save_state and restore_state
// share it; after a change, messages saved under the old key are no longer found.
constexpr std::string_view kCommitMessageKey = "git_panel.commit_message";

// Empty text counts as blank, since all_of over nothing is true; commit and
// translate_commit_message rely on this to turn away an empty box.
bool blank(std::string_view text) {
    // The cast matters because std::isspace is undefined for negative values, and bytes of UTF-8
    // text are negative where char is signed.
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return std::isspace(static_cast<unsigned char>(c)); });
}

// Both flags are needed, so a plain file never counts, whatever its submodule_dirty holds. A true
// result makes stageable_paths drop the path and makes stage_all keep the row among the changes.
bool submodule_dirty(const GitStatusItem& item) {
    return item.is_submodule && item.submodule_dirty;
}

// Pairs each row with its staged flag in the tab's order, which set_status_entries then keeps
// within both of its lists.
std::vector<std::pair<GitStatusItem, bool>> status_entries(const std::vector<core::GitChangedFile>& files) {
    std::vector<std::pair<GitStatusItem, bool>> out;
    out.reserve(files.size());
    for (const auto& f : files)
        out.emplace_back(GitStatusItem{f.file, f.is_submodule, f.submodule_dirty, f.status}, f.staged);
    return out;
}

// The owner window's screen rectangle, over which dialogs are centred.
std::tuple<std::int32_t, std::int32_t, std::int32_t, std::int32_t> owner_rect(WindowId window) {
    // A window that is not found leaves the zeros, so the caller still gets a rectangle, 0 by 0 at
    // the origin. Callers unpack it as x, y, w, h and pass the four on to a dialog's show.
    std::int32_t x = 0, y = 0, w = 0, h = 0;
    if (auto native = ::quarn::ui::platform::Window::by_id(window)) {
        std::tie(x, y) = native->position();
        const auto size = native->size();
        w = size.w;
        h = size.h;
    }
    return {x, y, w, h};
}

// The header's name for the history of `branch`: a remote branch without its remote.
std::string history_branch_label(const app_state::TabInfo& tab, const std::string& branch) {
    // Whether the branch is remote is read from the tab's list and not from the slash, because
    // local names may contain one too. A remote `origin/feature/x` gives `feature/x`, as the cut
    // is at the first slash, while a local `feature/x` is returned whole. Listed names may carry a
    // `remotes/` prefix that `branch` lacks, so both spellings are compared.
    const bool remote = std::any_of(tab.git_branches.begin(), tab.git_branches.end(), [&](const auto& b) {
        return b.is_remote && (b.name == branch || b.name == "remotes/" + branch);
    });
    const auto slash = branch.find('/');
    return remote && slash != std::string::npos ? branch.substr(slash + 1) : branch;
}

}  // namespace

// ---- rules without a window --------------------------------------------------------------------------

std::vector<std::string> stageable_paths(const StatusLists& lists, const std::vector<std::string>& paths) {
    // Drops dirty submodules from a stage request. A path without a row among the changes is kept,
    // so nothing is removed unless its row says it is a dirty submodule. Order and repeated
    // entries pass through.
    std::vector<std::string> out;
    for (const auto& p : paths) {
        const auto row = std::find_if(lists.changes.begin(), lists.changes.end(),
                                      [&](const GitStatusItem& i) { return i.path == p; });
        if (row == lists.changes.end() || !submodule_dirty(*row)) out.push_back(p);
    }
    return out;
}

// Moves rows between the lists without asking the server. The set is filled before the loop
// because the loop reads it to choose the list. Rows already staged stay first and moved ones
// follow in their old order: staged [a], changes [b, c] and paths [c] give staged [a, c] and
// changes [b]. `staged_paths` is changed in place, so it must be the set that belongs to `lists`.
StatusLists stage_paths(const StatusLists& lists, std::set<std::string>& staged_paths,
                        const std::vector<std::string>& paths) {
    staged_paths.insert(paths.begin(), paths.end());
    StatusLists out{lists.staged, {}};
    for (const auto& row : lists.changes) {
        if (staged_paths.contains(row.path))
            out.staged.push_back(row);
        else
            out.changes.push_back(row);
    }
    return out;
}

// The reverse of stage_paths: the paths leave the set first, then staged rows no longer in it go
// to the end of the changes. Staged [a, c], changes [b] and paths [c] give staged [a] and changes
// [b, c]. Erasing a path that is not in the set has no effect.
StatusLists unstage_paths(const StatusLists& lists, std::set<std::string>& staged_paths,
                          const std::vector<std::string>& paths) {
    for (const auto& p : paths)
        staged_paths.erase(p);
    StatusLists out{{}, lists.changes};
    for (const auto& row : lists.staged) {
        if (staged_paths.contains(row.path))
            out.staged.push_back(row);
        else
            out.changes.push_back(row);
    }
    return out;
}

// A dirty submodule ends up in both lists, because its row is staged while its own uncommitted
// content remains a change. With changes [a, sub] and `sub` dirty, staged gains a and sub, and
// changes keeps sub.
StatusLists stage_all(const StatusLists& lists, std::set<std::string>& staged_paths) {
    StatusLists out{lists.staged, {}};
    for (const auto& row : lists.changes) {
        staged_paths.insert(row.path);
        out.staged.push_back(row);
        if (submodule_dirty(row)) out.changes.push_back(row);
    }
    return out;
}

// The formerly staged rows come before the old changes, unlike in unstage_paths, which appends
// them. The set is emptied here, so a caller that still needs the staged paths must copy them
// first, as unstage_all_changes does.
StatusLists unstage_all(const StatusLists& lists, std::set<std::string>& staged_paths) {
    staged_paths.clear();
    StatusLists out{{}, lists.staged};
    out.changes.insert(out.changes.end(), lists.changes.begin(), lists.changes.end());
    return out;
}

// Keeps the order of first mention and drops duplicates, also those within `paths`, because each
// addition is seen by the next search.
void add_pending_discards(std::vector<std::string>& pending, const std::vector<std::string>& paths) {
    for (const auto& p : paths)
        if (std::find(pending.begin(), pending.end(), p) == pending.end()) pending.push_back(p);
}

// Both sides are normalised for the same system first. Off Windows the match is then exact; on
// Windows case is ignored byte by byte, so `Repo` equals `repo`. The size test must come before
// std::equal, which reads as many characters from `nb` as `na` has.
bool repo_paths_equal(std::string_view a, std::string_view b, bool windows) {
    const std::string na = utils::normalize_path_for_os(a, !windows);
    const std::string nb = utils::normalize_path_for_os(b, !windows);
    if (!windows) return na == nb;
    return na.size() == nb.size() && std::equal(na.begin(), na.end(), nb.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Joins the two with exactly one separator after the root. Trailing separators of either kind are
// cut from the root, so `C:\repo\` with `libs/a` gives `C:\repo\libs\a` on Windows. A root of `/`
// shrinks to nothing and the added separator restores it: `/` with `sub` gives `/sub`.
std::string submodule_root(std::string_view root, std::string_view relative, bool windows) {
    while (!root.empty() && (root.back() == '/' || root.back() == '\\'))
        root.remove_suffix(1);
    const char sep = windows ? '\\' : '/';
    std::string rel(relative);
    std::replace_if(
        rel.begin(), rel.end(), [](char c) { return c == '/' || c == '\\'; }, sep);
    return std::string(root) + sep + rel;
}

// Decides what a repository answer does to the stack of nested repositories. With stack [A, B], an
// answer for B keeps the stack, an answer for A is late, since a deeper repository has been
// entered, and gives nullopt, and an answer for C starts over with [C]. An empty vector means that
// there is no repository, so callers must keep it apart from nullopt, which means to ignore the
// answer.
std::optional<std::vector<std::string>> stack_after_answer(const std::vector<std::string>& stack,
                                                           const std::optional<std::string>& root,
                                                           bool windows) {
    if (!root) return std::vector<std::string>{};
    for (std::size_t i = 0; i < stack.size(); ++i) {
        if (!repo_paths_equal(stack[i], *root, windows)) continue;
        if (i + 1 < stack.size()) return std::nullopt;
        return stack;
    }
    return std::vector<std::string>{*root};
}

// Takes at most 8 characters; a shorter hash comes back whole and an empty one stays empty.
std::string short_git_hash(std::string_view hash) {
    return std::string(hash.substr(0, std::min<std::size_t>(hash.size(), 8)));
}

// Makes rows in the order of `commits` and carries over what the shown rows had gathered for the
// same hash: the translation, whether it is showing, and the files. A translation that comes with
// the commit wins over the remembered one. Rows absent from the new commits are dropped with what
// they held. The map keeps views and pointers into `current`, so that vector must not change while
// this runs.
std::vector<GitHistoryItem> history_items_after_answer(const std::vector<GitHistoryItem>& current,
                                                       const std::vector<core::GitCommitInfo>& commits) {
    std::unordered_map<std::string_view, const GitHistoryItem*> known;
    known.reserve(current.size());
    for (const auto& item : current)
        known.emplace(item.hash, &item);
    std::vector<GitHistoryItem> out;
    out.reserve(commits.size());
    for (const auto& c : commits) {
        auto item = GitHistoryItem::from(c);
        if (const auto it = known.find(item.hash); it != known.end()) {
            if (!item.translation) item.translation = it->second->translation;
            item.showing_translation = it->second->showing_translation;
            item.files = it->second->files;
        }
        out.push_back(std::move(item));
    }
    return out;
}

// True when `next` begins with the same hashes as `current`. An empty `current` gives false, so a
// first fill is not an extension. The size test protects std::equal, which would otherwise read
// past the end of a shorter `next`.
bool history_extends(const std::vector<GitHistoryItem>& current, const std::vector<GitHistoryItem>& next) {
    if (current.empty() || next.size() < current.size()) return false;
    return std::equal(current.begin(), current.end(), next.begin(),
                      [](const GitHistoryItem& a, const GitHistoryItem& b) { return a.hash == b.hash; });
}

// The prefix test on raw commits, made before items are built, so that a further page does not
// rebuild the rows already shown. With [a, b] shown, [a, b, c] continues the list, while [x, a,
// b], as after a new commit, does not. Equal lists also continue, and apply_history then appends
// nothing.
bool history_continues(const std::vector<GitHistoryItem>& current,
                       const std::vector<core::GitCommitInfo>& commits) {
    if (current.empty() || commits.size() < current.size()) return false;
    for (std::size_t i = 0; i < current.size(); ++i)
        if (current[i].hash != commits[i].hash) return false;
    return true;
}

// Stacks commit area, sections, splitter and history from top to bottom. For a 300 by 700 frame at
// the origin, no path row, a box height of 80 and a split of 50, the box sits at 12, 8 and is 276
// wide, its area is 96 high, 604 remain below, the sections take 302 and the splitter starts at y
// 398. In a frame that is too low, the body, the share and the history stop at height 0 instead of
// turning negative.
GitPanelGeometry git_panel_geometry(const Rect& f, bool path_row, std::int32_t box_height,
                                    std::int32_t split_percent) {
    GitPanelGeometry g;
    const std::int32_t top = path_row ? GitPanel::kPathRowHeight : 0;
    g.body = Rect{f.x, f.y + top, f.w, std::max(f.h - top, 0)};
    g.commit_box = Rect{g.body.x + 12, g.body.y + 8, g.body.w - 24, box_height};
    g.commit_area = Rect{g.body.x, g.body.y, g.body.w, box_height + 16};
    const std::int32_t c = g.commit_area.y + g.commit_area.h;
    const std::int32_t a = g.body.y + g.body.h - c;
    // The product is formed in 64 bits so that it cannot overflow. `a` still includes the
    // splitter, so the percentage is a share of sections, splitter and history together, and the
    // history gets what remains.
    const std::int32_t share = std::max(static_cast<std::int32_t>(std::int64_t{split_percent} * a / 100), 0);
    g.sections = Rect{g.body.x, c, g.body.w, share};
    g.splitter = Rect{g.body.x, c + share, g.body.w, GitPanel::kSplitterHeight};
    const std::int32_t below = g.splitter.y + GitPanel::kSplitterHeight;
    g.history = Rect{g.body.x, below, g.body.w, std::max(g.body.y + g.body.h - below, 0)};
    return g;
}

// Inverts the share formed in git_panel_geometry: with the commit area ending at 96 and 604 below
// it, y 398 gives 302 * 100 / 604 = 50. The clamp holds the split between 15 and 85, so a drag
// past either end cannot collapse the sections or hand them the whole space. With no height left
// there is no value, which also avoids dividing by zero.
std::optional<std::int32_t> split_from_y(const GitPanelGeometry& g, std::int32_t y) {
    const std::int32_t c = g.commit_area.y + g.commit_area.h;
    const std::int32_t a = g.body.y + g.body.h - c;
    if (a <= 0) return std::nullopt;
    return std::clamp(static_cast<std::int32_t>(std::int64_t{y - c} * 100 / a), 15, 85);
}

// ---- the panel ---------------------------------------------------------------------------------------

GitPanel::GitPanel()
    : commit_input_(chat_area::ChatAreaOptions{26, 80, true, "git.commit_placeholder", true}),
      splitter_(widgets::PaneDivider::Orientation::Stacked) {
    // The repository trail starts hidden; set_repo_stack shows it once the stack has two entries.
    breadcrumbs_.set_show_nail_button(false);
    repo_breadcrumbs_.set_visible(false);
}

std::optional<core::SessionId> GitPanel::active_session() const {
    return GitListContext::active_session(state().window_id);
}

// Null when the window id is unset or the model does not know the window, so a method must test
// the result or be called by one that did. The pointer leads into the model; the methods here
// fetch it anew and none of them stores it.
const app_state::TabInfo* GitPanel::active_tab() const {
    const WindowId window = state().window_id;
    const auto* w = window == WindowId::none() ? nullptr : ui::model().find_window(window);
    return w ? w->active_tab_info() : nullptr;
}

bool GitPanel::windows_paths() const {
    return GitListContext::windows_paths(state().window_id);
}

// A snapshot of both lists, which the staging rules can read while set_lists replaces the rows.
StatusLists GitPanel::lists() const {
    return StatusLists{sections_.staged_list().items(), sections_.unstaged_list().items()};
}

// Hover is cleared because rows shift when they move between the lists, and a kept hover could
// point at another row. Header counts are updated here, whereas set_status_entries leaves them to
// arrange_children.
void GitPanel::set_lists(StatusLists lists) {
    sections_.staged_list().set_items(std::move(lists.staged));
    sections_.unstaged_list().set_items(std::move(lists.changes));
    sections_.sync_header_counts();
    sections_.staged_list().clear_hover();
    sections_.unstaged_list().clear_hover();
}

// ---- data --------------------------------------------------------------------------------------------

void GitPanel::set_status_entries(std::vector<std::pair<GitStatusItem, bool>> entries) {
    // The set is rebuilt together with the rows, so staging done locally gives way to the state
    // passed in. The rows and the set must agree, because the next stage or unstage sorts rows by
    // the set. Callers follow up with arrange_children.
    staged_paths_.clear();
    StatusLists l;
    for (auto& [item, staged] : entries) {
        if (staged) {
            staged_paths_.insert(item.path);
            l.staged.push_back(std::move(item));
        } else {
            l.changes.push_back(std::move(item));
        }
    }
    sections_.staged_list().set_items(std::move(l.staged));
    sections_.unstaged_list().set_items(std::move(l.changes));
}

void GitPanel::set_stashes(std::vector<core::GitStashEntry> stashes) {
    sections_.stash_list().set_entries(std::move(stashes));
    sections_.sync_header_counts();
}

void GitPanel::set_submodules(std::vector<core::GitSubmoduleInfo> submodules) {
    sections_.submodule_list().set_submodules(std::move(submodules));
    sections_.sync_header_counts();
}

void GitPanel::set_repo_root(const std::optional<std::string>& root) {
    sections_.staged_list().set_repo_root(root);
    sections_.unstaged_list().set_repo_root(root);
    sections_.stash_list().set_repo_root(root);
    sections_.submodule_list().set_repo_root(root);
    history_list_.set_repo_root(root);
}

// The trail is filled before the vector is moved from. It shows from two entries up: [root] keeps
// the ordinary path row, [root, sub] swaps it for the trail in the same strip.
// set_main_repo_breadcrumbs_visible returns early when nothing changes, so callers still have to
// run arrange_children themselves.
void GitPanel::set_repo_stack(std::vector<std::string> stack) {
    repo_breadcrumbs_.set_entries(stack);
    repo_stack_ = std::move(stack);
    const bool nested = repo_stack_.size() >= 2;
    repo_breadcrumbs_.set_visible(nested);
    const Rect f = frame();
    repo_breadcrumbs_.arrange(nested ? Rect{f.x, f.y, f.w, kPathRowHeight} : Rect{});
    set_main_repo_breadcrumbs_visible(!nested);
}

void GitPanel::set_main_repo_breadcrumbs_visible(bool shown) {
    if (shown == main_breadcrumbs_visible_) return;
    main_breadcrumbs_visible_ = shown;
    breadcrumbs_.set_visible(shown);
    const Rect f = frame();
    breadcrumbs_.arrange(shown ? Rect{f.x, f.y, f.w, kPathRowHeight} : Rect{});
    arrange_children();
    invalidate();
}

// Moves the panel to the last repository of `stack` and empties its status, stash and submodule
// lists, so rows of the old repository cannot be acted on while the new data is on its way. The
// target is copied out before the stack is moved. Setting the stack now also lets
// apply_changed_files recognise a late answer for a parent. Without a session, or with an empty
// stack, nothing happens.
void GitPanel::switch_repo_stack(std::vector<std::string> stack) {
    const auto session = active_session();
    if (!session || stack.empty()) return;
    const std::string target = stack.back();
    post_ui(um::GitPanelIntent{um::GitPanelSwitchRepo{*session, target}});
    set_repo_stack(std::move(stack));
    set_repo_root(target);
    set_status_entries({});
    set_stashes({});
    set_submodules({});
    arrange_children();
}

// `relative` is resolved against the tab's current root. An empty stack is seeded with that root
// first; otherwise the trail would hold the submodule alone and offer no way back.
void GitPanel::enter_submodule(const std::string& relative) {
    const auto* tab = active_tab();
    if (!tab || !tab->git_repo_root) return;
    auto stack = repo_stack_.empty() ? std::vector<std::string>{*tab->git_repo_root} : repo_stack_;
    stack.push_back(submodule_root(*tab->git_repo_root, relative, windows_paths()));
    switch_repo_stack(std::move(stack));
}

// Takes the panel back to having no repository. The reset is posted directly and not through
// request, so it goes out without a client too, but a window without an id is not reported. The
// file path is cleared in the panel, the header and the list alike, since each keeps its own.
void GitPanel::reset_repo_context() {
    set_repo_stack({});
    if (state().window_id != WindowId::none())
        post_ui(um::GitPanelIntent{um::GitPanelReset{state().window_id}});
    set_repo_root(std::nullopt);
    set_status_entries({});
    set_stashes({});
    set_submodules({});
    history_path_.reset();
    history_header_.set_file_history(std::nullopt);
    history_list_.set_file_history(std::nullopt);
    set_history_items({});
    history_header_.set_branch_name("");
    set_git_data_available(false);
    arrange_children();
}

void GitPanel::set_selected_diff_file(const std::optional<std::string>& path) {
    sections_.staged_list().set_selected_file(path);
    sections_.unstaged_list().set_selected_file(path);
}

// `history_path_` stays set so that load_more_history asks for further pages of the same file. The
// branch pane is closed first because it takes the place of the list. The nullopt stands where
// load_more_history puts the last hash, and so asks for the first page.
void GitPanel::view_file_history(const std::string& path) {
    const auto session = active_session();
    if (!session) return;
    close_branch_pane();
    history_path_ = path;
    history_header_.set_file_history(path);
    history_list_.set_file_history(path);
    invalidate();
    const auto* tab = active_tab();
    request(um::GitShowHistory{state().window_id, *session, path, std::nullopt,
                               tab ? tab->git_history_branch : std::nullopt});
}

// Leaves the file's history but keeps the branch the tab's history follows, so the same branch's
// commits come back. With the path cleared, later pages are again asked for without a file.
void GitPanel::exit_file_history() {
    const auto session = active_session();
    if (!session) return;
    history_path_.reset();
    history_header_.set_file_history(std::nullopt);
    history_list_.set_file_history(std::nullopt);
    invalidate();
    const auto* tab = active_tab();
    request(um::GitShowHistory{state().window_id, *session, std::nullopt, std::nullopt,
                               tab ? tab->git_history_branch : std::nullopt});
}

// Without a client the intent is dropped. Callers get no result either way; git data comes back
// later as model events through handle_event.
void GitPanel::request(decltype(um::GitPanelIntent::what) what) {
    if (!ui::model().client) return;
    post_ui(um::GitPanelIntent{std::move(what)});
}

// ---- the history -------------------------------------------------------------------------------------

void GitPanel::set_history_items(std::vector<GitHistoryItem> items) {
    // Both values are read before replace_items drops the old rows. A list that merely grew at its
    // end keeps its scroll position, and other lists start at the top.
    const bool extends = history_extends(history_list_.items(), items);
    const std::int32_t offset = history_list_.scroll_offset();
    history_list_.replace_items(std::move(items));
    history_list_.set_scroll_offset(extends ? offset : 0);
}

void GitPanel::set_commit_files(const std::string& hash, const std::vector<core::GitChangedFile>& files) {
    std::vector<GitHistoryFile> rows;
    rows.reserve(files.size());
    for (const auto& f : files)
        rows.push_back(GitHistoryFile{f.file, f.status});
    history_list_.set_commit_files(hash, std::move(rows));
}

void GitPanel::set_git_data_available(bool available) {
    history_header_.set_git_data_available(available);
    if (!available) history_header_.branch_selector().set_active(false);
}

// One kind of git data is enough: a repository without changed files still has its branches or
// commits, and a detached one may have little more than its HEAD. Without a tab the result is
// false.
void GitPanel::sync_history_header_git_data() {
    const auto* tab = active_tab();
    set_git_data_available(tab &&
                           (!tab->git_branches.empty() || tab->git_detached_head || !tab->git_tags.empty() ||
                            !tab->git_changed_files.empty() || !tab->git_commits.empty()));
}

// Needs an active tab, which handle_event and restore_state check before calling. `shown` refers
// to the list's own rows, so in both branches the new items are complete before the list is
// changed.
void GitPanel::apply_history() {
    const auto* tab = active_tab();
    set_repo_root(tab->git_repo_root);
    const auto& shown = history_list_.items();
    const auto& commits = tab->git_commits;
    if (history_continues(shown, commits)) {
        // A further page: only its rows are made, and the list extends its graph and heights.
        std::vector<GitHistoryItem> more;
        more.reserve(commits.size() - shown.size());
        for (std::size_t i = shown.size(); i < commits.size(); ++i)
            more.push_back(GitHistoryItem::from(commits[i]));
        history_list_.append_items(std::move(more));
    } else {
        set_history_items(history_items_after_answer(shown, commits));
    }
    history_list_.set_remote_tracking_hash(tab->git_remote_tracking_hash);
    sync_history_header_git_data();
}

// Goes through the tab's whole collection at each event, so files set earlier are set again. The
// hash tells the list which commit they belong to. Needs an active tab, like apply_history.
void GitPanel::apply_commit_files() {
    const auto* tab = active_tab();
    for (const auto& [hash, files] : tab->git_commit_files)
        set_commit_files(hash, files);
}

// The label follows an order: the branch whose history is followed, then the short hash of a
// detached HEAD, then the current branch, or empty text without one. Following the remote
// `origin/main` while `dev` is checked out therefore shows `main`.
void GitPanel::apply_branches() {
    const auto* tab = active_tab();
    if (tab->git_history_branch)
        history_header_.set_branch_name(history_branch_label(*tab, *tab->git_history_branch));
    else if (tab->git_detached_head)
        history_header_.set_detached(short_git_hash(*tab->git_detached_head));
    else
        history_header_.set_branch_name(tab->git_current_branch.value_or(""));
    branch_pane_.list().set_items(branch_items(tab->git_branches, tab->git_tags));
    history_list_.set_remote_tracking_hash(tab->git_remote_tracking_hash);
    sync_history_header_git_data();
}

void GitPanel::load_more_history(const std::string& last_hash) {
    const auto session = active_session();
    const auto* tab = active_tab();
    // Only the end of what the tab holds asks for more: a stale request for an older end sends nothing,
    // and so does a page already asked for or one that ended the history.
    if (!session || !tab || tab->git_commits.empty() || tab->git_commits.back().hash != last_hash) return;
    if (tab->git_log_end == last_hash || requested_page_ == last_hash) return;
    // Set before sending, so that reaching the end again while the answer is under way sends
    // nothing. handle_event clears it when history arrives.
    requested_page_ = last_hash;
    request(
        um::GitShowHistory{state().window_id, *session, history_path_, last_hash, tab->git_history_branch});
}

// The source ref waits in a field while the dialog is open. Confirming takes it out with exchange,
// so one question sends at most one request, and dismissing clears it. The input dialog is shared
// with the worktree, stash and detached-commit questions, so its handlers, placeholder and
// allow_empty are set again before it is shown.
void GitPanel::show_create_branch_dialog(const std::string& source_ref) {
    pending_create_branch_source_ = source_ref;
    if (!input_dialog_) input_dialog_ = std::make_unique<widgets::InputDialog>();
    input_dialog_->allow_empty = false;
    input_dialog_->input().set_placeholder_key("");
    input_dialog_->on_confirm = [this](const std::string& name) {
        const auto source = std::exchange(pending_create_branch_source_, std::nullopt);
        const auto session = active_session();
        // The name goes as typed: the server refuses what git would take for an option or a bad ref.
        if (source && session) request(um::GitCreateBranch{state().window_id, *session, *source, name});
    };
    input_dialog_->set_on_dismiss([this] { pending_create_branch_source_.reset(); });
    const WindowId window = state().window_id;
    const auto [x, y, w, h] = owner_rect(window);
    input_dialog_->show(window, x, y, w, h, std::string(i18n::t("dialog.new_branch")),
                        new_branch_proposal(source_ref));
}

// The four kinds are two actions at two revisions. The parent is named with git's `^` suffix: for
// commit `abc`, `abc^` is its first parent, the state before that commit. Diffs go out with
// post_ui, while reverts go through request and need a client.
void GitPanel::history_file_action(const HistoryFileAction& action) {
    const auto session = active_session();
    if (!session) return;
    using Kind = HistoryFileAction::Kind;
    switch (action.kind) {
        case Kind::DiffWithWorkingTree:
        case Kind::DiffParentWithWorkingTree: {
            // Through the model, so that the tab knows what its diff compares (label, editing, analysis).
            const std::string at =
                action.kind == Kind::DiffWithWorkingTree ? action.commit : action.commit + "^";
            post_ui(um::GitPanelIntent{um::GitPanelOpenFile{*session, action.path, at, false, false, true}});
            break;
        }
        case Kind::RevertToThisRevision:
        case Kind::RevertToParentRevision: {
            const std::string at =
                action.kind == Kind::RevertToThisRevision ? action.commit : action.commit + "^";
            request(um::GitRevertFileTo{state().window_id, *session, action.path, at});
            break;
        }
    }
}

// ---- the branch pane ---------------------------------------------------------------------------------

void GitPanel::toggle_branch_pane() {
    branch_pane_visible_ = !branch_pane_visible_;
    history_header_.branch_selector().set_active(branch_pane_visible_);
    if (branch_pane_visible_) {
        // Opening starts with a fresh filter. The commit card is hidden because the pane is about
        // to take the place of the list it belongs to.
        branch_pane_.reset_filter();
        history_list_.tip().hide();
    }
    arrange_children();
    invalidate();
}

// Does nothing when the pane is already closed, so view_file_history can call it without asking.
// The selector's active look has to change together with the flag, here as in toggle_branch_pane.
void GitPanel::close_branch_pane() {
    if (!branch_pane_visible_) return;
    branch_pane_visible_ = false;
    history_header_.branch_selector().set_active(false);
    arrange_children();
    invalidate();
}

// `branch` is the name that is sent, `shown` the one in the header; they differ for a remote
// branch, as with `origin/main` and `main`. A file's history is left first, so that this request
// and later pages concern the whole branch.
void GitPanel::show_branch_history(const std::string& branch, const std::string& shown) {
    const auto session = active_session();
    if (!session) return;
    history_header_.set_branch_name(shown);
    history_path_.reset();
    history_header_.set_file_history(std::nullopt);
    history_list_.set_file_history(std::nullopt);
    invalidate();
    // The model records the branch of a first page as the one the tab's history follows.
    request(um::GitShowHistory{state().window_id, *session, std::nullopt, std::nullopt, branch});
}

// A remote branch shows its history, a local one that is not current is checked out, and the
// current one shows its history. Without a current branch the comparison with the name is unequal,
// so a local click then leads to a checkout.
void GitPanel::branch_click(const std::string& name, bool is_remote) {
    const auto session = active_session();
    const auto* tab = active_tab();
    if (!session || !tab) return;
    if (is_remote) {
        const auto slash = name.find('/');
        show_branch_history(name, slash == std::string::npos ? name : name.substr(slash + 1));
    } else if (tab->git_current_branch != name) {
        request(um::GitCheckout{state().window_id, *session, name});
    } else {
        show_branch_history(name, name);
    }
}

void GitPanel::view_branch_history(const std::string& name) {
    if (!active_session()) return;
    close_branch_pane();
    const auto slash = name.find('/');
    show_branch_history(name, slash == std::string::npos ? name : name.substr(slash + 1));
}

// The ref waits in a field until the answer. Confirming takes it out with exchange, so a second
// confirm finds nothing and sends nothing.
void GitPanel::show_checkout_dialog(const std::string& ref, bool is_tag) {
    pending_checkout_ref_ = ref;
    if (!checkout_dialog_) checkout_dialog_ = std::make_unique<CheckoutDialog>();
    checkout_dialog_->on_confirm = [this](const CheckoutChoice& choice) {
        const auto ref = std::exchange(pending_checkout_ref_, std::nullopt);
        const auto session = active_session();
        if (!ref || !session) return;
        request(um::GitCheckout{state().window_id, *session, *ref, choice.create, choice.new_branch,
                                choice.track, choice.force, choice.merge});
    };
    const WindowId window = state().window_id;
    const auto [x, y, w, h] = owner_rect(window);
    checkout_dialog_->show(window, x, y, w, h, ref, is_tag);
    // Closing it by any other way than its checkout button forgets the ref.
    auto closing = checkout_dialog_->dialog().on_hide;
    // The handler already installed is copied and runs first, so replacing on_hide does not lose
    // what it does on closing. It is tested because calling an empty std::function throws.
    checkout_dialog_->dialog().on_hide = [this, closing] {
        if (closing) closing();
        pending_checkout_ref_.reset();
    };
}

// Works like show_create_branch_dialog and on the same dialog object, which is why both handlers
// are replaced before it is shown. The branch waits in a field of its own, and the typed text goes
// out as the last part of the request.
void GitPanel::show_new_worktree_dialog(const std::string& branch) {
    pending_worktree_branch_ = branch;
    if (!input_dialog_) input_dialog_ = std::make_unique<widgets::InputDialog>();
    input_dialog_->allow_empty = false;
    input_dialog_->input().set_placeholder_key("");
    input_dialog_->on_confirm = [this](const std::string& name) {
        const auto branch = std::exchange(pending_worktree_branch_, std::nullopt);
        const auto session = active_session();
        if (branch && session) request(um::GitCreateWorktree{state().window_id, *session, *branch, name});
    };
    input_dialog_->set_on_dismiss([this] { pending_worktree_branch_.reset(); });
    const WindowId window = state().window_id;
    const auto [x, y, w, h] = owner_rect(window);
    input_dialog_->show(window, x, y, w, h, std::string(i18n::t("dialog.new_worktree")), "");
}

// The flag picks the texts and also travels in the request, where it tells a worktree from a
// branch. The pair is stored before the dialog opens because both callbacks work on the field and
// not on the arguments. The session is read at the answer.
void GitPanel::show_delete_confirm(const std::string& name, bool is_worktree) {
    pending_delete_branch_ = std::pair{name, is_worktree};
    show_confirm(
        std::string(i18n::t(is_worktree ? "git.delete_worktree_title" : "git.delete_branch_title")),
        i18n::t_fmt1(is_worktree ? "git.delete_worktree_message" : "git.delete_branch_message", name),
        std::string(i18n::t(is_worktree ? "git_menu.delete_worktree" : "git_menu.delete_branch")), true,
        [this] {
            const auto pending = std::exchange(pending_delete_branch_, std::nullopt);
            const auto session = active_session();
            if (pending && session)
                request(um::GitDeleteBranch{state().window_id, *session, pending->first, pending->second});
        },
        [this] { pending_delete_branch_.reset(); });
}

// Remote and local names are separated first, then each group is passed through its own filter.
// The default target is chosen from the filtered remotes, so push_remote_names has to run before
// default_push_target.
void GitPanel::show_push_dialog(const std::string& branch) {
    push_local_branch_ = branch;
    std::vector<std::string> locals, remotes;
    if (const auto* tab = active_tab())
        for (const auto& b : tab->git_branches)
            (b.is_remote ? remotes : locals).push_back(b.name);
    locals = push_local_names(locals, branch);
    remotes = push_remote_names(remotes);
    const std::string target = default_push_target(remotes, branch);
    if (!push_dialog_) push_dialog_ = std::make_unique<PushDialog>();
    push_dialog_->on_confirm = [this](const PushChoice& choice) {
        const auto session = active_session();
        if (!session) return;
        if (!choice.needs_confirmation) {
            send_push(*session, choice);
            return;
        }
        // The session is stored with the choice, so the push goes to the session it was asked in,
        // even if another one becomes active before the answer. A push that needs no confirmation
        // has already returned above.
        pending_push_confirmation_ = std::pair{*session, choice};
        show_confirm(
            std::string(i18n::t("dialog.push.confirm_existing_title")),
            i18n::t_fmt2("dialog.push.confirm_existing_message", choice.local, choice.remote_ref),
            std::string(i18n::t("dialog.push")), true,
            [this] {
                if (auto pending = std::exchange(pending_push_confirmation_, std::nullopt))
                    send_push(pending->first, pending->second);
            },
            [this] { pending_push_confirmation_.reset(); });
    };
    const WindowId window = state().window_id;
    const auto [x, y, w, h] = owner_rect(window);
    push_dialog_->show(window, x, y, w, h, std::move(locals), branch, std::move(remotes), target);
    auto closing = push_dialog_->dialog().on_hide;
    push_dialog_->dialog().on_hide = [this, closing] {
        if (closing) closing();
        push_local_branch_.reset();
    };
}

void GitPanel::send_push(const core::SessionId& session, const PushChoice& c) {
    request(um::GitPush{state().window_id, session, c.all, c.force, c.force_with_lease, c.set_upstream,
                        c.tags, c.dry_run, c.remote, c.refspec});
}

// A card stays while the point is within its safe area or near its left edge, so that the pointer
// can cross from the row to the card. Otherwise the list is asked to hide it, and the flush
// carries this out at once instead of at the next mouse event.
void GitPanel::pointer_elsewhere(std::int32_t screen_x, std::int32_t screen_y) {
    auto& tip = history_list_.tip();
    if (!tip.data() || tip.contains_safe_screen_point(screen_x, screen_y) ||
        tip.near_left_edge(screen_x, screen_y))
        return;
    history_list_.schedule_tip_hide();
    flush_pending_tip(false);
}

// For moves, which do not say whether a button is held, the platform is asked. Press, release and
// leave pass the answer themselves.
void GitPanel::flush_pending_tip() {
    flush_pending_tip(::quarn::ui::platform::is_primary_mouse_button_down());
}

// Settles what the list asked for during an event, so it must run after the event was dispatched.
// A pressed button wins: the pending card is dropped and the open one hidden. Next comes a pending
// show, which also discards a hide request; moving from one row to the next can raise both, and
// the hide would otherwise close the new card later. A hide alone comes last. The tick runs in
// each case.
void GitPanel::flush_pending_tip(bool primary_button_down) {
    auto& tip = history_list_.tip();
    if (primary_button_down) {
        history_list_.clear_pending_tip();
        tip.hide();
    } else if (auto pending = history_list_.take_pending_tip()) {
        (void)history_list_.take_tip_hide_requested();
        tip.show(history_list_.state().window_id, history_list_.state().id, std::move(pending->data),
                 pending->anchor);
    } else if (history_list_.take_tip_hide_requested()) {
        tip.hide();
    }
    tip.tick();
}

// An answer may belong to a repository that has since been left for a nested one. After entering
// submodule B of A, an answer for A makes stack_after_answer return nullopt and is ignored here;
// applied, it would put A's rows under B's trail.
void GitPanel::apply_changed_files() {
    const auto* tab = active_tab();
    if (!tab) return;
    spdlog::info("[git-ui] applying changed-files event");
    const auto stack = stack_after_answer(repo_stack_, tab->git_repo_root, windows_paths());
    if (!stack) {
        spdlog::info("[git-ui] ignoring out-of-order parent repository response");
        return;
    }
    const auto root = tab->git_repo_root;
    auto entries = status_entries(tab->git_changed_files);
    set_repo_stack(*stack);
    set_repo_root(root);
    set_status_entries(std::move(entries));
    arrange_children();
}

// ---- actions -----------------------------------------------------------------------------------------

void GitPanel::handle_status_action(GitStatusAction action, const std::vector<std::string>& paths) {
    const auto session = active_session();
    switch (action) {
        case GitStatusAction::Stage: {
            // Filtered once, so that the lists and the request get the same paths. The rows move
            // before the request is posted and also without a session; `wanted` is moved from last
            // because set_lists still needs it.
            auto wanted = stageable_paths(lists(), paths);
            if (wanted.empty()) return;
            set_lists(stage_paths(lists(), staged_paths_, wanted));
            if (session) post_ui(um::GitPanelIntent{um::GitPanelStage{*session, std::move(wanted), true}});
            break;
        }
        case GitStatusAction::Unstage:
            set_lists(unstage_paths(lists(), staged_paths_, paths));
            if (session) post_ui(um::GitPanelIntent{um::GitPanelStage{*session, paths, false}});
            break;
        case GitStatusAction::Discard: {
            // A further discard while the question is open joins the list and returns, and the
            // callback reads the list only at the answer. Asking for [a] and then for [a, b] thus
            // gives one discard of a and b. Cancelling clears the list, so refused paths do not
            // turn up in the next question.
            add_pending_discards(pending_discard_paths_, paths);
            if (confirm_dialog_ && confirm_dialog_->is_open()) return;
            const WindowId window = state().window_id;
            show_confirm(
                std::string(i18n::t("git.discard_title")), std::string(i18n::t("git.discard_message")),
                std::string(i18n::t("git.discard_confirm")), true,
                [this, window] {
                    auto pending = std::exchange(pending_discard_paths_, {});
                    const auto s = active_session();
                    if (!pending.empty() && s)
                        post_ui(um::GitPanelIntent{um::GitPanelDiscard{window, *s, std::move(pending)}});
                },
                [this] { pending_discard_paths_.clear(); });
            break;
        }
        case GitStatusAction::EnterSubmodule:
            if (!paths.empty()) enter_submodule(paths.front());
            break;
        case GitStatusAction::Stash:
            if (session) post_ui(um::GitPanelIntent{um::GitPanelStashPush{*session, std::nullopt, paths}});
            break;
    }
    arrange_children();
}

void GitPanel::stage_all_changes() {
    // Collected before set_lists, since the rows leave the unstaged list there. An empty list
    // posts nothing.
    std::vector<std::string> paths;
    for (const auto& row : sections_.unstaged_list().items())
        paths.push_back(row.path);
    set_lists(stage_all(lists(), staged_paths_));
    if (const auto session = active_session(); session && !paths.empty())
        post_ui(um::GitPanelIntent{um::GitPanelStage{*session, std::move(paths), true}});
    arrange_children();
}

void GitPanel::unstage_all_changes() {
    // Copied before unstage_all empties the set; taken afterwards, the request would name no
    // paths.
    std::vector<std::string> paths(staged_paths_.begin(), staged_paths_.end());
    set_lists(unstage_all(lists(), staged_paths_));
    if (const auto session = active_session(); session && !paths.empty())
        post_ui(um::GitPanelIntent{um::GitPanelStage{*session, std::move(paths), false}});
    arrange_children();
}

// The box keeps the message until the server has made the commit (GitCommitted): a refused commit
// leaves it to be fixed and sent again.
void GitPanel::clear_sent_commit_message(const core::SessionId& session) {
    // Leaves the input box alone, which commit_made empties later. What goes out is a request to
    // drop the generated message held for the session, so that
    // apply_pending_generated_commit_message does not bring it back after the commit.
    post_ui(um::GitPanelIntent{um::GitPanelClearGenerated{session}});
}

// The box is emptied only if it still belongs to this commit: the same session is active and the
// text is unchanged. If the user typed on while the commit was being made, the new text stays. The
// empty text is posted too, which keeps the model's copy in step with the box.
void GitPanel::commit_made(const core::SessionId& session, const std::string& message) {
    if (active_session() != session || commit_input_.value() != message) return;
    commit_input_.set_value("");
    post_ui(um::GitPanelIntent{um::GitPanelCommitText{session, ""}});
    arrange_children();
    invalidate();
}

// On an attached HEAD the message goes out at once. On a detached one nothing is sent until a
// dialog is answered, so message, HEAD's hash and session are recorded together here; later edits
// to the box or a change of tab then do not alter what is committed.
void GitPanel::commit() {
    const std::string message = commit_input_.value();
    const auto session = active_session();
    if (blank(message) || !session) return;
    const auto* tab = active_tab();
    if (!tab || !tab->git_detached_head) {
        clear_sent_commit_message(*session);
        post_ui(um::GitPanelIntent{um::GitCommit{state().window_id, *session, message}});
        return;
    }
    // On a detached HEAD the user chooses where the commit goes; the server checks that HEAD is still
    // the one the message was written against.
    pending_detached_commit_ = PendingDetachedCommit{message, *tab->git_detached_head, *session};
    std::vector<std::string> branches;
    for (const auto& b : tab->git_branches)
        if (!b.is_remote) branches.push_back(b.name);
    if (!detached_dialog_) detached_dialog_ = std::make_unique<DetachedDialog>();
    detached_dialog_->on_action = [this](const DetachedAction& action) {
        // Taken out before the switch, so one question leads to one commit at most. Creating a
        // branch needs a second dialog, which gets its own copy because the field is empty by
        // then.
        const auto pending = std::exchange(pending_detached_commit_, std::nullopt);
        if (!pending) return;
        switch (action.kind) {
            case DetachedAction::Kind::MoveTo:
                send_pending_detached_commit(*pending, action.branch, false);
                break;
            case DetachedAction::Kind::Skip:
                send_pending_detached_commit(*pending, std::nullopt, false);
                break;
            case DetachedAction::Kind::CreateBranch:
                ask_detached_branch_name(*pending);
                break;
        }
    };
    detached_dialog_->on_cancel = [this] { pending_detached_commit_.reset(); };
    const WindowId window = state().window_id;
    const auto [x, y, w, h] = owner_rect(window);
    detached_dialog_->show(window, x, y, w, h, short_git_hash(*tab->git_detached_head), std::move(branches));
}

void GitPanel::ask_detached_branch_name(const PendingDetachedCommit& pending) {
    if (!input_dialog_) input_dialog_ = std::make_unique<widgets::InputDialog>();
    // `pending` is captured by value because the answer comes after this method and its caller's
    // local are gone. For a HEAD of `0123456789ab` the proposed name is `detached-01234567`.
    input_dialog_->on_confirm = [this, pending](const std::string& name) {
        send_pending_detached_commit(pending, name, true);
    };
    // Cancelling drops the commit: the message stays in the box.
    input_dialog_->set_on_dismiss([] {});
    const WindowId window = state().window_id;
    const auto [x, y, w, h] = owner_rect(window);
    input_dialog_->show(window, x, y, w, h, std::string(i18n::t("dialog.new_branch")),
                        "detached-" + short_git_hash(pending.detached_head));
}

// Three combinations arrive: a branch without creation, to move the commit to; no branch, to stay
// on the detached HEAD; and a name with `create_branch`, for a new one. The session is the
// recorded one, which need not be the active one any more.
void GitPanel::send_pending_detached_commit(const PendingDetachedCommit& pending,
                                            std::optional<std::string> target, bool create_branch) {
    clear_sent_commit_message(pending.session_id);
    post_ui(um::GitPanelIntent{um::GitCommit{state().window_id, pending.session_id, pending.message,
                                             pending.detached_head, std::move(target), create_branch}});
}

void GitPanel::translate_commit_message() {
    const std::string text = commit_input_.value();
    const auto session = active_session();
    if (blank(text) || !session) return;
    // The input's id goes out twice, as the component the text comes from and inside the request's
    // name, which for id 7 is `git-commit-input-7`.
    const std::uint64_t id = commit_input_.id();
    // No source file: the text is a commit message, not a selection from code.
    post_ui(um::TranslateEditorText{state().window_id, id, *session, "git-commit-input-" + std::to_string(id),
                                    text, ""});
}

// The shared input dialog is opened up to empty answers here, so allow_empty and the placeholder
// are put back on both ways out. ask_detached_branch_name does not set allow_empty itself and
// depends on that.
void GitPanel::stash_all() {
    const auto session = active_session();
    if (!session) return;
    if (!input_dialog_) input_dialog_ = std::make_unique<widgets::InputDialog>();
    const auto* tab = active_tab();
    const std::size_t changed = tab ? tab->git_changed_files.size() : 0;
    const std::string title = std::string(i18n::t("git.stash_dialog_title")) + " \u00b7 " +
                              i18n::t_fmt1("git.stash_dialog_subtitle", std::to_string(changed));
    input_dialog_->allow_empty = true;
    input_dialog_->input().set_placeholder_key("git.stash_message_placeholder");
    const core::SessionId id = *session;
    // Blank text becomes no message rather than an empty one. The session id was captured when the
    // dialog opened, so the stash goes to the session whose changed files were counted in the
    // title.
    input_dialog_->on_confirm = [this, id](const std::string& text) {
        input_dialog_->allow_empty = false;
        input_dialog_->input().set_placeholder_key("");
        std::optional<std::string> message;
        if (!blank(text)) message = text;
        if (active_session()) post_ui(um::GitPanelIntent{um::GitPanelStashPush{id, std::move(message), {}}});
    };
    input_dialog_->set_on_dismiss([this] {
        input_dialog_->allow_empty = false;
        input_dialog_->input().set_placeholder_key("");
    });
    const WindowId window = state().window_id;
    const auto [x, y, w, h] = owner_rect(window);
    input_dialog_->show(window, x, y, w, h, title, "");
}

// Applying keeps the stash and is sent at once; popping and dropping remove it and therefore ask
// first. The question is stored as 0 for pop or 1 for drop, next to the stash's index, and read
// back in the callback. Only the drop is shown as dangerous, since a pop puts the changes into the
// working tree.
void GitPanel::stash_action(StashButton button, std::uint32_t stash) {
    const auto session = active_session();
    if (!session) return;
    const WindowId window = state().window_id;
    if (button == StashButton::Apply) {
        post_ui(um::GitPanelIntent{um::GitApplyStash{window, *session, stash}});
        return;
    }
    const bool pop = button == StashButton::Pop;
    pending_stash_action_ = std::pair{static_cast<std::uint8_t>(pop ? 0 : 1), stash};
    const std::string n = std::to_string(stash);
    show_confirm(
        std::string(i18n::t(pop ? "git.stash_pop_title" : "git.stash_drop_title")),
        i18n::t_fmt1(pop ? "git.stash_pop_message" : "git.stash_drop_message", n),
        std::string(i18n::t(pop ? "git_menu.stash_pop" : "git_menu.stash_drop")), !pop,
        [this, window] {
            const auto pending = std::exchange(pending_stash_action_, std::nullopt);
            const auto s = active_session();
            if (!pending || !s) return;
            if (pending->first == 0)
                post_ui(um::GitPanelIntent{um::GitPopStash{window, *s, pending->second}});
            else
                post_ui(um::GitPanelIntent{um::GitDropStash{window, *s, pending->second}});
        },
        [this] { pending_stash_action_.reset(); });
}

// Without a file the stash's first one is opened. A stash that is no longer in the tab, or that
// lists no files, opens nothing. The revision is written as git does: index 2 gives `stash@{2}`.
void GitPanel::open_stash_diff(std::uint32_t stash, const std::optional<std::string>& file) {
    const auto session = active_session();
    if (!session) return;
    std::optional<std::string> path = file;
    if (!path) {
        const auto* tab = active_tab();
        if (!tab) return;
        const auto entry = std::find_if(tab->git_stashes.begin(), tab->git_stashes.end(),
                                        [&](const core::GitStashEntry& e) { return e.index == stash; });
        if (entry == tab->git_stashes.end() || entry->files.empty()) return;
        path = entry->files.front().file;
    }
    post_ui(um::GitPanelIntent{
        um::GitPanelOpenFile{*session, *path, "stash@{" + std::to_string(stash) + "}", false, false}});
}

// `staged` says which list was clicked, and the status is looked up in that list, as a file can
// appear in both. A submodule among the changes is entered instead of opened; this happens before
// the session check because switch_repo_stack makes its own.
void GitPanel::open_file(const std::string& path, bool staged) {
    auto& list = staged ? sections_.staged_list() : sections_.unstaged_list();
    if (!staged) {
        const auto& items = list.items();
        const auto row =
            std::find_if(items.begin(), items.end(), [&](const GitStatusItem& i) { return i.path == path; });
        if (row != items.end() && row->is_submodule) {
            enter_submodule(path);
            return;
        }
    }
    const auto session = active_session();
    if (!session) return;
    const bool conflict = list.file_status(path) == GitFileStatus::Conflict;
    post_ui(um::GitPanelIntent{um::GitPanelOpenFile{*session, path, std::nullopt, staged, conflict}});
}

// One dialog serves the panel's confirmations, so on_result is replaced at each call. An answer
// runs one of the two callbacks without testing it, so neither may be empty.
void GitPanel::show_confirm(std::string title, std::string message, std::string confirm, bool danger,
                            std::function<void()> on_confirm, std::function<void()> on_cancel) {
    if (!confirm_dialog_) confirm_dialog_ = std::make_unique<widgets::ConfirmDialog>();
    confirm_dialog_->on_result = [on_confirm = std::move(on_confirm),
                                  on_cancel = std::move(on_cancel)](bool yes) {
        if (yes)
            on_confirm();
        else
            on_cancel();
    };
    const WindowId window = state().window_id;
    const auto [x, y, w, h] = owner_rect(window);
    confirm_dialog_->show(window, x, y, w, h, std::move(title), std::move(message), std::move(confirm),
                          std::string(i18n::t("dialog.cancel")), danger);
}

// ---- the commit box's AI message ---------------------------------------------------------------------

void GitPanel::on_ai_button() {
    // The button toggles: while a message is being generated, a click ends that state and sends no
    // request.
    if (commit_input_.ai_generating()) {
        commit_input_.stop_ai_generation();
        return;
    }
    commit_input_.start_ai_generation();
    invalidate();
    if (const auto session = active_session(); session && ui::model().client)
        post_ui(um::GitPanelIntent{um::GitGenerateCommitMessage{state().window_id, *session}});
}

// Returns whether the tab held a message or an error; false tells handle_event that there was
// nothing to apply. Both are copied before the clear is posted, because clearing may change the
// tab. If both are there, the message wins.
bool GitPanel::apply_pending_generated_commit_message(bool animate) {
    const auto* tab = active_tab();
    const auto session = active_session();
    if (!tab || !session) return false;
    const auto message = tab->git_generated_message;
    const bool had_error = tab->git_generation_error.has_value();
    if (message || had_error) post_ui(um::GitPanelIntent{um::GitPanelClearGenerated{*session}});
    if (!message) {
        if (!had_error) return false;
        if (commit_input_.ai_generating()) commit_input_.stop_ai_generation();
        return true;
    }
    // Typing out needs the generating state, so the state is left on here. When the text is set
    // whole instead, as with `animate` false, a state still on is ended by hand.
    if (animate && commit_input_.ai_generating()) {
        commit_input_.type_out(*message, std::chrono::steady_clock::now());
    } else {
        commit_input_.set_value(*message);
        if (commit_input_.ai_generating()) commit_input_.stop_ai_generation();
    }
    return true;
}

// Arranges the panel anew when the box reports a change, because the box's height decides where
// everything below it begins. The result passes on the box's next deadline.
std::optional<TimePoint> GitPanel::tick(TimePoint now) {
    if (commit_input_.tick(now)) arrange_children();
    return commit_input_.typing_deadline(now);
}

// ---- geometry ----------------------------------------------------------------------------------------

GitPanelGeometry GitPanel::geometry() const {
    // The two trails share one strip, so the path row counts once whichever of them is visible.
    const bool path_row = main_breadcrumbs_visible_ || repo_breadcrumbs_.visible();
    return git_panel_geometry(frame(), path_row, commit_input_.height(), split_percent_);
}

// Keeps the split as a percentage, not as a position, so the proportion survives a resize. Without
// height to divide, split_from_y gives no value and the old split stays.
void GitPanel::update_split_from_y(std::int32_t y) {
    if (const auto percent = split_from_y(geometry(), y)) {
        split_percent_ = *percent;
        arrange_children();
        invalidate();
    }
}

// Lays out what is below the path row; the two trails are placed elsewhere, in arrange and in the
// methods that show or hide them. The header counts are refreshed first, so callers that have just
// replaced rows need not do it.
void GitPanel::arrange_children() {
    sections_.sync_header_counts();
    const GitPanelGeometry g = geometry();
    commit_input_.arrange(g.commit_box);
    sections_.arrange(g.sections);
    splitter_.arrange(g.splitter);
    const Rect h = g.history;
    history_header_.arrange(Rect{h.x, h.y, h.w, std::min(h.h, kHistoryHeaderHeight)});
    // In a low panel the header is cut to the height that is left, and the area below it stops at
    // 0.
    const Rect below{h.x, h.y + kHistoryHeaderHeight, h.w, std::max(h.h - kHistoryHeaderHeight, 0)};
    // The branch pane stands in for the history while it is open.
    history_list_.set_visible(!branch_pane_visible_);
    branch_pane_.set_visible(branch_pane_visible_);
    // The hidden one of the two gets an empty rectangle, so it keeps no area from an earlier
    // layout under the one that is shown.
    history_list_.arrange(branch_pane_visible_ ? Rect{} : below);
    branch_pane_.arrange(branch_pane_visible_ ? below : Rect{});
    invalidate();
}

// A hidden or empty panel hands its children empty rectangles and stops, so none keeps an old
// area. Otherwise the path rows are placed here, because arrange_children does not touch them.
void GitPanel::arrange(const Rect& rect) {
    set_frame(rect);
    if (!visible() || rect.is_empty()) {
        for (UIComponent* c : child_ptrs())
            c->arrange(Rect{});
        return;
    }
    breadcrumbs_.set_visible(main_breadcrumbs_visible_);
    breadcrumbs_.arrange(main_breadcrumbs_visible_ ? Rect{rect.x, rect.y, rect.w, kPathRowHeight} : Rect{});
    repo_breadcrumbs_.arrange(repo_breadcrumbs_.visible() ? Rect{rect.x, rect.y, rect.w, kPathRowHeight}
                                                          : Rect{});
    arrange_children();
}

// Returns at most one drag per call: the first list that has one ends the search, and the lists
// after it are not asked.
std::optional<sidebar::FileDragInfo> GitPanel::take_pending_file_drag() {
    if (auto d = sections_.staged_list().take_pending_file_drag()) return d;
    if (auto d = sections_.unstaged_list().take_pending_file_drag()) return d;
    if (auto d = sections_.stash_list().take_pending_file_drag()) return d;
    if (auto d = history_list_.take_pending_file_drag()) return d;
    return sections_.submodule_list().take_pending_file_drag();
}

// ---- component ---------------------------------------------------------------------------------------

void GitPanel::register_children() {
    // The children are registered first, then some of them register their own, and last the
    // callbacks are bound. The callbacks capture `this`, so the panel must stay at its address as
    // long as its children can call it.
    for (UIComponent* c :
         std::initializer_list<UIComponent*>{&breadcrumbs_, &repo_breadcrumbs_, &commit_input_, &sections_,
                                             &splitter_, &history_header_, &history_list_, &branch_pane_})
        register_child(c);
    breadcrumbs_.register_children();
    commit_input_.register_children();
    sections_.register_children();
    history_header_.register_children();
    history_list_.register_children();
    branch_pane_.register_children();

    history_header_.branch_selector().on_click = [this] { toggle_branch_pane(); };
    branch_pane_.on_dismiss = [this] { close_branch_pane(); };
    branch_pane_.on_branch_click = [this](const std::string& name, bool remote) {
        branch_click(name, remote);
    };
    branch_pane_.on_checkout_ref = [this](const std::string& ref, bool tag) {
        show_checkout_dialog(ref, tag);
    };
    branch_pane_.on_new_branch = [this](const std::string& name) { show_create_branch_dialog(name); };
    branch_pane_.on_new_worktree = [this](const std::string& name) { show_new_worktree_dialog(name); };
    branch_pane_.on_delete_branch = [this](const std::string& name, bool worktree) {
        show_delete_confirm(name, worktree);
    };
    branch_pane_.on_merge = [this](const std::string& name) {
        if (const auto s = active_session()) request(um::GitMerge{state().window_id, *s, name});
    };
    branch_pane_.on_view_history = [this](const std::string& name) { view_branch_history(name); };
    branch_pane_.on_push = [this](const std::string& name) { show_push_dialog(name); };

    history_header_.on_exit_file_history = [this] { exit_file_history(); };
    // The header's buttons are logged with their session: a network action can take long, and its
    // result arrives much later.
    history_header_.on_fetch = [this] {
        const auto s = active_session();
        spdlog::info("[git-ui] fetch clicked session_id={}", s ? s->to_string() : "none");
        if (s) request(um::GitFetch{state().window_id, *s});
    };
    history_header_.on_pull = [this] {
        const auto s = active_session();
        spdlog::info("[git-ui] pull clicked session_id={}", s ? s->to_string() : "none");
        if (s) request(um::GitPull{state().window_id, *s});
    };
    history_header_.on_push = [this] {
        const auto s = active_session();
        spdlog::info("[git-ui] push clicked session_id={}", s ? s->to_string() : "none");
        if (s) request(um::GitPush{state().window_id, *s});
    };
    history_list_.on_selection_changed = [](const std::optional<std::string>&) {};
    // File rows belong to the expanded commit, so its hash is the revision the file is opened at.
    // With no commit expanded the click does nothing.
    history_list_.on_file_click = [this](const std::string& path) {
        const auto s = active_session();
        if (s && history_list_.expanded_hash())
            post_ui(um::GitPanelIntent{
                um::GitPanelOpenFile{*s, path, history_list_.expanded_hash(), false, false}});
    };
    history_list_.on_load_commit_files = [this](const std::string& hash) {
        if (const auto s = active_session()) request(um::GitLoadCommitFiles{state().window_id, *s, hash});
    };
    history_list_.on_load_more = [this](const std::string& hash) { load_more_history(hash); };
    // The card's translation is answered to the list, which fills it in.
    history_list_.tip().on_translate = [this](const std::string& hash, const std::string& message) {
        const auto session = active_session();
        if (!session) return;
        post_ui(um::TranslateEditorText{state().window_id, history_list_.state().id, *session, hash, message,
                                        ""});
    };
    history_list_.on_file_action = [this](const HistoryFileAction& action) { history_file_action(action); };
    history_list_.on_checkout_commit = [this](const std::string& ref) {
        if (const auto s = active_session()) request(um::GitCheckout{state().window_id, *s, ref});
    };
    history_list_.on_view_file_history = [this](const std::string& path) { view_file_history(path); };
    history_list_.on_new_branch = [this](const std::string& ref) { show_create_branch_dialog(ref); };

    // Ctrl with either Enter key commits and consumes the key, so it is not handled further as
    // text input. Other keys bubble on.
    commit_input_.key_down_handler = [this](const fw::KeyEvent& e) {
        const bool enter = e.key.key == fw::Key::Enter || e.key.key == fw::Key::NumpadEnter;
        if (!enter || !e.modifiers.ctrl()) return EventResult::Bubble;
        commit();
        return EventResult::Consume;
    };
    commit_input_.on_ai_click = [this] { on_ai_button(); };
    commit_input_.on_translate_click = [this] { translate_commit_message(); };
    commit_input_.on_height_change = [this] { arrange_children(); };
    // Each edit is posted with the session it belongs to; without a session it stays in the box
    // alone.
    commit_input_.on_text_change = [this] {
        if (const auto session = active_session())
            post_ui(um::GitPanelIntent{um::GitPanelCommitText{*session, commit_input_.value()}});
    };

    auto& staged_header = sections_.staged_header();
    auto& changes_header = sections_.changes_header();
    staged_header.on_toggle = [this] { arrange_children(); };
    staged_header.on_action = [this] { unstage_all_changes(); };
    staged_header.on_commit = [this] { commit(); };
    changes_header.on_toggle = [this] { arrange_children(); };
    changes_header.on_action = [this] { stage_all_changes(); };
    changes_header.on_extra_action = [this] { stash_all(); };
    sections_.stashes_header().on_toggle = [this] { arrange_children(); };
    sections_.submodules_header().on_toggle = [this] { arrange_children(); };

    // `staged` is captured by value, as the loop variable is gone when a click arrives. It must
    // match the list, because open_file uses it to look up the row.
    for (const bool staged : {true, false}) {
        auto& list = staged ? sections_.staged_list() : sections_.unstaged_list();
        list.on_file_click = [this, staged](const std::string& path) { open_file(path, staged); };
        list.on_action = [this](GitStatusAction action, std::vector<std::string> paths) {
            handle_status_action(action, paths);
        };
        list.on_view_file_history = [this](const std::string& path) { view_file_history(path); };
    }
    auto& stashes = sections_.stash_list();
    stashes.on_stash_action = [this](StashButton b, std::uint32_t n) { stash_action(b, n); };
    stashes.on_file_click = [this](std::uint32_t n, const std::string& path) { open_stash_diff(n, path); };
    stashes.on_view_diff = [this](std::uint32_t n) { open_stash_diff(n, std::nullopt); };
    stashes.on_toggle = [this] { arrange_children(); };
    sections_.submodule_list().on_submodule_click = [this](const std::string& path) {
        enter_submodule(path);
    };
    // Going back cuts the stack after the chosen entry: index 0 of [A, B, C] gives [A], index 1
    // gives [A, B]. The bound is checked because moving an iterator past the end is undefined.
    repo_breadcrumbs_.on_select = [this](std::size_t index) {
        if (index >= repo_stack_.size()) return;
        switch_repo_stack(std::vector<std::string>(repo_stack_.begin(), repo_stack_.begin() + index + 1));
    };
}

void GitPanel::handle_event(UIEvent& e) {
    const bool has_tab = active_tab() != nullptr;
    // Several branches below, and apply methods they call, use the tab without testing it. An
    // event that reads the tab therefore has to be listed here too. Without a tab these events
    // return unconsumed.
    const bool git_data =
        holds<model_event::GitFilesChanged>(e.what) || holds<model_event::GitStashesChanged>(e.what) ||
        holds<model_event::GitSubmodulesChanged>(e.what) || holds<model_event::GitHistoryChanged>(e.what) ||
        holds<model_event::GitCommitFilesChanged>(e.what) || holds<model_event::GitBranchesChanged>(e.what);
    if (git_data && !has_tab) return;
    if (holds<model_event::GitFilesChanged>(e.what)) {
        apply_changed_files();
        e.consumed = true;
        return;
    }
    if (holds<model_event::GitHistoryChanged>(e.what)) {
        // Cleared before the rows are added, so that the list can ask for another page from its
        // new end.
        requested_page_.reset();
        apply_history();
        e.consumed = true;
        return;
    }
    if (holds<model_event::GitCommitFilesChanged>(e.what)) {
        apply_commit_files();
        e.consumed = true;
        return;
    }
    if (holds<model_event::GitBranchesChanged>(e.what)) {
        apply_branches();
        e.consumed = true;
        return;
    }
    if (holds<model_event::GitStashesChanged>(e.what)) {
        set_stashes(active_tab()->git_stashes);
        arrange_children();
        e.consumed = true;
        return;
    }
    if (holds<model_event::GitSubmodulesChanged>(e.what)) {
        set_submodules(active_tab()->git_submodules);
        arrange_children();
        e.consumed = true;
        return;
    }
    if (const auto* made = get_if<model_event::GitCommitted>(e)) {
        commit_made(made->session, made->message);
        e.consumed = true;
        return;
    }
    if (const auto* ready = get_if<model_event::GitCommitMessageReady>(e)) {
        // A panel that is hidden or shows another session leaves the result in the tab. If there
        // was nothing to apply, the generating state is ended here, since no text will come to end
        // it.
        if (visible() && active_session() == ready->session) {
            if (!apply_pending_generated_commit_message(true) && commit_input_.ai_generating())
                commit_input_.stop_ai_generation();
        }
        e.consumed = true;
        return;
    }
    UIComponent::handle_event(e);
}

void GitPanel::save_state(fw::SessionPersistState& s) {
    s.set(std::string(kCommitMessageKey), boost::json::value(commit_input_.value()));
    UIComponent::save_state(s);
}

void GitPanel::restore_state(const fw::SessionPersistState& s) {
    // The stack is cleared first and rebuilt from the tab's root, so no nested trail survives a
    // restore. The saved message is put back even without a tab.
    set_repo_stack({});
    if (const auto* v = s.get(kCommitMessageKey); v && v->is_string())
        commit_input_.set_value(std::string_view(v->as_string()));
    if (const auto* tab = active_tab()) {
        std::string path = tab->explorer_path;
        // The explorer's path is preferred; when it is empty, the path the session is viewing or
        // working in takes its place.
        if (path.empty())
            if (const auto session = active_session())
                path = ui::model().session_viewing_or_working_path(*session);
        breadcrumbs_.set_path(path);
        set_repo_root(tab->git_repo_root);
        if (tab->git_repo_root) set_repo_stack({*tab->git_repo_root});
        set_status_entries(status_entries(tab->git_changed_files));
        set_stashes(tab->git_stashes);
        set_submodules(tab->git_submodules);
        set_selected_diff_file(tab->git_diff_path);
        // The commits come before their files, which are attached to them by hash. apply_history
        // has its tab here because of the surrounding test.
        apply_history();
        apply_commit_files();
        apply_branches();
    }
    arrange_children();
    UIComponent::restore_state(s);
}

// ---- painting and the mouse --------------------------------------------------------------------------

void GitPanel::paint(DrawContext& ctx) {
    const Rect f = frame();
    // Nothing is drawn, but the damage is taken from the children and the panel, so that none of
    // it stays pending for an area that cannot be painted.
    if (!visible() || f.w <= 0 || f.h <= 0) {
        for (UIComponent* c : child_ptrs())
            (void)c->take_damage();
        (void)take_damage();
        return;
    }
    const ThemeColors& c = colors();
    ctx.push_clip(f);
    if (main_breadcrumbs_visible_)
        breadcrumbs_.paint(ctx);
    else if (repo_breadcrumbs_.visible())
        repo_breadcrumbs_.paint(ctx);
    const GitPanelGeometry g = geometry();
    const std::int32_t line_y = g.commit_area.y + g.commit_area.h - 1;
    ctx.draw_line(g.body.x, line_y, g.body.x + g.body.w, line_y, c.border_subtle);
    commit_input_.paint(ctx);
    sections_.paint(ctx);
    const Rect s = g.splitter;
    ctx.draw_line(s.x, s.y, s.x + s.w, s.y, c.border_subtle);
    ctx.draw_line(s.x, s.y + 3, s.x + s.w, s.y + 3, c.border);
    ctx.draw_line(s.x, s.y + 5, s.x + s.w, s.y + 5, c.border_subtle);
    history_header_.paint(ctx);
    // One of the two is drawn, as they share the same area. The damage of the other is taken and
    // dropped, as for a hidden panel.
    if (branch_pane_visible_) {
        branch_pane_.paint(ctx);
        (void)history_list_.take_damage();
    } else {
        history_list_.paint(ctx);
        (void)branch_pane_.take_damage();
    }
    (void)splitter_.take_damage();
    ctx.pop_clip();
    (void)take_damage();
}

EventResult GitPanel::on_mouse_down(const MouseEvent& e) {
    if (!usable()) return EventResult::Bubble;
    const Rect s = geometry().splitter;
    // The splitter is tested before the children, and by height alone since it spans the panel's
    // width. From this press until the release, on_mouse_move and on_mouse_up serve the drag
    // before anything else. The split follows the pointer from the press on, not from the first
    // move.
    if (e.button == MouseButton::left() && e.y >= s.y && e.y < s.y + kSplitterHeight) {
        splitter_dragging_ = true;
        (void)splitter_.on_mouse_down(e);
        set_dragged(true);
        update_split_from_y(e.y);
        return EventResult::Consume;
    }
    // The pane acts on the press and closes: its release must not reach what lies under it.
    branch_pane_captured_ = false;
    if (branch_pane_visible_ && branch_pane_.hit_test(e.x, e.y)) {
        // Recorded before the pane sees the press, because handling it can close the pane and
        // clear the visible flag. Other buttons do not capture.
        branch_pane_captured_ = e.button == MouseButton::left();
        (void)branch_pane_.on_mouse_down(e);
        flush_pending_tip(e.button == MouseButton::left());
        return EventResult::Consume;
    }
    const auto r = UIComponent::on_mouse_down(e);
    // Runs after the children so that requests raised by this press are settled now. A left press
    // closes the commit card; other buttons let a pending show or hide go ahead.
    flush_pending_tip(e.button == MouseButton::left());
    return r;
}

EventResult GitPanel::on_mouse_move(const MouseEvent& e) {
    if (!usable()) return EventResult::Bubble;
    if (splitter_dragging_) {
        update_split_from_y(e.y);
        splitter_.apply_cursor();
        return EventResult::Consume;
    }
    // A release that went elsewhere (a drag in the filter's text) ends the capture too.
    if (branch_pane_captured_ && !::quarn::ui::platform::is_primary_mouse_button_down())
        branch_pane_captured_ = false;
    if (branch_pane_captured_) {
        // A captured move reaches the pane only while it is still open. It is consumed either way,
        // so the history list now lying there does not react to it.
        if (branch_pane_visible_) (void)branch_pane_.on_mouse_move(e);
        return EventResult::Consume;
    }
    const auto r = UIComponent::on_mouse_move(e);
    flush_pending_tip();
    return r;
}

EventResult GitPanel::on_mouse_up(const MouseEvent& e) {
    if (!usable()) return EventResult::Bubble;
    if (splitter_dragging_) {
        splitter_dragging_ = false;
        set_dragged(false);
        (void)splitter_.on_mouse_up(e);
        return EventResult::Consume;
    }
    // exchange ends the capture whether or not the pane is still open; left set, it would swallow
    // the next moves as well.
    if (std::exchange(branch_pane_captured_, false)) {
        if (branch_pane_visible_) (void)branch_pane_.on_mouse_up(e);
        flush_pending_tip(false);
        return EventResult::Consume;
    }
    const auto r = UIComponent::on_mouse_up(e);
    flush_pending_tip(false);
    return r;
}

void GitPanel::on_mouse_leave() {
    splitter_dragging_ = false;
    UIComponent::on_mouse_leave();
    // The children learn of the leave first, so a hide that the list asks for is carried out in
    // the same call.
    flush_pending_tip(false);
}

}  // namespace quarn::app::ui::git
