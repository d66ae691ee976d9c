// Port forwards with real peers: python3's http.server and socat as local services, curl and our own
// TLS client through the proxy ports, openssl s_server behind a relayed forward.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <thread>

#include "common/async/runtime.hpp"
#include "common/tls.hpp"
#include "process_fixtures/support.hpp"
#include "server/port_forward/manager.hpp"
#include "server/port_forward/proxied_peers.hpp"
#include "server/port_forward/tunnel.hpp"
#include "server/runtime/tcp.hpp"
#include "server/runtime/tls_config.hpp"
#include "server/runtime/tls_identity.hpp"

namespace quarn::server::port_forward {
namespace {

namespace fs = std::filesystem;
namespace async = common::async;
using test::ChildProcess;
using test::LogCapture;
using test::TempDir;

// A self-signed certificate for localhost, 127.0.0.1 and ::1.
struct TestCertificate {
    // Paths of PEM files. The tests hand the certificate to clients as their trust anchor, while
    // the key goes to the serving side alone.
    fs::path cert, key;
};
// The name keeps pairs apart, so that one directory can hold both the proxy's "server" pair and a
// "remote" one. A failing openssl is recorded as a test failure, but the paths are returned all
// the same.
TestCertificate make_certificate(const fs::path& dir, const std::string& name) {
    TestCertificate made{dir / (name + ".crt"), dir / (name + ".key")};
    // "-nodes" leaves the key unencrypted, so nothing asks for a passphrase. The subjectAltName
    // entries are needed because clients compare the host they asked for with them: a fetch from
    // [::1] would be turned down without the ::1 entry.
    const auto done = test::run_process({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                         "ec_paramgen_curve:P-256", "-nodes", "-keyout", made.key.string(),
                                         "-out", made.cert.string(), "-subj", "/CN=localhost", "-days", "2",
                                         "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1"});
    EXPECT_EQ(done.exit_code, 0) << done.err;
    return made;
}

// The load and the configuration are checked with EXPECT and then dereferenced, so a usable pair
// from make_certificate() is a precondition.
std::shared_ptr<const runtime::ServerTlsConfig> server_tls(const TestCertificate& certificate) {
    auto identity = runtime::TlsIdentity::load(certificate.cert, certificate.key);
    EXPECT_TRUE(identity);
    auto config = runtime::ServerTlsConfig::with_identity(*identity);
    EXPECT_TRUE(config);
    return *config;
}

// A client configuration that trusts exactly the certificate's issuer.
std::shared_ptr<const common::ClientTlsConfig> trusting(const TestCertificate& certificate) {
    // A new context starts with no trusted authorities. The certificate is self-signed and thus
    // its own issuer, so loading it below makes it the single anchor, and SSL_VERIFY_PEER turns
    // any other server certificate into a failed handshake.
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    EXPECT_EQ(SSL_CTX_load_verify_locations(ctx, certificate.cert.c_str(), nullptr), 1);
    return std::make_shared<common::ClientTlsConfig>(ctx);
}

// A python3 http.server on one loopback address, serving `dir`.
std::unique_ptr<ChildProcess> http_service(const fs::path& dir, const std::string& bind, std::uint16_t port) {
    // "-u" turns off Python's output buffering; otherwise the start line could sit in the child's
    // buffer and the wait below would run out.
    auto child = std::make_unique<ChildProcess>(std::vector<std::string>{"python3", "-u", "-m", "http.server",
                                                                         "--bind", bind, "--directory",
                                                                         dir.string(), std::to_string(port)});
    // The server prints this line once it is bound, so callers can connect as soon as the function
    // returns.
    EXPECT_TRUE(child->wait_for_line("Serving HTTP")) << child->transcript();
    return child;
}

// socat on 127.0.0.1: "echo" answers every byte, "sink" reads and never answers.
std::unique_ptr<ChildProcess> socat_service(std::uint16_t port, const std::string& kind) {
    // With "fork" socat serves each connection in a child and goes on listening. Without it the
    // first connection, which may be the manager's own check of the target, would use the service
    // up.
    const std::string listen = "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,fork";
    // The two "-d" raise socat's log level so far that it prints the "listening on" notice awaited
    // below. For a sink, "-u" copies from the socket to /dev/null and in no other direction.
    auto child = std::make_unique<ChildProcess>(
        kind == "echo" ? std::vector<std::string>{"socat", "-d", "-d", listen, "EXEC:cat"}
                       : std::vector<std::string>{"socat", "-d", "-d", "-u", listen, "OPEN:/dev/null"});
    EXPECT_TRUE(child->wait_for_line("listening on")) << child->transcript();
    return child;
}

// Only standard output is returned. A refused connection, a failed handshake or a time-out gives
// an empty string, since "-sS" sends the error text to standard error; the tests compare with ""
// to show that nothing was served.
std::string curl(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"curl", "-sS", "--max-time", "30"};
    argv.insert(argv.end(), args.begin(), args.end());
    return test::run_process(argv).out;
}

// A range of `size` ports starting at a port free at the time.
std::uint16_t range_start(std::uint16_t size) {
    // Draws again until the whole range lies below 32768, where Linux's default range for outgoing
    // connections starts, so that such connections do not take its ports. For 64 ports the highest
    // base is 32703 (32703 + 64 = 32767). Only the base itself is known to be free; the tests
    // allow for a taken port further up.
    for (;;) {
        const std::uint16_t base = test::free_port();
        if (base != 0 && base + size < 32768) return base;
    }
}

// Free means that both families can be bound. Both probe sockets are closed again before the
// result is returned, so the answer holds for that moment and reserves nothing.
bool port_free(std::uint16_t port) {
    const int v4 = test::bind_port(AF_INET, port);
    if (v4 < 0) return false;
    const int v6 = test::bind_port(AF_INET6, port);
    ::close(v4);
    if (v6 < 0) return false;
    ::close(v6);
    return true;
}

// Members are destroyed in reverse order: the runtime goes first, while the certificate files and
// the log capture still exist. A manager made inside a test body is gone before any of them.
class PortForwardTest : public ::testing::Test {
protected:
    // The certificate and hello.txt are made anew for each test, in a directory of its own.
    void SetUp() override {
        certificate = make_certificate(dir.path(), "server");
        std::ofstream(dir.path() / "hello.txt") << "hello";
    }
    // Both ends of the range are inclusive, so callers with n ports pass base and base + n - 1.
    std::unique_ptr<PortForwardManager> manager(std::uint16_t start, std::uint16_t end) {
        auto made = std::make_unique<PortForwardManager>(rt.executor(), server_tls(certificate), start, end);
        // Turns forwarding on and, with 0, sets no idle time-out, so a forward is not stopped for
        // silence unless a test sets a policy itself.
        made->update_settings(true, 0);
        return made;
    }
    std::vector<core::PortForwardInfo> list(PortForwardManager& forwards) {
        return rt.block_on(forwards.list_forwards());
    }
    // Gives "hello" only if the proxy presented the fixture's certificate, the name matched and
    // the target answered; any failure on the way gives "". An IPv6 host has to come in brackets,
    // because a port is appended to it.
    std::string fetch(std::uint16_t proxy_port, const std::string& host = "127.0.0.1") {
        return curl({"--cacert", certificate.cert.string(),
                     "https://" + host + ":" + std::to_string(proxy_port) + "/hello.txt"});
    }

