#pragma once
// The server side of TLS: a certificate chain with its key (`TlsIdentity`) and the shared server
// configuration (`ServerTlsConfig`) that every accepted client connection is handshaken with. The
// configuration presents either one fixed identity or whatever a resolver returns at each handshake,
// which lets the private CA swap in a renewed certificate without a restart. OpenSSL types stay
// behind the handles.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/expected.hpp"

struct x509_st;
struct evp_pkey_st;
struct ssl_ctx_st;
struct stack_st_X509;

namespace quarn::server::runtime {

// A certificate chain (leaf first) with the leaf's private key; immutable once built.
class TlsIdentity {
public:
    enum class ErrorKind { OpenCertificate, OpenKey, ParseCertificate, ParseKey, NoKey, Build };
    struct Error {
        ErrorKind kind;
        std::string message;  // names the file and the cause
    };

    // Reads every CERTIFICATE block of the certificate file in order and the first private key block
    // (PKCS#8, PKCS#1 or SEC1) of the key file. Errors, in this order of checks:
    //   "Failed to open TLS certificate {path}: {error}", "Failed to open TLS private key {path}: {error}",
    //   "Failed to parse TLS certificate {path}: {error}", "Failed to parse TLS private key {path}: {error}",
    //   "No private key found in {path}", "Failed to build the TLS server configuration: {error}"
    // (no certificate, or a key that does not belong to the leaf).
    // With `root_path`, the certificates of that file follow the chain unless already in it: the private
    // CA's root goes after its leaf, so that clients which pin the root's key survive leaf reissues.
    static expected<std::shared_ptr<const TlsIdentity>, Error> load(
        const std::filesystem::path& cert_path, const std::filesystem::path& key_path,
        const std::optional<std::filesystem::path>& root_path = std::nullopt);

    TlsIdentity(const TlsIdentity&) = delete;
    TlsIdentity& operator=(const TlsIdentity&) = delete;
    ~TlsIdentity();

    x509_st* leaf() const { return leaf_; }
    stack_st_X509* chain() const { return chain_; }  // the certificates after the leaf
    evp_pkey_st* key() const { return key_; }
    // SHA-256 of the leaf's DER form as "AB:CD:...".
    std::string fingerprint_sha256() const;

private:
    TlsIdentity() = default;
    x509_st* leaf_ = nullptr;
    stack_st_X509* chain_ = nullptr;
    evp_pkey_st* key_ = nullptr;
};

// Returns the identity for the next handshake, or null (the handshake then fails).
using IdentityResolver = std::function<std::shared_ptr<const TlsIdentity>()>;

// TLS 1.2 and 1.3 with the library's default suites, no client certificates.
class ServerTlsConfig {
public:
    static expected<std::shared_ptr<ServerTlsConfig>, std::string> with_identity(
        std::shared_ptr<const TlsIdentity> identity);
    static expected<std::shared_ptr<ServerTlsConfig>, std::string> with_resolver(IdentityResolver resolver);

    // A configuration with the same identity that also negotiates ALPN: the first of `protocols` (in
    // the server's order of preference) that the client offers; a client offering none of them, or
    // none at all, goes on without ALPN.
    expected<std::shared_ptr<ServerTlsConfig>, std::string> with_alpn(
        const std::vector<std::string>& protocols) const;

    ServerTlsConfig(const ServerTlsConfig&) = delete;
    ServerTlsConfig& operator=(const ServerTlsConfig&) = delete;
    ~ServerTlsConfig();

    ssl_ctx_st* native_handle() const;
    // True when a resolver picks the identity at each handshake.
    bool is_reloadable() const;

    struct Impl;  // defined in net_asio.hpp for the few files that build TLS streams
    Impl& impl() const { return *impl_; }

private:
    explicit ServerTlsConfig(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace quarn::server::runtime
