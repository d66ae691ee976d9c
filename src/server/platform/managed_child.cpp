#include "server/platform/managed_child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spdlog/spdlog.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <thread>

#include "common/async/thread_name.hpp"
#include "common/logging.hpp"
#include "common/spawn.hpp"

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
    common::SpawnOptions options;
    options.streams = {common::ChildStream::null(), common::ChildStream::descriptor(out[1]),
                       common::ChildStream::descriptor(err[1])};
    // Nothing else of the server's (its listeners, connections, log files) goes along.
    options.close_other_descriptors = true;
    options.signals = common::ChildSignals::PipeDefault;
    std::vector<std::string> argv;
    argv.reserve(args.size() + 1);
    argv.push_back(program);
    argv.insert(argv.end(), args.begin(), args.end());
    auto spawned = common::spawn_process(program, argv, options);
    ::close(out[1]), ::close(err[1]);
    if (!spawned) {
        ::close(out[0]), ::close(err[0]);
        return unexpected(spawned.error().message());
    }
    const pid_t pid = *spawned;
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
