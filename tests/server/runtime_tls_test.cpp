// The TLS side of the runtime: loading identities, the start-up choice between them, and the accept path
// with a real TLS peer (openssl s_client).

#include <gtest/gtest.h>
#include <stdlib.h>

#include "common/async/runtime.hpp"
#include "process_fixtures/support.hpp"
#include "server/private_ca.hpp"
#include "server/runtime/accept_task.hpp"
#include "server/runtime/listeners.hpp"
#include "server/runtime/tls_config.hpp"
#include "server/runtime/tls_identity.hpp"

namespace quarn::server::runtime {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// A self-signed pair made by openssl; the key in the given form ("pkcs8", "sec1" or "pkcs1").
struct OpensslPair {
    fs::path cert, key;
};
OpensslPair make_pair(const fs::path& dir, const std::string& name, const std::string& form = "pkcs8") {
    OpensslPair p{dir / (name + ".crt"), dir / (name + ".key")};
    const fs::path raw = dir / (name + ".raw.key");
    const std::string algorithm = form == "pkcs1" ? "rsa:2048" : "ec";
    std::vector<std::string> req = {"openssl", "req",         "-x509",      "-newkey", algorithm,
                                    "-nodes",  "-keyout",     raw.string(), "-out",    p.cert.string(),
                                    "-subj",   "/CN=" + name, "-days",      "2"};
    if (form != "pkcs1") {
        req.insert(req.begin() + 5, {"-pkeyopt", "ec_paramgen_curve:P-256"});
    }
    EXPECT_EQ(test::run_process(req).exit_code, 0);
    if (form == "pkcs8") {
        fs::copy_file(raw, p.key);
    } else if (form == "sec1") {
        EXPECT_EQ(test::run_process({"openssl", "ec", "-in", raw.string(), "-out", p.key.string()}).exit_code,
                  0);
    } else {
        EXPECT_EQ(
            test::run_process({"openssl", "rsa", "-traditional", "-in", raw.string(), "-out", p.key.string()})
                .exit_code,
            0);
    }
    return p;
}

TEST(TlsIdentity, LoadsEveryKeyFormAndNamesWhatIsWrong) {
    TempDir dir;
    for (const char* form : {"pkcs8", "sec1", "pkcs1"}) {
        const auto pair = make_pair(dir.path(), std::string("id-") + form, form);
        EXPECT_TRUE(test::read_text(pair.key).find(form == std::string("sec1") ? "BEGIN EC PRIVATE KEY"
                                                   : form == std::string("pkcs1")
                                                       ? "BEGIN RSA PRIVATE KEY"
                                                       : "BEGIN PRIVATE KEY") != std::string::npos);
        auto loaded = TlsIdentity::load(pair.cert, pair.key);
        EXPECT_TRUE(loaded) << form << ": " << (loaded ? "" : loaded.error().message);
    }
    const auto good = make_pair(dir.path(), "good");
    const auto other = make_pair(dir.path(), "other");
    std::ofstream(dir / "nokey.pem") << test::read_text(good.cert);
    std::ofstream(dir / "broken.pem") << "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n";
    const std::string missing = (dir / "missing.pem").string();
    const struct {
        fs::path cert, key;
        TlsIdentity::ErrorKind kind;
        std::string message;
    } cases[] = {
        {missing, good.key, TlsIdentity::ErrorKind::OpenCertificate,
         "Failed to open TLS certificate " + missing + ": No such file or directory"},
        {good.cert, missing, TlsIdentity::ErrorKind::OpenKey,
         "Failed to open TLS private key " + missing + ": No such file or directory"},
        {dir / "broken.pem", good.key, TlsIdentity::ErrorKind::ParseCertificate,
         "Failed to parse TLS certificate " + (dir / "broken.pem").string() + ": "},
        {good.cert, dir / "nokey.pem", TlsIdentity::ErrorKind::NoKey,
         "No private key found in " + (dir / "nokey.pem").string()},
        {good.cert, other.key, TlsIdentity::ErrorKind::Build,
         "Failed to build the TLS server configuration: "},
    };
    for (const auto& c : cases) {
        auto loaded = TlsIdentity::load(c.cert, c.key);
        ASSERT_FALSE(loaded) << c.message;
        EXPECT_EQ(loaded.error().kind, c.kind) << c.message;
        EXPECT_TRUE(loaded.error().message.starts_with(c.message)) << loaded.error().message;
    }
}

struct SelectionFixture : ::testing::Test {
    TempDir home;
    test::LogCapture logs;
    SelectionFixture() {
        ::setenv("HOME", home.path().c_str(), 1);
        ::unsetenv("TLS_CERT_FILE");
        ::unsetenv("TLS_KEY_FILE");
    }
};

TEST_F(SelectionFixture, FallsBackToTheManagedIdentity) {
    auto selection = select_tls_identity({});
    ASSERT_TRUE(selection) << selection.error();
    EXPECT_TRUE(selection->tls->is_reloadable());
    EXPECT_TRUE(selection->ca->in_use());
    EXPECT_TRUE(fs::exists(test::cert_folder(home.path()) / "server.crt"));
    EXPECT_TRUE(logs.contains("Loading managed CA-signed TLS identity"));
    EXPECT_TRUE(logs.contains("TLS configuration loaded successfully"));
}

TEST_F(SelectionFixture, TriesTheEnvironmentPairThenTheConfiguredPair) {
    const auto env_pair = make_pair(home.path(), "env");
    const auto config_pair = make_pair(home.path(), "config");
    std::ofstream(home / "nokey.pem") << "nothing\n";
    config::TerminalServerConfig startup;
    startup.server.cert_path = "  " + config_pair.cert.string() + " ";
    startup.server.key_path = config_pair.key.string();

    // The environment pair wins when it loads.
    ::setenv("TLS_CERT_FILE", env_pair.cert.c_str(), 1);
    ::setenv("TLS_KEY_FILE", env_pair.key.c_str(), 1);
    auto chosen = select_tls_identity(startup);
    ASSERT_TRUE(chosen);
    EXPECT_FALSE(chosen->tls->is_reloadable());
    EXPECT_FALSE(chosen->ca->in_use()) << "the CA manager exists but is not served";

    // A missing certificate: one warning, then the configured pair; no managed identity.
    ::setenv("TLS_CERT_FILE", (home / "missing.crt").c_str(), 1);
    chosen = select_tls_identity(startup);
    ASSERT_TRUE(chosen);
    EXPECT_FALSE(chosen->tls->is_reloadable());
    EXPECT_EQ(logs.count("Trying next TLS identity."), 1u);
    EXPECT_FALSE(logs.contains("Loading managed CA-signed TLS identity"));

    // Half a pair in the environment is ignored with its own warning.
    ::unsetenv("TLS_KEY_FILE");
    chosen = select_tls_identity(startup);
    ASSERT_TRUE(chosen);
    EXPECT_FALSE(chosen->tls->is_reloadable());
    EXPECT_TRUE(logs.contains("Ignoring TLS configuration from TLS_CERT_FILE and TLS_KEY_FILE"));

    // Both candidates broken: two warnings in order, then the managed identity.
    ::setenv("TLS_KEY_FILE", env_pair.key.c_str(), 1);
    startup.server.key_path = (home / "nokey.pem").string();
    const std::size_t before = logs.count("Trying next TLS identity.");
    chosen = select_tls_identity(startup);
    ASSERT_TRUE(chosen);
    EXPECT_TRUE(chosen->tls->is_reloadable());
    EXPECT_EQ(logs.count("Trying next TLS identity."), before + 2);
    EXPECT_TRUE(logs.contains("No private key found in " + (home / "nokey.pem").string()));
}

TEST_F(SelectionFixture, AnUnusableHomeFailsEvenWithAValidPair) {
    const auto pair = make_pair(home.path(), "env");
    ::setenv("TLS_CERT_FILE", pair.cert.c_str(), 1);
    ::setenv("TLS_KEY_FILE", pair.key.c_str(), 1);
    std::ofstream(home / "file") << "x";
    ::setenv("HOME", (home / "file").c_str(), 1);  // a file where a folder must go
    auto chosen = select_tls_identity({});
    ASSERT_FALSE(chosen);
    EXPECT_TRUE(chosen.error().starts_with("Failed to create the certificate folder")) << chosen.error();
}

// ---- The accept path ----------------------------------------------------------------------------------

class LockedOut final : public ConnectionService {
public:
    bool is_auth_limited(const std::string&) override { return true; }
    Async<Status> handle(TlsStream, std::shared_ptr<const ServerContext>) override { co_return Status{}; }
};

// An in-process server: the client listeners, their accept loops and the connection task.
struct AcceptFixture : ::testing::Test {
    TempDir home;
    test::LogCapture logs;
    common::async::Runtime runtime;
    std::shared_ptr<PrivateCaManager> ca =
        std::make_shared<PrivateCaManager>(PrivateCaManager::paths_in(home.path() / "certs"));
    std::shared_ptr<ServerContext> context = std::make_shared<ServerContext>();
    std::unique_ptr<AcceptLoops> loops;
    std::uint16_t port = 0;

