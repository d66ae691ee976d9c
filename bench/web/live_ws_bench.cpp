// The programs behind bench/web/live_ws_bench.mjs, which runs the whole benchmark.
//
//   live_ws_bench echo --cert PEM --key PEM
//     A wss server standing in for the speech companion on 127.0.0.1 (a free port). Its HTTP routes
//     answer every request with one JSON body that satisfies the supervisor's probes (a companion with
//     an access token and a loaded model); "/v1/audio/transcriptions/live" echoes each message back as
//     a text message of the same bytes (the relay passes only text towards the browser). Prints
//     "<port> <key pin>" once it listens, then serves until killed.
//
//   live_ws_bench measure --url URL [--pin PIN] [--header "Name: value"]... [--size 4096]
//                         [--round-trips N] [--messages M] [--window W]
//     The native client: the client library's WebSocket connect (TLS checked against PIN for wss), then
//     N round trips of one binary message each, and M messages with W in flight for the rate. Prints
//     one JSON line: {"median_ms":..,"p99_ms":..,"rate":..}.

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/async/runtime.hpp"
#include "common/ws/client_tls.hpp"
#include "support/samples.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
namespace ws = quarn::common::ws;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using quarn::common::ws::FrameKind;
using quarn::common::ws::WsFrame;

// Starts at index 2, since argv[1] is the mode. The first match wins, and a name in last place has
// no value and counts as absent.
std::optional<std::string> option(int argc, char** argv, const char* name) {
    for (int i = 2; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0) return std::string(argv[i + 1]);
    return std::nullopt;
}

// Same scan as option, but keeps every match in command-line order, so a flag such as --header can
// be repeated.
std::vector<std::string> options(int argc, char** argv, const char* name) {
    std::vector<std::string> out;
    for (int i = 2; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0) out.emplace_back(argv[i + 1]);
    return out;
}

// ---- the companion's stand-in --------------------------------------------------------------------------

constexpr std::string_view kCompanionAnswer =
    R"({"server":{"hasAccessToken":true},"status":"loaded","model_id":"echo","device":"cpu","message":null})";

// Serves one connection with blocking calls on a thread of its own. Plain requests loop here for
// as long as keep-alive holds; an upgrade request turns the connection into an echo for the rest
// of its life. Any error simply returns, and the destructors close the socket.
void serve(tcp::socket socket, ssl::context& context) {
    beast::error_code ec;
    // Without this, Nagle's algorithm could hold back a small frame until earlier data is
    // acknowledged, which would show up as latency.
    socket.set_option(tcp::no_delay(true), ec);
    ssl::stream<tcp::socket> stream(std::move(socket), context);
    stream.handshake(ssl::stream_base::server, ec);
    if (ec) return;
    // Kept across requests, because a read may already have taken in bytes of the next request.
    beast::flat_buffer buffer;
    for (;;) {
        http::request<http::string_body> request;
        http::read(stream, buffer, request, ec);
        if (ec) return;
        if (websocket::is_upgrade(request)) {
            // The TLS stream moves into the WebSocket stream, so the outer loop must not touch it
            // again. That holds because the inner loop can only be left by returning.
            websocket::stream<ssl::stream<tcp::socket>> ws(std::move(stream));
            // Messages over 1 MiB (1,048,576 bytes) make the read fail and end the connection,
            // which caps a useful --size.
            ws.read_message_max(std::size_t{1} << 20);
            // Sends each echo as a single frame instead of splitting it into pieces.
            ws.auto_fragment(false);
            // The upgrade request was already consumed by http::read, so it is passed in; a plain
            // accept would wait for another one.
            ws.accept(request, ec);
            if (ec) return;
            beast::flat_buffer message;
            for (;;) {
                ws.read(message, ec);
                if (ec) return;
                // Marks the reply as text even when the message came in as binary. Text must be
                // valid UTF-8, which the measuring client meets by sending only the letter x.
                ws.text(true);
                ws.write(message.data(), ec);
                if (ec) return;
                // read appends to the buffer, so the echoed bytes must be dropped first. Otherwise
                // the second echo of a 4,096-byte message would carry 8,192 bytes.
                message.consume(message.size());
            }
        }
        http::response<http::string_body> response{http::status::ok, request.version()};
        response.set(http::field::content_type, "application/json");
        response.body() = std::string(kCompanionAnswer);
        response.keep_alive(request.keep_alive());
        // Sets Content-Length from the body, so it has to come after the body is assigned.
        response.prepare_payload();
        http::write(stream, response, ec);
        if (ec || !response.keep_alive()) return;
    }
}