    LogCapture logs;
    TempDir dir;
    TestCertificate certificate;
    async::Runtime rt{async::Runtime::Options{2, {}}};
};

// Each step that fails ends in nullopt and not in a test failure, so callers check the stream
// themselves.
Async<std::optional<runtime::TlsStream>> open_tls(std::uint16_t port) {
    auto config = common::insecure_client_tls_config();
    if (!config) co_return std::nullopt;
    // Named: GCC 12 destroys a braced temporary of a co_await expression twice.
    const common::PeerAddress address{"127.0.0.1", port, false};
    auto tcp = co_await runtime::connect_tcp(address, std::chrono::seconds(30));
    if (!tcp) co_return std::nullopt;
    auto tls =
        co_await runtime::connect_tls(std::move(*tcp), **config, "localhost", std::chrono::seconds(30));
    if (!tls) co_return std::nullopt;
    co_return std::move(*tls);
}

// The text is taken by value so that the coroutine frame owns the bytes while the write is
// suspended. The stream is a reference and has to outlive the call, which block_on() in
// ProxyClient ensures.
Async<bool> send_text(runtime::TlsStream& stream, std::string text) {
    auto sent = co_await stream.write_all(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    co_return sent.has_value();
}

// Keeps reading because TLS may deliver the bytes in several pieces. The size says when to stop,
// not how much one read may take: a single read can bring up to 4096 bytes.
Async<std::string> receive_text(runtime::TlsStream& stream, std::size_t size) {
    std::string got;
    std::array<std::uint8_t, 4096> buffer;
    while (got.size() < size) {
        auto n = co_await stream.read_some(buffer);
        // An error and the end of the stream (a read of 0 bytes) are treated alike. Callers
        // recognise both by a string that is shorter than they asked for.
        if (!n || *n == 0) break;
        got.append(reinterpret_cast<const char*>(buffer.data()), *n);
    }
    co_return got;
}

// A TLS client of the proxy port, on the test's runtime.
struct ProxyClient {
    // Connects and completes the handshake before it returns. On failure the stream is empty, and
    // send() and receive() dereference it unchecked, so a test has to assert the stream first.
    ProxyClient(async::Runtime& runtime, std::uint16_t port)
        : rt(runtime), stream(rt.block_on(open_tls(port))) {}
    bool send(const std::string& text) { return rt.block_on(send_text(*stream, text)); }
    // Up to `size` bytes; fewer at the end of the stream or on an error.
    std::string receive(std::size_t size) { return rt.block_on(receive_text(*stream, size)); }

    // Has to stay declared before the stream: members are initialised in this order, and the
    // stream's initialiser already uses this reference.
    async::Runtime& rt;
    std::optional<runtime::TlsStream> stream;
};

// Follows two forwards through their whole life: start, reuse, listing, refusals, disabling, a
// manual stop, a restart and the final shutdown. The steps build on each other, as the number of
// running forwards is checked along the way.
TEST_F(PortForwardTest, LocalForwardsServeOverTlsAndAreReusedListedAndStopped) {
    const std::uint16_t v4_port = test::free_port();
    const std::uint16_t v6_port = test::free_port();
    auto v4_service = http_service(dir.path(), "127.0.0.1", v4_port);
    auto v6_service = http_service(dir.path(), "::1", v6_port);
    const std::uint16_t base = range_start(64);
    auto forwards = manager(base, base + 63);

    // Mirrors the manager's choice: the target port modulo the range's size picks the first
    // candidate. With a base of 20000 and a target of 40007, 40007 % 64 is 7 and the candidate is
    // 20007.
    std::uint16_t preferred = base + v4_port % 64;
    // A taken candidate moves on by one and wraps from the last port to the first, for example
    // from 20063 to 20000. This has to run before ensure_forward(), whose own listener would make
    // the port look taken.
    while (!port_free(preferred))
        preferred = preferred == base + 63 ? base : preferred + 1;
    auto first = rt.block_on(forwards->ensure_forward(v4_port));
    ASSERT_TRUE(first) << first.error().to_string();
    EXPECT_EQ(*first, (ForwardOutcome{v4_port, preferred, false}));
    auto again = rt.block_on(forwards->ensure_forward(v4_port));
    ASSERT_TRUE(again);
    // The last field tells a reused forward from a new one: the same target gives the same proxy
    // port and true.
    EXPECT_EQ(*again, (ForwardOutcome{v4_port, preferred, true}));
    EXPECT_EQ(fetch(first->proxy_port), "hello");
    EXPECT_EQ(fetch(first->proxy_port, "[::1]"), "hello");

    // A service that listens on ::1 only is reached there.
    auto v6 = rt.block_on(forwards->ensure_forward(v6_port));
    ASSERT_TRUE(v6) << v6.error().to_string();
    EXPECT_EQ(fetch(v6->proxy_port), "hello");
    auto listed = list(*forwards);
    ASSERT_EQ(listed.size(), 2u);
    // The list is ordered by proxy port, not by the order in which the forwards were started.
    EXPECT_LT(listed[0].proxy_port, listed[1].proxy_port);

    // Plain HTTP on the proxy port fails the handshake and is logged.
    EXPECT_EQ(curl({"http://127.0.0.1:" + std::to_string(first->proxy_port) + "/hello.txt"}).find("hello"),
              std::string::npos);
    // The connection is handled on the runtime's threads, so its log line may come after curl has
    // returned. That is why this waits where other checks use contains().
    EXPECT_TRUE(logs.wait_for("Port forward connection 127.0.0.1:"));
    EXPECT_TRUE(logs.wait_for("-> 127.0.0.1:" + std::to_string(v4_port) + " failed: TLS error: "));

    // Errors of the manager's table.
    const std::uint16_t nobody = test::free_port();
    // Zero is refused for its value alone, while the other port is refused because nothing listens
    // there. Neither attempt may leave a forward behind: the count after the stop further down
    // would show it.
    const struct {
        std::uint16_t target;
        std::string text;
    } refused[] = {{0, "Target port must be non-zero"},
                   {nobody, "No local service is reachable on target port " + std::to_string(nobody)}};
    for (const auto& c : refused) {
        auto outcome = rt.block_on(forwards->ensure_forward(c.target));
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().to_string(), c.text);
    }
    EXPECT_TRUE(logs.contains("Rejected port forwarding request for invalid target port 0"));
    // The text after the colon is the system's reason and is left open here.
    EXPECT_TRUE(
        logs.contains("Forward target port " + std::to_string(nobody) + " is not reachable on localhost: "));

    // Disabling refuses new forwards and leaves the running ones alone.
    forwards->update_settings(false, 0);
    // This target already has a running forward, and the request is still refused: the switch is
    // looked at before any reuse.
    auto disabled = rt.block_on(forwards->ensure_forward(v4_port));
    ASSERT_FALSE(disabled);
    EXPECT_EQ(disabled.error().to_string(), "Port forwarding is disabled");
    EXPECT_EQ(fetch(first->proxy_port), "hello");
    forwards->update_settings(true, 0);

    // A stop names the proxy port, not the target, and returns a description of the forward it
    // ended.
    auto stopped = rt.block_on(forwards->stop_forward(first->proxy_port));
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->target_port, v4_port);
    EXPECT_EQ(list(*forwards).size(), 1u);
    EXPECT_EQ(fetch(first->proxy_port), "");
    // Stopping twice is an error and not a silent success, because the entry has left the table.
    auto missing = rt.block_on(forwards->stop_forward(first->proxy_port));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_string(),
              "No active port forward listener on port " + std::to_string(first->proxy_port));
    // Asking again starts a new forward: on the preferred port, or the next one while closed
    // connections of the old one still hold it (no address reuse).
    auto renewed = rt.block_on(forwards->ensure_forward(v4_port));
    ASSERT_TRUE(renewed);
    // The port is not compared with the old one, since either outcome is allowed; what counts is
    // that the forward is new.
    EXPECT_FALSE(renewed->reused_existing);
    EXPECT_EQ(fetch(renewed->proxy_port), "hello");

    rt.block_on(forwards->shutdown_all());
    // The count is 2 because the first forward was stopped by hand, which leaves the IPv6 one and
    // the renewed one.
    for (const char* line : {"Stopping redirect/port-forwarding listeners count=2",
                             "Stopping redirect/port-forwarding listener target_port=",
                             "Redirect/port-forwarding listener stopped target_port=",
                             "All redirect/port-forwarding listeners stopped"})
        EXPECT_TRUE(logs.contains(line)) << line;
    EXPECT_TRUE(list(*forwards).empty());
    EXPECT_EQ(fetch(v6->proxy_port), "");
}

