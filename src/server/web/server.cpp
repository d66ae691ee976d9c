// The one translation unit of the configuration port that includes Beast: Beast's parser reads the
// head and body, its serializer writes the answer.

#include "server/web/server.hpp"

#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cstring>

#include "common/async/async.hpp"
#include "common/async/runtime.hpp"
#include "common/async/task.hpp"
#include "common/async/timer.hpp"
#include "server/runtime/env.hpp"
#include "server/runtime/net_asio.hpp"
#include "server/runtime/services.hpp"
#include "server/runtime/tcp_socket.hpp"
#include "server/voice/supervisor.hpp"
#include "server/web/access.hpp"
#include "server/web/http_head_beast.hpp"
#include "server/web/http_rules.hpp"
#include "server/web/live_ws.hpp"

namespace quarn::server::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;
using tcp = asio::ip::tcp;

struct ConfigHttpServer::Pending {
    void set_task(common::async::TaskHandle<void> handle) {
        std::lock_guard lock(mutex);
        if (evicted) handle.abort();
        task = std::move(handle);
    }
    void evict() {
        std::lock_guard lock(mutex);
        evicted = true;
        if (task) task->abort();
    }

    std::mutex mutex;
    std::optional<common::async::TaskHandle<void>> task;
    bool evicted = false;
    bool listed = true;  // guarded by the server's mutex
};

namespace {

tcp protocol_of(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
        address.ss_family == AF_INET6)
        return tcp::v6();
    return tcp::v4();
}

class Connection {
public:
    Connection(beast::tcp_stream& stream, const ServerLimits& limits, std::string peer)
        : stream_(stream), limits_(limits), peer_(std::move(peer)) {}

    // Writes the whole response, each write bounded by the progress time-out.
    Async<bool> write(const HttpResponse& response) {
        http::response<http::string_body> message;
        message.version(11);
        message.result(response.status);
        message.reason(response.reason);
        message.set(http::field::content_type, response.content_type);
        message.set(http::field::content_length, std::to_string(response.body.size()));
        message.set(http::field::connection, "close");
        for (const auto& [name, value] : response.headers)
            message.insert(name, value);
        message.body() = response.body;
        http::serializer<false, http::string_body> serializer(message);
        while (!serializer.is_done()) {
            stream_.expires_after(limits_.io_timeout);
            auto [ec, written] =
                co_await http::async_write_some(stream_, serializer, asio::as_tuple(asio::use_awaitable));
            if (ec) {
                runtime::server_log()->error("Config server request failed for {}: {}", peer_, ec.message());
                co_return false;
            }
        }
        co_return true;
    }

    // Shuts the write side; bytes the client still sends are read and dropped for a moment, so that
    // closing with unread data does not reset the connection before the client has read the answer.
    Async<void> finish(bool drain) {
        error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
        if (drain || stream_.socket().available(ec) > 0) {
            std::array<char, 4096> sink{};
            std::size_t dropped = 0;
            stream_.expires_after(std::chrono::seconds(1));
            while (dropped < (1u << 20)) {
                auto [read_ec, n] =
                    co_await stream_.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
                if (read_ec) break;
                dropped += n;
            }
        }
        stream_.close();
    }

private:
    beast::tcp_stream& stream_;
    const ServerLimits& limits_;
    std::string peer_;
};

}  // namespace

ConfigHttpServer::ConfigHttpServer(WebHandles handles, ServerLimits limits)
    : handles_(std::move(handles)), limits_(limits) {}

ConfigHttpServer::~ConfigHttpServer() = default;

std::size_t ConfigHttpServer::unauthenticated_count() const {
    std::lock_guard lock(mutex_);
    return pending_.size();
}

std::shared_ptr<ConfigHttpServer::Pending> ConfigHttpServer::admit() {
    auto pending = std::make_shared<Pending>();
    std::shared_ptr<Pending> victim;
    {
        std::lock_guard lock(mutex_);
        pending_.push_back(pending);
        if (pending_.size() > limits_.max_unauthenticated) {
            victim = std::move(pending_.front());
            pending_.pop_front();
            victim->listed = false;
        }
    }
    if (victim) victim->evict();
    return pending;
}

void ConfigHttpServer::authenticated(const std::shared_ptr<Pending>& pending) {
    std::lock_guard lock(mutex_);
    if (!pending->listed) return;
    pending->listed = false;
    pending_.remove(pending);
}

Async<expected<void, std::string>> ConfigHttpServer::serve(runtime::BoundListener listener) {
    const auto executor = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(executor);
    error_code ec;
    acceptor.assign(protocol_of(listener.fd), listener.fd, ec);
    if (ec) {
        ::close(listener.fd);
        co_return unexpected(listener.address + ": " + ec.message());
    }
    // Connections run on the runtime's own executor (each on a strand of its own), not on this loop's.
    auto* runtime = common::async::Runtime::current();
    const asio::any_io_executor connections = runtime ? runtime->executor() : executor;
    auto self = shared_from_this();
    unsigned consecutive_errors = 0;
    unsigned accepted_in_a_row = 0;
    for (;;) {
        auto [accept_ec, socket] =
            co_await acceptor.async_accept(connections, asio::as_tuple(asio::use_awaitable));
        if (accept_ec == asio::error::operation_aborted) co_return expected<void, std::string>{};
        if (accept_ec) {
            runtime::server_log()->error("Config server accept error: {}", accept_ec.message());
            co_await common::async::sleep_for(runtime::accept_backoff(++consecutive_errors));
            continue;
        }
        consecutive_errors = 0;
        error_code release_ec;
        const int fd = socket.release(release_ec);
        if (release_ec) continue;
        runtime::set_close_on_exec(fd);
        auto pending = admit();
        auto body = [self, fd, pending]() -> Async<void> { co_await self->handle_connection(fd, pending); };
        pending->set_task(common::async::spawn(connections, std::move(body)));
        if (++accepted_in_a_row % 64 == 0) co_await asio::post(executor, asio::use_awaitable);
    }
}

