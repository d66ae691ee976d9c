// The link to an upstream hub against a scripted hub (tests/client/handshake_peer.py) and the
// connector's back-off, with its waits shortened.

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>

#include "common/async/task.hpp"
#include "common/async/timer.hpp"
#include "common/private_ca.hpp"
#include "common/scoped_env.hpp"
#include "common/ws/client_log.hpp"
#include "server/relay/log.hpp"
#include "server/relay/manager.hpp"
#include "server/relay/pins.hpp"
#include "server/relay/upstream.hpp"
#include "session_test_support.hpp"

namespace quarn::server::relay {
namespace {

using namespace session::testing;
namespace proto = core::protocol;

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// A scripted hub on 127.0.0.1 with a certificate of its own.
class ScriptedHub {
public:
    explicit ScriptedHub(const std::string& scenario) {
        const auto key = (dir_.path() / "hub.key").string(), cert = (dir_.path() / "hub.pem").string();
        auto made = quarn::test::run_process({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                              "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out",
                                              cert, "-days", "2", "-subj", "/CN=hub", "-addext",
                                              "subjectAltName=IP:127.0.0.1"});
        EXPECT_EQ(made.exit_code, 0) << made.err;
        process_.emplace(std::vector<std::string>{
            "/usr/bin/python3", std::string(QUARN_SOURCE_DIR) + "/tests/client/handshake_peer.py", "--case",
            scenario, "--cert", cert, "--key", key});
        if (auto line = process_->wait_for_line("PORT ", 30s))
            port_ = std::stoi(line->substr(line->find(' ') + 1));
    }
    // The bare address, as a user types it.
    std::string host_port() const { return "127.0.0.1:" + std::to_string(port_); }
    std::string address() const { return "wss://" + host_port(); }
    std::string certificate_pem() const { return read_text(dir_.path() / "hub.pem"); }
    std::optional<std::string> wait_for(const std::string& needle,
                                        std::chrono::milliseconds limit = ::quarn::test::kDeadline) {
        return process_->wait_for_line(needle, limit);
    }

private:
    quarn::test::TempDir dir_;
    std::optional<quarn::test::ChildProcess> process_;
    int port_ = 0;
};

class RelayLinkTest : public SessionTest {
protected:
    void SetUp() override {
        SessionTest::SetUp();
        relay = std::make_shared<RelayManager>(runtime.executor(), config, manager);
        log_sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256);
        relay_log()->sinks().push_back(log_sink);
        relay_log()->set_level(spdlog::level::info);
        // The handshake logs on the client side's logger.
        common::ws::client_log()->sinks().push_back(log_sink);
        common::ws::client_log()->set_level(spdlog::level::info);
    }
    void TearDown() override {
        for (auto logger : {relay_log(), common::ws::client_log()}) {
            auto& sinks = logger->sinks();
            sinks.erase(std::remove(sinks.begin(), sinks.end(), log_sink), sinks.end());
        }
        SessionTest::TearDown();
    }

    void set_relay(std::string address, std::string key = "correct-horse-42",
                   std::optional<std::string> strict_ca = std::nullopt) {
        auto changed =
            run(config->update([&](config::TerminalServerConfig& c) -> expected<void, config::ConfigError> {
                c.server.relay_address = address;
                c.server.relay_secret_key = key;
                c.server.relay_strict_tls = strict_ca.has_value();
                c.server.relay_ca_pem = strict_ca.value_or("");
                c.server.name = "Lab";
                return {};
            }));
        ASSERT_TRUE(changed) << changed.error().message();
    }
    std::vector<std::string> log_lines() { return log_sink->last_formatted(); }
    std::size_t count_lines(std::string_view needle) {
        std::size_t n = 0;
        for (const auto& line : log_lines())
            n += line.find(needle) != std::string::npos;
        return n;
    }

