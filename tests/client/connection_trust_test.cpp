// Logging in to the real quarn-server and checking who it is: the key proof, trusted local peers, the
// lockout, strict CAs, and servers trusted on first use.

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <regex>

#include "client_support.hpp"
#include "common/login_challenge.hpp"
#include "common/scoped_env.hpp"
#include "common/ws/client_tls.hpp"

namespace quarn::test {
namespace {

// The pin of the first certificate of a PEM text.
std::string pin_of_pem(const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (!cert) return {};
    unsigned char* der = nullptr;
    const int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
    std::string pin = ws::public_key_pin(std::span<const std::uint8_t>(der, static_cast<std::size_t>(n)));
    OPENSSL_free(der);
    X509_free(cert);
    return pin;
}

// A self-signed certificate of its own, unrelated to any server: `name`.pem and `name`.key in `dir`.
std::string self_signed(const TempDir& dir, const std::string& name = "other",
                        const std::string& subject = "/CN=Other CA") {
    const auto key = (dir.path() / (name + ".key")).string(), cert = (dir.path() / (name + ".pem")).string();
    auto r = run_process({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                          "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", subject});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return read_text(cert);
}

bool connected(Harness& h) {
    return h
        .wait_event([](const auto& e) { return std::holds_alternative<cc::streaming::Connected>(e.message); })
        .has_value();
}

TEST(ClientTrust, KeyProofsTrustedLocalPeersAndTheLockout) {
    TempDir home;
    RealServer server(home.path());
    ASSERT_TRUE(server.ready());
    Harness h;
    ws::TlsOptions tls;
    tls.ca_pem = server.root_pem();

    // The key text, and the stored hash that stands for it, with white space around it.
    const std::vector<std::string> keys = {"correct-horse-42",
                                           " sha256:" + common::hash_secret_key("correct-horse-42") + "\n"};
    for (const auto& key : keys) {
        auto client = h.connect(server.url(), tls, key);
        ASSERT_TRUE(client) << key << ": " << client.error();
        EXPECT_TRUE(connected(h));
        // Closed once its request connection is in: one still logging in would count as a refusal.
        EXPECT_TRUE(request_connection_answers(h, *client));
        client->close_all_terminal_sessions();
    }

    // Five refusals, then the server drops the address as soon as it connects, whatever it would prove.
    for (int i = 0; i < 5; ++i) {
        auto wrong = h.connect(server.url(), tls, "wrong-key-0000");
        ASSERT_FALSE(wrong);
        EXPECT_EQ(wrong.error(), "Server rejected handshake: Authentication failed: Authentication failed");
    }
    auto locked = h.connect(server.url(), tls, "correct-horse-42");
    ASSERT_FALSE(locked);
    EXPECT_TRUE(locked.error().starts_with("TLS/WebSocket upgrade for " + server.url() + " failed: "))
        << locked.error();
}

TEST(ClientTrust, ATrustedLocalPeerLogsInWithoutAProof) {
    TempDir home;
    RealServer server(home.path(), ServerOptions{.trust_local_peers = true});
    ASSERT_TRUE(server.ready());
    Harness h;
    ws::TlsOptions tls;
    tls.ca_pem = server.root_pem();
    auto client = h.connect(server.url(), tls, "");
    ASSERT_TRUE(client) << client.error();
    EXPECT_TRUE(connected(h));
    // Session connections log in the same way.
    auto session = create_session(h, *client);
    ASSERT_TRUE(session);
    auto started = h.run(client->start_terminal_session(*session, 24, 80));
    EXPECT_TRUE(started) << started.error();
}

TEST(ClientTrust, StrictEntriesVerifyAgainstTheirCaOnly) {
    TempDir home, dir;
    RealServer server(home.path());
    ASSERT_TRUE(server.ready());
    TcpProxy proxy(server.port());
    Harness h;
    ws::TlsOptions strict{server.root_pem(), true, std::nullopt};
    auto ok = h.connect(proxy.url(), strict);
    EXPECT_TRUE(ok) << ok.error();
    EXPECT_TRUE(connected(h));

    // Another CA: refused in the TLS handshake, before the WebSocket upgrade.
    strict.ca_pem = self_signed(dir);
    auto refused = h.connect(proxy.url(), strict);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("TLS/WebSocket upgrade for " + proxy.url() +
                                   " failed: certificate verify failed"),
              std::string::npos)
        << refused.error();
    EXPECT_FALSE(server.wait_for("Handshake failed", 500ms));

    // Refused before any traffic.
    const std::size_t before = proxy.connection_count();
    const auto ws_url = "ws://127.0.0.1:" + std::to_string(proxy.port());
    auto plain = h.connect(ws_url, ws::TlsOptions{server.root_pem(), true, std::nullopt});
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error(), "Strict CA verification requires a wss:// URL");
    auto blank = h.connect(proxy.url(), ws::TlsOptions{" \n", true, std::nullopt});
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error(), "Strict TLS verification requires a Root CA PEM for " + proxy.url());
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(proxy.connection_count(), before);
}

