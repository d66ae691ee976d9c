#pragma once
// The writer of a persistent request connection: the only code that writes to its socket. It takes the
// frames of the outbound multiplexer (control frames first, then data within the peer's credits),
// puts the transport type byte 3 in front of each, encrypts it and sends it as one binary message.

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "server/connection/services.hpp"
#include "transport/outbound.hpp"

namespace quarn::server::connection {

inline constexpr std::uint8_t kRequestTransportTag = 3;

// Runs until every command sender is gone and nothing is left to send (success), or a frame cannot be
// encoded, encrypted or sent (that error).
boost::asio::awaitable<Status> run_request_writer(transport::OutboundMultiplexer multiplexer,
                                                  std::shared_ptr<WebSocket> socket,
                                                  std::shared_ptr<SharedCrypto> crypto);

}  // namespace quarn::server::connection
