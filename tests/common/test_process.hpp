/*
 * Gives tests a program run to its end, a program kept running in the background, and a scratch
 * folder, each cleaned up by its helper. run_process forks, serves the child's three pipes from
 * one poll loop and returns once the child is reaped. ChildProcess holds on to a single pipe and
 * reads it just while a test waits for a line. The pipes are close-on-exec, so after exec a child
 * keeps only the copies on its standard descriptors.
 */
#pragma once
// Runs a program with an argv (no shell) for tests: feeds stdin, collects stdout and stderr.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/test_deadline.hpp"

namespace quarn::test {

struct ProcessResult {
    int exit_code = -1;   // -1 when it did not exit normally
    int term_signal = 0;  // the signal that ended it, if any
    std::string out;
    std::string err;
};

inline ProcessResult run_process(const std::vector<std::string>& argv, const std::string& input = {}) {
    ProcessResult result;
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return result;
    // Writing to a child that has closed its input then fails with EPIPE instead of killing the
    // test. The setting lasts for the whole process, and the child inherits it through exec.
    signal(SIGPIPE, SIG_IGN);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // Reached only when execvp fails; 127 is the shell's code for a command not found. _exit
        // skips the exit handlers and stdio buffers copied from the test process.
        _exit(127);
    }
    // The child's ends must be closed here, or our own copies of the write ends would keep `out`
    // and `err` from ever reaching their end.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    std::size_t written = 0;
    int in_fd = in[1];
    // With nothing to send, the child sees the end of its input at once.
    if (input.empty()) {
        close(in_fd);
        in_fd = -1;
    }
    bool out_open = true, err_open = true;
    char buf[65536];
    while (out_open || err_open) {
        // poll skips negative descriptors and sets their revents to 0, so a finished stream drops
        // out without changing the indexes. Output and errors are watched together, because
        // reading one to its end first could leave the child stuck writing to the other.
        pollfd fds[3] = {
            {out_open ? out[0] : -1, POLLIN, 0}, {err_open ? err[0] : -1, POLLIN, 0}, {in_fd, POLLOUT, 0}};
        if (poll(fds, 3, -1) < 0) break;
        if (fds[2].revents != 0 && in_fd >= 0) {
            const ssize_t w = write(in_fd, input.data() + written, input.size() - written);
            if (w > 0) written += static_cast<std::size_t>(w);
            // A short write only moves `written` forward, and the rest goes out in later rounds.
            // Closing after the last byte is what tells the child that its input has ended.
            if (w <= 0 || written == input.size()) {
                close(in_fd);
                in_fd = -1;
            }
        }
        for (int i = 0; i < 2; ++i) {
            // Any event counts, not just POLLIN: a hang-up must reach read(), whose 0 marks the
            // stream as finished.
            if (fds[i].revents == 0) continue;
            const ssize_t r = read(fds[i].fd, buf, sizeof buf);
            if (r > 0) {
                (i == 0 ? result.out : result.err).append(buf, static_cast<std::size_t>(r));
            } else {
                (i == 0 ? out_open : err_open) = false;
            }
        }
    }
    // The child may close its outputs before it has taken all its input. Closing ours before the
    // wait lets a child still reading see the end and exit.
    if (in_fd >= 0) close(in_fd);
    close(out[0]);
    close(err[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // One of the two applies: `exit 3` gives exit_code 3 and term_signal 0, while SIGKILL gives -1
    // and 9.
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.term_signal = WTERMSIG(status);
    return result;
}

// A long-running child whose standard output is read line by line (for servers that print their
// port). Killed and reaped on destruction.
class ChildProcess {
public:
    // Output and errors share one pipe, so wait_for_line sees both. If the pipe cannot be made,
    // pid_ and fd_ stay -1 and the destructor has nothing to do.
    explicit ChildProcess(const std::vector<std::string>& argv) {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            const int devnull = open("/dev/null", O_RDWR);
            dup2(devnull, 0);
            dup2(out[1], 1);
            dup2(out[1], 2);
            std::vector<char*> args;
            for (const auto& a : argv)
                args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execvp(args[0], args.data());
            _exit(127);
        }
        close(out[1]);
        fd_ = out[0];
    }
    ~ChildProcess() {
        // The check matters beyond tidiness: kill(-1, ...) would signal every process we may
        // signal. The wait has no time limit, so the child has to end on SIGTERM.
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
        }
        if (fd_ >= 0) close(fd_);
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // The first output line containing `needle`, waiting at most `limit` for it.
    std::optional<std::string> wait_for_line(const std::string& needle,
                                             std::chrono::milliseconds limit = ::quarn::test::kDeadline) {
        // Fixed once, so a child that keeps printing other lines cannot stretch the wait.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (true) {
            // Lines are consumed as they are checked: with "a\nport 80\nb\n" buffered, waiting for
            // "port" returns "port 80", drops "a" and leaves "b" for the next call. A line without
            // its newline stays in the buffer until the rest arrives.
            for (std::size_t nl; (nl = buffer_.find('\n')) != std::string::npos;) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                if (line.find(needle) != std::string::npos) return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{fd_, POLLIN, 0};
            const int ready = poll(&p, 1, static_cast<int>(left.count()));
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) return std::nullopt;
            char buf[4096];
            const ssize_t n = read(fd_, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return std::nullopt;
            buffer_.append(buf, static_cast<std::size_t>(n));
            // Only the transcript is capped; matching goes on past it. With 65000 bytes held, a
            // read of 4096 adds 536.
            if (transcript_.size() < kTranscriptLimit)
                transcript_.append(
                    buf, std::min(static_cast<std::size_t>(n), kTranscriptLimit - transcript_.size()));
        }
    }

    // What the child printed so far (its first 64 KiB), for failure messages.
    const std::string& transcript() const { return transcript_; }

private:
    static constexpr std::size_t kTranscriptLimit = 64 * 1024;
    pid_t pid_ = -1;
    int fd_ = -1;
    std::string buffer_;
    std::string transcript_;
};

// A fresh private folder under the build tree, removed afterwards.
class TempDir {
public:
    TempDir() {
        std::string base = std::string(QUARN_BINARY_DIR) + "/test-tmp";
        // mkdtemp creates just the last folder of the path, so the parent must exist first.
        // Finding it already there is no error.
        std::filesystem::create_directories(base);
        std::string pattern = base + "/t-XXXXXX";
        path_ = mkdtemp(pattern.data());
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

}  // namespace quarn::test
