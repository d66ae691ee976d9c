/*
 * Turns a server address into a TLS setup and ties that setup to a single connection.
 * tls_connector_for_url picks where trust comes from and returns a connector, which
 * prepare_tls_connection binds to the OpenSSL connection before its handshake. With first-use
 * trust, OpenSSL calls first_use_verify during the handshake, which reaches the connection's
 * PeerIdentity through an ex-data slot; finish_tls_connection empties that slot afterwards. The
 * system and first-use configurations are built once and shared, while those for loopback URLs and
 * given CAs are built for each call.
 */
#include "common/ws/client_tls.hpp"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <thread>

#include "common/async/thread_name.hpp"
#include "common/home.hpp"
#include "common/private_ca.hpp"
#include "common/unicode_trim.hpp"
#include "common/ws/client_log.hpp"
#include "common/ws/phase_watch.hpp"

namespace quarn::common::ws {

namespace {

using Config = std::shared_ptr<common::ClientTlsConfig>;
using Clock = std::chrono::steady_clock;

std::atomic<bool> loopback_as_remote{false};

std::string_view trim_slashes(std::string_view s) {
    while (!s.empty() && s.front() == '/')
        s.remove_prefix(1);
    return s;
}

bool env_equals(const char* name, std::string_view value) {
    const char* v = std::getenv(name);
    return v != nullptr && value == v;
}

// TLS 1.2 and 1.3, the peer verified against `store`, no client certificate.
// A client context for TLS 1.2 and 1.3 that verifies its peer; the caller says against what.
expected<Config, std::string> tls_client_config() {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == nullptr)
        return unexpected("Failed to create a TLS client context: " + common::openssl_error_text());
    auto config = std::make_shared<common::ClientTlsConfig>(ctx);
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1)
        return unexpected("Failed to select TLS protocol versions: " + common::openssl_error_text());
    // The key share sent first is the one quarn-server takes: X25519, whatever the system prefers.
    if (SSL_CTX_set1_groups_list(ctx, "X25519:P-256:P-384") != 1)
        return unexpected("Failed to select TLS key exchange groups: " + common::openssl_error_text());
    // Without SSL_VERIFY_PEER a client carries on after a failed certificate check. The refusals
    // of first_use_verify depend on this mode too, as its result would otherwise not end the
    // handshake.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    return config;
}

// Covers the chain only. The host name belongs to a single connection, so prepare_tls_connection
// adds that check later.
expected<Config, std::string> verifying_config(const common::TrustStore& store) {
    auto config = tls_client_config();
    if (config) store.install_into((*config)->native_handle());
    return config;
}

expected<Config, std::string> config_from_ca_pem(std::string_view url, std::string_view pem) {
    auto store = common::root_certificates_from_pem(pem);
    if (!store) return unexpected(fmt::format("Invalid Root CA for {}: {}", url, store.error()));
    return verifying_config(*store);
}

// The local server's own root, TLS_CA_FILE and a server certificate in the working folder. Built for
// each call: it is cheap, and the local server may have made its root since the last one.
expected<Config, std::string> loopback_config(std::string_view url) {
    // An unusable root of the local server is only logged, since the other two sources may still
    // hold the right certificate. A TLS_CA_FILE or a certificate in the working folder that cannot
    // be added ends the build with an error.
    common::TrustStore store;
    if (auto home = common::home_folder()) {
        const auto root = *home / ".ostrelterminal" / "certs" / "quarn-server" / "root-ca.pem";
        std::error_code ec;
        if (std::filesystem::exists(root, ec)) {
            if (auto added = common::add_ca_file(store, root); !added)
                client_log()->warn("TLS client for {} could not use the local server's root: {}", url,
                                   added.error());
        }
    }
    if (const char* ca_file = std::getenv("TLS_CA_FILE"); ca_file && *ca_file) {
        client_log()->info("TLS client for {} using CA file from {}={}", url, "TLS_CA_FILE", ca_file);
        if (auto added = common::add_ca_file(store, ca_file); !added) return unexpected(added.error());
    }
    bool found_local = false;
    for (const char* name : {"server.crt", "server.cer"}) {
        std::error_code ec;
        if (!std::filesystem::exists(name, ec)) continue;
        client_log()->info("TLS client for {} using local default certificate {}", url, name);
        if (auto added = common::add_ca_file(store, name); !added) return unexpected(added.error());
        found_local = true;
        break;
    }
    if (!found_local) client_log()->debug("TLS client for {} found no local default certificate file", url);
    if (store.certificate_count() == 0)
        client_log()->warn("TLS client for {} has an empty root store; every certificate will be rejected",
                           url);
    return verifying_config(store);
}

