#include "app/ipc/listener.hpp"

#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <string>
#include <utility>

#include "common/async/channel.hpp"
#include "common/async/runtime.hpp"
#include "common/async/timer.hpp"
#include "common/instance_ipc.hpp"
#include "core/utf8.hpp"

namespace quarn::app::ipc_listener {

namespace {

namespace asio = boost::asio;
namespace ipc = common::ipc;
using Local = asio::local::stream_protocol;
using app_state::AppMessage;
using app_state::IpcOpenAck;
using app_state::IpcStateSnapshot;
using app_state::ReplySender;
using common::async::Clock;

constexpr std::string_view kNoAnswer = "UI thread did not answer in time";

struct Context {
    ui::Sender<app_state::AppMessage> sender;
    std::uint32_t pid = 0;
    Limits limits;
};

// Posts the request built around a fresh reply channel and waits for the UI thread's answer.
template <class T, class Make>
asio::awaitable<std::optional<T>> ask_ui(const Context& context, Make make) {
    // No structured bindings in these coroutines: GCC 12 may destroy their objects twice.
    auto channel = common::async::make_channel<T>(1);
    auto answer = std::move(channel.second);
    if (!context.sender.send(make(std::move(channel.first))))
        co_return std::nullopt;  // the UI thread is gone
    auto got = co_await common::async::with_timeout(context.limits.ui_answer, answer.receive());
    if (!got || !*got) co_return std::nullopt;
    co_return std::move(**got);
}

asio::awaitable<ipc::IpcServerMessage> answer(const Context& context, ipc::IpcClientMessage request) {
    if (auto* hello = std::get_if<ipc::Hello>(&request)) {
        if (hello->proto != ipc::kProtocolVersion)
            co_return ipc::ReplyErr{"protocol version mismatch: " + std::to_string(hello->proto)};
        co_return ipc::HelloOk{ipc::kProtocolVersion, context.pid};
    }
    if (std::holds_alternative<ipc::Query>(request)) {
        auto state = co_await ask_ui<IpcStateSnapshot>(context, [](ReplySender<IpcStateSnapshot> reply) {
            return AppMessage(AppMessage::IpcQuery{std::move(reply)});
        });
        if (!state) co_return ipc::ReplyErr{std::string(kNoAnswer)};
        co_return ipc::InstanceState{state->connected, state->is_local, state->windows};
    }
    if (auto* open = std::get_if<ipc::OpenTerminal>(&request)) {
        auto ack = co_await ask_ui<IpcOpenAck>(context, [&](ReplySender<IpcOpenAck> reply) {
            return AppMessage(AppMessage::IpcOpenTerminal{std::move(open->cwd), std::move(open->file),
                                                          std::move(open->envs), std::move(reply)});
        });
        if (!ack) co_return ipc::ReplyErr{std::string(kNoAnswer)};
        if (!ack->accepted) co_return ipc::ReplyErr{ack->reason};
        co_return ipc::ReplyOk{};
    }
    auto done = co_await ask_ui<std::monostate>(context, [](ReplySender<std::monostate> reply) {
        return AppMessage(AppMessage::IpcActivate{std::move(reply)});
    });
    if (!done) co_return ipc::ReplyErr{std::string(kNoAnswer)};
    co_return ipc::ReplyOk{};
}

// Writes one reply line within the connection's deadline; false when the session must end.
asio::awaitable<bool> write_reply(Local::socket& socket, const ipc::IpcServerMessage& reply,
                                  Clock::time_point deadline) {
    const std::string line = ipc::to_json(reply) + "\n";
    auto written = co_await common::async::with_deadline(
        deadline, asio::async_write(socket, asio::buffer(line), asio::as_tuple(asio::use_awaitable)));
    if (!written) {
        spdlog::debug("instance IPC session ended: deadline has elapsed while writing");
        co_return false;
    }
    if (const auto error = std::get<0>(*written)) {
        spdlog::debug("instance IPC session ended: {}", error.message());
        co_return false;
    }
    co_return true;
}

asio::awaitable<void> handle_connection(Local::socket socket, Context context) {
    // One deadline bounds the whole connection; it is not renewed per request.
    const auto deadline = Clock::now() + context.limits.connection;
    std::string buffer;
    for (;;) {
        std::optional<std::string> line;
        while (!(line = ipc::take_line(buffer))) {
            if (buffer.size() > ipc::kMaxLineBytes) break;
            char chunk[4096];
            auto read = co_await common::async::with_deadline(
                deadline, socket.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable)));
            if (!read) {
                spdlog::debug("instance IPC session ended: deadline has elapsed");
                co_return;
            }
            const auto error = std::get<0>(*read);
            if (error == asio::error::eof) co_return;
            if (error) {
                spdlog::debug("instance IPC session ended: {}", error.message());
                co_return;
            }
            buffer.append(chunk, std::get<1>(*read));
        }
        if (!line || line->size() > ipc::kMaxLineBytes) {
            // Named, not a temporary of the co_await expression: GCC 12 destroys those twice.
            const ipc::IpcServerMessage refusal = ipc::ReplyErr{"bad request: line too long"};
            co_await write_reply(socket, refusal, deadline);
            co_return;
        }
        if (!core::valid_utf8(*line)) {
            spdlog::debug("instance IPC session ended: request is not valid UTF-8");
            co_return;
        }
        auto request = ipc::parse_client_message(*line);
        // Kept out of a conditional expression: GCC 12 destroys a co_await's temporaries there twice.
        ipc::IpcServerMessage reply = ipc::ReplyErr{};
        if (request) {
            reply = co_await answer(context, std::move(*request));
        } else {
            reply = ipc::ReplyErr{"bad request: " + request.error()};
        }
        if (!co_await write_reply(socket, reply, deadline)) co_return;
    }
}

