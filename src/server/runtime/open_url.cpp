#include "server/runtime/open_url.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "common/async/thread_name.hpp"
#include "common/forwarding_page.hpp"
#include "transport/limits.hpp"

extern char** environ;

namespace quarn::server::runtime {

expected<void, std::string> open_url(const std::string& address) {
    const char* argv[] = {"xdg-open", address.c_str(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // Nothing else of the server's (its listeners, connections, log files) goes along.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return unexpected("cannot start xdg-open: " + std::string(std::strerror(rc)));
    try {
        std::thread([pid] {
            common::async::set_current_thread_name("quarn-open-url");
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (const std::system_error&) {
        // Without the reaper the opener stays a zombie until the process ends; harmless.
    }
    return {};
}

expected<void, std::string> open_url_privately(const std::string& address) {
    auto page = common::write_forwarding_page(transport::per_user_temp_dir() / "pages", address);
    if (!page) return unexpected(std::move(page.error()));
    return open_url(page->string());
}

bool display_available() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* value = std::getenv(name);
        if (value && *value) return true;
    }
    return false;
}

}  // namespace quarn::server::runtime