// Works on ranges of one or two ports, so that each placement can be foretold and a range can be
// used up with a single forward.
TEST_F(PortForwardTest, ProxyPortSearchSkipsTakenPortsAndKeepsAnIpv4OnlyForward) {
    const std::uint16_t target = test::free_port();
    auto service = http_service(dir.path(), "127.0.0.1", target);
    const std::uint16_t base = range_start(2);
    // With two ports the parity of the target decides. For a base of 20000 and a target of 31001
    // the preferred port is 20001 and the other one is 20000.
    const std::uint16_t preferred = base + target % 2;
    const std::uint16_t other = preferred == base ? base + 1 : base;

    // The preferred port held by another program on both families: the next one, wrapping round.
    int v4 = test::bind_port(AF_INET, preferred, true);
    // This descriptor stays open beyond the block below, unlike the IPv4 one: the last part needs
    // the port taken on IPv6 but free on IPv4.
    int v6 = test::bind_port(AF_INET6, preferred, true);
    ASSERT_GE(v4, 0);
    ASSERT_GE(v6, 0);
    {
        auto forwards = manager(base, base + 1);
        auto outcome = rt.block_on(forwards->ensure_forward(target));
        ASSERT_TRUE(outcome) << outcome.error().to_string();
        EXPECT_EQ(outcome->proxy_port, other);
        // Both ports taken: the range is exhausted.
        const std::uint16_t second = test::free_port();
        // A live service is needed here. Without it the request would be refused as unreachable
        // and the search for a port would not be tested.
        auto second_service = http_service(dir.path(), "127.0.0.1", second);
        // One port is held by the test's sockets and the other by the first forward, so the search
        // comes round without a free one.
        auto exhausted = rt.block_on(forwards->ensure_forward(second));
        ASSERT_FALSE(exhausted);
        EXPECT_EQ(exhausted.error().to_string(), "No free port forwarding port available in range " +
                                                     std::to_string(base) + "-" + std::to_string(base + 1));
        // A new range holds for the next forward at once; the running forward keeps its port.
        const std::uint16_t moved = range_start(2);
        // The ends are passed in reverse on purpose: range() gives them back in ascending order.
        forwards->set_range(moved + 1, moved);
        EXPECT_EQ(forwards->range(), std::make_pair(moved, static_cast<std::uint16_t>(moved + 1)));
        auto placed = rt.block_on(forwards->ensure_forward(second));
        ASSERT_TRUE(placed) << placed.error().to_string();
        // Which of the two it gets depends on the parity of the second target, so both are
        // accepted.
        EXPECT_TRUE(placed->proxy_port == moved || placed->proxy_port == moved + 1) << placed->proxy_port;
        std::vector<std::uint16_t> ports;
        for (const auto& info : list(*forwards))
            ports.push_back(info.proxy_port);
        // The first forward now lies outside the configured range and is still listed under its
        // old port.
        EXPECT_NE(std::find(ports.begin(), ports.end(), other), ports.end());
        rt.block_on(forwards->shutdown_all());
    }
    ::close(v4);

    // Only [::] held: the forward listens on 0.0.0.0 alone and serves IPv4 clients.
    auto forwards = manager(preferred, preferred);
    // The range has one port, so the search cannot move elsewhere: success means that the forward
    // accepted the IPv4 listener alone.
    auto outcome = rt.block_on(forwards->ensure_forward(target));
    ASSERT_TRUE(outcome) << outcome.error().to_string();
    EXPECT_EQ(outcome->proxy_port, preferred);
    EXPECT_EQ(fetch(preferred), "hello");
    ::close(v6);
    rt.block_on(forwards->shutdown_all());
}

