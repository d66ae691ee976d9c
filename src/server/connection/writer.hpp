#pragma once
// The writer task of a connection: the only code that writes to its socket. It sends the queued
// messages in order, merges bursts of terminal output of one session, and pings the peer every 20 s.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/async/async.hpp"
#include "common/async/channel.hpp"
#include "core/protocol/message.hpp"
#include "server/connection/limits.hpp"

namespace quarn::common::ws {
class WebSocket;
struct SharedCrypto;
struct WsFrame;
}  // namespace quarn::common::ws

namespace quarn::server::connection {

using common::ws::SharedCrypto;
using common::ws::WebSocket;

struct WriterOptions {
    std::chrono::milliseconds ping_interval = kPingInterval;
};

// Runs until the queue is closed and drained, or a write or ping fails.
Async<void> run_writer(common::async::Receiver<core::protocol::Message> queue,
                       std::shared_ptr<WebSocket> socket, std::shared_ptr<SharedCrypto> crypto,
                       bool allow_binary, std::string peer_text, WriterOptions options = {});

// What a queued message counts against the outgoing queue's bound: its bulk data and a fixed overhead.
std::size_t queued_weight(const core::protocol::Message& message);

// Puts `message` onto `run`, and after an Output the contiguous Output of the same session that is
// already queued, up to kOutputMergeLimit bytes of data in all: they leave as one Output, encoded from
// where each holds its data. Returns the first queued message that did not fit (it goes next).
std::optional<core::protocol::Message> gather_queued_output(
    core::protocol::Message message, common::async::Receiver<core::protocol::Message>& queue,
    std::vector<core::protocol::Message>& run);

}  // namespace quarn::server::connection