Async<void> ConfigHttpServer::handle_connection(int fd, std::shared_ptr<Pending> pending) {
    struct Leave {
        ConfigHttpServer& server;
        const std::shared_ptr<Pending>& pending;
        ~Leave() { server.authenticated(pending); }
    } leave{*this, pending};

    beast::tcp_stream stream(co_await asio::this_coro::executor);
    error_code ec;
    stream.socket().assign(protocol_of(fd), fd, ec);
    if (ec) {
        ::close(fd);
        co_return;
    }
    const auto remote = stream.socket().remote_endpoint(ec);
    std::string peer = ec ? std::string("unknown peer") : runtime::peer_address_of(remote).to_string();
    Connection connection(stream, limits_, peer);

    // ---- The head ----
    beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(limits_.header_limit));
    parser.body_limit(boost::none);
    stream.expires_after(limits_.head_timeout);
    auto [read_ec, head_size] =
        co_await http::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    auto refuse = [&](std::string text) -> Async<void> {
        // A refused head is answered, and the connection closed without the shutdown step.
        const HttpResponse answer = HttpResponse::text(400, "Bad Request", std::move(text));
        co_await connection.write(answer);
        stream.close();
    };
    if (read_ec) {
        if (auto text = head_error_text(read_ec)) co_await refuse(*text);
        co_return;
    }

    auto parsed = read_head(parser, head_size);
    if (!parsed) co_return co_await refuse(parsed.error());
    HttpRequest& request = parsed->request;
    const std::uint64_t content_length = parsed->content_length;

    // ---- Access ----
    const std::string_view path = normalized_path(request.target);
    const bool health = request.method == "GET" && path == "/api/health" && !request.websocket;
    if (!health) {
        if (request.method == "GET" && (path == "/" || path == "/index.html")) {
            if (auto ticket = query_param(request.target, "ticket")) {
                if (auto session = settings_access().exchange_grant(*ticket)) {
                    authenticated(pending);
                    const HttpResponse answer = ticket_response(request, *session);
                    if (co_await connection.write(answer)) co_await connection.finish(content_length > 0);
                    co_return;
                }
            }
        }
        if (!settings_access().has_valid_cookie(request.header("cookie"))) {
            // A browser at the start page learns how to sign in; anything else gets nothing.
            if (request.method == "GET" && !request.websocket && (path == "/" || path == "/index.html")) {
                if (co_await connection.write(sign_in_page())) co_await connection.finish(content_length > 0);
                co_return;
            }
            co_await connection.finish(false);
            co_return;
        }
        authenticated(pending);
        if ((request.websocket || is_state_changing(request.method)) && !passes_cross_site_guard(request)) {
            const HttpResponse answer = HttpResponse::text(403, "Forbidden", "Cross-site request rejected");
            if (co_await connection.write(answer)) co_await connection.finish(content_length > 0);
            co_return;
        }
    }

    // ---- Dispatch ----
    if (request.websocket && path == live_ws::kLivePath && !health) {
        std::shared_ptr<voice::AsrSupervisor> supervisor;
        if (handles_.context)
            supervisor = std::dynamic_pointer_cast<voice::AsrSupervisor>(handles_.context->speech);
        stream.expires_never();
        co_await live_ws::handle_upgrade(stream.release_socket(), request, std::move(supervisor),
                                         live_ws::LiveLimits::from_environment());
        co_return;
    }
    RouteMatch match = match_route(request.method, path);
    if (request.websocket) match = match_route("", path);  // only live transcription is a WebSocket endpoint
    if (content_length > match.route->max_body)
        co_return co_await refuse("request body exceeds maximum allowed size");
    bool body_read = content_length == 0;
    if (!health) {
        while (!parser.is_done()) {
            stream.expires_after(limits_.io_timeout);
            auto [body_ec, n] =
                co_await http::async_read_some(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
            if (body_ec == http::error::need_buffer) continue;
            if (body_ec == http::error::end_of_stream || body_ec == http::error::partial_message ||
                body_ec == asio::error::eof)
                co_return co_await refuse("request body truncated");
            if (body_ec) {
                stream.close();
                co_return;
            }
        }
        request.body = std::move(parser.get().body());
        body_read = true;
    }
    auto result = co_await run_route(match, request, handles_);
    const HttpResponse response = result ? std::move(*result) : error_response(result.error());
    if (co_await connection.write(response)) co_await connection.finish(!body_read);
}

}  // namespace quarn::server::web
