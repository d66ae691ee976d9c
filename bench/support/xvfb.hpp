/*
 * Starts the server with the write end of a pipe as its descriptor 3, waits on the read end for
 * the display number and exports it. The destructor asks the process to terminate and reaps it.
 * The constructor returns only once a number has arrived, so an X client opened afterwards has a
 * display to connect to.
 */
#pragma once
// A private X server for one benchmark run: Xvfb on a display it picks itself (-displayfd); DISPLAY
// points at it while it lives.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace quarn::bench {

class Xvfb {
public:
    // `screen` as Xvfb takes it, e.g. "1920x1200x24".
    explicit Xvfb(const std::string& screen) {
        int fds[2];
        if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 3);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        std::vector<std::string> argv = {"Xvfb", "-displayfd", "3",   "-screen", "0",
                                         screen, "-nolisten",  "tcp", "-noreset"};
        std::vector<char*> args;
        for (auto& a : argv)
            args.push_back(a.data());
        // posix_spawnp needs a null-terminated array. The pointers lead into argv's strings, so
        // argv must stay unchanged until the call.
        args.push_back(nullptr);
        const int spawned = posix_spawnp(&pid_, "Xvfb", &fa, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        ::close(fds[1]);
        if (spawned != 0) {
            ::close(fds[0]);
            throw std::runtime_error("Xvfb could not be started");
        }
        std::string number;
        pollfd p{fds[0], POLLIN, 0};
        char buf[32];
        // The number may come in pieces, so reading goes on until the newline. Each poll waits up
        // to 10 s.
        while (number.find('\n') == std::string::npos && ::poll(&p, 1, 10000) > 0) {
            const ssize_t n = ::read(fds[0], buf, sizeof buf);
            if (n <= 0) break;
            number.append(buf, static_cast<std::size_t>(n));
        }
        ::close(fds[0]);
        while (!number.empty() && (number.back() == '\n' || number.back() == ' '))
            number.pop_back();
        if (number.empty()) throw std::runtime_error("Xvfb did not report a display");
        ::setenv("DISPLAY", (":" + number).c_str(), 1);
    }
    ~Xvfb() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    // A copy would signal and reap the same process a second time.
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

private:
    pid_t pid_ = -1;
};

}  // namespace quarn::bench
