#include "server/web/live_ws.hpp"

#include <openssl/evp.h>
#include <spdlog/spdlog.h>

#include <boost/asio/this_coro.hpp>
#include <cstdlib>
#include <variant>

#include "client/connection/tls.hpp"
#include "common/async/select.hpp"
#include "common/async/timer.hpp"
#include "core/json/writer.hpp"
#include "server/runtime/env.hpp"
#include "server/voice/supervisor.hpp"

namespace quarn::server::web::live_ws {

namespace asio = boost::asio;
using common::ws::FrameKind;
using common::ws::WebSocket;
using common::ws::WsFrame;
using common::ws::WsRead;

namespace {

// The client library's form of a pinned key: "SHA256:" and the unpadded base64 of the digest.
std::string pin_text(const voice::KeyDigest& digest) {
    unsigned char encoded[48];
    const int n = EVP_EncodeBlock(encoded, digest.data(), static_cast<int>(digest.size()));
    std::string text(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(n));
    while (!text.empty() && text.back() == '=')
        text.pop_back();
    return "SHA256:" + text;
}

bool is_header_value(std::string_view value) {
    for (const char c : value) {
        const auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && c != '\t') || u == 0x7F) return false;
    }
    return true;
}

// The companion's live endpoint over TLS, checked against the key the supervisor pinned, with its token.
Async<expected<std::shared_ptr<WebSocket>, std::string>> connect_upstream(voice::AsrSupervisor& supervisor,
                                                                          const LiveLimits& limits) {
    auto endpoint = co_await supervisor.pinned_endpoint();
    if (!endpoint) co_return unexpected(endpoint.error());
    std::string url = endpoint->base_url + "/v1/audio/transcriptions/live";
    if (url.starts_with("https://"))
        url = "wss://" + url.substr(8);
    else if (url.starts_with("http://"))
        url = "ws://" + url.substr(7);
    client::connection::UpgradeHeaders headers;
    if (endpoint->token) {
        if (!is_header_value(*endpoint->token))
            co_return unexpected(std::string("invalid bearer token header: failed to parse header value"));
        headers.emplace_back("Authorization", "Bearer " + *endpoint->token);
    }
    std::optional<client::connection::TlsConnector> connector;
    if (url.starts_with("wss://")) {
        client::connection::TlsOptions options;
        options.pinned_key = pin_text(*endpoint->key);
        options.loopback_is_local = false;  // the companion's certificate is its own, not our root's
        auto made = client::connection::tls_connector_for_url(url, options);
        if (!made) co_return unexpected(made.error());
        connector = std::move(*made);
        if (!connector || connector->mode != client::connection::TrustMode::FirstUse ||
            !connector->pinned_key)
            co_return unexpected(std::string("the companion's key cannot be checked"));
    }
    client::connection::ConnectLimits connect;
    connect.tcp_attempts = 1;
    connect.tcp_attempt_timeout = limits.connect_timeout;
    connect.upgrade_timeout = limits.connect_timeout;
    connect.incoming_capacity = 4;
    auto executor = co_await asio::this_coro::executor;
    auto connected = co_await client::connection::connect_websocket(
        executor, std::move(url), std::move(connector), connect, std::move(headers));
    if (!connected) co_return unexpected(connected.error());
    connected->socket->set_message_limit(limits.max_message);
    co_return std::move(connected->socket);
}

// Sends the error message and a close, then drops what the browser still sends until it closes.
Async<void> send_error_and_close(WebSocket& browser, std::string_view text) {
    (void)co_await browser.send(WsFrame::text(error_message(text)));
    co_await browser.close();
}

std::string read_error_text(const common::ws::WsReadError& error) {
    return error.message;
}

}  // namespace

LiveLimits LiveLimits::from_environment() {
    LiveLimits limits;
    if (const char* idle = std::getenv("QUARN_LIVE_TRANSCRIPTION_IDLE_SECONDS"); idle && *idle) {
        const long seconds = std::strtol(idle, nullptr, 10);
        if (seconds > 0) limits.idle_timeout = std::chrono::seconds(seconds);
    }
    return limits;
}

std::string error_message(std::string_view text) {
    std::string out;
    core::json::Writer writer(out);
    writer.begin_object();
    writer.key("message");
    writer.string(text);
    writer.key("type");
    writer.string("error");
    writer.end_object();
    return out;
}

Async<void> bridge_session(std::shared_ptr<WebSocket> browser,
                           std::shared_ptr<voice::AsrSupervisor> supervisor, const LiveLimits& limits) {
    auto log = runtime::server_log();
    expected<std::shared_ptr<WebSocket>, std::string> upstream =
        unexpected(std::string("the speech companion is not supervised here"));
    if (supervisor) upstream = co_await connect_upstream(*supervisor, limits);
    if (!upstream) {
        log->warn("Live transcription bridge could not reach the asr-server: {}", upstream.error());
        co_await send_error_and_close(*browser, "Live transcription is unavailable: " + upstream.error());
        co_return;
    }
    std::shared_ptr<WebSocket> companion = std::move(*upstream);

    bool browser_ended = false;
    for (;;) {
        auto next =
            co_await common::async::select(browser->incoming().receive(), companion->incoming().receive(),
                                           common::async::sleep_for(limits.idle_timeout));
        if (next.index() == 2) {
            log->warn("Live transcription session closed after {} s without a message",
                      std::chrono::duration_cast<std::chrono::seconds>(limits.idle_timeout).count());
            break;
        }
        if (next.index() == 0) {
            std::optional<WsRead>& item = std::get<0>(next);
            if (item && !*item) {
                log->warn("Browser live-transcription stream error: {}", read_error_text(item->error()));
                browser_ended = true;
                break;
            }
            if (!item || (*item)->kind == FrameKind::Close) {
                browser_ended = true;
                break;
            }
            const FrameKind kind = (*item)->kind;
            if (kind != FrameKind::Text && kind != FrameKind::Binary) continue;
            if (!co_await companion->send(std::move(**item))) break;
            continue;
        }
        std::optional<WsRead>& item = std::get<1>(next);
        if (item && !*item) {
            const std::string text = read_error_text(item->error());
            log->warn("asr-server live-transcription stream error: {}", text);
            (void)co_await browser->send(WsFrame::text(error_message("ASR server stream error: " + text)));
            break;
        }
        if (!item || (*item)->kind == FrameKind::Close) break;
        if ((*item)->kind != FrameKind::Text) continue;
        if (!co_await browser->send(std::move(**item))) break;
    }
    // The side still open gets a close; a companion that ended is not waited for.
    if (browser_ended) {
        co_await companion->close();
    } else {
        companion->abort();
    }
    co_await browser->close();
}

Async<void> handle_upgrade(asio::ip::tcp::socket socket, const HttpRequest& request,
                           std::shared_ptr<voice::AsrSupervisor> supervisor, LiveLimits limits) {
    if (!request.header("sec-websocket-key")) {
        runtime::server_log()->warn("WebSocket upgrade missing Sec-WebSocket-Key");
        boost::system::error_code ignored;
        socket.close(ignored);
        co_return;
    }
    auto browser = co_await accept_browser(std::move(socket), request, limits.max_message);
    if (!browser) {
        runtime::server_log()->warn("Failed to write WebSocket upgrade response: {}", browser.error());
        co_return;
    }
    co_await bridge_session(std::move(*browser), std::move(supervisor), limits);
}

}  // namespace quarn::server::web::live_ws
