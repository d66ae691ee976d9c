#include "server/mcp/host.hpp"

#include <spdlog/spdlog.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "common/async/select.hpp"
#include "common/async/task.hpp"
#include "server/config/store.hpp"
#include "server/mcp/http_connection.hpp"
#include "server/mcp/registry.hpp"
#include "server/runtime/services.hpp"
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

// The listener(s) for the settings, each bind logged; the error says why and what to do.
Async<expected<std::vector<McpListener>, std::string>> bind_listeners(const config::McpConfig& settings,
                                                                      bool have_tls) {
    // Another program on the port: what an agent set up with this port and token would reach is that
    // program, so the set-up stays withheld until the port is ours.
    auto failed = [&](const std::string& address, const std::string& error) {
        mcp_log()->error("MCP bind {} failed: {}", address, error);
        std::string detail = "MCP bind " + address + " failed: " + error;
        if (error == std::strerror(EADDRINUSE))
            detail = "Port " + std::to_string(settings.port) +
                     " is in use by another program; choose another port here (\"mcp.port\" in server.json) "
                     "(MCP bind " +
                     address + " failed: " + error + ")";
        return unexpected(std::move(detail));
    };
    std::vector<McpListener> listeners;
    if (is_loopback_host(settings.bind_address)) {
        const std::string address = "127.0.0.1:" + std::to_string(settings.port);
        auto v4 = bind_address("127.0.0.1", settings.port);
        if (!v4) co_return failed(address, v4.error());
        mcp_log()->info("MCP host listening on http://{}", v4->address());
        listeners.push_back(std::move(*v4));
        const std::string v6_address = "[::1]:" + std::to_string(settings.port);
        auto v6 = bind_address("::1", settings.port);
        if (v6) {
            mcp_log()->info("MCP host listening on http://{}", v6->address());
            listeners.push_back(std::move(*v6));
        } else if (v6.error() == std::strerror(EADDRINUSE)) {
            // "localhost" may lead an agent to [::1], and so its token to the other program.
            co_return failed(v6_address, v6.error());
        } else {
            mcp_log()->warn("MCP IPv6 loopback bind {} failed: {}; using IPv4 only", v6_address, v6.error());
        }
        co_return listeners;
    }
    boost::system::error_code ec;
    const auto ip = boost::asio::ip::make_address(settings.bind_address, ec);
    const std::string address = ec ? settings.bind_address + ":" + std::to_string(settings.port)
                                : ip.is_v6()
                                    ? "[" + settings.bind_address + "]:" + std::to_string(settings.port)
                                    : settings.bind_address + ":" + std::to_string(settings.port);
    if (!have_tls) co_return failed(address, "no TLS identity");
    auto bound = co_await bind_resolved(settings.bind_address, settings.port);
    if (!bound) co_return failed(address, bound.error());
    mcp_log()->info("MCP host listening on {} (HTTPS; loopback peers may use HTTP)", address);
    listeners.push_back(std::move(*bound));
    co_return listeners;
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
                     std::shared_ptr<addon::AddonHost> addons, std::shared_ptr<runtime::ServerTlsConfig> tls,
                     std::shared_ptr<runtime::ListenerStatus> status)
    : sessions_(std::move(sessions)),
      config_(std::move(config)),
      bridge_(std::move(bridge)),
      addons_(std::move(addons)),
      tls_(std::move(tls)),
      status_(std::move(status)) {}

Async<expected<void, std::string>> McpServer::run() {
    using Kind = runtime::ListenerState::Kind;
    const auto executor = co_await boost::asio::this_coro::executor;
    auto report = [this](Kind kind, std::uint16_t port, std::string detail) {
        if (status_) status_->set({kind, port, std::move(detail)});
    };
    config::ConfigReceiver receiver = config_->subscribe();
    for (;;) {
        config::McpConfig settings = read_mcp(receiver);
        if (!settings.enabled) {
            report(Kind::Off, settings.port, {});
            if (!co_await receiver.changed()) co_return expected<void, std::string>{};
            continue;
        }
        report(Kind::Starting, settings.port, {});
        auto bound = co_await bind_listeners(settings, tls_ != nullptr);
        if (!bound) {
            report(Kind::Failed, settings.port, bound.error());
            // Nothing listens: the next change of what binding depends on is tried at once.
            mcp_log()->warn(
                "MCP host is not serving; it binds again when its port, bind address, token or "
                "switch changes");
            for (;;) {
                if (!co_await receiver.changed()) co_return expected<void, std::string>{};
                if (restart_needed(settings, read_mcp(receiver))) break;
            }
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
        if (!loopback) {
            // HTTP/2 is offered by ALPN; a client that asks for nothing speaks HTTP/1.1.
            auto offered = tls_->with_alpn({"h2", "http/1.1"});
            if (offered) {
                serve->tls = std::move(*offered);
            } else {
                mcp_log()->warn("MCP host offers no HTTP/2 over TLS: {}", offered.error());
                serve->tls = tls_;
            }
        }
        std::string addresses;
        for (const auto& listener : *bound)
            addresses += (addresses.empty() ? "" : ", ") + listener.address();
        report(Kind::Listening, settings.port, std::move(addresses));

        AbortTaskOnDrop listener_task(
            common::async::spawn(executor, serve_listeners(std::move(*bound), serve, !loopback)));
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
