#pragma once
// Helpers of the connection tests: an in-memory WebSocket whose far end the test plays, a runtime to
// drive coroutines, a configuration in a temporary folder, and the client side of the handshake.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include "common/async/async.hpp"
#include "common/async/channel.hpp"
#include "common/async/interrupt.hpp"
#include "common/async/runtime.hpp"
#include "common/async/timer.hpp"
#include "common/login_challenge.hpp"
#include "common/test_process.hpp"
#include "core/crypto/message_crypto.hpp"
#include "core/protocol/messages.hpp"
#include "server/config/store.hpp"
#include "server/connection/codec.hpp"
#include "server/connection/connection.hpp"
#include "server/connection/limits.hpp"
#include "server/connection/registry.hpp"
#include "server/connection/websocket.hpp"

namespace quarn::test {

namespace conn = quarn::server::connection;
namespace proto = quarn::core::protocol;
namespace async = quarn::common::async;

// The server's end of an in-memory WebSocket; the test pushes what the peer sends and reads what the
// server sent.
class MemorySocket final : public conn::WebSocket {
public:
    explicit MemorySocket(server::runtime::PeerAddress peer = {"192.0.2.7", 40000, false})
        : peer_(std::move(peer)) {
        auto [to_server, incoming] = async::make_channel<conn::WsRead>(64);
        auto [sent, from_server] = async::make_unbounded_channel<conn::WsFrame>();
        aborted_stream_ = to_server;
        to_server_ = std::move(to_server);
        incoming_ = std::move(incoming);
        sent_ = std::move(sent);
        from_server_ = std::move(from_server);
    }

    const server::runtime::PeerAddress& peer() const override { return peer_; }
    std::optional<server::runtime::PeerAddress> local() const override { return std::nullopt; }
    async::Receiver<conn::WsRead>& incoming() override { return incoming_; }
    Async<expected<void, std::string>> send(conn::WsFrame frame) override {
        if (stalled_) {
            ++stalled_sends_;
            (void)co_await resumed_.second.receive(aborted_);
        }
        if (closed || !sent_.send(std::move(frame))) co_return unexpected(std::string("peer gone"));
        co_return expected<void, std::string>{};
    }
    Async<void> close() override {
        closed = true;
        co_return;
    }
    // As a closed socket does: a stalled send fails and the received stream ends.
    void abort() override {
        closed = true;
        aborted_.trigger();
        std::lock_guard lock(stream_mutex_);
        if (aborted_stream_)
            (void)aborted_stream_->try_send(
                conn::WsRead(unexpected(conn::WsReadError{conn::WsReadError::Kind::PeerGone, "aborted"})));
    }

    // ---- the peer's side ----
    // The peer stops reading: every later send waits until the socket is aborted or, once, until
    // resume_reading().
    void stop_reading() { stalled_ = true; }
    void resume_reading() {
        stalled_ = false;
        (void)resumed_.first.send(1);
    }
    // How many sends have waited for the peer to read.
    std::size_t stalled_sends() const { return stalled_sends_; }
    Async<void> push(conn::WsFrame frame) { (void)co_await to_server_.send(conn::WsRead(std::move(frame))); }
    void end_stream() {
        std::lock_guard lock(stream_mutex_);
        to_server_ = {};
        aborted_stream_.reset();
    }
    // The next frame the server sent, or nothing within a second.
    Async<std::optional<conn::WsFrame>> next_sent() {
        auto got = co_await async::with_timeout(std::chrono::seconds(5), from_server_.receive());
        if (!got) co_return std::nullopt;
        co_return std::move(*got);
    }
    // Frames the server sent that the peer has not read yet.
    std::size_t unread() const { return from_server_.size(); }
    std::optional<conn::WsFrame> try_sent() {
        auto got = from_server_.try_receive();
        if (!got) return std::nullopt;
        return std::move(*got);
    }