    quarn::testing::ScopedEnv home{"HOME", temp.path().string()};
    std::shared_ptr<RelayManager> relay;
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> log_sink;
};

TEST_F(RelayLinkTest, RefusedHubs) {
    struct Case {
        const char* scenario;
        std::string error;
    };
    const Case cases[] = {
        {"no-encryption", "Server did not negotiate message encryption"},
        {"relay-registered-without-key", "Relay did not provide a transparent terminal tunnel key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scenario);
        ScriptedHub hub(c.scenario);
        set_relay(hub.address());
        auto link = run(run_upstream_link(relay));
        ASSERT_FALSE(link);
        EXPECT_TRUE(link.error().starts_with(c.error)) << link.error();
        EXPECT_FALSE(relay->upstream_sender());
        if (std::string(c.scenario) == "no-encryption") EXPECT_TRUE(hub.wait_for("NO_AUTH_RESPONSE"));
    }
}

TEST_F(RelayLinkTest, ARegisteredLinkSendsItsStateAndEndsWhenTheSettingsChange) {
    ScriptedHub hub("relay-version-11");  // a newer hub: accepted with a warning
    set_relay(hub.address());
    auto link = common::async::spawn(runtime.executor(), run_upstream_link(relay));
    auto registered = hub.wait_for("REGISTER ");
    ASSERT_TRUE(registered);
    EXPECT_NE(registered->find(R"("name": "Lab")"), std::string::npos) << *registered;
    EXPECT_NE(registered->find(R"("request_port": 7878)"), std::string::npos) << *registered;
    for (const char* kind :
         {"SessionList", "TabGroupList", "TerminalProfileList", "RecentProjectDirectoryList",
          "TerminalCommandHistoryList", "KnownAppList", "ServerInfo", "TabInfoList"})
        EXPECT_TRUE(hub.wait_for(std::string("MSG ") + kind)) << kind;
    EXPECT_TRUE(relay->upstream_sender());
    EXPECT_EQ(count_lines("Server protocol version mismatch. Client uses 10, server uses 11"), 1u);
    EXPECT_EQ(relay->upstream_host(), "127.0.0.1");
    EXPECT_EQ(relay->upstream_tunnel_key(), std::string(64, 'k'));

    // A changed key ends the link in order.
    set_relay(hub.address(), "another-key-77");
    auto ended = run(link.join());
    ASSERT_TRUE(ended);
    EXPECT_TRUE(*ended) << ended->error();
    EXPECT_FALSE(relay->upstream_sender());
    EXPECT_EQ(count_lines("Upstream relay configuration changed; reconnecting"), 1u);

    // The hub's key was pinned at registration.
    std::ifstream pins(temp.path() / ".ostrelterminal" / "relay_pins.json");
    std::string text((std::istreambuf_iterator<char>(pins)), {});
    EXPECT_NE(text.find(hub.host_port()), std::string::npos) << text;
    EXPECT_NE(text.find("SHA256:"), std::string::npos) << text;
}

// A pinned hub that presents another key gets no proof; the key it presented is kept for the owner, who
// may accept it (only that key), and the connector waiting out its back-off tries again at once.
TEST_F(RelayLinkTest, AHubWithAnotherKeyThanThePinnedOneGetsNoProofUntilTheOwnerAcceptsIt) {
    ScriptedHub hub("relay-version-11");
    set_relay(hub.address());
    const auto file = temp.path() / ".ostrelterminal" / "relay_pins.json";
    std::filesystem::create_directories(file.parent_path());
    const std::string old_pin = "SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
    std::ofstream(file) << R"({")" << hub.host_port() << R"(": ")" << old_pin << R"("})";
    auto link = run(run_upstream_link(relay));
    ASSERT_FALSE(link);
    EXPECT_EQ(link.error(),
              "Upstream relay " + hub.address() +
                  " presented a different server key than the one pinned for " + hub.host_port() + " in " +
                  file.string() +
                  "; refusing to send the login proof. If the hub's identity changed on purpose, "
                  "accept its new key in the Web UI's server settings (Relay)");
    EXPECT_FALSE(hub.wait_for("PROOF ", 500ms));
    const auto presented = refused_key(hub.host_port());
    ASSERT_TRUE(presented);
    EXPECT_TRUE(presented->starts_with("SHA256:")) << *presented;
    EXPECT_NE(*presented, old_pin);

    const auto pins = RelayPins::in_home();
    ASSERT_TRUE(pins);
    EXPECT_FALSE(accept_refused_key(*pins, hub.host_port(), old_pin));  // not what the hub presented
    EXPECT_EQ(pins->get(hub.host_port()), old_pin);

    // The connector backs off for an hour after the refusal; the acceptance ends the wait.
    ConnectorTiming timing;
    timing.initial_backoff = std::chrono::hours(1);
    timing.max_backoff = std::chrono::hours(1);
    std::atomic<int> waits{0};
    timing.on_wait = [&](std::chrono::milliseconds) { ++waits; };
    auto connector = common::async::spawn(runtime.executor(), run_upstream_connector(relay, timing));
    ASSERT_TRUE(wait_until([&] { return waits.load() == 1; }));
    ASSERT_TRUE(accept_refused_key(*pins, hub.host_port(), *presented));
    EXPECT_EQ(pins->get(hub.host_port()), *presented);
    EXPECT_FALSE(refused_key(hub.host_port()));
    EXPECT_TRUE(hub.wait_for("PROOF "));
    EXPECT_TRUE(wait_until([&] { return relay->upstream_sender().has_value(); }));
    connector.abort();
    (void)run(connector.join());
}

TEST_F(RelayLinkTest, StrictModeTrustsOnlyTheConfiguredRoot) {
    ScriptedHub hub("relay-version-11");
    // Another root: the hub's certificate does not lead to it.
    ASSERT_TRUE(common::generate_root_ca(temp.path() / "other.pem", temp.path() / "other.key"));
    set_relay(hub.address(), "correct-horse-42", read_text(temp.path() / "other.pem"));
    auto refused = run(run_upstream_link(relay));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("TLS/WebSocket upgrade for " + hub.address() + " failed: "))
        << refused.error();
    EXPECT_NE(refused.error().find("certificate verify failed"), std::string::npos) << refused.error();

    // The hub's own certificate as the root: the link registers, and nothing is pinned.
    set_relay(hub.address(), "correct-horse-42", hub.certificate_pem());
    auto link = common::async::spawn(runtime.executor(), run_upstream_link(relay));
    ASSERT_TRUE(hub.wait_for("REGISTER "));
    EXPECT_TRUE(wait_until([&] { return relay->upstream_sender().has_value(); }));
    set_relay(hub.address(), "another-key-77", hub.certificate_pem());
    auto ended = run(link.join());
    ASSERT_TRUE(ended);
    EXPECT_TRUE(*ended) << ended->error();
    EXPECT_FALSE(std::filesystem::exists(temp.path() / ".ostrelterminal" / "relay_pins.json"));
}

TEST_F(RelayLinkTest, AHubThatStopsAnsweringIsDroppedAtTheIdleLimit) {
    ScriptedHub hub("relay-silent");
    set_relay(hub.address());
    ConnectorTiming timing;
    timing.speed = 60;  // the 60 s limit in one second
    auto link = run(run_upstream_link(relay, timing));
    EXPECT_TRUE(link) << link.error();
    EXPECT_TRUE(hub.wait_for("SILENT", 1s));
    EXPECT_EQ(count_lines("Upstream relay connection idle for 60s without heartbeat; reconnecting"), 1u);
    EXPECT_FALSE(relay->upstream_sender());
}

TEST_F(RelayLinkTest, TheOutboundQueueOfAHubThatStopsReadingIsBounded) {
    ScriptedHub hub("relay-silent");
    set_relay(hub.address());
    ConnectorTiming timing;
    timing.speed = 20;  // the 60 s idle limit in 3 s
    auto link = common::async::spawn(runtime.executor(), run_upstream_link(relay, timing));
    ASSERT_TRUE(hub.wait_for("SILENT"));
    ASSERT_TRUE(wait_until([&] { return relay->upstream_sender().has_value(); }));
    auto sender = *relay->upstream_sender();
    // 64 KiB messages until the queue refuses: it holds at most its 16 MiB (and what the socket took).
    const std::string text(64 * 1024, 'x');
    std::size_t accepted = 0;
    while (accepted < 1024 && sender.send(proto::Error{core::ErrorCode::ServerError, text}))
        ++accepted;
    EXPECT_LT(accepted, 1024u);
    EXPECT_GT(accepted, 16u);
    EXPECT_FALSE(sender.send(proto::Pong{}));
    auto ended = run(link.join());
    ASSERT_TRUE(ended);
    EXPECT_FALSE(relay->upstream_sender());
}

std::size_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t size = 0, resident = 0;
    statm >> size >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Counts the link's state syncs as they are logged.
class SyncCounter final : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::atomic<std::size_t> syncs{0};

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        if (std::string_view(msg.payload.data(), msg.payload.size()).starts_with("Synchronizing ")) ++syncs;
    }
    void flush_() override {}
};

