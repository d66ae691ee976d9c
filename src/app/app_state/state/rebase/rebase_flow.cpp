/*
 * Drives one window's rebase through its phases: Edit, then Applying and Conflict in turn, then
 * Done. User acts enter through apply, server answers through the on_answer overloads, and
 * requests leave through send on the window's active session. A stop sorts the conflicted files
 * into manual and automatic ones and asks for their contents, which are merged into a MergeSession
 * of chunks per file. Choices by hand or from an AI run settle the conflicts, and resolve_file
 * writes the joined text back. Continuing needs both lists resolved, and AI events count just
 * while their run is the active one.
 */
#include "app/app_state/state/rebase/rebase_flow.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <type_traits>

#include "app/i18n/i18n.hpp"

namespace quarn::app::app_state::rebase {

namespace protocol = core::protocol;

namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
    // The size test comes first, since the subtraction would wrap around for a text shorter than
    // the suffix.
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The line ending of a text: CR LF when its first line break has a CR before it; none without breaks.
std::optional<bool> crlf_of(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    const std::size_t nl = text->find('\n');
    if (nl == std::string::npos) return std::nullopt;
    // The first break decides for the whole text: "a\r\nb\n" gives true and "a\nb\r\n" gives
    // false. A text that begins with its line break has nothing before it to look at and counts as
    // LF.
    return nl > 0 && (*text)[nl - 1] == '\r';
}

std::string_view scope_name(const std::optional<AiRunScope>& scope) {
    if (!scope) return "none";
    switch (*scope) {
        case AiRunScope::Single:
            return "single";
        case AiRunScope::File:
            return "file";
        case AiRunScope::All:
            return "all";
    }
    return "none";
}

}  // namespace

// These ids go to the server in start_apply and are read back by action_from_id, so the two
// functions must change together.
std::string_view action_id(RebaseAction action) {
    switch (action) {
        case RebaseAction::Squash:
            return "squash";
        case RebaseAction::Fixup:
            return "fixup";
        case RebaseAction::Edit:
            return "edit";
        case RebaseAction::Drop:
            return "drop";
        case RebaseAction::Pick:
            break;
    }
    return "pick";
}

// An unknown id reads as pick, which keeps the commit in the plan instead of losing it.
RebaseAction action_from_id(std::string_view id) {
    if (id == "squash") return RebaseAction::Squash;
    if (id == "fixup") return RebaseAction::Fixup;
    if (id == "edit") return RebaseAction::Edit;
    if (id == "drop") return RebaseAction::Drop;
    return RebaseAction::Pick;
}

// The translated wording for display, kept apart from action_id so that the ids sent to the server
// do not change with the language.
std::string_view action_label(RebaseAction action) {
    switch (action) {
        case RebaseAction::Squash:
            return i18n::t("rebase.action.squash");
        case RebaseAction::Fixup:
            return i18n::t("rebase.action.fixup");
        case RebaseAction::Edit:
            return i18n::t("rebase.action.edit");
        case RebaseAction::Drop:
            return i18n::t("rebase.action.drop");
        case RebaseAction::Pick:
            break;
    }
    return i18n::t("rebase.action.pick");
}

// Judges by the path alone. "web/package-lock.json" and "Cargo.lock" match by name and
// "src/generated/api.ts" by folder, but "generated/api.ts" does not, because the folder test wants
// a slash in front. enter_conflict uses it to sort files into the list that resolve_auto settles
// by taking one side whole.
bool is_auto_resolvable(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    return ends_with(name, "-lock.json") || ends_with(name, ".lock") ||
           path.find("/generated/") != std::string_view::npos || ends_with(path, ".pb.ts") ||
           ends_with(path, ".min.js");
}

// Squash and fixup melt into the commit before them and add no step, except at the head of the
// list, where no commit precedes them. Pick, squash, drop, edit gives 1 + 0 + 0 + 1 = 2. The
// result serves until the server reports a total of its own, which apply_progress then takes over.
std::uint64_t compute_apply_steps(const std::vector<CommitItem>& commits) {
    std::uint64_t steps = 0;
    for (std::size_t k = 0; k < commits.size(); ++k) {
        switch (commits[k].action) {
            case RebaseAction::Pick:
            case RebaseAction::Edit:
                ++steps;
                break;
            case RebaseAction::Squash:
            case RebaseAction::Fixup:
                if (k == 0) ++steps;
                break;
            case RebaseAction::Drop:
                break;
        }
    }
    return steps;
}

// The entries are views of string literals, so they stay valid after the vector is gone.
std::vector<std::string_view> ai_presets() {
    return {"rebase.ai.preset.keep_both", "rebase.ai.preset.prefer_ours", "rebase.ai.preset.prefer_theirs",
            "rebase.ai.preset.merge_smart"};
}

// The label is translated, the error text is passed on as it came.
std::string labelled_error(std::string_view label_key, std::string_view error) {
    std::string out(i18n::t(label_key));
    out += ": ";
    out += error;
    return out;
}

// ---- MergeSession ----

bool MergeSession::all_resolved() const {
    // A text for the whole file takes the place of the chunks, so conflicts still open in them no
    // longer count.
    if (whole_file) return true;
    // Resolutions are keyed by position among the chunks, not by a count of conflicts: with
    // stable, conflict, stable, conflict the keys are 1 and 3. A merge without conflicts counts as
    // resolved.
    for (const std::size_t k : conflict_indexes())
        if (!resolutions.contains(k)) return false;
    return true;
}