    std::atomic<bool> closed{false};

private:
    server::runtime::PeerAddress peer_;
    async::Sender<conn::WsRead> to_server_;
    async::Receiver<conn::WsRead> incoming_;
    async::UnboundedSender<conn::WsFrame> sent_;
    async::Receiver<conn::WsFrame> from_server_;
    std::atomic<bool> stalled_{false};
    std::atomic<std::size_t> stalled_sends_{0};
    async::Interrupt aborted_;
    std::mutex stream_mutex_;
    std::optional<async::Sender<conn::WsRead>>
        aborted_stream_;  // a second feed of the received stream, for abort()
    // A receive that resume_reading() or the abort ends.
    std::pair<async::UnboundedSender<int>, async::Receiver<int>> resumed_ =
        async::make_unbounded_channel<int>();
};

inline std::shared_ptr<server::config::ConfigManager> config_in(const std::filesystem::path& folder,
                                                                const std::string& server_json) {
    const auto path = folder / "server.json";
    std::ofstream(path) << server_json;
    auto manager = server::config::ConfigManager::load_from_path_blocking(path);
    if (!manager) throw std::runtime_error("configuration did not load");
    return *manager;
}

inline const std::string kSecret = "correct-horse-42";

// A connection's services over a configuration with the test secret and no trusted local peers.
struct ConnectionFixture {
    TempDir folder;
    async::Runtime runtime{async::Runtime::Options{2, {}}};
    conn::ConnectionServices services;

    ConnectionFixture() {
        services.config =
            config_in(folder.path(), R"({"server":{"secret_key":")" + kSecret +
                                         R"(","trust_local_peers":false,"log_to_file":false}})");
        services.registry = std::make_shared<conn::ConnectionRegistry>();
    }
    std::shared_ptr<conn::Connection> make(server::runtime::PeerAddress peer = {"192.0.2.7", 40000, false}) {
        return std::make_shared<conn::Connection>(std::move(peer), services);
    }
};

// The client side of the handshake over a MemorySocket: Hello, the proof, Noise as initiator and the
// encrypted HelloAck. Returns the client's encryption state and the HelloAck, or the Error the server sent.
struct ClientHandshake {
    std::shared_ptr<conn::SharedCrypto> crypto;
    std::optional<proto::HelloAck> ack;
    std::optional<proto::Error> refused;
};

inline proto::Message parse(const conn::WsFrame& frame) {
    auto message = proto::Message::deserialize(frame.data);
    if (!message) throw std::runtime_error(message.error().message);
    return std::move(*message);
}

inline Async<ClientHandshake> client_handshake(MemorySocket& socket, proto::Hello hello,
                                               std::string secret = kSecret) {
    ClientHandshake out;
    proto::Message hello_message = std::move(hello);
    auto hello_frame = conn::WsFrame::text(*hello_message.to_text());
    co_await socket.push(std::move(hello_frame));
    auto challenge_frame = co_await socket.next_sent();
    if (!challenge_frame) co_return out;
    auto challenge = parse(*challenge_frame);
    if (auto* error = challenge.get_if<proto::Error>()) {
        out.refused = *error;
        co_return out;
    }
    const auto& auth = challenge.get<proto::AuthChallenge>();
    if (auth.nonce) {
        proto::Message response =
            proto::AuthResponse{common::secret_key_challenge_response(secret, *auth.nonce)};
        auto response_frame = conn::WsFrame::text(*response.to_text());
        co_await socket.push(std::move(response_frame));
    }
    auto noise = core::crypto::MessageCryptoHandshake::initiator();
    auto first = conn::WsFrame::binary(*noise->write_frame());
    co_await socket.push(std::move(first));
    auto second = co_await socket.next_sent();
    if (!second) co_return out;
    if (second->kind == conn::FrameKind::Text) {
        out.refused = parse(*second).get<proto::Error>();
        co_return out;
    }
    if (!noise->read_frame(second->data)) co_return out;
    auto third = conn::WsFrame::binary(*noise->write_frame());
    co_await socket.push(std::move(third));
    out.crypto = std::make_shared<conn::SharedCrypto>(*std::move(*noise).into_transport());
    auto ack_frame = co_await socket.next_sent();
    if (!ack_frame) co_return out;
    proto::TransportBinaryFrameDecoder decoder;
    auto ack = conn::decode_websocket_binary_frame(ack_frame->data, out.crypto, decoder);
    if (ack && *ack) out.ack = (*ack)->get<proto::HelloAck>();
    co_return out;
}

inline proto::Hello hello_of(core::ConnectionKind kind, std::optional<std::string> token = std::nullopt) {
    proto::Hello hello;
    hello.protocol_version = 10;
    hello.client_version = "1.0.0";
    hello.supports_message_encryption = true;
    hello.connection_kind = kind;
    hello.auth_token = std::move(token);
    return hello;
}

}  // namespace quarn::test
