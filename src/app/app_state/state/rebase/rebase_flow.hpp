#pragma once
// The model of one interactive rebase, or of one conflicted file resolved outside a rebase: the todo
// list, the phase, one three-way merge per conflicted file with its resolutions, the write-backs and
// the AI runs. It turns the user's acts into requests and the server's answers into phase changes.
// The model keeps one per window (AppState::rebase_flows); views read it and post RebaseIntents.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "app/app_state/state/rebase/rebase_intent.hpp"
#include "app/text/diff/diff3.hpp"
#include "core/protocol/git_branch_messages.hpp"
#include "core/records/git.hpp"
#include "ui/window_id.hpp"

namespace quarn::app::app_state::rebase {

namespace diff3 = ::quarn::app::text::diff3;

std::string_view action_id(RebaseAction action);
// Unknown ids (and "pick") are Pick.
RebaseAction action_from_id(std::string_view id);
// The translated label ("Pick", ...).
std::string_view action_label(RebaseAction action);

struct CommitItem {
    std::string hash;
    std::string message;
    std::string author;
    std::string date;
    RebaseAction action = RebaseAction::Pick;
    bool operator==(const CommitItem&) const = default;
};

struct ThreeWay {
    Lines base;
    Lines ours;
    Lines theirs;
};

struct MergeSession {
    // Which merge this is, unique in the process: views keep their own state of a file's hunks
    // beside it, and drop it once the flow has replaced the merge.
    std::uint64_t serial = 0;
    std::optional<std::size_t> ai_file_hunk;
    std::optional<std::size_t> ai_single_hunk;
    bool ai_file_busy = false;
    std::vector<diff3::Chunk> chunks;
    std::optional<Resolution> whole_file;
    std::optional<ThreeWay> three_way;
    std::map<std::size_t, Resolution> resolutions;  // by chunk index
    // The user's resolutions that AI answers replaced, the latest last: each comes back with one undo.
    std::vector<std::pair<std::size_t, Resolution>> replaced;
    // How the file on disk ends its lines, so that the write-back keeps it.
    bool crlf = false;
    bool final_break = true;

    static MergeSession empty() { return {}; }
    std::vector<std::size_t> conflict_indexes() const { return diff3::conflict_indexes(chunks); }
    bool all_resolved() const;
    // The file's lines as resolved so far: unresolved conflicts contribute nothing.
    Lines final_lines() const;
    // The bytes written back for `lines`, with the file's own line ending and final break.
    std::string join(const Lines& lines) const;
};

enum class Phase : std::uint8_t { Edit = 0, Applying = 1, Conflict = 2, Done = 3 };

struct HunkResolution {
    std::string note;
    float confidence = 0;
    std::uint8_t kind = 2;  // 0 kept target, 1 took incoming, 2 merged
    bool operator==(const HunkResolution&) const = default;
};

struct AiFileSummary {
    std::string path;
    std::string note;
    std::vector<HunkResolution> hunks;
    std::uint64_t hunk_count = 0;
    float avg_confidence = 0;
};

struct AiAllState {
    std::vector<std::string> done_files;
    std::optional<std::string> current_file;
    std::optional<std::vector<AiFileSummary>> summaries;
    std::uint64_t total_files = 0;
    bool running = false;
};

// Everything the flow sends.
using RebaseRequest = std::variant<core::protocol::GitRebaseStart, core::protocol::GitRebaseApply,
                                   core::protocol::GitRebaseConflictContent, core::protocol::GitRebaseResolve,
                                   core::protocol::GitRebaseContinue, core::protocol::GitRebaseSkip,
                                   core::protocol::GitRebaseAbort, core::protocol::GitRebaseAiResolve,
                                   core::protocol::GitRebaseAiResolveCancel>;

// Where the flow's requests go: the window's active session and the server connection.
class RebaseSink {
public:
    virtual ~RebaseSink() = default;
    // The window's active terminal session; none drops every request.
    virtual std::optional<core::SessionId> active_session(::quarn::ui::WindowId window) const = 0;
    // Sends, or drops silently without a server connection.
    virtual void send(RebaseRequest request) = 0;
};

// What an answer did that the view shows: status-bar errors in order, and whether the view closes.
struct AnswerOutcome {
    std::vector<std::string> errors;
    bool close = false;
    bool changed = false;
};

// Lock files, generated code and minified bundles: resolved wholesale with one side.
bool is_auto_resolvable(std::string_view path);
// Commits the todo list produces: Pick and Edit, and Squash or Fixup only as the first entry.
std::uint64_t compute_apply_steps(const std::vector<CommitItem>& commits);
// The four preset keys of the AI guidance.
std::vector<std::string_view> ai_presets();

class RebaseFlow {
public:
    RebaseFlow(std::string branch, std::string onto, ::quarn::ui::WindowId window,
               std::shared_ptr<RebaseSink> sink);
    // A flow over one conflicted file outside a rebase: phase Conflict, the path selected.
    static std::unique_ptr<RebaseFlow> for_conflicted_file(const std::string& path,
                                                           ::quarn::ui::WindowId window,
                                                           std::shared_ptr<RebaseSink> sink);

    // The path's merge, made empty when there is none yet.
    MergeSession& session(const std::string& path);
    // The path's merge as views read it: an empty one when there is none. The selected file always has
    // its own.
    const MergeSession& session(const std::string& path) const;
    const MergeSession* find_session(const std::string& path) const;
    const CommitItem* side_tip_data(std::string_view hash) const;
    std::optional<std::string> next_unresolved_manual() const;
    bool all_conflicts_resolved() const;
    std::vector<std::size_t> unresolved_hunks_of(const std::string& path) const;
    // (target label, incoming label).
    std::pair<std::string, std::string> side_labels() const;

