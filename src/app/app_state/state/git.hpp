#pragma once
// The git panel's requests and the rules that decide whether a git answer still applies: repository
// roots compared after normalising, and answers about a parent repository recognised as stale.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "app/app_state/messages.hpp"
#include "core/protocol/git_branch_messages.hpp"

namespace quarn::app::app_state {

class AppState;

// What to check out; `GitCheckoutOptions::new_(ref)` is a plain checkout of that reference.
struct GitCheckoutOptions {
    std::string ref_;
    std::string branch_name;  // empty unless a branch is created
    bool create_branch = false;
    bool track = false;
    bool force = false;
    bool merge = false;

    static GitCheckoutOptions new_(std::string ref) { return GitCheckoutOptions{std::move(ref)}; }
};

struct GitPushOptions {
    std::string remote;
    std::string branch;
    bool push_all = false;
    bool force = false;
    bool force_with_lease = false;
    bool set_upstream = false;
    bool tags = false;
    bool dry_run = false;
};

// Applies a rebase answer to the window's flow and tells the window what it did: the flow of the
// answer's session takes it while open; a conflicted file's versions without such a flow open one of
// their own (state/rebase/rebase_actions.cpp).
UiEvents apply_rebase_answer(AppState& state, WindowId window, RebaseServerUpdate update);

// '\' becomes '/', a drive letter path is lower-cased, trailing '/' go (except for "/" itself).
std::string normalized_git_repo_path(std::string_view path);
// The response names a proper parent folder of the tab's repository: an answer asked for before the
// session moved into a nested repository.
bool is_stale_parent_git_response(const std::optional<std::string>& tab_root,
                                  const std::optional<std::string>& response_root);
// Whether `path` is the repository folder `root` or lies below it.
bool within_git_repo(std::string_view root, std::string_view path);

}  // namespace quarn::app::app_state
