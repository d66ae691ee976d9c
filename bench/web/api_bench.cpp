// Requests per second and latency of the configuration port, in process, against a bare Asio server
// that answers a fixed 200 per connection (the anchor), measured in the same run: GET /api/health
// and GET /index.js with the session cookie, from 1 and 8 client threads; then the memory that 1,000
// idle connections cost.
//
//   api_bench [--seconds N]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/async/async.hpp"
#include "common/async/runtime.hpp"
#include "common/async/task.hpp"
#include "server/web/access.hpp"
#include "server/web/server.hpp"

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using quarn::Async;
using quarn::server::runtime::BoundListener;

// Asks for port 0, so the kernel picks a free one, and hands that number back through port in host
// byte order. The returned descriptor is already listening, so clients may connect before a server
// task has started to accept. A failed bind or listen ends the whole program with status 1.
int listen_loopback(std::uint16_t& port) {
    // Non-blocking, because the descriptor is later driven by an asynchronous accept loop, which
    // must not stall a runtime thread.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The backlog of 1024 is larger than the 1,000 connections that main opens in one burst
    // without sending anything.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 1024) != 0) {
        std::perror("listen");
        std::exit(1);
    }
    // The port in address is still 0 here; only getsockname reveals the one that bind chose.
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    return fd;
}

