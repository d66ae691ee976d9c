#include "app/ui/platform/dock.hpp"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quarn::app::ui::platform {

expected<void, std::string> spawn_detached(const std::filesystem::path& program) {
    // The grandchild reports a failed exec through this pipe; a successful exec closes it.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return unexpected(std::string(std::strerror(errno)));
    const std::string path = program.string();
    const pid_t child = ::fork();
    if (child < 0) {
        const int error = errno;
        ::close(report[0]);
        ::close(report[1]);
        return unexpected(std::string(std::strerror(error)));
    }
    if (child == 0) {
        // The middle process only forks the program and ends, so the program is init's to reap.
        ::setsid();
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
            if (null > 2) ::close(null);
        }
        const pid_t grandchild = ::fork();
        if (grandchild == 0) {
            char* const argv[] = {const_cast<char*>(path.c_str()), nullptr};
            ::execv(path.c_str(), argv);
            const int error = errno;
            [[maybe_unused]] const auto n = ::write(report[1], &error, sizeof error);
            ::_exit(127);
        }
        ::_exit(grandchild < 0 ? 1 : 0);
    }
    ::close(report[1]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    int exec_error = 0;
    ssize_t n = 0;
    while ((n = ::read(report[0], &exec_error, sizeof exec_error)) < 0 && errno == EINTR) {
    }
    ::close(report[0]);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return unexpected(std::string("fork failed"));
    if (n == static_cast<ssize_t>(sizeof exec_error))
        return unexpected(std::string(std::strerror(exec_error)));
    return {};
}

void new_window() {
    std::error_code error;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        spdlog::error("Dock New Window: cannot resolve current exe: {}", error.message());
        return;
    }
    if (auto spawned = spawn_detached(self); !spawned)
        spdlog::error("Dock New Window: failed to spawn new instance: {}", spawned.error());
}

}  // namespace quarn::app::ui::platform
