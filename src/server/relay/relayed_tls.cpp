#include "server/relay/relayed_tls.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "common/tls.hpp"
#include "common/ws/client_tls.hpp"
#include "server/relay/log.hpp"
#include "server/relay/manager.hpp"

namespace quarn::server::relay {

namespace {

struct PinCheck {
    std::weak_ptr<RelayManager> relay;
    std::string server_id;
    std::string peer_ip;
    std::uint16_t proxy_port = 0;
};

int pin_check_index() {
    static const int index = SSL_CTX_get_ex_new_index(
        0, nullptr, nullptr, nullptr,
        [](void*, void* data, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<PinCheck*>(data); });
    return index;
}

// The shared server's key must be the registration's pin; without a pin yet, this one becomes it.
int verify_pinned(X509_STORE_CTX* ctx, void* arg) {
    const auto* check = static_cast<const PinCheck*>(arg);
    X509* leaf = X509_STORE_CTX_get0_cert(ctx);
    auto relay = check ? check->relay.lock() : nullptr;
    if (!relay || !leaf) {
        X509_STORE_CTX_set_error(ctx, X509_V_ERR_APPLICATION_VERIFICATION);
        return 0;
    }
    STACK_OF(X509)* chain = X509_STORE_CTX_get0_untrusted(ctx);
    X509* top = chain && sk_X509_num(chain) > 0 ? sk_X509_value(chain, sk_X509_num(chain) - 1) : leaf;
    const std::string key = common::ws::certificate_key_pin(top);
    const auto route = relay->relayed_forward_route(check->server_id, check->peer_ip, check->proxy_port);
    // Gone, or registered anew elsewhere or without naming this port.
    if (key.empty() || !route) {
        X509_STORE_CTX_set_error(ctx, X509_V_ERR_APPLICATION_VERIFICATION);
        return 0;
    }
    if (route->pin && *route->pin != key) {
        relay_log()->warn("Shared server {} presented a different server key to a relayed port forward",
                          check->server_id);
        X509_STORE_CTX_set_error(ctx, X509_V_ERR_APPLICATION_VERIFICATION);
        return 0;
    }
    if (const int error = common::ws::verify_chain_up_to(leaf, chain, top); error != X509_V_OK) {
        X509_STORE_CTX_set_error(ctx, error);
        return 0;
    }
    if (!route->pin) relay->pin_tunnel_key(check->server_id, route->tunnel_key, key);
    return 1;
}

}  // namespace

expected<std::shared_ptr<const common::ClientTlsConfig>, std::string> relayed_origination_tls(
    std::weak_ptr<RelayManager> relay, std::string server_id, std::string peer_ip, std::uint16_t proxy_port) {
    // The pin is read at every handshake: a tunnel may pin the key after the forward was made.
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) return unexpected("Failed to create a TLS client context: " + common::openssl_error_text());
    auto config = std::make_shared<common::ClientTlsConfig>(ctx);
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1)
        return unexpected("Failed to select TLS protocol versions: " + common::openssl_error_text());
    auto* check = new PinCheck{std::move(relay), std::move(server_id), std::move(peer_ip), proxy_port};
    if (SSL_CTX_set_ex_data(ctx, pin_check_index(), check) != 1) {
        delete check;
        return unexpected("Failed to attach the shared server's key check: " + common::openssl_error_text());
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(ctx, verify_pinned, check);
    return std::shared_ptr<const common::ClientTlsConfig>(std::move(config));
}

}  // namespace quarn::server::relay
