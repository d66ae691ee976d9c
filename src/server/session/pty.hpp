#pragma once
// A child process on a pseudo-terminal. The child leads its own session and process group, with the
// PTY's slave side as its controlling terminal; the server keeps only the master. Input reaches the
// child through a dedicated writer thread fed by a bounded channel, so a child that stops reading never
// blocks the async runtime; a second thread waits for the child's end.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "common/async/channel.hpp"
#include "core/expected.hpp"

namespace spdlog {
class logger;
}

namespace quarn::server::session {

struct PtyError {
    enum class Kind { CreateFailed, SpawnFailed, Io, NotRunning };
    Kind kind;
    std::string detail;  // the platform's description of the failure

    static PtyError create_failed(std::string text) { return {Kind::CreateFailed, std::move(text)}; }
    static PtyError spawn_failed(std::string text) { return {Kind::SpawnFailed, std::move(text)}; }
    static PtyError io(const std::error_code& error) { return {Kind::Io, error.message()}; }
    static PtyError io(std::string text) { return {Kind::Io, std::move(text)}; }
    static PtyError not_running() { return {Kind::NotRunning, {}}; }

    // "Failed to create PTY: ...", "Failed to spawn process: ...", "IO error: ...", "PTY not running".
    std::string message() const;
};

// How the child ended: an exit code, or the signal that killed it.
struct ExitStatus {
    std::optional<int> code;
    std::optional<int> signal;
    bool success() const { return code == 0; }
};

// The PTY master, for resizing.
struct PtyMaster {
    std::mutex mutex;
    int fd = -1;
    ~PtyMaster();
};

// Byte sink into the master (non-blocking). The writer thread writes queued input through it; a sender
// may write directly while `queued` is 0, holding `mutex`, so nothing it sent before can come after.
struct PtyWriter {
    std::mutex mutex;
    int fd = -1;
    // Input messages sent to the writer thread and not yet written, and their bytes.
    std::atomic<std::size_t> queued{0};
    std::atomic<std::size_t> queued_bytes{0};
    ~PtyWriter();
};

// Byte source from the master (non-blocking). Whoever reads it for the session holds `mutex` around the
// read and the hand-over of what it read, so that reads reach the session in order.
struct PtyReader {
    std::mutex mutex;
    int fd = -1;
    ~PtyReader();
    // Up to buffer.size() bytes, waiting for them; 0 at end of input (the last holder of the slave side
    // closed it).
    quarn::expected<std::size_t, std::error_code> read(std::span<std::uint8_t> buffer);
    // What the master holds now, without waiting: nothing when it is empty, 0 at end of input.
    quarn::expected<std::optional<std::size_t>, std::error_code> read_now(std::span<std::uint8_t> buffer);
    // Waits until a read would not wait (output, end of input or an error).
    std::error_code wait_readable();
};

// Set once the child's end has been observed; waiters use the condition variable.
struct PtyExitState {
    std::mutex mutex;
    std::condition_variable cv;
    bool completed = false;
    std::optional<ExitStatus> status;
};

namespace detail {

// Process bookkeeping shared by the child handle and the kill handle. Signals go to the pid only while
// it has not been reaped, so a recycled pid is never hit.
struct ChildProcess {
    int pid = -1;
    std::mutex mutex;
    bool reaped = false;
    std::optional<ExitStatus> status;

    // Blocks until the child ends, then reaps it.
    std::error_code wait();
    // SIGKILL to the child; nothing once it has been reaped.
    std::error_code kill();
};

// Writes queued input until the channel closes or a write fails. Messages are coalesced into writes of
// at most 65536 bytes (a single larger message is written whole), in the order they were sent; after
// each write `written` gets the number of messages and bytes it held. `log` is taken before the thread
// starts (thread_logger).
void run_pty_writer(common::async::Receiver<std::vector<std::uint8_t>>& input,
                    const std::function<std::error_code(std::span<const std::uint8_t>)>& write,
                    const std::optional<std::string>& session_id, const std::shared_ptr<spdlog::logger>& log,
                    const std::function<void(std::size_t, std::size_t)>& written = {});

}  // namespace detail

using PtyInputReceiver = common::async::Receiver<std::vector<std::uint8_t>>;

class PortablePty {
public:
    // Opens a PTY of rows x cols and starts `program` with `args` on it. The child's environment is the
    // server's own, with SHELL set to the user's login shell, then `env` replacing or adding variables.
    // An empty `cwd` counts as absent (the server's working folder).
    static quarn::expected<PortablePty, PtyError> new_command(std::uint16_t rows, std::uint16_t cols,
                                                              const std::string& program,
                                                              const std::vector<std::string>& args,
                                                              const std::map<std::string, std::string>& env,
                                                              const std::optional<std::string>& cwd);

