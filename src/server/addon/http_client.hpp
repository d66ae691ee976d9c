#pragma once
// The one HTTP client of addon code (script requests, transcription uploads, dynamic DNS). It follows
// the machine's proxy settings as they change, never sends loopback traffic through a proxy, keeps one
// connection-sharing client per proxy configuration and retries once without the proxy when a proxy
// that was in play refused the connection. Requests are blocking: callers run them on a worker thread.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/proxy.hpp"
#include "core/expected.hpp"

namespace quarn::server::addon {

struct AddonHttpRequest {
    std::string method;  // "GET", "POST", "PUT", "PATCH" or "DELETE" exactly; anything else goes as GET
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<std::pair<std::string, std::string>> query;  // form-encoded after the URL's own query
    std::optional<std::string> body;
    std::optional<std::chrono::milliseconds> timeout;  // for the whole request
};

struct AddonHttpResponse {
    std::uint16_t status = 0;
    std::string body;                       // bytes as received
    std::optional<std::string> body_error;  // the body could not be read to its end
};

struct HttpClientError {
    std::string text;
    bool connect_failure = false;  // no connection could be made (to the host or the proxy)
    int code = 0;                  // the transfer library's result code; 0 for failures of our own
    std::string detail;            // the library's detailed message, when it gave one
    std::string url;               // the request's URL without user information, query or fragment
};

// Larger response bodies fail the request.
inline constexpr std::size_t kMaxResponseBody = std::size_t{64} << 20;

// How a client reaches the network.
struct ClientSettings {
    enum class Proxy { None, Url, Environment };
    Proxy proxy = Proxy::Environment;
    std::string proxy_url;  // Url: with its scheme
};

// The settings for a resolved proxy: none for direct, the URL for a proxy (a bare "host:port" is an
// http proxy), the library's own environment handling when the settings could not be read. A proxy
// URL that cannot be used is an error.
expected<ClientSettings, std::string> client_builder_for(const common::ResolvedProxy& proxy);

class AddonHttpClient;
// The cached client of a proxy configuration (direct and unreadable share one).
std::shared_ptr<AddonHttpClient> client_for(const common::ResolvedProxy& proxy);

// Sends one request on `client`, blocking until it ends.
expected<AddonHttpResponse, HttpClientError> send_with(AddonHttpClient& client,
                                                       const AddonHttpRequest& request);

// The entry of the executors: loopback hosts directly, everything else through the system proxy with
// one direct retry when a proxy in play refused the connection.
expected<AddonHttpResponse, HttpClientError> send_addon_request(const AddonHttpRequest& request);

// True for "localhost", "127.0.0.1", "::1" and "[::1]".
bool is_loopback_host(std::string_view host);

// Loopback HTTPS services whose certificate no public root signs (the speech companion) are trusted by
// the SHA-256 of their certificate's public key (DER SubjectPublicKeyInfo), pinned for host and port as
// a URL names them ("127.0.0.1", "localhost", "[::1]"). A pinned request checks the key in place of the
// chain and the name, and follows no redirect. Without a pin the usual verification applies.
using PublicKeyPin = std::array<std::uint8_t, 32>;
void pin_loopback_key(const std::string& host, std::uint16_t port, const PublicKeyPin& sha256);
void forget_loopback_pin(const std::string& host, std::uint16_t port);

// A readable line for a failed request: "for <url> (<kind>) <text> → <detail>", the kind one of
// connect, timeout, request, body or unknown.
std::string format_http_error(const HttpClientError& error);

}  // namespace quarn::server::addon
