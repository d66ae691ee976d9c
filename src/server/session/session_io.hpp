#pragma once
// The transport under one terminal session, a shell on a PTY or a serial line, and the handle through
// which every part of the server sends it bytes.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/async/async.hpp"
#include "common/async/channel.hpp"
#include "core/expected.hpp"
#include "server/session/pty.hpp"
#include "server/session/serial_transport.hpp"
#include "server/session/session_error.hpp"

namespace quarn::server::session {

using Bytes = std::vector<std::uint8_t>;

// Input messages a PTY's writer thread may have queued.
inline constexpr std::size_t kPtyInputCapacity = 1024;
// Input bytes a PTY session holds for a child that does not read; one larger write is taken only when
// nothing is pending.
inline constexpr std::size_t kPendingInputLimit = 1'048'576;
// Reads of the PTY reader thread.
inline constexpr std::size_t kPtyReadSize = 4096;

// Cheap to copy; every copy feeds the same transport.
class SessionIoWriter {
public:
    // With `pty`, input the child takes at once is written straight to it when nothing is queued ahead.
    explicit SessionIoWriter(common::async::Sender<Bytes> pty_input, std::shared_ptr<PtyWriter> pty = nullptr)
        : target_(PtyTarget{std::move(pty_input), std::move(pty)}) {}
    explicit SessionIoWriter(common::async::UnboundedSender<SerialWrite> serial)
        : target_(SerialTarget{std::move(serial)}) {}

    // Queues the bytes for the transport (or writes them to an idle PTY): success means queued or
    // written, not yet read by the child. Never waits: past kPendingInputLimit bytes or kPtyInputCapacity
    // messages pending for a PTY, the write is refused whole (SessionError::input_full).
    Async<quarn::expected<void, SessionError>> write(std::span<const std::uint8_t> bytes) const;
    Async<quarn::expected<void, SessionError>> write(std::string_view text) const;
    // The same without a coroutine: it never waits.
    quarn::expected<void, SessionError> write_now(std::span<const std::uint8_t> bytes) const;

    enum class TryWrite { Queued, Full, Closed };
    // Never waits: Full when the transport already holds as many writes as it takes.
    TryWrite try_write(std::span<const std::uint8_t> bytes) const;

private:
    struct PtyTarget {
        common::async::Sender<Bytes> input;
        std::shared_ptr<PtyWriter> pty;

        // Hands the bytes to the writer thread, counted in `pty`.
        quarn::expected<void, SessionError> enqueue(std::span<const std::uint8_t> bytes) const;
    };
    struct SerialTarget {
        common::async::UnboundedSender<SerialWrite> writes;
    };
    using Target = std::variant<PtyTarget, SerialTarget>;
    Target target_;
};

// Lets the PTY reader hand a small read straight to the session when none of the session's output is
// queued or still being processed, saving the output queue's hop to a runtime worker. `queued` counts the
// reads sent to the output queue and not yet processed (whoever processes them takes them off); `take`
// returns false when it could not handle the read now (the session busy or gone): the read is queued.
struct OutputShortcut {
    std::shared_ptr<std::atomic<std::size_t>> queued;
    std::function<bool(std::span<const std::uint8_t>)> take;
    std::size_t limit = 0;  // the largest read it takes
};

// What the PTY reader does when its output queue stays full; the defaults are the server's.
struct PtyReaderOptions {
    std::chrono::milliseconds queue_full_timeout{2000};
    std::chrono::milliseconds queue_full_retry{1};
};

// The output side of a PTY, shared by its reader thread and by the workers that write its input: a
// worker that has just written a keystroke may take the echo itself (pull_pty_echo), sparing the
// reader thread's wake-up. Every read and its hand-over happen under the reader's mutex, so reads
// reach the session in order whoever takes them.
struct PtyOutput {
    std::shared_ptr<PtyReader> reader;
    std::string session_id;
    PtyReaderOptions options;
    OutputShortcut shortcut;
    // Under reader->mutex: the output queue, and whether the reader thread has stopped (it then lets
    // go of the queue, which ends the session's output).
    common::async::Sender<Bytes> output;
    bool stopped = false;
};

class SessionIo {
public:
    // Wraps the PTY with a new input channel and starts its writer thread. The session id keys latency
    // probes only.
    static SessionIo new_pty(PortablePty pty, std::string session_id);
    static SessionIo new_serial(SerialTransport serial);

