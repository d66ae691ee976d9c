// TLS helpers: CA files into a trust store, and the client configuration that accepts any server
// certificate yet still checks that the server holds the certificate's key. Handshakes run between
// real OpenSSL endpoints joined by memory buffers, so a test can alter bytes in flight.

#include "common/tls.hpp"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "common/private_ca.hpp"
#include "test_process.hpp"

using namespace quarn::common;
using quarn::test::run_process;
using quarn::test::TempDir;

namespace {

void write_file(const std::filesystem::path& p, const std::string& text) {
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // on return. Binary mode keeps the DER bytes unchanged.
    std::ofstream(p, std::ios::binary) << text;
}

std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A self-signed certificate for `host` made by the openssl command line.
void self_signed(const TempDir& dir, const std::string& name, const std::string& host) {
    auto r =
        run_process({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                     "-nodes", "-days", "1", "-subj", "/CN=" + host, "-addext", "subjectAltName=DNS:" + host,
                     "-keyout", (dir / (name + ".key")).string(), "-out", (dir / (name + ".pem")).string()});
    // ASSERT_EQ leaves only this helper, not the test that called it, and needs a function that
    // returns void.
    ASSERT_EQ(r.exit_code, 0) << r.err;
}

SSL_CTX* server_context(const std::filesystem::path& cert, const std::filesystem::path& key,
                        int max_version) {
    // The caller owns the context and frees it. Failures are EXPECTs because ASSERTs cannot be
    // used in a function that returns a value.
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    EXPECT_EQ(SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM), 1);
    // Caps the version, so passing TLS1_2_VERSION forces TLS 1.2 even on a client that offers 1.3.
    SSL_CTX_set_max_proto_version(ctx, max_version);
    return ctx;
}

struct HandshakeResult {
    bool ok = false;
    // Filled only when the client itself fails; a handshake that stalls or fails on the server
    // side leaves it empty with `ok` false.
    std::string client_error;
};

// Runs one handshake between a client and a server context; `tamper` may alter what the server sends.
HandshakeResult handshake(SSL_CTX* client_ctx, SSL_CTX* server_ctx, const std::string& host,
                          const std::function<void(std::string&)>& tamper = {}) {
    SSL* client = SSL_new(client_ctx);
    SSL* server = SSL_new(server_ctx);
    BIO *c_in = BIO_new(BIO_s_mem()), *c_out = BIO_new(BIO_s_mem());
    BIO *s_in = BIO_new(BIO_s_mem()), *s_out = BIO_new(BIO_s_mem());
    // The connection takes over both buffers and SSL_free releases them, so they are not freed
    // separately.
    SSL_set_bio(client, c_in, c_out);
    SSL_set_bio(server, s_in, s_out);
    SSL_set_tlsext_host_name(client, host.c_str());
    // The line above only announces the name to the server. This one makes it part of the
    // certificate check, which counts just when the client verifies.
    SSL_set1_host(client, host.c_str());
    SSL_set_connect_state(client);
    SSL_set_accept_state(server);

    // Carries everything waiting in one buffer to the other and says whether there was anything.
    // `edit` gets all of it in one string, so it can find a message that spans several reads.
    auto move = [](BIO* from, BIO* to, const std::function<void(std::string&)>& edit) {
        char buf[16384];
        std::string bytes;
        for (int n; (n = BIO_read(from, buf, sizeof buf)) > 0;)
            bytes.append(buf, static_cast<std::size_t>(n));
        if (bytes.empty()) return false;
        if (edit) edit(bytes);
        BIO_write(to, bytes.data(), static_cast<int>(bytes.size()));
        return true;
    };
    HandshakeResult result;
    // SSL_get_error also looks at the thread's error queue, so an old entry could turn a plain
    // wait for data into a failure.
    ERR_clear_error();
    bool client_done = false, server_done = false;
    // Each round lets both sides go as far as they can and then swaps their bytes. In TLS 1.3, for
    // example: hello up, server flight down, client's Finished up, session tickets down, then a
    // round with nothing to move. The limit ends a handshake that makes no progress.
    for (int round = 0; round < 20; ++round) {
        if (!client_done) {
            const int rc = SSL_do_handshake(client);
            if (rc == 1) {
                client_done = true;
            } else if (SSL_get_error(client, rc) != SSL_ERROR_WANT_READ) {
                // WANT_READ just means that the client needs the server's next bytes. Anything
                // else is final, and the oldest queued error gives the reason.
                char text[256];
                ERR_error_string_n(ERR_get_error(), text, sizeof text);
                result.client_error = text;
                break;
            }
        }
        if (!server_done) {
            const int rc = SSL_do_handshake(server);
            if (rc == 1) server_done = true;
        }
        const bool moved_up = move(c_out, s_in, {});
        const bool moved_down = move(s_out, c_in, tamper);
        // Being done is not enough: the loop also waits for a round that moves nothing, so bytes
        // sent after the handshake are carried over too.
        if (client_done && server_done && !moved_up && !moved_down) {
            result.ok = true;
            break;
        }
    }
    ERR_clear_error();
    SSL_free(client);
    SSL_free(server);
    return result;
}