TEST_F(PortForwardTest, StoppingCutsOpenConnectionsAndFailuresGiveTheirPlaceBack) {
    const std::uint16_t target = test::free_port();
    auto echo = socat_service(target, "echo");
    const std::uint16_t base = range_start(16);
    auto forwards = manager(base, base + 15);
    auto outcome = rt.block_on(forwards->ensure_forward(target));
    ASSERT_TRUE(outcome) << outcome.error().to_string();

    // A failed handshake: the count goes up and back down.
    EXPECT_EQ(curl({"http://127.0.0.1:" + std::to_string(outcome->proxy_port) + "/"}), "");
    // The log line and the drop of the count are separate events, so the count is polled after the
    // line has been seen. at(0) also shows that a failed connection leaves the forward itself
    // running.
    ASSERT_TRUE(logs.wait_for("failed: TLS error: "));
    ASSERT_TRUE(test::poll_until([&] { return list(*forwards).at(0).active_connection_count == 0; }));

    ProxyClient client(rt, outcome->proxy_port);
    ASSERT_TRUE(client.stream);
    ASSERT_TRUE(client.send("ping"));
    // The echo proves that the connection has passed its handshake and reached the target before
    // it is counted.
    EXPECT_EQ(client.receive(4), "ping");
    EXPECT_EQ(list(*forwards).at(0).active_connection_count, 1u);

    auto stopped = rt.block_on(forwards->stop_forward(outcome->proxy_port));
    ASSERT_TRUE(stopped);
    // The returned description still counts the connection that the stop cuts.
    EXPECT_EQ(stopped->active_connection_count, 1u);
    // An empty result means that the read ended with no data, which is how the client sees the
    // cut.
    EXPECT_EQ(client.receive(1), "");
    EXPECT_TRUE(logs.contains("Stopping port-forwarding listener on manual request target_port=" +
                              std::to_string(target) + " proxy_port=" + std::to_string(outcome->proxy_port)));
    EXPECT_TRUE(logs.contains("Port-forward listener stopped on manual request"));
}

