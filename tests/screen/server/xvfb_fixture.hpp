#pragma once
// A private Xvfb for one test; DISPLAY points at it while it lives.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace quarn::test {

struct Xvfb {
    pid_t pid = -1;
    std::string display;
    explicit Xvfb(const char* size = "1024x768x24") {
        int fds[2];
        if (pipe(fds) != 0) return;
        pid = fork();
        if (pid == 0) {
            close(fds[0]);
            const std::string fd = std::to_string(fds[1]);
            execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", size, "-nolisten", "tcp",
                   "-noreset", nullptr);
            _exit(127);
        }
        close(fds[1]);
        // The display number, one digit at a time up to the newline.
        std::string number;
        char ch = 0;
        while (number.size() < 16 && read(fds[0], &ch, 1) == 1 && ch != '\n')
            number.push_back(ch);
        close(fds[0]);
        if (number.empty()) return;
        display = ":" + number;
        setenv("DISPLAY", display.c_str(), 1);
    }
    bool ok() const { return !display.empty(); }
    void kill_now() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        pid = -1;
    }
    ~Xvfb() {
        kill_now();
        unsetenv("DISPLAY");
    }
};

}  // namespace quarn::test