// Puts the chunks together in order, with a conflict replaced by the lines of its resolution. An
// unresolved conflict adds no lines, so the result is a complete file just when all_resolved
// holds; callers see to that first.
Lines MergeSession::final_lines() const {
    if (whole_file) return whole_file->lines;
    Lines out;
    const auto append = [&](const Lines& lines) { out.insert(out.end(), lines.begin(), lines.end()); };
    for (std::size_t k = 0; k < chunks.size(); ++k) {
        if (const auto* stable = std::get_if<diff3::Stable>(&chunks[k])) {
            append(stable->lines);
        } else if (const auto* one = std::get_if<diff3::OneSided>(&chunks[k])) {
            append(one->lines);
        } else if (const auto it = resolutions.find(k); it != resolutions.end()) {
            append(it->second.lines);
        }
    }
    return out;
}

std::string MergeSession::join(const Lines& lines) const {
    // An empty resolution empties the file: no lone line break.
    if (lines.empty()) return {};
    // Endings go between the lines, and one more follows when the file ended with a break. Lines
    // "a" and "b" with crlf set give "a\r\nb\r\n" with final_break and "a\r\nb" without.
    const std::string_view ending = crlf ? "\r\n" : "\n";
    std::string out;
    for (std::size_t k = 0; k < lines.size(); ++k) {
        if (k > 0) out += ending;
        out += lines[k];
    }
    if (final_break) out += ending;
    return out;
}

// ---- RebaseFlow ----

RebaseFlow::RebaseFlow(std::string branch_label, std::string onto_label, ::quarn::ui::WindowId window_id,
                       std::shared_ptr<RebaseSink> sink)
    : branch(std::move(branch_label)),
      onto(std::move(onto_label)),
      window(window_id),
      sink_(std::move(sink)) {}

// Begins in Conflict with one manual file, because there is no plan to edit and nothing to apply.
// The file is selected at once and the content is still to be loaded by the caller.
std::unique_ptr<RebaseFlow> RebaseFlow::for_conflicted_file(const std::string& path,
                                                            ::quarn::ui::WindowId window,
                                                            std::shared_ptr<RebaseSink> sink) {
    auto flow = std::make_unique<RebaseFlow>("ours", "theirs", window, std::move(sink));
    flow->phase = Phase::Conflict;
    flow->manual_files = {path};
    flow->selected_file = path;
    flow->file_only = true;
    flow->keep_selected_session();
    return flow;
}

// Fills in the session id, which is why the requests in this class are built with an empty first
// field. Returns false and sends nothing when there is no sink or the window has no active
// session.
template <class Request>
bool RebaseFlow::send(Request request) {
    if (!sink_) return false;
    const auto session = sink_->active_session(window);
    if (!session) return false;
    request.session_id = *session;
    sink_->send(std::move(request));
    return true;
}

// Creates the session when the path has none yet. A new one gets the next serial from a counter
// shared by the flows of the process, so a session rebuilt at a later stop can be told from the
// earlier one of the same path. The counter is a plain static, so flows must be used from one
// thread.
MergeSession& RebaseFlow::session(const std::string& path) {
    static std::uint64_t serials = 0;
    const auto [it, inserted] = sessions.try_emplace(path);
    if (inserted) it->second.serial = ++serials;
    return it->second;
}

// Reading creates no entry: an unknown path gives a shared empty session.
const MergeSession& RebaseFlow::session(const std::string& path) const {
    static const MergeSession none;
    const MergeSession* s = find_session(path);
    return s ? *s : none;
}

// Gives the selected file an entry even before its content has arrived. It runs after user acts
// and AI answers, which can both move the selection, so readers of the const session find an entry
// with a serial of its own.
void RebaseFlow::keep_selected_session() {
    if (selected_file) session(*selected_file);
}

const MergeSession* RebaseFlow::find_session(const std::string& path) const {
    const auto it = sessions.find(path);
    return it == sessions.end() ? nullptr : &it->second;
}

// Matches when either hash begins with the other, since one of them may be shortened: "abc1234"
// finds the commit whose full hash starts that way, and the full hash finds a commit listed under
// "abc1234". The pointer leads into commits and is valid until that list changes.
const CommitItem* RebaseFlow::side_tip_data(std::string_view hash) const {
    for (const CommitItem& c : commits) {
        // An empty hash is a prefix of any text and would match the first commit.
        if (c.hash.empty() || hash.empty()) continue;
        if (std::string_view(c.hash).starts_with(hash) || hash.starts_with(c.hash)) return &c;
    }
    return nullptr;
}

// Goes by the order of the list. Automatic files are passed over here, though
// all_conflicts_resolved does count them.
std::optional<std::string> RebaseFlow::next_unresolved_manual() const {
    for (const std::string& path : manual_files)
        if (!resolved_files.contains(path)) return path;
    return std::nullopt;
}

// Both lists count. With both empty the answer is true, so a stop without conflicted files does
// not fail this test.
bool RebaseFlow::all_conflicts_resolved() const {
    for (const auto* list : {&manual_files, &auto_files})
        for (const std::string& path : *list)
            if (!resolved_files.contains(path)) return false;
    return true;
}

