#pragma once
// The git panes the content panel shows beside the terminal: the diff view, the rebase view and the
// merge-conflict view. The rebase and conflict views are stand-in bodies: the state and operations the
// panel uses, and its callbacks.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "app/ui/framework.hpp"
#include "app/ui/git/diff_view/diff_view.hpp"
#include "app/ui/stand_in_pane.hpp"
#include "core/records/git.hpp"

namespace quarn::app::ui::git {

// What the server reports about a running rebase or a merge conflict.
struct RebaseConflictContent {
    std::string path;
    std::string base;
    std::string ours;
    std::string theirs;
    std::optional<std::string> error;
};
struct RebaseAiResolution {
    std::uint64_t run = 0;
    bool done = false;
    std::optional<std::string> message;  // what the flow reports once applied
};
struct RebaseOtherUpdate {};
using RebaseServerUpdate = std::variant<RebaseConflictContent, RebaseAiResolution, RebaseOtherUpdate>;

class RebaseView : public StandInPane {
public:
    RebaseView() : StandInPane("Rebase") {}

    // A new flow rebasing `branch` onto `onto`.
    void start_flow(std::string branch, std::string onto) {
        flow_branch = std::move(branch);
        flow_onto = std::move(onto);
        conflict_file.reset();
        in_progress = true;
    }
    // A flow in merge-conflict mode with this one file.
    void start_conflict_flow(const RebaseConflictContent& content) {
        conflict_file = content.path;
        conflict_contents = {content.base, content.ours, content.theirs};
    }
    // The flow's message for the status bar, if it has one.
    std::optional<std::string> apply_ai_event(const RebaseAiResolution& update) {
        ++ai_events;
        return update.message;
    }
    void abort_if_in_progress() {
        if (in_progress) ++aborts;
        in_progress = false;
    }

    std::function<void()> on_close;
    std::string flow_branch;
    std::string flow_onto;
    std::optional<std::string> conflict_file;
    std::vector<std::string> conflict_contents;
    int aborts = 0;
    int ai_events = 0;
    bool in_progress = false;
};

class GitConflictView : public StandInPane {
public:
    GitConflictView() : StandInPane("Conflict") {}

    std::function<void()> on_close;
    std::function<void()> on_split_toggle;
    std::optional<std::string> file_path;
    bool split = true;
};

}  // namespace quarn::app::ui::git
