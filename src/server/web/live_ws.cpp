#include "server/web/live_ws.hpp"

#include <openssl/evp.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstdlib>
#include <limits>
#include <thread>
#include <variant>

#include "common/async/select.hpp"
#include "common/async/spawn_on.hpp"
#include "common/async/thread_name.hpp"
#include "common/async/timer.hpp"
#include "common/ws/client_tls.hpp"
#include "core/json/writer.hpp"
#include "server/runtime/env.hpp"
#include "server/voice/supervisor.hpp"

namespace quarn::server::web::live_ws {

namespace asio = boost::asio;
using common::ws::FrameKind;
using common::ws::WebSocket;
using common::ws::WsFrame;
using common::ws::WsRead;
using Clock = common::async::Clock;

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
Async<expected<std::shared_ptr<WebSocket>, std::string>> connect_upstream(
    const expected<voice::SupervisedEndpoint, std::string>& endpoint, const LiveLimits& limits) {
    if (!endpoint) co_return unexpected(endpoint.error());
    std::string url = endpoint->base_url + "/v1/audio/transcriptions/live";
    if (url.starts_with("https://"))
        url = "wss://" + url.substr(8);
    else if (url.starts_with("http://"))
        url = "ws://" + url.substr(7);
    common::ws::UpgradeHeaders headers;
    if (endpoint->token) {
        if (!is_header_value(*endpoint->token))
            co_return unexpected(std::string("invalid bearer token header: failed to parse header value"));
        headers.emplace_back("Authorization", "Bearer " + *endpoint->token);
    }
    std::optional<common::ws::TlsConnector> connector;
    if (url.starts_with("wss://")) {
        common::ws::TlsOptions options;
        options.pinned_key = pin_text(*endpoint->key);
        options.loopback_is_local = false;  // the companion's certificate is its own, not our root's
        auto made = common::ws::tls_connector_for_url(url, options);
        if (!made) co_return unexpected(made.error());
        connector = std::move(*made);
        if (!connector || connector->mode != common::ws::TrustMode::FirstUse || !connector->pinned_key)
            co_return unexpected(std::string("the companion's key cannot be checked"));
    }
    common::ws::ConnectLimits connect;
    connect.tcp_attempts = 1;
    connect.tcp_attempt_timeout = limits.connect_timeout;
    connect.upgrade_timeout = limits.connect_timeout;
    connect.incoming_capacity = 4;
    // The session's loop has one thread: a message read is relayed at once, whatever its size.
    connect.hand_over_bytes = std::numeric_limits<std::size_t>::max();
    auto executor = co_await asio::this_coro::executor;
    auto connected = co_await common::ws::connect_websocket(executor, std::move(url), std::move(connector),
                                                            connect, std::move(headers));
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

namespace {

// How a relayed session ended.
enum class End { Browser, Companion, Failed };

// When either side last delivered anything; both pumps write it, the watchdog reads it.
class Activity {
public:
    Activity() { touch(); }
    void touch() { last_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed); }
    Clock::time_point last() const {
        return Clock::time_point(Clock::duration(last_.load(std::memory_order_relaxed)));
    }

private:
    std::atomic<Clock::rep> last_;
};

// Runs `body` on `target`'s strand when it has one, so that its sends there need no hop.
template <class T>
Async<T> on_strand_of(WebSocket& target, Async<T> body) {
    if (auto strand = target.executor()) co_return co_await common::async::spawn_on(*strand, std::move(body));
    co_return co_await std::move(body);
}

// The most messages one write takes from a burst.
constexpr std::size_t kBurst = 32;

// One direction of the relay: each message `from` delivers of a kind `passes` lets through is sent to
// `to`, whole and in order. The messages already queued behind one go with it as one batch: one socket
// write under TLS, instead of one per message. A stream error is told to `tell` when given.
template <class Passes>
Async<End> pump(std::shared_ptr<WebSocket> from, std::shared_ptr<WebSocket> to,
                std::shared_ptr<Activity> activity, Passes passes, End end, std::string_view side,
                WebSocket* tell) {
    // What ended the last burst (a close, an error, the end of the stream), taken next.
    std::optional<std::optional<WsRead>> held;
    for (;;) {
        // (Not a conditional expression: GCC 12 mishandles the temporaries of a co_await inside one.)
        std::optional<WsRead> item;
        if (held) {
            item = std::move(*held);
            held.reset();
        } else {
            item = co_await from->incoming().receive();
        }
        activity->touch();
        if (item && !*item) {
            const std::string text = read_error_text(item->error());
            runtime::server_log()->warn("{} live-transcription stream error: {}", side, text);
            if (tell)
                (void)co_await tell->send(WsFrame::text(error_message("ASR server stream error: " + text)));
            co_return end;
        }
        if (!item || (*item)->kind == FrameKind::Close) co_return end;
        if (!passes((*item)->kind)) continue;
        std::vector<WsFrame> batch;
        batch.push_back(std::move(**item));
        while (batch.size() < kBurst) {
            auto more = from->incoming().try_receive();
            if (!more) {
                if (more.error() == common::async::TryReceiveError::Closed) held.emplace(std::nullopt);
                break;
            }
            if (*more && (**more).kind != FrameKind::Close) {
                if (passes((**more).kind)) batch.push_back(std::move(**more));
                continue;
            }
            held.emplace(std::move(*more));
            break;
        }
        if (!co_await to->send_all(std::move(batch))) co_return End::Failed;
    }
}

// Browser to companion: text and binary messages.
Async<End> pump_up(std::shared_ptr<WebSocket> browser, std::shared_ptr<WebSocket> companion,
                   std::shared_ptr<Activity> activity) {
    return pump(
        std::move(browser), std::move(companion), std::move(activity),
        [](FrameKind kind) { return kind == FrameKind::Text || kind == FrameKind::Binary; }, End::Browser,
        "Browser", nullptr);
}

// Companion to browser: text messages only; a stream error is told to the browser.
Async<End> pump_down(std::shared_ptr<WebSocket> companion, std::shared_ptr<WebSocket> browser,
                     std::shared_ptr<Activity> activity) {
    WebSocket* tell = browser.get();
    return pump(
        std::move(companion), std::move(browser), std::move(activity),
        [](FrameKind kind) { return kind == FrameKind::Text; }, End::Companion, "asr-server", tell);
}

// Ends once neither side has delivered anything for `idle`; one timer per idle period, not per message.
Async<void> watchdog(std::shared_ptr<Activity> activity, std::chrono::milliseconds idle) {
    for (;;) {
        const auto deadline = activity->last() + idle;
        if (Clock::now() >= deadline) break;
        co_await common::async::sleep_until(deadline);
    }
    runtime::server_log()->warn("Live transcription session closed after {} s without a message",
                                std::chrono::duration_cast<std::chrono::seconds>(idle).count());
}

}  // namespace

Async<void> bridge_session(std::shared_ptr<WebSocket> browser,
                           expected<voice::SupervisedEndpoint, std::string> endpoint,
                           const LiveLimits& limits) {
    auto log = runtime::server_log();
    auto upstream = co_await connect_upstream(endpoint, limits);
    if (!upstream) {
        log->warn("Live transcription bridge could not reach the asr-server: {}", upstream.error());
        co_await send_error_and_close(*browser, "Live transcription is unavailable: " + upstream.error());
        co_return;
    }
    std::shared_ptr<WebSocket> companion = std::move(*upstream);

    // Each direction runs on the strand of the socket it writes to; the first to end, or the watchdog,
    // ends the session.
    auto activity = std::make_shared<Activity>();
    auto ended =
        co_await common::async::select(on_strand_of(*companion, pump_up(browser, companion, activity)),
                                       on_strand_of(*browser, pump_down(companion, browser, activity)),
                                       watchdog(activity, limits.idle_timeout));
    const bool browser_ended = ended.index() == 0 && std::get<0>(ended) == End::Browser;
    // The side still open gets a close; a companion that ended is not waited for.
    if (browser_ended) {
        co_await companion->close();
    } else {
        companion->abort();
    }
    co_await browser->close();
}

namespace {

// The single-threaded loop of one live session. Relaying is mostly hand-overs between the two sockets;
// on the server's shared loop each one may wake another thread, here none does.
class SessionLoop {
public:
    SessionLoop() : work_(asio::make_work_guard(io_)) {
        thread_ = std::thread([this] {
            common::async::set_current_thread_name("quarn-live-ws");
            io_.run();
        });
    }
    ~SessionLoop() {
        work_.reset();
        io_.stop();
        thread_.join();
    }
    SessionLoop(const SessionLoop&) = delete;
    SessionLoop& operator=(const SessionLoop&) = delete;
    asio::io_context& io() { return io_; }

private:
    asio::io_context io_{1};
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread thread_;
};

Async<void> run_session(asio::ip::tcp::socket socket, HttpRequest request,
                        expected<voice::SupervisedEndpoint, std::string> endpoint, LiveLimits limits) {
    auto browser = co_await accept_browser(std::move(socket), request, limits.max_message);
    if (!browser) {
        runtime::server_log()->warn("Failed to write WebSocket upgrade response: {}", browser.error());
        co_return;
    }
    co_await bridge_session(std::move(*browser), std::move(endpoint), limits);
}

}  // namespace

Async<void> handle_upgrade(asio::ip::tcp::socket socket, const HttpRequest& request,
                           std::shared_ptr<voice::AsrSupervisor> supervisor, LiveLimits limits) {
    if (!request.header("sec-websocket-key")) {
        runtime::server_log()->warn("WebSocket upgrade missing Sec-WebSocket-Key");
        boost::system::error_code ignored;
        socket.close(ignored);
        co_return;
    }
    // The companion's address and key come from the supervisor, on the server's loop.
    expected<voice::SupervisedEndpoint, std::string> endpoint =
        unexpected(std::string("the speech companion is not supervised here"));
    if (supervisor) endpoint = co_await supervisor->pinned_endpoint();

    SessionLoop loop;
    boost::system::error_code ec;
    const auto local = socket.local_endpoint(ec);
    const auto protocol = ec ? asio::ip::tcp::v4() : local.protocol();
    const int fd = socket.release(ec);
    if (ec) {
        runtime::server_log()->warn("Failed to hand the live-transcription socket over: {}", ec.message());
        co_return;
    }
    asio::ip::tcp::socket moved(loop.io());
    moved.assign(protocol, fd, ec);
    if (ec) {
        ::close(fd);
        runtime::server_log()->warn("Failed to hand the live-transcription socket over: {}", ec.message());
        co_return;
    }
    co_await common::async::spawn_on(loop.io().get_executor(),
                                     run_session(std::move(moved), request, std::move(endpoint), limits));
}

}  // namespace quarn::server::web::live_ws
