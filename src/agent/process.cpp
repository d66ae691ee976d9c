/*
 * Runs a child with null input, reads its two output streams through non-blocking pipes and
 * collects its exit status, blocking the calling thread meanwhile. run_bounded checks the words,
 * builds environment and argv, and opens the pipes before it spawns. Afterwards it alternates poll
 * and drain until both streams end, then polls for the exit. One deadline covers reading and
 * waiting, and passing it in either phase leads to the same kill and reap.
 */
#include "agent/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/spawn.hpp"

extern char** environ;

namespace quarn::agent {

namespace {

// Owns one descriptor and closes it at scope end; -1 means none, which the read loop takes as
// "this stream has ended". A copy would close the same number twice.
struct Fd {
    int fd = -1;
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

}  // namespace

quarn::expected<BoundedOutput, std::string> run_bounded(const BoundedRun& run) {
    // The child reads each word up to its first NUL: a word that holds one would run as another word.
    const auto holds_nul = [](const std::string& word) { return word.find('\0') != std::string::npos; };
    if (holds_nul(run.program) || holds_nul(run.cwd) ||
        std::any_of(run.args.begin(), run.args.end(), holds_nul))
        return quarn::unexpected(std::string("an argument holds a NUL byte"));
    for (const auto& [name, value] : run.env) {
        // A '=' in the name would move the split: name "A=B" with value "c" reaches the child as A
        // with value "B=c".
        if (holds_nul(name) || holds_nul(value) || name.find('=') != std::string::npos)
            return quarn::unexpected(std::string("an environment variable holds a NUL byte or a '='"));
    }
    std::vector<std::string> env_text;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        const auto eq = entry.find('=');
        // An inherited entry gives way to one of the same name in run.env, so the child does not
        // see two values for it.
        if (eq != std::string_view::npos && run.env.contains(std::string(entry.substr(0, eq)))) continue;
        env_text.emplace_back(entry);
    }
    for (const auto& [name, value] : run.env)
        env_text.push_back(name + "=" + value);
    std::vector<std::string> argv{run.program};
    argv.insert(argv.end(), run.args.begin(), run.args.end());

    int out_pipe[2], err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return quarn::unexpected(std::string(std::strerror(errno)));
    // Wrapped at once, so that a failure of the second pipe2 closes the first pair.
    Fd out_r{out_pipe[0]}, out_w{out_pipe[1]};
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) return quarn::unexpected(std::string(std::strerror(errno)));
    Fd err_r{err_pipe[0]}, err_w{err_pipe[1]};

    common::SpawnOptions options;
    options.streams = {common::ChildStream::null(), common::ChildStream::descriptor(out_w.fd),
                       common::ChildStream::descriptor(err_w.fd)};
    if (!run.cwd.empty()) options.cwd = run.cwd;
    // Nothing else of the caller's (a server's listeners and connections) goes along.
    options.close_other_descriptors = true;
    options.signals = common::ChildSignals::AllDefault;
    // A session leader's pid is also its process group id, which kill(-pid) below relies on.
    options.new_session = true;
    options.search_path = run.program.find('/') == std::string::npos;
    options.environment = std::move(env_text);
    auto spawned = common::spawn_process(run.program, argv, options);
    if (!spawned) return quarn::unexpected(spawned.error().message());
    const pid_t pid = *spawned;
    // The parent must drop its write ends: while one is open, the pipes never report end of file.
    out_w.reset();
    err_w.reset();
    ::fcntl(out_r.fd, F_SETFL, O_NONBLOCK);
    ::fcntl(err_r.fd, F_SETFL, O_NONBLOCK);

    BoundedOutput result;
    char buffer[65536];
    // Reads until the pipe is empty or ended. With keep 10, 8 bytes kept and 5 read, 2 are stored
    // and the total grows by 5; the tail holds the last 256 bytes regardless of keep.
    auto drain = [&](Fd& fd, std::string& kept, std::size_t& total, std::string* tail) {
        for (;;) {
            const ssize_t n = ::read(fd.fd, buffer, sizeof buffer);
            if (n > 0) {
                total += static_cast<std::size_t>(n);
                if (tail) {
                    tail->append(buffer, static_cast<std::size_t>(n));
                    if (tail->size() > 256) tail->erase(0, tail->size() - 256);
                }
                if (kept.size() < run.keep)
                    kept.append(buffer, std::min(static_cast<std::size_t>(n), run.keep - kept.size()));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EAGAIN) return;
            fd.reset();  // end of file or error
            return;
        }
    };
    while (out_r.fd >= 0 || err_r.fd >= 0) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= run.deadline) {
            result.timed_out = true;
            break;
        }
        // The added millisecond rounds up: with 0.4 ms left the cast gives 0, and poll would spin
        // without waiting.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(run.deadline - now).count() + 1;
        pollfd fds[2];
        nfds_t count = 0;
        if (out_r.fd >= 0) fds[count++] = {out_r.fd, POLLIN, 0};
        if (err_r.fd >= 0) fds[count++] = {err_r.fd, POLLIN, 0};
        const int ready = ::poll(fds, count, static_cast<int>(std::min<long long>(left, 1000)));
        if (ready < 0 && errno != EINTR) break;
        if (out_r.fd >= 0) drain(out_r, result.out, result.out_total, &result.out_tail);
        if (err_r.fd >= 0) drain(err_r, result.err, result.err_total, nullptr);
    }
    int status = 0;
    if (!result.timed_out) {
        // Both streams closed: the child has exited or is about to; a descendant that kept them is gone too.
        for (;;) {
            // A child may close its streams and keep running, so the wait does not block and the
            // deadline still applies.
            const pid_t done = ::waitpid(pid, &status, WNOHANG);
            if (done == pid) break;
            if (done < 0 && errno != EINTR) break;
            if (std::chrono::steady_clock::now() >= run.deadline) {
                result.timed_out = true;
                break;
            }
            ::usleep(2000);
        }
    }
    // SIGKILL cannot be caught, so the blocking wait that follows can reap the child and leave no
    // zombie. The output read so far is returned without an exit code.
    if (result.timed_out) {
        ::kill(-pid, SIGKILL);
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return result;
    }
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    return result;
}

}  // namespace quarn::agent