// The anchor: reads until the blank line, writes a fixed 200 and closes.
Async<void> anchor_connection(asio::ip::tcp::socket socket) {
    // Static, so the bytes outlive the asynchronous write that only refers to them. Content-Length
    // must match the body: {"ok":true} is 11 bytes.
    static const std::string kAnswer =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: 11\r\n"
        "Connection: close\r\n\r\n{\"ok\":true}";
    std::string head;
    char buffer[4096];
    // Searches all that has arrived so far rather than only the newest piece, so a blank line
    // split between two reads is still found.
    while (head.find("\r\n\r\n") == std::string::npos) {
        auto [ec, n] =
            co_await socket.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
        // A client that hangs up before finishing its head ends the coroutine, which destroys the
        // socket and so closes it.
        if (ec) co_return;
        head.append(buffer, n);
    }
    co_await asio::async_write(socket, asio::buffer(kAnswer), asio::as_tuple(asio::use_awaitable));
    boost::system::error_code ignored;
    // Ends the sending side after the answer. request_once reads until end of stream, so this is
    // what lets the client finish.
    socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

Async<void> anchor_server(int fd) {
    auto executor = co_await asio::this_coro::executor;
    // The acceptor takes over fd and closes it when this coroutine's frame is destroyed.
    asio::ip::tcp::acceptor acceptor(executor, asio::ip::tcp::v4(), fd);
    auto* runtime = quarn::common::async::Runtime::current();
    for (;;) {
        // Passing an executor to async_accept binds the new socket to the runtime's executor
        // instead of the acceptor's own.
        auto [ec, socket] =
            co_await acceptor.async_accept(runtime->executor(), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        // Each connection runs as its own task and owns its socket by value, so a slow client does
        // not hold up the next accept.
        quarn::common::async::spawn(runtime->executor(), anchor_connection(std::move(socket)));
    }
}

// One request per connection, as a browser's fetch against this server does.
bool request_once(std::uint16_t port, const std::string& request, std::string& scratch) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    bool ok =
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
    // Emptied but not freed: each worker passes the same string again, so its capacity is reused
    // and allocation stays out of most timings.
    scratch.clear();
    char buffer[65536];
    // Reads to end of stream instead of parsing Content-Length, so the measured time includes the
    // server closing the connection. The request must be one that the server answers and then
    // closes, or recv would keep waiting.
    while (ok) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        scratch.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return ok && scratch.starts_with("HTTP/1.1 200");
}

struct Result {
    double per_second = 0;
    double p50_ms = 0;
    double p99_ms = 0;
    std::size_t failures = 0;
};

// Runs closed-loop clients: each thread starts its next request only when the last has ended, so
// at most `threads` requests are open at once. The samples are merged and sorted after the join.
Result load(std::uint16_t port, const std::string& request, unsigned threads, double seconds) {
    // One vector per worker, sized before the first thread starts and not resized afterwards. Each
    // thread appends only to its own element, so no lock is needed; only the failure count is
    // shared, and it is atomic.
    std::vector<std::vector<double>> latencies(threads);
    std::atomic<std::size_t> failures{0};
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads; ++t) {
        // The index t is captured by value because the loop changes it while workers run; the rest
        // is captured by reference and outlives them thanks to the join below.
        workers.emplace_back([&, t] {
            std::string scratch;
            // The deadline is checked between requests, so one begun just before it still runs to
            // its end and is counted.
            while (Clock::now() < end) {
                const auto start = Clock::now();
                // A failed request adds to failures and its time is still recorded below, so read
                // the rates together with the fails column.
                if (!request_once(port, request, scratch)) ++failures;
                latencies[t].push_back(
                    std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            }
        });
    }
    for (auto& worker : workers)
        worker.join();
    std::vector<double> all;
    for (auto& part : latencies)
        all.insert(all.end(), part.begin(), part.end());
    std::sort(all.begin(), all.end());
    Result result;
    result.per_second = static_cast<double>(all.size()) / seconds;
    // With 200 samples the sorted indexes are 100 for p50 and 198 for p99. Integer division keeps
    // both below the size for any non-empty set, and an empty one reports 0.
    result.p50_ms = all.empty() ? 0 : all[all.size() / 2];
    result.p99_ms = all.empty() ? 0 : all[all.size() * 99 / 100];
    result.failures = failures;
    return result;
}

// Resident memory of this process in KiB. The line reads like "VmRSS:   5120 kB": the
// six-character label is cut off, and stol skips the blanks and stops before the unit, giving
// 5120. Returns 0 if there is no such line.
long rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 3;
    // Stops one short of the end so that a flag always has a value after it; if the flag is
    // repeated, the last one wins.
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--seconds") seconds = std::stod(argv[i + 1]);

    quarn::common::async::Runtime runtime;
    std::uint16_t web_port = 0;
    std::uint16_t anchor_port = 0;
    const int web_fd = listen_loopback(web_port);
    const int anchor_fd = listen_loopback(anchor_port);
    auto server = std::make_shared<quarn::server::web::ConfigHttpServer>(quarn::server::web::WebHandles{});
    auto serving = runtime.spawn([server, web_fd]() -> Async<void> {
        auto serving = server->serve(BoundListener{web_fd, "127.0.0.1"});
        (void)co_await std::move(serving);
    });
    auto anchoring = runtime.spawn(anchor_server(anchor_fd));

    // The settings access is process-wide state, so a grant issued here directly is known to the
    // server running in the same process. It is exchanged at once for the session value that the
    // cookie carries.
    auto& access = quarn::server::web::settings_access();
    const std::string session =
        *access.exchange_grant(access.issue_grant("bench", std::chrono::seconds(60), true));
    const std::string health = "GET /api/health HTTP/1.1\r\nHost: localhost\r\n\r\n";
    const std::string script =
        "GET /index.js HTTP/1.1\r\nHost: localhost\r\nCookie: quarn_settings_session=" + session + "\r\n\r\n";

    std::printf("%-28s %8s %12s %9s %9s %6s\n", "case", "threads", "requests/s", "p50 ms", "p99 ms", "fails");
    auto report = [](const char* name, unsigned threads, const Result& r) {
        std::printf("%-28s %8u %12.0f %9.3f %9.3f %6zu\n", name, threads, r.per_second, r.p50_ms, r.p99_ms,
                    r.failures);
    };
    double anchor8 = 0, health8 = 0;
    // The loads run one after another so they do not compete for the processor. With the default 3
    // seconds, three loads at two thread counts take about 18 seconds.
    for (unsigned threads : {1u, 8u}) {
        const Result anchor = load(anchor_port, health, threads, seconds);
        const Result web_health = load(web_port, health, threads, seconds);
        const Result web_script = load(web_port, script, threads, seconds);
        report("anchor (bare Asio, fixed 200)", threads, anchor);
        report("GET /api/health", threads, web_health);
        report("GET /index.js with cookie", threads, web_script);
        // Only the 8-thread runs feed the ratio: 30,000 requests/s against an anchor of 50,000
        // gives 0.60, which just meets the target.
        if (threads == 8) {
            anchor8 = anchor.per_second;
            health8 = web_health.per_second;
        }
    }
    std::printf("health at 8 threads / anchor: %.2f (target >= 0.6)\n", anchor8 > 0 ? health8 / anchor8 : 0);

    // Taken after the loads, so memory that the process already gained while serving them is not
    // charged to the idle connections.
    const long before = rss_kib();
    std::vector<int> idle;
    for (int i = 0; i < 1000; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(web_port);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) idle.push_back(fd);
    }
    // connect returns once the kernel has completed the handshake, possibly before the server
    // accepts. The pause lets it accept and set up its state for each connection before memory is
    // read.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // Both ends live in this process, but the client ends are bare descriptors, and kernel socket
    // memory is not part of VmRSS. A growth of 8,192 KiB prints as +8.0 MiB.
    const long after = rss_kib();
    std::printf("RSS with %zu idle connections: +%.1f MiB (target < 16 MiB); unauthenticated kept: %zu\n",
                idle.size(), static_cast<double>(after - before) / 1024, server->unauthenticated_count());
    for (int fd : idle)
        ::close(fd);
    // Both accept loops are stopped before the runtime that carries them is shut down.
    serving.abort();
    anchoring.abort();
    runtime.shutdown();
    return 0;
}
