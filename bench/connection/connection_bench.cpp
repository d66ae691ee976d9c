// quarn-server end to end over loopback, through the whole live-terminal path: TLS, WebSocket, the login
// proof, Noise, compact binary frames, dispatch, the session and its PTY and shell. Measured in one run:
//
//  - keystroke round trip: an Input of one key on a Terminal connection until the echoed Output arrives,
//    median and p99 (with the same for a bare PTY echo and for tmux in control mode);
//  - throughput: `cat` of a 100 MiB file of ASCII lines in a /bin/sh session of 50 x 200 to one attached
//    client, until the client has read a marker printed after it; the ceiling is a bare PTY read loop on
//    the same `cat`, and tmux control mode (`tmux -C attach`, reading %output) the comparison.
//
//   connection_bench [--server=PATH] [--megabytes=N] [--keystrokes=N] [benchmark flags]
//
// The server is the quarn-server binary of this build, started in a private home with a fresh secret.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/login_challenge.hpp"
#include "core/crypto/message_crypto.hpp"
#include "core/protocol/chunk.hpp"
#include "core/protocol/messages.hpp"
#include "support/work_dir.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
namespace proto = quarn::core::protocol;
namespace crypto = quarn::core::crypto;
namespace fs = std::filesystem;
using asio::awaitable;
using asio::use_awaitable;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

extern char** environ;

namespace {

constexpr std::uint16_t kRows = 50;
constexpr std::uint16_t kCols = 200;
constexpr std::string_view kMarker = "QUARN_BENCH_DONE";

struct Settings {
    std::string server = QUARN_SERVER_BINARY;
    std::size_t megabytes = 100;
    std::size_t keystrokes = 1000;
};
Settings& settings() {
    static Settings s;
    return s;
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

const fs::path& work_dir() {
    return quarn::bench::work_dir("connection-bench");
}

// 100 MiB (by default) of 99-character ASCII lines; what a PTY delivers has "\r\n" for every "\n".
struct Corpus {
    fs::path path;
    std::uint64_t pty_bytes = 0;
};
const Corpus& corpus() {
    static const Corpus made = [] {
        Corpus c{work_dir() / "data.txt", 0};
        const std::string alphabet = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
        std::string line = (alphabet + alphabet).substr(0, 99) + "\n";
        std::string block;
        for (int i = 0; i < 10000; ++i)
            block += line;
        std::ofstream out(c.path, std::ios::binary);
        const std::uint64_t blocks = settings().megabytes * 1024 * 1024 / block.size();
        for (std::uint64_t i = 0; i < blocks; ++i)
            out << block;
        c.pty_bytes = blocks * (block.size() + 10000);
        return c;
    }();
    return made;
}

// ---- figures gathered for the summary -----------------------------------------------------------------

std::map<std::string, double>& best_rates() {  // bytes per second, best iteration
    static std::map<std::string, double> rates;
    return rates;
}
void note_rate(const std::string& name, double seconds, std::uint64_t bytes) {
    auto& rate = best_rates()[name];
    rate = std::max(rate, static_cast<double>(bytes) / seconds);
}
std::map<std::string, std::vector<double>>& latencies() {  // milliseconds
    static std::map<std::string, std::vector<double>> samples;
    return samples;
}
double percentile(std::vector<double> samples, double p) {
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    const auto index = std::min(samples.size() - 1, static_cast<std::size_t>(samples.size() * p));
    return samples[index];
}

// ---- quarn-server in a private home -------------------------------------------------------------------

// A port that is free on 0.0.0.0 and on [::] at the moment of the call.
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

class ServerProcess {
public:
    ServerProcess() : home_(work_dir() / "home"), secret_(random_secret()), port_(free_port()) {
        fs::create_directories(home_ / ".ostrelterminal");
        fs::permissions(home_, fs::perms::owner_all, fs::perm_options::replace);
        std::ofstream(home_ / ".ostrelterminal" / "server.json")
            << R"({"server": {"secret_key": ")" << secret_
            << R"(", "trust_local_peers": false, "log_to_file": false}})";
        const auto log = (work_dir() / "server.log").string();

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
        std::vector<char*> envp;
        for (auto& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string program = settings().server;
        char* argv[] = {program.data(), nullptr};

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        const int spawned = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data());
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
    ~ServerProcess() {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    std::uint16_t port() const { return port_; }
    const std::string& secret() const { return secret_; }

private:
    fs::path home_;
    std::string secret_;
    std::uint16_t port_;
    pid_t pid_ = -1;
};

