#pragma once
// The running forwards, indexed by target and by proxy port (kept in step: at most one forward per
// target and one per proxy port).

#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>

#include "common/async/task.hpp"
#include "common/async/watch.hpp"
#include "core/records/server_lists.hpp"
#include "server/port_forward/tunnel.hpp"
#include "server/port_forward/types.hpp"

namespace quarn::server::port_forward {

// One running forward.
struct PortForwardRuntime {
    PortForwardTarget target;
    tunnel::ConnectionCount connections;
    std::shared_ptr<PortForwardActivity> activity;
    // Sending true ends the idle monitor.
    std::shared_ptr<common::async::WatchSender<bool>> shutdown;
    common::async::TaskHandle<void> proxy_loop;
    std::shared_ptr<tunnel::ConnectionTasks> tasks;
    std::uint16_t proxy_port = 0;

    core::PortForwardInfo info() const;
};

class PortForwardRegistry {
public:
    const PortForwardRuntime* find(const PortForwardTarget& target) const;
    bool holds_proxy_port(std::uint16_t port) const;
    // The target that the proxy port serves, if any.
    const PortForwardTarget* target_of(std::uint16_t proxy_port) const;
    // Enters a forward in both indexes; a forward the target already had is dropped.
    void insert(PortForwardRuntime runtime);
    // Removes the proxy port's entry, then the target entry it names; none when either is missing.
    std::optional<PortForwardRuntime> remove_by_proxy_port(std::uint16_t proxy_port);
    // Empties the registry, returning every forward.
    std::vector<PortForwardRuntime> take_all();
    std::vector<core::PortForwardInfo> infos() const;
    std::size_t size() const { return by_target_.size(); }

private:
    std::unordered_map<PortForwardTarget, PortForwardRuntime, PortForwardTargetHash> by_target_;
    std::unordered_map<std::uint16_t, PortForwardTarget> by_proxy_port_;
};

}  // namespace quarn::server::port_forward
