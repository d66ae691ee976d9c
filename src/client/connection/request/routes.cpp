#include "client/connection/request/routes.hpp"

#include "client/connection/log.hpp"
#include "core/protocol/file_messages.hpp"

namespace quarn::client::connection {

namespace protocol = core::protocol;

namespace {

std::optional<std::string> task_id_of(const protocol::Message& message) {
    if (const auto* m = message.get_if<protocol::UploadStart>()) return m->task_id;
    if (const auto* m = message.get_if<protocol::DownloadStart>()) return m->task_id;
    if (const auto* m = message.get_if<protocol::TempFileUploadStart>()) return m->task_id;
    return std::nullopt;
}

}  // namespace

boost::asio::awaitable<void> report_request_failure(std::string error, const RequestContext& context,
                                                    const protocol::Message& request) {
    if (!context.is_active()) co_return;
    auto events = context.events;
    ClientEvent event{streaming::RequestFailed{std::string(request.msg_name()), std::move(error),
                                               task_id_of(request), request.session_id()},
                      context.epoch};
    (void)co_await events.send(std::move(event));
}

boost::asio::awaitable<void> run_request_connections(std::shared_ptr<RequestContext> context,
                                                     common::async::Receiver<RequestCommand> commands) {
    // No request connection yet: every request fails at once, so that nothing waits for an answer.
    while (auto command = co_await commands.receive()) {
        if (!context->is_active()) co_return;
        const protocol::Message* message = nullptr;
        if (auto* c = std::get_if<request_command::Request>(&*command)) message = &c->message;
        if (auto* c = std::get_if<request_command::RequestWithBody>(&*command)) message = &c->message;
        if (auto* c = std::get_if<request_command::RequestWithStream>(&*command)) message = &c->message;
        if (!message) continue;
        std::string error = "Request connection is not available";
        co_await report_request_failure(std::move(error), *context, *message);
    }
}

}  // namespace quarn::client::connection
