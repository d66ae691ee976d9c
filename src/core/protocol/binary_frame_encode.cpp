// Writing compact binary frames. Each frame is the magic, the session id (not in "VTV2") and the
// fields in their fixed order; any field that cannot be written makes the whole frame go as JSON.

#include <algorithm>
#include <cmath>

#include "core/protocol/binary_frame.hpp"
#include "core/protocol/binary_frame_parts.hpp"
#include "core/protocol/binary_frame_voice.hpp"
#include "core/protocol/messages.hpp"

namespace quarn::core::protocol {

namespace {

namespace magic = binary_magic;

// Appends fields and remembers whether all of them fitted; after the first that did not, the rest
// are skipped and finish() gives nothing.
class FrameWriter {
public:
    FrameWriter(std::string_view magic, const SessionId& session_id, std::size_t reserve = 256) {
        out_.reserve(reserve);
        append_magic(out_, magic);
        append_session_id(out_, session_id);
    }
    explicit FrameWriter(std::string_view magic, std::size_t reserve = 256) {
        out_.reserve(reserve);
        append_magic(out_, magic);
    }

    void u8(std::uint8_t v) {
        if (ok_) append_u8(out_, v);
    }
    void flag(bool v) { u8(v ? 1 : 0); }
    void u16(std::uint16_t v) {
        if (ok_) append_u16(out_, v);
    }
    void u32(std::uint64_t v) { ok_ = ok_ && append_u32(out_, v); }
    void u64(std::uint64_t v) {
        if (ok_) append_u64(out_, v);
    }
    void f32(float v) {
        if (ok_) append_f32(out_, v);
    }
    void str(std::string_view s) { ok_ = ok_ && append_string(out_, s); }
    void opt(const std::optional<std::string>& s) { ok_ = ok_ && append_optional_string(out_, s); }
    void lines(const std::vector<std::string>& l) { ok_ = ok_ && append_lines(out_, l); }
    // The raw payload at the end: kept by reference, so that the caller copies it once, into the
    // whole frame or straight into chunks.
    void rest(std::span<const std::uint8_t> bytes) { tail_ = bytes; }
    // A u32 count, then each element through `write`.
    template <class T, class F>
    void list(const std::vector<T>& items, F write) {
        u32(items.size());
        for (std::size_t i = 0; ok_ && i < items.size(); ++i)
            write(items[i]);
    }