// ---- the client: a Beast WebSocket over TLS speaking the protocol -------------------------------------

using WsStream = websocket::stream<ssl::stream<tcp::socket>>;

// One client connection after its handshake. All of it runs on the benchmark's one I/O thread.
class Client {
public:
    // Connects and runs the handshake: Hello, the proof, Noise as initiator, HelloAck.
    static awaitable<std::unique_ptr<Client>> connect(ssl::context& tls, std::uint16_t port,
                                                      std::string secret, proto::Hello hello) {
        auto executor = co_await asio::this_coro::executor;
        std::unique_ptr<Client> client(new Client(executor, tls));
        auto& socket = beast::get_lowest_layer(client->ws_);
        co_await socket.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                      use_awaitable);
        socket.set_option(tcp::no_delay(true));
        co_await client->ws_.next_layer().async_handshake(ssl::stream_base::client, use_awaitable);
        client->ws_.read_message_max(16u << 20);
        co_await client->ws_.async_handshake("127.0.0.1:" + std::to_string(port), "/", use_awaitable);
        client->binary_ = hello.supports_binary_output;

        proto::Message hello_message = std::move(hello);
        co_await client->send_text(*hello_message.to_text());
        auto challenge = co_await client->read_plain_json();
        const auto* auth = challenge.get_if<proto::AuthChallenge>();
        if (!auth) throw std::runtime_error("handshake refused: " + *challenge.to_text());
        if (auth->nonce) {
            proto::Message response =
                proto::AuthResponse{quarn::common::secret_key_challenge_response(secret, *auth->nonce)};
            co_await client->send_text(*response.to_text());
        }
        auto noise = crypto::MessageCryptoHandshake::initiator();
        co_await client->send_binary(*noise->write_frame());
        auto second = co_await client->read_frame();
        if (!noise->read_frame(second))
            throw std::runtime_error("handshake refused: " + client->text_of(second));
        co_await client->send_binary(*noise->write_frame());
        client->crypto_.emplace(*std::move(*noise).into_transport());
        auto ack = co_await client->receive();
        if (!ack.is<proto::HelloAck>()) throw std::runtime_error("expected HelloAck");
        client->ack_ = ack.get<proto::HelloAck>();
        co_return client;
    }

    const proto::HelloAck& ack() const { return ack_; }

    awaitable<void> send(proto::Message message) {
        std::optional<std::vector<proto::FrameBytes>> frames;
        if (binary_) frames = proto::to_transport_binary_frames(message);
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
            auto frames_of_plain = crypto_->encrypt_frame(plain);
            if (!frames_of_plain)
                throw std::runtime_error("encryption failed: " + frames_of_plain.error().message);
            for (auto& frame : *frames_of_plain)
                co_await send_binary(std::move(frame));
        }
    }

    // The next protocol message (pings are answered inside the read).
    awaitable<proto::Message> receive() {
        for (;;) {
            auto frame = co_await read_frame();
            if (ws_.got_text()) co_return parse_json(frame);
            auto plain = crypto_->decrypt_frame(frame);
            if (!plain) throw std::runtime_error("decryption failed: " + plain.error().message);
            if (!*plain) continue;
            const auto& bytes = **plain;
            if (bytes.empty()) throw std::runtime_error("empty plaintext");
            const auto body = std::span<const std::uint8_t>(bytes).subspan(1);
            if (bytes[0] == 1) co_return parse_json(body);
            auto decoded = decoder_.decode_message_frame(body);
            if (!decoded) throw std::runtime_error("undecodable frame: " + decoded.error().message);
            if (*decoded) co_return std::move(**decoded);
        }
    }

    awaitable<void> close() {
        boost::system::error_code ec;
        co_await ws_.async_close(websocket::close_code::normal, asio::redirect_error(use_awaitable, ec));
    }

    // Ends the TCP connection at once (the other side of a pending read sees it fail).
    void abort() {
        boost::system::error_code ec;
        beast::get_lowest_layer(ws_).close(ec);
    }