// The system's roots and TLS_CA_FILE, for remote servers when the environment asks for verification.
expected<Config, std::string> build_system_config(std::string_view url) {
    client_log()->info("TLS connector build started for {}", url);
    const auto start = Clock::now();
    auto built = [&]() -> expected<Config, std::string> {
        common::TrustStore store;
        if (auto roots = store.add_system_roots(); !roots)
            client_log()->warn("OS certificate store warning: {}", roots.error());
        client_log()->info("TLS client for {} loaded {} OS root certificate(s) ({} unusable)", url,
                           store.certificate_count(), 0);
        if (const char* ca_file = std::getenv("TLS_CA_FILE"); ca_file && *ca_file) {
            client_log()->info("TLS client for {} using CA file from {}={}", url, "TLS_CA_FILE", ca_file);
            if (auto added = common::add_ca_file(store, ca_file); !added) return unexpected(added.error());
        }
        if (store.certificate_count() == 0)
            client_log()->warn(
                "TLS client for {} has an empty root store; every certificate will be rejected", url);
        return verifying_config(store);
    }();
    if (built)
        client_log()->info("TLS connector build completed for {} in {}s", url, seconds_since(start));
    else
        client_log()->warn("TLS connector build failed for {} after {}s: {}", url, seconds_since(start),
                           built.error());
    return built;
}

// The static is initialised once, even when several threads arrive together; the others wait for
// it. The log therefore names the URL of that first call only, and a later change of TLS_CA_FILE
// has no effect here.
const expected<Config, std::string>& system_config(std::string_view url) {
    static const expected<Config, std::string> cell = build_system_config(url);
    return cell;
}

// Reserves one slot in SSL objects for a PeerIdentity pointer. Setting, reading and clearing must
// use the same index, hence a single allocation for the process.
int identity_index() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// Replaces the chain check of connections trusted on first use.
int first_use_verify(X509_STORE_CTX* ctx, void*) {
    // The configuration is shared, so the callback finds the connection at hand from the store
    // context: first its SSL, then the PeerIdentity that prepare_tls_connection attached.
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* check = ssl ? static_cast<PeerIdentity*>(SSL_get_ex_data(ssl, identity_index())) : nullptr;
    X509* leaf = X509_STORE_CTX_get0_cert(ctx);
    // A connection that skipped prepare_tls_connection has no PeerIdentity and is refused, not
    // accepted unchecked.
    if (check == nullptr || leaf == nullptr) {
        X509_STORE_CTX_set_error(ctx, X509_V_ERR_APPLICATION_VERIFICATION);
        return 0;
    }
    // These are the certificates as the server sent them, the leaf included, not a verified chain.
    // For leaf, intermediate and root the last one is the root; a lone self-signed certificate is
    // both leaf and top.
    STACK_OF(X509)* chain = X509_STORE_CTX_get0_untrusted(ctx);
    X509* top = chain && sk_X509_num(chain) > 0 ? sk_X509_value(chain, sk_X509_num(chain) - 1) : leaf;
    const std::string pin = certificate_key_pin(top);
    // Stored before the checks below, so a key is present after a refusal as well. Its presence
    // alone does not mean that the server was accepted.
    check->key = pin;
    if (pin.empty()) {
        check->refusal = "server certificate has no readable public key";
        X509_STORE_CTX_set_error(ctx, X509_V_ERR_APPLICATION_VERIFICATION);
        return 0;
    }
    if (check->expected && *check->expected != pin) {
        check->refusal = fmt::format("server identity changed: expected {}, got {}", *check->expected, pin);
        X509_STORE_CTX_set_error(ctx, X509_V_ERR_APPLICATION_VERIFICATION);
        return 0;
    }
    // A matching pin is not enough, because certificates are public and a server could append
    // someone else's to its list. The leaf must be proved to descend from the top certificate.
    if (const int error = verify_chain_up_to(leaf, chain, top); error != X509_V_OK) {
        check->refusal = fmt::format("server certificate chain does not lead to its key {}: {}", pin,
                                     X509_verify_cert_error_string(error));
        X509_STORE_CTX_set_error(ctx, error);
        return 0;
    }
    return 1;
}

