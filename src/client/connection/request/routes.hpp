#pragma once
// Requests on their way from StreamingClient to the request connections: the commands of the bounded
// command channel, and the task that takes them.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <variant>

#include "client/connection/request/context.hpp"
#include "common/async/channel.hpp"
#include "core/protocol/message.hpp"
#include "transport/body.hpp"

namespace quarn::client::connection {

namespace stream_event {
// The response message of the request is complete.
struct Response {
    core::protocol::Message message;
};
// Bytes of the response body, as they arrive.
struct Chunk {
    std::span<const std::uint8_t> bytes;
};
// Right after Response.
struct End {};
}  // namespace stream_event

using StreamEvent = std::variant<stream_event::Response, stream_event::Chunk, stream_event::End>;

// A request's receiver of its response as a stream (downloads). Called on the request connection's
// task under its own lock; answers whether the request may go on.
class StreamSink {
public:
    explicit StreamSink(std::function<bool(StreamEvent)> f) : f_(std::move(f)) {}
    bool operator()(StreamEvent event) {
        std::lock_guard lock(mutex_);
        return f_(std::move(event));
    }

private:
    std::mutex mutex_;
    std::function<bool(StreamEvent)> f_;
};

namespace request_command {
struct Request {
    core::protocol::Message message;
};
struct RequestWithBody {
    transport::OutboundBody body;
    core::protocol::Message message;
};
struct RequestWithStream {
    core::protocol::Message message;
    std::shared_ptr<StreamSink> sink;
};
// The terminal stream of a session started: its relay route stays open.
struct RetainSessionRoute {
    core::SessionId session_id;
};
// The session's terminal connection ended: its route drains when nothing else holds it.
struct ReleaseSessionRoute {
    core::SessionId session_id;
};
}  // namespace request_command

using RequestCommand = std::variant<request_command::Request, request_command::RequestWithBody,
                                    request_command::RequestWithStream, request_command::RetainSessionRoute,
                                    request_command::ReleaseSessionRoute>;

inline constexpr std::size_t kRequestCommandCapacity = 128;

// Tells the application, while the client is open, that a request of `kind` will bring no answer.
boost::asio::awaitable<void> report_request_failure(std::string error, const RequestContext& context,
                                                    const core::protocol::Message& request);

// The command loop of one client connection; runs until the command channel closes.
boost::asio::awaitable<void> run_request_connections(std::shared_ptr<RequestContext> context,
                                                     common::async::Receiver<RequestCommand> commands);

}  // namespace quarn::client::connection
