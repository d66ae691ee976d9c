#pragma once
// This server's link to its own relay hub: the connector that keeps one link up with back-off, and
// the link itself (TLS, handshake, registration, then commands and state snapshots).

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/async/async.hpp"
#include "common/async/timer.hpp"
#include "core/expected.hpp"
#include "server/config/validation.hpp"

namespace quarn::common::ws {
struct TlsConnector;
}

namespace quarn::server::relay {

class RelayManager;

// The connector's clock and waits; tests shorten them.
struct ConnectorTiming {
    std::chrono::milliseconds initial_backoff{5000};
    std::chrono::milliseconds max_backoff{60000};
    // A link that lasted this long resets the back-off.
    std::chrono::milliseconds stable_link{60000};
    std::chrono::milliseconds idle_limit{60000};
    std::chrono::milliseconds sync_interval{3000};
    std::chrono::milliseconds ping_interval{20000};
    // Every wait and elapsed-time check runs this much faster; the logs keep the nominal figures.
    double speed = 1.0;
    // Told the nominal length of each wait between attempts as it starts; tests follow the passes.
    std::function<void(std::chrono::milliseconds)> on_wait;
};

using config::normalize_relay_url;
// The host of a normalised URL: after "://" up to '/', and then up to ':' or through ']'.
std::string relay_url_host(std::string_view url);

// How a hub checks a shared server it opens a tunnel to: with the upstream link's environment settings,
// else by `pinned` (the key its first tunnel was shown; nothing before it). Nothing for a ws:// URL.
expected<std::optional<common::ws::TlsConnector>, std::string> tunnel_tls_connector(
    const std::string& url, std::optional<std::string> pinned);

Async<void> run_upstream_connector(std::shared_ptr<RelayManager> relay, ConnectorTiming timing = {});

// One link with the configured settings, from TLS set-up to its end: nothing for an orderly end, else
// why it failed.
Async<expected<void, std::string>> run_upstream_link(std::shared_ptr<RelayManager> relay,
                                                     ConnectorTiming timing = {});

}  // namespace quarn::server::relay
