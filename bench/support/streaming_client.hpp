#pragma once
// StreamingClient logged in to a benchmark's quarn-server, verifying it against the server's private root.

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "client/connection/streaming_client.hpp"
#include "common/async/runtime.hpp"
#include "support/raw_client.hpp"

namespace quarn::bench {

inline client::connection::StreamingClient connect_streaming_client(common::async::Runtime& runtime,
                                                                    const raw::ServerProcess& server,
                                                                    client::connection::ClientEventSender events) {
    client::connection::ConnectParams params;
    params.executor = runtime.executor();
    params.url = "wss://127.0.0.1:" + std::to_string(server.port());
    std::ifstream root(server.home() / ".ostrelterminal" / "certs" / "quarn-server" / "root-ca.pem");
    params.tls.ca_pem = std::string(std::istreambuf_iterator<char>(root), {});
    params.secret_key = server.secret();
    params.events = std::move(events);
    auto client = runtime.block_on(client::connection::StreamingClient::connect(std::move(params)));
    if (!client) throw std::runtime_error("StreamingClient::connect: " + client.error());
    return std::move(*client);
}

}  // namespace quarn::bench
