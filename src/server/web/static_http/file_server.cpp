#include "server/web/static_http/file_server.hpp"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <span>
#include <vector>

#include "common/async/select.hpp"
#include "common/async/semaphore.hpp"
#include "common/async/timer.hpp"
#include "common/logging.hpp"
#include "server/runtime/accept_task.hpp"
#include "server/web/access.hpp"

namespace quarn::server::web::static_http {

namespace fs = std::filesystem;
namespace async = common::async;

namespace {

std::shared_ptr<spdlog::logger> log() {
    static const auto logger = common::logger_for("quarn_server::static_http");
    return logger;
}

}  // namespace

// ---- Connections ------------------------------------------------------------------------------------

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Bytes written so far on a connection, read by its stall watchdog.
using Progress = std::atomic<std::uint64_t>;

// The two kinds of stream a request is answered on.
struct PlainStream {
    runtime::TcpConnection& connection;
    std::shared_ptr<Progress> progress = std::make_shared<Progress>(0);
    Async<expected<std::size_t, std::string>> read_some(std::span<std::uint8_t> buffer) {
        return connection.read_some(buffer);
    }
    Async<expected<void, std::string>> write_all(std::span<const std::uint8_t> bytes) {
        return connection.write_all(bytes);
    }
    // Half-closes, then lets the peer's unread bytes drain briefly so the answer is not cut by a reset.
    Async<void> finish() {
        connection.shutdown_send();
        auto drain = [this]() -> Async<void> {
            std::vector<std::uint8_t> sink(4096);
            for (std::size_t total = 0; total < 65536;) {
                auto n = co_await connection.read_some(sink);
                if (!n || *n == 0) co_return;
                total += *n;
            }
        };
        co_await async::with_timeout(std::chrono::milliseconds(500), drain());
        connection.close();
    }
};

struct SecureStream {
    runtime::TlsStream& stream;
    std::shared_ptr<Progress> progress = std::make_shared<Progress>(0);
    Async<expected<std::size_t, std::string>> read_some(std::span<std::uint8_t> buffer) {
        return stream.read_some(buffer);
    }
    Async<expected<void, std::string>> write_all(std::span<const std::uint8_t> bytes) {
        return stream.write_all(bytes);
    }
    Async<void> finish() { co_await stream.shutdown(std::chrono::seconds(2)); }
};

template <class Stream>
Async<bool> write_bounded(Stream& stream, std::span<const std::uint8_t> bytes, const ConnectionLimits&) {
    auto written = co_await stream.write_all(bytes);
    if (!written) co_return false;
    stream.progress->fetch_add(bytes.size(), std::memory_order_relaxed);
    co_return true;
}

// Returns once a whole stall period passes without a byte written; the caller's select then ends the
// request. One timer per period, not per write.
Async<void> stall_watchdog(std::shared_ptr<Progress> progress, std::chrono::milliseconds stall) {
    std::uint64_t seen = progress->load();
    for (;;) {
        co_await async::sleep_for(stall);
        const std::uint64_t now = progress->load();
        if (now == seen) co_return;
        seen = now;
    }
}

template <class Stream>
Async<bool> write_text(Stream& stream, std::string_view text, const ConnectionLimits& limits) {
    co_return co_await write_bounded(
        stream, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), limits);
}

std::string head_text(std::string_view status, const Headers& headers) {
    std::string head = "HTTP/1.1 ";
    head += status;
    head += "\r\nConnection: close\r\nCache-Control: no-store\r\n";
    for (const auto& [name, value] : headers)
        head += name + ": " + value + "\r\n";
    head += "\r\n";
    return head;
}

// A whole response with a "Content-Length" of the body appended to the headers.
std::string response(std::string_view status, Headers headers, std::string_view body) {
    headers.emplace_back("Content-Length", std::to_string(body.size()));
    std::string bytes = head_text(status, headers);
    bytes += body;
    return bytes;
}

// Reads until the blank line that ends the head, the buffer is full, the peer stops sending or the time
// runs out; a head split over several segments is read whole.
template <class Stream>
Async<std::string> read_head(Stream& stream, async::Clock::time_point deadline) {
    std::string head;
    std::vector<std::uint8_t> buffer(kRequestBufferBytes);
    while (head.size() < kRequestBufferBytes) {
        const std::size_t room = kRequestBufferBytes - head.size();
        auto read = co_await async::with_deadline(deadline, stream.read_some(std::span(buffer.data(), room)));
        if (!read || !*read || **read == 0) break;
        head.append(reinterpret_cast<const char*>(buffer.data()), **read);
        if (head.find("\r\n\r\n") != std::string::npos || head.find("\n\n") != std::string::npos) break;
    }
    co_return head;
}

