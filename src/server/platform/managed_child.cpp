#include "server/platform/managed_child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <spdlog/spdlog.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <thread>

#include "common/async/thread_name.hpp"
#include "common/logging.hpp"

extern char** environ;

namespace quarn::server::platform {

namespace {

constexpr std::size_t kLogLineCap = 4096;

auto log() {
    static const auto logger = common::logger_for("quarn_server::platform::managed_child");
    return logger;
}

}  // namespace

void drain_child_output(int out_fd, int err_fd, std::string tag, const char* thread_name) {
    common::async::set_current_thread_name(thread_name);
    std::array<pollfd, 2> fds{pollfd{out_fd, POLLIN, 0}, pollfd{err_fd, POLLIN, 0}};
    std::array<std::string, 2> lines;
    std::array<bool, 2> cut{false, false};
    char buffer[16384];
    auto emit = [&](std::size_t i) {
        if (!lines[i].empty()) log()->debug("{} {}", tag, lines[i]);
        lines[i].clear();
    };
    int open = 2;
    while (open > 0) {
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) {
                emit(i);
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
                continue;
            }
            for (std::string_view rest(buffer, static_cast<std::size_t>(n)); !rest.empty();) {
                const auto eol = rest.find('\n');
                const std::string_view piece = rest.substr(0, eol);
                if (!cut[i]) {
                    lines[i].append(piece.substr(0, kLogLineCap - lines[i].size()));
                    if (lines[i].size() >= kLogLineCap && eol == std::string_view::npos) {
                        emit(i);
                        cut[i] = true;
                    }
                }
                if (eol == std::string_view::npos) break;
                if (!cut[i]) emit(i);
                cut[i] = false;
                rest.remove_prefix(eol + 1);
            }
        }
    }
    for (auto& fd : fds)
        if (fd.fd >= 0) ::close(fd.fd);
}

expected<std::unique_ptr<ManagedChild>, std::string> ManagedChild::spawn(const std::string& program,
                                                                         const std::vector<std::string>& args,
                                                                         std::string log_tag) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return unexpected(std::string(std::strerror(errno)));
    if (::pipe2(err, O_CLOEXEC) != 0) {
        const int e = errno;
        ::close(out[0]), ::close(out[1]);
        return unexpected(std::string(std::strerror(e)));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    // Nothing else of the server's (its listeners, connections, log files) goes along.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    std::vector<std::string> owned;
    owned.reserve(args.size() + 1);
    owned.push_back(program);
    owned.insert(owned.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& arg : owned)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(out[1]), ::close(err[1]);
    if (rc != 0) {
        ::close(out[0]), ::close(err[0]);
        return unexpected(std::string(std::strerror(rc)));
    }
    std::thread(drain_child_output, out[0], err[0], std::move(log_tag), "quarn-child-out").detach();
    return std::make_unique<ManagedChild>(pid);
}

ManagedChild::~ManagedChild() {
    kill_and_wait();
}

bool ManagedChild::exited() {
    if (reaped_) return true;
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_ || (r < 0 && errno == ECHILD)) reaped_ = true;
    return reaped_;
}

void ManagedChild::kill_and_wait() {
    if (reaped_) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
}

}  // namespace quarn::server::platform