TEST_F(PortForwardTest, ASilentClientIsCutAfterTheHandshakeTimeOut) {
    const std::uint16_t target = test::free_port();
    auto echo = socat_service(target, "echo");
    const std::uint16_t base = range_start(16);
    auto forwards = manager(base, base + 15);
    auto outcome = rt.block_on(forwards->ensure_forward(target));
    ASSERT_TRUE(outcome);
    const auto started = std::chrono::steady_clock::now();
    // With "-u" socat only reads from the proxy and sends nothing, not even a ClientHello. It
    // returns when the proxy closes the connection, so its running time measures the time-out.
    const auto silent =
        test::run_process({"socat", "-u", "TCP:127.0.0.1:" + std::to_string(outcome->proxy_port), "STDOUT"});
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(silent.out, "");
    // The 100 ms are a margin for timing: with a limit of 10 s, any wait from 9.9 s on passes.
    EXPECT_GE(waited, tunnel::kHandshakeTimeout - std::chrono::milliseconds(100));
    EXPECT_TRUE(logs.wait_for("failed: TLS error: handshake timed out"));
}

// Compares three forwards: one whose target answers, one whose target only takes data, and one
// that gets no client at all. Only the first may survive the time-out.
TEST_F(PortForwardTest, TheIdleMonitorStopsSilentForwardsOnly) {
    const std::uint16_t echo_port = test::free_port();
    const std::uint16_t sink_port = test::free_port();
    const std::uint16_t silent_port = test::free_port();
    auto echo = socat_service(echo_port, "echo");
    auto sink = socat_service(sink_port, "sink");
    auto silent = socat_service(silent_port, "echo");
    const std::uint16_t base = range_start(32);
    auto forwards = manager(base, base + 31);
    auto busy = rt.block_on(forwards->ensure_forward(echo_port));
    auto upload = rt.block_on(forwards->ensure_forward(sink_port));
    auto quiet = rt.block_on(forwards->ensure_forward(silent_port));
    ASSERT_TRUE(busy && upload && quiet);
    ProxyClient talker(rt, busy->proxy_port);
    ProxyClient uploader(rt, upload->proxy_port);
    ASSERT_TRUE(talker.stream && uploader.stream);

    PortForwardPolicy policy;
    policy.idle_timeout = std::chrono::seconds(1);
    // The time-out is set after the clients are connected, so setting them up does not count
    // against the one second.
    forwards->set_policy(policy);
    auto listed_ports = [&] {
        std::vector<std::uint16_t> ports;
        for (const auto& info : list(*forwards))
            ports.push_back(info.target_port);
        return ports;
    };
    // Answers keep the echo forward alive; uploads that get no answer do not.
    const std::string silent_stopped =
        "Idle port-forward listener stopped target_port=" + std::to_string(silent_port);
    const std::string sink_stopped =
        "Idle port-forward listener stopped target_port=" + std::to_string(sink_port);
    const auto deadline = std::chrono::steady_clock::now() + test::kDeadline;
    // Each round gets one answer from the echo service and then sleeps 100 ms, which keeps that
    // forward well below its one second. The loop ends when both other forwards are reported
    // stopped, or fails at the deadline.
    while (!(logs.contains(silent_stopped) && logs.contains(sink_stopped))) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        ASSERT_TRUE(talker.send("x"));
        ASSERT_EQ(talker.receive(1), "x");
        (void)uploader.send("upload");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // The same connection still works after the other two forwards were stopped, so the monitor
    // left it alone.
    ASSERT_TRUE(talker.send("x"));
    ASSERT_EQ(talker.receive(1), "x");
    // The 0 takes the time-out away again. It has to come before the silent wait below, in which
    // the echo forward would otherwise be stopped too.
    forwards->update_settings(true, 0);
    EXPECT_TRUE(logs.contains(
        "Stopping port-forwarding listener after inactivity target_port=" + std::to_string(sink_port) +
        " proxy_port=" + std::to_string(upload->proxy_port) + " idle_timeout_seconds=1"));
    EXPECT_EQ(listed_ports(), std::vector<std::uint16_t>{echo_port});

    // Without a time-out the monitor only waits: the now silent forward stays.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    // The wait of 1.5 s is longer than the former time-out of 1 s, so a monitor still using the
    // old value would have removed the forward.
    EXPECT_EQ(listed_ports(), std::vector<std::uint16_t>{echo_port});
    rt.block_on(forwards->shutdown_all());
}