TEST_F(RelayLinkTest, AHubThatStopsReadingCostsNoMemoryPerStateChange) {
    auto counter = std::make_shared<SyncCounter>();
    relay_log()->sinks().push_back(counter);
    ScriptedHub hub("relay-silent");
    set_relay(hub.address());
    const auto id = create();
    ConnectorTiming timing;
    timing.speed = 3;  // the 60 s idle limit in 20 s
    auto link = common::async::spawn(runtime.executor(), run_upstream_link(relay, timing));
    ASSERT_TRUE(hub.wait_for("SILENT"));
    ASSERT_TRUE(wait_until([&] { return relay->upstream_sender().has_value(); }));

    // Each change renames the session, so every snapshot differs from the last one sent. Until the hub's
    // socket is full, each change waits for the link to sync it; once a sync does not come, the link
    // is held in its write and the changes go on without waiting.
    const std::string padding(200, 'n');
    bool held = false;
    auto changes = [&](int from, int to) -> Async<bool> {
        for (int i = from; i < to; ++i) {
            const auto before = counter->syncs.load();
            if (!co_await manager->rename_session(id, padding + std::to_string(i))) co_return false;
            co_await relay->notify_local_state_changed();
            const auto give_up = common::async::Clock::now() + 1s;
            while (!held && counter->syncs.load() == before) {
                if (common::async::Clock::now() >= give_up) held = true;
                co_await common::async::sleep_for(1ms);
            }
        }
        co_return true;
    };
    ASSERT_TRUE(run(changes(0, 1'000)));
    const auto after_first = resident_bytes();
    ASSERT_TRUE(run(changes(1'000, 100'000)));
    const auto after_all = resident_bytes();
    EXPECT_TRUE(held) << "the hub's socket filled up";
    EXPECT_LT(after_all, after_first + (std::size_t{32} << 20))
        << "after 1,000 changes " << after_first << " bytes, after 100,000 " << after_all;

    // The write the hub never takes ends the link at the idle limit.
    auto ended = run(link.join());
    ASSERT_TRUE(ended);
    EXPECT_FALSE(relay->upstream_sender());
    EXPECT_EQ(count_lines("Upstream relay connection idle for 60s without heartbeat; reconnecting"), 1u);
    auto& sinks = relay_log()->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), counter), sinks.end());
}

