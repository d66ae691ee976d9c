#pragma once
// Relay messages. Payload types of Message; each names its MessageKind.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json/rules.hpp"
#include "core/json/value.hpp"
#include "core/protocol/message_kind.hpp"
#include "core/records/records.hpp"

namespace quarn::core::protocol {

// client -> server: ask for the shared servers registered at the server; a shared server that receives it
// from its hub answers with an empty list. Answered by RelayServerList.
struct ListRelayServers {
    static constexpr MessageKind kind = MessageKind::ListRelayServers;
    bool operator==(const ListRelayServers&) const = default;
};
QUARN_DESCRIBE(ListRelayServers, ())
QUARN_JSON_RECORD(ListRelayServers, json::unit)

// server -> server over the relay (shared server to hub): register; the first message on the link after the
// handshake. Answered by RelayServerRegistered.
struct RelayRegisterServer {
    static constexpr MessageKind kind = MessageKind::RelayRegisterServer;
    std::string name;
    std::optional<std::uint16_t> request_port;
    bool operator==(const RelayRegisterServer&) const = default;
};
QUARN_DESCRIBE(RelayRegisterServer, (name, request_port))

// server -> server over the relay (hub to shared server): the registration is accepted, under an identifier
// that the hub assigns.
struct RelayServerRegistered {
    static constexpr MessageKind kind = MessageKind::RelayServerRegistered;
    std::string server_id;
    std::optional<std::string> terminal_tunnel_key;
    bool operator==(const RelayServerRegistered&) const = default;
};
QUARN_DESCRIBE(RelayServerRegistered, (server_id, terminal_tunnel_key))
QUARN_JSON_RECORD(RelayServerRegistered, json::plain, json::field("terminal_tunnel_key").secret())

// server -> client: the registered shared servers; also pushed when a shared server registers.
struct RelayServerList {
    static constexpr MessageKind kind = MessageKind::RelayServerList;
    std::vector<RelayServerInfo> servers;
    bool operator==(const RelayServerList&) const = default;
};
QUARN_DESCRIBE(RelayServerList, (servers))

// server -> server over the relay (shared server to hub): ask for a UDP pairing at the hub that forwards to a
// port of the shared server. Answered by RelayUdpPairingAllocated.
struct RelayAllocateUdpPairing {
    static constexpr MessageKind kind = MessageKind::RelayAllocateUdpPairing;
    std::uint64_t request_id = 0;
    std::uint16_t target_port = 0;
    bool operator==(const RelayAllocateUdpPairing&) const = default;
};
QUARN_DESCRIBE(RelayAllocateUdpPairing, (request_id, target_port))

// server -> server over the relay (hub to shared server): the pairing and its port at the hub, or why none
// was made.
struct RelayUdpPairingAllocated {
    static constexpr MessageKind kind = MessageKind::RelayUdpPairingAllocated;
    std::uint64_t request_id = 0;
    std::string pairing;
    std::string host;
    std::uint16_t port = 0;
    std::optional<std::string> error;
    bool operator==(const RelayUdpPairingAllocated&) const = default;
};
QUARN_DESCRIBE(RelayUdpPairingAllocated, (request_id, pairing, host, port, error))

// server -> server over the relay (shared server to hub): give a pairing back.
struct RelayReleaseUdpPairing {
    static constexpr MessageKind kind = MessageKind::RelayReleaseUdpPairing;
    std::string pairing;
    bool operator==(const RelayReleaseUdpPairing&) const = default;
};
QUARN_DESCRIBE(RelayReleaseUdpPairing, (pairing))

// server -> server over the relay (hub to shared server): ask for a stream token for one of the shared
// server's sources, for a client of the hub. Answered by RelayScreenTokenResponse.
struct RelayScreenTokenRequest {
    static constexpr MessageKind kind = MessageKind::RelayScreenTokenRequest;
    std::uint64_t request_id = 0;
    std::string source;
    std::string client_label;
    bool operator==(const RelayScreenTokenRequest&) const = default;
};
QUARN_DESCRIBE(RelayScreenTokenRequest, (request_id, source, client_label))

// server -> server over the relay (shared server to hub): the granted token and the UDP port of the shared
// server's screen server, or why none was granted.
struct RelayScreenTokenResponse {
    static constexpr MessageKind kind = MessageKind::RelayScreenTokenResponse;
    std::uint64_t request_id = 0;
    std::string token;
    std::uint16_t screen_udp_port = 0;
    std::optional<std::string> error;
    bool operator==(const RelayScreenTokenResponse&) const = default;
};
QUARN_DESCRIBE(RelayScreenTokenResponse, (request_id, token, screen_udp_port, error))
QUARN_JSON_RECORD(RelayScreenTokenResponse, json::plain, json::field("token").secret())

// server -> server over the relay (hub to shared server): withdraw a token granted earlier.
struct RelayScreenTokenRevoke {
    static constexpr MessageKind kind = MessageKind::RelayScreenTokenRevoke;
    std::string token;
    bool operator==(const RelayScreenTokenRevoke&) const = default;
};
QUARN_DESCRIBE(RelayScreenTokenRevoke, (token))
QUARN_JSON_RECORD(RelayScreenTokenRevoke, json::plain, json::field("token").secret())

// server -> server over the relay (hub to shared server): ask for the shared server's source catalogue, for a
// client of the hub. Answered by RelayScreenSourcesResponse.
struct RelayScreenSourcesRequest {
    static constexpr MessageKind kind = MessageKind::RelayScreenSourcesRequest;
    std::uint64_t request_id = 0;
    bool operator==(const RelayScreenSourcesRequest&) const = default;
};
QUARN_DESCRIBE(RelayScreenSourcesRequest, (request_id))

// server -> server over the relay (shared server to hub): the catalogue, or why it could not be had.
struct RelayScreenSourcesResponse {
    static constexpr MessageKind kind = MessageKind::RelayScreenSourcesResponse;
    std::uint64_t request_id = 0;
    std::vector<ScreenSourceInfo> sources;
    std::optional<std::string> error;
    bool operator==(const RelayScreenSourcesResponse&) const = default;
};
QUARN_DESCRIBE(RelayScreenSourcesResponse, (request_id, sources, error))
QUARN_JSON_RECORD(RelayScreenSourcesResponse, json::plain, json::defaulted("sources"))

}  // namespace quarn::core::protocol