// Computes the pin from the certificate's public key structure in DER form, not from the whole
// certificate, so a certificate reissued for the same key keeps its pin. Only the first
// certificate in the file is read. An unreadable file or certificate gives an empty string.
std::string key_pin(const std::string& cert_file) {
    FILE* file = std::fopen(cert_file.c_str(), "r");
    if (!file) return {};
    X509* cert = PEM_read_X509(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    if (!cert) return {};
    unsigned char* der = nullptr;
    // With der null, OpenSSL allocates the output buffer, which this function must release with
    // OPENSSL_free. The key structure itself still belongs to cert and is not freed separately.
    const int length = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
    std::string pin;
    if (length > 0) pin = ws::public_key_pin({der, static_cast<std::size_t>(length)});
    OPENSSL_free(der);
    X509_free(cert);
    return pin;
}

int echo(int argc, char** argv) {
    const auto cert = option(argc, argv, "--cert");
    const auto key = option(argc, argv, "--key");
    if (!cert || !key) {
        std::fprintf(stderr, "echo needs --cert and --key\n");
        return 2;
    }
    ssl::context context(ssl::context::tls_server);
    context.use_certificate_chain_file(*cert);
    context.use_private_key_file(*key, ssl::context::pem);
    asio::io_context io;
    // Port 0 lets the kernel choose. This constructor binds and also listens, so the port printed
    // next can be connected to at once.
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    std::printf("%u %s\n", acceptor.local_endpoint().port(), key_pin(*cert).c_str());
    // Standard output is fully buffered when it is a pipe. Without the flush, a parent process
    // waiting for the port line would not see it, as this loop never ends.
    std::fflush(stdout);
    for (;;) {
        tcp::socket socket(io);
        beast::error_code ec;
        acceptor.accept(socket, ec);
        if (ec) continue;
        // The thread owns its socket by move, hence the mutable lambda. It borrows context, which
        // stays alive because echo does not return once it is accepting.
        std::thread([socket = std::move(socket), &context]() mutable {
            serve(std::move(socket), context);
        }).detach();
    }
}

// ---- the native client -----------------------------------------------------------------------------------

struct Plan {
    std::string url;
    std::optional<std::string> pin;
    // Name and value pairs handed to the connect call for the upgrade request.
    ws::UpgradeHeaders headers;
    // Payload bytes of each message, the same for the round trips and the rate.
    std::size_t size = 4096;
    int round_trips = 2000;
    int messages = 20000;
    // Most messages that may be sent but not yet echoed during the rate run. It must be at least
    // 1, or nothing would be sent and the wait for an echo would not end.
    int window = 16;
};

struct Result {
    // One entry per timed round trip, in the order measured; the warm-up is not included.
    std::vector<double> round_trips_ms;
    double rate = 0;
};

// The next text message; a ping, pong or binary message is passed over.
quarn::Async<quarn::expected<std::size_t, std::string>> next_text(quarn::common::ws::WebSocket& ws) {
    for (;;) {
        auto item = co_await ws.incoming().receive();
        // Failure comes in three forms: the incoming channel has ended, it delivered an error, or
        // the peer sent a Close frame. Each becomes an error text, so callers check only one
        // result.
        if (!item) co_return quarn::unexpected(std::string("the connection ended"));
        if (!*item) co_return quarn::unexpected((*item).error().message);
        if ((*item)->kind == FrameKind::Close) co_return quarn::unexpected(std::string("closed by the peer"));
        // Only the length is returned, so the caller can check an echo's size but not its content.
        if ((*item)->kind == FrameKind::Text) co_return (*item)->data.size();
    }
}

// Connects once and runs both measurements over that connection, the round trips first and then
// the rate. The first failure ends the run with its message and no partial result.
quarn::Async<quarn::expected<Result, std::string>> measure(Plan plan) {
    std::optional<ws::TlsConnector> connector;
    // For other URLs the connector stays empty, and the pin is not used.
    if (plan.url.starts_with("wss://")) {
        ws::TlsOptions tls;
        tls.pinned_key = plan.pin;
        tls.loopback_is_local = false;
        auto made = ws::tls_connector_for_url(plan.url, tls);
        if (!made) co_return quarn::unexpected(made.error());
        connector = std::move(*made);
    }
    ws::ConnectLimits limits;
    // A single attempt, so a refused connection is reported instead of being retried.
    limits.tcp_attempts = 1;
    auto executor = co_await asio::this_coro::executor;
    auto connected =
        co_await ws::connect_websocket(executor, plan.url, std::move(connector), limits, plan.headers);
    if (!connected) co_return quarn::unexpected(connected.error());
    auto ws = connected->socket;
    const quarn::common::ws::Bytes payload(plan.size, 'x');

    // One round trip: send, then wait for the echo and check its size. It captures locals by
    // reference, which is sound because each call is awaited here before measure goes on.
    auto one = [&]() -> quarn::Async<quarn::expected<void, std::string>> {
        if (auto sent = co_await ws->send(WsFrame::binary(payload)); !sent)
            co_return quarn::unexpected(sent.error());
        auto got = co_await next_text(*ws);
        if (!got) co_return quarn::unexpected(got.error());
        if (*got != plan.size) co_return quarn::unexpected("an echo of " + std::to_string(*got) + " bytes");
        co_return quarn::expected<void, std::string>{};
    };

    Result result;
    for (int i = 0; i < 200; ++i)  // warm-up
        if (auto done = co_await one(); !done) co_return quarn::unexpected(done.error());
    for (int i = 0; i < plan.round_trips; ++i) {
        const auto start = Clock::now();
        if (auto done = co_await one(); !done) co_return quarn::unexpected(done.error());
        result.round_trips_ms.push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }

    // The rate: `window` messages in flight, one more sent per echo.
    const auto start = Clock::now();
    int sent = 0;
    int received = 0;
    while (received < plan.messages) {
        // Sending has priority until the window is full. With a window of 16, the first 16 passes
        // send, the next receives one echo, and that leaves 15 in flight, so another is sent. Once
        // all messages are out, the remaining passes only drain echoes.
        if (sent < plan.messages && sent - received < plan.window) {
            if (auto ok = co_await ws->send(WsFrame::binary(payload)); !ok)
                co_return quarn::unexpected(ok.error());
            ++sent;
            continue;
        }
        auto got = co_await next_text(*ws);
        if (!got) co_return quarn::unexpected(got.error());
        ++received;
    }
    // The clock runs from before the first send to the last echo, so 20,000 messages in 2 seconds
    // give 10,000 per second.
    result.rate = plan.messages / std::chrono::duration<double>(Clock::now() - start).count();
    co_await ws->close();
    co_return result;
}

int client(int argc, char** argv) {
    Plan plan;
    auto url = option(argc, argv, "--url");
    if (!url) {
        std::fprintf(stderr, "measure needs --url\n");
        return 2;
    }
    plan.url = *url;
    plan.pin = option(argc, argv, "--pin");
    for (const auto& header : options(argc, argv, "--header")) {
        const auto colon = header.find(':');
        if (colon == std::string::npos) continue;
        std::string value = header.substr(colon + 1);
        while (!value.empty() && value.front() == ' ')
            value.erase(0, 1);
        plan.headers.emplace_back(header.substr(0, colon), value);
    }
    if (auto v = option(argc, argv, "--size")) plan.size = std::stoul(*v);
    if (auto v = option(argc, argv, "--round-trips")) plan.round_trips = std::stoi(*v);
    if (auto v = option(argc, argv, "--messages")) plan.messages = std::stoi(*v);
    if (auto v = option(argc, argv, "--window")) plan.window = std::stoi(*v);

    quarn::common::async::Runtime runtime(quarn::common::async::Runtime::Options{2, {}});
    // Blocks this thread until the coroutine finishes on the runtime, which is then shut down
    // before anything is printed.
    auto result = runtime.block_on(measure(plan));
    runtime.shutdown();
    // Errors go to standard error with status 1, and usage mistakes give 2, so standard output
    // carries nothing but the JSON line.
    if (!result) {
        std::fprintf(stderr, "measure: %s\n", result.error().c_str());
        return 1;
    }
    std::printf("{\"median_ms\":%.4f,\"p99_ms\":%.4f,\"rate\":%.1f}\n",
                quarn::bench::median(result->round_trips_ms),
                quarn::bench::percentile(result->round_trips_ms, 0.99), result->rate);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "echo") return echo(argc, argv);
    if (mode == "measure") return client(argc, argv);
    std::fprintf(stderr, "usage: live_ws_bench echo --cert PEM --key PEM | measure --url URL [...]\n");
    return 2;
}
