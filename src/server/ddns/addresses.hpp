#pragma once
// Finding the server's own addresses for dynamic DNS: a scan of the interfaces' addresses (a pure
// filter over the list, so it can be checked with fixed lists) and UDP route probes as the fallback.

#include <boost/asio/ip/address.hpp>
#include <optional>
#include <string>
#include <vector>

#include "server/ddns/types.hpp"

namespace quarn::server::ddns {

struct InterfaceAddress {
    std::string interface;
    boost::asio::ip::address address;
};

// The machine's interface addresses in the system's order; nothing when they cannot be listed.
std::optional<std::vector<InterfaceAddress>> list_interface_addresses();

// The first usable IPv4 and IPv6 address of `addresses`, restricted to `interface` when given: no
// loopback, unspecified, link-local, multicast or unique-local addresses.
LocalAddressSnapshot scan_interfaces(const std::vector<InterfaceAddress>& addresses,
                                     const std::optional<std::string>& interface);

// The local address the system would use to reach `target`: a UDP socket bound to `bind` and
// connected to `target` (connecting sends nothing). Nothing on any failure, and nothing for an
// unspecified address or one of the other family.
std::optional<boost::asio::ip::address> discover_local_ip(const boost::asio::ip::address& bind,
                                                          const boost::asio::ip::address& target);

// The scan's addresses, each completed from its route probe when the scan found none.
LocalAddressSnapshot discover_local_addresses(const std::optional<std::string>& interface);

}  // namespace quarn::server::ddns
