// Choosing each request's route, pinning and draining relay routes, and the supervisor, over stand-in
// request connections.

#include <algorithm>
#include <limits>

#include "client/connection/request/supervisor.hpp"
#include "client_support.hpp"
#include "common/async/timer.hpp"

namespace quarn::test {
namespace {

namespace async = common::async;

// Stand-in connections: each call records its route, answers nothing and ends like the real one when
// the queue closes, the client closes, or the route has drained; `fail` makes every call fail.
struct StandIn {
    struct Call {
        cc::RequestRoute route;
        std::vector<std::string> requests;  // message kinds taken
        bool ended = false;
    };
    std::mutex mutex;
    std::vector<Call> calls;
    std::atomic<bool> fail{false};

    cc::RouteConnector connector() {
        return [this](std::shared_ptr<cc::RequestContext> context, cc::RequestRoute route,
                      std::shared_ptr<cc::RouteControl> control, async::Receiver<cc::OutgoingRequest>& queue)
                   -> boost::asio::awaitable<expected<void, std::string>> {
            std::size_t index;
            {
                std::lock_guard lock(mutex);
                calls.push_back({route, {}});
                index = calls.size() - 1;
            }
            const auto end = [&] {
                std::lock_guard lock(mutex);
                calls[index].ended = true;
            };
            if (fail) {
                end();
                co_return unexpected(std::string("refused"));
            }
            for (;;) {
                while (auto request = queue.try_receive()) {
                    std::lock_guard lock(mutex);
                    calls[index].requests.emplace_back(request->message.msg_name());
                }
                if ((queue.size() == 0 && control->drain_started()) || !context->is_active()) {
                    end();
                    co_return expected<void, std::string>{};
                }
                co_await async::sleep_for(5ms);
            }
        };
    }
    std::vector<Call> snapshot() {
        std::lock_guard lock(mutex);
        return calls;
    }
    // How many connections the route with this label opened (and of them, ended).
    std::size_t connections(const std::string& label, bool ended_only = false) {
        std::lock_guard lock(mutex);
        return std::count_if(calls.begin(), calls.end(), [&](const Call& call) {
            return cc::route_label(call.route) == label && (call.ended || !ended_only);
        });
    }
    // Waits until `n` connections of the route have ended.
    bool ended(const std::string& label, std::size_t n) {
        return poll_until([&] { return connections(label, true) >= n; }, kDeadline, 5ms);
    }
};

struct RouteFixture {
    Harness h;
    StandIn stand_in;
    std::shared_ptr<cc::RequestContext> context = std::make_shared<cc::RequestContext>();
    async::Sender<cc::RequestCommand> commands;
    async::TaskHandle<void> loop;

    RouteFixture() {
        cc::set_route_connector_for_testing(stand_in.connector());
        context->executor = h.runtime().executor();
        context->events = h.events();
        context->server_id = "home";
        context->timings.request.drain = 300ms;
        context->timings.request.inactive_poll = 10ms;
        context->session_servers->servers = {{relayed, "shared-1"}, {local, "home"}};
        auto [tx, rx] = async::make_channel<cc::RequestCommand>(cc::kRequestCommandCapacity);
        commands = std::move(tx);
        loop = async::spawn(h.runtime().executor(), cc::run_request_connections(context, std::move(rx)));
    }
    ~RouteFixture() {
        context->active->store(false);
        commands = {};
        (void)loop.join_blocking();
        cc::set_route_connector_for_testing({});
    }
    void send(cc::RequestCommand command) {
        h.run(
            [](async::Sender<cc::RequestCommand>& tx, cc::RequestCommand c) -> boost::asio::awaitable<void> {
                (void)co_await tx.send(std::move(c));
            }(commands, std::move(command)));
    }
    void request(proto::Message message) { send(cc::request_command::Request{std::move(message)}); }
    // The requests each route took, once `n` requests went somewhere.
    std::map<std::string, std::vector<std::string>> routed(std::size_t n) {
        for (const auto deadline = std::chrono::steady_clock::now() + kDeadline;
             std::chrono::steady_clock::now() < deadline;) {
            std::map<std::string, std::vector<std::string>> by_route;
            std::size_t total = 0;
            for (const auto& call : stand_in.snapshot()) {
                auto& list = by_route[cc::route_label(call.route)];
                list.insert(list.end(), call.requests.begin(), call.requests.end());
                total += call.requests.size();
            }
            if (total >= n) return by_route;
            std::this_thread::sleep_for(10ms);
        }
        return {};
    }

