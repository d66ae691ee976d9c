#include "client/connection/request/response_processor.hpp"

#include <fmt/format.h>

#include "client/connection/codec.hpp"
#include "client/connection/request/routes.hpp"
#include "common/async/spawn_blocking.hpp"
#include "transport/message.hpp"

namespace quarn::client::connection {

namespace protocol = core::protocol;
namespace async = common::async;
using boost::asio::awaitable;

namespace {

using Rebuilt = expected<protocol::Message, std::string>;

awaitable<Rebuilt> rebuild(transport::ReceivedMessage received) {
    // A spooled body is read back from its file: blocking work.
    if (received.body.temp_file()) {
        auto job = [received = std::move(received)]() mutable -> Rebuilt {
            auto message = transport::rejoin_body(std::move(received.message), std::move(received.body));
            if (!message) return unexpected(message.error().message());
            return std::move(*message);
        };
        co_return co_await async::spawn_blocking(std::move(job));
    }
    auto message = transport::rejoin_body(std::move(received.message), std::move(received.body));
    if (!message) co_return unexpected(message.error().message());
    co_return std::move(*message);
}

awaitable<void> process(std::shared_ptr<RequestContext> context,
                        async::Receiver<transport::ReceivedMessage> responses) {
    FrameReader reader(FrameReader::Options{context->events, context->epoch, nullptr,
                                            context->session_servers, false, "the request connection"});
    while (auto received = co_await responses.receive()) {
        auto identity = RequestIdentity::of(received->message);
        identity.kind = "ResponseDecode";
        auto message = co_await rebuild(std::move(*received));
        if (!message) {
            std::string error = fmt::format("Failed to decode request response: {}", message.error());
            co_await report_request_failure(std::move(error), *context, std::move(identity));
            continue;
        }
        co_await reader.flush_pending_output_message();
        co_await reader.dispatch_stream_message(std::move(*message));
    }
}

}  // namespace

async::TaskHandle<void> spawn_response_processor(std::shared_ptr<RequestContext> context,
                                                 async::Receiver<transport::ReceivedMessage> responses) {
    auto executor = context->executor;
    return async::spawn(executor, process(std::move(context), std::move(responses)));
}

}  // namespace quarn::client::connection
