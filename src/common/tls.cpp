#include "common/tls.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <spdlog/spdlog.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common/pem.hpp"

namespace quarn::common {
namespace {

expected<std::string, std::string> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return unexpected(std::string(std::strerror(errno)));
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return unexpected(std::string("read error"));
    return ss.str();
}

bool ends_with(const std::string& s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The verifier of insecure_client_tls_config: every certificate, chain and host name passes. Handshake
// signatures are verified by the TLS library itself, independent of this callback.
int accept_any_server_certificate(int /*preverify_ok*/, X509_STORE_CTX* /*ctx*/) {
    return 1;
}

}  // namespace

std::string openssl_error_text() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "unknown OpenSSL error";
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    return buf;
}

TrustStore::TrustStore() : store_(X509_STORE_new()) {
    if (store_ == nullptr) throw std::bad_alloc();
}
TrustStore::TrustStore(TrustStore&& other) noexcept : store_(other.store_) {
    other.store_ = X509_STORE_new();
}
TrustStore& TrustStore::operator=(TrustStore&& other) noexcept {
    std::swap(store_, other.store_);
    return *this;
}
TrustStore::~TrustStore() {
    X509_STORE_free(store_);
}

expected<void, std::string> TrustStore::add_der_certificate(std::span<const std::uint8_t> der) {
    const unsigned char* p = der.data();
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (cert == nullptr) return unexpected("invalid certificate: " + openssl_error_text());
    if (p != der.data() + der.size()) {
        X509_free(cert);
        return unexpected(std::string("invalid certificate: trailing data after the certificate"));
    }
    const int ok = X509_STORE_add_cert(store_, cert);
    X509_free(cert);
    if (ok != 1) return unexpected("the trust store refused the certificate: " + openssl_error_text());
    return {};
}

expected<void, std::string> TrustStore::add_system_roots() {
    if (X509_STORE_set_default_paths(store_) != 1)
        return unexpected("Failed to load the system's trusted certificates: " + openssl_error_text());
    return {};
}

std::size_t TrustStore::certificate_count() const {
    std::size_t n = 0;
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store_);
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i)
        if (X509_OBJECT_get_type(sk_X509_OBJECT_value(objects, i)) == X509_LU_X509) ++n;
    return n;
}

void TrustStore::install_into(ssl_ctx_st* ctx) const {
    SSL_CTX_set1_cert_store(ctx, store_);
}

ClientTlsConfig::~ClientTlsConfig() {
    SSL_CTX_free(ctx_);
}

expected<std::shared_ptr<ClientTlsConfig>, std::string> insecure_client_tls_config() {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == nullptr) return unexpected("Failed to create a TLS client context: " + openssl_error_text());
    auto config = std::make_shared<ClientTlsConfig>(ctx);
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1) {
        return unexpected("Failed to select TLS protocol versions: " + openssl_error_text());
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, accept_any_server_certificate);
    return config;
}

bool uses_localhost(std::string_view url) {
    std::string_view rest;
    if (url.starts_with("wss://")) {
        rest = url.substr(6);
    } else if (url.starts_with("ws://")) {
        rest = url.substr(5);
    } else {
        return false;
    }
    std::string_view host;
    if (rest.starts_with('[')) {
        const auto close = rest.find(']');
        host = close == std::string_view::npos ? rest : rest.substr(0, close + 1);
    } else {
        host = rest.substr(0, rest.find_first_of(":/"));
    }
    return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

expected<void, std::string> add_ca_file(TrustStore& store, const std::filesystem::path& path) {
    const std::string name = path.string();
    auto bytes = read_file(path);
    if (!bytes) return unexpected("Failed to read TLS CA file " + name + ": " + bytes.error());

    if (ends_with(name, ".cer") || ends_with(name, ".der")) {
        auto added = store.add_der_certificate(
            std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
        if (!added) return unexpected("Failed to parse TLS CA file " + name + ": " + added.error());
    } else {
        auto blocks = parse_pem_many(*bytes);
        if (!blocks) return unexpected("Failed to parse TLS CA file " + name + ": " + blocks.error());
        std::size_t added = 0;
        for (const auto& block : *blocks) {
            if (block.label != "CERTIFICATE") continue;
            auto r = store.add_der_certificate(block.contents);
            if (!r) return unexpected("Failed to parse TLS CA file " + name + ": " + r.error());
            ++added;
        }
        if (added == 0) return unexpected("No certificates found in TLS CA file " + name);
    }
    spdlog::info("Loaded TLS CA certificate from {}", name);
    return {};
}

}  // namespace quarn::common
