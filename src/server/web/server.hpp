#pragma once
// The configuration-port server: plain HTTP/1.1 on the loopback listeners, one request per
// connection. The head is read and checked first, then access is decided (health, ticket exchange,
// cookie, cross-site guard), and only then is the body read; a connection without a valid cookie is
// closed without an answer.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "common/async/async.hpp"
#include "core/expected.hpp"
#include "server/runtime/listeners.hpp"
#include "server/web/http_head.hpp"
#include "server/web/router.hpp"

namespace quarn::server::web {

struct ServerLimits {
    std::chrono::milliseconds head_timeout{10000};  // the whole head
    std::chrono::milliseconds io_timeout{30000};    // each body read and each write without progress
    std::size_t max_unauthenticated = 128;          // the oldest is closed to admit a new one
    std::size_t header_limit = 65536;
};

class ConfigHttpServer : public std::enable_shared_from_this<ConfigHttpServer> {
public:
    ConfigHttpServer(WebHandles handles, ServerLimits limits = {});
    ConfigHttpServer(const ConfigHttpServer&) = delete;
    ConfigHttpServer& operator=(const ConfigHttpServer&) = delete;
    ~ConfigHttpServer();

    // Accepts on one bound listener (taking its descriptor) until the task is aborted or the listener
    // fails; each connection runs as a task of its own and outlives this loop.
    Async<expected<void, std::string>> serve(runtime::BoundListener listener);

    // Connections that have not yet shown a ticket or a cookie.
    std::size_t unauthenticated_count() const;

    struct Pending;

private:
    Async<void> handle_connection(int fd, std::shared_ptr<Pending> pending);
    std::shared_ptr<Pending> admit();
    void authenticated(const std::shared_ptr<Pending>& pending);

    WebHandles handles_;
    ServerLimits limits_;
    mutable std::mutex mutex_;
    std::list<std::shared_ptr<Pending>> pending_;  // oldest first
};

}  // namespace quarn::server::web
