// The MCP port's guards against peers that try to take its memory or its descriptors: the body limit,
// the bearer on an HTTP/2 request's head before any of its body, the budgets of bodies in flight, and an
// accept loop that goes on after the descriptor table was full. Real sockets on loopback; HTTP/2 frames
// written by hand.

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "common/async/channel.hpp"
#include "common/async/runtime.hpp"
#include "common/async/task.hpp"
#include "common/test_deadline.hpp"
#include "process_fixtures/support.hpp"
#include "server/mcp/body_budget.hpp"
#include "server/mcp/http2_connection.hpp"
#include "server/mcp/http_connection.hpp"
#include "server/mcp/registry.hpp"

namespace quarn::server::mcp {
namespace {

using namespace std::chrono_literals;

// An MCP accept loop with no routes on 127.0.0.1 at a port of the system's choice.
class McpPort : public ::testing::Test {
protected:
    void SetUp() override {
        auto bound = runtime.block_on(
            []() -> Async<expected<McpListener, std::string>> { co_return bind_address("127.0.0.1", 0); }());
        ASSERT_TRUE(bound) << bound.error();
        port = bound->port();
        auto context = std::make_shared<ServeContext>();
        context->router = std::make_shared<McpRouter>();
        context->token = "tok";
        loop.emplace(common::async::spawn(runtime.executor(),
                                          [listener = std::move(*bound), context]() mutable -> Async<void> {
                                              (void)co_await accept_loop(std::move(listener), context);
                                          }));
    }
    void TearDown() override {
        if (loop) {
            loop->abort();
            (void)runtime.block_on(loop->join());
        }
    }

    // A connected socket whose reads give up after the deadline.
    int connect_client() const {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        timeval timeout{static_cast<time_t>(test::kDeadline.count()), 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        return fd;
    }
    static void send_all(int fd, std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    // The status of the answer that the socket receives, 0 when none comes.
    static int status_of(int fd) {
        std::string reply;
        char chunk[4096];
        while (reply.find("\r\n") == std::string::npos) {
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) break;
            reply.append(chunk, static_cast<std::size_t>(n));
        }
        return reply.size() > 12 ? std::stoi(reply.substr(9, 3)) : 0;
    }

    common::async::Runtime runtime{common::async::Runtime::Options{.worker_threads = 2}};
    std::uint16_t port = 0;
    std::optional<common::async::TaskHandle<void>> loop;
};

std::string post_head(std::string_view length_or_chunked) {
    return "POST /nowhere HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n" +
           std::string(length_or_chunked) + "\r\n\r\n";
}

// Bodies up to 8 MiB are taken (the owner's connection reaches the route: 404 here); past that the request
// is refused with 413, a declared length at once, a chunked body as soon as it grows past the limit.
TEST_F(McpPort, ABodyPastEightMegabytesIsRefusedAndOneBelowIsTaken) {
    const std::string two_mib(2u << 20, 'x');
    const int taken = connect_client();
    send_all(taken, post_head("Content-Length: " + std::to_string(two_mib.size())) + two_mib);
    EXPECT_EQ(status_of(taken), 404);
    ::close(taken);

    const int declared = connect_client();
    send_all(declared, post_head("Content-Length: " + std::to_string((8u << 20) + 1)));
    EXPECT_EQ(status_of(declared), 413);  // answered before any of the body was sent
    ::close(declared);

    const int chunked = connect_client();
    send_all(chunked, post_head("Transfer-Encoding: chunked"));
    const std::string chunk = "100000\r\n" + std::string(1u << 20, 'y') + "\r\n";
    for (int i = 0; i < 9; ++i)
        send_all(chunked, chunk);
    EXPECT_EQ(status_of(chunked), 413);
    ::close(chunked);
    EXPECT_TRUE(test::poll_until([] { return body_budget().used() == 0; }));
}

// A peer as another user (nobody, through setpriv) runs `script` with the port as its argument; its output.
std::string as_another_user(std::uint16_t port, const std::string& script) {
    const auto done = test::run_process({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                         "/usr/bin/python3", "-c", script, std::to_string(port)});
    return done.out + done.err;
}

// Another user's request is refused on its head: a 401 comes back before any of its body has been sent.
TEST_F(McpPort, AStrangersRequestIsRefusedBeforeItsBody) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    const std::string answer = as_another_user(port, R"(
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=20)
s.sendall(b"POST /terminal/mcp HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
          b"Content-Length: 1048576\r\n\r\n")
print(s.recv(4096).split(b"\r\n")[0].decode())
)");
    EXPECT_EQ(answer, "HTTP/1.1 401 Unauthorized\n");
}

// Another user's connections that show no token wait among a bounded number: past it, the oldest are
// sent away at once.
TEST_F(McpPort, AStrangersIdleConnectionsAreBounded) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    const std::string answer = as_another_user(port, R"(
import select, socket, sys, time
held = [socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=20) for _ in range(100)]
closed, deadline = set(), time.monotonic() + 8
while len(closed) < 36 and time.monotonic() < deadline:
    ready, _, _ = select.select([s for s in held if s not in closed], [], [], 0.2)
    for s in ready:
        if not s.recv(1):
            closed.add(s)
print(len(closed))
)");
    EXPECT_GE(std::atoi(answer.c_str()), 36) << answer;  // 100 connections, 64 places
}

