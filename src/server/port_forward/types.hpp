#pragma once
// The records of port forwarding: the policy that the settings publish, the key of a forward, the
// activity mark shared by a forward's connections and its idle monitor, the errors with their display
// texts, and what creating a forward gives.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "common/peer_address.hpp"

namespace quarn::server::port_forward {

struct PortForwardPolicy {
    bool enabled = true;
    // Absent: forwards are never stopped for inactivity.
    std::optional<std::chrono::steady_clock::duration> idle_timeout;
    bool operator==(const PortForwardPolicy&) const = default;
};

// A socket address on another machine that a relayed forward passes traffic to.
using RelayedAddress = common::PeerAddress;

// The key of a forward: a local port, or a relayed socket address.
struct PortForwardTarget {
    std::variant<std::uint16_t, RelayedAddress> value;

    static PortForwardTarget local(std::uint16_t port) { return {port}; }
    static PortForwardTarget relayed(RelayedAddress address) { return {std::move(address)}; }
    bool is_local() const { return value.index() == 0; }
    std::uint16_t port() const;
    // "8080" for a local port, the socket address for a relayed one.
    std::string to_string() const;
    bool operator==(const PortForwardTarget&) const = default;
};

struct PortForwardTargetHash {
    std::size_t operator()(const PortForwardTarget& target) const;
};

// When a forward last carried traffic towards its clients, in milliseconds since it was created.
class PortForwardActivity {
public:
    using Clock = std::chrono::steady_clock;
    explicit PortForwardActivity(Clock::time_point started = Clock::now()) : started_(started) {}

    Clock::time_point started() const { return started_; }
    std::uint64_t last_activity_ms() const { return last_ms_.load(std::memory_order_relaxed); }
    // Raises the mark to now; marks only grow.
    void mark_activity();
    // How long the forward has been silent.
    Clock::duration idle_for(Clock::time_point now = Clock::now()) const;

private:
    Clock::time_point started_;
    std::atomic<std::uint64_t> last_ms_{0};
};

struct PortForwardError {
    enum class Kind {
        Disabled,
        InvalidTargetPort,
        TargetUnreachable,
        NoFreePort,
        NotFound,
        Tls,
        Io,
        OwnService
    };
    Kind kind;
    std::uint16_t port = 0;  // the target port, the proxy port, or the range's start
    std::uint16_t end = 0;   // the range's end
    std::string detail;      // TLS and I/O; the service's name

    static PortForwardError disabled() { return {Kind::Disabled}; }
    static PortForwardError invalid_target_port() { return {Kind::InvalidTargetPort}; }
    static PortForwardError target_unreachable(std::uint16_t port) { return {Kind::TargetUnreachable, port}; }
    static PortForwardError no_free_port(std::uint16_t start, std::uint16_t end) {
        return {Kind::NoFreePort, start, end};
    }
    static PortForwardError not_found(std::uint16_t proxy_port) { return {Kind::NotFound, proxy_port}; }
    static PortForwardError tls(std::string text) { return {Kind::Tls, 0, 0, std::move(text)}; }
    static PortForwardError io(std::string text) { return {Kind::Io, 0, 0, std::move(text)}; }
    static PortForwardError own_service(std::uint16_t port, std::string service) {
        return {Kind::OwnService, port, 0, std::move(service)};
    }

    std::string to_string() const;
};

// Names the service of this server that listens on `port`, when it is one a forward must never publish:
// the client port, the MCP port or a port of the proxy range. Such a forward would hand whoever reaches
// the proxy a connection that the service takes for one of the server's own user.
using OwnServicePorts = std::function<std::optional<std::string>(std::uint16_t port)>;

// What ensure_forward gives.
struct ForwardOutcome {
    std::uint16_t target_port = 0;
    std::uint16_t proxy_port = 0;
    bool reused_existing = false;
    bool operator==(const ForwardOutcome&) const = default;
};

}  // namespace quarn::server::port_forward
