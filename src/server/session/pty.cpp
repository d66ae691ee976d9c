/*
 * Starts a program on a new pseudo-terminal, moves bytes between it and the server, and ends and
 * reaps the process. new_command spawns the child and puts separate reader, writer and master
 * descriptors behind shared pointers, so detached threads can outlive the PortablePty. Input goes
 * through run_pty_writer's queue or directly through write_pty_now; output is pulled through
 * PtyReader. Whoever takes the ChildProcess out of the child slot has to reap it: the exit
 * watcher, terminate_and_wait or the cleanup thread. Each of these paths ends in
 * mark_exit_completed, which wakes those waiting for the exit.
 */
#include "server/session/pty.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spdlog/spdlog.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "common/async/thread_name.hpp"
#include "common/spawn.hpp"
#include "server/session/latency_probe.hpp"

extern char** environ;

namespace quarn::server::session {

namespace {

// Must run directly after the failed call, before anything else can overwrite errno.
std::error_code last_error() {
    return {errno, std::system_category()};
}

// Resetting to -1 makes a second close harmless; otherwise it could hit an unrelated descriptor
// that has since been given the same number.
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Closes the descriptor unless released.
struct FdGuard {
    int fd = -1;
    ~FdGuard() { close_fd(fd); }
    // Passes ownership to the caller: the destructor then finds -1 and closes nothing.
    int release() { return std::exchange(fd, -1); }
};

// Exactly one field is set in a result: exit code 3 gives {3, none}, death by SIGKILL gives {none,
// 9}. A status that is neither an exit nor a death by signal gives nothing.
std::optional<ExitStatus> decode_wait_status(int status) {
    if (WIFEXITED(status)) return ExitStatus{WEXITSTATUS(status), std::nullopt};
    if (WIFSIGNALED(status)) return ExitStatus{std::nullopt, WTERMSIG(status)};
    return std::nullopt;
}

std::string format_pid(const std::optional<std::uint32_t>& pid) {
    return pid ? fmt::format("Some({})", *pid) : std::string("None");
}

// The regular-file test matters because directories usually pass the X_OK check too.
bool is_executable_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// A program name without a slash is looked up in the child's own PATH, as a shell would.
std::optional<std::string> resolve_program(const std::string& program,
                                           const std::vector<std::string>& environment,
                                           const std::optional<std::string>& cwd) {
    // A name with a slash is returned unchecked, so a wrong path shows up only as a spawn failure.
    if (program.find('/') != std::string::npos) return program;
    std::string path = "/usr/local/bin:/usr/bin:/bin";
    for (const auto& entry : environment) {
        if (entry.starts_with("PATH=")) path = entry.substr(5);
    }
    std::size_t start = 0;
    // `<=` lets the loop visit an empty last entry: for "/bin:" (length 5) the second round starts
    // at 5, finds an empty directory, then moves start to 6 and ends.
    while (start <= path.size()) {
        auto end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        std::string candidate;
        const auto dir = std::string_view(path).substr(start, end - start);
        // Relative entries count from the child's folder, not the server's. With cwd "/w", an
        // empty entry and program "ls", the candidate is "/w/./ls".
        if ((dir.empty() || dir[0] != '/') && cwd) candidate.append(*cwd).append("/");
        candidate.append(dir.empty() ? "." : dir).append("/").append(program);
        if (is_executable_file(candidate)) return candidate;
        start = end + 1;
    }
    return std::nullopt;
}

std::vector<std::string> build_environment(const std::map<std::string, std::string>& overrides) {
    std::vector<std::string> result;
    // Maps each name to its position in `result`, so setting a name again overwrites its entry in
    // place and the child gets one entry per name.
    std::map<std::string, std::size_t> index;
    auto set = [&](const std::string& name, const std::string& value) {
        auto entry = name + "=" + value;
        if (auto it = index.find(name); it != index.end()) {
            result[it->second] = std::move(entry);
        } else {
            index.emplace(name, result.size());
            result.push_back(std::move(entry));
        }
    };
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        auto eq = entry.find('=');
        // Entries without '=' or with an empty name are dropped. The split is at the first '=', so
        // "A=b=c" is A with the value "b=c".
        if (eq == std::string_view::npos || eq == 0) continue;
        set(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
    set("SHELL", login_shell());
    // Applied last, so a caller's SHELL or PATH wins over the values set above.
    for (const auto& [name, value] : overrides)
        set(name, value);
    return result;
}

}  // namespace

// A detached thread may outlive main(); holding the logger keeps it valid while static destructors run.
std::shared_ptr<spdlog::logger> thread_logger() {
    return spdlog::default_logger();
}

namespace {

std::chrono::milliseconds whole_ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

}  // namespace

std::string PtyError::message() const {
    switch (kind) {
        case Kind::CreateFailed:
            return "Failed to create PTY: " + detail;
        case Kind::SpawnFailed:
            return "Failed to spawn process: " + detail;
        case Kind::Io:
            return "IO error: " + detail;
        case Kind::NotRunning:
            return "PTY not running";
    }
    return detail;
}

PtyMaster::~PtyMaster() {
    close_fd(fd);
}
PtyWriter::~PtyWriter() {
    close_fd(fd);
}
PtyReader::~PtyReader() {
    close_fd(fd);
}

// Turns the non-blocking read into a blocking one: try, wait when the master is empty, try again.
// A wake-up that brings no data just leads to another round.
quarn::expected<std::size_t, std::error_code> PtyReader::read(std::span<std::uint8_t> buffer) {
    for (;;) {
        auto read = read_now(buffer);
        if (!read) return quarn::unexpected(read.error());
        if (*read) return **read;
        if (auto waited = wait_readable()) return quarn::unexpected(waited);
    }
}

// The outer layer carries an error; the inner optional tells "nothing yet" (empty) from "end of
// input" (0). Callers must not treat the two alike, since only the second is final.
quarn::expected<std::optional<std::size_t>, std::error_code> PtyReader::read_now(
    std::span<std::uint8_t> buffer) {
    for (;;) {
        const auto n = ::read(fd, buffer.data(), buffer.size());
        if (n >= 0) return std::optional<std::size_t>(static_cast<std::size_t>(n));
        if (errno == EINTR) continue;
        if (errno == EAGAIN) return std::optional<std::size_t>();
        // Linux reports the slave side's last close as EIO on the master: that is end of input.
        if (errno == EIO) return std::optional<std::size_t>(0);
        return quarn::unexpected(last_error());
    }
}

// Waits without a time limit. An interrupted poll counts as success because read() tries again
// anyway, and poll reports hang-ups and errors without being asked, so the end of input also ends
// the wait.
std::error_code PtyReader::wait_readable() {
    pollfd readable{fd, POLLIN, 0};
    if (::poll(&readable, 1, -1) < 0 && errno != EINTR) return last_error();
    return {};
}

// The mutex is held until the last byte is written, even while waiting in poll, so no other writer
// that takes it can slip bytes into the middle of this block.
std::error_code write_pty_data(PtyWriter& writer, std::span<const std::uint8_t> bytes) {
    std::lock_guard lock(writer.mutex);
    while (!bytes.empty()) {
        const auto n = ::write(writer.fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) {  // the child's input is full: wait until it reads
                pollfd writable{writer.fd, POLLOUT, 0};
                if (::poll(&writable, 1, -1) < 0 && errno != EINTR) return last_error();
                continue;
            }
            return last_error();
        }
        // The kernel may take only part of the data; the loop goes on with the rest.
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    // A descriptor has no user-space buffer: nothing more to flush.
    return {};
}

quarn::expected<std::size_t, std::error_code> write_pty_now(PtyWriter& writer,
                                                            std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const auto n = ::write(writer.fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            // A full terminal is not an error here: if 6 of 10 bytes fit, the result is 6 and the
            // caller still owns the other 4.
            if (errno == EAGAIN) break;
            return quarn::unexpected(last_error());
        }
        done += static_cast<std::size_t>(n);
    }
    return done;
}

// The minus sign addresses the whole group. A child's pid serves as its group id because it is
// spawned as leader of a new session.
int signal_process_group(int pgid, int signal) {
    return ::kill(-pgid, signal);
}

void mark_exit_completed(PtyExitState& state, std::optional<ExitStatus> status) {
    std::lock_guard lock(state.mutex);
    state.completed = true;
    // The first known status stays: a later call without one, or with another, changes nothing.
    // `completed` is set even when no status could be read, so waiters are released in either
    // case.
    if (status && !state.status) state.status = status;
    state.cv.notify_all();
}

std::string login_shell() {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    // pw_shell points into `buffer`, so it has to be copied into the returned string before the
    // function ends. A failed lookup, a missing user and an empty shell field all lead to /bin/sh.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_shell && found->pw_shell[0] != '\0') {
        return found->pw_shell;
    }
    return "/bin/sh";
}

