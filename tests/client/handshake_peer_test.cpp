// The handshake against scripted servers (python3-websockets over TLS, tests/client/handshake_peer.py),
// one unusual or misbehaving server per case.

#include <spdlog/sinks/ringbuffer_sink.h>

#include "client_support.hpp"
#include "common/test_deadline.hpp"
#include "common/ws/client_handshake.hpp"
#include "common/ws/client_log.hpp"

namespace quarn::test {
namespace {

// A scripted peer with a certificate of its own for 127.0.0.1.
class ScriptedPeer {
public:
    explicit ScriptedPeer(const std::string& scenario) {
        const auto key = (dir_.path() / "peer.key").string(), cert = (dir_.path() / "peer.pem").string();
        auto made = run_process({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                 "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out", cert, "-days",
                                 "2", "-subj", "/CN=peer", "-addext", "subjectAltName=IP:127.0.0.1"});
        EXPECT_EQ(made.exit_code, 0) << made.err;
        cert_pem_ = read_text(cert);
        process_.emplace(std::vector<std::string>{QUARN_SYSTEM_PYTHON3,
                                                  std::string(QUARN_CLIENT_TEST_DIR) + "/handshake_peer.py",
                                                  "--case", scenario, "--cert", cert, "--key", key});
        if (auto line = process_->wait_for_line("PORT ", 30s))
            port_ = std::stoi(line->substr(line->find(' ') + 1));
    }