    PortablePty(PortablePty&&) noexcept = default;
    PortablePty& operator=(PortablePty&& other) noexcept;
    PortablePty(const PortablePty&) = delete;
    PortablePty& operator=(const PortablePty&) = delete;
    // Ends the child without waiting for it (terminate_without_waiting).
    ~PortablePty();

    // Starts the writer thread ("quarn-pty-write": Linux keeps 15 characters of a thread name) on the
    // input channel's receiving side. The session id only keys latency probes. Throws
    // std::runtime_error("failed to spawn PTY writer thread") when the thread cannot be created.
    void spawn_writer(PtyInputReceiver input, std::optional<std::string> session_id);

    // Takes the child handle and starts the "quarn-pty-wait" thread, which waits for the child's end,
    // clears `running`, marks the exit completed, then runs on_exit. Throws std::runtime_error("failed
    // to spawn PTY exit watcher") when the thread cannot be created.
    void spawn_exit_watcher(std::function<void()> on_exit);

    quarn::expected<void, PtyError> resize(std::uint16_t rows, std::uint16_t cols);

    // Hang-up to the process group, kill, and up to `watcher_wait` for the exit watcher to report the
    // child's end when it holds the child.
    quarn::expected<void, PtyError> terminate_and_wait(
        std::chrono::milliseconds watcher_wait = std::chrono::seconds(2));

    std::optional<std::uint32_t> pid() const { return pid_; }
    bool running() const { return running_->load(std::memory_order_acquire); }
    bool exit_completed() const;
    // The child's exit status once it has been waited for.
    std::optional<ExitStatus> exit_status() const;
    // Waits up to `timeout` for the child's end to be observed; true when it was.
    bool wait_exit_completed(std::chrono::milliseconds timeout) const;

    const std::shared_ptr<PtyReader>& reader() const { return reader_; }
    const std::shared_ptr<PtyWriter>& writer() const { return writer_; }

private:
    PortablePty() = default;
    void terminate_without_waiting();

    struct ChildSlot {
        std::mutex mutex;
        std::shared_ptr<detail::ChildProcess> child;
    };
    struct Killer {
        std::mutex mutex;
        std::shared_ptr<detail::ChildProcess> process;
    };

    std::optional<std::uint32_t> pid_;
    std::shared_ptr<PtyMaster> master_;
    std::shared_ptr<ChildSlot> child_;
    std::shared_ptr<Killer> killer_;
    std::shared_ptr<std::atomic<bool>> running_;
    std::shared_ptr<PtyExitState> exit_state_;
    std::shared_ptr<PtyWriter> writer_;
    std::shared_ptr<PtyReader> reader_;
};

// The logger for threads that may outlive main(): the reference keeps it alive through exit. Take it
// before the thread starts: a thread scheduled only once main() has returned would read the registry
// while static destructors end it.
std::shared_ptr<spdlog::logger> thread_logger();

// Writes all bytes, then flushes; the first error of the two.
std::error_code write_pty_data(PtyWriter& writer, std::span<const std::uint8_t> bytes);

// What the PTY takes of `bytes` now, without waiting (the caller holds the writer's mutex): the count
// written, or the error.
quarn::expected<std::size_t, std::error_code> write_pty_now(PtyWriter& writer,
                                                            std::span<const std::uint8_t> bytes);

// kill(-pgid, signal); returns the system call's result.
int signal_process_group(int pgid, int signal);

// Marks the child's end observed and wakes every waiter.
void mark_exit_completed(PtyExitState& state, std::optional<ExitStatus> status = std::nullopt);

// The user's login shell from the password database, else "/bin/sh".
std::string login_shell();

}  // namespace quarn::server::session