namespace detail {

std::error_code ChildProcess::wait() {
    // Wait without reaping, then reap under the lock: kill() never signals a recycled pid.
    siginfo_t info{};
    // The mutex is not held during this wait, so kill() can still get in and end the child being
    // waited for. WNOWAIT leaves the ended child as a zombie, which keeps its pid from being
    // reused until the locked part below.
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) {
        if (errno == EINTR) continue;
        const auto error = last_error();
        std::lock_guard lock(mutex);
        reaped = true;  // ECHILD: someone else reaped it
        return error;
    }
    std::lock_guard lock(mutex);
    // Another waiter may have reaped the child between the wait above and this lock; its status is
    // already stored then.
    if (reaped) return {};
    int raw = 0;
    // The child is known to have ended, so WNOHANG is enough and the call cannot block while
    // holding the lock.
    if (::waitpid(pid, &raw, WNOHANG) == pid) status = decode_wait_status(raw);
    reaped = true;
    return {};
}

std::error_code ChildProcess::kill() {
    std::lock_guard lock(mutex);
    // Checked under the same mutex that wait() reaps under, so the pid cannot be released between
    // this test and the signal. An already reaped child counts as success.
    if (reaped) return {};
    if (::kill(pid, SIGKILL) != 0) return last_error();
    return {};
}

