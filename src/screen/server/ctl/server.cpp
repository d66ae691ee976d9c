/*
 * Opens the control socket, accepts clients on it and takes everything down again in order. `open`
 * prepares the socket file step by step and then starts two threads: one runs `accept_loop`, which
 * hands each accepted socket to `register_and_serve`, the other runs `event_forwarder`. Both watch
 * the `stopping` flag in the shared CtlState, which the destructor sets before it joins them. The
 * destructor also serves as the clean-up for an `open` that fails part-way.
 */
#include "screen/server/ctl/server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "common/async/thread_name.hpp"
#include "screen/server/logging.hpp"
#include "screen/server/private_dirs.hpp"
#include "screen_ctl/endpoint.hpp"

namespace quarn::screen::server::ctl {

namespace {

// Takes the error number as an argument because a clean-up call such as ::close can overwrite
// errno; callers that clean up first save it beforehand.
std::string os_error(const std::string& what, int error) {
    return what + ": " + std::strerror(error);
}

}  // namespace

// `state` must not be null. Any failed return destroys the half-built server, whose destructor
// sets `stopping` in that state, so the same state can't be used for a second attempt as it is.
quarn::expected<std::unique_ptr<CtlServer>, std::string> CtlServer::open(std::shared_ptr<CtlState> state) {
    std::unique_ptr<CtlServer> server(new CtlServer);
    server->state_ = std::move(state);
    server->path_ = screen_ctl::endpoint();
    const std::string& path = server->path_;
    const auto address = screen_ctl::socket_address(path);
    if (!address) return quarn::unexpected(address.error());
    if (const auto parent = std::filesystem::path(path).parent_path(); !parent.empty()) {
        int error = 0;
        if (!make_private_dirs(parent, error))
            return quarn::unexpected(os_error("create " + parent.string(), error));
    }
    ::unlink(path.c_str());  // a socket left by a process that died

    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return quarn::unexpected(os_error("socket", errno));
    // The socket file is created owner-only: no other user can reach it between bind and chmod.
    const mode_t previous = ::umask(0177);
    // The mask 0177 leaves 0600 for the new socket file. umask applies to the whole process, so
    // the old one is put back straight after bind, whether or not bind succeeded.
    const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof(*address));
    const int bind_error = errno;
    ::umask(previous);
    if (bound != 0) {
        ::close(fd);
        return quarn::unexpected(os_error("bind " + path, bind_error));
    }
    if (::listen(fd, SOMAXCONN) != 0) {
        const int e = errno;
        ::close(fd);
        return quarn::unexpected(os_error("listen " + path, e));
    }
    while (::chmod(path.c_str(), 0600) != 0 && errno == EINTR) {
    }
    // Readiness seen by poll can be gone by the time of accept, for example when the client has
    // already left; a blocking accept4 would then hang the listen thread and with it the shutdown.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        const int e = errno;
        ::close(fd);
        return quarn::unexpected(os_error("set non-blocking", e));
    }
    // Remembers which file this server created, so the destructor can tell it from a later one at
    // the same path.
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        server->device_ = st.st_dev;
        server->inode_ = st.st_ino;
    }
    // From here the destructor closes the descriptor; the failure paths above had to do it
    // themselves.
    server->listen_fd_ = fd;
    if (auto log = logging::log()) log->info("ctl: listening on {}", path);
    // If the second thread can't start, the first is already running; returning destroys the
    // server, which stops and joins it. The listener may use a raw pointer because the destructor
    // joins it before any member goes away.
    try {
        server->listener_ = std::thread([s = server.get()] {
            ::quarn::common::async::set_current_thread_name("quarn-screen-ctl-listen");
            s->accept_loop();
        });
        server->forwarder_ = std::thread([state = server->state_] {
            ::quarn::common::async::set_current_thread_name("quarn-screen-ctl-fwd");
            event_forwarder(*state);
        });
    } catch (const std::system_error& e) {
        return quarn::unexpected(std::string("cannot start a ctl thread: ") + e.what());
    }
    return server;
}

CtlServer::~CtlServer() {
    state_->stopping.store(true);
    // Joining comes before closing, so the listener never polls a closed descriptor, and before
    // `stop_connections`, so no new connection is registered while the old ones are being ended.
    if (listener_.joinable()) listener_.join();
    if (forwarder_.joinable()) forwarder_.join();
    if (listen_fd_ >= 0) ::close(listen_fd_);
    // The file goes only while it is still ours: a newer process may have taken the path.
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == device_ && st.st_ino == inode_)
        ::unlink(path_.c_str());
    // A request still being answered (a capture starting) can hold its reader a while: wait, bounded.
    if (!stop_connections(*state_, std::chrono::seconds(5)))
        if (auto log = logging::log()) log->warn("ctl: connection threads still running at shutdown");
}

void CtlServer::accept_loop() {
    const auto log = logging::log();
    while (!state_->stopping.load()) {
        pollfd p{listen_fd_, POLLIN, 0};
        const int ready = ::poll(&p, 1, 200);
        // A timeout or an interrupted poll just leads back to the `stopping` check, at least about
        // every 200 ms.
        if (ready <= 0) continue;
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            // With an error such as running out of descriptors the client stays in the queue and
            // poll returns at once; the pause below keeps the loop from spinning.
            if (log) log->debug("ctl: accept failed: {}", std::strerror(errno));
            ::poll(nullptr, 0, 200);
            continue;
        }
        // The socket belongs to `register_and_serve` even when it fails, so closing `fd` here
        // would close it twice.
        if (!register_and_serve(state_, fd)) {
            if (log) log->error("failed to spawn ctl connection thread");
        }
    }
}

}  // namespace quarn::screen::server::ctl