    void start(AcceptOptions options = {}) {
        EXPECT_TRUE(ca->ensure_certificate({}));
        context->tls = ServerTlsConfig::with_resolver([r = ca->resolver()] { return r.resolve(); }).value();
        if (!context->connections) context->connections = close_after_handshake_connections();
        auto listeners = ServerListeners::bind(runtime.executor(), 0);
        ASSERT_TRUE(listeners);
        ASSERT_EQ(listeners->addresses().size(), 2u);
        port = listeners->port();
        std::shared_ptr<const ServerContext> shared = context;
        auto executor = runtime.executor();
        loops = std::make_unique<AcceptLoops>(
            std::move(*listeners), [shared, executor, options](TcpConnection c) {
                common::async::spawn(executor, run_connection_task(std::move(c), shared, options));
            });
    }
    ~AcceptFixture() override {
        loops.reset();
        runtime.shutdown();
    }
    std::string target() const { return "127.0.0.1:" + std::to_string(port); }
};

TEST_F(AcceptFixture, ARenewedCertificateIsPresentedWithoutARestart) {
    start();
    const fs::path root = home / "certs" / "root-ca.pem";
    auto before = test::tls_connect(target(), root);
    ASSERT_EQ(before.exit_code, 0) << before.out << before.err;
    EXPECT_EQ(test::presented_certificate(before.out) + "\n", test::read_text(home / "certs" / "server.crt"));

    ASSERT_TRUE(ca->reissue_certificate({"renewed.example"}));
    auto after = test::tls_connect(target(), root, {"-verify_hostname", "renewed.example"});
    ASSERT_EQ(after.exit_code, 0) << after.out << after.err;
    EXPECT_NE(test::presented_certificate(after.out), test::presented_certificate(before.out));
    EXPECT_EQ(test::presented_certificate(after.out) + "\n", test::read_text(home / "certs" / "server.crt"));

    auto v6 = test::tls_connect("[::1]:" + std::to_string(port), root, {"-verify_ip", "::1"});
    EXPECT_EQ(v6.exit_code, 0) << v6.out << v6.err;
}

// A login's key exchange is X25519, then P-256, whatever the peer (or the system's configuration) puts
// first; a peer that offers only P-384 gets no handshake.
TEST_F(AcceptFixture, TheKeyExchangeIsX25519ThenP256) {
    start();
    const fs::path root = home / "certs" / "root-ca.pem";
    struct Case {
        std::string version;
        std::string offered;
        std::string key;  // s_client's "Server Temp Key", empty when the handshake must fail
    };
    for (const auto& c :
         {Case{"-tls1_3", "P-384:X25519:P-256", "X25519"}, Case{"-tls1_2", "P-384:X25519:P-256", "X25519"},
          Case{"-tls1_3", "P-384:P-256", "ECDH, prime256v1"},
          Case{"-tls1_2", "P-384:P-256", "ECDH, prime256v1"}, Case{"-tls1_3", "P-384", ""}}) {
        auto r = test::tls_connect(target(), root, {c.version, "-groups", c.offered});
        if (c.key.empty()) {
            EXPECT_NE(r.exit_code, 0) << c.version << " " << c.offered;
            continue;
        }
        EXPECT_EQ(r.exit_code, 0) << c.version << " " << c.offered << r.out << r.err;
        EXPECT_NE(r.out.find("Server Temp Key: " + c.key), std::string::npos)
            << c.version << " " << c.offered << r.out;
    }
}

TEST_F(AcceptFixture, APeerThatSaysNothingIsDroppedAtTheDeadline) {
    start(AcceptOptions{std::chrono::milliseconds(200)});
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    char byte;
    EXPECT_EQ(::read(fd, &byte, 1), 0) << "closed without a TLS answer";
    ::close(fd);
    EXPECT_TRUE(logs.wait_for("TLS handshake timed out for 127.0.0.1:"));
    EXPECT_EQ(free_connection_slots(), kConnectionSlots);
}

TEST_F(AcceptFixture, ALockedOutAddressGetsNoTlsWork) {
    context->connections = std::make_shared<LockedOut>();
    start();
    auto r = test::tls_connect(target(), {});
    EXPECT_NE(r.exit_code, 0);
    EXPECT_TRUE(logs.wait_for("Dropping connection from 127.0.0.1:"));
    EXPECT_TRUE(logs.contains("(auth failure lockout)"));
    EXPECT_FALSE(logs.contains("TLS handshake"));
}

TEST(Listeners, BackOffDoublesToOneSecond) {
    const std::pair<unsigned, int> cases[] = {{0, 0},   {1, 10},   {2, 20},   {3, 40},
                                              {7, 640}, {8, 1000}, {50, 1000}};
    for (const auto& [errors, ms] : cases)
        EXPECT_EQ(accept_backoff(errors).count(), ms) << errors;
}

TEST(Listeners, WebUiListenersBindTheLoopbackAddresses) {
    const std::uint16_t port = test::free_port();
    auto bound = bind_loopback_listeners(port);
    ASSERT_TRUE(bound) << bound.error();
    ASSERT_EQ(bound->size(), 2u);
    EXPECT_EQ((*bound)[0].address, "[::1]:" + std::to_string(port));
    EXPECT_EQ((*bound)[1].address, "127.0.0.1:" + std::to_string(port));
    // The same port again: [::1] is taken, which is an error of its own.
    EXPECT_FALSE(bind_loopback_listeners(port));
    for (auto& l : *bound)
        ::close(l.fd);
}

// Half of the loopback is never served: a sign-in address names "localhost", and a ticket that reached
// the other program on 127.0.0.1 would let it in on [::1]. The error names the port and the way on.
TEST(Listeners, AWebUiPortWhoseIpv4LoopbackIsTakenIsNotServedAndSaysWhy) {
    const std::uint16_t port = test::free_port();
    // Another program listening on 127.0.0.1 only.
    const int other = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(other, 4), 0);
    auto bound = bind_loopback_listeners(port);
    ::close(other);
    ASSERT_FALSE(bound);
    EXPECT_TRUE(bound.error().starts_with("Port " + std::to_string(port) +
                                          " is in use by another program; set \"config_port\" in "))
        << bound.error();
    EXPECT_TRUE(bound.error().ends_with(
        "(or the CONFIG_PORT environment variable) to a free port (127.0.0.1:" + std::to_string(port) +
        ": Address already in use)"))
        << bound.error();
    // [::1] was let go with it.
    auto again = bind_loopback_listeners(port);
    ASSERT_TRUE(again) << again.error();
    for (auto& l : *again)
        ::close(l.fd);
}

}  // namespace
}  // namespace quarn::server::runtime