void run_pty_writer(common::async::Receiver<std::vector<std::uint8_t>>& input,
                    const std::function<std::error_code(std::span<const std::uint8_t>)>& write,
                    const std::optional<std::string>& session_id, const std::shared_ptr<spdlog::logger>& log,
                    const std::function<void(std::size_t, std::size_t)>& written) {
    constexpr std::size_t kBatchLimit = 65536;
    for (;;) {
        auto message = input.receive_blocking();
        if (!message) {
            log->debug("PTY writer thread ended");
            return;
        }
        if (session_id) {
            // late_echo gives nothing while latency logging is off, so the trace costs little in
            // normal running.
            if (auto echo_ms = latency_probe::late_echo(latency_probe::kPtyWriteReceived, *session_id)) {
                log->trace(
                    "[latency] writer thread picked up input late (channel/wake) stage={} session={} "
                    "echo_ms={} bytes={}",
                    latency_probe::kPtyWriteReceived.name, *session_id, *echo_ms, message->size());
            }
        }
        std::vector<std::uint8_t> pending = std::move(*message);
        std::size_t messages = 1;
        // Gathers what is already queued without waiting for more, so a lone keystroke is written
        // at once while a large paste goes out in few writes.
        while (pending.size() < kBatchLimit) {
            auto next = input.try_receive();
            if (!next) break;
            // With messages of 40000, 20000 and 10000 bytes, the first two make 60000; the third
            // would make 70000, over 65536, so the 60000 are written as two messages and the third
            // starts the next batch.
            if (pending.size() + next->size() > kBatchLimit) {
                if (auto error = write(pending)) {
                    log->error("Failed to write to PTY: {}", error.message());
                    return;
                }
                if (written) written(messages, pending.size());
                pending = std::move(*next);
                messages = 1;
            } else {
                pending.insert(pending.end(), next->begin(), next->end());
                ++messages;
            }
        }
        // Times the last write of the round only; batches flushed inside the loop above are not
        // included.
        const auto started = std::chrono::steady_clock::now();
        if (auto error = write(pending)) {
            log->error("Failed to write to PTY: {}", error.message());
            log->debug("PTY writer thread ended");
            return;
        }
        // Reported only after the write has succeeded: the counts must not fall while bytes are
        // still on their way, or a direct sender would see `queued` at 0 and overtake them.
        if (written) written(messages, pending.size());
        if (session_id) {
            const auto write_ms = whole_ms_since(started).count();
            if (auto echo_ms = latency_probe::late_echo(latency_probe::kPtyWriteFlushed, *session_id)) {
                log->trace(
                    "[latency] PTY write flushed; the rest of the echo time is the program's stage={} "
                    "session={} echo_ms={} write_ms={} bytes={}",
                    latency_probe::kPtyWriteFlushed.name, *session_id, *echo_ms, write_ms, pending.size());
            }
        }
    }
}

}  // namespace detail