    std::string url() const { return "wss://127.0.0.1:" + std::to_string(port_); }
    ws::TlsOptions tls() const { return ws::TlsOptions{cert_pem_, false, std::nullopt}; }
    std::optional<std::string> wait_for(const std::string& needle,
                                        std::chrono::milliseconds limit = ::quarn::test::kDeadline) {
        return process_->wait_for_line(needle, limit);
    }
    bool ready() const { return port_ != 0; }

private:
    TempDir dir_;
    std::string cert_pem_;
    std::optional<ChildProcess> process_;
    int port_ = 0;
};

TEST(ClientHandshakePeer, RefusedServers) {
    struct Case {
        const char* scenario;
        std::string error;  // the error begins with this
    };
    const std::vector<Case> cases = {
        {"hello-ack-without-challenge", "Unexpected authentication challenge: HelloAck"},
        {"no-encryption", "Server did not negotiate message encryption"},
        {"clear-hello-ack", "Server sent unencrypted handshake response"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scenario);
        ScriptedPeer peer(c.scenario);
        ASSERT_TRUE(peer.ready());
        Harness h;
        auto client = h.connect(peer.url(), peer.tls(), "correct-horse-42");
        ASSERT_FALSE(client);
        EXPECT_TRUE(client.error().starts_with(c.error)) << client.error();
        // What the client announced: no key hash, encryption offered, a primary connection.
        auto hello = peer.wait_for("HELLO ");
        ASSERT_TRUE(hello);
        EXPECT_NE(hello->find(R"("connection_kind": "Primary")"), std::string::npos) << *hello;
        EXPECT_NE(hello->find(R"("supports_message_encryption": true)"), std::string::npos) << *hello;
        EXPECT_EQ(hello->find("secret_key_hash"), std::string::npos) << *hello;
        if (std::string(c.scenario) == "no-encryption") {
            // Refused before the proof of the key is sent.
            EXPECT_TRUE(peer.wait_for("NO_AUTH_RESPONSE"));
        }
        if (std::string(c.scenario) == "clear-hello-ack") {
            std::string nonce;  // the peer's: "ab" 32 times
            for (int i = 0; i < 32; ++i)
                nonce += "ab";
            EXPECT_TRUE(peer.wait_for("PROOF " + ws::login_proof("correct-horse-42", nonce)));
        }
    }
}

TEST(ClientHandshakePeer, AServerThatStallsAfterTheSecondNoiseMessageTimesOut) {
    ScriptedPeer peer("stall");
    ASSERT_TRUE(peer.ready());
    Harness h;
    auto params = h.params(peer.url(), peer.tls());
    params.timings.handshake = 1s;
    const auto start = std::chrono::steady_clock::now();
    auto client = h.connect(std::move(params));
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error(), "Primary handshake with " + peer.url() + " timed out after 1s");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(ClientHandshakePeer, AnOversizedMessageIsReportedByItsSizeAndTheConnectionGoesOn) {
    ScriptedPeer peer("oversize");
    ASSERT_TRUE(peer.ready());
    Harness h;
    auto client = h.connect(peer.url(), peer.tls());
    ASSERT_TRUE(client) << client.error();
    EXPECT_EQ(client->server_id(), "peer");
    auto error = h.wait_event(
        [](const auto& e) { return std::holds_alternative<cc::streaming::StreamError>(e.message); });
    ASSERT_TRUE(error);
    EXPECT_EQ(std::get<cc::streaming::StreamError>(error->message).error,
              "Message too large: 10485761 bytes");
    EXPECT_TRUE(h.wait_message<proto::Pong>());
}

// A request connection that ends on a frame sent in clear: its pending request is reported and the
// supervisor connects again.
TEST(ClientHandshakePeer, APlainFrameOnTheRequestConnectionEndsIt) {
    ScriptedPeer peer("request-plain-frame");
    ASSERT_TRUE(peer.ready());
    auto log = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256);
    ws::client_log()->sinks().push_back(log);
    Harness h;
    auto client = h.connect(peer.url(), peer.tls());
    ASSERT_TRUE(client) << client.error();
    const core::SessionId session = core::SessionId::new_random();
    ASSERT_TRUE(client->send_message(proto::FetchFile{session, "/etc/hostname", 100}));
    EXPECT_TRUE(peer.wait_for("REQUEST"));
    auto failed = h.wait_event(
        [](const auto& e) { return std::holds_alternative<cc::streaming::RequestFailed>(e.message); });
    ASSERT_TRUE(failed);
    const auto& report = std::get<cc::streaming::RequestFailed>(failed->message);
    EXPECT_EQ(report.kind, "FetchFile");
    EXPECT_EQ(report.error, "request connection was lost");
    EXPECT_EQ(report.session_id, session);
    // Connected again after 250 ms.
    EXPECT_TRUE(peer.wait_for(R"(HELLO {"auth_token": "token-1", "client_version")"));
    ws::client_log()->sinks().pop_back();
    std::string lines;
    for (const auto& line : log->last_formatted())
        lines += line;
    EXPECT_NE(lines.find("unencrypted frame on encrypted request connection; reconnecting in 250ms"),
              std::string::npos)
        << lines;
}

// A request connection without message encryption is refused, and tried again.
TEST(ClientHandshakePeer, ARequestConnectionWithoutEncryptionIsRetried) {
    ScriptedPeer peer("request-no-encryption");
    ASSERT_TRUE(peer.ready());
    Harness h;
    auto client = h.connect(peer.url(), peer.tls());
    ASSERT_TRUE(client) << client.error();
    for (int attempt = 0; attempt < 3; ++attempt) {
        auto hello = peer.wait_for("HELLO ");
        ASSERT_TRUE(hello) << attempt;
        if (hello->find(R"("connection_kind": "Request")") == std::string::npos) {
            --attempt;  // the primary's
            continue;
        }
        EXPECT_TRUE(peer.wait_for("NO_AUTH_RESPONSE")) << attempt;
    }
}

// A response that cannot be rebuilt is reported as such; the connection goes on.
TEST(ClientHandshakePeer, AnUndecodableResponseIsReported) {
    ScriptedPeer peer("request-undecodable");
    ASSERT_TRUE(peer.ready());
    Harness h;
    auto client = h.connect(peer.url(), peer.tls());
    ASSERT_TRUE(client) << client.error();
    const core::SessionId session = core::SessionId::new_random();
    ASSERT_TRUE(client->send_message(proto::SaveFile{session, "/x", {'y'}}));
    EXPECT_TRUE(peer.wait_for("REQUEST"));
    auto failed = h.wait_event(
        [](const auto& e) { return std::holds_alternative<cc::streaming::RequestFailed>(e.message); });
    ASSERT_TRUE(failed);
    const auto& report = std::get<cc::streaming::RequestFailed>(failed->message);
    EXPECT_EQ(report.kind, "ResponseDecode");
    EXPECT_EQ(report.error,
              "Failed to decode request response: message metadata error: message metadata does not accept a "
              "transport body");
    ASSERT_TRUE(report.session_id);  // the response's own
    EXPECT_EQ(report.session_id->to_string(), "6f1c2b2e-8d1f-4a55-9a3e-2c7d9b1e0a11");
    h.drain(300ms);
    EXPECT_EQ(Harness::count<cc::streaming::RequestFailed>(h.seen), 1u);
}

}  // namespace
}  // namespace quarn::test