    void set_side_commit_meta(const std::optional<core::GitCommitMeta>& target,
                              const std::optional<core::GitCommitMeta>& incoming);
    void load_conflict_content(const std::string& path, const std::optional<std::string>& base,
                               const std::optional<std::string>& ours,
                               const std::optional<std::string>& theirs);

    void resolve_file(const std::string& path);
    void resolve_auto(bool take_theirs);
    // Puts back the user's resolution that the latest AI answer in `path` replaced, while the hunk still
    // holds that answer; false when there is none. A written file waits for a new Save.
    bool undo_ai_replacement(const std::string& path);
    // Whether `undo_ai_replacement` has a resolution to put back.
    bool can_undo_ai_replacement(const std::string& path) const;
    // The error of the path's last refused write-back, until it is written again.
    const std::string* write_error(const std::string& path) const;

    // User actions.
    void send_start();
    void start_apply();
    bool continue_rebase();
    void skip();
    void abort();
    // Aborts a rebase that is applying or stopped, once: the flow is done after it.
    void abort_if_in_progress();
    // Another resolution mode; it ends the view's part in a running AI run and the hunks' AI marks.
    void set_mode(MergeMode next);
    // Sets or (none) clears the hunk's resolution; a hunk's resolution replaces a whole-file one.
    void resolve_hunk(const std::string& path, std::size_t hunk, std::optional<Resolution> resolution);
    // Writes the file back as resolved (or as the raw text) and moves on to the next file.
    void save_file(const std::string& path, std::optional<Lines> raw);
    // Applies one act of the user.
    void apply(RebaseAct act);

    // Server answers.
    AnswerOutcome on_answer(const core::protocol::GitRebaseStartResult& answer);
    AnswerOutcome on_answer(const core::protocol::GitRebaseApplyResult& answer);
    AnswerOutcome on_answer(const core::protocol::GitRebaseContinueResult& answer);
    AnswerOutcome on_answer(const core::protocol::GitRebaseSkipResult& answer);
    AnswerOutcome on_answer(const core::protocol::GitRebaseConflictContentResult& answer);
    AnswerOutcome on_answer(const core::protocol::GitRebaseResolveResult& answer);
    AnswerOutcome on_answer(const core::protocol::GitRebaseAbortResult& answer);
    AnswerOutcome on_answer(const core::protocol::GitRebaseAiResolveResult& answer);

    // AI runs.
    std::optional<core::GitRebaseAiTarget> ai_target_for(const std::string& path,
                                                         const std::vector<std::size_t>& hunks) const;
    void send_ai_resolve(AiRunScope scope, std::vector<core::GitRebaseAiTarget> targets);
    void send_ai_cancel(bool running);
    void stop_ai_runs();
    // The text to show as an error, if any.
    std::optional<std::string> apply_ai_event(std::uint32_t run_id,
                                              const std::optional<core::GitRebaseAiHunkEvent>& hunk,
                                              const std::optional<std::string>& run_error, bool done);
    // "Resolve all with AI": starts the run, or shows the summary of the last one.
    void resolve_all_with_ai();
    void cancel_ai_all();

    std::string branch;
    std::string onto;
    std::vector<CommitItem> commits;
    std::string incoming_message, incoming_author, incoming_date;
    std::string target_hash, target_message, target_author, target_date;
    std::vector<std::string> manual_files;
    std::vector<std::string> auto_files;
    std::string instruction;
    std::uint64_t ai_failed = 0;
    std::uint32_t ai_run_id = 0;
    std::uint32_t ai_run_counter = 0;
    bool ai_running = false;
    std::optional<AiRunScope> ai_scope;
    AiAllState ai_all;
    std::optional<std::string> incoming_hash;
    std::optional<std::string> selected_file;
    std::set<std::string> resolved_files;
    std::map<std::string, MergeSession> sessions;
    std::map<std::string, Resolution> saved;
    std::uint64_t steps_done = 0;
    std::uint64_t steps_total = 0;
    ::quarn::ui::WindowId window;
    bool empty = false;
    // Once done, the branch's upstream: none leaves nothing to force-push to.
    std::optional<std::string> upstream;
    Phase phase = Phase::Edit;
    MergeMode mode = MergeMode::Merge;
    // The session the flow was opened on: answers of another session are not its own.
    std::optional<core::SessionId> on_session;
    // Over one conflicted file outside a rebase.
    bool file_only = false;
    // Its page is gone.
    bool closed = false;

private:
    template <class Request>
    bool send(Request request);
    void apply_progress(const core::GitRebaseState& state);
    AnswerOutcome on_state_answer(const std::optional<std::string>& error,
                                  const std::optional<core::GitRebaseState>& state);
    // A continue or skip answer: as `on_state_answer`, and a refused step goes back to its stop.
    AnswerOutcome on_step_answer(const std::optional<std::string>& error,
                                 const std::optional<core::GitRebaseState>& state);
    void enter_conflict(const core::GitRebaseState& state);
    // The selected file has its merge before its content comes, as the views show it.
    void keep_selected_session();
    AiFileSummary file_summary(const std::string& path) const;

    std::shared_ptr<RebaseSink> sink_;
    std::map<std::string, std::string> write_errors_;
};

// "Label: error", as the status bar shows an answer's error.
std::string labelled_error(std::string_view label_key, std::string_view error);

}  // namespace quarn::app::app_state::rebase
