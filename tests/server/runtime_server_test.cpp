// run_server_inner in process, with seams standing in for the services of other subsystems.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <regex>

#include "common/async/runtime.hpp"
#include "common/async/semaphore.hpp"
#include "common/async/task.hpp"
#include "common/async/timer.hpp"
#include "process_fixtures/fakes.hpp"
#include "process_fixtures/support.hpp"
#include "server/runtime/server.hpp"

namespace quarn::server::runtime {
namespace {

namespace async = common::async;

// Gives each test its own home folder, ports and seams, so a whole server can run inside the test
// process. Tests fill in the seams first, call start(), then follow progress through the port
// channel and the captured log.
struct ServerFixture : ::testing::Test {
    test::TempDir home;
    test::LogCapture logs;
    test::CallLog calls;
    async::Runtime runtime;
    // Chosen up front because the tests compare it with the port the server reports. The client
    // port is instead set to 0, which lets the system pick one, and client_port() finds it
    // afterwards.
    std::uint16_t config_port = test::free_port();
    async::UnboundedSender<std::uint16_t> port_sender;
    async::Receiver<std::uint16_t> port_receiver;
    StartupSeams seams;

    ServerFixture() {
        ::setenv("HOME", home.path().c_str(), 1);
        // Settings inherited from the developer's shell could otherwise point the server at a real
        // configuration or certificate.
        for (const char* name :
             {"TERMINAL_SERVER_CONFIG_FILE", "USERPROFILE", "TLS_CERT_FILE", "TLS_KEY_FILE"})
            ::unsetenv(name);
        ::setenv("PORT", "0", 1);
        ::setenv("CONFIG_PORT", std::to_string(config_port).c_str(), 1);
        auto channel = async::make_unbounded_channel<std::uint16_t>();
        port_sender = std::move(channel.first);
        port_receiver = std::move(channel.second);
    }
    // Runs before any member is destroyed, so server tasks stop while the log, the call record and
    // the home folder still exist.
    ~ServerFixture() override { runtime.shutdown(); }