std::vector<std::size_t> RebaseFlow::unresolved_hunks_of(const std::string& path) const {
    std::vector<std::size_t> out;
    const MergeSession* s = find_session(path);
    // Gives nothing for an unknown file or one replaced as a whole, so an AI run finds nothing to
    // ask for there.
    if (!s || s->whole_file) return out;
    for (const std::size_t k : s->conflict_indexes())
        if (!s->resolutions.contains(k)) out.push_back(k);
    return out;
}

// Shortens the incoming hash to its first seven characters; a shorter one is used whole, as substr
// stops at the end. These labels also go out with an AI request.
std::pair<std::string, std::string> RebaseFlow::side_labels() const {
    std::string target = i18n::t_fmt1("rebase.side.target", onto);
    std::string incoming = incoming_hash ? i18n::t_fmt1("rebase.side.incoming", incoming_hash->substr(0, 7))
                                         : std::string(i18n::t("rebase.side.incoming_commit"));
    return {std::move(target), std::move(incoming)};
}

// A side that the answer leaves out keeps the data noted earlier, for example by enter_conflict.
void RebaseFlow::set_side_commit_meta(const std::optional<core::GitCommitMeta>& target,
                                      const std::optional<core::GitCommitMeta>& incoming) {
    if (target) {
        target_hash = target->hash;
        target_message = target->message;
        target_author = target->author;
        target_date = target->date;
    }
    if (incoming) {
        // An empty hash is stored as no hash, so side_labels uses its wording without one instead
        // of showing an empty label.
        incoming_hash = incoming->hash.empty() ? std::nullopt : std::optional(incoming->hash);
        incoming_message = incoming->message;
        incoming_author = incoming->author;
        incoming_date = incoming->date;
    }
}

// Splits the three versions into lines, merges them into chunks and notes how the text is to be
// written back. Resolutions refer to chunk positions and are not touched here; enter_conflict
// clears the sessions before it asks for contents.
void RebaseFlow::load_conflict_content(const std::string& path, const std::optional<std::string>& base,
                                       const std::optional<std::string>& ours,
                                       const std::optional<std::string>& theirs) {
    MergeSession& s = session(path);
    ThreeWay three{diff3::split_lines(base), diff3::split_lines(ours), diff3::split_lines(theirs)};
    s.chunks = diff3::diff3_merge(three.base, three.ours, three.theirs);
    // Moved in after the merge has read the three sides; resolve_auto takes a whole side from here
    // later.
    s.three_way = std::move(three);
    // The write-back follows the file as it stands (ours), else the incoming side, else plain LF.
    const std::optional<bool> crlf = crlf_of(ours) ? crlf_of(ours) : crlf_of(theirs);
    // Ours with "a\r\nb" gives CR LF whatever theirs holds. If ours has no line break, theirs
    // decides, and with none in either the file is written with LF.
    s.crlf = crlf.value_or(false);
    // The end of the text is judged on ours, or on theirs when ours is missing or empty. "a\nb"
    // gives no final break, "a\nb\n" gives one, and when neither side has text a break is written.
    const std::optional<std::string>& shape = ours && !ours->empty() ? ours : theirs;
    s.final_break = !shape || shape->empty() || shape->back() == '\n';
}

// Sends the file's final text and counts it as resolved at once, without waiting for the server;
// the answer to GitRebaseResolve takes the mark back if the write was refused. Callers come with a
// complete session in place, because a path without one would be sent as empty text.
void RebaseFlow::resolve_file(const std::string& path) {
    const MergeSession* s = find_session(path);
    Lines lines = s ? s->final_lines() : Lines{};
    // Joined before the lines are moved into saved.
    const std::string content = s ? s->join(lines) : std::string();
    saved[path] = Resolution{std::move(lines), std::nullopt, std::nullopt, ResolutionSource::Manual};
    resolved_files.insert(path);
    // A refusal of an earlier attempt says nothing about the text sent now.
    write_errors_.erase(path);
    send(protocol::GitRebaseResolve{{}, path, content});
}

void RebaseFlow::resolve_auto(bool take_theirs) {
    const std::vector<std::string> paths = auto_files;
    for (const std::string& path : paths) {
        const auto it = sessions.find(path);
        // A file whose content has not arrived has no side to take. It is passed over and stays
        // unresolved, which keeps the rebase from continuing.
        if (it == sessions.end() || !it->second.three_way) continue;
        const ThreeWay& three = *it->second.three_way;
        // The chosen side replaces the complete file, including chunks that had merged without a
        // conflict.
        it->second.whole_file =
            Resolution{take_theirs ? three.theirs : three.ours, std::nullopt, std::nullopt,
                       take_theirs ? ResolutionSource::Theirs : ResolutionSource::Ours};
        resolve_file(path);
    }
}

// Puts back the user's resolution that an AI answer replaced most recently. Entries are tried from
// the newest: with hunks 1 and 3 replaced and 3 changed by the user since, the entry for 3 is
// thrown away and hunk 1 gets its old resolution back. Returns false when nothing could be
// restored.
bool RebaseFlow::undo_ai_replacement(const std::string& path) {
    const auto it = sessions.find(path);
    if (it == sessions.end()) return false;
    MergeSession& s = it->second;
    while (!s.replaced.empty()) {
        // Taken out of the entry first, because pop_back destroys it.
        auto [idx, mine] = std::move(s.replaced.back());
        s.replaced.pop_back();
        const auto now = s.resolutions.find(idx);
        // Changed again since the answer came: that change is the user's own.
        if (now == s.resolutions.end() || now->second.source != ResolutionSource::Ai) continue;
        now->second = std::move(mine);
        // A text saved since then holds the AI's lines, so the file has to be saved again before
        // it counts as resolved.
        resolved_files.erase(path);
        saved.erase(path);
        return true;
    }
    return false;
}

