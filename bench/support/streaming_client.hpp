#pragma once
// StreamingClient logged in to a benchmark's quarn-server, verifying it against the server's private root
// (through another local port that relays to it, when one is given).

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "client/connection/streaming_client.hpp"
#include "common/async/runtime.hpp"
#include "support/raw_client.hpp"

namespace quarn::bench {

inline client::connection::StreamingClient connect_streaming_client(common::async::Runtime& runtime,
                                                                    const raw::ServerProcess& server,
                                                                    client::connection::ClientEventSender events,
                                                                    std::uint16_t port = 0) {
    client::connection::ConnectParams params;
    params.executor = runtime.executor();
    params.url = "wss://127.0.0.1:" + std::to_string(port ? port : server.port());
    std::ifstream root(server.home() / ".ostrelterminal" / "certs" / "quarn-server" / "root-ca.pem");
    params.tls.ca_pem = std::string(std::istreambuf_iterator<char>(root), {});
    params.secret_key = server.secret();
    params.events = std::move(events);
    auto client = runtime.block_on(client::connection::StreamingClient::connect(std::move(params)));
    if (!client) throw std::runtime_error("StreamingClient::connect: " + client.error());
    return std::move(*client);
}

}  // namespace quarn::bench