template <class Stream>
Async<void> file_response(Stream& stream, const fs::path& path, const std::optional<std::string>& range,
                          bool head_only, const ConnectionLimits& limits) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) co_return;
    const auto len = static_cast<std::uint64_t>(info.st_size);
    std::string status = "200 OK";
    std::uint64_t start = 0;
    std::uint64_t n = len;
    Headers headers;
    headers.emplace_back("Content-Type", std::string(mime(path)));
    headers.emplace_back("Accept-Ranges", "bytes");
    if (range && len > 0) {
        const auto parsed = parse_range(*range, len);
        if (!parsed) {
            const std::string answer =
                response("416 Range Not Satisfiable",
                         Headers{{"Content-Range", "bytes */" + std::to_string(len)}}, "");
            co_await write_text(stream, answer, limits);
            co_return;
        }
        status = "206 Partial Content";
        start = parsed->first;
        n = parsed->second - parsed->first + 1;
        headers.emplace_back("Content-Length", std::to_string(n));
        headers.emplace_back("Content-Range", "bytes " + std::to_string(parsed->first) + "-" +
                                                  std::to_string(parsed->second) + "/" + std::to_string(len));
    } else {
        if (range) n = 0;
        headers.emplace_back("Content-Length", std::to_string(n));
    }
    const std::string head = head_text(status, headers);
    if (!co_await write_text(stream, head, limits)) co_return;
    if (head_only || n == 0) co_return;

    // The canonical path has no links left; O_NOFOLLOW keeps one swapped in since from being followed.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) co_return;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    if (::lseek(fd, static_cast<off_t>(start), SEEK_SET) < 0) co_return;
    std::vector<std::uint8_t> buffer(kFileBufferBytes);
    std::uint64_t remaining = n;
    while (remaining > 0) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kFileBufferBytes));
        const ssize_t got = ::read(fd, buffer.data(), want);
        if (got <= 0) co_return;  // the file shrank or failed: the body ends early
        if (!co_await write_bounded(stream, std::span<const std::uint8_t>(buffer.data(), got), limits))
            co_return;
        remaining -= static_cast<std::uint64_t>(got);
    }
}

template <class Stream>
Async<void> directory_response(Stream& stream, const fs::path& root, const fs::path& folder, bool head_only,
                               const ConnectionLimits& limits) {
    // index.html only when it resolves inside the root: a link to elsewhere is not served.
    std::error_code ec;
    const fs::path index = fs::canonical(folder / "index.html", ec);
    if (!ec && within_root(root, index) && fs::is_regular_file(index, ec)) {
        co_await file_response(stream, index, std::nullopt, head_only, limits);
        co_return;
    }
    auto page = listing_page(root, folder);
    if (!page) co_return;
    const std::string answer =
        response("200 OK", Headers{{"Content-Type", "text/html; charset=utf-8"}}, head_only ? "" : *page);
    co_await write_text(stream, answer, limits);
}

// What a connection waits for: its place among the folder's waiting connections, the time its first
// request has left, and then one of the folder's places for admitted requests.
struct Admittance {
    std::shared_ptr<runtime::Admission> place;
    async::Clock::time_point deadline;
    // The request may be answered: false when every place for admitted requests is taken.
    bool admit() { return place->logged_in(); }
};

template <class Stream>
Async<void> handle(Stream& stream, const FolderContext& folder, Admittance& admittance) {
    const std::string raw = co_await read_head(stream, admittance.deadline);
    if (raw.empty()) co_return;
    const StaticRequest request = parse_request(raw);
    const ConnectionLimits& limits = folder.limits;

    const std::string* cookie = request.cookie ? &*request.cookie : nullptr;
    if (!folder.access->has_valid_cookie(cookie)) {
        const auto token = query_param(request.target, "share_token");
        std::optional<std::string> session;
        if (token) session = folder.access->exchange_grant(*token);
        if (!session || !admittance.admit()) co_return;
        const std::string answer =
            response("303 See Other",
                     Headers{{"Location", without_query_param(request.target, "share_token")},
                             {"Set-Cookie", folder.access->session_cookie(*session, true)},
                             {"Cache-Control", "no-store"},
                             {"Referrer-Policy", "no-referrer"}},
                     "");
        co_await write_text(stream, answer, limits);
        co_return;
    }
    if (!admittance.admit()) co_return;
    if (request.method != "GET" && request.method != "HEAD") {
        const std::string answer = response("405 Method Not Allowed", Headers{{"Allow", "GET, HEAD"}}, "");
        co_await write_text(stream, answer, limits);
        co_return;
    }
    const bool head_only = request.method == "HEAD";
    const auto path = resolve_path(folder.root, request.target);
    if (!path) {
        const std::string answer = response("403 Forbidden", Headers{}, "Forbidden");
        co_await write_text(stream, answer, limits);
        co_return;
    }
    std::error_code ec;
    const auto status = fs::status(*path, ec);
    if (!ec && fs::is_directory(status)) {
        co_await directory_response(stream, folder.root, *path, head_only, limits);
    } else if (!ec && fs::is_regular_file(status)) {
        co_await file_response(stream, *path, request.range, head_only, limits);
    } else {
        const std::string answer = response("404 Not Found", Headers{}, "Not found");
        co_await write_text(stream, answer, limits);
    }
}