    const core::SessionId relayed = core::SessionId::new_random();
    const core::SessionId local = core::SessionId::new_random();
};

TEST(ClientRequestRoutes, EachRequestGoesToTheServerThatOwnsIt) {
    RouteFixture f;
    proto::GitLog relayed_log;
    relayed_log.session_id = f.relayed;
    proto::GitLog local_log;
    local_log.session_id = f.local;
    proto::BootSimulator own;
    own.server_id = "home";
    proto::BootSimulator other;
    other.server_id = "shared-2";
    proto::ShutdownSimulator unnamed;
    f.request(relayed_log);  // a session of a shared server: its relay route
    f.request(local_log);    // a session of the connected server: direct
    f.request(own);          // names the connected server: direct
    f.request(other);        // names another server: its relay route
    f.request(unnamed);      // names none: direct
    f.request(proto::FetchFile{core::SessionId::new_random(), "/x", 1});  // an unknown session: direct
    const auto routed = f.routed(6);
    EXPECT_EQ(routed.at("direct"),
              (std::vector<std::string>{"GitLog", "BootSimulator", "ShutdownSimulator", "FetchFile"}));
    EXPECT_EQ(routed.at("shared-1"), (std::vector<std::string>{"GitLog"}));
    EXPECT_EQ(routed.at("shared-2"), (std::vector<std::string>{"BootSimulator"}));
}

TEST(ClientRequestRoutes, AnUnpinnedRelayRouteDrainsAndTheNextRequestOpensANewOne) {
    RouteFixture f;
    proto::GitLog log;
    log.session_id = f.relayed;
    f.request(log);
    f.routed(1);
    // The route served its request and closed; the next request finds no route and opens another.
    ASSERT_TRUE(f.stand_in.ended("shared-1", 1));
    f.request(log);
    f.routed(2);
    EXPECT_EQ(f.stand_in.connections("shared-1"), 2u);
}

TEST(ClientRequestRoutes, RetainingASessionKeepsItsRouteAndReleasingAnUnknownOneChangesNothing) {
    RouteFixture f;
    f.send(cc::request_command::ReleaseSessionRoute{f.relayed});  // never retained
    f.send(cc::request_command::RetainSessionRoute{f.relayed});
    proto::GitLog log;
    log.session_id = f.relayed;
    f.request(log);
    f.routed(1);
    // Pinned: the route stays open past its drain time and takes later requests on the same connection.
    std::this_thread::sleep_for(600ms);
    f.request(log);
    f.routed(2);
    EXPECT_EQ(f.stand_in.connections("shared-1"), 1u);
    // Released: it drains and closes.
    f.send(cc::request_command::ReleaseSessionRoute{f.relayed});
    ASSERT_TRUE(f.stand_in.ended("shared-1", 1));
    f.request(log);
    f.routed(3);
    EXPECT_EQ(f.stand_in.connections("shared-1"), 2u);
}

TEST(ClientRequestRoutes, ADrainingRouteThatNeverConnectsGivesUpAndReports) {
    RouteFixture f;
    f.stand_in.fail = true;
    proto::BootSimulator boot;
    boot.server_id = "shared-2";
    boot.spec = "iPhone";
    f.request(boot);
    auto failed = f.h.wait_event(
        [](const auto& e) { return std::holds_alternative<cc::streaming::RequestFailed>(e.message); });
    ASSERT_TRUE(failed);
    const auto& report = std::get<cc::streaming::RequestFailed>(failed->message);
    EXPECT_EQ(report.kind, "BootSimulator");
    EXPECT_EQ(report.error, "request route shared-2 could not connect: refused");
    // It tried at 0, 250 and 750 ms (fewer when the machine is slow) and stopped: its 300 ms drain had
    // passed.
    const auto tried = f.stand_in.connections("shared-2");
    EXPECT_GE(tried, 2u);
    EXPECT_LE(tried, 3u);
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(f.stand_in.connections("shared-2"), tried);
}

TEST(ClientRequestRoutes, TheSupervisorBacksOffFrom250msTo5sWithoutReset) {
    Harness h;
    StandIn stand_in;
    stand_in.fail = true;
    std::vector<std::chrono::steady_clock::time_point> attempts;
    std::mutex mutex;
    cc::set_route_connector_for_testing(
        [&](std::shared_ptr<cc::RequestContext>, cc::RequestRoute, std::shared_ptr<cc::RouteControl>,
            async::Receiver<cc::OutgoingRequest>&) -> boost::asio::awaitable<expected<void, std::string>> {
            std::lock_guard lock(mutex);
            attempts.push_back(std::chrono::steady_clock::now());
            co_return unexpected(std::string("refused"));
        });
    auto context = std::make_shared<cc::RequestContext>();
    context->executor = h.runtime().executor();
    context->timings.request.retry_first = 10ms;
    context->timings.request.retry_max = 200ms;
    context->timings.request.inactive_poll = 5ms;
    auto [tx, rx] = async::make_channel<cc::OutgoingRequest>(4);
    auto supervisor =
        async::spawn(h.runtime().executor(),
                     cc::run_route_supervisor(cc::DirectRoute{}, context,
                                              std::make_shared<cc::RouteControl>(), std::move(rx)));
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
        {
            std::lock_guard lock(mutex);
            if (attempts.size() >= 10) break;
        }
        std::this_thread::sleep_for(10ms);
    }
    context->active->store(false);
    const auto stopped = std::chrono::steady_clock::now();
    (void)supervisor.join_blocking();
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 2s);  // a wait ends when the client closes
    cc::set_route_connector_for_testing({});
    std::lock_guard lock(mutex);
    ASSERT_GE(attempts.size(), 10u);
    auto gap = [&](std::size_t i) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(attempts[i + 1] - attempts[i]).count();
    };
    // 10, 20, 40, 80, 160, 200, 200 ms: the Part's 250 ms ... 5 s, scaled down. A loaded machine only
    // lengthens gaps, so each is at least its step, and the shortest of the capped ones shows the cap.
    const std::vector<int> expected = {10, 20, 40, 80, 160, 200, 200, 200, 200};
    long shortest_capped = std::numeric_limits<long>::max();
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_GE(gap(i), expected[i]) << i;
        if (i >= 5) shortest_capped = std::min<long>(shortest_capped, gap(i));
    }
    EXPECT_LT(shortest_capped, 320);  // no doubling past the cap
    (void)tx;
}

}  // namespace
}  // namespace quarn::test
