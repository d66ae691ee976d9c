#include "server/session/shell_integration_process.hpp"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <thread>
#include <utility>

#include "common/async/thread_name.hpp"
#include "common/spawn.hpp"

extern char** environ;

namespace quarn::server::session {

namespace {

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_ = -1;
};

std::string errno_text(int error) {
    return std::strerror(error);
}

std::vector<std::string> merged_environment(const std::map<std::string, std::string>& overrides) {
    std::vector<std::string> result;
    std::set<std::string, std::less<>> replaced;
    for (const auto& [name, value] : overrides)
        replaced.insert(name);
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        std::string_view text(*entry);
        const auto eq = text.find('=');
        if (eq != std::string_view::npos && replaced.contains(text.substr(0, eq))) continue;
        result.emplace_back(text);
    }
    for (const auto& [name, value] : overrides)
        result.push_back(name + "=" + value);
    return result;
}

// Starts the program from PATH with the environment and nothing else of the server's: after the
// standard streams are in place, its listeners, connections and log files are closed.
quarn::expected<pid_t, std::string> spawn(const std::string& program, const std::vector<std::string>& args,
                                          const std::map<std::string, std::string>& env,
                                          common::SpawnOptions& options) {
    std::vector<std::string> argv;
    argv.reserve(args.size() + 1);
    argv.push_back(program);
    argv.insert(argv.end(), args.begin(), args.end());
    options.environment = merged_environment(env);
    options.close_other_descriptors = true;
    options.search_path = true;
    auto pid = common::spawn_process(program, argv, options);
    if (!pid) return quarn::unexpected(errno_text(pid.error().value()));
    return *pid;
}

struct Pipe {
    Fd read;
    Fd write;
};

quarn::expected<Pipe, std::string> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return quarn::unexpected(errno_text(errno));
    ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    return Pipe{Fd(fds[0]), Fd(fds[1])};
}

void record_status(ProcessOutput& output, int status) {
    if (WIFEXITED(status)) output.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) output.signal = WTERMSIG(status);
}

// Reads what a non-blocking pipe holds now, keeping at most `limit` bytes in all (0: no limit). False
// once more than that arrived.
bool drain(Fd& fd, std::string& into, std::size_t limit) {
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n > 0) {
            into.append(buffer, static_cast<std::size_t>(n));
            if (limit != 0 && into.size() > limit) {
                into.resize(limit);
                return false;
            }
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        fd.reset();
        return true;
    }
}

// Standard output into an anonymous file in memory, read once the child has ended: a child that
// prints a lot writes without waking us for every chunk, and its text is read in one piece. Nothing
// where the system has no such files (standard output then goes through a pipe).
Fd child_output_file(common::SpawnOptions& options) {
    Fd file(::memfd_create("quarn-captured-output", MFD_CLOEXEC));
    if (file) options.streams[1] = common::ChildStream::descriptor(file.get());
    return file;
}

// The size of the child's output file so far.
std::size_t file_size(const Fd& file) {
    struct stat st {};
    if (::fstat(file.get(), &st) != 0 || st.st_size < 0) return 0;
    return static_cast<std::size_t>(st.st_size);
}