// Makes the same test as undo_ai_replacement without using up entries, so it is true exactly when
// an undo would restore something.
bool RebaseFlow::can_undo_ai_replacement(const std::string& path) const {
    const MergeSession* s = find_session(path);
    if (!s) return false;
    return std::any_of(s->replaced.begin(), s->replaced.end(), [&](const auto& entry) {
        const auto now = s->resolutions.find(entry.first);
        return now != s->resolutions.end() && now->second.source == ResolutionSource::Ai;
    });
}

// Null when no refused write stands for the file. The entry goes at the next resolve_file of that
// path or at the next stop, and the pointer with it.
const std::string* RebaseFlow::write_error(const std::string& path) const {
    const auto it = write_errors_.find(path);
    return it == write_errors_.end() ? nullptr : &it->second;
}

// The answer brings the commit list, which is accepted in the Edit phase.
void RebaseFlow::send_start() {
    send(protocol::GitRebaseStart{{}, onto});
}

// Sends the plan in the order and with the actions the user chose. Does nothing outside Edit or
// without commits.
void RebaseFlow::start_apply() {
    if (phase != Phase::Edit || commits.empty()) return;
    protocol::GitRebaseApply apply{{}, onto, {}};
    for (const CommitItem& c : commits)
        apply.commits.push_back(
            core::GitRebaseTodoCommit{c.hash, c.message, c.author, c.date, std::string(action_id(c.action))});
    steps_total = compute_apply_steps(commits);
    steps_done = 0;
    incoming_hash.reset();
    empty = false;
    // Set before sending, since on_state_answer drops a result that arrives in the Edit phase.
    phase = Phase::Applying;
    send(std::move(apply));
}

bool RebaseFlow::continue_rebase() {
    // An empty stop is refused here even with no file open; skip and abort do not look at that
    // mark.
    if (phase != Phase::Conflict || empty || !all_conflicts_resolved()) return false;
    phase = Phase::Applying;
    send(protocol::GitRebaseContinue{});
    return true;
}

// Open conflicts do not matter here, as the commit that caused them is left out.
void RebaseFlow::skip() {
    if (phase != Phase::Conflict) return;
    phase = Phase::Applying;
    send(protocol::GitRebaseSkip{});
}

// The phase stays as it is until the server's answer sets Done and asks for the view to close.
void RebaseFlow::abort() {
    if (phase != Phase::Applying && phase != Phase::Conflict) return;
    send(protocol::GitRebaseAbort{});
}

void RebaseFlow::abort_if_in_progress() {
    if (phase != Phase::Applying && phase != Phase::Conflict) return;
    abort();
    // One abort per rebase: closing after it sends no second one.
    phase = Phase::Done;
}

void RebaseFlow::set_mode(MergeMode next) {
    if (mode == next) return;
    mode = next;
    // The run's marks on the hunks go with it; its cancel, if any, went as the mode left.
    ai_running = false;
    // With ai_running already false this sends no cancel and just clears the marks.
    stop_ai_runs();
}

// Without a resolution the hunk is open again. With one, the earlier choice for the hunk is
// replaced.
void RebaseFlow::resolve_hunk(const std::string& path, std::size_t hunk,
                              std::optional<Resolution> resolution) {
    MergeSession& s = session(path);
    if (!resolution) {
        s.resolutions.erase(hunk);
        return;
    }
    s.resolutions[hunk] = std::move(*resolution);
    // final_lines prefers the whole-file text, so the new choice would have no effect while that
    // text stood.
    s.whole_file.reset();
}

// Raw text from the editor is taken as the complete file. Without it the file is put together from
// its hunks, and the call does nothing while one of them is open.
void RebaseFlow::save_file(const std::string& path, std::optional<Lines> raw) {
    MergeSession& s = session(path);
    if (raw) {
        s.whole_file = Resolution{std::move(*raw), std::nullopt, std::nullopt, ResolutionSource::Raw};
        // Choices per hunk do not describe the raw text; if ResetFile drops that text later, the
        // conflicts are open again.
        s.resolutions.clear();
    } else if (!s.all_resolved()) {
        return;
    }
    // Stopped before the write, so a late AI answer does not change the file after it was saved.
    stop_ai_runs();
    resolve_file(path);
    if (!ai_all.running) selected_file = next_unresolved_manual();
}

