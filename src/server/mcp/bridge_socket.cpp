#include "server/mcp/bridge_socket.hpp"

#include <spdlog/spdlog.h>

#include <boost/asio/this_coro.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "common/async/channel.hpp"
#include "common/async/task.hpp"
#include "common/async/timer.hpp"
#include "common/logging.hpp"
#include "common/ws/websocket.hpp"

namespace quarn::server::mcp {

namespace json = boost::json;
using common::ws::FrameKind;
using common::ws::WebSocket;
using common::ws::WsFrame;

namespace {

std::shared_ptr<spdlog::logger> log() {
    static const auto logger = common::logger_for("quarn_server::mcp::bridge");
    return logger;
}

std::string frame_text(const WsFrame& frame) {
    return std::string(frame.data.begin(), frame.data.end());
}

// Drains the connection's queue into the socket; ends when the connection closes or a send fails.
Async<void> write_frames(std::shared_ptr<BridgeConnection> connection, std::shared_ptr<WebSocket> socket,
                         common::async::Receiver<char> wake) {
    for (;;) {
        while (auto frame = connection->next_frame(std::chrono::milliseconds(0))) {
            if (!co_await socket->send(WsFrame::text(*frame))) co_return;
        }
        if (connection->closed()) co_return;
        if (!co_await wake.receive()) co_return;
    }
}

// The first text frame, or nothing when the socket ends, fails, sends something else first or stays
// silent until the deadline. Control frames before it are passed over.
Async<std::optional<std::string>> first_text(WebSocket& socket, std::chrono::milliseconds wait) {
    const auto deadline = common::async::Clock::now() + wait;
    for (;;) {
        auto next = co_await common::async::with_deadline(deadline, socket.incoming().receive());
        if (!next || !*next || !**next) co_return std::nullopt;
        const WsFrame& frame = ***next;
        if (frame.kind == FrameKind::Ping || frame.kind == FrameKind::Pong) continue;
        if (frame.kind != FrameKind::Text) co_return std::nullopt;
        co_return frame_text(frame);
    }
}

}  // namespace

std::optional<std::string> read_hello(std::string_view text) {
    boost::system::error_code ec;
    const json::value hello = json::parse(text, ec);
    if (ec) return std::nullopt;
    const json::object* object = hello.if_object();
    if (!object) return std::nullopt;
    const json::value* type = object->if_contains("type");
    const json::value* addon = object->if_contains("addon");
    if (!type || !type->is_string() || type->get_string() != "hello" || !addon || !addon->is_string())
        return std::nullopt;
    return std::string(addon->get_string());
}

std::string welcome_text(std::string_view addon_id) {
    // Members in ascending key order.
    json::object welcome;
    welcome["addon"] = addon_id;
    welcome["server"] = "quarn-server " QUARN_SERVER_VERSION;
    welcome["service"] = "quarn-addon-bridge";
    welcome["type"] = "welcome";
    return json::serialize(welcome);
}

BridgeFrame handle_bridge_frame(AddonBridgeHub& hub, BridgeConnection& connection, std::string_view text) {
    boost::system::error_code ec;
    json::value frame = json::parse(text, ec);
    if (ec) {
        log()->warn("addon bridge: invalid JSON from '{}': {}", connection.addon_id(), ec.message());
        return BridgeFrame::InvalidJson;
    }
    const json::object* object = frame.if_object();
    const json::value* type = object ? object->if_contains("type") : nullptr;
    if (type && type->is_string() && type->get_string() == "response") {
        return hub.deliver_parsed(connection, std::move(frame)) == AddonBridgeHub::Reply::Delivered
                   ? BridgeFrame::Delivered
                   : BridgeFrame::Unmatched;
    }
    if (type && type->is_string() && type->get_string() == "ping") {
        json::object pong;
        const json::value* id = object->if_contains("id");
        pong["id"] = id ? *id : json::value(nullptr);
        pong["type"] = "pong";
        connection.send(json::serialize(pong));
        return BridgeFrame::Pong;
    }
    log()->debug("addon bridge: ignoring non-response frame from '{}': {}", connection.addon_id(), text);
    return BridgeFrame::Ignored;
}

Async<void> handle_socket(std::shared_ptr<WebSocket> socket) {
    return handle_socket(global_hub(), std::move(socket), kBridgeHelloWait);
}

Async<void> handle_socket(AddonBridgeHub& hub, std::shared_ptr<WebSocket> socket,
                          std::chrono::milliseconds hello_wait) {
    // Responses may be as large as the hub takes; a larger message ends the stream with 1009.
    socket->set_message_limit(kMaxBridgeReplyBytes);
    auto first = co_await first_text(*socket, hello_wait);
    if (!first) {
        co_await socket->close();
        co_return;
    }
    auto addon_id = read_hello(*first);
    if (!addon_id) {
        log()->warn("addon bridge: first frame was not a valid hello, closing");
        co_await socket->close();
        co_return;
    }

    auto connection = hub.register_daemon(*addon_id);
    if (!connection) {
        log()->warn("addon bridge: a daemon is already connected for '{}', closing", *addon_id);
        co_await socket->close();
        co_return;
    }
    auto [wake_tx, wake_rx] = common::async::make_channel<char>(1);
    connection->set_wakeup([wake = std::move(wake_tx)]() mutable { (void)wake.try_send('w'); });
    connection->send(welcome_text(*addon_id));
    // On the stream's own strand the writer's sends need no hop.
    boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
    if (auto own = socket->executor()) executor = *own;
    auto writer = common::async::spawn(executor, write_frames(connection, socket, std::move(wake_rx)));

    for (;;) {
        auto next = co_await socket->incoming().receive();
        if (!next || !*next) break;
        const WsFrame& frame = **next;
        if (frame.kind == FrameKind::Close) break;
        if (frame.kind != FrameKind::Text) continue;
        handle_bridge_frame(hub, *connection, frame_text(frame));
    }

    hub.unregister(connection);
    writer.abort();
    (void)co_await writer.join();
    connection->set_wakeup({});
    co_await socket->close();
}

}  // namespace quarn::server::mcp
