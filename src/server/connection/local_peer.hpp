#pragma once
// Which peers count as local for the trusted-local-peer setting. An address of this machine is not
// enough on a machine that several users share: the peer's socket must also belong to the user that
// runs the server.

#include <sys/types.h>

#include <optional>
#include <string>

#include "server/runtime/tcp.hpp"

namespace quarn::server::connection {

// 127.0.0.0/8, ::1, an IPv4-mapped loopback address, or an address of one of this machine's network
// interfaces (read now; when they cannot be read, only loopback counts).
bool is_own_address(const std::string& ip);

// The user that owns the TCP socket at `peer` connected to `local`, asked of the kernel's socket
// diagnostics by the exact addresses (read from `proc_net_dir`'s tcp and tcp6 tables only where the
// kernel has no socket diagnostics); nothing when the socket is not on this machine or cannot be found.
std::optional<uid_t> local_socket_owner(const runtime::PeerAddress& peer, const runtime::PeerAddress& local,
                                        const std::string& proc_net_dir = "/proc/net");

// The key under which a peer's failed logins are counted: its address and, for a peer on this machine,
// the user that owns its socket, so that one local user's failures never lock out another.
std::string auth_source_key(const runtime::PeerAddress& peer,
                            const std::optional<runtime::PeerAddress>& local);

// A peer on this machine whose socket belongs to this process's user.
bool is_local_peer(const runtime::PeerAddress& peer, const std::optional<runtime::PeerAddress>& local);

}  // namespace quarn::server::connection