expected<Config, std::string> build_first_use_config() {
    auto config = tls_client_config();
    if (config) SSL_CTX_set_cert_verify_callback((*config)->native_handle(), first_use_verify, nullptr);
    return config;
}

const expected<Config, std::string>& first_use_config() {
    static const expected<Config, std::string> cell = build_first_use_config();
    return cell;
}

bool is_ip_literal(std::string_view host) {
    unsigned char buf[16];
    const std::string h(host);
    return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

}  // namespace

std::string normalize_websocket_url(std::string_view address) {
    if (address.starts_with("ws://") || address.starts_with("wss://")) return std::string(address);
    if (address.starts_with("ws:/")) return "ws://" + std::string(trim_slashes(address.substr(4)));
    if (address.starts_with("wss:/")) return "wss://" + std::string(trim_slashes(address.substr(5)));
    // Extra slashes after "http:" and "https:" go too: "https:///h" is "wss://h".
    if (address.starts_with("http:/")) return "ws://" + std::string(trim_slashes(address.substr(6)));
    if (address.starts_with("https:/")) return "wss://" + std::string(trim_slashes(address.substr(7)));
    return "wss://" + std::string(address);
}

bool address_uses_localhost(std::string_view address) {
    return common::uses_localhost(normalize_websocket_url(address));
}

std::string certificate_key_pin(X509* cert) {
    // A null pointer makes i2d_X509_PUBKEY allocate the buffer, which must go back through
    // OPENSSL_free once the pin is computed. On failure the empty pin makes first_use_verify
    // refuse the server.
    unsigned char* der = nullptr;
    const int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
    if (n <= 0) return {};
    std::string pin = public_key_pin(std::span<const std::uint8_t>(der, static_cast<std::size_t>(n)));
    OPENSSL_free(der);
    return pin;
}

int verify_chain_up_to(X509* leaf, STACK_OF(X509) * chain, X509* top) {
    // A store of its own with one anchor keeps the system's roots and TLS_CA_FILE from vouching
    // for the leaf.
    X509_STORE* store = X509_STORE_new();
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    int error = X509_V_ERR_OUT_OF_MEM;
    if (store && ctx && X509_STORE_add_cert(store, top) == 1 &&
        X509_STORE_CTX_init(ctx, store, leaf, chain) == 1) {
        X509_STORE_CTX_set_default(ctx, "ssl_server");
        // Lets the chain end at an anchor that is not self-signed. Without it a server that sends
        // a leaf and an intermediate but no root would fail, since the top is then the
        // intermediate.
        X509_STORE_CTX_set_flags(ctx, X509_V_FLAG_PARTIAL_CHAIN);
        error = X509_verify_cert(ctx) == 1 ? X509_V_OK : X509_STORE_CTX_get_error(ctx);
    }
    X509_STORE_CTX_free(ctx);
    X509_STORE_free(store);
    return error;
}

std::string public_key_pin(std::span<const std::uint8_t> spki_der) {
    unsigned char digest[32];
    unsigned int length = 0;
    EVP_Digest(spki_der.data(), spki_der.size(), digest, &length, EVP_sha256(), nullptr);
    // Base64 turns the 32 digest bytes into 44 characters and EVP_EncodeBlock adds a null, so 45
    // of the 48 bytes are used. One "=" is then removed, leaving 43 characters after "SHA256:".
    unsigned char encoded[48];
    const int n = EVP_EncodeBlock(encoded, digest, static_cast<int>(length));
    std::string text(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(n));
    while (!text.empty() && text.back() == '=')
        text.pop_back();
    return "SHA256:" + text;
}

