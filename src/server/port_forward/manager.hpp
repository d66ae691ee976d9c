#pragma once
// The port-forward manager: publishes TCP services of this machine (and, for the relay hub, socket
// addresses of shared servers) on ports of the proxy range, reuses a forward for the same target, and
// stops forwards by hand, after an idle time-out, or at shutdown.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "common/async/async.hpp"
#include "common/async/mutex.hpp"
#include "common/async/watch.hpp"
#include "core/expected.hpp"
#include "core/records/server_lists.hpp"
#include "server/port_forward/registry.hpp"
#include "server/port_forward/types.hpp"
#include "server/runtime/services.hpp"

namespace quarn::common {
class ClientTlsConfig;
}

namespace quarn::server::port_forward {

using SharedRegistry = std::shared_ptr<common::async::AsyncMutex<PortForwardRegistry>>;

// A target check connects to the service for at most this long per address.
inline constexpr std::chrono::seconds kTargetCheckTimeout{5};

class PortForwardManager final : public runtime::PortForwardService {
public:
    // `start` and `end` in either order.
    PortForwardManager(boost::asio::any_io_executor executor,
                       std::shared_ptr<const runtime::ServerTlsConfig> tls, std::uint16_t start,
                       std::uint16_t end);
    ~PortForwardManager() override;

    expected<void, PortForwardError> ensure_enabled() const;
    Async<expected<ForwardOutcome, PortForwardError>> ensure_forward(std::uint16_t target_port) override;
    // The relay hub's forward towards a shared server's port; loopback clients that speak plain text are
    // wrapped in TLS checked with `origination`.
    Async<expected<ForwardOutcome, PortForwardError>> ensure_relayed_forward(
        RelayedAddress address, std::shared_ptr<const common::ClientTlsConfig> origination) override;
    // The common creation path: `key` names the forward, `destination` is where its connections go.
    Async<expected<ForwardOutcome, PortForwardError>> ensure_forward_target(
        PortForwardTarget key, RelayedAddress destination,
        std::shared_ptr<const common::ClientTlsConfig> origination = nullptr);
    // (target port, proxy port) of the key's forward.
    Async<std::optional<std::pair<std::uint16_t, std::uint16_t>>> existing_forward(
        const PortForwardTarget& key);
    Async<std::vector<core::PortForwardInfo>> list_forwards() override;
    Async<expected<core::PortForwardInfo, PortForwardError>> stop_forward(std::uint16_t proxy_port) override;
    Async<void> shutdown_all() override;

    // Minutes as the settings hold them; 0 is never.
    void update_settings(bool enabled, std::uint32_t idle_timeout_minutes) override;
    void set_range(std::uint16_t start, std::uint16_t end) override;
    // The policy itself (tests drive the monitors with short time-outs).
    void set_policy(PortForwardPolicy policy);
    // The ports of this server's own services, refused as targets of local forwards.
    void set_own_service_ports(OwnServicePorts ports);

    std::pair<std::uint16_t, std::uint16_t> range() const;

private:
    boost::asio::any_io_executor executor_;
    std::shared_ptr<const runtime::ServerTlsConfig> tls_;
    // start << 16 | end, so that a forward reads both bounds of one range.
    std::atomic<std::uint32_t> range_;
    SharedRegistry registry_;
    common::async::WatchSender<PortForwardPolicy> policy_;
    mutable std::mutex own_ports_mutex_;
    std::shared_ptr<const OwnServicePorts> own_ports_;
};

// Ends a forward taken out of the registry: its idle monitor, its accept loop and every open
// connection, waiting for them. Its info as it was when the stop began.
Async<core::PortForwardInfo> stop_runtime(PortForwardRuntime runtime);

// Stops the forward on `proxy_port` once it has carried nothing to its clients for the policy's
// time-out; ends quietly when the forward is stopped or replaced meanwhile.
Async<void> run_idle_timeout_monitor(SharedRegistry registry,
                                     common::async::WatchReceiver<PortForwardPolicy> policy,
                                     std::shared_ptr<PortForwardActivity> activity,
                                     common::async::WatchReceiver<bool> shutdown, std::uint16_t proxy_port);

}  // namespace quarn::server::port_forward