    // Moves the port sender into the server, so a test can call this once. Seams set after the
    // call come too late to count on.
    async::TaskHandle<expected<ServerControl, ServerError>> start() {
        ServerInputs inputs;
        inputs.config_port = std::move(port_sender);
        return runtime.spawn(run_server_inner(std::move(inputs), seams));
    }
    // The client port from the start-up record.
    std::uint16_t client_port() const {
        // Gives 0 while the record has not been written, so a test must first wait for a later log
        // line. The match points into the current line, hence the conversion inside the loop.
        std::smatch m;
        for (const auto& line : logs.lines())
            if (std::regex_search(line, m, std::regex("Starting terminal relay server on port (\\d+)")))
                return static_cast<std::uint16_t>(std::stoi(m[1]));
        return 0;
    }
};

TEST_F(ServerFixture, AnElevatedRestartRequestRunsTheOrderedShutdown) {
    auto speech = std::make_shared<test::FakeSpeech>(calls);
    auto screen = std::make_shared<test::FakeScreen>(calls);
    seams.create_speech_supervisor = [speech](const ServerContext&) { return speech; };
    seams.create_screen_supervisor = [screen](const ServerContext&) { return screen; };
    // Starts with no permits, so the web UI task below stays parked until the test adds one. That
    // lets the test check a working connection before the shutdown begins.
    std::shared_ptr<async::Semaphore> request = std::make_shared<async::Semaphore>(0);
    seams.serve_web_ui = [request](std::shared_ptr<const ServerContext>, BoundListener listener,
                                   async::UnboundedSender<ServerControl> control) -> Async<Status> {
        ::close(listener.fd);
        if (listener.address.starts_with("127.0.0.1")) {
            co_await request->acquire();  // the test decides when the restart is asked for
            control.send(ServerControl{});
        }
        // Far longer than the test takes, so the task does not finish by itself and the shutdown
        // has to end it.
        co_await async::sleep_for(std::chrono::hours(1));
        co_return Status{};
    };
    auto server = start();

    const auto port = port_receiver.receive_blocking();
    ASSERT_EQ(port, config_port) << "CONFIG_PORT reaches the main thread";
    // The config port can arrive before the relay accepts clients, so the connection waits for
    // this record.
    ASSERT_TRUE(logs.wait_for("Server listening on 0.0.0.0:"));
    auto served = test::tls_connect("127.0.0.1:" + std::to_string(client_port()),
                                    test::cert_folder(home.path()) / "root-ca.pem");
    EXPECT_EQ(served.exit_code, 0) << served.out << served.err;

    request->add_permits(1);
    auto outcome = server.join_blocking();
    // Two layers: the outer result says whether the task could be joined, the inner one whether
    // the server routine succeeded. A requested restart counts as success.
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(*outcome) << (*outcome ? "" : outcome->error().message);

    // The order is the contract: relay listeners go first, then port forwarding, the config
    // server, the MCP server and finally the speech child. The list is also complete, so a new log
    // line during shutdown fails the size check until it is added here.
    const std::vector<std::string> expected = {
        "Elevated restart requested pid=" + std::to_string(::getpid()),
        "Stopping relay server listeners",
        "Relay server listeners stopped",
        "quarn_server::port_forward::manager: Stopping redirect/port-forwarding listeners count=0",
        "quarn_server::port_forward::manager: All redirect/port-forwarding listeners stopped",
        "Stopping config HTTP server",
        "Config HTTP server stopped",
        "Stopping MCP HTTP server",
        "MCP HTTP server stopped",
        "Stopping managed ASR child before elevated restart",
        "Managed ASR child stopped; shutting down local server runtime",
    };
    std::vector<std::string> seen;
    bool started = false;
    // Drops the start-up records and keeps everything from the restart request onwards.
    for (const auto& line : logs.lines()) {
        started = started || line.find("Elevated restart requested") != std::string::npos;
        if (started) seen.push_back(line);
    }
    ASSERT_EQ(seen.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_NE(seen[i].find(expected[i]), std::string::npos) << seen[i];
    // The screen server is the last fake to be called, after the speech child has been stopped
    // exactly once.
    EXPECT_EQ(calls.calls().back(), "screen.stop");
    EXPECT_EQ(calls.count("speech.stop"), 1u);

    auto refused = test::tls_connect("127.0.0.1:" + std::to_string(client_port()), {});
    EXPECT_NE(refused.exit_code, 0) << "the listeners are closed";
}

TEST_F(ServerFixture, AFailingWebUiLeavesTheTerminalsServed) {
    // Fails at once, as if the port were taken, with the descriptor already closed.
    seams.serve_web_ui = [](std::shared_ptr<const ServerContext>, BoundListener listener,
                            async::UnboundedSender<ServerControl>) -> Async<Status> {
        ::close(listener.fd);
        co_return unexpected(std::string("address in use"));
    };
    auto server = start();
    ASSERT_TRUE(port_receiver.receive_blocking());
    // Waiting for the failure first makes the connection below prove that the relay outlives the
    // web UI, not merely that it started earlier.
    ASSERT_TRUE(logs.wait_for("Config server exited: address in use"));
    auto r = test::tls_connect("127.0.0.1:" + std::to_string(client_port()),
                               test::cert_folder(home.path()) / "root-ca.pem");
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_FALSE(server.is_finished());
}

TEST_F(ServerFixture, StartUpFailuresEndTheRoutineWithTheirText) {
    // Each case breaks one seam. The session manager's text comes through unchanged, while the
    // bridge's "hid_init failed" gains a prefix naming the part that failed.
    const struct {
        std::function<void(StartupSeams&)> seam;
        std::string message;
    } cases[] = {
        {[](StartupSeams& s) {
             s.create_session_manager =
                 [](const ServerContext&) -> expected<std::shared_ptr<SessionService>, std::string> {
                 return unexpected(std::string("failed to spawn screen log writer"));
             };
         },
         "failed to spawn screen log writer"},
        {[](StartupSeams& s) {
             s.init_bridge = [](const ServerContext&)
                 -> expected<std::shared_ptr<quarn::bridge::OstrelBridgeManager>, std::string> {
                 return unexpected(std::string("hid_init failed"));
             };
         },
         "failed to init Ostrel Bridge manager: hid_init failed"},
    };
    for (const auto& c : cases) {
        // Fresh seams for each case keep the first failure from hiding the second. The fixture's
        // start() is not used, as it would give away its port sender on the first round.
        StartupSeams one;
        c.seam(one);
        ServerInputs inputs;
        auto outcome = runtime.spawn(run_server_inner(std::move(inputs), one)).join_blocking();
        ASSERT_TRUE(outcome);
        // The error may be read only once the result is known to hold one.
        ASSERT_FALSE(*outcome);
        EXPECT_EQ(outcome->error().message, c.message);
    }
}

// Zero, negative, empty and non-numeric text all fall back to 300 seconds, as does an unset
// variable, so a bad setting can never make the poll loop spin without a pause.
TEST(DdnsPollInterval, PositiveWholeSecondsElseFiveMinutes) {
    const std::pair<const char*, std::uint64_t> cases[] = {
        {"60", 60}, {"0", 300}, {"abc", 300}, {"", 300}, {"-5", 300}};
    for (const auto& [value, secs] : cases) {
        ::setenv("TERMINAL_SERVER_DDNS_POLL_INTERVAL_SECS", value, 1);
        EXPECT_EQ(ddns_poll_interval_secs(), secs) << value;
    }
    ::unsetenv("TERMINAL_SERVER_DDNS_POLL_INTERVAL_SECS");
    EXPECT_EQ(ddns_poll_interval_secs(), 300u);
}

}  // namespace
}  // namespace quarn::server::runtime