// The output file's text, or false when it holds more than `limit` bytes (0: no limit).
bool read_output_file(const Fd& file, std::string& into, std::size_t limit) {
    std::size_t size = file_size(file);
    if (limit != 0 && size > limit) return false;
    into.resize(size);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(file.get(), into.data() + done, size - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    into.resize(done);
    return true;
}

// An output stream of the child: a pipe that we read, or /dev/null.
quarn::expected<std::optional<Pipe>, std::string> child_output(common::SpawnOptions& options, bool capture,
                                                               int target) {
    auto& stream = options.streams[static_cast<std::size_t>(target)];
    if (!capture) {
        stream = common::ChildStream::null();
        return std::optional<Pipe>();
    }
    auto pipe = make_pipe();
    if (!pipe) return quarn::unexpected(pipe.error());
    stream = common::ChildStream::descriptor(pipe->write.get());
    return std::optional<Pipe>(std::move(*pipe));
}

// Writes `input` to the child's standard input, then ends it; stops early when the child closes it.
std::jthread feed_input(int fd, const std::string& input) {
    return std::jthread([fd, &input] {
        common::async::set_current_thread_name("quarn-proc-input");
        std::size_t done = 0;
        while (done < input.size()) {
            const ssize_t n = ::send(fd, input.data() + done, input.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;  // the child closed its input
            done += static_cast<std::size_t>(n);
        }
        ::shutdown(fd, SHUT_WR);
    });
}

// The child's captured output, read as it arrives and kept within the limit; standard output kept in
// a file is only measured until the child has ended.
struct OutputReader {
    Fd out;
    Fd err;
    Fd out_file;
    std::size_t limit = 0;
    std::optional<std::string> overflow;  // the stream that wrote too much

    void read(ProcessOutput& output) {
        if (out && !drain(out, output.out, limit)) overflow = "standard output";
        if (err && !drain(err, output.err, limit)) overflow = "standard error";
        if (out_file && limit != 0 && file_size(out_file) > limit) overflow = "standard output";
    }
    // Everything, once the child has ended.
    void finish(ProcessOutput& output) {
        read(output);
        if (!overflow && out_file && !read_output_file(out_file, output.out, limit))
            overflow = "standard output";
    }
};

// How often the size of an output file is checked against the limit while its child runs.
constexpr int kOutputFileCheckMs = 20;

// Reads the child's output until it exits (its status recorded), its time is up or it writes too much
// (it is killed then). False when the child is still to be reaped.
bool watch_child(pid_t pid, const ProcessOptions& options, OutputReader& reader, ProcessOutput& output) {
    // A pidfd turns the child's end into a poll event; without one (old kernels) the loop ticks.
    Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    const auto deadline =
        options.timeout ? std::optional(std::chrono::steady_clock::now() + *options.timeout) : std::nullopt;
    const auto kill_child = [&] { ::kill(options.new_session ? -pid : pid, SIGKILL); };
    for (;;) {
        int wait_ms = pidfd ? -1 : 20;
        if (reader.out_file && reader.limit != 0) wait_ms = kOutputFileCheckMs;
        if (deadline) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                kill_child();
                output.timed_out = true;
                return false;
            }
            wait_ms = wait_ms < 0 ? static_cast<int>(left.count())
                                  : std::min(wait_ms, static_cast<int>(left.count()));
        }
        pollfd fds[3] = {
            {reader.out.get(), POLLIN, 0}, {reader.err.get(), POLLIN, 0}, {pidfd.get(), POLLIN, 0}};
        const int ready = ::poll(fds, 3, wait_ms);
        if (ready < 0 && errno != EINTR) return false;
        if ((reader.out && fds[0].revents != 0) || (reader.err && fds[1].revents != 0) || ready == 0)
            reader.read(output);
        if (reader.overflow) {
            kill_child();
            return false;
        }
        int status = 0;
        const pid_t reaped = ::waitpid(pid, &status, WNOHANG);
        if (reaped == pid) {
            record_status(output, status);
            return true;
        }
        if (reaped < 0 && errno == ECHILD)
            return true;  // reaped elsewhere (SIGCHLD ignored): the status is lost
    }
}

}  // namespace

quarn::expected<PipedChild, std::string> spawn_piped(const std::string& program,
                                                     const std::vector<std::string>& args,
                                                     const PipeOptions& options) {
    common::SpawnOptions spawn_options;
    spawn_options.signals = common::ChildSignals::AllDefault;
    // Each pipe: the child's end goes to its descriptor; ours stays non-blocking.
    struct Stream {
        bool wanted;
        int target;
        Fd ours;
        Fd theirs;
    };
    Stream streams[3] = {
        {options.pipe_stdin, 0, {}, {}}, {options.pipe_stdout, 1, {}, {}}, {options.pipe_stderr, 2, {}, {}}};
    for (auto& stream : streams) {
        if (!stream.wanted) continue;
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return quarn::unexpected(errno_text(errno));
        const bool input = stream.target == 0;
        stream.ours = Fd(input ? fds[1] : fds[0]);
        stream.theirs = Fd(input ? fds[0] : fds[1]);
        ::fcntl(stream.ours.get(), F_SETFL, ::fcntl(stream.ours.get(), F_GETFL) | O_NONBLOCK);
        spawn_options.streams[static_cast<std::size_t>(stream.target)] =
            common::ChildStream::descriptor(stream.theirs.get());
    }
    if (options.cwd) spawn_options.cwd = options.cwd->string();
    auto pid = spawn(program, args, options.env, spawn_options);
    if (!pid) return quarn::unexpected(pid.error());
    PipedChild child;
    child.pid = *pid;
    int* ends[3] = {&child.stdin_fd, &child.stdout_fd, &child.stderr_fd};
    for (int i = 0; i < 3; ++i) {
        if (!streams[i].wanted) continue;
        *ends[i] = streams[i].ours.release();
    }
    return child;
}

