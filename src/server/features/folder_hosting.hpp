#pragma once
// Hosting a session's folder and making it reachable: through the hub when this server is shared, else
// through a proxy of this server when the client asks for one, else on the loopback address. Used for
// this server's own clients and for the requests its hub passes on.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "common/async/async.hpp"
#include "core/expected.hpp"
#include "core/protocol/file_messages.hpp"
#include "core/records/session_id.hpp"

namespace quarn::server::runtime {
class StaticHostingService;
}

namespace quarn::server::features {

struct FolderHostingRoutes {
    std::shared_ptr<runtime::StaticHostingService> hosting;
    // Set while this server is shared through a hub: the hub's port for a hosting port, or why none.
    std::function<Async<std::variant<std::uint16_t, std::string>>(core::SessionId, std::uint16_t)>
        through_hub;
    struct Proxy {
        std::uint16_t port = 0;
        bool reused = false;
    };
    // A proxy of this server for a hosting port.
    std::function<Async<expected<Proxy, std::string>>(std::uint16_t)> proxy;
};

// Hosts the folder and builds the one answer; a failure after hosting still carries the share token.
Async<core::protocol::StartStaticHttpServerResult> host_and_publish_folder(
    FolderHostingRoutes routes, core::protocol::StartStaticHttpServer request, bool via_relay);

}  // namespace quarn::server::features