// The descriptors this process has open, by number.
std::vector<int> open_descriptors() {
    std::vector<int> fds;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (const dirent* entry = ::readdir(dir))
            if (entry->d_name[0] != '.') fds.push_back(std::atoi(entry->d_name));
        ::closedir(dir);
    }
    return fds;
}

// With the descriptor table full every accept fails (EMFILE); the loop waits and goes on, and the
// connection that waited in the backlog is served once descriptors are free again.
TEST_F(McpPort, AcceptingGoesOnAfterTheDescriptorTableWasFull) {
    test::LogCapture logs;
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval timeout{static_cast<time_t>(test::kDeadline.count()), 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    const auto fds = open_descriptors();
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(*std::max_element(fds.begin(), fds.end()) + 8);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> fillers;
    for (int fd; (fd = ::dup(client)) >= 0;)
        fillers.push_back(fd);
    ASSERT_EQ(errno, EMFILE);

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const bool failed = logs.wait_for("MCP host failed to accept a connection");
    for (int fd : fillers)
        ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_TRUE(failed) << ::testing::PrintToString(logs.lines());

    send_all(client, "GET /nowhere HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(status_of(client), 404);
    ::close(client);
}

// ---- HTTP/2 ------------------------------------------------------------------------------------------

std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
    std::string out;
    const auto size = static_cast<std::uint32_t>(payload.size());
    out += static_cast<char>(size >> 16);
    out += static_cast<char>(size >> 8);
    out += static_cast<char>(size);
    out += static_cast<char>(type);
    out += static_cast<char>(flags);
    out += static_cast<char>(stream >> 24);
    out += static_cast<char>(stream >> 16);
    out += static_cast<char>(stream >> 8);
    out += static_cast<char>(stream);
    out += payload;
    return out;
}

// A literal header field without indexing, its name and value in the plain (not Huffman) form.
std::string literal(std::string_view name, std::string_view value) {
    std::string out(1, '\0');
    out += static_cast<char>(name.size());
    out += name;
    out += static_cast<char>(value.size());
    out += value;
    return out;
}

constexpr std::uint8_t kHeaders = 1, kData = 0, kEndStream = 1, kEndHeaders = 4;

std::string post_headers(std::uint32_t stream) {
    const std::string block = literal(":method", "POST") + literal(":scheme", "http") +
                              literal(":path", "/terminal/mcp") + literal(":authority", "localhost") +
                              literal("content-type", "application/json");
    return frame(kHeaders, kEndHeaders, stream, block);
}

// The types and streams of the frames in `bytes`, for a failure's message.
std::string frames_of(std::string_view bytes) {
    std::string out;
    while (bytes.size() >= 9) {
        const std::size_t size = (std::size_t{static_cast<std::uint8_t>(bytes[0])} << 16) |
                                 (std::size_t{static_cast<std::uint8_t>(bytes[1])} << 8) |
                                 static_cast<std::uint8_t>(bytes[2]);
        const unsigned stream = static_cast<std::uint8_t>(bytes[8]);
        out += std::to_string(static_cast<int>(bytes[3])) + "/" + std::to_string(stream) + " ";
        if (bytes[3] == 7 && bytes.size() >= 17)
            out += "(goaway " + std::to_string(static_cast<int>(bytes[16])) + ") ";
        bytes.remove_prefix(std::min(bytes.size(), 9 + size));
    }
    return out;
}

// A peer that sends the given bytes after the preface and an empty SETTINGS, then waits for the end.
class ScriptedPeer final : public Http2Io {
public:
    explicit ScriptedPeer(std::string script) : script_(std::move(script)) {
        auto [tx, rx] = common::async::make_channel<int>(1);
        hold_.emplace(std::move(tx));
        wait_.emplace(std::move(rx));
    }
    Async<expected<std::size_t, std::string>> read(std::span<char> into) override {
        if (!sent_) {
            sent_ = true;
            pending_ = std::string(kHttp2Preface) + frame(4, 0, 0, "") + script_;
        }
        if (!pending_.empty()) {
            const std::size_t n = std::min(into.size(), pending_.size());
            std::memcpy(into.data(), pending_.data(), n);
            pending_.erase(0, n);
            co_return n;
        }
        (void)co_await wait_->receive();
        co_return std::size_t{0};
    }
    Async<expected<void, std::string>> write(std::string_view bytes) override {
        written += bytes;
        co_return expected<void, std::string>{};
    }
    void cancel() override { hold_.reset(); }
    std::string written;

private:
    std::string script_;
    std::string pending_;
    bool sent_ = false;
    std::optional<common::async::Sender<int>> hold_;
    std::optional<common::async::Receiver<int>> wait_;
};

// Without the token a request is answered 401 at the end of its head: none of its body reaches the
// handler or the budgets, and the stream is reset once the answer has gone.
TEST(McpHttp2Guards, ARequestWithoutTheTokenIsRefusedAtItsHead) {
    common::async::Runtime runtime{common::async::Runtime::Options{.worker_threads = 2}};
    std::string script = post_headers(1);
    for (int i = 0; i < 3; ++i)
        script += frame(kData, 0, 1, std::string(16000, 'b'));
    ScriptedPeer peer(script);
    int handled = 0;
    const auto ended = runtime.block_on(serve_http2(
        peer, {}, common::PeerAddress{"127.0.0.1", 5000, false},
        [&](HttpRequest, std::optional<std::string>) -> Async<HttpReply> {
            ++handled;
            co_return HttpReply::text(200, "");
        },
        std::chrono::milliseconds(300), std::nullopt,
        [](const std::optional<std::string>& authorization) { return authorization ? 0 : 401; }));
    EXPECT_FALSE(ended) << *ended;
    EXPECT_EQ(handled, 0);
    EXPECT_NE(peer.written.find("invalid or missing bearer token"), std::string::npos);
    // RST_STREAM on stream 1 after the answer (NO_ERROR: the peer may stop sending the body).
    EXPECT_NE(peer.written.find(std::string("\0\0\x04\x03\0\0\0\0\x01\0\0\0\0", 13)), std::string::npos);
    EXPECT_EQ(body_budget().used(), 0u);
}

// A peer that keeps to HTTP/2 flow control: it sends its frames in order, each DATA frame once the
// connection's and its stream's windows have room (they grow by the server's WINDOW_UPDATEs), and
// leaves out the DATA of streams the server has reset.
class FlowPeer final : public Http2Io {
public:
    explicit FlowPeer(std::vector<std::string> frames) : frames_(std::move(frames)) {
        auto [tx, rx] = common::async::make_channel<int>(1);
        wake_tx_.emplace(std::move(tx));
        wake_rx_.emplace(std::move(rx));
    }
    Async<expected<std::size_t, std::string>> read(std::span<char> into) override {
        if (!sent_) {
            sent_ = true;
            const std::string hello = std::string(kHttp2Preface) + frame(4, 0, 0, "");
            std::memcpy(into.data(), hello.data(), hello.size());
            co_return hello.size();
        }
        for (;;) {
            if (closed_) co_return std::size_t{0};
            while (next_ < frames_.size()) {
                const std::string& f = frames_[next_];
                const auto stream = stream_of(f);
                const std::int64_t size = static_cast<std::int64_t>(f.size()) - 9;
                if (f[3] == kData && reset_.contains(stream)) {
                    ++next_;
                    continue;
                }
                if (f[3] == kData && (size > connection_window_ || size > window_of(stream))) break;
                if (f.size() > into.size()) co_return unexpected(std::string("frame larger than a read"));
                if (f[3] == kData) {
                    connection_window_ -= size;
                    windows_[stream] = window_of(stream) - size;
                }
                std::memcpy(into.data(), f.data(), f.size());
                ++next_;
                co_return f.size();
            }
            // Everything sent, or waiting for a window: until the server writes again.
            if (!co_await wake_rx_->receive()) co_return std::size_t{0};
        }
    }
    Async<expected<void, std::string>> write(std::string_view bytes) override {
        written += bytes;
        pending_ += bytes;
        while (pending_.size() >= 9) {
            const std::size_t size = (std::size_t{static_cast<std::uint8_t>(pending_[0])} << 16) |
                                     (std::size_t{static_cast<std::uint8_t>(pending_[1])} << 8) |
                                     static_cast<std::uint8_t>(pending_[2]);
            if (pending_.size() < 9 + size) break;
            const auto type = static_cast<std::uint8_t>(pending_[3]);
            const auto stream = stream_of(pending_);
            if (type == 8 && size == 4) {
                const std::int64_t increment =
                    (std::int64_t{static_cast<std::uint8_t>(pending_[9]) & 0x7f} << 24) |
                    (std::int64_t{static_cast<std::uint8_t>(pending_[10])} << 16) |
                    (std::int64_t{static_cast<std::uint8_t>(pending_[11])} << 8) |
                    static_cast<std::uint8_t>(pending_[12]);
                if (stream == 0)
                    connection_window_ += increment;
                else
                    windows_[stream] = window_of(stream) + increment;
            }
            if (type == 3) reset_.insert(stream);
            pending_.erase(0, 9 + size);
        }
        if (wake_tx_) (void)wake_tx_->try_send(0);
        co_return expected<void, std::string>{};
    }
    void cancel() override {
        closed_ = true;
        wake_tx_.reset();
    }
    std::string written;

private:
    static std::uint32_t stream_of(std::string_view f) {
        return (std::uint32_t{static_cast<std::uint8_t>(f[5]) & 0x7fu} << 24) |
               (std::uint32_t{static_cast<std::uint8_t>(f[6])} << 16) |
               (std::uint32_t{static_cast<std::uint8_t>(f[7])} << 8) | static_cast<std::uint8_t>(f[8]);
    }
    std::int64_t window_of(std::uint32_t stream) {
        auto found = windows_.find(stream);
        return found == windows_.end() ? 65535 : found->second;
    }

    std::vector<std::string> frames_;
    std::size_t next_ = 0;
    bool sent_ = false;
    bool closed_ = false;
    std::string pending_;
    std::int64_t connection_window_ = 65535;
    std::map<std::uint32_t, std::int64_t> windows_;
    std::set<std::uint32_t> reset_;
    std::optional<common::async::Sender<int>> wake_tx_;
    std::optional<common::async::Receiver<int>> wake_rx_;
};

// One connection holds at most its budget of request bodies: once the bodies of its unfinished requests
// would pass it, a stream is answered 503 and its body dropped; the others are reset when their bodies
// have not ended within the request deadline (so this test takes that long).
TEST(McpHttp2Guards, BodiesOfOneConnectionStayWithinItsBudget) {
    common::async::Runtime runtime{common::async::Runtime::Options{.worker_threads = 2}};
    // 20 streams of 1 MiB each, never ended: 20 MiB in all, past the connection's 16 MiB.
    std::vector<std::string> frames;
    const std::string piece(16000, 'd');
    for (std::uint32_t stream = 1; stream <= 39; stream += 2)
        frames.push_back(post_headers(stream));
    for (int i = 0; i < 66; ++i)
        for (std::uint32_t stream = 1; stream <= 39; stream += 2)
            frames.push_back(frame(kData, 0, stream, piece));
    FlowPeer peer(std::move(frames));
    int handled = 0;
    const auto ended = runtime.block_on(serve_http2(
        peer, {}, common::PeerAddress{"127.0.0.1", 5000, false},
        [&](HttpRequest, std::optional<std::string>) -> Async<HttpReply> {
            ++handled;
            co_return HttpReply::text(200, "");
        },
        std::chrono::milliseconds(300), std::nullopt, [](const std::optional<std::string>&) { return 0; }));
    EXPECT_FALSE(ended) << *ended;
    EXPECT_EQ(handled, 0);
    EXPECT_NE(peer.written.find("Service Unavailable: the server is busy"), std::string::npos)
        << frames_of(peer.written);
    // The streams that fit are reset (CANCEL) once their bodies have not ended within the deadline.
    EXPECT_NE(peer.written.find(std::string("\0\0\x04\x03\0\0\0\0\x01\0\0\0\x08", 13)), std::string::npos)
        << frames_of(peer.written);
    EXPECT_EQ(body_budget().used(), 0u);  // everything given back at the end
}

}  // namespace
}  // namespace quarn::server::mcp