quarn::expected<ProcessOutput, std::string> run_captured(const std::string& program,
                                                         const std::vector<std::string>& args,
                                                         const ProcessOptions& options) {
    common::SpawnOptions spawn_options;
    spawn_options.signals = common::ChildSignals::AllDefault;
    spawn_options.new_session = options.new_session;
    // Standard input from a socket pair rather than a pipe: a child that exits before reading it all
    // gives the feeding thread EPIPE from send(MSG_NOSIGNAL), never a SIGPIPE.
    Fd input_child, input_parent;
    if (options.input) {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
            return quarn::unexpected(errno_text(errno));
        input_child = Fd(fds[0]);
        input_parent = Fd(fds[1]);
        spawn_options.streams[0] = common::ChildStream::descriptor(input_child.get());
    } else {
        spawn_options.streams[0] = common::ChildStream::null();
    }
    Fd out_file = options.capture_stdout ? child_output_file(spawn_options) : Fd();
    quarn::expected<std::optional<Pipe>, std::string> out_pipe;
    if (!out_file) out_pipe = child_output(spawn_options, options.capture_stdout, 1);
    if (!out_pipe) return quarn::unexpected(out_pipe.error());
    auto err_pipe = child_output(spawn_options, options.capture_stderr, 2);
    if (!err_pipe) return quarn::unexpected(err_pipe.error());
    if (options.cwd) spawn_options.cwd = options.cwd->string();
    auto pid = spawn(program, args, options.env, spawn_options);
    if (!pid) return quarn::unexpected(pid.error());
    if (*out_pipe) (*out_pipe)->write.reset();
    if (*err_pipe) (*err_pipe)->write.reset();
    input_child.reset();
    std::jthread feeder;
    if (options.input) feeder = feed_input(input_parent.get(), *options.input);

    ProcessOutput output;
    OutputReader reader{*out_pipe ? std::move((*out_pipe)->read) : Fd(),
                        *err_pipe ? std::move((*err_pipe)->read) : Fd(), std::move(out_file),
                        options.max_output, std::nullopt};
    if (!watch_child(*pid, options, reader, output)) {
        int status = 0;
        pid_t reaped;
        while ((reaped = ::waitpid(*pid, &status, 0)) < 0 && errno == EINTR) {
        }
        if (reaped == *pid) record_status(output, status);
    }
    // A descendant that kept the child's input open must not hold the feeder.
    if (feeder.joinable()) {
        ::shutdown(input_parent.get(), SHUT_RDWR);
        feeder.join();
    }
    // Whatever the child wrote before its end is in the pipes and the file now.
    if (!reader.overflow) reader.finish(output);
    if (reader.overflow)
        return quarn::unexpected(
            fmt::format("{} wrote more than {} bytes to {}", program, options.max_output, *reader.overflow));
    return output;
}

quarn::expected<pid_t, std::string> spawn_detached(const std::string& program,
                                                   const std::vector<std::string>& args,
                                                   const std::optional<std::filesystem::path>& cwd) {
    common::SpawnOptions options;
    options.signals = common::ChildSignals::AllDefault;
    options.streams[1] = common::ChildStream::null();
    options.streams[2] = common::ChildStream::null();
    if (cwd) options.cwd = cwd->string();
    return spawn(program, args, {}, options);
}

}  // namespace quarn::server::session