// Two certificates are in play: the proxy has the fixture's own, and the target has "remote".
// Which one a client must trust shows whether the proxy ended the TLS connection or only passed it
// on.
TEST_F(PortForwardTest, RelayedForwardsPassTlsThroughAndWrapPlainLoopbackClients) {
    const auto remote = make_certificate(dir.path(), "remote");
    const std::uint16_t target = test::free_port();
    // "-www" makes s_server answer a GET with a status page that contains its own command line,
    // which the checks below look for.
    ChildProcess s_server({"openssl", "s_server", "-accept", std::to_string(target), "-cert",
                           remote.cert.string(), "-key", remote.key.string(), "-www"});
    ASSERT_TRUE(s_server.wait_for_line("ACCEPT")) << s_server.transcript();
    const std::uint16_t base = range_start(16);
    auto forwards = manager(base, base + 15);
    const RelayedAddress address{"127.0.0.1", target, false};

    // Relayed forwards come in through a method of their own, which has to refuse port 0 as well.
    auto refused = rt.block_on(forwards->ensure_relayed_forward({"127.0.0.1", 0, false}, trusting(remote)));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(logs.contains("Rejected relayed port forwarding request for invalid target port 0"));

    auto outcome = rt.block_on(forwards->ensure_relayed_forward(address, trusting(remote)));
    ASSERT_TRUE(outcome) << outcome.error().to_string();
    const std::string proxy = std::to_string(outcome->proxy_port);
    EXPECT_EQ(outcome->target_port, target);
    // trusting() builds a new configuration object for each call, so the reuse goes by the address
    // and not by the identity of the configuration.
    EXPECT_TRUE(rt.block_on(forwards->ensure_relayed_forward(address, trusting(remote)))->reused_existing);

    // A TLS client sees the remote server's own certificate: its bytes went through untouched.
    const auto tls = curl({"--cacert", remote.cert.string(), "https://localhost:" + proxy + "/"});
    // curl trusts the remote certificate alone. Had the proxy answered with its own, verification
    // would have failed and the page would be missing.
    EXPECT_NE(tls.find("s_server"), std::string::npos) << tls;
    // A plain client on loopback is wrapped in TLS towards the target.
    const auto plain =
        test::run_process({"socat", "-t", "30", "-", "TCP:127.0.0.1:" + proxy}, "GET / HTTP/1.0\r\n\r\n");
    // socat's "-t 30" lets the answer arrive after standard input has ended; its default wait of
    // half a second could cut a slow reply short.
    EXPECT_NE(plain.out.find("HTTP/1.0 200 ok"), std::string::npos) << plain.out;
    // One that closes without a byte ends quietly.
    EXPECT_EQ(test::run_process({"socat", "-u", "/dev/null", "TCP:127.0.0.1:" + proxy}).exit_code, 0);
    // The connection has to be over before the log is searched, or the missing line would prove
    // nothing.
    ASSERT_TRUE(test::poll_until([&] { return list(*forwards).at(0).active_connection_count == 0; }));
    EXPECT_FALSE(logs.contains("Relayed port forward connection")) << ::testing::PrintToString(logs.lines());
    rt.block_on(forwards->shutdown_all());
}

