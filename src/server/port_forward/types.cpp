#include "server/port_forward/types.hpp"

#include <fmt/format.h>

#include <functional>
#include <limits>

namespace quarn::server::port_forward {

std::uint16_t PortForwardTarget::port() const {
    if (const auto* local = std::get_if<std::uint16_t>(&value)) return *local;
    return std::get<RelayedAddress>(value).port;
}

std::string PortForwardTarget::to_string() const {
    if (const auto* local = std::get_if<std::uint16_t>(&value)) return std::to_string(*local);
    return std::get<RelayedAddress>(value).to_string();
}

std::size_t PortForwardTargetHash::operator()(const PortForwardTarget& target) const {
    if (const auto* local = std::get_if<std::uint16_t>(&target.value))
        return std::hash<std::uint32_t>{}(*local);
    const auto& address = std::get<RelayedAddress>(target.value);
    return std::hash<std::string>{}(address.ip) ^ (std::size_t{address.port} << 17) ^
           (address.is_v6 ? 1 : 0) ^ 0x9e3779b97f4a7c15ULL;
}

void PortForwardActivity::mark_activity() {
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_).count();
    const std::uint64_t now_ms = elapsed < 0 ? 0 : static_cast<std::uint64_t>(elapsed);
    std::uint64_t current = last_ms_.load(std::memory_order_relaxed);
    while (current < now_ms && !last_ms_.compare_exchange_weak(current, now_ms, std::memory_order_relaxed)) {
    }
}

PortForwardActivity::Clock::duration PortForwardActivity::idle_for(Clock::time_point now) const {
    const auto since_start = now - started_;
    const auto last = std::chrono::milliseconds(
        std::min<std::uint64_t>(last_activity_ms(), std::numeric_limits<std::int64_t>::max() / 1000000));
    if (since_start <= last) return Clock::duration::zero();
    return since_start - last;
}

std::string PortForwardError::to_string() const {
    switch (kind) {
        case Kind::Disabled:
            return "Port forwarding is disabled";
        case Kind::InvalidTargetPort:
            return "Target port must be non-zero";
        case Kind::TargetUnreachable:
            return fmt::format("No local service is reachable on target port {}", port);
        case Kind::NoFreePort:
            return fmt::format("No free port forwarding port available in range {}-{}", port, end);
        case Kind::NotFound:
            return fmt::format("No active port forward listener on port {}", port);
        case Kind::Tls:
            return "TLS error: " + detail;
        case Kind::Io:
            return "I/O error: " + detail;
        case Kind::OwnService:
            return fmt::format("Target port {} is this server's own {} and cannot be forwarded", port,
                               detail);
    }
    return detail;
}

}  // namespace quarn::server::port_forward