private:
    Client(asio::any_io_executor executor, ssl::context& tls) : ws_(executor, tls) {}

    static proto::Message parse_json(std::span<const std::uint8_t> bytes) {
        auto message = proto::Message::deserialize(bytes);
        if (!message) throw std::runtime_error(message.error().message);
        return std::move(*message);
    }
    std::string text_of(const std::vector<std::uint8_t>& bytes) const { return {bytes.begin(), bytes.end()}; }

    awaitable<std::vector<std::uint8_t>> read_frame() {
        buffer_.clear();
        co_await ws_.async_read(buffer_, use_awaitable);
        const auto data = buffer_.cdata();
        const auto* p = static_cast<const std::uint8_t*>(data.data());
        co_return std::vector<std::uint8_t>(p, p + data.size());
    }
    awaitable<proto::Message> read_plain_json() {
        auto frame = co_await read_frame();
        co_return parse_json(frame);
    }
    awaitable<void> send_text(std::string text) {
        ws_.text(true);
        co_await ws_.async_write(asio::buffer(text), use_awaitable);
    }
    awaitable<void> send_binary(std::vector<std::uint8_t> bytes) {
        ws_.binary(true);
        co_await ws_.async_write(asio::buffer(bytes), use_awaitable);
    }

    WsStream ws_;
    bool binary_ = false;
    std::optional<crypto::MessageCrypto> crypto_;
    proto::TransportBinaryFrameDecoder decoder_;
    beast::flat_buffer buffer_;
    proto::HelloAck ack_;
};

proto::Hello hello_of(quarn::core::ConnectionKind kind) {
    proto::Hello hello;
    hello.protocol_version = 10;
    hello.client_version = "1.0.0";
    hello.supports_message_encryption = true;
    hello.connection_kind = kind;
    return hello;
}

// The server, one I/O thread for the clients, and a primary connection kept alive by a reader that
// answers the server's pings.
class QuarnBench {
public:
    QuarnBench() : tls_(ssl::context::tls_client) {
        tls_.set_verify_mode(ssl::verify_none);  // the server's private CA is not what is measured
        guard_.emplace(io_.get_executor());
        thread_ = std::thread([this] { io_.run(); });
        auto hello = hello_of(quarn::core::ConnectionKind::Primary);
        primary_ = run(Client::connect(tls_, server_.port(), server_.secret(), std::move(hello)));
        asio::co_spawn(io_, drain_primary(), asio::detached);
    }
    ~QuarnBench() {
        asio::post(io_, [this] { primary_->abort(); });
        guard_.reset();
        thread_.join();
    }

    template <class T>
    T run(awaitable<T> work) {
        return asio::co_spawn(io_, std::move(work), asio::use_future).get();
    }

    // A /bin/sh session and a Terminal connection that streams it, with the prompt settled.
    struct Attached {
        quarn::core::SessionId session;
        std::unique_ptr<Client> terminal;
        std::uint64_t next_offset = 0;
    };

    awaitable<Attached> attach() {
        proto::CreateSession create;
        create.shell = "/bin/sh";
        create.size = {kRows, kCols};
        auto created = co_await request_session(std::move(create));
        auto hello = hello_of(quarn::core::ConnectionKind::Terminal);
        hello.auth_token = primary_->ack().auth_token;
        hello.target_session_id = created;
        hello.supports_binary_output = true;
        auto terminal = co_await Client::connect(tls_, server_.port(), server_.secret(), std::move(hello));
        Attached attached;
        attached.session = created;
        attached.terminal = std::move(terminal);
        proto::Message start = proto::StreamStart{created, quarn::core::TerminalSize{kRows, kCols}};
        co_await attached.terminal->send(std::move(start));
        co_await type(attached, "PS1='$ '; echo READY\r");
        co_await read_until(attached, "READY\r\n");
        co_return attached;
    }

