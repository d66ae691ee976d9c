#pragma once
// The server-wide writer of per-session screen logs: completed text lines of a session's screen are
// appended to `<sessions folder>/<session id>/screen.log` by one background thread. The output road
// hands lines over through a bounded queue and never waits: a full queue or a close in progress drops
// the batch and counts it.
//
// Logs hold terminal content: folders are created 0700 and files 0600. A log that would grow past its
// size cap is moved to "screen.log.1" (replacing an older one) and a fresh file is started, so a
// session that prints without end keeps its newest output and a bounded amount of disk.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_set>
#include <variant>
#include <vector>

#include "common/async/async.hpp"
#include "common/async/channel.hpp"
#include "common/async/mutex.hpp"
#include "core/records/session_id.hpp"

namespace quarn::server::session {

using core::SessionId;

// ~/.ostrelterminal/sessions ("." standing in for an unknown home folder).
std::filesystem::path sessions_root();
// ~/.ostrelterminal/sessions/<session id>: the session's screen log and observer files.
std::filesystem::path session_log_dir(const SessionId& id);

struct ScreenLogAppend {
    SessionId session_id;
    std::string lines;  // complete lines, each ending with "\n", in screen order
};
struct ScreenLogClose {
    SessionId session_id;
};
using ScreenLogCommand = std::variant<ScreenLogAppend, ScreenLogClose>;

class ScreenLogWriter {
public:
    static constexpr std::size_t kQueueCapacity = 1024;
    static constexpr std::size_t kWriteBufferBytes = 8192;

    struct Options {
        std::filesystem::path root = sessions_root();
        // A file reaching this size is rotated to "screen.log.1".
        std::uint64_t max_file_bytes = 32ull << 20;
        std::chrono::milliseconds flush_interval{250};
    };

    // Starts the "quarn-screen-log" thread; throws std::runtime_error("failed to spawn screen log
    // writer") when it cannot. The thread ends (after writing everything out) once every copy of
    // the writer is gone.
    ScreenLogWriter();
    explicit ScreenLogWriter(Options options);

    // Never waits: the lines (each ending with "\n") are queued, or dropped (and counted) when the queue
    // is full or a close is in progress, or dropped silently once the session's log was closed.
    void append(const SessionId& session_id, std::string lines) const;
    // Counts a dropped batch; logs at counts 1, 2, 4, 8, ...
    void record_dropped_batch(const SessionId& session_id, std::string_view reason) const;
    // Marks the session's log closed and queues its close after the lines already queued.
    Async<void> close(SessionId session_id) const;

    std::uint64_t dropped_batches() const { return state_->dropped.load(std::memory_order_relaxed); }
    const std::filesystem::path& root() const { return state_->root; }

private:
    struct State {
        State(std::filesystem::path r, common::async::Sender<ScreenLogCommand> s)
            : root(std::move(r)), sender(std::move(s)) {}
        std::filesystem::path root;
        common::async::Sender<ScreenLogCommand> sender;
        std::atomic<std::uint64_t> dropped{0};
        common::async::AsyncMutex<std::unordered_set<SessionId>> closing;  // never shrinks
    };
    std::shared_ptr<State> state_;
};

}  // namespace quarn::server::session
