#include "app/app_state/client_connection.hpp"

#include "client/connection/streaming_client.hpp"
#include "transport/body.hpp"

namespace quarn::app::app_state {
namespace {

class StreamingClientConnection final : public ClientConnection {
public:
    explicit StreamingClientConnection(client::connection::StreamingClient client)
        : client_(std::move(client)) {}

    expected<void, std::string> send_message(core::protocol::Message message) override {
        return client_.send_message(std::move(message));
    }
    boost::asio::awaitable<expected<void, std::string>> send_request_with_body(
        core::protocol::Message message, std::vector<std::uint8_t> body) override {
        co_return co_await client_.send_request_with_body(std::move(message),
                                                          transport::OutboundBody::from_vec(std::move(body)));
    }
    boost::asio::awaitable<expected<void, std::string>> send_request_with_source(
        core::protocol::Message message, transport::OutboundBody body) override {
        co_return co_await client_.send_request_with_body(std::move(message), std::move(body));
    }
    boost::asio::awaitable<expected<void, std::string>> send_request_with_stream(
        core::protocol::Message message, ResponseBodySink sink) override {
        auto stream = std::make_shared<client::connection::StreamSink>(
            [sink = std::move(sink)](client::connection::StreamEvent event) {
                if (auto* chunk = std::get_if<client::connection::stream_event::Chunk>(&event))
                    return sink(chunk->bytes);
                return true;
            });
        co_return co_await client_.send_request_with_stream(std::move(message), std::move(stream));
    }
    boost::asio::awaitable<expected<void, std::string>> start_terminal_session(core::SessionId session,
                                                                               std::uint16_t rows,
                                                                               std::uint16_t cols) override {
        co_return co_await client_.start_terminal_session(session, rows, cols);
    }
    boost::asio::awaitable<void> end_terminal_session(core::SessionId session) override {
        co_await client_.end_terminal_session(session);
    }
    boost::asio::awaitable<expected<void, std::string>> start_debug_session(
        core::SessionId session) override {
        co_return co_await client_.start_debug_session(session);
    }
    boost::asio::awaitable<void> end_debug_session(core::SessionId session) override {
        co_await client_.end_debug_session(session);
    }
    void close_all_terminal_sessions() override { client_.close_all_terminal_sessions(); }
    bool is_active() const override { return client_.is_active(); }
    std::optional<std::string> server_id() const override { return client_.server_id(); }
    std::optional<std::string> server_key() const override { return client_.server_key(); }

private:
    client::connection::StreamingClient client_;
};

}  // namespace

boost::asio::awaitable<expected<void, std::string>> ClientConnection::send_request_with_body(
    core::protocol::Message, std::vector<std::uint8_t>) {
    co_return unexpected<std::string>("this connection carries no request bodies");
}

boost::asio::awaitable<expected<void, std::string>> ClientConnection::send_request_with_source(
    core::protocol::Message, transport::OutboundBody) {
    co_return unexpected<std::string>("this connection carries no request bodies");
}

boost::asio::awaitable<expected<void, std::string>> ClientConnection::send_request_with_stream(
    core::protocol::Message, ResponseBodySink) {
    co_return unexpected<std::string>("this connection carries no response streams");
}

std::shared_ptr<ClientConnection> wrap_streaming_client(const client::connection::StreamingClient& client) {
    return std::make_shared<StreamingClientConnection>(client);
}

}  // namespace quarn::app::app_state