    awaitable<void> detach(Attached attached) {
        co_await attached.terminal->close();
        proto::Message close = proto::CloseSession{attached.session};
        co_await primary_->send(std::move(close));
    }

    static awaitable<void> type(Attached& attached, std::string_view keys) {
        proto::Message input = proto::Input{attached.session, {keys.begin(), keys.end()}, std::nullopt};
        co_await attached.terminal->send(std::move(input));
    }

    // Output until `needle` has been seen; the bytes read. Offsets must follow each other.
    static awaitable<std::uint64_t> read_until(Attached& attached, std::string_view needle) {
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

    // The next Output that carries data.
    static awaitable<void> next_output(Attached& attached) {
        for (;;) {
            auto message = co_await attached.terminal->receive();
            if (const auto* output = message.get_if<proto::Output>(); output && !output->data.empty()) {
                attached.next_offset = output->start_offset + output->data.size();
                co_return;
            }
        }
    }

private:
    awaitable<quarn::core::SessionId> request_session(proto::CreateSession create) {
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

    awaitable<void> drain_primary() {
        try {
            for (;;) {
                auto message = co_await primary_->receive();
                if (const auto* created = message.get_if<proto::SessionCreated>())
                    created_ = created->session_id;
            }
        } catch (const std::exception&) {
            // The connection ended.
        }
    }

    ServerProcess server_;
    asio::io_context io_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
    std::thread thread_;
    ssl::context tls_;
    std::unique_ptr<Client> primary_;
    std::optional<quarn::core::SessionId> created_;
};

// Started by the first benchmark that needs it, stopped before the benchmark folder goes.
std::optional<QuarnBench>& quarn_slot() {
    static std::optional<QuarnBench> bench;
    return bench;
}
QuarnBench& quarn() {
    auto& slot = quarn_slot();
    if (!slot) slot.emplace();
    return *slot;
}

// ---- quarn ----------------------------------------------------------------------------------------------

// The keystrokes run back to back on the client's I/O thread and are timed there, so that no hop
// between the benchmark's threads is counted (tmux and the bare PTY are driven the same way).
void BM_KeystrokeQuarn(benchmark::State& state) {
    auto& bench = quarn();
    auto attached = bench.run(bench.attach());
    auto& samples = latencies()["quarn"];
    const auto keystrokes = settings().keystrokes;
    for (auto _ : state) {
        const auto started = Clock::now();
        bench.run([&]() -> awaitable<void> {
            for (std::size_t i = 0; i < keystrokes; ++i) {
                const auto key_started = Clock::now();
                co_await QuarnBench::type(attached, "x");
                co_await QuarnBench::next_output(attached);
                samples.push_back(seconds_since(key_started) * 1e3);
            }
        }());
        state.SetIterationTime(seconds_since(started) / static_cast<double>(keystrokes));
    }
    bench.run(bench.detach(std::move(attached)));
}

void BM_CatQuarn(benchmark::State& state) {
    auto& bench = quarn();
    const auto& c = corpus();
    std::uint64_t received = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto attached = bench.run(bench.attach());
        state.ResumeTiming();
        const auto started = Clock::now();
        // The typed line must not hold the marker itself: printf puts it together.
        const std::string command = "cat " + c.path.string() + "; printf 'QUARN_BENCH_%s\\n' DONE\r";
        received = bench.run([&]() -> awaitable<std::uint64_t> {
            co_await QuarnBench::type(attached, command);
            co_return co_await QuarnBench::read_until(attached, kMarker);
        }());
        const double seconds = seconds_since(started);
        state.SetIterationTime(seconds);
        note_rate("quarn", seconds, c.pty_bytes);
        if (received < c.pty_bytes) state.SkipWithError("quarn delivered less than the file");
        bench.run(bench.detach(std::move(attached)));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.pty_bytes));
}

// ---- bare PTY ----------------------------------------------------------------------------------------

