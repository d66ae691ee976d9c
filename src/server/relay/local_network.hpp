#pragma once
// Recognises a run of fast upstream failures that look like the system blocking access to the local
// network, so the connector retries faster while it lasts. Linux has no per-application Local Network
// permission: the browse and the desktop notice that prompt for it elsewhere are only logged.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace quarn::server::relay::local_network {

// 10/8, 172.16/12, 192.168/16, 169.254/16, fc00::/7, fe80::/10; never loopback.
bool is_lan_ip(std::string_view ip);

// An error whose text carries EPERM or EHOSTUNREACH.
bool is_local_network_block_error(std::string_view error);

// The host of a relay address: after "://", before '/', then inside "[...]" or before ':'.
std::string address_host(std::string_view address);

// True when the ARP table (/proc/net/arp form) has a complete entry for the IP.
bool arp_has_entry(std::string_view ip, const std::filesystem::path& table = "/proc/net/arp");

class BlockHint {
public:
    // After a failed attempt; true when the hint is active (retry every 5 s).
    bool on_failure(std::string_view error, std::string_view address,
                    std::chrono::steady_clock::duration elapsed);
    // After a link that ended in order.
    void on_success();
    bool active() const { return active_; }
    std::uint32_t failures() const { return failures_; }

private:
    std::uint32_t failures_ = 0;
    bool active_ = false;
    bool browse_logged_ = false;
};

}  // namespace quarn::server::relay::local_network
