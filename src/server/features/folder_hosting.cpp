#include "server/features/folder_hosting.hpp"

#include <spdlog/spdlog.h>

#include "common/logging.hpp"
#include "server/runtime/services.hpp"

namespace quarn::server::features {

namespace protocol = core::protocol;

namespace {

auto log() {
    static auto logger = common::logger_for("quarn_server::features::files");
    return logger;
}

}  // namespace

Async<protocol::StartStaticHttpServerResult> host_and_publish_folder(FolderHostingRoutes routes,
                                                                     protocol::StartStaticHttpServer request,
                                                                     bool via_relay) {
    protocol::StartStaticHttpServerResult answer;
    answer.session_id = request.session_id;
    answer.path = request.path;
    expected<runtime::HostedDirectory, std::string> hosted =
        unexpected(std::string("Static HTTP hosting is not available on this server"));
    if (routes.hosting) hosted = co_await routes.hosting->host_directory(request.path);
    log()->info("host_directory result: Ok={} via_relay={}", hosted.has_value(), via_relay);
    if (!hosted) {
        answer.error = hosted.error();
        co_return answer;
    }
    answer.share_token = hosted->grant;
    if (routes.through_hub) {
        log()->info(
            "Static HTTP server started on port {} for shared server session {}, requesting relay "
            "port forwarding",
            hosted->port, request.session_id.to_string());
        auto relayed = co_await routes.through_hub(request.session_id, hosted->port);
        if (const auto* port = std::get_if<std::uint16_t>(&relayed)) {
            log()->info("Relay port forward ready for shared server: static_port={} relay_port={}",
                        hosted->port, *port);
            answer.port = *port;
            answer.port_forwarded = true;
        } else {
            log()->warn("Failed to establish shared port forwarding: {}", std::get<std::string>(relayed));
            answer.error = std::move(std::get<std::string>(relayed));
        }
        co_return answer;
    }
    if (request.request_port_forward) {
        log()->info("Static HTTP server started on port {} for remote client, creating port forward",
                    hosted->port);
        expected<FolderHostingRoutes::Proxy, std::string> forward =
            unexpected(std::string("Port forwarding is not available on this server"));
        if (routes.proxy) forward = co_await routes.proxy(hosted->port);
        if (forward) {
            log()->info("Remote static HTTP port forward ready: static_port={} proxy_port={} reused={}",
                        hosted->port, forward->port, forward->reused);
            answer.port = forward->port;
            answer.port_forwarded = true;
        } else {
            log()->warn("Failed to establish remote static HTTP port forwarding: {}", forward.error());
            answer.error = forward.error();
        }
        co_return answer;
    }
    answer.port = hosted->port;
    answer.url = "https://127.0.0.1:" + std::to_string(hosted->port) + "/";
    co_return answer;
}

}  // namespace quarn::server::features