pid_t spawn_in_pty(int& master, const std::vector<std::string>& argv) {
    winsize size{kRows, kCols, 0, 0};
    const pid_t pid = forkpty(&master, nullptr, nullptr, &size);
    if (pid == 0) {
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    if (pid < 0) throw std::runtime_error("forkpty failed");
    return pid;
}

void BM_CatBarePty(benchmark::State& state) {
    const auto& c = corpus();
    std::vector<char> buffer(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        const auto started = Clock::now();
        int master = -1;
        const pid_t pid = spawn_in_pty(master, {"cat", c.path.string()});
        std::uint64_t total = 0;
        for (;;) {
            const ssize_t n = read(master, buffer.data(), buffer.size());
            if (n <= 0) break;  // EIO once the child has gone
            total += static_cast<std::uint64_t>(n);
        }
        const double seconds = seconds_since(started);
        close(master);
        waitpid(pid, nullptr, 0);
        state.SetIterationTime(seconds);
        note_rate("bare", seconds, c.pty_bytes);
        if (total < c.pty_bytes) state.SkipWithError("the bare PTY delivered less than the file");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.pty_bytes));
}

// The floor of a keystroke: the PTY's own echo of a byte written to it.
void BM_KeystrokeBarePty(benchmark::State& state) {
    int master = -1;
    const pid_t pid = spawn_in_pty(master, {"cat"});
    char byte = 0;
    auto& samples = latencies()["bare PTY"];
    for (auto _ : state) {
        const auto started = Clock::now();
        if (write(master, "x", 1) != 1 || read(master, &byte, 1) != 1) {
            state.SkipWithError("the PTY did not echo");
            break;
        }
        samples.push_back(seconds_since(started) * 1e3);
    }
    kill(pid, SIGKILL);
    close(master);
    waitpid(pid, nullptr, 0);
}

// ---- tmux in control mode ----------------------------------------------------------------------------

class TmuxControl {
public:
    TmuxControl() : socket_((work_dir() / ("tmux-" + std::to_string(++instances_) + ".sock")).string()) {
        if (run({"tmux", "-S", socket_, "-f", "/dev/null", "new-session", "-d", "-x", std::to_string(kCols),
                 "-y", std::to_string(kRows), "/bin/sh"}) != 0)
            throw std::runtime_error("tmux is not available");
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<std::string> argv = {"tmux", "-S", socket_, "-C", "attach"};
        std::vector<char*> args;
        for (auto& a : argv)
            args.push_back(a.data());
        args.push_back(nullptr);
        if (posix_spawnp(&pid_, "tmux", &actions, nullptr, args.data(), environ) != 0)
            throw std::runtime_error("cannot start tmux -C");
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        to_ = in[1];
        from_ = out[0];
        command("send-keys -l \"PS1='$ '; echo READY\" ; send-keys Enter");
        read_until("READY\\015\\012");
    }
    ~TmuxControl() {
        // The control client is ended by us: with SIGPIPE ignored (inherited) it need not notice that
        // its reader went.
        close(to_);
        close(from_);
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        run({"tmux", "-S", socket_, "kill-server"});
    }

