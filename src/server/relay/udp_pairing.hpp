#pragma once
// UDP pairings of the hub: a public port bound for one client and an outbound socket toward one target
// (a screen server's UDP port). The first client to send (from the expected address) is pinned, and datagrams
// are copied between it and the target in both directions until nobody sends for a while. The datagrams are
// not looked into: the media transport authenticates them end to end.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/expected.hpp"

namespace quarn::server::relay {

// An IPv6 UDP socket that IPv4 peers reach too, bound to `port` (0: any), with large buffers (their
// failures ignored) and switched to non-blocking mode.
quarn::expected<boost::asio::ip::udp::socket, boost::system::error_code> bind_tuned_udp_socket_dualstack(
    const boost::asio::any_io_executor& executor, std::uint16_t port);

struct UdpPairingAllocation {
    std::string pairing;
    std::uint16_t port = 0;
};

class RelayUdpAllocator {
public:
    struct Options {
        std::uint16_t port_start = 36500;
        std::uint16_t port_end = 36599;
        std::chrono::steady_clock::duration start_timeout = std::chrono::seconds(60);
        std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(4);
    };

    // `executor` is an io_context's.
    RelayUdpAllocator(boost::asio::any_io_executor executor, Options options);
    // Ends every pairing.
    ~RelayUdpAllocator();
    RelayUdpAllocator(const RelayUdpAllocator&) = delete;
    RelayUdpAllocator& operator=(const RelayUdpAllocator&) = delete;

    // A pairing toward (target_ip, target_port) on a random free port of the range. With
    // `expected_client` (an IP address) only datagrams from that address pin or keep the pairing: a
    // stranger cannot take it by guessing its port and sending first.
    quarn::expected<UdpPairingAllocation, std::string> allocate(
        const std::string& target_ip, std::uint16_t target_port,
        std::optional<std::string> expected_client = std::nullopt);
    // Ends the pairing; nothing for an unknown or ended one.
    void release(const std::string& pairing);

    bool contains(const std::string& pairing) const;
    const Options& options() const { return options_; }

    class Pairing;
    struct Table {
        std::mutex mutex;
        std::map<std::string, std::shared_ptr<Pairing>> pairings;
    };

private:
    boost::asio::any_io_executor executor_;
    boost::asio::io_context::executor_type io_executor_;
    Options options_;
    std::shared_ptr<Table> table_ = std::make_shared<Table>();
};

}  // namespace quarn::server::relay
