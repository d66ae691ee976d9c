// Reading compact binary frames. Lengths and counts come from a peer: strings are checked against
// the bytes left before anything is copied, and no list is reserved beyond what the rest of the
// frame could hold.

#include <cmath>
#include <cstring>

#include "core/protocol/binary_frame.hpp"
#include "core/protocol/binary_frame_voice.hpp"
#include "core/protocol/messages.hpp"

namespace quarn::core::protocol {

namespace {

namespace magic = binary_magic;

BinaryFrameError error(std::string text) {
    return BinaryFrameError{std::move(text), {}};
}

// `what` is the start of the text, up to the colon ("Binary output frame too short").
BinaryFrameError too_short(std::string_view what, std::size_t expected, std::size_t got) {
    return error(std::string(what) + ": expected at least " + std::to_string(expected) + " bytes, got " +
                 std::to_string(got));
}

SessionId id_at(FrameView frame) {
    std::array<std::uint8_t, 16> id{};
    std::memcpy(id.data(), frame.data() + kBinaryMagicLen, id.size());
    return SessionId(id);
}

std::uint64_t u64_at(FrameView frame, std::size_t pos) {
    std::size_t at = pos;
    return *read_u64(frame, at);  // callers have checked the length
}

// Reads fields in order and keeps the first fault; after it every read gives an empty value, and
// loops stop because ok() turns false.
class Cursor {
public:
    Cursor(FrameView frame, std::size_t pos) : frame_(frame), pos_(pos) {}

    bool ok() const { return !error_; }
    // True while bytes remain: the tolerant tails of older writers stop early.
    bool more() const { return ok() && pos_ < frame_.size(); }
    std::size_t remaining() const { return pos_ < frame_.size() ? frame_.size() - pos_ : 0; }
    void fail(BinaryFrameError e) {
        if (!error_) error_ = std::move(e);
    }
    BinaryFrameError take_error() { return std::move(*error_); }

    std::uint8_t u8() { return get(read_u8); }
    bool flag() { return u8() != 0; }
    std::uint32_t u32() { return get(read_u32); }
    std::uint64_t u64() { return get(read_u64); }
    float f32() { return get(read_f32); }
    std::string str() { return get(read_string); }
    std::optional<std::string> opt() { return get(read_optional_string); }
    std::vector<std::string> lines() { return get(read_lines); }
    std::vector<std::uint8_t> rest() {
        if (!ok()) return {};
        std::vector<std::uint8_t> out(frame_.begin() + static_cast<std::ptrdiff_t>(pos_), frame_.end());
        pos_ = frame_.size();
        return out;
    }

    // A u32 count, then that many elements through `read_one`; elements take at least `min_bytes`.
    template <class T, class F>
    void list(std::vector<T>& out, std::size_t min_bytes, F read_one) {
        const std::uint32_t count = u32();
        if (!ok()) return;
        out.reserve(bounded_reserve(count, remaining(), min_bytes));
        for (std::uint32_t i = 0; i < count && ok(); ++i)
            out.push_back(read_one());
    }

private:
    template <class F>
    auto get(F read) -> typename std::invoke_result_t<F, FrameView, std::size_t&>::value_type {
        using T = typename std::invoke_result_t<F, FrameView, std::size_t&>::value_type;
        if (!ok()) return T{};
        auto r = read(frame_, pos_);
        if (!r) {
            error_ = std::move(r).error();
            return T{};
        }
        return std::move(*r);
    }

