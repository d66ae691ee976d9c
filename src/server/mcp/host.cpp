#include "server/mcp/host.hpp"

#include <spdlog/spdlog.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>
#include <optional>
#include <vector>

#include "common/async/select.hpp"
#include "common/async/task.hpp"
#include "server/config/store.hpp"
#include "server/mcp/http_connection.hpp"
#include "server/mcp/registry.hpp"
#include "server/runtime/tls_config.hpp"

namespace quarn::server::mcp {

namespace {

// The handle of the listener task; dropping it with the task still running aborts it.
class AbortTaskOnDrop {
public:
    AbortTaskOnDrop() = default;
    explicit AbortTaskOnDrop(common::async::TaskHandle<void> task) : task_(std::move(task)) {}
    AbortTaskOnDrop(const AbortTaskOnDrop&) = delete;
    AbortTaskOnDrop& operator=(const AbortTaskOnDrop&) = delete;
    ~AbortTaskOnDrop() {
        if (task_) {
            mcp_log()->info("Stopping MCP HTTP listener task");
            task_->abort();
        }
    }
    Async<void> stop() {
        if (auto task = std::exchange(task_, std::nullopt)) {
            task->abort();
            co_await task->join();
        }
    }

private:
    std::optional<common::async::TaskHandle<void>> task_;
};

config::McpConfig read_mcp(config::ConfigReceiver& receiver) {
    return receiver.borrow_and_update()->mcp;
}

// Serves the listeners until one of them ends. Both loops run inside this task, so that once it has
// ended (or been aborted) no listener holds the port any more.
Async<void> serve_listeners(std::vector<McpListener> listeners, std::shared_ptr<const ServeContext> context,
                            bool tls) {
    expected<void, std::string> ended;
    if (listeners.size() == 1) {
        ended = co_await accept_loop(std::move(listeners[0]), context);
    } else {
        auto first = co_await common::async::select(accept_loop(std::move(listeners[0]), context),
                                                    accept_loop(std::move(listeners[1]), context));
        ended = first.index() == 0 ? std::get<0>(std::move(first)) : std::get<1>(std::move(first));
    }
    if (!ended) {
        if (tls) {
            mcp_log()->error("MCP HTTPS host exited: {}", ended.error());
        } else {
            mcp_log()->error("MCP host exited: {}", ended.error());
        }
    }
}

}  // namespace

bool is_loopback_host(const std::string& host) {
    std::string lower = host;
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (lower == "localhost") return true;
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(host, ec);
    if (ec) return false;
    if (address.is_v4()) return address.to_v4().to_bytes()[0] == 127;
    return address.to_v6() == boost::asio::ip::address_v6::loopback();
}

bool restart_needed(const config::McpConfig& before, const config::McpConfig& after) {
    return !after.enabled || before.port != after.port || before.bind_address != after.bind_address ||
           before.access_token != after.access_token;
}

McpServer::McpServer(std::shared_ptr<session::SessionManager> sessions,
                     std::shared_ptr<config::ConfigManager> config,
                     std::shared_ptr<::quarn::bridge::OstrelBridgeManager> bridge,
                     std::shared_ptr<addon::AddonHost> addons, std::shared_ptr<runtime::ServerTlsConfig> tls)
    : sessions_(std::move(sessions)),
      config_(std::move(config)),
      bridge_(std::move(bridge)),
      addons_(std::move(addons)),
      tls_(std::move(tls)) {}

Async<expected<void, std::string>> McpServer::run() {
    const auto executor = co_await boost::asio::this_coro::executor;
    config::ConfigReceiver receiver = config_->subscribe();
    for (;;) {
        config::McpConfig settings = read_mcp(receiver);
        if (!settings.enabled) {
            if (!co_await receiver.changed()) co_return expected<void, std::string>{};
            continue;
        }
        // A fresh context, router and session stores for this start.
        McpContext context{sessions_, config_, bridge_, addons_};
        auto router = std::make_shared<McpRouter>();
        for (const auto& service : all_services())
            router->merge(service->build_route(context));

        const bool loopback = is_loopback_host(settings.bind_address);
        auto serve = std::make_shared<ServeContext>();
        serve->router = router;
        serve->token = settings.access_token;
        if (!loopback && tls_) {
            // HTTP/2 is offered by ALPN; a client that asks for nothing speaks HTTP/1.1.
            auto offered = tls_->with_alpn({"h2", "http/1.1"});
            if (offered) {
                serve->tls = std::move(*offered);
            } else {
                mcp_log()->warn("MCP host offers no HTTP/2 over TLS: {}", offered.error());
                serve->tls = tls_;
            }
        }
        if (!loopback && !tls_) {
            const std::string address = settings.bind_address + ":" + std::to_string(settings.port);
            mcp_log()->error("MCP bind {} failed: {}", address, "no TLS identity");
            co_return unexpected(std::string("no TLS identity for ") + address);
        }

        std::vector<McpListener> listeners;
        if (loopback) {
            const std::string address = "127.0.0.1:" + std::to_string(settings.port);
            auto v4 = bind_address("127.0.0.1", settings.port);
            if (!v4) {
                mcp_log()->error("MCP bind {} failed: {}", address, v4.error());
                co_return unexpected(v4.error());
            }
            mcp_log()->info("MCP host listening on http://{}", v4->address());
            listeners.push_back(std::move(*v4));
            auto v6 = bind_address("::1", settings.port);
            if (v6) {
                mcp_log()->info("MCP host listening on http://{}", v6->address());
                listeners.push_back(std::move(*v6));
            } else {
                mcp_log()->warn("MCP IPv6 loopback bind [::1]:{} failed: {}; using IPv4 only", settings.port,
                                v6.error());
            }
        } else {
            boost::system::error_code ec;
            const auto ip = boost::asio::ip::make_address(settings.bind_address, ec);
            const std::string address =
                ec           ? settings.bind_address + ":" + std::to_string(settings.port)
                : ip.is_v6() ? "[" + settings.bind_address + "]:" + std::to_string(settings.port)
                             : settings.bind_address + ":" + std::to_string(settings.port);
            auto bound = co_await bind_resolved(settings.bind_address, settings.port);
            if (!bound) {
                mcp_log()->error("MCP bind {} failed: {}", address, bound.error());
                co_return unexpected(bound.error());
            }
            mcp_log()->info("MCP host listening on {} (HTTPS; loopback peers may use HTTP)", address);
            listeners.push_back(std::move(*bound));
        }

        AbortTaskOnDrop listener_task(
            common::async::spawn(executor, serve_listeners(std::move(listeners), serve, !loopback)));
        for (;;) {
            if (!co_await receiver.changed()) co_return expected<void, std::string>{};
            config::McpConfig next = read_mcp(receiver);
            if (restart_needed(settings, next)) break;
        }
        mcp_log()->warn("MCP config changed; restarting host");
        co_await listener_task.stop();
    }
}

}  // namespace quarn::server::mcp