// Works in a fixed order: open and set up the master, find the program, spawn, then build the
// handles. Until the spawn, the guard closes the master on any early return; after it, `pty` also
// owns a running child that its destructor must end.
quarn::expected<PortablePty, PtyError> PortablePty::new_command(std::uint16_t rows, std::uint16_t cols,
                                                                const std::string& program,
                                                                const std::vector<std::string>& args,
                                                                const std::map<std::string, std::string>& env,
                                                                const std::optional<std::string>& cwd_in) {
    const std::optional<std::string> cwd = cwd_in && !cwd_in->empty() ? cwd_in : std::nullopt;

    // The pair. The slave is opened only by the child, so the master sees end of input once the
    // child and everything it started have closed the terminal.
    FdGuard master{::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)};
    // O_NOCTTY keeps the terminal from becoming the server's own controlling terminal, and
    // O_CLOEXEC keeps the master out of programs the server executes.
    if (master.fd < 0) return quarn::unexpected(PtyError::create_failed(last_error().message()));
    if (::grantpt(master.fd) != 0 || ::unlockpt(master.fd) != 0) {
        return quarn::unexpected(PtyError::create_failed(last_error().message()));
    }
    char slave_name[128] = {};
    if (::ptsname_r(master.fd, slave_name, sizeof slave_name) != 0) {
        return quarn::unexpected(PtyError::create_failed(last_error().message()));
    }
    winsize size{};
    size.ws_row = rows;
    size.ws_col = cols;
    // The size is set before the child exists, so the program sees the right dimensions from its
    // first query.
    if (::ioctl(master.fd, TIOCSWINSZ, &size) != 0) {
        return quarn::unexpected(PtyError::create_failed(last_error().message()));
    }
    // Non-blocking, so that input can be written straight from a request when the child takes it at once;
    // the reader and writer threads wait in poll instead.
    if (::fcntl(master.fd, F_SETFL, ::fcntl(master.fd, F_GETFL) | O_NONBLOCK) != 0) {
        return quarn::unexpected(PtyError::create_failed(last_error().message()));
    }
    // Line editing in cooked mode should erase whole UTF-8 characters.
    termios modes{};
    // Best effort: a failure here affects only line editing, so it does not stop the terminal from
    // being created.
    if (::tcgetattr(master.fd, &modes) == 0) {
        modes.c_iflag |= IUTF8;
        ::tcsetattr(master.fd, TCSANOW, &modes);
    }

    // The command.
    auto environment = build_environment(env);
    // Uses the finished child environment, so a PATH given in `env` decides which program is
    // found.
    auto resolved = resolve_program(program, environment, cwd);
    if (!resolved) {
        return quarn::unexpected(
            PtyError::spawn_failed(fmt::format("{}: command not found in PATH", program)));
    }
    std::vector<std::string> argv;
    // argv[0] keeps the name as the caller gave it, while the resolved path is what gets spawned.
    argv.push_back(program);
    argv.insert(argv.end(), args.begin(), args.end());

    // Spawn: a new session whose controlling terminal is the slave (opening it as session leader
    // makes it so), default signal handling and an empty signal mask, and no other descriptor of ours.
    common::SpawnOptions options;
    options.streams = {common::ChildStream::opened(slave_name, O_RDWR),
                       common::ChildStream::descriptor(STDIN_FILENO),
                       common::ChildStream::descriptor(STDIN_FILENO)};
    if (cwd) options.cwd = *cwd;
    options.close_other_descriptors = true;
    options.signals = common::ChildSignals::AllDefault;
    options.new_session = true;
    options.environment = std::move(environment);
    auto spawned = common::spawn_process(*resolved, argv, options);
    if (!spawned) return quarn::unexpected(PtyError::spawn_failed(spawned.error().message()));
    const pid_t child_pid = *spawned;

    // One bookkeeping object is shared by two handles: the child slot, emptied by whoever will
    // reap, and the killer, which keeps its reference so the child can still be killed while
    // another thread waits for it.
    auto process = std::make_shared<detail::ChildProcess>();
    process->pid = child_pid;

    PortablePty pty;
    pty.pid_ = static_cast<std::uint32_t>(child_pid);
    pty.child_ = std::make_shared<ChildSlot>();
    pty.child_->child = process;
    pty.killer_ = std::make_shared<Killer>();
    pty.killer_->process = process;
    // Must be true before the descriptor check below: the destructor ends the child only while
    // this flag is set.
    pty.running_ = std::make_shared<std::atomic<bool>>(true);
    pty.exit_state_ = std::make_shared<PtyExitState>();

    // Reader and writer are descriptors of their own, so each can be closed by its last user.
    pty.reader_ = std::make_shared<PtyReader>();
    // Duplicates share the master's open file description, so the O_NONBLOCK set above holds for
    // the reader and writer too.
    pty.reader_->fd = ::fcntl(master.fd, F_DUPFD_CLOEXEC, 0);
    pty.writer_ = std::make_shared<PtyWriter>();
    pty.writer_->fd = ::fcntl(master.fd, F_DUPFD_CLOEXEC, 0);
    if (pty.reader_->fd < 0 || pty.writer_->fd < 0) {
        return quarn::unexpected(PtyError::io(last_error()));  // the child goes with `pty`
    }
    pty.master_ = std::make_shared<PtyMaster>();
    // From here PtyMaster owns the descriptor and the guard has nothing left to close.
    pty.master_->fd = master.release();

    // 5.
    spdlog::info("Spawned PTY with shell: {} (PID: {})", program, format_pid(pty.pid_));
    return pty;
}

