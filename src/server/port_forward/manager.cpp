#include "server/port_forward/manager.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>

#include "common/async/select.hpp"
#include "common/async/task.hpp"
#include "common/async/timer.hpp"
#include "common/logging.hpp"
#include "server/runtime/tcp.hpp"

namespace quarn::server::port_forward {

namespace {

// Looked up at each use: forwards log rarely, and a test's capture replaces the named loggers.
std::shared_ptr<spdlog::logger> log() {
    return common::logger_for("quarn_server::port_forward::manager");
}

PortForwardPolicy policy_for(bool enabled, std::uint32_t minutes) {
    PortForwardPolicy policy;
    policy.enabled = enabled;
    if (minutes > 0) policy.idle_timeout = std::chrono::minutes(minutes);
    return policy;
}

// The address at which a local service answers: [::1] first, then 127.0.0.1.
Async<expected<RelayedAddress, std::string>> validate_target(std::uint16_t port) {
    std::string last_error;
    const std::array<RelayedAddress, 2> candidates = {RelayedAddress{"::1", port, true},
                                                      RelayedAddress{"127.0.0.1", port, false}};
    for (const auto& address : candidates) {
        auto connected = co_await runtime::connect_tcp(address, kTargetCheckTimeout);
        if (connected) {
            connected->close();
            co_return address;
        }
        last_error = std::move(connected.error());
    }
    co_return unexpected(std::move(last_error));
}

}  // namespace

PortForwardManager::PortForwardManager(boost::asio::any_io_executor executor,
                                       std::shared_ptr<const runtime::ServerTlsConfig> tls,
                                       std::uint16_t start, std::uint16_t end)
    : executor_(std::move(executor)),
      tls_(std::move(tls)),
      range_(std::uint32_t{std::min(start, end)} << 16 | std::max(start, end)),
      registry_(std::make_shared<common::async::AsyncMutex<PortForwardRegistry>>()),
      policy_(common::async::make_watch(PortForwardPolicy{}).first) {}

void PortForwardManager::set_range(std::uint16_t start, std::uint16_t end) {
    const std::uint32_t low = std::min(start, end);
    const std::uint32_t high = std::max(start, end);
    const std::uint32_t packed = low << 16 | high;
    if (range_.exchange(packed) != packed)
        log()->info("Port forwarding range is now {}-{} for new forwards", low, high);
}

std::pair<std::uint16_t, std::uint16_t> PortForwardManager::range() const {
    const std::uint32_t packed = range_.load();
    return {static_cast<std::uint16_t>(packed >> 16), static_cast<std::uint16_t>(packed & 0xffff)};
}

PortForwardManager::~PortForwardManager() {
    // A manager dropped without shutdown_all (a test, the end of the process) still ends its loops.
    if (auto registry = registry_->try_lock()) {
        for (auto& runtime : (*registry)->take_all()) {
            runtime.shutdown->send(true);
            runtime.proxy_loop.abort();
        }
    }
}

expected<void, PortForwardError> PortForwardManager::ensure_enabled() const {
    if (!policy_.borrow()->enabled) return unexpected(PortForwardError::disabled());
    return {};
}

void PortForwardManager::update_settings(bool enabled, std::uint32_t idle_timeout_minutes) {
    set_policy(policy_for(enabled, idle_timeout_minutes));
}

void PortForwardManager::set_policy(PortForwardPolicy policy) {
    policy_.send(std::move(policy));
}

void PortForwardManager::set_own_service_ports(OwnServicePorts ports) {
    auto shared = std::make_shared<const OwnServicePorts>(std::move(ports));
    std::lock_guard lock(own_ports_mutex_);
    own_ports_ = std::move(shared);
}

Async<std::optional<std::pair<std::uint16_t, std::uint16_t>>> PortForwardManager::existing_forward(
    const PortForwardTarget& key) {
    auto registry = co_await registry_->lock();
    if (const auto* runtime = registry->find(key))
        co_return std::make_pair(runtime->target.port(), runtime->proxy_port);
    co_return std::nullopt;
}

Async<expected<ForwardOutcome, PortForwardError>> PortForwardManager::ensure_forward(
    std::uint16_t target_port) {
    if (auto enabled = ensure_enabled(); !enabled) co_return unexpected(enabled.error());
    if (target_port == 0) {
        log()->warn("Rejected port forwarding request for invalid target port 0");
        co_return unexpected(PortForwardError::invalid_target_port());
    }
    // Whoever reaches a proxy port would reach the service as the server itself.
    std::optional<std::string> service;
    if (const auto [start, end] = range(); target_port >= start && target_port <= end)
        service = "port forwarding port";
    std::shared_ptr<const OwnServicePorts> own_ports;
    {
        std::lock_guard lock(own_ports_mutex_);
        own_ports = own_ports_;
    }
    if (!service && own_ports && *own_ports) service = (*own_ports)(target_port);
    if (service) {
        log()->warn("Rejected port forwarding request for target port {}: this server's own {}", target_port,
                    *service);
        co_return unexpected(PortForwardError::own_service(target_port, std::move(*service)));
    }
    const auto key = PortForwardTarget::local(target_port);
    if (auto existing = co_await existing_forward(key)) {
        log()->info("Reusing existing port forward mapping: target port {} -> proxy port {}", target_port,
                    existing->second);
        co_return ForwardOutcome{target_port, existing->second, true};
    }
    auto address = co_await validate_target(target_port);
    if (!address) {
        log()->warn("Forward target port {} is not reachable on localhost: {}", target_port, address.error());
        co_return unexpected(PortForwardError::target_unreachable(target_port));
    }
    co_return co_await ensure_forward_target(key, std::move(*address));
}

Async<expected<ForwardOutcome, PortForwardError>> PortForwardManager::ensure_relayed_forward(
    RelayedAddress address, std::shared_ptr<const common::ClientTlsConfig> origination) {
    if (auto enabled = ensure_enabled(); !enabled) co_return unexpected(enabled.error());
    if (address.port == 0) {
        log()->warn("Rejected relayed port forwarding request for invalid target port 0");
        co_return unexpected(PortForwardError::invalid_target_port());
    }
    auto key = PortForwardTarget::relayed(address);
    co_return co_await ensure_forward_target(std::move(key), std::move(address), std::move(origination));
}

Async<expected<ForwardOutcome, PortForwardError>> PortForwardManager::ensure_forward_target(
    PortForwardTarget key, RelayedAddress destination,
    std::shared_ptr<const common::ClientTlsConfig> origination) {
    if (auto enabled = ensure_enabled(); !enabled) co_return unexpected(enabled.error());
    const std::uint16_t target_port = key.port();
    if (auto existing = co_await existing_forward(key)) {
        log()->info("Reusing port forward mapping: target {} -> proxy port {}", destination.to_string(),
                    existing->second);
        co_return ForwardOutcome{target_port, existing->second, true};
    }
    // Held until the forward is entered: two requests for one target give one forward, and a proxy
    // port is never given twice.
    auto registry = co_await registry_->lock();
    if (const auto* runtime = registry->find(key)) {
        log()->info("Reusing port forward mapping after registry lookup: target {} -> proxy port {}",
                    destination.to_string(), runtime->proxy_port);
        co_return ForwardOutcome{target_port, runtime->proxy_port, true};
    }
    if (!key.is_local() && !origination)
        co_return unexpected(PortForwardError::tls("no TLS client configuration"));

    const auto [start, end] = range();
    const std::uint32_t size = std::uint32_t{end} - start + 1;
    std::optional<tunnel::ProxyListeners> listeners;
    std::uint16_t proxy_port = 0;
    for (std::uint32_t i = 0; i < size && !listeners; ++i) {
        const auto candidate = static_cast<std::uint16_t>(start + (std::uint32_t{target_port} + i) % size);
        if (registry->holds_proxy_port(candidate)) continue;
        auto bound = tunnel::ProxyListeners::bind(executor_, candidate);
        if (!bound) continue;
        listeners.emplace(std::move(*bound));
        proxy_port = candidate;
    }
    if (!listeners) {
        log()->warn("Failed to allocate port forwarding port for target {} in range {}-{}",
                    destination.to_string(), start, end);
        co_return unexpected(PortForwardError::no_free_port(start, end));
    }

    PortForwardRuntime runtime{key,
                               std::make_shared<std::atomic<std::uint32_t>>(0),
                               std::make_shared<PortForwardActivity>(),
                               nullptr,
                               {},
                               std::make_shared<tunnel::ConnectionTasks>(),
                               proxy_port};
    auto [shutdown, shutdown_receiver] = common::async::make_watch(false);
    runtime.shutdown = std::make_shared<common::async::WatchSender<bool>>(std::move(shutdown));
    tunnel::ForwardShared shared{executor_, destination, runtime.connections, runtime.activity,
                                 runtime.tasks};
    if (key.is_local())
        runtime.proxy_loop = common::async::spawn(
            executor_, tunnel::run_proxy_loop(std::move(*listeners), std::move(shared), tls_));
    else
        runtime.proxy_loop = common::async::spawn(
            executor_,
            tunnel::run_passthrough_proxy_loop(std::move(*listeners), std::move(shared), origination));
    auto activity = runtime.activity;
    registry->insert(std::move(runtime));
    registry.unlock();

    common::async::spawn(executor_,
                         run_idle_timeout_monitor(registry_, policy_.subscribe(), std::move(activity),
                                                  std::move(shutdown_receiver), proxy_port));
    log()->info("Created port forward mapping: target {} -> proxy port {}", destination.to_string(),
                proxy_port);
    co_return ForwardOutcome{target_port, proxy_port, false};
}

Async<std::vector<core::PortForwardInfo>> PortForwardManager::list_forwards() {
    auto registry = co_await registry_->lock();
    co_return registry->infos();
}

Async<expected<core::PortForwardInfo, PortForwardError>> PortForwardManager::stop_forward(
    std::uint16_t proxy_port) {
    std::optional<PortForwardRuntime> runtime;
    {
        auto registry = co_await registry_->lock();
        runtime = registry->remove_by_proxy_port(proxy_port);
    }
    if (!runtime) co_return unexpected(PortForwardError::not_found(proxy_port));
    const auto target_port = runtime->target.port();
    log()->info("Stopping port-forwarding listener on manual request target_port={} proxy_port={}",
                target_port, proxy_port);
    auto info = co_await stop_runtime(std::move(*runtime));
    log()->info("Port-forward listener stopped on manual request target_port={} proxy_port={}", target_port,
                proxy_port);
    co_return info;
}

Async<void> PortForwardManager::shutdown_all() {
    std::vector<PortForwardRuntime> all;
    {
        auto registry = co_await registry_->lock();
        all = registry->take_all();
    }
    log()->info("Stopping redirect/port-forwarding listeners count={}", all.size());
    for (auto& runtime : all) {
        const auto target_port = runtime.target.port();
        const auto proxy_port = runtime.proxy_port;
        log()->info("Stopping redirect/port-forwarding listener target_port={} proxy_port={}", target_port,
                    proxy_port);
        (void)co_await stop_runtime(std::move(runtime));
        log()->info("Redirect/port-forwarding listener stopped target_port={} proxy_port={}", target_port,
                    proxy_port);
    }
    log()->info("All redirect/port-forwarding listeners stopped");
}

Async<core::PortForwardInfo> stop_runtime(PortForwardRuntime runtime) {
    runtime.shutdown->send(true);
    const auto info = runtime.info();
    runtime.proxy_loop.abort();
    (void)co_await runtime.proxy_loop.join();
    // The loop no longer starts connections: cut the open ones and wait until each has let go.
    co_await runtime.tasks->abort_all();
    co_return info;
}

Async<void> run_idle_timeout_monitor(SharedRegistry registry,
                                     common::async::WatchReceiver<PortForwardPolicy> policy,
                                     std::shared_ptr<PortForwardActivity> activity,
                                     common::async::WatchReceiver<bool> shutdown, std::uint16_t proxy_port) {
    using common::async::select;
    std::chrono::steady_clock::duration timeout{};
    std::optional<std::chrono::steady_clock::duration> applied;
    for (;;) {
        if (*shutdown.borrow_and_update()) co_return;
        const auto idle_timeout = policy.borrow_and_update()->idle_timeout;
        if (idle_timeout != applied) {
            applied = idle_timeout;
            log()->info(
                "Port-forward idle time-out applied proxy_port={} idle_timeout_seconds={}", proxy_port,
                idle_timeout ? std::chrono::duration_cast<std::chrono::seconds>(*idle_timeout).count() : 0);
        }
        if (!idle_timeout) {
            auto woken = co_await select(policy.changed(), shutdown.changed());
            // The shutdown signal, or a policy cell without its sender: the monitor ends.
            if (woken.index() == 1 || !std::get<0>(woken)) co_return;
            continue;
        }
        const auto idle = activity->idle_for();
        if (idle >= *idle_timeout) {
            timeout = *idle_timeout;
            break;
        }
        auto woken = co_await select(common::async::sleep_for(*idle_timeout - idle), policy.changed(),
                                     shutdown.changed());
        if (woken.index() == 2) co_return;
        if (woken.index() == 1 && !std::get<1>(woken)) co_return;
    }

    std::optional<PortForwardRuntime> runtime;
    {
        auto guard = co_await registry->lock();
        const auto* target = guard->target_of(proxy_port);
        const auto* current = target ? guard->find(*target) : nullptr;
        // Stopped or replaced meanwhile: nothing of this forward is left to stop.
        if (!current || current->activity != activity) co_return;
        runtime = guard->remove_by_proxy_port(proxy_port);
    }
    if (!runtime) co_return;
    const auto target_port = runtime->target.port();
    log()->info(
        "Stopping port-forwarding listener after inactivity target_port={} proxy_port={} "
        "idle_timeout_seconds={}",
        target_port, proxy_port, std::chrono::duration_cast<std::chrono::seconds>(timeout).count());
    (void)co_await stop_runtime(std::move(*runtime));
    log()->info("Idle port-forward listener stopped target_port={} proxy_port={}", target_port, proxy_port);
}

}  // namespace quarn::server::port_forward