// A forward's connections are capped: past the cap a new one is closed at once, long before the TLS
// handshake's time-out would end it.
TEST_F(PortForwardTest, AForwardsConnectionsAreCapped) {
    const std::uint16_t target = test::free_port();
    auto service = socat_service(target, "echo");
    const std::uint16_t base = range_start(16);
    auto forwards = manager(base, base + 15);
    auto outcome = rt.block_on(forwards->ensure_forward(target));
    ASSERT_TRUE(outcome) << outcome.error().to_string();
    std::vector<int> held;
    // Opens 40 connections more than the cap allows. None of them sends a byte, so each accepted
    // one stays in its handshake and keeps its place.
    for (std::uint32_t i = 0; i < tunnel::kMaxConnectionsPerForward + 40; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(outcome->proxy_port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Connecting succeeds even past the cap, because the kernel completes the TCP handshake
        // before the server accepts. The refusal shows up later, as an end of stream.
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
        held.push_back(fd);
    }
    // The ones past the cap see their end within a few seconds; the handshake's limit is 10 s.
    std::set<int> ended;
    // Five seconds is half the handshake's limit, so an end seen in this time comes from the cap
    // and not from the time-out.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (ended.size() < 40 && std::chrono::steady_clock::now() < deadline) {
        for (int fd : held) {
            if (ended.contains(fd)) continue;
            char byte = 0;
            // Zero means that the peer closed in good order. An open connection gives -1 at once
            // because of MSG_DONTWAIT, and is asked again in the next round.
            if (::recv(fd, &byte, 1, MSG_DONTWAIT) == 0) ended.insert(fd);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_GE(ended.size(), 40u);
    for (int fd : held)
        ::close(fd);
    rt.block_on(forwards->shutdown_all());
}

// A non-loopback IPv4 address of this machine, or nothing.
std::optional<std::string> own_address() {
    // Takes the first match in the system's interface list. The address is copied into a string
    // before the list is freed, so the result does not point into it.
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return std::nullopt;
    std::optional<std::string> found;
    for (const ifaddrs* entry = list; entry && !found; entry = entry->ifa_next) {
        // An interface without an address has a null ifa_addr, so that has to be tested before the
        // family is read.
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
        char text[INET_ADDRSTRLEN] = {};
        const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        if (!std::string_view(text).starts_with("127.")) found = text;
    }
    ::freeifaddrs(list);
    return found;
}

// Only a plain client on loopback is wrapped in TLS: one from another address is passed through as it
// is, so the target (a TLS server) sees plain text and no page is served.
TEST_F(PortForwardTest, APlainClientFromAnotherAddressIsNotWrapped) {
    const auto own = own_address();
    // Without such an address there is no way to reach the proxy as a non-loopback client, so the
    // test is skipped and not failed.
    if (!own) GTEST_SKIP() << "this machine has no non-loopback IPv4 address";
    const auto remote = make_certificate(dir.path(), "remote");
    const std::uint16_t target = test::free_port();
    ChildProcess s_server({"openssl", "s_server", "-accept", std::to_string(target), "-cert",
                           remote.cert.string(), "-key", remote.key.string(), "-www"});
    ASSERT_TRUE(s_server.wait_for_line("ACCEPT")) << s_server.transcript();
    const std::uint16_t base = range_start(16);
    auto forwards = manager(base, base + 15);
    auto outcome =
        rt.block_on(forwards->ensure_relayed_forward({"127.0.0.1", target, false}, trusting(remote)));
    ASSERT_TRUE(outcome) << outcome.error().to_string();
    const std::string proxy = std::to_string(outcome->proxy_port);
    const std::string request = "GET / HTTP/1.0\r\n\r\n";
    // The control case: the same request over loopback does get the page, so its absence below is
    // due to the client's address and not to the target.
    const auto wrapped = test::run_process({"socat", "-t", "30", "-", "TCP:127.0.0.1:" + proxy}, request);
    EXPECT_NE(wrapped.out.find("HTTP/1.0 200 ok"), std::string::npos) << wrapped.out;
    // When a machine connects to one of its own addresses, Linux by default uses that address as
    // the source too. The proxy thus sees a non-loopback peer although both ends are on this
    // machine.
    const auto passed = test::run_process({"socat", "-t", "30", "-", "TCP:" + *own + ":" + proxy}, request);
    EXPECT_EQ(passed.out.find("HTTP/1.0 200 ok"), std::string::npos) << passed.out;
    rt.block_on(forwards->shutdown_all());
}

// The server's own client and MCP ports, and the proxy range itself, are never published: whoever
// reached such a forward would reach the service as the server's own user.
TEST_F(PortForwardTest, TheServersOwnServicePortsAreRefused) {
    const std::uint16_t base = range_start(16);
    auto forwards = manager(base, base + 15);
    // The callback returns a service's name for a port that is the server's own, or nothing. The
    // name goes into the refusal's text as it is.
    forwards->set_own_service_ports([](std::uint16_t port) -> std::optional<std::string> {
        if (port == 7880) return "MCP port";
        return std::nullopt;
    });
    // The test starts no service on 7880, so the refusal must not depend on whether the target can
    // be reached.
    auto mcp = rt.block_on(forwards->ensure_forward(7880));
    ASSERT_FALSE(mcp);
    EXPECT_EQ(mcp.error().to_string(),
              "Target port 7880 is this server's own MCP port and cannot be forwarded");
    // The callback does not know this port: the manager finds it in its own proxy range, although
    // no forward is listening there.
    auto proxy = rt.block_on(forwards->ensure_forward(static_cast<std::uint16_t>(base + 3)));
    ASSERT_FALSE(proxy);
    EXPECT_EQ(proxy.error().to_string(),
              "Target port " + std::to_string(base + 3) +
                  " is this server's own port forwarding port and cannot be forwarded");
    EXPECT_TRUE(list(*forwards).empty());
}

// A service sees a forwarded connection come from the proxy's own end, a socket of the server's user:
// that end is marked before anything passes through it, for as long as the connection lives.
TEST_F(PortForwardTest, ConnectionsOfAForwardAreMarkedAsProxied) {
    // Port 0 lets the kernel choose; getsockname() below finds out which port it was.
    const int listener = test::bind_port(AF_INET, 0);
    ASSERT_GE(listener, 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &length);
    const std::uint16_t target = ntohs(bound.sin_port);
    // On Linux the receive time-out applies to accept() as well. If no connection comes, the
    // service thread returns at the deadline, and join() does not wait for ever.
    timeval timeout{static_cast<time_t>(test::kDeadline.count()), 0};
    ::setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    // The service reads the first byte, then answers whether its peer is one of the proxies' ends (the
    // manager's check of the target sends nothing and is passed over).
    std::optional<common::PeerAddress> seen;
    // The thread writes the peer's address while the test goes on. The test reads it only after
    // join(), so no lock is needed.
    std::thread service([&] {
        while (!seen) {
            sockaddr_in from{};
            socklen_t from_length = sizeof from;
            const int fd = ::accept(listener, reinterpret_cast<sockaddr*>(&from), &from_length);
            if (fd < 0) return;
            char byte = 0;
            // The manager's check connects and closes, which gives 0 here; the loop then accepts
            // again. The first connection that carries a byte is the client's.
            if (::recv(fd, &byte, 1, 0) == 1) {
                char text[INET_ADDRSTRLEN] = {};
                ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
                // The address as the service sees it, which is the proxy's outgoing end and not
                // the TLS client's.
                seen = common::PeerAddress{text, ntohs(from.sin_port), false};
                // The check runs while the connection is open. Both answers are seven characters
                // long, so receive(7) below returns in either case and a wrong mark shows as a
                // failed comparison, not as a wait.
                const std::string answer = is_proxied_peer(*seen) ? "proxied" : "direct!";
                (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
            }
            ::close(fd);
        }
    });
    const std::uint16_t base = range_start(16);
    auto forwards = manager(base, base + 15);
    auto outcome = rt.block_on(forwards->ensure_forward(target));
    ASSERT_TRUE(outcome) << outcome.error().to_string();
    {
        // The block ends the client before the last check, because the mark is expected to last as
        // long as the connection.
        ProxyClient client(rt, outcome->proxy_port);
        ASSERT_TRUE(client.stream);
        ASSERT_TRUE(client.send("x"));
        EXPECT_EQ(client.receive(7), "proxied");
    }
    // Also makes the thread's write to the peer address visible to the checks that follow.
    service.join();
    ::close(listener);
    ASSERT_TRUE(seen);
    // The mark goes with the connection.
    EXPECT_TRUE(test::poll_until([&] { return !is_proxied_peer(*seen); }));
    rt.block_on(forwards->shutdown_all());
}

}  // namespace
}  // namespace quarn::server::port_forward