// Picks the branch by the type of the act and moves lines, paths and resolutions out of it. A
// return in a branch leaves just the visitor, so the call after the visit still runs and the
// selected file keeps its entry.
void RebaseFlow::apply(RebaseAct act) {
    std::visit(
        [&](auto& a) {
            using T = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<T, Start>) {
                start_apply();
            } else if constexpr (std::is_same_v<T, Continue>) {
                continue_rebase();
            } else if constexpr (std::is_same_v<T, Skip>) {
                skip();
            } else if constexpr (std::is_same_v<T, Abort>) {
                abort_if_in_progress();
            } else if constexpr (std::is_same_v<T, SetMergeMode>) {
                set_mode(a.mode);
            } else if constexpr (std::is_same_v<T, ResolveHunk>) {
                resolve_hunk(a.path, a.hunk, std::move(a.resolution));
            } else if constexpr (std::is_same_v<T, EditHunk>) {
                resolve_hunk(
                    a.path, a.hunk,
                    Resolution{std::move(a.lines), std::nullopt, std::nullopt, ResolutionSource::Manual});
            } else if constexpr (std::is_same_v<T, SelectFile>) {
                selected_file = std::move(a.path);
            } else if constexpr (std::is_same_v<T, SaveFile>) {
                save_file(a.path, std::move(a.raw));
            } else if constexpr (std::is_same_v<T, ResolveAuto>) {
                resolve_auto(a.take_theirs);
            } else if constexpr (std::is_same_v<T, CancelAiResolve>) {
                cancel_ai_all();
            } else if constexpr (std::is_same_v<T, MoveCommit>) {
                if (phase != Phase::Edit || a.from >= commits.size() || a.to == a.from) return;
                CommitItem moved = std::move(commits[a.from]);
                commits.erase(commits.begin() + static_cast<std::ptrdiff_t>(a.from));
                // The target position counts in the list without the moved commit and is capped at
                // its end. Moving index 0 of A, B, C to 2 gives B, C, A, and so does moving it to
                // 9.
                commits.insert(commits.begin() + static_cast<std::ptrdiff_t>(std::min(a.to, commits.size())),
                               std::move(moved));
            } else if constexpr (std::is_same_v<T, SetCommitAction>) {
                // The step count is not renewed here; start_apply counts the finished plan.
                if (phase == Phase::Edit && a.commit < commits.size()) commits[a.commit].action = a.action;
            } else if constexpr (std::is_same_v<T, ResetFile>) {
                // Goes back to the merge by hunks, with the resolutions that are still held.
                if (auto it = sessions.find(a.path); it != sessions.end()) it->second.whole_file.reset();
            } else if constexpr (std::is_same_v<T, UndoAiAnswer>) {
                undo_ai_replacement(a.path);
            } else if constexpr (std::is_same_v<T, Close>) {
                // Just a mark: apply_rebase_answer gives no further answers to a closed flow.
                closed = true;
            } else if constexpr (std::is_same_v<T, AiResolve>) {
                if (a.scope == AiRunScope::All) {
                    resolve_all_with_ai();
                } else if (a.scope == AiRunScope::File) {
                    // The run's button stops the run that goes.
                    if (ai_running) {
                        send_ai_cancel(true);
                        return;
                    }
                    // Kept in the flow because send_ai_resolve reads it from there; runs over one
                    // hunk or the manual files bring no text of their own in these branches.
                    instruction = std::move(a.instruction);
                    const auto hunks = unresolved_hunks_of(a.path);
                    if (hunks.empty()) return;
                    auto target = ai_target_for(a.path, hunks);
                    if (!target) return;
                    // No run is going at this point, so no cancel is sent; this clears marks and
                    // the failure count.
                    stop_ai_runs();
                    MergeSession& s = session(a.path);
                    s.ai_file_busy = true;
                    s.ai_file_hunk.reset();
                    send_ai_resolve(AiRunScope::File, {std::move(*target)});
                } else if (a.scope == AiRunScope::Single) {
                    // A second press on the hunk that runs stops it.
                    const bool running = session(a.path).ai_single_hunk == a.hunk;
                    // Clears the mark that was compared above, so the comparison has to come
                    // first.
                    stop_ai_runs();
                    if (running) return;
                    if (auto target = ai_target_for(a.path, {a.hunk})) {
                        session(a.path).ai_single_hunk = a.hunk;
                        send_ai_resolve(AiRunScope::Single, {std::move(*target)});
                    }
                }
            }
        },
        act);
    keep_selected_session();
}

// The server names the step it stands at, while steps_done counts those behind it: step 3 of 5
// gives 2. Step 0 gives 0 instead of wrapping below zero.
void RebaseFlow::apply_progress(const core::GitRebaseState& state) {
    if (!state.done) {
        if (state.total != 0) steps_total = state.total;
        steps_done = state.step == 0 ? 0 : state.step - 1;
    } else if (state.total != 0) {
        steps_done = steps_total = state.total;
    } else {
        // A finished rebase without a total fills up to the count known so far.
        steps_done = steps_total;
    }
}

// Sets the flow up for a new stop. Results of the previous stop are dropped, since the same path
// can conflict again with different chunks and the old positions would then point at the wrong
// ones.
void RebaseFlow::enter_conflict(const core::GitRebaseState& state) {
    apply_progress(state);
    incoming_hash = state.commit_hash.empty() ? std::nullopt : std::optional(state.commit_hash);
    incoming_message = state.commit_message;
    incoming_author = state.commit_author;
    incoming_date = state.commit_date;
    target_hash = state.base_hash;
    target_message = state.base_message;
    target_author = state.base_author;
    target_date = state.base_date;
    manual_files.clear();
    auto_files.clear();
    for (const std::string& path : state.conflict_files)
        (is_auto_resolvable(path) ? auto_files : manual_files).push_back(path);
    empty = state.empty;
    resolved_files.clear();
    sessions.clear();
    saved.clear();
    write_errors_.clear();
    selected_file.reset();
    // Sent while ai_running still tells whether there is a run to cancel; the mark is cleared
    // right after.
    send_ai_cancel(ai_running);
    ai_running = false;
    ai_scope.reset();
    ai_failed = 0;
    ai_all = AiAllState{};
    phase = Phase::Conflict;
    // Asked for after the old sessions are gone, so the clearing cannot wipe content that has just
    // been loaded.
    for (const std::string& path : state.conflict_files)
        send(protocol::GitRebaseConflictContent{{}, path});
}

