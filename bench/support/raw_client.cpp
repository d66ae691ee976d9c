#include "support/raw_client.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fstream>
#include <random>
#include <span>
#include <stdexcept>

#include "common/login_challenge.hpp"
#include "core/crypto/message_crypto.hpp"
#include "core/protocol/chunk.hpp"

extern char** environ;

namespace quarn::bench::raw {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace crypto = quarn::core::crypto;

std::uint16_t free_port() {
    asio::io_context io;
    for (int attempt = 0; attempt < 50; ++attempt) {
        tcp::acceptor v4(io, tcp::endpoint(tcp::v4(), 0));
        const auto port = v4.local_endpoint().port();
        boost::system::error_code ec;
        tcp::acceptor v6(io);
        v6.open(tcp::v6(), ec);
        if (!ec) v6.set_option(asio::ip::v6_only(true), ec);
        if (!ec) v6.bind(tcp::endpoint(tcp::v6(), port), ec);
        if (!ec) return port;
    }
    throw std::runtime_error("no free port");
}

std::string random_secret() {
    std::random_device device;
    std::string secret;
    for (int i = 0; i < 16; ++i)
        secret += static_cast<char>('a' + device() % 26);
    return secret;
}

ServerProcess::ServerProcess(const std::string& program, const fs::path& dir,
                             std::vector<std::string> extra_env, const std::string& server_fields,
                             const std::string& settings)
    : home_(dir / "home"), log_(dir / "server.log"), secret_(random_secret()), port_(free_port()) {
    fs::create_directories(home_ / ".ostrelterminal");
    fs::permissions(home_, fs::perms::owner_all, fs::perm_options::replace);
    std::ofstream(home_ / ".ostrelterminal" / "server.json")
        << R"({"server": {"secret_key": ")" << secret_
        << R"(", "trust_local_peers": false, "log_to_file": false)"
        << (server_fields.empty() ? "" : ", " + server_fields) << "}"
        << (settings.empty() ? "" : ", " + settings) << "}";
    const auto log = log_.string();

    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string_view entry(*e);
        const auto name = entry.substr(0, entry.find('='));
        static const std::vector<std::string_view> dropped = {"HOME",
                                                              "PORT",
                                                              "CONFIG_PORT",
                                                              "TERMINAL_SERVER_CONFIG_FILE",
                                                              "TLS_CERT_FILE",
                                                              "TLS_KEY_FILE",
                                                              "USERPROFILE",
                                                              "DISPLAY",
                                                              "WAYLAND_DISPLAY",
                                                              "QUARN_LATENCY_LOG",
                                                              "SHELL",
                                                              "SPDLOG_LEVEL"};
        if (std::find(dropped.begin(), dropped.end(), name) == dropped.end()) env.emplace_back(entry);
    }
    env.push_back("HOME=" + home_.string());
    env.push_back("PORT=" + std::to_string(port_));
    env.push_back("CONFIG_PORT=" + std::to_string(free_port()));
    env.push_back("SHELL=/bin/sh");
    env.push_back("SPDLOG_LEVEL=info");
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> envp;
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string path = program;
    char* argv[] = {path.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const int spawned = posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) throw std::runtime_error("cannot start " + program);

    const std::string ready = "Server listening on 0.0.0.0:" + std::to_string(port_);
    const auto deadline = Clock::now() + 30s;
    for (;;) {
        std::ifstream in(log);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (text.find(ready) != std::string::npos) break;
        if (Clock::now() > deadline || waitpid(pid_, nullptr, WNOHANG) == pid_)
            throw std::runtime_error("quarn-server did not start:\n" + text);
        std::this_thread::sleep_for(20ms);
    }
}
ServerProcess::~ServerProcess() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
}

// ---- the client ----------------------------------------------------------------------------------------

using WsStream = websocket::stream<ssl::stream<tcp::socket>>;

struct Client::Connection {
    Connection(asio::any_io_executor executor, ssl::context& tls) : ws(executor, tls) {}

    static proto::Message parse_json(std::span<const std::uint8_t> bytes) {
        auto message = proto::Message::deserialize(bytes);
        if (!message) throw std::runtime_error(message.error().message);
        return std::move(*message);
    }
    static std::string text_of(const std::vector<std::uint8_t>& bytes) {
        return {bytes.begin(), bytes.end()};
    }

    // The next frame, in the read buffer until the next read.
    awaitable<std::span<const std::uint8_t>> read_frame_view() {
        buffer.clear();
        co_await ws.async_read(buffer, use_awaitable);
        const auto data = buffer.cdata();
        co_return std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(data.data()), data.size());
    }
    awaitable<std::vector<std::uint8_t>> read_frame() {
        const auto view = co_await read_frame_view();
        co_return std::vector<std::uint8_t>(view.begin(), view.end());
    }
    awaitable<proto::Message> read_plain_json() {
        auto frame = co_await read_frame();
        co_return parse_json(frame);
    }
    awaitable<void> send_text(std::string text) {
        ws.text(true);
        co_await ws.async_write(asio::buffer(text), use_awaitable);
    }
    awaitable<void> send_binary(std::vector<std::uint8_t> bytes) {
        ws.binary(true);
        co_await ws.async_write(asio::buffer(bytes), use_awaitable);
    }

    WsStream ws;
    bool binary = false;
    std::optional<crypto::MessageCrypto> crypto;
    proto::TransportBinaryFrameDecoder decoder;
    beast::flat_buffer buffer;
};