TEST_F(RelayLinkTest, ABlankAddressMakesNoLinkAndABareOneConnectsAtOnce) {
    ScriptedHub hub("relay-version-11");
    set_relay(" \t ");
    std::atomic<int> waits{0};
    ConnectorTiming timing;
    timing.speed = 0.001;  // a 5 s wait outlasts the test's deadline
    timing.on_wait = [&](std::chrono::milliseconds) { ++waits; };
    auto connector = common::async::spawn(runtime.executor(), run_upstream_connector(relay, timing));
    ASSERT_TRUE(wait_until([&] { return waits.load() == 1; }));
    // The first pass tried nothing and logged nothing.
    EXPECT_EQ(log_lines(), std::vector<std::string>{});
    EXPECT_FALSE(relay->upstream_sender());

    // An address ends the wait; a bare host and port is a wss:// address.
    set_relay(hub.host_port());
    EXPECT_TRUE(hub.wait_for("REGISTER "));
    EXPECT_TRUE(wait_until([&] {
        return count_lines("Registered shared server 'Lab' with upstream relay " + hub.address() + " as ") ==
               1;
    }));
    EXPECT_EQ(waits.load(), 1);
    connector.abort();
    (void)run(connector.join());
}

TEST_F(RelayLinkTest, TheConnectorBacksOffAndAChangedKeyReconnectsAtOnce) {
    // A port nobody listens on: every attempt fails at once.
    set_relay("wss://127.0.0.1:1");
    ConnectorTiming timing;
    timing.speed = 200;
    // An attempt that lasts the stable-link time resets the waits; at this speed that is 0.3 s, which a
    // failing attempt can take on a loaded machine. The waits here are about failures alone.
    timing.stable_link = std::chrono::hours(1);
    auto connector = common::async::spawn(runtime.executor(), run_upstream_connector(relay, timing));
    ASSERT_TRUE(wait_until([&] { return count_lines("Retrying upstream relay connection") >= 6; }));
    std::vector<std::string> waits;
    for (const auto& line : log_lines())
        if (auto at = line.find("Retrying upstream relay connection to wss://127.0.0.1:1 in ");
            at != std::string::npos)
            waits.push_back(
                line.substr(line.rfind(' ') + 1, line.find_last_not_of("\r\n") - line.rfind(' ')));
    waits.resize(6);
    EXPECT_EQ(waits, (std::vector<std::string>{"5s", "10s", "20s", "40s", "60s", "60s"}));

    // During a 60 s wait (0.3 s here) a new key starts an attempt at once, and the waits start again at 5 s.
    const auto before = log_lines().size();
    set_relay("wss://127.0.0.1:1", "another-key-77");
    EXPECT_TRUE(wait_until([&] {
        auto lines = log_lines();
        for (std::size_t i = before; i < lines.size(); ++i)
            if (lines[i].find("Retrying upstream relay connection") != std::string::npos &&
                lines[i].find(" in 5s") != std::string::npos)
                return true;
        return false;
    }));
    connector.abort();
    (void)run(connector.join());
}

}  // namespace
}  // namespace quarn::server::relay