TEST(ClientTrust, TheServerSendsItsRootAfterItsLeaf) {
    TempDir home;
    RealServer server(home.path());
    ASSERT_TRUE(server.ready());
    auto r = tls_connect("127.0.0.1:" + std::to_string(server.port()), server.cert_dir() / "root-ca.pem",
                         {"-showcerts"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    std::vector<std::string> shown;
    const std::regex block("-----BEGIN CERTIFICATE-----[^-]*-----END CERTIFICATE-----");
    for (auto it = std::sregex_iterator(r.out.begin(), r.out.end(), block); it != std::sregex_iterator();
         ++it)
        shown.push_back(it->str() + "\n");
    ASSERT_EQ(shown.size(), 2u) << r.out;
    EXPECT_EQ(shown[0], read_text(server.cert_dir() / "server.crt"));
    EXPECT_EQ(shown[1], server.root_pem());
}

TEST(ClientTrust, ARemoteServerIsTrustedOnFirstUseAndPinnedToItsRoot) {
    ws::treat_loopback_as_remote_for_testing(true);
    TempDir home, other_home;
    const std::uint16_t port = free_port();
    std::optional<std::string> pin;
    {
        RealServer server(home.path(), {}, port);
        ASSERT_TRUE(server.ready());
        Harness h;
        auto client = h.connect(server.url());
        ASSERT_TRUE(client) << client.error();
        ASSERT_TRUE(client->server_key());
        pin = client->server_key();
        EXPECT_EQ(*pin, pin_of_pem(server.root_pem()));
        EXPECT_TRUE(pin->starts_with("SHA256:"));
        // The client's own session connections are held to the key it logged in with.
        auto session = create_session(h, *client);
        ASSERT_TRUE(session);
        EXPECT_TRUE(h.run(client->start_terminal_session(*session, 24, 80)));
    }
    // The same server with a reissued leaf: the root, and so the pin, stays.
    std::filesystem::remove(cert_folder(home.path()) / "server.crt");
    std::filesystem::remove(cert_folder(home.path()) / "server.key");
    {
        RealServer server(home.path(), {}, port);
        ASSERT_TRUE(server.ready());
        Harness h;
        auto client = h.connect(server.url(), ws::TlsOptions{std::nullopt, false, pin});
        ASSERT_TRUE(client) << client.error();
        EXPECT_EQ(client->server_key(), pin);
    }
    // Another server on the same address: refused before anything of the login is sent.
    {
        RealServer server(other_home.path(), {}, port);
        ASSERT_TRUE(server.ready());
        Harness h;
        auto client = h.connect(server.url(), ws::TlsOptions{std::nullopt, false, pin});
        ASSERT_FALSE(client);
        EXPECT_EQ(client.error(),
                  "server identity changed: expected " + *pin + ", got " + pin_of_pem(server.root_pem()));
        EXPECT_TRUE(server.wait_for("TLS handshake failed for 127.0.0.1:"));
        EXPECT_FALSE(server.wait_for("Handshake failed", 300ms));
    }
    ws::treat_loopback_as_remote_for_testing(false);
}

// A stranger who copied the pinned root's public certificate shows it after a leaf of its own: the
// key at the top matches the pin, but nothing the root signed leads to the leaf.
TEST(ClientTrust, APinnedRootAfterAnUnrelatedLeafIsRefused) {
    ws::treat_loopback_as_remote_for_testing(true);
    TempDir dir;
    const std::string root = self_signed(dir, "root", "/CN=Pinned Root");
    self_signed(dir, "leaf", "/CN=127.0.0.1");
    const std::string pin = pin_of_pem(root);
    ChildProcess impostor({"openssl", "s_server", "-www", "-accept", "127.0.0.1:0", "-cert",
                           (dir / "leaf.pem").string(), "-key", (dir / "leaf.key").string(), "-cert_chain",
                           (dir / "root.pem").string()});
    const auto accepting = impostor.wait_for_line("ACCEPT 127.0.0.1:", 60s);
    ASSERT_TRUE(accepting) << impostor.transcript();
    const std::string port = accepting->substr(accepting->rfind(':') + 1);
    Harness h;
    auto client = h.connect("wss://127.0.0.1:" + port, ws::TlsOptions{std::nullopt, false, pin});
    ASSERT_FALSE(client);
    EXPECT_TRUE(client.error().starts_with("server certificate chain does not lead to its key " + pin))
        << client.error();
    ws::treat_loopback_as_remote_for_testing(false);
}

}  // namespace
}  // namespace quarn::test