Client::Client(std::unique_ptr<Connection> connection) : connection_(std::move(connection)) {}
Client::~Client() = default;

awaitable<std::unique_ptr<Client>> Client::connect(ssl::context& tls, std::uint16_t port, std::string secret,
                                                   proto::Hello hello) {
    auto executor = co_await asio::this_coro::executor;
    std::unique_ptr<Client> client(new Client(std::make_unique<Connection>(executor, tls)));
    auto& c = *client->connection_;
    auto& socket = beast::get_lowest_layer(c.ws);
    co_await socket.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), use_awaitable);
    socket.set_option(tcp::no_delay(true));
    co_await c.ws.next_layer().async_handshake(ssl::stream_base::client, use_awaitable);
    c.ws.read_message_max(16u << 20);
    co_await c.ws.async_handshake("127.0.0.1:" + std::to_string(port), "/", use_awaitable);
    c.binary = hello.supports_binary_output;

    proto::Message hello_message = std::move(hello);
    co_await c.send_text(*hello_message.to_text());
    auto challenge = co_await c.read_plain_json();
    const auto* auth = challenge.get_if<proto::AuthChallenge>();
    if (!auth) throw std::runtime_error("handshake refused: " + *challenge.to_text());
    if (auth->nonce) {
        proto::Message response =
            proto::AuthResponse{quarn::common::secret_key_challenge_response(secret, *auth->nonce)};
        co_await c.send_text(*response.to_text());
    }
    auto noise = crypto::MessageCryptoHandshake::initiator();
    co_await c.send_binary(*noise->write_frame());
    auto second = co_await c.read_frame();
    if (!noise->read_frame(second)) throw std::runtime_error("handshake refused: " + c.text_of(second));
    co_await c.send_binary(*noise->write_frame());
    c.crypto.emplace(*std::move(*noise).into_transport());
    auto ack = co_await client->receive();
    if (!ack.is<proto::HelloAck>()) throw std::runtime_error("expected HelloAck");
    client->ack_ = ack.get<proto::HelloAck>();
    co_return client;
}

awaitable<void> Client::send(proto::Message message) {
    auto& c = *connection_;
    std::optional<std::vector<proto::FrameBytes>> frames;
    if (c.binary) frames = proto::to_transport_binary_frames(message);
    std::vector<std::vector<std::uint8_t>> plaintexts;
    if (frames) {
        for (auto& frame : *frames) {
            frame.insert(frame.begin(), std::uint8_t{2});
            plaintexts.push_back(std::move(frame));
        }
    } else {
        const auto text = *message.to_text();
        std::vector<std::uint8_t> plain{1};
        plain.insert(plain.end(), text.begin(), text.end());
        plaintexts.push_back(std::move(plain));
    }
    for (const auto& plain : plaintexts) {
        auto frames_of_plain = c.crypto->encrypt_frame(plain);
        if (!frames_of_plain)
            throw std::runtime_error("encryption failed: " + frames_of_plain.error().message);
        for (auto& frame : *frames_of_plain)
            co_await c.send_binary(std::move(frame));
    }
}

awaitable<proto::Message> Client::receive() {
    auto& c = *connection_;
    for (;;) {
        // Decrypted straight from the read buffer: the frame is not needed after that.
        const auto frame = co_await c.read_frame_view();
        if (c.ws.got_text()) co_return c.parse_json(frame);
        auto plain = c.crypto->decrypt_frame(frame);
        if (!plain) throw std::runtime_error("decryption failed: " + plain.error().message);
        if (!*plain) continue;
        auto& bytes = **plain;
        if (bytes.empty()) throw std::runtime_error("empty plaintext");
        const auto body = std::span<const std::uint8_t>(bytes).subspan(1);
        std::optional<proto::Message> message;
        if (bytes[0] == 1) {
            message = c.parse_json(body);
        } else {
            auto decoded = c.decoder.decode_message_frame(body);
            if (!decoded) throw std::runtime_error("undecodable frame: " + decoded.error().message);
            message = std::move(*decoded);
        }
        c.crypto->recycle(std::move(bytes));
        if (message) co_return std::move(*message);
    }
}

awaitable<void> Client::close() {
    boost::system::error_code ec;
    co_await connection_->ws.async_close(websocket::close_code::normal,
                                         asio::redirect_error(use_awaitable, ec));
}

void Client::abort() {
    boost::system::error_code ec;
    beast::get_lowest_layer(connection_->ws).close(ec);
}

proto::Hello hello_of(quarn::core::ConnectionKind kind) {
    proto::Hello hello;
    hello.protocol_version = 10;
    hello.client_version = "1.0.0";
    hello.supports_message_encryption = true;
    hello.connection_kind = kind;
    return hello;
}