// A memberwise move would drop the old handles without ending the old child, so that child is
// terminated first. pid_ is copied and stays in `other`, but its running_ is then null, which
// turns termination there into a no-op.
PortablePty& PortablePty::operator=(PortablePty&& other) noexcept {
    if (this != &other) {
        terminate_without_waiting();
        pid_ = other.pid_;
        master_ = std::move(other.master_);
        child_ = std::move(other.child_);
        killer_ = std::move(other.killer_);
        running_ = std::move(other.running_);
        exit_state_ = std::move(other.exit_state_);
        writer_ = std::move(other.writer_);
        reader_ = std::move(other.reader_);
    }
    return *this;
}

PortablePty::~PortablePty() {
    terminate_without_waiting();
}

void PortablePty::spawn_writer(PtyInputReceiver input, std::optional<std::string> session_id) {
    try {
        // The thread keeps its own reference to the writer, so the descriptor stays open until the
        // thread ends, even if the PortablePty is destroyed earlier.
        std::thread([input = std::move(input), writer = writer_, session_id = std::move(session_id),
                     log = thread_logger()]() mutable {
            common::async::set_current_thread_name("quarn-pty-write");
            detail::run_pty_writer(
                input, [&](std::span<const std::uint8_t> bytes) { return write_pty_data(*writer, bytes); },
                session_id, log,
                [&](std::size_t messages, std::size_t bytes) {
                    writer->queued.fetch_sub(messages);
                    writer->queued_bytes.fetch_sub(bytes);
                });
        }).detach();
    } catch (const std::system_error&) {
        throw std::runtime_error("failed to spawn PTY writer thread");
    }
}

void PortablePty::spawn_exit_watcher(std::function<void()> on_exit) {
    std::shared_ptr<detail::ChildProcess> child;
    {
        std::lock_guard lock(child_->mutex);
        // Emptying the slot makes this thread the one that reaps; terminate calls that find the
        // slot empty go through the killer instead.
        child = std::move(child_->child);
    }
    try {
        std::thread([child = std::move(child), running = running_, exit_state = exit_state_,
                     on_exit = std::move(on_exit)] {
            common::async::set_current_thread_name("quarn-pty-wait");
            std::optional<ExitStatus> status;
            if (child) {
                (void)child->wait();
                std::lock_guard lock(child->mutex);
                status = child->status;
            }
            // Order matters: `running` is cleared before the exit is marked, so a woken waiter no
            // longer sees a running child, and on_exit comes last, so it can already read the
            // final status.
            running->store(false, std::memory_order_release);
            mark_exit_completed(*exit_state, status);
            if (on_exit) on_exit();
        }).detach();
    } catch (const std::system_error&) {
        throw std::runtime_error("failed to spawn PTY exit watcher");
    }
}

quarn::expected<void, PtyError> PortablePty::resize(std::uint16_t rows, std::uint16_t cols) {
    // The master is null only once this object has been moved from; a child that has merely exited
    // does not lead here.
    if (!master_) return quarn::unexpected(PtyError::not_running());
    std::lock_guard lock(master_->mutex);
    winsize size{};
    size.ws_row = rows;
    size.ws_col = cols;
    // When the size really changes, the kernel sends SIGWINCH to the terminal's foreground process
    // group.
    if (::ioctl(master_->fd, TIOCSWINSZ, &size) != 0) return quarn::unexpected(PtyError::io(last_error()));
    return {};
}