// `handle`, ended when its writes stall.
template <class Stream>
Async<void> handle_watched(Stream& stream, const FolderContext& folder, Admittance& admittance) {
    (void)co_await async::select_biased(handle(stream, folder, admittance),
                                        stall_watchdog(stream.progress, folder.limits.write_stall));
}

}  // namespace

FolderContext::FolderContext(std::filesystem::path root_path,
                             std::shared_ptr<const runtime::ServerTlsConfig> tls_config,
                             std::shared_ptr<HttpAccess> access_table, ConnectionLimits connection_limits)
    : root(std::move(root_path)),
      tls(std::move(tls_config)),
      access(std::move(access_table)),
      limits(connection_limits),
      admitted(std::make_unique<async::Semaphore>(limits.admitted)),
      // Browsers on this machine all come from one address: turns per source never keep one waiting
      // (only connections sent away and not yet ended hold a turn beyond the pool's capacity).
      waiting(std::make_unique<runtime::PreLoginPool>(
          *admitted, runtime::PreLoginPool::Options{.capacity = limits.waiting,
                                                    .per_source = 2 * limits.waiting,
                                                    .source_wait = limits.first_request,
                                                    .deadline = limits.first_request})) {}

FolderContext::~FolderContext() = default;

Async<void> serve_connection(runtime::TcpConnection connection, std::shared_ptr<const FolderContext> folder) {
    const std::string root_text = folder->root.string();
    const std::string peer = connection.peer().ip;
    auto place = co_await folder->waiting->admit(peer, connection.native_handle());
    Admittance admittance{std::move(place), async::Clock::now() + folder->limits.first_request};
    if (!admittance.place) {
        connection.close();
        co_return;
    }

    // Heads and small answers go out at once rather than wait for the previous segment's ACK.
    (void)connection.set_nodelay();
    std::vector<std::uint8_t> first(1);
    auto peeked = co_await async::with_deadline(admittance.deadline, connection.peek(first));
    // A peer that closed before its first byte is done with: nothing would wake a read after the peek
    // has met the end of the stream, and its place would stay taken until the deadline.
    if (peeked && *peeked && **peeked == 0) {
        connection.close();
        co_return;
    }
    if (!peeked || !*peeked) {
        const std::string error = !peeked ? peeked.error().message() : peeked->error();
        log()->debug("static HTTP connection peek failed folder={} peer={} error={}", root_text, peer, error);
        connection.close();
        co_return;
    }
    if (**peeked == 1 && first[0] == 0x16) {
        const auto left = std::max(
            std::chrono::milliseconds(1),
            std::chrono::duration_cast<std::chrono::milliseconds>(admittance.deadline - async::Clock::now()));
        auto tls = co_await runtime::accept_tls(std::move(connection), *folder->tls, left);
        if (!tls) {
            log()->debug("static HTTP TLS handshake failed folder={} peer={} error={}", root_text, peer,
                         tls.error().message);
            co_return;
        }
        SecureStream stream{*tls};
        co_await handle_watched(stream, *folder, admittance);
        co_await stream.finish();
        co_return;
    }
    PlainStream stream{connection};
    if (connection.peer().is_loopback()) {
        co_await handle_watched(stream, *folder, admittance);
    } else {
        const std::string answer =
            response("403 Forbidden", Headers{{"Content-Type", "text/plain; charset=utf-8"}},
                     "HTTPS is required for non-loopback clients");
        co_await write_text(stream, answer, folder->limits);
    }
    co_await stream.finish();
}

}  // namespace quarn::server::web::static_http
