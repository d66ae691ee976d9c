// What a shared server asks its hub for over the link (UDP pairings, port forwards of its static
// ports) and the screen requests the hub sends it, with the link as a probe and real UDP peers.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <numeric>
#include <vector>

#include "common/async/task.hpp"
#include "common/test_process.hpp"
#include "common/tls.hpp"
#include "core/protocol/messages.hpp"
#include "server/relay/manager.hpp"
#include "server/relay/relayed_tls.hpp"
#include "server/relay/udp_pairing.hpp"
#include "session_test_support.hpp"

namespace quarn::server::relay {
namespace {

using namespace session::testing;
using namespace std::chrono_literals;
namespace proto = core::protocol;

// A blocking UDP socket on 127.0.0.1, or another loopback address.
class UdpPeer {
public:
    // The port in the address stays zero, so the kernel picks a free one at bind and getsockname
    // reads it back for port(). A failed bind is recorded as a test failure but does not stop the
    // constructor.
    explicit UdpPeer(const char* ip = "127.0.0.1") {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        ::inet_pton(AF_INET, ip, &address.sin_addr);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        // The receive timeout turns a datagram that never comes into an empty string from
        // receive() instead of a test that hangs.
        timeval timeout{static_cast<time_t>(::quarn::test::kDeadline.count()), 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }
    ~UdpPeer() { ::close(fd_); }
    std::uint16_t port() const { return port_; }
    void send_to(std::uint16_t port, const std::string& data) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    // Returns one datagram, cut to 2048 bytes if it is longer. An error, a timeout and an empty
    // datagram all give "", so tests compare with a text that is not empty.
    std::string receive() {
        std::string buffer(2048, '\0');
        const auto n = ::recv(fd_, buffer.data(), buffer.size(), 0);
        buffer.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
        return buffer;
    }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// The hub is a real RelayManager, while Lab is only a probe that stores what the hub sends it.
// Nothing answers on its own: a test plays Lab's part by handing messages to from_lab, which
// returns once the hub has handled them.
class RelayHubScreenTest : public SessionTest {
protected:
    void SetUp() override {
        SessionTest::SetUp();
        relay = std::make_shared<RelayManager>(runtime.executor(), config, manager);
        // The id and address given here are the ones the tests pass to unregister_shared_server.
        relay->register_shared_server({"lab-id", "Lab", "key", "127.0.0.1", std::nullopt, lab.sender()});
    }
    void from_lab(proto::Message message) {
        run(relay->handle_shared_server_message("lab-id", std::move(message)));
    }
    // Waits for a message of type T that match accepts, or gives nullopt. The probe keeps earlier
    // messages, so a test that asks twice for the same kind needs a match that tells the answers
    // apart, such as request_id == 8 for the second pairing.
    template <class T>
    std::optional<T> lab_got(std::function<bool(const T&)> match = [](const T&) { return true; }) {
        auto found = lab.wait_for([&](const proto::Message& m) {
            const auto* body = m.get_if<T>();
            return body && match(*body);
        });
        if (!found) return std::nullopt;
        return found->template get<T>();
    }

    std::shared_ptr<RelayManager> relay;
    ViewerProbe lab;
};

TEST_F(RelayHubScreenTest, PairingsOfASharedServerRelayAndGoWithItsReleaseOrItsLink) {
    // This socket stays open for the whole test, so the first port of the range is taken and the
    // hub has to find another one.
    UdpPeer range_probe;
    const std::uint16_t start = range_probe.port();
    auto set =
        run(config->update([&](config::TerminalServerConfig& c) -> expected<void, config::ConfigError> {
            c.server.relay_udp_port_start = start;
            // The sum is an int, so it cannot wrap before it is limited: a start of 65530 gives
            // 65550, which becomes 65535. Cast without the limit it would be 14, an end below the
            // start.
            c.server.relay_udp_port_end = static_cast<std::uint16_t>(std::min(start + 20, 65535));
            return {};
        }));
    ASSERT_TRUE(set);

    // Lab is at 127.0.0.1: only that address may pin the pairings it asks for.
    UdpPeer target, viewer, stranger("127.0.0.2");
    from_lab(proto::RelayAllocateUdpPairing{7, target.port()});
    auto allocated = lab_got<proto::RelayUdpPairingAllocated>();
    ASSERT_TRUE(allocated);
    EXPECT_EQ(allocated->request_id, 7u);
    ASSERT_FALSE(allocated->error) << *allocated->error;
    EXPECT_TRUE(allocated->host.empty());
    EXPECT_GT(allocated->port, start);  // the probe still holds the first port
    EXPECT_LE(allocated->port, start + 20);
    // A stranger who sends first is not pinned: the target gets Lab's side's datagram first.
    stranger.send_to(allocated->port, "stranger");
    viewer.send_to(allocated->port, "frame");
    // receive() takes the oldest datagram in the queue, so if the hub had relayed the stranger's,
    // that text would come out here instead of "frame".
    EXPECT_EQ(target.receive(), "frame");

    // The pairing is recorded in two places, the allocator and the server's entry in the hub's
    // state. A release has to clear both, so both are checked.
    auto allocator = relay->udp_allocator();
    from_lab(proto::RelayReleaseUdpPairing{allocated->pairing});
    EXPECT_FALSE(allocator->contains(allocated->pairing));
    EXPECT_TRUE(relay->state_copy().shared_servers.at("lab-id").udp_pairings.empty());

    from_lab(proto::RelayAllocateUdpPairing{8, target.port()});
    auto second = lab_got<proto::RelayUdpPairingAllocated>([](const auto& m) { return m.request_id == 8; });
    ASSERT_TRUE(second && !second->error);
    EXPECT_TRUE(allocator->contains(second->pairing));
    // No release message is sent for this pairing: dropping the registration alone has to free it.
    run(relay->unregister_shared_server("lab-id", "127.0.0.1"));
    EXPECT_FALSE(allocator->contains(second->pairing));

    // The port is a random free one of the range, not the next free one a stranger would try: five
    // pairings at once do not take five neighbouring ports in order.
    relay->register_shared_server({"lab-id", "Lab", "key", "127.0.0.1", std::nullopt, lab.sender()});
    std::vector<std::uint16_t> ports;
    // The request ids 20 to 24 differ from the 7 and 8 used above, so each match finds its own
    // answer and not an earlier one.
    for (std::uint64_t request = 20; request < 25; ++request) {
        from_lab(proto::RelayAllocateUdpPairing{request, target.port()});
        auto next = lab_got<proto::RelayUdpPairingAllocated>(
            [request](const auto& m) { return m.request_id == request; });
        ASSERT_TRUE(next && !next->error);
        ports.push_back(next->port);
    }
    // Builds the one sequence that is not allowed: if the first port was 40003, that is 40003,
    // 40004, 40005, 40006, 40007. Any other order or gap passes.
    std::vector<std::uint16_t> in_order(ports.size());
    std::iota(in_order.begin(), in_order.end(), ports.front());
    EXPECT_NE(ports, in_order);
    run(relay->unregister_shared_server("lab-id", "127.0.0.1"));
}

TEST_F(RelayHubScreenTest, ScreenRequestsAreAnsweredByTheSharedServerOrTimeOut) {
    // The request finishes only when Lab answers, and this same thread has to send that answer. It
    // therefore runs as a task that is joined after from_lab.
    auto ask_token = [&] {
        return common::async::spawn(runtime.executor(),
                                    relay->request_screen_token("lab-id", "display:0", "viewer"));
    };
    // Gives the nth token request Lab has received, counting from 1. Every poll reads the probe's
    // whole history again, which is why the list is cleared first.
    auto token_request = [&](std::size_t nth) {
        std::vector<proto::RelayScreenTokenRequest> seen;
        ::quarn::test::poll_until([&] {
            seen.clear();
            for (const auto& m : lab.messages())
                if (const auto* request = m.get_if<proto::RelayScreenTokenRequest>())
                    seen.push_back(*request);
            return seen.size() >= nth;
        });
        // If too few requests came in time, a default request is returned, so the checks that
        // follow fail instead of reading past the end.
        return seen.size() >= nth ? seen[nth - 1] : proto::RelayScreenTokenRequest{};
    };

    auto granted = ask_token();
    auto first = token_request(1);
    EXPECT_EQ(first.source, "display:0");
    EXPECT_EQ(first.client_label, "viewer");
    // The answer has to carry the id the hub chose, which the test can only learn from the request
    // the probe received.
    from_lab(proto::RelayScreenTokenResponse{first.request_id, "tok", 5000, std::nullopt});
    auto token = granted.join_blocking();
    // There are two layers to check: the outer one says the task ran to its end, the inner one
    // whether the request was granted.
    ASSERT_TRUE(token && *token);
    EXPECT_EQ((**token).token, "tok");
    EXPECT_EQ((**token).screen_udp_port, 5000);

    auto refused = ask_token();
    auto second = token_request(2);
    // The error text decides the outcome: the caller gets it as its error, and the empty token and
    // port 0 are not handed on as a grant.
    from_lab(proto::RelayScreenTokenResponse{second.request_id, "", 0, "no such source"});
    auto refusal = refused.join_blocking();
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->error(), "no such source");

    auto listed = common::async::spawn(runtime.executor(), relay->request_screen_sources("lab-id"));
    auto sources_request = lab_got<proto::RelayScreenSourcesRequest>();
    ASSERT_TRUE(sources_request);
    core::ScreenSourceInfo display;
    display.spec = "display:0";
    from_lab(proto::RelayScreenSourcesResponse{sources_request->request_id, {display}, std::nullopt});
    auto sources = listed.join_blocking();
    ASSERT_TRUE(sources && *sources);
    ASSERT_EQ((**sources).size(), 1u);
    EXPECT_EQ((**sources)[0].spec, "display:0");

    // This one can be awaited directly, since an unknown id fails without anybody having to
    // answer.
    EXPECT_EQ(run(relay->request_screen_token("ghost", "display:0", "viewer")).error(),
              "unknown shared server ghost");

    // A Lab that never answers: the request fails and leaves no waiter; the late answer finds none.
    relay->set_screen_request_timeout(200ms);
    auto silent = run(relay->request_screen_token("lab-id", "display:0", "viewer"));
    EXPECT_EQ(silent.error(), "timed out waiting for screen token from shared server");
    EXPECT_EQ(relay->pending_screen_request_count(), 0u);
    // The request that timed out is the third one Lab saw: two were answered above, and the one
    // for "ghost" never reached this probe.
    from_lab(proto::RelayScreenTokenResponse{token_request(3).request_id, "late", 1, std::nullopt});

    relay->revoke_screen_token("lab-id", "tok");
    EXPECT_TRUE(lab_got<proto::RelayScreenTokenRevoke>([](const auto& m) { return m.token == "tok"; }));
}

// ReverseProxyReady names a port but no session. When two sessions want the same port 8080, only
// the order of their requests tells which one an answer belongs to.
TEST_F(RelayHubScreenTest, StaticPortsOfASharedServerWaitForItsProxyInOrder) {
    std::array<std::uint8_t, 16> bytes{};
    bytes[0] = 1;
    const core::SessionId first(bytes);
    bytes[0] = 2;
    const core::SessionId second(bytes);

    from_lab(proto::RequestSharedPortForward{first, 8080, std::nullopt});
    from_lab(proto::RequestSharedPortForward{second, 8080, std::nullopt});
    EXPECT_TRUE(lab_got<proto::RequestReverseProxy>(
        [](const auto& m) { return m.target_port == 8080 && !m.auth_token && !m.purpose; }));
    EXPECT_EQ(relay->reverse_proxy_waiter_count(), 2u);

    // The oldest waiter gets the first answer: here the shared server's own refusal.
    from_lab(proto::ReverseProxyReady{8080, 0, false, std::nullopt, "Port forwarding is disabled"});
    auto refused =
        lab_got<proto::SharedPortForwardReady>([&](const auto& m) { return m.session_id == first; });
    ASSERT_TRUE(refused);
    // A refusal is passed on to the waiting session with port 0 and the shared server's own text.
    EXPECT_EQ(refused->relay_port, 0);
    EXPECT_EQ(refused->error, "Port forwarding is disabled");

    // This hub has no port-forward manager.
    from_lab(proto::ReverseProxyReady{8080, 62001, false, std::nullopt, std::nullopt});
    auto unavailable =
        lab_got<proto::SharedPortForwardReady>([&](const auto& m) { return m.session_id == second; });
    ASSERT_TRUE(unavailable);
    // The answer itself was a success with port 62001, yet the session is told of an error,
    // because the hub cannot forward to it.
    EXPECT_EQ(unavailable->error, "Port forwarding is not available on this server");
    // Each answer used up exactly one waiter: two, then one, then none. The count of 64 below
    // relies on starting from zero.
    EXPECT_EQ(relay->reverse_proxy_waiter_count(), 0u);

    // An answer nobody waits for only logs; a peer that never answers cannot grow the queue unbounded.
    from_lab(proto::ReverseProxyReady{9090, 1, false, std::nullopt, std::nullopt});
    for (int i = 0; i < 70; ++i)
        from_lab(proto::RequestSharedPortForward{first, 3000, std::nullopt});
    // Of the 70 requests, six leave no additional waiter behind.
    EXPECT_EQ(relay->reverse_proxy_waiter_count(), 64u);
    run(relay->unregister_shared_server("lab-id", "127.0.0.1"));
    EXPECT_EQ(relay->reverse_proxy_waiter_count(), 0u);
}

// A relayed forward wraps plain clients in TLS toward the shared server's port for the registration at
// that address that named the port: reused after the shared server registered again, it serves the new
// registration once that one names the port too.
TEST_F(RelayHubScreenTest, ARelayedForwardServesTheRegistrationThatNamedItsPort) {
    ::quarn::test::TempDir dir;
    // Makes a self-signed certificate with a fresh key, so two names give two different keys under
    // the same subject. The check is an EXPECT because ASSERT cannot be used in a lambda that
    // returns a value.
    const auto identity = [&](const std::string& name) {
        const std::string cert = (dir / (name + ".pem")).string(), key = (dir / (name + ".key")).string();
        EXPECT_EQ(::quarn::test::run_process({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                              "ec_paramgen_curve:prime256v1", "-keyout", key, "-out", cert,
                                              "-days", "1", "-nodes", "-subj", "/CN=lab"})
                      .exit_code,
                  0);
        return std::pair{cert, key};
    };
    const auto [cert, key] = identity("first");
    std::optional<::quarn::test::ChildProcess> lab_proxy;
    lab_proxy.emplace(std::vector<std::string>{"openssl", "s_server", "-www", "-accept", "127.0.0.1:0",
                                               "-cert", cert, "-key", key});
    const auto accepting = lab_proxy->wait_for_line("ACCEPT");
    ASSERT_TRUE(accepting) << lab_proxy->transcript();
    const auto port = static_cast<std::uint16_t>(std::stoi(accepting->substr(accepting->rfind(':') + 1)));

    // Created once, before Lab has named the port, and used for every handshake below. The results
    // change only with the hub's state and the key the proxy presents.
    auto origination = relayed_origination_tls(relay, "lab-id", "127.0.0.1", port);
    ASSERT_TRUE(origination) << origination.error();
    // True only if both the TCP connection and the TLS handshake succeed. A proxy that is not
    // listening also gives false, so the test waits for its ACCEPT line before it expects a
    // refusal.
    const auto handshakes = [&] {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        timeval timeout{static_cast<time_t>(::quarn::test::kDeadline.count()), 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool ok = false;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
            SSL* ssl = SSL_new((*origination)->native_handle());
            // SSL_set_fd leaves the socket with the caller, so SSL_free does not close it and the
            // close below is still needed.
            SSL_set_fd(ssl, fd);
            ok = SSL_connect(ssl) == 1;
            SSL_free(ssl);
        }
        ::close(fd);
        return ok;
    };
    // No port-forward request is waiting in this test. What matters is that the message ties this
    // port to Lab's current registration.
    const proto::ReverseProxyReady named{8080, port, false, std::nullopt, std::nullopt};

    EXPECT_FALSE(handshakes()) << "before Lab named the port";
    from_lab(named);
    EXPECT_TRUE(handshakes());
    EXPECT_TRUE(relay->tunnel_route_for_server("lab-id")->pin);

    run(relay->unregister_shared_server("lab-id", "127.0.0.1"));
    relay->register_shared_server({"lab-id", "Lab", "key2", "127.0.0.1", std::nullopt, lab.sender()});
    // Id, address and port are the same as before, but the port was named by the registration that
    // has gone, and that does not carry over.
    EXPECT_FALSE(handshakes()) << "before the new registration named the port";
    from_lab(named);
    EXPECT_TRUE(handshakes()) << "reused by the new registration";

    // The shared server's proxy starts again with another key than the pinned one: refused.
    const auto [other_cert, other_key] = identity("second");
    // The old proxy has to be gone first, since the new one listens on the very port it held.
    lab_proxy.reset();
    lab_proxy.emplace(std::vector<std::string>{"openssl", "s_server", "-www", "-accept",
                                               "127.0.0.1:" + std::to_string(port), "-cert", other_cert,
                                               "-key", other_key});
    // Once the new proxy accepts connections, the failed handshake below comes from its key and
    // not from a closed port.
    ASSERT_TRUE(lab_proxy->wait_for_line("ACCEPT")) << lab_proxy->transcript();
    EXPECT_FALSE(handshakes()) << "a key other than the pinned one";
}

}  // namespace
}  // namespace quarn::server::relay