// Takes one of two routes. With the child still in the slot, this call kills and reaps it itself,
// and `watcher_wait` plays no part; otherwise it kills through the shared handle and relies on the
// watcher to reap. A child no longer marked running is a success at once.
quarn::expected<void, PtyError> PortablePty::terminate_and_wait(std::chrono::milliseconds watcher_wait) {
    if (!running_ || !running_->load(std::memory_order_acquire)) return {};
    std::shared_ptr<detail::ChildProcess> child;
    {
        std::lock_guard lock(child_->mutex);
        child = std::move(child_->child);
    }
    if (child) {
        if (pid_) signal_process_group(static_cast<int>(*pid_), SIGHUP);
        const auto kill_error = child->kill();
        const auto wait_error = child->wait();
        // The first SIGKILL went to the child alone; this one reaches members of its group that
        // ignored the hang-up.
        if (pid_) signal_process_group(static_cast<int>(*pid_), SIGKILL);
        running_->store(false, std::memory_order_release);
        std::optional<ExitStatus> status;
        {
            std::lock_guard lock(child->mutex);
            status = child->status;
        }
        // The exit is published before errors are returned, so waiters are released even when the
        // kill or the wait failed.
        mark_exit_completed(*exit_state_, status);
        if (kill_error) return quarn::unexpected(PtyError::io(kill_error));
        if (wait_error) return quarn::unexpected(PtyError::io(wait_error));
        return {};
    }

    // The exit watcher holds the child: kill through the kill handle and wait for its report.
    if (pid_) signal_process_group(static_cast<int>(*pid_), SIGHUP);
    std::error_code kill_error;
    {
        std::lock_guard lock(killer_->mutex);
        kill_error = killer_->process->kill();
    }
    bool completed = false;
    {
        std::unique_lock lock(exit_state_->mutex);
        // The predicate covers both an exit reported before this wait began and spurious wake-ups.
        completed = exit_state_->cv.wait_for(lock, watcher_wait, [&] { return exit_state_->completed; });
    }
    // Once the end has been observed, an earlier kill error no longer matters and is dropped.
    if (completed) {
        if (pid_) signal_process_group(static_cast<int>(*pid_), SIGKILL);
        running_->store(false, std::memory_order_release);
        return {};
    }
    // A kill error explains more than the timeout, so it takes precedence. `running_` stays true
    // in both cases, so a later call or the destructor tries again.
    if (kill_error) return quarn::unexpected(PtyError::io(kill_error));
    return quarn::unexpected(PtyError::io(std::string("timed out waiting for PTY process exit")));
}

// Called from the destructor and move assignment, so it must not block on the child's end: the
// waiting is left to a thread.
void PortablePty::terminate_without_waiting() {
    if (!running_ || !running_->load(std::memory_order_acquire)) return;
    std::shared_ptr<detail::ChildProcess> child;
    {
        std::lock_guard lock(child_->mutex);
        child = std::move(child_->child);
    }
    const std::optional<int> pgid = pid_ ? std::optional<int>(static_cast<int>(*pid_)) : std::nullopt;
    if (child) {
        if (pgid) signal_process_group(*pgid, SIGHUP);
        try {
            // Captures copies of the shared pointers and never `this`, since the PortablePty may
            // be gone before the thread runs.
            std::thread([child, pgid, running = running_, exit_state = exit_state_] {
                common::async::set_current_thread_name("quarn-pty-drop");
                (void)child->kill();
                (void)child->wait();
                if (pgid) signal_process_group(*pgid, SIGKILL);
                running->store(false, std::memory_order_release);
                std::optional<ExitStatus> status;
                {
                    std::lock_guard lock(child->mutex);
                    status = child->status;
                }
                mark_exit_completed(*exit_state, status);
            }).detach();
        } catch (const std::system_error& e) {
            spdlog::error("Failed to spawn PTY drop cleanup thread: {}", e.what());
        }
        return;
    }
    // Another thread already took the child, so signalling is enough here: reaping and publishing
    // the exit are up to that thread.
    std::lock_guard lock(killer_->mutex);
    if (pgid) signal_process_group(*pgid, SIGHUP);
    (void)killer_->process->kill();
}

bool PortablePty::exit_completed() const {
    std::lock_guard lock(exit_state_->mutex);
    return exit_state_->completed;
}

std::optional<ExitStatus> PortablePty::exit_status() const {
    std::lock_guard lock(exit_state_->mutex);
    return exit_state_->status;
}

bool PortablePty::wait_exit_completed(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(exit_state_->mutex);
    // Returns at once when the exit was marked earlier; false means the timeout passed with no
    // exit reported.
    return exit_state_->cv.wait_for(lock, timeout, [&] { return exit_state_->completed; });
}

}  // namespace quarn::server::session