    SessionIo(SessionIo&&) noexcept = default;
    SessionIo& operator=(SessionIo&&) noexcept = default;

    SessionIoWriter writer() const;

    // Starts the output side, once per transport (a second call starts nothing). For a PTY: the exit watcher,
    // then the reader thread, which reads at most 4096 bytes at a time into `output` (waiting up to 2 s while
    // it is full). Both report the child's end through `on_child_exit`, which runs on their thread and may
    // block it; it is called twice, so it must make the second report harmless. For a serial line: the I/O
    // thread, which calls `on_child_exit` once when the line ends by itself.
    // A PTY's reader uses `shortcut` when it has one; a serial line queues everything.
    void spawn_reader(common::async::Sender<Bytes> output, std::string session_id,
                      std::function<void()> on_child_exit, PtyReaderOptions options = {},
                      OutputShortcut shortcut = {});

    // A PTY's output side once its reader runs, for pull_pty_echo; else null.
    std::shared_ptr<PtyOutput> pty_output() const;

    // A serial line has no window size: nothing happens.
    quarn::expected<void, PtyError> resize(std::uint16_t rows, std::uint16_t cols);
    // Ends the transport: for a PTY, terminate_and_wait; a serial line's thread stops at its next pass.
    quarn::expected<void, PtyError> terminate();

    bool is_pty() const { return std::holds_alternative<PtyTransport>(transport_); }
    // The PTY of a PTY session, else null.
    PortablePty* pty();

private:
    struct PtyTransport {
        std::unique_ptr<PortablePty> pty;
        common::async::Sender<Bytes> input;
        std::shared_ptr<PtyOutput> output;  // set once the reader runs
    };
    using Transport = std::variant<PtyTransport, SerialTransport>;

    explicit SessionIo(Transport transport) : transport_(std::move(transport)) {}
    Transport transport_;
};

namespace detail {

// The PTY reader thread's loop, run on the calling thread until the end of input, a read error or the loss
// of the output queue; it then marks `output` stopped and lets go of the queue. `log` is taken before the
// thread starts (thread_logger).
void run_pty_reader(PtyOutput& output, const std::shared_ptr<spdlog::logger>& log);
// The same over a bare reader and queue.
void run_pty_reader(PtyReader& reader, common::async::Sender<Bytes>& output, const std::string& session_id,
                    const PtyReaderOptions& options, const OutputShortcut& shortcut = {});

}  // namespace detail

// Right after a keystroke went to the PTY: takes what the PTY echoes within `budget` (one read of at most
// the shortcut's limit) and hands it to the session on the calling thread. Takes nothing (and returns
// false) while the reader thread reads or hands over a read, or while any of the session's output is
// queued; what it does not take, the reader thread does. Waits at most `budget` (and the system's timer
// slack), never for a lock.
bool pull_pty_echo(PtyOutput& output, std::chrono::microseconds budget);

// Taken before a keystroke goes to the PTY: the reader thread, which the echo wakes as well, then waits
// for pull_pty_echo under the same claim instead of taking the echo first and handing it to another
// thread. Owns nothing when pull_pty_echo would take nothing; never waits.
std::unique_lock<std::mutex> claim_pty_echo(PtyOutput& output);
bool pull_pty_echo(PtyOutput& output, std::unique_lock<std::mutex>& claim, std::chrono::microseconds budget);

}  // namespace quarn::server::session