QuarnBench::QuarnBench(const std::string& server_program, const fs::path& dir, quarn::core::TerminalSize size,
                       std::vector<std::string> server_env, const std::string& server_fields,
                       const std::string& settings)
    : server_(server_program, dir, std::move(server_env), server_fields, settings),
      size_(size),
      tls_(ssl::context::tls_client) {
    tls_.set_verify_mode(ssl::verify_none);  // the server's private CA is not what is measured
    guard_.emplace(io_.get_executor());
    thread_ = std::thread([this] { io_.run(); });
    auto hello = hello_of(quarn::core::ConnectionKind::Primary);
    primary_ = run(Client::connect(tls_, server_.port(), server_.secret(), std::move(hello)));
    asio::co_spawn(io_, drain_primary(), asio::detached);
}
QuarnBench::~QuarnBench() {
    asio::post(io_, [this] { primary_->abort(); });
    guard_.reset();
    thread_.join();
}

void QuarnBench::send_primary(proto::Message message) {
    run([this, message = std::move(message)]() mutable -> awaitable<void> {
        co_await primary_->send(std::move(message));
    }());
}

void QuarnBench::watch_primary(std::function<bool(const proto::Message&)> match) {
    std::lock_guard lock(watch_mutex_);
    match_ = std::move(match);
    matched_.reset();
}
std::optional<proto::Message> QuarnBench::wait_primary(std::chrono::milliseconds timeout) {
    std::unique_lock lock(watch_mutex_);
    if (!watch_changed_.wait_for(lock, timeout, [this] { return matched_.has_value() || primary_ended_; }))
        return std::nullopt;
    if (!matched_) throw std::runtime_error("the primary connection ended");
    match_ = nullptr;
    return std::exchange(matched_, std::nullopt);
}

awaitable<quarn::core::SessionId> QuarnBench::create_session(proto::CreateSession create) {
    created_.reset();
    proto::Message message = std::move(create);
    co_await primary_->send(std::move(message));
    // The primary's reader takes the answer.
    while (!created_) {
        asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
        co_await timer.async_wait(use_awaitable);
    }
    co_return *created_;
}

awaitable<QuarnBench::Attached> QuarnBench::attach(std::optional<std::string> server_id) {
    proto::CreateSession create;
    create.shell = "/bin/sh";
    create.size = size_;
    create.server_id = std::move(server_id);
    auto created = co_await create_session(std::move(create));
    auto hello = hello_of(quarn::core::ConnectionKind::Terminal);
    hello.auth_token = primary_->ack().auth_token;
    hello.target_session_id = created;
    hello.supports_binary_output = true;
    auto terminal = co_await Client::connect(tls_, server_.port(), server_.secret(), std::move(hello));
    Attached attached;
    attached.session = created;
    attached.terminal = std::move(terminal);
    proto::Message start = proto::StreamStart{created, size_};
    co_await attached.terminal->send(std::move(start));
    co_await type(attached, "PS1='$ '; echo READY\r");
    co_await read_until(attached, "READY\r\n");
    co_return attached;
}

awaitable<void> QuarnBench::detach(Attached attached) {
    co_await attached.terminal->close();
    proto::Message close = proto::CloseSession{attached.session};
    co_await primary_->send(std::move(close));
}

awaitable<void> QuarnBench::type(Attached& attached, std::string_view keys) {
    proto::Message input = proto::Input{attached.session, {keys.begin(), keys.end()}, std::nullopt};
    co_await attached.terminal->send(std::move(input));
}

awaitable<std::uint64_t> QuarnBench::read_until(Attached& attached, std::string_view needle) {
    std::string tail;
    std::uint64_t total = 0;
    for (;;) {
        auto message = co_await attached.terminal->receive();
        const auto* output = message.get_if<proto::Output>();
        if (!output) continue;
        if (attached.next_offset != 0 && output->start_offset != attached.next_offset)
            throw std::runtime_error("output offsets do not follow each other");
        attached.next_offset = output->start_offset + output->data.size();
        total += output->data.size();
        tail.append(output->data.begin(), output->data.end());
        if (tail.find(needle) != std::string::npos) co_return total;
        if (tail.size() > 4096) tail.erase(0, tail.size() - 4096);
    }
}

awaitable<void> QuarnBench::next_output(Attached& attached) {
    for (;;) {
        auto message = co_await attached.terminal->receive();
        if (const auto* output = message.get_if<proto::Output>(); output && !output->data.empty()) {
            attached.next_offset = output->start_offset + output->data.size();
            co_return;
        }
    }
}

awaitable<void> QuarnBench::drain_primary() {
    try {
        for (;;) {
            auto message = co_await primary_->receive();
            if (const auto* created = message.get_if<proto::SessionCreated>()) created_ = created->session_id;
            std::lock_guard lock(watch_mutex_);
            if (match_ && !matched_ && match_(message)) {
                matched_ = std::move(message);
                watch_changed_.notify_all();
            }
        }
    } catch (const std::exception&) {
        // The connection ended.
    }
    std::lock_guard lock(watch_mutex_);
    primary_ended_ = true;
    watch_changed_.notify_all();
}

}  // namespace quarn::bench::raw