    void command(const std::string& line) {
        const std::string text = line + "\n";
        if (write(to_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            throw std::runtime_error("tmux -C stopped reading");
    }
    std::string next_line() {
        for (;;) {
            if (const auto nl = buffer_.find('\n', start_); nl != std::string::npos) {
                std::string line = buffer_.substr(start_, nl - start_);
                start_ = nl + 1;
                return line;
            }
            buffer_.erase(0, start_);
            start_ = 0;
            char chunk[65536];
            const ssize_t n = read(from_, chunk, sizeof chunk);
            if (n <= 0) throw std::runtime_error("tmux ended");
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }
    // Reads %output lines until the (escaped) needle shows; the unescaped byte count.
    std::uint64_t read_until(std::string_view needle) {
        std::uint64_t total = 0;
        std::string tail;
        for (;;) {
            const auto line = next_line();
            if (!line.starts_with("%output ")) continue;
            const auto payload = std::string_view(line).substr(line.find(' ', 8) + 1);
            total += payload.size() -
                     3 * static_cast<std::uint64_t>(std::count(payload.begin(), payload.end(), '\\'));
            tail.append(payload);
            if (tail.find(needle) != std::string::npos) return total;
            if (tail.size() > 4096) tail.erase(0, tail.size() - 4096);
        }
    }
    void next_output() {
        while (!next_line().starts_with("%output ")) {
        }
    }

private:
    static int run(const std::vector<std::string>& argv) {
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid = 0;
        const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) return -1;
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    static inline int instances_ = 0;
    std::string socket_;
    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
    std::string buffer_;
    std::size_t start_ = 0;
};

void BM_KeystrokeTmux(benchmark::State& state) {
    std::optional<TmuxControl> tmux;
    try {
        tmux.emplace();
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    auto& samples = latencies()["tmux -C"];
    for (auto _ : state) {
        const auto started = Clock::now();
        tmux->command("send-keys x");
        tmux->next_output();
        samples.push_back(seconds_since(started) * 1e3);
    }
}

void BM_CatTmux(benchmark::State& state) {
    const auto& c = corpus();
    for (auto _ : state) {
        state.PauseTiming();
        std::optional<TmuxControl> tmux;
        try {
            tmux.emplace();
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            return;
        }
        state.ResumeTiming();
        const auto started = Clock::now();
        tmux->command("send-keys -l \"cat " + c.path.string() +
                      "; printf 'QUARN_BENCH_%s\\\\n' DONE\" ; send-keys Enter");
        tmux->read_until(kMarker);
        const double seconds = seconds_since(started);
        state.SetIterationTime(seconds);
        note_rate("tmux -C", seconds, c.pty_bytes);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.pty_bytes));
}

void register_all() {
    const auto keystrokes = static_cast<benchmark::IterationCount>(settings().keystrokes);
    benchmark::RegisterBenchmark("BM_CatBarePty", BM_CatBarePty)
        ->Arg(4096)
        ->Arg(65536)
        ->Iterations(3)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_CatQuarn", BM_CatQuarn)
        ->Iterations(3)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_CatTmux", BM_CatTmux)
        ->Iterations(3)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_KeystrokeBarePty", BM_KeystrokeBarePty)
        ->Iterations(keystrokes)
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("BM_KeystrokeQuarn", BM_KeystrokeQuarn)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("BM_KeystrokeTmux", BM_KeystrokeTmux)
        ->Iterations(keystrokes)
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);
}

void print_summary() {
    std::printf("\n");
    for (const auto& [name, samples] : latencies()) {
        if (samples.empty()) continue;
        std::printf("%-9s keystroke round trip: median %.3f ms, p99 %.3f ms, max %.3f ms (%zu keys)\n",
                    name.c_str(), percentile(samples, 0.5), percentile(samples, 0.99),
                    percentile(samples, 1.0), samples.size());
    }
    const auto& rates = best_rates();
    const auto ceiling = rates.contains("bare") ? rates.at("bare") : 0.0;
    for (const auto& [name, rate] : rates) {
        if (ceiling > 0)
            std::printf("%-9s cat throughput: %.1f MB/s (%.0f%% of the bare PTY)\n", name.c_str(), rate / 1e6,
                        100 * rate / ceiling);
    }
}

// Takes our own flags out of argv before Google Benchmark sees it.
void parse_flags(int& argc, char** argv) {
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg(argv[i]);
        auto value = [&](std::string_view flag) -> std::optional<std::string> {
            if (!arg.starts_with(flag)) return std::nullopt;
            return std::string(arg.substr(flag.size()));
        };
        if (auto v = value("--server=")) {
            settings().server = *v;
        } else if (auto v = value("--megabytes=")) {
            settings().megabytes = std::stoul(*v);
        } else if (auto v = value("--keystrokes=")) {
            settings().keystrokes = std::stoul(*v);
        } else {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    parse_flags(argc, argv);
    register_all();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    int status = 0;
    try {
        benchmark::RunSpecifiedBenchmarks();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "connection_bench: %s\n", e.what());
        status = 1;
    }
    benchmark::Shutdown();
    quarn_slot().reset();
    print_summary();
    std::error_code ignored;
    fs::remove_all(work_dir(), ignored);
    return status;
}