    std::optional<BinaryFrameParts> finish() {
        if (!ok_) return std::nullopt;
        return BinaryFrameParts{std::move(out_), tail_};
    }

private:
    FrameBytes out_;
    std::span<const std::uint8_t> tail_;
    bool ok_ = true;
};

// The frames of terminal traffic: a fixed head and the data.
std::optional<BinaryFrameParts> output_frame(const Output& m) {
    FrameWriter w(magic::kOutput, m.session_id, 28);
    w.u64(m.start_offset);
    w.rest(m.data);
    return w.finish();
}

std::optional<BinaryFrameParts> input_frame(const Input& m) {
    FrameWriter w(magic::kInput, m.session_id, 27);
    if (m.cursor_from_end) {
        w.u8(1);
        w.u32(m.cursor_from_end->lines_from_end);
        w.u16(m.cursor_from_end->column);
    } else {
        w.u8(0);
    }
    w.rest(m.data);
    return w.finish();
}

std::optional<BinaryFrameParts> history_raw_frame(const HistoryRawChunk& m) {
    FrameWriter w(magic::kHistoryRawChunk, m.session_id, 36);
    w.u64(m.start_offset);
    w.u64(m.end_offset);
    w.rest(m.data);
    return w.finish();
}

std::optional<BinaryFrameParts> history_snapshot_frame(const HistorySnapshot& m) {
    FrameWriter w(magic::kHistorySnapshot, m.session_id, 28);
    w.u64(m.base_offset);
    w.rest(m.data);
    return w.finish();
}

std::uint8_t git_status_code(GitFileStatus s) {
    switch (s) {
        case GitFileStatus::Modified:
            return 1;
        case GitFileStatus::Added:
            return 2;
        case GitFileStatus::Deleted:
            return 3;
        case GitFileStatus::Untracked:
            return 4;
        case GitFileStatus::Conflict:
            return 5;
    }
    return 1;
}

std::uint8_t ai_role_code(AiConversationRole r) {
    return r == AiConversationRole::Model ? 2 : 1;
}

std::uint8_t ai_kind_code(AiConversationMessageKind k) {
    return k == AiConversationMessageKind::Thinking ? 2 : 1;
}

std::optional<BinaryFrameParts> path_content_frame(const PathContentList& m) {
    FrameWriter w(magic::kPathContentList, m.session_id, 64 + m.path.size() + m.items.size() * 24);
    w.str(m.path);
    w.u64(m.listing_generation);
    w.list(m.items, [&](const FileListItem& item) {
        w.str(item.name);
        w.flag(item.is_dir.value_or(false));
    });
    // Flags in a second pass, so that writers without them stay readable.
    for (const FileListItem& item : m.items)
        w.u8(static_cast<std::uint8_t>((item.git_modified ? 1 : 0) | (item.git_ignored ? 2 : 0)));
    return w.finish();
}

std::optional<BinaryFrameParts> find_files_frame(const FindFilesResult& m) {
    // The frame has no place for a skipped file's reason: such a chunk goes as JSON.
    if (std::any_of(m.results.begin(), m.results.end(),
                    [](const FileSearchResult& r) { return r.skipped.has_value(); }))
        return std::nullopt;
    FrameWriter w(magic::kFindFilesResult, m.session_id);
    w.str(m.request_id);
    w.str(m.query);
    w.u32(m.chunk_index);
    w.flag(m.is_final);
    w.opt(m.error);
    w.list(m.results, [&](const FileSearchResult& r) {
        w.str(r.file);
        w.str(r.path);
        w.list(r.matches, [&](const FileSearchMatch& match) {
            w.u32(match.line);
            w.str(match.text);
        });
    });
    return w.finish();
}

std::optional<BinaryFrameParts> search_path_names_frame(const SearchPathNamesResult& m) {
    FrameWriter w(magic::kSearchPathNamesResult, m.session_id);
    w.str(m.request_id);
    w.str(m.root_path);
    w.str(m.query);
    w.flag(m.is_final);
    w.opt(m.error);
    w.list(m.results, [&](const PathNameMatch& r) {
        w.str(r.path);
        w.str(r.name);
        w.flag(r.is_dir);
    });
    return w.finish();
}

std::optional<BinaryFrameParts> changed_files_frame(const GitChangedFilesList& m) {
    FrameWriter w(magic::kGitChangedFilesList, m.session_id);
    w.list(m.items, [&](const GitChangedFile& f) {
        w.u8(git_status_code(f.status));
        w.flag(f.staged);
        w.flag(f.is_submodule);
        w.flag(f.submodule_dirty);
        w.str(f.file);
    });
    w.opt(m.commit);
    w.opt(m.repo_root);
    if (m.total_count) w.u64(*m.total_count);  // only on a cut list: a whole one reads as before
    return w.finish();
}

std::optional<BinaryFrameParts> git_log_frame(const GitLogList& m) {
    FrameWriter w(magic::kGitLogList, m.session_id);
    w.list(m.commits, [&](const GitCommitInfo& c) {
        w.str(c.hash);
        w.str(c.message);
        w.str(c.author);
        w.str(c.date);
        w.str(c.exact_time);
        w.lines(c.parents);
    });
    w.opt(m.commit);
    w.opt(m.branch);
    w.opt(m.repo_root);
    return w.finish();
}

std::optional<BinaryFrameParts> git_diff_frame(const GitDiffResult& m) {
    FrameWriter w(magic::kGitDiffResult, m.session_id, 32 + m.path.size());
    w.str(m.path);
    w.rest(m.diff);
    return w.finish();
}

std::optional<BinaryFrameParts> analyze_diff_frame(const GitAnalyzeDiffResult& m) {
    if (m.error) return std::nullopt;
    FrameWriter w(magic::kGitAnalyzeDiffResult, m.session_id);
    w.flag(m.done);
    w.list(m.hunks, [&](const HunkAnalysis& h) {
        w.u32(h.old_start);
        w.u32(h.old_count);
        w.u32(h.new_start);
        w.u32(h.new_count);
        w.str(h.analysis);
    });
    return w.finish();
}

std::optional<BinaryFrameParts> branches_frame(const GitBranchesResult& m) {
    FrameWriter w(magic::kGitBranchesResult, m.session_id);
    w.opt(m.current);
    w.list(m.branches, [&](const GitBranchInfo& b) {
        w.str(b.name);
        w.flag(b.is_current);
        w.flag(b.is_remote);
    });
    w.opt(m.remote_tracking_hash);
    w.lines(m.tags);
    // The trailing sections stop as early as they can: readers take a missing section as empty.
    const bool any_worktree = std::any_of(m.branches.begin(), m.branches.end(),
                                          [](const GitBranchInfo& b) { return b.worktree_path; });
    if (any_worktree) {
        w.u32(m.branches.size());
        for (const GitBranchInfo& b : m.branches)
            w.opt(b.worktree_path);
        if (m.detached_head) w.opt(m.detached_head);
    } else if (m.detached_head) {
        w.u32(0);
        w.opt(m.detached_head);
    }
    return w.finish();
}

std::optional<BinaryFrameParts> rebase_start_frame(const GitRebaseStartResult& m) {
    FrameWriter w(magic::kGitRebaseStartResult, m.session_id);
    w.opt(m.error);
    w.opt(m.source_branch);
    w.list(m.commits, [&](const GitRebaseTodoCommit& c) {
        w.str(c.hash);
        w.str(c.message);
        w.str(c.author);
        w.str(c.date);
        w.str(c.action);
    });
    return w.finish();
}

std::optional<BinaryFrameParts> rebase_conflict_frame(const GitRebaseConflictContentResult& m) {
    FrameWriter w(magic::kGitRebaseConflictContentResult, m.session_id);
    w.str(m.path);
    w.u8(static_cast<std::uint8_t>((m.base ? 1 : 0) | (m.ours ? 2 : 0) | (m.theirs ? 4 : 0) |
                                   (m.error ? 8 : 0) | (m.ours_commit ? 16 : 0) |
                                   (m.theirs_commit ? 32 : 0)));
    for (const auto* text : {&m.base, &m.ours, &m.theirs, &m.error})
        if (*text) w.str(**text);
    for (const auto* meta : {&m.ours_commit, &m.theirs_commit}) {
        if (!*meta) continue;
        w.str((*meta)->hash);
        w.str((*meta)->message);
        w.str((*meta)->author);
        w.str((*meta)->date);
    }
    return w.finish();
}

std::optional<BinaryFrameParts> rebase_resolve_frame(const GitRebaseResolve& m) {
    FrameWriter w(magic::kGitRebaseResolve, m.session_id, 32 + m.path.size() + m.content.size());
    w.str(m.path);
    w.str(m.content);
    return w.finish();
}

std::optional<BinaryFrameParts> rebase_ai_resolve_frame(const GitRebaseAiResolve& m) {
    FrameWriter w(magic::kGitRebaseAiResolve, m.session_id);
    w.u32(m.run_id);
    w.str(m.instruction);
    w.u8(static_cast<std::uint8_t>((m.ours_label ? 1 : 0) | (m.theirs_label ? 2 : 0)));
    if (m.ours_label) w.str(*m.ours_label);
    if (m.theirs_label) w.str(*m.theirs_label);
    w.list(m.targets, [&](const GitRebaseAiTarget& t) {
        w.str(t.path);
        w.list(t.hunks, [&](const GitRebaseAiHunk& h) {
            w.u32(h.idx);
            w.lines(h.base);
            w.lines(h.ours);
            w.lines(h.theirs);
        });
    });
    return w.finish();
}

std::uint8_t hunk_status_code(const std::string& status) {
    if (status == "running") return 0;
    if (status == "done") return 1;
    return 2;
}

std::optional<BinaryFrameParts> rebase_ai_result_frame(const GitRebaseAiResolveResult& m) {
    FrameWriter w(magic::kGitRebaseAiResolveResult, m.session_id);
    w.u32(m.run_id);
    w.u8(static_cast<std::uint8_t>((m.done ? 1 : 0) | (m.error ? 2 : 0) | (m.hunk ? 4 : 0)));
    if (m.error) w.str(*m.error);
    if (m.hunk) {
        const GitRebaseAiHunkEvent& h = *m.hunk;
        w.str(h.path);
        w.u32(h.idx);
        w.u8(hunk_status_code(h.status));
        // The JSON form writes a confidence that is no finite number as null: leave it out here too.
        const bool confidence = h.confidence && std::isfinite(*h.confidence);
        w.u8(static_cast<std::uint8_t>((h.lines ? 1 : 0) | (h.strategy ? 2 : 0) | (h.explanation ? 4 : 0) |
                                       (confidence ? 8 : 0) | (h.error ? 16 : 0)));
        if (h.lines) w.lines(*h.lines);
        if (h.strategy) w.str(*h.strategy);
        if (h.explanation) w.str(*h.explanation);
        if (confidence) w.f32(*h.confidence);
        if (h.error) w.str(*h.error);
    }
    return w.finish();
}

std::optional<BinaryFrameParts> file_content_frame(const FileContent& m) {
    if (m.error) return std::nullopt;
    FrameWriter w(magic::kFileContent, m.session_id, 32 + m.path.size() + m.diff_ranges.size() * 8);
    w.str(m.path);
    w.list(m.diff_ranges, [&](const FileDiffRange& r) {
        w.u32(r.start_line);
        w.u32(r.end_line);
    });
    w.rest(m.data);
    return w.finish();
}

std::optional<BinaryFrameParts> save_file_frame(const SaveFile& m) {
    FrameWriter w(magic::kSaveFile, m.session_id, 32 + m.path.size());
    w.str(m.path);
    w.rest(m.data);
    return w.finish();
}

void conversation_messages(FrameWriter& w, const std::vector<AiConversationMessage>& messages) {
    w.list(messages, [&](const AiConversationMessage& msg) {
        w.str(msg.id);
        w.u8(ai_role_code(msg.role));
        w.u8(ai_kind_code(msg.kind));
        w.str(msg.time);
        w.str(msg.model);
        w.str(msg.markdown);
    });
}

std::optional<BinaryFrameParts> conversation_frame(const AiConversationMessages& m) {
    FrameWriter w(magic::kAiConversationMessages, m.session_id);
    w.str(m.conversation_id);
    conversation_messages(w, m.messages);
    return w.finish();
}

std::optional<BinaryFrameParts> conversation_update_frame(const AiConversationMessagesUpdate& m) {
    FrameWriter w(magic::kAiConversationMessagesUpdate, m.session_id);
    w.str(m.conversation_id);
    w.u32(m.start_index);
    conversation_messages(w, m.messages);
    return w.finish();
}

std::optional<BinaryFrameParts> transcribe_audio_frame(const TranscribeAudio& m) {
    const std::optional<std::string> context = voice_context_to_json(m.context);
    if (!context) return std::nullopt;
    FrameWriter w(magic::kTranscribeAudio, 32 + m.event_id.size() + context->size());
    w.flag(m.compressed);
    w.u64(m.window_id);
    w.str(m.event_id);
    w.str(*context);
    w.rest(m.data.bytes);
    return w.finish();
}

std::optional<BinaryFrameParts> path_op_frame(std::string_view magic, const SessionId& session_id,
                                              const std::vector<std::string>& paths,
                                              const std::optional<std::string>& repo_root) {
    FrameWriter w(magic, session_id);
    w.lines(paths);
    w.opt(repo_root);
    return w.finish();
}

}  // namespace

std::optional<FrameBytes> git_path_op_binary_frame(std::string_view magic, const SessionId& session_id,
                                                   const std::vector<std::string>& paths,
                                                   const std::optional<std::string>& repo_root) {
    auto parts = path_op_frame(magic, session_id, paths, repo_root);
    if (!parts) return std::nullopt;
    return std::move(parts->head);
}

std::optional<BinaryFrameParts> encode_binary_frame_parts(const Message& message) {
    switch (message.kind()) {
        case MessageKind::Output:
            return output_frame(message.get<Output>());
        case MessageKind::Input:
            return input_frame(message.get<Input>());
        case MessageKind::HistoryRawChunk:
            return history_raw_frame(message.get<HistoryRawChunk>());
        case MessageKind::HistorySnapshot:
            return history_snapshot_frame(message.get<HistorySnapshot>());
        case MessageKind::PathContentList:
            return path_content_frame(message.get<PathContentList>());
        case MessageKind::FindFilesResult:
            return find_files_frame(message.get<FindFilesResult>());
        case MessageKind::SearchPathNamesResult:
            return search_path_names_frame(message.get<SearchPathNamesResult>());
        case MessageKind::GitChangedFilesList:
            return changed_files_frame(message.get<GitChangedFilesList>());
        case MessageKind::GitLogList:
            return git_log_frame(message.get<GitLogList>());
        case MessageKind::GitDiffResult:
            return git_diff_frame(message.get<GitDiffResult>());
        case MessageKind::GitStage: {
            const auto& m = message.get<GitStage>();
            return path_op_frame(magic::kGitStage, m.session_id, m.paths, m.repo_root);
        }
        case MessageKind::GitUnstage: {
            const auto& m = message.get<GitUnstage>();
            return path_op_frame(magic::kGitUnstage, m.session_id, m.paths, m.repo_root);
        }
        case MessageKind::GitDiscard: {
            const auto& m = message.get<GitDiscard>();
            return path_op_frame(magic::kGitDiscard, m.session_id, m.paths, m.repo_root);
        }
        case MessageKind::GitAnalyzeDiffResult:
            return analyze_diff_frame(message.get<GitAnalyzeDiffResult>());
        case MessageKind::GitBranchesResult:
            return branches_frame(message.get<GitBranchesResult>());
        case MessageKind::GitRebaseStartResult:
            return rebase_start_frame(message.get<GitRebaseStartResult>());
        case MessageKind::GitRebaseConflictContentResult:
            return rebase_conflict_frame(message.get<GitRebaseConflictContentResult>());
        case MessageKind::GitRebaseResolve:
            return rebase_resolve_frame(message.get<GitRebaseResolve>());
        case MessageKind::GitRebaseAiResolve:
            return rebase_ai_resolve_frame(message.get<GitRebaseAiResolve>());
        case MessageKind::GitRebaseAiResolveResult:
            return rebase_ai_result_frame(message.get<GitRebaseAiResolveResult>());
        case MessageKind::FileContent:
            return file_content_frame(message.get<FileContent>());
        case MessageKind::SaveFile:
            return save_file_frame(message.get<SaveFile>());
        case MessageKind::AiConversationMessages:
            return conversation_frame(message.get<AiConversationMessages>());
        case MessageKind::AiConversationMessagesUpdate:
            return conversation_update_frame(message.get<AiConversationMessagesUpdate>());
        case MessageKind::TranscribeAudio:
            return transcribe_audio_frame(message.get<TranscribeAudio>());
        default:
            return std::nullopt;
    }
}

FrameBytes join_binary_frame_parts(BinaryFrameParts&& parts) {
    if (parts.tail.empty()) return std::move(parts.head);
    FrameBytes frame;
    frame.reserve(parts.size());
    frame.insert(frame.end(), parts.head.begin(), parts.head.end());
    frame.insert(frame.end(), parts.tail.begin(), parts.tail.end());
    return frame;
}

std::optional<FrameBytes> to_binary_frame(const Message& message) {
    std::optional<BinaryFrameParts> parts = encode_binary_frame_parts(message);
    if (!parts) return std::nullopt;
    return join_binary_frame_parts(std::move(*parts));
}

}  // namespace quarn::core::protocol