    FrameView frame_;
    std::size_t pos_;
    std::optional<BinaryFrameError> error_;
};

template <class T>
expected<Message, BinaryFrameError> finish(Cursor& c, T&& payload) {
    if (!c.ok()) return unexpected(c.take_error());
    return Message(std::forward<T>(payload));
}

// Header-based frames: check the header, then read the fields from byte 20.
template <class T, class F>
expected<Message, BinaryFrameError> read_with_header(FrameView frame, std::string_view magic, F read_fields) {
    auto header = read_binary_session_header(frame, magic);
    if (!header) return unexpected(std::move(header).error());
    Cursor c(frame, header->position);
    T m;
    m.session_id = header->session_id;
    read_fields(c, m);
    return finish(c, std::move(m));
}

GitFileStatus git_status(Cursor& c) {
    const std::uint8_t code = c.u8();
    if (c.ok() && (code < 1 || code > 5)) c.fail(error("Unknown git file status " + std::to_string(code)));
    switch (code) {
        case 2:
            return GitFileStatus::Added;
        case 3:
            return GitFileStatus::Deleted;
        case 4:
            return GitFileStatus::Untracked;
        case 5:
            return GitFileStatus::Conflict;
        default:
            return GitFileStatus::Modified;
    }
}

expected<AiConversationRole, BinaryFrameError> ai_role_from_u8(std::uint8_t code) {
    if (code == 1) return AiConversationRole::User;
    if (code == 2) return AiConversationRole::Model;
    return unexpected(error("Unknown AI conversation role " + std::to_string(code)));
}

expected<AiConversationMessageKind, BinaryFrameError> ai_message_kind_from_u8(std::uint8_t code) {
    if (code == 1) return AiConversationMessageKind::Text;
    if (code == 2) return AiConversationMessageKind::Thinking;
    return unexpected(error("Unknown AI conversation message kind " + std::to_string(code)));
}

// ---- Fixed-layout frames -----------------------------------------------------------------------------

expected<Message, BinaryFrameError> read_output(FrameView frame) {
    if (frame.size() < 28) return unexpected(too_short("Binary output frame too short", 28, frame.size()));
    Output m;
    m.session_id = id_at(frame);
    m.start_offset = u64_at(frame, 20);
    m.data.assign(frame.begin() + 28, frame.end());
    return Message(std::move(m));
}

expected<Message, BinaryFrameError> read_input(FrameView frame) {
    if (frame.size() < 21) return unexpected(too_short("Binary input frame too short", 21, frame.size()));
    Input m;
    m.session_id = id_at(frame);
    const std::uint8_t marker = frame[20];
    std::size_t data_at = 21;
    if (marker == 1) {
        if (frame.size() < 27) {
            return unexpected(
                too_short("Binary input frame too short for cursor metadata", 27, frame.size()));
        }
        std::size_t at = 21;
        CursorFromEnd cursor;
        cursor.lines_from_end = *read_u32(frame, at);
        cursor.column = static_cast<std::uint16_t>(frame[25] | (frame[26] << 8));
        m.cursor_from_end = cursor;
        data_at = 27;
    } else if (marker != 0) {
        return unexpected(error("Unknown binary input cursor flag " + std::to_string(marker)));
    }
    m.data.assign(frame.begin() + static_cast<std::ptrdiff_t>(data_at), frame.end());
    return Message(std::move(m));
}

expected<Message, BinaryFrameError> read_history_raw(FrameView frame) {
    if (frame.size() < 36) return unexpected(too_short("Binary history frame too short", 36, frame.size()));
    HistoryRawChunk m;
    m.session_id = id_at(frame);
    m.start_offset = u64_at(frame, 20);
    m.end_offset = u64_at(frame, 28);
    m.data.assign(frame.begin() + 36, frame.end());
    return Message(std::move(m));
}

expected<Message, BinaryFrameError> read_history_snapshot(FrameView frame) {
    if (frame.size() < 28)
        return unexpected(too_short("Binary history snapshot frame too short", 28, frame.size()));
    HistorySnapshot m;
    m.session_id = id_at(frame);
    m.base_offset = u64_at(frame, 20);
    m.data.assign(frame.begin() + 28, frame.end());
    return Message(std::move(m));
}

// ---- Field frames ------------------------------------------------------------------------------------

expected<Message, BinaryFrameError> read_path_content(FrameView frame) {
    return read_with_header<PathContentList>(frame, magic::kPathContentList,
                                             [](Cursor& c, PathContentList& m) {
                                                 m.path = c.str();
                                                 m.listing_generation = c.u64();
                                                 c.list(m.items, 5, [&] {
                                                     FileListItem item;
                                                     item.name = c.str();
                                                     if (c.flag()) item.is_dir = true;
                                                     return item;
                                                 });
                                                 // Flags pass: older writers end the frame before it, or
                                                 // part-way through.
                                                 for (FileListItem& item : m.items) {
                                                     if (!c.more()) break;
                                                     const std::uint8_t flags = c.u8();
                                                     item.git_modified = (flags & 1) != 0;
                                                     item.git_ignored = (flags & 2) != 0;
                                                 }
                                             });
}

expected<Message, BinaryFrameError> read_find_files(FrameView frame) {
    return read_with_header<FindFilesResult>(frame, magic::kFindFilesResult,
                                             [](Cursor& c, FindFilesResult& m) {
                                                 m.request_id = c.str();
                                                 m.query = c.str();
                                                 m.chunk_index = c.u32();
                                                 m.is_final = c.flag();
                                                 m.error = c.opt();
                                                 c.list(m.results, 12, [&] {
                                                     FileSearchResult r;
                                                     r.file = c.str();
                                                     r.path = c.str();
                                                     c.list(r.matches, 8, [&] {
                                                         FileSearchMatch match;
                                                         match.line = c.u32();
                                                         match.text = c.str();
                                                         return match;
                                                     });
                                                     return r;
                                                 });
                                             });
}

expected<Message, BinaryFrameError> read_search_path_names(FrameView frame) {
    return read_with_header<SearchPathNamesResult>(frame, magic::kSearchPathNamesResult,
                                                   [](Cursor& c, SearchPathNamesResult& m) {
                                                       m.request_id = c.str();
                                                       m.root_path = c.str();
                                                       m.query = c.str();
                                                       m.is_final = c.flag();
                                                       m.error = c.opt();
                                                       c.list(m.results, 9, [&] {
                                                           PathNameMatch r;
                                                           r.path = c.str();
                                                           r.name = c.str();
                                                           r.is_dir = c.flag();
                                                           return r;
                                                       });
                                                   });
}

// "VTC2", or the older "VTC1" whose entries lack the submodule bytes.
expected<Message, BinaryFrameError> read_changed_files(FrameView frame, bool with_submodules) {
    const std::string_view magic =
        with_submodules ? magic::kGitChangedFilesList : magic::kGitChangedFilesListV1;
    return read_with_header<GitChangedFilesList>(frame, magic, [&](Cursor& c, GitChangedFilesList& m) {
        c.list(m.items, with_submodules ? 8 : 6, [&] {
            GitChangedFile f;
            f.status = git_status(c);
            f.staged = c.flag();
            if (with_submodules) {
                f.is_submodule = c.flag();
                f.submodule_dirty = c.flag();
            }
            f.file = c.str();
            return f;
        });
        if (c.more()) m.commit = c.opt();
        if (c.more()) m.repo_root = c.opt();
        if (c.more()) m.total_count = c.u64();
    });
}

expected<Message, BinaryFrameError> read_git_log(FrameView frame) {
    return read_with_header<GitLogList>(frame, magic::kGitLogList, [](Cursor& c, GitLogList& m) {
        c.list(m.commits, 24, [&] {
            GitCommitInfo info;
            info.hash = c.str();
            info.message = c.str();
            info.author = c.str();
            info.date = c.str();
            info.exact_time = c.str();
            info.parents = c.lines();
            return info;
        });
        if (c.more()) m.commit = c.opt();
        if (c.more()) m.branch = c.opt();
        if (c.more()) m.repo_root = c.opt();
    });
}

expected<Message, BinaryFrameError> read_git_diff(FrameView frame) {
    return read_with_header<GitDiffResult>(frame, magic::kGitDiffResult, [](Cursor& c, GitDiffResult& m) {
        m.path = c.str();
        m.diff = c.rest();
    });
}

// "VTS1", "VTU1", "VTQ1". The repo root's marker is lenient: only 1 means a string follows.
template <class T>
expected<Message, BinaryFrameError> read_git_path_op(FrameView frame, std::string_view magic) {
    return read_with_header<T>(frame, magic, [](Cursor& c, T& m) {
        m.paths = c.lines();
        if (c.more() && c.u8() == 1) m.repo_root = c.str();
    });
}

expected<Message, BinaryFrameError> read_analyze_diff(FrameView frame) {
    return read_with_header<GitAnalyzeDiffResult>(frame, magic::kGitAnalyzeDiffResult,
                                                  [](Cursor& c, GitAnalyzeDiffResult& m) {
                                                      m.done = c.flag();
                                                      c.list(m.hunks, 20, [&] {
                                                          HunkAnalysis h;
                                                          h.old_start = c.u32();
                                                          h.old_count = c.u32();
                                                          h.new_start = c.u32();
                                                          h.new_count = c.u32();
                                                          h.analysis = c.str();
                                                          return h;
                                                      });
                                                  });
}

expected<Message, BinaryFrameError> read_branches(FrameView frame) {
    return read_with_header<GitBranchesResult>(
        frame, magic::kGitBranchesResult, [](Cursor& c, GitBranchesResult& m) {
            m.current = c.opt();
            c.list(m.branches, 6, [&] {
                GitBranchInfo b;
                b.name = c.str();
                b.is_current = c.flag();
                b.is_remote = c.flag();
                return b;
            });
            if (c.more()) m.remote_tracking_hash = c.opt();
            if (c.more()) m.tags = c.lines();
            if (c.more()) {
                const std::uint32_t worktrees = c.u32();
                if (c.ok() && worktrees != 0 && worktrees != m.branches.size()) {
                    c.fail(error("Git branches binary frame has " + std::to_string(worktrees) +
                                 " worktree paths for " + std::to_string(m.branches.size()) + " branches"));
                }
                for (std::uint32_t i = 0; i < worktrees && c.ok(); ++i)
                    m.branches[i].worktree_path = c.opt();
            }
            if (c.more()) m.detached_head = c.opt();
            if (c.more()) {
                c.fail(error("Git branches binary frame has " + std::to_string(c.remaining()) +
                             " trailing bytes"));
            }
        });
}

expected<Message, BinaryFrameError> read_rebase_start(FrameView frame) {
    return read_with_header<GitRebaseStartResult>(frame, magic::kGitRebaseStartResult,
                                                  [](Cursor& c, GitRebaseStartResult& m) {
                                                      m.error = c.opt();
                                                      m.source_branch = c.opt();
                                                      c.list(m.commits, 20, [&] {
                                                          GitRebaseTodoCommit commit;
                                                          commit.hash = c.str();
                                                          commit.message = c.str();
                                                          commit.author = c.str();
                                                          commit.date = c.str();
                                                          commit.action = c.str();
                                                          return commit;
                                                      });
                                                  });
}

GitCommitMeta read_commit_meta(Cursor& c) {
    GitCommitMeta meta;
    meta.hash = c.str();
    meta.message = c.str();
    meta.author = c.str();
    meta.date = c.str();
    return meta;
}

expected<Message, BinaryFrameError> from_binary_git_rebase_content_frame(FrameView frame) {
    return read_with_header<GitRebaseConflictContentResult>(frame, magic::kGitRebaseConflictContentResult,
                                                            [](Cursor& c, GitRebaseConflictContentResult& m) {
                                                                m.path = c.str();
                                                                const std::uint8_t present = c.u8();
                                                                if (present & 1) m.base = c.str();
                                                                if (present & 2) m.ours = c.str();
                                                                if (present & 4) m.theirs = c.str();
                                                                if (present & 8) m.error = c.str();
                                                                if (present & 16)
                                                                    m.ours_commit = read_commit_meta(c);
                                                                if (present & 32)
                                                                    m.theirs_commit = read_commit_meta(c);
                                                            });
}

expected<Message, BinaryFrameError> read_rebase_resolve(FrameView frame) {
    return read_with_header<GitRebaseResolve>(frame, magic::kGitRebaseResolve,
                                              [](Cursor& c, GitRebaseResolve& m) {
                                                  m.path = c.str();
                                                  m.content = c.str();
                                              });
}

expected<Message, BinaryFrameError> read_rebase_ai_resolve(FrameView frame) {
    return read_with_header<GitRebaseAiResolve>(frame, magic::kGitRebaseAiResolve,
                                                [](Cursor& c, GitRebaseAiResolve& m) {
                                                    m.run_id = c.u32();
                                                    m.instruction = c.str();
                                                    const std::uint8_t present = c.u8();
                                                    if (present & 1) m.ours_label = c.str();
                                                    if (present & 2) m.theirs_label = c.str();
                                                    c.list(m.targets, 8, [&] {
                                                        GitRebaseAiTarget target;
                                                        target.path = c.str();
                                                        c.list(target.hunks, 16, [&] {
                                                            GitRebaseAiHunk hunk;
                                                            hunk.idx = c.u32();
                                                            hunk.base = c.lines();
                                                            hunk.ours = c.lines();
                                                            hunk.theirs = c.lines();
                                                            return hunk;
                                                        });
                                                        return target;
                                                    });
                                                });
}

expected<Message, BinaryFrameError> read_rebase_ai_result(FrameView frame) {
    return read_with_header<GitRebaseAiResolveResult>(
        frame, magic::kGitRebaseAiResolveResult, [](Cursor& c, GitRebaseAiResolveResult& m) {
            m.run_id = c.u32();
            const std::uint8_t flags = c.u8();
            m.done = (flags & 1) != 0;
            if (flags & 2) m.error = c.str();
            if (!(flags & 4)) return;
            GitRebaseAiHunkEvent h;
            h.path = c.str();
            h.idx = c.u32();
            const std::uint8_t status = c.u8();
            h.status = status == 0 ? "running" : status == 1 ? "done" : "error";
            const std::uint8_t present = c.u8();
            if (present & 1) h.lines = c.lines();
            if (present & 2) h.strategy = c.str();
            if (present & 4) h.explanation = c.str();
            if (present & 8) {
                // As in the JSON form, a confidence that is no finite number is no confidence.
                const float confidence = c.f32();
                if (std::isfinite(confidence)) h.confidence = confidence;
            }
            if (present & 16) h.error = c.str();
            m.hunk = std::move(h);
        });
}

expected<Message, BinaryFrameError> read_file_content(FrameView frame) {
    return read_with_header<FileContent>(frame, magic::kFileContent, [](Cursor& c, FileContent& m) {
        m.path = c.str();
        c.list(m.diff_ranges, 8, [&] {
            FileDiffRange r;
            r.start_line = c.u32();
            r.end_line = c.u32();
            return r;
        });
        m.data = c.rest();
    });
}

expected<Message, BinaryFrameError> read_save_file(FrameView frame) {
    return read_with_header<SaveFile>(frame, magic::kSaveFile, [](Cursor& c, SaveFile& m) {
        m.path = c.str();
        m.data = c.rest();
    });
}

std::vector<AiConversationMessage> read_conversation_messages(Cursor& c) {
    std::vector<AiConversationMessage> out;
    c.list(out, 18, [&] {
        AiConversationMessage msg;
        msg.id = c.str();
        const std::uint8_t role = c.u8();
        const std::uint8_t kind = c.u8();
        if (c.ok()) {
            if (auto r = ai_role_from_u8(role)) {
                msg.role = *r;
            } else {
                c.fail(std::move(r).error());
            }
            if (auto k = ai_message_kind_from_u8(kind)) {
                msg.kind = *k;
            } else {
                c.fail(std::move(k).error());
            }
        }
        msg.time = c.str();
        msg.model = c.str();
        msg.markdown = c.str();
        return msg;
    });
    return out;
}

expected<Message, BinaryFrameError> read_conversation(FrameView frame) {
    return read_with_header<AiConversationMessages>(frame, magic::kAiConversationMessages,
                                                    [](Cursor& c, AiConversationMessages& m) {
                                                        m.conversation_id = c.str();
                                                        m.messages = read_conversation_messages(c);
                                                    });
}

expected<Message, BinaryFrameError> read_conversation_update(FrameView frame) {
    return read_with_header<AiConversationMessagesUpdate>(frame, magic::kAiConversationMessagesUpdate,
                                                          [](Cursor& c, AiConversationMessagesUpdate& m) {
                                                              m.conversation_id = c.str();
                                                              m.start_index = c.u32();
                                                              m.messages = read_conversation_messages(c);
                                                          });
}

expected<Message, BinaryFrameError> read_transcribe_audio(FrameView frame) {
    if (frame.size() < 5) {
        return unexpected(error("Binary transcribe audio frame too short: expected at least 5 bytes, got " +
                                std::to_string(frame.size())));
    }
    if (std::memcmp(frame.data(), magic::kTranscribeAudio.data(), kBinaryMagicLen) != 0) {
        return unexpected(error("Invalid binary transcribe audio frame magic"));
    }
    Cursor c(frame, kBinaryMagicLen);
    TranscribeAudio m;
    m.compressed = c.flag();
    m.window_id = c.u64();
    m.event_id = c.str();
    const std::string context = c.str();
    if (!c.ok()) return unexpected(c.take_error());
    auto parsed = voice_context_from_json(context);
    if (!parsed) return unexpected(std::move(parsed).error());
    m.context = std::move(*parsed);
    m.data.bytes = c.rest();
    return Message(std::move(m));
}

bool has_magic(FrameView frame, std::string_view magic) {
    return std::memcmp(frame.data(), magic.data(), kBinaryMagicLen) == 0;
}

}  // namespace

expected<Message, BinaryFrameError> from_transport_binary(FrameView frame) {
    if (frame.size() >= kBinaryMagicLen && frame[0] == 'V' && frame[1] == 'T') {
        if (has_magic(frame, magic::kOutput)) return read_output(frame);
        if (has_magic(frame, magic::kInput)) return read_input(frame);
        if (has_magic(frame, magic::kHistoryRawChunk)) return read_history_raw(frame);
        if (has_magic(frame, magic::kHistorySnapshot)) return read_history_snapshot(frame);
        if (has_magic(frame, magic::kPathContentList)) return read_path_content(frame);
        if (has_magic(frame, magic::kFindFilesResult)) return read_find_files(frame);
        if (has_magic(frame, magic::kSearchPathNamesResult)) return read_search_path_names(frame);
        if (has_magic(frame, magic::kGitChangedFilesList)) return read_changed_files(frame, true);
        if (has_magic(frame, magic::kGitChangedFilesListV1)) return read_changed_files(frame, false);
        if (has_magic(frame, magic::kGitStage)) return read_git_path_op<GitStage>(frame, magic::kGitStage);
        if (has_magic(frame, magic::kGitUnstage))
            return read_git_path_op<GitUnstage>(frame, magic::kGitUnstage);
        if (has_magic(frame, magic::kGitDiscard))
            return read_git_path_op<GitDiscard>(frame, magic::kGitDiscard);
        if (has_magic(frame, magic::kGitLogList)) return read_git_log(frame);
        if (has_magic(frame, magic::kFileContent)) return read_file_content(frame);
        if (has_magic(frame, magic::kSaveFile)) return read_save_file(frame);
        if (has_magic(frame, magic::kGitDiffResult)) return read_git_diff(frame);
        if (has_magic(frame, magic::kGitBranchesResult)) return read_branches(frame);
        if (has_magic(frame, magic::kAiConversationMessages)) return read_conversation(frame);
        if (has_magic(frame, magic::kAiConversationMessagesUpdate)) return read_conversation_update(frame);
        if (has_magic(frame, magic::kGitAnalyzeDiffResult)) return read_analyze_diff(frame);
        if (has_magic(frame, magic::kTranscribeAudio)) return read_transcribe_audio(frame);
        if (has_magic(frame, magic::kGitRebaseConflictContentResult)) {
            return from_binary_git_rebase_content_frame(frame);
        }
        if (has_magic(frame, magic::kGitRebaseResolve)) return read_rebase_resolve(frame);
        if (has_magic(frame, magic::kGitRebaseStartResult)) return read_rebase_start(frame);
        if (has_magic(frame, magic::kGitRebaseAiResolve)) return read_rebase_ai_resolve(frame);
        if (has_magic(frame, magic::kGitRebaseAiResolveResult)) return read_rebase_ai_result(frame);
    }
    auto message = Message::deserialize(frame);
    if (!message) return unexpected(error(std::move(message).error().message));
    return std::move(*message);
}

}  // namespace quarn::core::protocol
