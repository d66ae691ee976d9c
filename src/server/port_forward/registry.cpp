#include "server/port_forward/registry.hpp"

#include <algorithm>

namespace quarn::server::port_forward {

core::PortForwardInfo PortForwardRuntime::info() const {
    return core::PortForwardInfo{target.port(), proxy_port, connections->load()};
}

const PortForwardRuntime* PortForwardRegistry::find(const PortForwardTarget& target) const {
    auto it = by_target_.find(target);
    return it == by_target_.end() ? nullptr : &it->second;
}

bool PortForwardRegistry::holds_proxy_port(std::uint16_t port) const {
    return by_proxy_port_.contains(port);
}

const PortForwardTarget* PortForwardRegistry::target_of(std::uint16_t proxy_port) const {
    auto it = by_proxy_port_.find(proxy_port);
    return it == by_proxy_port_.end() ? nullptr : &it->second;
}

void PortForwardRegistry::insert(PortForwardRuntime runtime) {
    by_proxy_port_.insert_or_assign(runtime.proxy_port, runtime.target);
    auto target = runtime.target;
    by_target_.insert_or_assign(std::move(target), std::move(runtime));
}

std::optional<PortForwardRuntime> PortForwardRegistry::remove_by_proxy_port(std::uint16_t proxy_port) {
    auto port = by_proxy_port_.find(proxy_port);
    if (port == by_proxy_port_.end()) return std::nullopt;
    const PortForwardTarget target = std::move(port->second);
    by_proxy_port_.erase(port);
    auto it = by_target_.find(target);
    if (it == by_target_.end()) return std::nullopt;
    PortForwardRuntime runtime = std::move(it->second);
    by_target_.erase(it);
    return runtime;
}

std::vector<PortForwardRuntime> PortForwardRegistry::take_all() {
    std::vector<PortForwardRuntime> all;
    all.reserve(by_target_.size());
    for (auto& [target, runtime] : by_target_)
        all.push_back(std::move(runtime));
    by_target_.clear();
    by_proxy_port_.clear();
    std::sort(all.begin(), all.end(),
              [](const auto& a, const auto& b) { return a.proxy_port < b.proxy_port; });
    return all;
}

std::vector<core::PortForwardInfo> PortForwardRegistry::infos() const {
    std::vector<core::PortForwardInfo> list;
    list.reserve(by_target_.size());
    for (const auto& [target, runtime] : by_target_)
        list.push_back(runtime.info());
    std::stable_sort(list.begin(), list.end(),
                     [](const auto& a, const auto& b) { return a.proxy_port < b.proxy_port; });
    return list;
}

}  // namespace quarn::server::port_forward