// Shared by the answers to apply, continue and skip. A state either ends the rebase or opens the
// next stop. On an error the phase is left alone here, and on_step_answer decides what follows for
// continue and skip.
AnswerOutcome RebaseFlow::on_state_answer(const std::optional<std::string>& error,
                                          const std::optional<core::GitRebaseState>& state) {
    AnswerOutcome out;
    if (error) {
        out.errors.push_back(labelled_error("rebase.err.rebase", *error));
        return out;
    }
    // A state that comes after the rebase was given up finds the phase at Done and must not open
    // it again.
    if (!state || (phase != Phase::Applying && phase != Phase::Conflict)) return out;
    out.changed = true;
    if (state->done) {
        apply_progress(*state);
        // No commit is being applied any more, so the data of both sides goes.
        incoming_hash.reset();
        incoming_message.clear();
        incoming_author.clear();
        incoming_date.clear();
        target_hash.clear();
        target_message.clear();
        target_author.clear();
        target_date.clear();
        empty = false;
        upstream = state->upstream;
        phase = Phase::Done;
    } else {
        enter_conflict(*state);
    }
    return out;
}

AnswerOutcome RebaseFlow::on_answer(const protocol::GitRebaseStartResult& answer) {
    AnswerOutcome out;
    if (answer.error) {
        out.errors.push_back(labelled_error("rebase.err.rebase", *answer.error));
        return out;
    }
    // Past Edit the plan has been sent, and a late list must not replace it or its step count.
    if (phase != Phase::Edit) return out;
    if (answer.source_branch) branch = *answer.source_branch;
    commits.clear();
    for (const core::GitRebaseTodoCommit& c : answer.commits)
        commits.push_back(CommitItem{c.hash, c.message, c.author, c.date, action_from_id(c.action)});
    steps_total = compute_apply_steps(commits);
    steps_done = 0;
    empty = false;
    out.changed = true;
    return out;
}

AnswerOutcome RebaseFlow::on_answer(const protocol::GitRebaseApplyResult& answer) {
    return on_state_answer(answer.error, answer.state);
}

AnswerOutcome RebaseFlow::on_answer(const protocol::GitRebaseContinueResult& answer) {
    return on_step_answer(answer.error, answer.state);
}

AnswerOutcome RebaseFlow::on_answer(const protocol::GitRebaseSkipResult& answer) {
    return on_step_answer(answer.error, answer.state);
}

// on_state_answer returns early on an error and leaves the phase alone, so the phase still tells
// afterwards whether the flow was waiting for this answer.
AnswerOutcome RebaseFlow::on_step_answer(const std::optional<std::string>& error,
                                         const std::optional<core::GitRebaseState>& state) {
    AnswerOutcome out = on_state_answer(error, state);
    // git refused to move on and the rebase still stands at this stop: back to it, resolutions kept,
    // instead of waiting on an answer that will not come.
    if (error && phase == Phase::Applying) {
        phase = Phase::Conflict;
        out.changed = true;
    }
    return out;
}

AnswerOutcome RebaseFlow::on_answer(const protocol::GitRebaseConflictContentResult& answer) {
    AnswerOutcome out;
    if (answer.error) {
        out.errors.push_back(labelled_error("rebase.err.read_conflict", *answer.error));
        return out;
    }
    // In these answers ours is the target side and theirs the commit being applied.
    set_side_commit_meta(answer.ours_commit, answer.theirs_commit);
    load_conflict_content(answer.path, answer.base, answer.ours, answer.theirs);
    out.changed = true;
    return out;
}

AnswerOutcome RebaseFlow::on_answer(const protocol::GitRebaseResolveResult& answer) {
    AnswerOutcome out;
    if (!answer.error) return out;
    out.errors.push_back(labelled_error("rebase.err.resolve", *answer.error));
    // A refused write-back leaves the file unresolved: Continue must not go ahead on content that is
    // not on disk.
    resolved_files.erase(answer.path);
    saved.erase(answer.path);
    // Kept for write_error until the file is written again or a new stop begins.
    write_errors_[answer.path] = *answer.error;
    out.changed = true;
    return out;
}

// The flow ends and asks the view to close even when the abort failed; the error is reported with
// it.
AnswerOutcome RebaseFlow::on_answer(const protocol::GitRebaseAbortResult& answer) {
    AnswerOutcome out;
    if (answer.error) out.errors.push_back(labelled_error("rebase.err.abort", *answer.error));
    phase = Phase::Done;
    out.close = true;
    out.changed = true;
    return out;
}

AnswerOutcome RebaseFlow::on_answer(const protocol::GitRebaseAiResolveResult& answer) {
    AnswerOutcome out;
    // Read before apply_ai_event, which clears ai_running on the last event; asked afterwards,
    // that event would not count as a change.
    const bool active = ai_running && answer.run_id == ai_run_id;
    if (active && answer.error) out.errors.push_back(labelled_error("rebase.err.ai_resolve", *answer.error));
    if (auto text = apply_ai_event(answer.run_id, answer.hunk, answer.error, answer.done)) {
        out.errors.push_back(labelled_error("rebase.err.ai_resolve", *text));
    }
    keep_selected_session();
    out.changed = active;
    return out;
}

