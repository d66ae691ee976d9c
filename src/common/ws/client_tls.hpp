#pragma once
// Where every outgoing connection to a server starts (the application's, and a server's own links to
// its relay hub or to shared servers): the server address as a WebSocket URL, the TLS configuration
// that checks the server, and the TCP + TLS + WebSocket connect.
//
// Which server certificate is accepted:
//  - a strict entry, or one carrying a CA: the chain and host name against that CA only;
//  - a loopback URL: the chain and host name against the local server's own private root, TLS_CA_FILE
//    and ./server.crt or ./server.cer (never shared with connections to other hosts);
//  - any other server with TERMINAL_GUI_TLS_STRICT=1 or TERMINAL_GUI_TLS_INSECURE=0: the system's
//    roots and TLS_CA_FILE, chain and host name;
//  - any other server otherwise: trusted on first use, as ssh does. The SHA-256 of the public key at
//    the top of the chain the server presents is its identity; once the caller has recorded it
//    (`TlsOptions::pinned_key`), a server that shows another key is refused before the WebSocket
//    upgrade, and the chain must lead from the leaf up to that key.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/tls.hpp"
#include "common/ws/limits.hpp"
#include "common/ws/websocket.hpp"
#include "core/expected.hpp"

struct ssl_st;
struct x509_st;
struct stack_st_X509;

namespace quarn::common::ws {

// One per configured server.
struct TlsOptions {
    // PEM text of one or more root certificates; absent when the entry's text is blank.
    std::optional<std::string> ca_pem;
    // Verify the chain, validity and name against the given CA only.
    bool strict = false;
    // The server's identity recorded at its first login ("SHA256:" and the unpadded base64 of the
    // SHA-256 of the public key); absent before the first login.
    std::optional<std::string> pinned_key;
    // A loopback URL names this machine's own server, checked against its private root. A relay hub
    // reached on loopback is another server's, trusted like any remote one.
    bool loopback_is_local = true;
};

// "srv:7878" -> "wss://srv:7878", "http://h" -> "ws://h", "https:///h" -> "wss://h"; never fails.
std::string normalize_websocket_url(std::string_view address);
// uses_localhost of the normalised address.
bool address_uses_localhost(std::string_view address);

enum class TrustMode {
    ChainAndName,  // the configuration's trust store decides, and the host name must match
    FirstUse,      // the pinned key decides; without one, whatever the server shows is recorded
};

// The TLS side of one connection: a shared configuration and how the server is checked.
struct TlsConnector {
    std::shared_ptr<common::ClientTlsConfig> config;
    TrustMode mode = TrustMode::ChainAndName;
    std::optional<std::string> pinned_key;
};

// Nothing for a "ws://" URL (an error when strict). A failure to build the shared configuration is
// kept for the rest of the process, as is the configuration itself.
expected<std::optional<TlsConnector>, std::string> tls_connector_for_url(std::string_view url,
                                                                         const TlsOptions& options);

// Builds the shared configuration on the thread "quarn-tls-prewarm", ahead of the first connect.
void prewarm_tls_with_options(std::string url, TlsOptions options);

// The first-use check of one TLS handshake: the key it expects, the key at the top of the chain the
// server showed, and why the server was refused.
struct PeerIdentity {
    std::optional<std::string> expected;
    std::optional<std::string> key;
    std::string refusal;
};

// Binds the connector's check to one OpenSSL connection before its handshake: the server name (SNI)
// and host name check, or the pin check that fills `out`, which must outlive the handshake.
expected<void, std::string> prepare_tls_connection(const TlsConnector& connector, ssl_st* ssl,
                                                   const std::string& host, PeerIdentity* out);

// Detaches the check of prepare_tls_connection once the handshake is over.
void finish_tls_connection(ssl_st* ssl);

// "SHA256:" and the unpadded base64 of the SHA-256 of a DER SubjectPublicKeyInfo.
std::string public_key_pin(std::span<const std::uint8_t> spki_der);

// The pin of a certificate's public key; empty when it has none that can be read.
std::string certificate_key_pin(x509_st* cert);
// Checks the chain from `leaf` up to `top`, with `top` as the only anchor: X509_V_OK or the error.
int verify_chain_up_to(x509_st* leaf, stack_st_X509* chain, x509_st* top);

// Tests treat loopback URLs as remote servers, trusted on first use.
void treat_loopback_as_remote_for_testing(bool on);

struct ConnectLimits {
    std::chrono::milliseconds tcp_attempt_timeout{5000};
    int tcp_attempts = 3;
    std::chrono::milliseconds tcp_retry_delay{1000};
    std::chrono::milliseconds upgrade_timeout{10000};
    // Received messages that wait for the connection's reader.
    std::size_t incoming_capacity = 64;
    // Received messages up to this size are handed to a waiting reader on the stream's own thread.
    std::size_t hand_over_bytes = kHandOverBytes;
};

struct ConnectedWebSocket {
    std::shared_ptr<WebSocket> socket;
    // The key at the top of the server's chain, for a connection trusted on first use.
    std::optional<std::string> server_key;
};

using UpgradeHeaders = std::vector<std::pair<std::string, std::string>>;

// TCP (bounded retries), then TLS when a connector is given, then the WebSocket upgrade. The stream's
// operations run on a strand of `executor` (the runtime's, not a task's strand). Messages up to
// kMaxFrameBytes + 1 bytes are read, so that the reader's own size check names larger ones.
boost::asio::awaitable<expected<ConnectedWebSocket, std::string>> connect_websocket(
    boost::asio::any_io_executor executor, std::string url, std::optional<TlsConnector> connector,
    ConnectLimits limits = {}, UpgradeHeaders headers = {});

}  // namespace quarn::common::ws