// Flips the last byte of the TLS 1.2 ServerKeyExchange (inside its signature) in a server flight.
void break_server_key_exchange_signature(std::string& bytes) {
    // `rec` walks over the TLS records. Each has a five-byte header: one byte of type, two of
    // version and two of length.
    std::size_t rec = 0;
    while (rec + 5 <= bytes.size()) {
        const auto type = static_cast<unsigned char>(bytes[rec]);
        // The length is big-endian, so 0x01 0x2C is 300. The casts keep bytes from 0x80 up from
        // turning negative where char is signed.
        const std::size_t len =
            (static_cast<unsigned char>(bytes[rec + 3]) << 8) | static_cast<unsigned char>(bytes[rec + 4]);
        if (type == 22) {
            std::size_t msg = rec + 5;
            // A handshake record (type 22) can hold several messages, each with one byte of type
            // and three of length before its body.
            while (msg + 4 <= rec + 5 + len) {
                const std::size_t body = (static_cast<unsigned char>(bytes[msg + 1]) << 16) |
                                         (static_cast<unsigned char>(bytes[msg + 2]) << 8) |
                                         static_cast<unsigned char>(bytes[msg + 3]);
                if (bytes[msg] == 12 && msg + 4 + body <= bytes.size()) {
                    // The signature is the last field of ServerKeyExchange (type 12). Flipping one
                    // bit leaves all lengths intact, so the message still parses and only the
                    // signature check can fail.
                    bytes[msg + 4 + body - 1] ^= 0x01;
                    return;
                }
                msg += 4 + body;
            }
        }
        rec += 5 + len;
    }
}

}  // namespace

TEST(TlsHelpers, AddsCaFilesAndReportsBadOnes) {
    TempDir dir;
    self_signed(dir, "a", "a.example");
    self_signed(dir, "b", "b.example");
    const std::string a = slurp(dir / "a.pem"), b = slurp(dir / "b.pem");
    // The private key between the two certificates shows that other PEM blocks are passed over:
    // the file counts as 2.
    write_file(dir / "two.pem", a + slurp(dir / "a.key") + b);
    auto der = run_process({"openssl", "x509", "-in", (dir / "a.pem").string(), "-outform", "DER"});
    ASSERT_EQ(der.exit_code, 0);
    // The same bytes under three names, because the suffix decides whether a file is read as DER.
    // "a.DER" is read as PEM, where no certificate is found.
    for (const char* name : {"a.der", "a.cer", "a.DER"})
        write_file(dir / name, der.out);
    write_file(dir / "pem-text.der", a);
    write_file(dir / "empty.pem", "");
    write_file(dir / "broken.pem", "-----BEGIN CERTIFICATE-----\nAAEC\n");

    auto log = std::make_shared<std::ostringstream>();
    auto previous = spdlog::default_logger();
    // Log output goes into `log` while the cases run. The sink holds a reference to that stream,
    // so the old logger must be back before `log` goes away.
    spdlog::set_default_logger(
        std::make_shared<spdlog::logger>("test", std::make_shared<spdlog::sinks::ostream_sink_mt>(*log)));

    struct Case {
        std::string file;
        std::size_t certificates;  // added on success
        std::string error;         // the start of the error text
    };
    const std::string d = dir.path().string() + "/";
    const std::vector<Case> cases = {
        {"two.pem", 2, ""},
        {"a.der", 1, ""},
        {"a.cer", 1, ""},
        {"a.DER", 0, "No certificates found in TLS CA file " + d + "a.DER"},  // suffixes are case-sensitive
        {"pem-text.der", 0, "Failed to parse TLS CA file " + d + "pem-text.der: "},
        {"empty.pem", 0, "No certificates found in TLS CA file " + d + "empty.pem"},
        {"broken.pem", 0, "Failed to parse TLS CA file " + d + "broken.pem: missing END tag"},
        {"missing.pem", 0, "Failed to read TLS CA file " + d + "missing.pem: "},
    };
    for (const auto& c : cases) {
        // A new store for each case, so the count is that of one file alone.
        TrustStore store;
        auto r = add_ca_file(store, dir / c.file);
        EXPECT_EQ(r.has_value(), c.error.empty()) << c.file;
        if (!r) {
            // Only the start is compared, since some messages end in a reason from the system or
            // from OpenSSL.
            EXPECT_EQ(r.error().substr(0, c.error.size()), c.error);
        }
        EXPECT_EQ(store.certificate_count(), c.certificates) << c.file;
    }
    spdlog::set_default_logger(previous);
    EXPECT_NE(log->str().find("Loaded TLS CA certificate from " + d + "two.pem"), std::string::npos)
        << log->str();
    // A refused file leaves no line in the log; the caller learns of it from the returned error.
    EXPECT_EQ(log->str().find("empty.pem"), std::string::npos);

    // A failure keeps what was added before it.
    write_file(dir / "good-then-bad.pem",
               a + "-----BEGIN CERTIFICATE-----\nAAEC\n-----END CERTIFICATE-----\n");
    TrustStore store;
    ASSERT_TRUE(add_ca_file(store, dir / "b.pem"));
    EXPECT_FALSE(add_ca_file(store, dir / "good-then-bad.pem"));
    // One certificate from b.pem and one from the good first block of the other file.
    EXPECT_EQ(store.certificate_count(), 2u);
}