// ---- AI runs ----

std::optional<core::GitRebaseAiTarget> RebaseFlow::ai_target_for(
    const std::string& path, const std::vector<std::size_t>& hunks) const {
    const MergeSession* s = find_session(path);
    if (!s) return std::nullopt;
    core::GitRebaseAiTarget target{path, {}};
    for (const std::size_t k : hunks) {
        // Resolved hunks and positions past the end are left out, as are chunks that are no
        // conflict, so a request made from an outdated view asks for nothing wrong.
        if (s->resolutions.contains(k) || k >= s->chunks.size()) continue;
        const auto* c = std::get_if<diff3::Conflict>(&s->chunks[k]);
        if (!c) continue;
        // The chunk position travels as the hunk's index and comes back in the event, where the
        // answer is filed under it.
        target.hunks.push_back(
            core::GitRebaseAiHunk{static_cast<std::uint32_t>(k), c->base, c->ours, c->theirs});
    }
    // Tells the caller that there is nothing to ask, and then no run is started.
    if (target.hunks.empty()) return std::nullopt;
    return target;
}

void RebaseFlow::send_ai_resolve(AiRunScope scope, std::vector<core::GitRebaseAiTarget> targets) {
    // Tested before the run is marked, since a request that could not go out would leave a run
    // waiting for events that never come.
    if (!sink_ || !sink_->active_session(window)) return;
    // A new number per run lets apply_ai_event tell late events of a stopped run from those of the
    // current one.
    ai_run_id = ++ai_run_counter;
    ai_running = true;
    ai_scope = scope;
    ai_failed = 0;
    auto [target_label, incoming_label] = side_labels();
    send(protocol::GitRebaseAiResolve{
        {}, ai_run_id, instruction, std::move(target_label), std::move(incoming_label), std::move(targets)});
}

// The request carries no run id; late events are kept out by the test at the head of
// apply_ai_event.
void RebaseFlow::send_ai_cancel(bool running) {
    if (running) send(protocol::GitRebaseAiResolveCancel{});
}

// Cancels the run on the server if one is going and clears its marks in the sessions. ai_all is
// left as it is, so cancel_ai_all resets that itself. Answers already stored stay.
void RebaseFlow::stop_ai_runs() {
    send_ai_cancel(ai_running);
    ai_running = false;
    ai_scope.reset();
    ai_failed = 0;
    for (auto& [path, s] : sessions) {
        s.ai_file_busy = false;
        s.ai_file_hunk.reset();
        s.ai_single_hunk.reset();
    }
}

AiFileSummary RebaseFlow::file_summary(const std::string& path) const {
    AiFileSummary summary{path, {}, {}, 0, 0};
    const MergeSession* s = find_session(path);
    double sum = 0;
    if (s) {
        for (const auto& [k, r] : s->resolutions) {
            // Answers from an AI run are stored with a confidence and hand edits without, so the
            // latter stay out of the summary.
            if (!r.confidence) continue;
            // Entered as kind 2, which the note below words as merged.
            summary.hunks.push_back(HunkResolution{r.note.value_or(""), *r.confidence, 2});
            sum += *r.confidence;
        }
    }
    summary.hunk_count = summary.hunks.size();
    // Rounded to two decimals: 0.9, 0.8 and 0.8 add up to 2.5, and 2.5 / 3 = 0.8333 becomes 0.83.
    // Without hunks the average stays 0 and nothing is divided by zero.
    if (!summary.hunks.empty())
        summary.avg_confidence = static_cast<float>(std::round(sum / summary.hunks.size() * 100.0) / 100.0);
    std::size_t counts[3] = {0, 0, 0};
    // A kind above 2 is counted as 2, which keeps the index inside the array.
    for (const HunkResolution& h : summary.hunks)
        ++counts[h.kind < 3 ? h.kind : 2];
    std::vector<std::string> parts;
    if (counts[2] > 0) parts.push_back(i18n::t_fmt1("rebase.ai.note.merged", std::to_string(counts[2])));
    if (counts[0] > 0) parts.push_back(i18n::t_fmt1("rebase.ai.note.kept_target", std::to_string(counts[0])));
    if (counts[1] > 0)
        parts.push_back(i18n::t_fmt1("rebase.ai.note.took_incoming", std::to_string(counts[1])));
    if (parts.empty()) {
        summary.note = i18n::t("rebase.ai.note.no_hunks");
    } else {
        for (std::size_t k = 0; k < parts.size(); ++k)
            summary.note += (k ? ", " : "") + parts[k];
    }
    return summary;
}

