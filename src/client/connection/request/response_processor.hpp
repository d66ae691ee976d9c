#pragma once
// Turns the responses of one request connection into client events: the message is rebuilt from its
// metadata and body (a spooled body is read back on the blocking pool) and delivered like a message of
// the primary connection.

#include <memory>

#include "client/connection/request/context.hpp"
#include "common/async/channel.hpp"
#include "common/async/task.hpp"
#include "transport/inbound.hpp"

namespace quarn::client::connection {

// Ends when every sender of `responses` is gone and what they queued is delivered.
common::async::TaskHandle<void> spawn_response_processor(
    std::shared_ptr<RequestContext> context, common::async::Receiver<transport::ReceivedMessage> responses);

}  // namespace quarn::client::connection
