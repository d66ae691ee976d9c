#pragma once
// TLS helpers shared by the clients: a trust store of CA certificates, loading extra CA files, and a
// client configuration that accepts any server certificate. OpenSSL types stay behind the handles.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/expected.hpp"

struct x509_store_st;
struct ssl_ctx_st;

namespace quarn::common {

// A set of trusted root certificates (an OpenSSL X509_STORE).
class TrustStore {
public:
    TrustStore();
    TrustStore(TrustStore&&) noexcept;
    TrustStore& operator=(TrustStore&&) noexcept;
    TrustStore(const TrustStore&) = delete;
    TrustStore& operator=(const TrustStore&) = delete;
    ~TrustStore();

    // Adds one DER certificate; a certificate already present is not an error.
    expected<void, std::string> add_der_certificate(std::span<const std::uint8_t> der);
    // Adds the system's roots: OpenSSL's default verify paths.
    expected<void, std::string> add_system_roots();
    std::size_t certificate_count() const;

    x509_store_st* native_handle() const { return store_; }
    // Makes the store the one the context verifies peers against (shared, not copied).
    void install_into(ssl_ctx_st* ctx) const;

private:
    x509_store_st* store_;
};

// A client TLS configuration (an OpenSSL SSL_CTX) shared by the connections made with it.
class ClientTlsConfig {
public:
    explicit ClientTlsConfig(ssl_ctx_st* ctx) : ctx_(ctx) {}
    ClientTlsConfig(const ClientTlsConfig&) = delete;
    ClientTlsConfig& operator=(const ClientTlsConfig&) = delete;
    ~ClientTlsConfig();
    // Borrowed; take a reference (SSL_CTX_up_ref) to hand it to an owner such as an Asio context.
    ssl_ctx_st* native_handle() const { return ctx_; }

private:
    ssl_ctx_st* ctx_;
};

// TLS 1.2 and 1.3 with the library's default suites and groups; any server certificate and host name
// is accepted, but the handshake signatures are still checked against the certificate's key, so the
// server must hold the key of the certificate it shows. No client certificate is offered.
expected<std::shared_ptr<ClientTlsConfig>, std::string> insecure_client_tls_config();

// Adds the certificates of a CA file: ".cer" and ".der" files hold one DER certificate, any other
// file is PEM and every certificate block in it is added.
expected<void, std::string> add_ca_file(TrustStore& store, const std::filesystem::path& path);

// True when a "ws://" or "wss://" URL names this machine by "localhost", "127.0.0.1" or "[::1]"
// (compared exactly, without name resolution).
bool uses_localhost(std::string_view url);

// Text of the most recent OpenSSL error of this thread (and clears the queue).
std::string openssl_error_text();

}  // namespace quarn::common