TEST(TlsHelpers, InsecureConfigAcceptsAnyCertificateButChecksTheKey) {
    TempDir dir;
    self_signed(dir, "other", "other.example");
    auto insecure = insecure_client_tls_config();
    ASSERT_TRUE(insecure) << insecure.error();
    // This context belongs to `insecure` and must not be freed here, unlike those the test makes
    // itself.
    SSL_CTX* client = (*insecure)->native_handle();

    // Both versions are tried because the server proves its key differently: in ServerKeyExchange
    // with TLS 1.2, in CertificateVerify with 1.3.
    for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
        SSL_CTX* server = server_context(dir / "other.pem", dir / "other.key", version);
        // Self-signed, for another host name: accepted.
        EXPECT_TRUE(handshake(client, server, "localhost").ok) << version;
        SSL_CTX_free(server);
    }

    // The same server through a verifying client that trusts the certificate: the host name counts.
    TrustStore store;
    ASSERT_TRUE(add_ca_file(store, dir / "other.pem"));
    SSL_CTX* strict = SSL_CTX_new(TLS_client_method());
    // Without this flag, an OpenSSL client carries on with the handshake even when the certificate
    // fails the check.
    SSL_CTX_set_verify(strict, SSL_VERIFY_PEER, nullptr);
    store.install_into(strict);
    SSL_CTX* server = server_context(dir / "other.pem", dir / "other.key", TLS1_3_VERSION);
    EXPECT_TRUE(handshake(strict, server, "other.example").ok);
    // Same server and same trust store as in the line above; only the expected name differs, so
    // the name must be what fails.
    const auto mismatch = handshake(strict, server, "localhost");
    EXPECT_FALSE(mismatch.ok);
    EXPECT_NE(mismatch.client_error.find("certificate verify failed"), std::string::npos)
        << mismatch.client_error;
    SSL_CTX_free(server);
    SSL_CTX_free(strict);

    // A server whose handshake signature does not verify with its certificate's key is refused.
    SSL_CTX* tls12 = server_context(dir / "other.pem", dir / "other.key", TLS1_2_VERSION);
    // TLS 1.2 is needed here, as it sends ServerKeyExchange unencrypted, where its bytes can be
    // found and changed. This client accepted the untouched certificate above, so a refusal must
    // come from the signature.
    const auto forged = handshake(client, tls12, "localhost", break_server_key_exchange_signature);
    EXPECT_FALSE(forged.ok);
    EXPECT_NE(forged.client_error.find("bad signature"), std::string::npos) << forged.client_error;
    SSL_CTX_free(tls12);
}

TEST(TlsHelpers, TrustStoreFromOurCaVerifiesItsServerCertificate) {
    TempDir dir;
    // The root comes first, because issuing the server certificate reads the root's certificate
    // and key from these files.
    ASSERT_TRUE(generate_root_ca(dir / "root-ca.pem", dir / "root-ca.key"));
    ASSERT_TRUE(issue_leaf_certificate(dir / "root-ca.pem", dir / "root-ca.key", dir / "server.pem",
                                       dir / "server.key", {"localhost", "127.0.0.1"}));
    // The store is built from PEM text in memory this time, not by way of add_ca_file.
    auto store = root_certificates_from_pem(slurp(dir / "root-ca.pem"));
    ASSERT_TRUE(store);
    SSL_CTX* client = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(client, SSL_VERIFY_PEER, nullptr);
    store->install_into(client);
    SSL_CTX* server = server_context(dir / "server.pem", dir / "server.key", TLS1_3_VERSION);
    EXPECT_TRUE(handshake(client, server, "localhost").ok);
    EXPECT_FALSE(handshake(client, server, "other.example").ok);
    SSL_CTX_free(server);
    SSL_CTX_free(client);
}