// Files one event of the active run: first its hunk, then the end of the run, since one event can
// bring both. The returned text is for the user: a single run reports its hunk's own error, a
// wider run gives one count of failures at the end.
std::optional<std::string> RebaseFlow::apply_ai_event(std::uint32_t run_id,
                                                      const std::optional<core::GitRebaseAiHunkEvent>& hunk,
                                                      const std::optional<std::string>& run_error,
                                                      bool done) {
    // Both tests are needed: after a stop the last id is still held, and after a new start an
    // older run can still send events.
    if (!ai_running || run_id != ai_run_id) {
        spdlog::debug("[rebase-ai] Dropped an event of run {} (running {}, active run {}, scope {}).", run_id,
                      ai_running, ai_run_id, scope_name(ai_scope));
        return std::nullopt;
    }
    std::optional<std::string> message;
    // Read now, because the scope is reset below before the failure count is worded.
    const bool single = ai_scope == AiRunScope::Single;
    if (hunk) {
        MergeSession& s = session(hunk->path);
        const std::size_t idx = hunk->idx;
        // Removes a mark just when it stands on this hunk, so an answer does not wipe the mark of
        // another hunk.
        const auto clear_marks = [&] {
            if (s.ai_file_hunk == idx) s.ai_file_hunk.reset();
            if (s.ai_single_hunk == idx) s.ai_single_hunk.reset();
        };
        if (hunk->status == "running") {
            if (single) {
                s.ai_single_hunk = idx;
            } else {
                s.ai_file_busy = true;
                s.ai_file_hunk = idx;
            }
            if (ai_scope == AiRunScope::All) ai_all.current_file = hunk->path;
        } else if (hunk->status == "done" && hunk->lines) {
            // A user's resolution is put aside for undo_ai_replacement. An earlier AI answer is
            // not, so a repeated answer does not push itself in front of the user's own text.
            if (const auto mine = s.resolutions.find(idx);
                mine != s.resolutions.end() && mine->second.source != ResolutionSource::Ai)
                s.replaced.emplace_back(idx, mine->second);
            // A missing confidence becomes 0.5 and a missing explanation an empty note, so the
            // hunk still counts in file_summary.
            s.resolutions[idx] = Resolution{*hunk->lines, hunk->explanation.value_or(""),
                                            hunk->confidence.value_or(0.5f), ResolutionSource::Ai};
            clear_marks();
            // The last open hunk settles the file. A run over the file or over the manual files
            // writes it back at once; a single-hunk run leaves saving to the user.
            if (s.all_resolved()) {
                if (ai_scope == AiRunScope::File) {
                    s.ai_file_busy = false;
                    resolve_file(hunk->path);
                    selected_file = next_unresolved_manual();
                } else if (ai_scope == AiRunScope::All && !resolved_files.contains(hunk->path)) {
                    // Reached once per file, because resolve_file below marks it as resolved and
                    // the condition then fails.
                    AiFileSummary summary = file_summary(hunk->path);
                    ai_all.done_files.push_back(hunk->path);
                    if (!ai_all.summaries) ai_all.summaries.emplace();
                    ai_all.summaries->push_back(std::move(summary));
                    resolve_file(hunk->path);
                }
            }
        } else if (hunk->status == "error") {
            // The hunk stays as it was. In a wider run it is just counted here, so ten failures do
            // not give ten messages.
            ++ai_failed;
            clear_marks();
            if (single) {
                message = i18n::replace_marker(
                    i18n::replace_marker(
                        i18n::replace_marker(i18n::t("rebase.ai.hunk_error"), "{0}", hunk->path), "{1}",
                        std::to_string(idx)),
                    "{2}", hunk->error.value_or("unknown error"));
            }
        }
    }
    if (done || run_error) {
        // Set aside because the counter is cleared before the message is made.
        const std::uint64_t failed = ai_failed;
        ai_running = false;
        ai_scope.reset();
        ai_failed = 0;
        for (auto& [path, s] : sessions) {
            s.ai_file_busy = false;
            s.ai_file_hunk.reset();
            s.ai_single_hunk.reset();
        }
        // The finished files and summaries stay after the run, so they can still be shown;
        // resolve_all_with_ai looks at the summaries too.
        if (ai_all.running) {
            ai_all.running = false;
            ai_all.current_file.reset();
        }
        // Left out when the run itself failed, as on_answer already reports that error. One failed
        // hunk takes the singular text, two or more the plural with their number.
        if (failed > 0 && !single && !run_error) {
            message = i18n::t_fmt1(failed == 1 ? "rebase.ai.failed_hunks_one" : "rebase.ai.failed_hunks_many",
                                   std::to_string(failed));
        }
    }
    return message;
}

void RebaseFlow::resolve_all_with_ai() {
    // Summaries of an earlier run are still held, so clearing the selection is enough and no
    // second run starts. cancel_ai_all or a new stop clears them.
    if (ai_all.summaries) {
        selected_file.reset();
        return;
    }
    std::vector<core::GitRebaseAiTarget> targets;
    for (const std::string& path : manual_files) {
        if (resolved_files.contains(path)) continue;
        const auto hunks = unresolved_hunks_of(path);
        if (hunks.empty()) continue;
        if (auto target = ai_target_for(path, hunks)) targets.push_back(std::move(*target));
    }
    // Returns before the stop below, so a call with nothing to ask does not end a run that is
    // going.
    if (targets.empty()) return;
    stop_ai_runs();
    // The number of files is read here, before targets is moved into the request.
    ai_all = AiAllState{{}, std::nullopt, std::nullopt, targets.size(), true};
    selected_file.reset();
    send_ai_resolve(AiRunScope::All, std::move(targets));
}

// Drops the summaries as well, which allows a new run over the manual files. Files already written
// back stay resolved.
void RebaseFlow::cancel_ai_all() {
    stop_ai_runs();
    ai_all = AiAllState{};
}

}  // namespace quarn::app::app_state::rebase
