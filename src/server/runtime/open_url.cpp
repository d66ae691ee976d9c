#include "server/runtime/open_url.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "common/async/thread_name.hpp"
#include "common/forwarding_page.hpp"
#include "common/spawn.hpp"
#include "transport/limits.hpp"

namespace quarn::server::runtime {

expected<void, std::string> open_url(const std::string& address) {
    common::SpawnOptions options;
    options.streams[0] = common::ChildStream::null();
    // Nothing else of the server's (its listeners, connections, log files) goes along.
    options.close_other_descriptors = true;
    options.search_path = true;
    auto spawned = common::spawn_process("xdg-open", {"xdg-open", address}, options);
    if (!spawned) return unexpected("cannot start xdg-open: " + spawned.error().message());
    const pid_t pid = *spawned;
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
