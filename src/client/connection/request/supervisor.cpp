#include "client/connection/request/supervisor.hpp"

#include <fmt/chrono.h>

#include "client/connection/request/connection.hpp"
#include "common/async/select.hpp"
#include "common/async/timer.hpp"
#include "common/ws/client_log.hpp"

namespace quarn::client::connection {

namespace async = common::async;
using boost::asio::awaitable;

namespace {

RouteConnector& connector_slot() {
    static RouteConnector connector;
    return connector;
}

awaitable<expected<void, std::string>> connect_route(
    std::shared_ptr<RequestContext> context, RequestRoute route, std::shared_ptr<RouteControl> control,
    std::shared_ptr<async::Receiver<OutgoingRequest>> queue) {
    if (auto& stand_in = connector_slot())
        co_return co_await stand_in(std::move(context), std::move(route), std::move(control), *queue);
    co_return co_await run_connected(std::move(context), std::move(route), std::move(control), queue);
}

// The requests still queued on a route that gives up: each is reported.
awaitable<void> report_queued(async::Receiver<OutgoingRequest>& queue, const RequestContext& context,
                              const std::string& error) {
    while (auto request = queue.try_receive()) {
        std::string text = error;
        auto identity = RequestIdentity::of(request->message);
        co_await report_request_failure(std::move(text), context, std::move(identity));
    }
}

}  // namespace

void set_route_connector_for_testing(RouteConnector connector) {
    connector_slot() = std::move(connector);
}

awaitable<void> run_route_supervisor(RequestRoute route, std::shared_ptr<RequestContext> context,
                                     std::shared_ptr<RouteControl> control,
                                     async::Receiver<OutgoingRequest> owned_queue) {
    const auto& timings = context->timings.request;
    const auto shared_queue = std::make_shared<async::Receiver<OutgoingRequest>>(std::move(owned_queue));
    auto& queue = *shared_queue;
    auto delay = timings.retry_first;
    for (;;) {
        if (!context->is_active()) co_return;
        if (control->drain_started() && queue.size() == 0) co_return;
        auto ended = co_await connect_route(context, route, control, shared_queue);
        if (ended) co_return;
        if (!context->is_active()) co_return;
        // A draining route that cannot connect would otherwise retry for ever.
        if (const auto drain = control->drain_started();
            drain && std::chrono::steady_clock::now() - *drain >= timings.drain) {
            common::ws::client_log()->warn("Relay request route {} gave up after its drain time: {}",
                                           route_label(route), ended.error());
            std::string error =
                fmt::format("request route {} could not connect: {}", route_label(route), ended.error());
            co_await report_queued(queue, *context, error);
            co_return;
        }
        common::ws::client_log()->warn(
            "Persistent {} request connection to {} failed: {}; reconnecting in {}", route_label(route),
            context->url, ended.error(), delay);
        auto waited = co_await async::select(async::sleep_for(delay), wait_until_inactive(*context));
        if (waited.index() == 1) co_return;
        delay = std::min(delay * 2, timings.retry_max);
    }
}

}  // namespace quarn::client::connection