asio::awaitable<void> serve(common::async::Runtime& runtime, std::shared_ptr<Local::acceptor> acceptor,
                            Context context) {
    const auto me = static_cast<std::uint32_t>(::getuid());
    for (;;) {
        auto accepted = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
        const auto error = std::get<0>(accepted);
        auto& socket = std::get<1>(accepted);
        if (error) {
            // Cancelled: the process is ending.
            if (error != asio::error::operation_aborted)
                spdlog::warn("Instance IPC listener stopped: {}", error.message());
            co_return;
        }
        // The socket can carry a shell's environment and open terminals: only this user may use it.
        if (const auto uid = ipc::peer_uid(socket.native_handle()); uid != me) {
            spdlog::warn("Instance IPC: refused a connection from uid={}",
                         uid ? std::to_string(*uid) : "unknown");
            continue;
        }
        (void)runtime.spawn(handle_connection(std::move(socket), context));
    }
}

}  // namespace

void spawn_at(common::async::Runtime& runtime, ui::Sender<app_state::AppMessage> sender, std::uint32_t pid,
              std::filesystem::path socket, Limits limits) {
    // A socket left by an earlier process with the same id.
    ::unlink(socket.c_str());
    auto acceptor = std::make_shared<Local::acceptor>(runtime.executor());
    boost::system::error_code error;
    acceptor->open(Local(), error);
    if (!error) acceptor->bind(Local::endpoint(socket.string()), error);
    if (!error && ::chmod(socket.c_str(), 0600) != 0) error.assign(errno, boost::system::system_category());
    if (!error) acceptor->listen(asio::socket_base::max_listen_connections, error);
    if (error) {
        spdlog::warn("Instance IPC listener stopped: {}", error.message());
        return;
    }
    spdlog::info("Instance IPC listening socket={}", socket.string());
    (void)runtime.spawn(serve(runtime, std::move(acceptor), Context{std::move(sender), pid, limits}));
}

void spawn(common::async::Runtime& runtime, ui::Sender<app_state::AppMessage> sender, std::uint32_t pid) {
    auto socket = common::ipc::endpoint_for_pid(pid);
    if (!socket) {
        spdlog::warn("Instance IPC listener stopped: {}", socket.error());
        return;
    }
    spawn_at(runtime, std::move(sender), pid, std::move(*socket));
}

}  // namespace quarn::app::ipc_listener