void treat_loopback_as_remote_for_testing(bool on) {
    loopback_as_remote.store(on);
}

expected<std::optional<TlsConnector>, std::string> tls_connector_for_url(std::string_view url,
                                                                         const TlsOptions& options) {
    if (!url.starts_with("wss://")) {
        if (options.strict) return unexpected(std::string("Strict CA verification requires a wss:// URL"));
        client_log()->debug("TLS connector skipped for non-TLS websocket URL {}", url);
        return std::optional<TlsConnector>();
    }
    PhaseGuard watch("tls connector init", std::string(url));
    const std::string ca(common::trim_ascii_whitespace(options.ca_pem ? std::string_view(*options.ca_pem)
                                                                      : std::string_view()));
    auto connector =
        [](const expected<Config, std::string>& config, TrustMode mode,
           std::optional<std::string> pin) -> expected<std::optional<TlsConnector>, std::string> {
        if (!config) return unexpected(config.error());
        return std::optional<TlsConnector>(TlsConnector{*config, mode, std::move(pin)});
    };
    if (options.strict && ca.empty())
        return unexpected(fmt::format("Strict TLS verification requires a Root CA PEM for {}", url));
    if (!ca.empty()) return connector(config_from_ca_pem(url, ca), TrustMode::ChainAndName, std::nullopt);
    if (options.loopback_is_local && common::uses_localhost(url) && !loopback_as_remote.load())
        return connector(loopback_config(url), TrustMode::ChainAndName, std::nullopt);
    if (env_equals("TERMINAL_GUI_TLS_STRICT", "1") || env_equals("TERMINAL_GUI_TLS_INSECURE", "0"))
        return connector(system_config(url), TrustMode::ChainAndName, std::nullopt);
    return connector(first_use_config(), TrustMode::FirstUse, options.pinned_key);
}

// Takes its arguments by value because the detached thread can outlive the caller. The connector
// is dropped; what remains is the static in system_config or first_use_config, and a connect that
// needs it meanwhile waits for that same build.
void prewarm_tls_with_options(std::string url, TlsOptions options) {
    try {
        std::thread([url = std::move(url), options = std::move(options)] {
            common::async::set_current_thread_name("quarn-tls-prewarm");
            (void)tls_connector_for_url(url, options);
        }).detach();
    } catch (const std::system_error&) {
        // Without the thread the first connect builds the configuration itself.
    }
}

expected<void, std::string> prepare_tls_connection(const TlsConnector& connector, ssl_st* ssl,
                                                   const std::string& host, PeerIdentity* out) {
    // A URL writes an IPv6 host as "[::1]", while OpenSSL and inet_pton expect "::1".
    std::string bare = host;
    if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
    const bool ip = is_ip_literal(bare);
    if (!ip && SSL_set_tlsext_host_name(ssl, bare.c_str()) != 1)
        return unexpected("Failed to set the TLS server name: " + common::openssl_error_text());
    if (connector.mode == TrustMode::ChainAndName) {
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
        const int ok = ip ? X509_VERIFY_PARAM_set1_ip_asc(param, bare.c_str())
                          : X509_VERIFY_PARAM_set1_host(param, bare.c_str(), bare.size());
        if (ok != 1)
            return unexpected("Failed to set the TLS host name check: " + common::openssl_error_text());
        return {};
    }
    // The pin goes in before the pointer is attached, because first_use_verify reads it through
    // that pointer during the handshake. OpenSSL stores the raw pointer and takes no ownership.
    out->expected = connector.pinned_key;
    if (SSL_set_ex_data(ssl, identity_index(), out) != 1)
        return unexpected("Failed to attach the server identity check: " + common::openssl_error_text());
    return {};
}

void finish_tls_connection(ssl_st* ssl) {
    // The SSL object may outlive the PeerIdentity; clearing the slot leaves no pointer to it
    // behind. After a ChainAndName connection the slot is already empty and this changes nothing.
    SSL_set_ex_data(ssl, identity_index(), nullptr);
}

}  // namespace quarn::common::ws
