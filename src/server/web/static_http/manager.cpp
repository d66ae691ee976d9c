/*
 * Hosts folders over HTTP, each on a port of its own, and takes them down again. `host_directory`
 * resolves the path, binds a free port, spawns one `serve_listener` task per socket and records
 * the result in `services_` and in the process-wide list that `hosted_service_rows` copies.
 * Accepted sockets go on to `serve_connection` with a shared `FolderContext`. `mutex_` guards the
 * map for short steps that never suspend, while `hosting_` is held across a whole start.
 * `stop_directory` takes the record out of the map, flags it, then aborts and joins its listener
 * tasks.
 */
#include "server/web/static_http/manager.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/async/task.hpp"
#include "common/async/timer.hpp"
#include "common/logging.hpp"
#include "common/secrets/secrets.hpp"
#include "core/utf8.hpp"
#include "server/config/store.hpp"
#include "server/runtime/listeners.hpp"
#include "server/runtime/tcp_socket.hpp"
#include "server/web/access.hpp"

namespace quarn::server::web::static_http {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// Seven days: 7 * 86400 seconds.
constexpr std::uint64_t kSessionLifetimeSecs = 604800;
constexpr int kBacklog = 1024;

std::shared_ptr<spdlog::logger> log() {
    static const auto logger = common::logger_for("quarn_server::static_http");
    return logger;
}

// The IPv4 address holds for either bind setting, because `bind_available` never succeeds without
// an IPv4 listener on loopback or on the wildcard address.
std::string url_for(std::uint16_t port) {
    return fmt::format("https://127.0.0.1:{}/", port);
}

// Errors that concern this one port, so that trying the next makes sense: it is in use, or the
// process may not bind it, as with ports below 1024 for an ordinary Linux user. Any other error
// ends the search in `bind_available`.
bool port_unavailable(const error_code& ec) {
    return ec == asio::error::access_denied || ec == asio::error::address_in_use;
}

// A listening socket on `endpoint`: IPv6-only as given, backlog 1024, no address reuse.
expected<tcp::acceptor, error_code> bind_listener(const asio::any_io_executor& executor,
                                                  const tcp::endpoint& endpoint, bool v6_only) {
    tcp::acceptor acceptor(executor);
    error_code ec;
    // Each step runs only while `ec` is clear, so the first failure skips the rest and is the
    // error returned.
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) runtime::set_close_on_exec(acceptor.native_handle());
    if (!ec && endpoint.address().is_v6()) acceptor.set_option(asio::ip::v6_only(v6_only), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(kBacklog, ec);
    if (!ec) acceptor.non_blocking(true, ec);
    if (ec) {
        error_code ignored;
        // Closing reports into a separate code, so that `ec` still holds the original failure.
        acceptor.close(ignored);
        return unexpected(ec);
    }
    return acceptor;
}

// One or two listeners on the first free port of the range, IPv4 first; the system's choice of port
// when the whole range is taken.
expected<std::vector<tcp::acceptor>, error_code> bind_available(const asio::any_io_executor& executor,
                                                                std::uint16_t start, std::uint16_t end,
                                                                config::StaticHttpBindAddress bind) {
    const bool any = bind == config::StaticHttpBindAddress::Any;
    const asio::ip::address v4 = any ? asio::ip::address(asio::ip::address_v4::any())
                                     : asio::ip::address(asio::ip::address_v4::loopback());
    const asio::ip::address v6 = any ? asio::ip::address(asio::ip::address_v6::any())
                                     : asio::ip::address(asio::ip::address_v6::loopback());
    // The counter is wider than a port: with `end` at 65535 a 16-bit one would wrap to 0 and the
    // loop would never finish. A range whose start lies above its end skips the loop and goes
    // straight to the system's choice.
    for (std::uint32_t port = start; port <= end; ++port) {
        const auto p = static_cast<std::uint16_t>(port);
        auto first = bind_listener(executor, {v4, p}, false);
        if (!first) {
            if (!port_unavailable(first.error())) return unexpected(first.error());
            log()->debug("static HTTP port unavailable, trying next port={} error={}", p,
                         first.error().message());
            continue;
        }
        // A port counts as free only when both families can have it. With 8000 free on IPv4 but
        // taken on IPv6, `first` is closed as this pass ends and 8001 is tried for both.
        auto second = bind_listener(executor, {v6, p}, true);
        if (!second) {
            if (!port_unavailable(second.error())) return unexpected(second.error());
            log()->debug("static HTTP port unavailable, trying next port={} error={}", p,
                         second.error().message());
            continue;
        }
        std::vector<tcp::acceptor> listeners;
        listeners.push_back(std::move(*first));
        listeners.push_back(std::move(*second));
        return listeners;
    }
    log()->warn("no available static HTTP port in range {}-{}; using an OS-assigned port", start, end);
    // Port 0 lets the system choose; the number is read back below so that IPv6 can ask for the
    // same one. Here IPv6 is optional: if it fails, the folder is served on IPv4 alone.
    auto first = bind_listener(executor, {v4, 0}, false);
    if (!first) return unexpected(first.error());
    error_code ec;
    const std::uint16_t port = first->local_endpoint(ec).port();
    std::vector<tcp::acceptor> listeners;
    listeners.push_back(std::move(*first));
    if (!ec)
        if (auto second = bind_listener(executor, {v6, port}, true)) listeners.push_back(std::move(*second));
    return listeners;
}

}  // namespace

// Text for logs, messages and the hosted rows. Bytes that are not valid UTF-8 are lost in it, so
// `services_` is keyed by the path itself.
std::string display_path(const fs::path& path) {
    return core::lossy_utf8(path.string());
}

std::shared_ptr<HostedServiceList> hosted_services() {
    static const auto list = std::make_shared<HostedServiceList>();
    return list;
}

// Returns a copy taken under the shared lock, so the caller can walk the rows while folders start
// and stop.
std::vector<HostedHttpService> hosted_service_rows() {
    auto list = hosted_services();
    std::shared_lock lock(list->mutex);
    return list->rows;
}

// ---- Manager ----------------------------------------------------------------------------------------

struct StaticHttpManager::Hosted {
    // Kept so that hosting the same folder again hands out the same grant.
    std::string grant;
    std::uint16_t port = 0;
    // Set before the listeners are aborted, so that they end without the accept-error warning.
    std::shared_ptr<std::atomic<bool>> stopping = std::make_shared<std::atomic<bool>>(false);
    std::vector<common::async::TaskHandle<void>> tasks;
};

StaticHttpManager::StaticHttpManager(std::shared_ptr<config::ConfigManager> config,
                                     std::shared_ptr<const runtime::ServerTlsConfig> tls,
                                     asio::any_io_executor executor, ConnectionLimits limits)
    : config_(std::move(config)), tls_(std::move(tls)), executor_(std::move(executor)), limits_(limits) {}

// Aborts without joining, as a destructor cannot suspend. The listener tasks own their acceptor,
// folder context and stop flag, and use nothing of the manager.
StaticHttpManager::~StaticHttpManager() {
    std::lock_guard lock(mutex_);
    for (auto& [key, hosted] : services_) {
        hosted->stopping->store(true);
        for (auto& task : hosted->tasks)
            task.abort();
    }
}

std::vector<std::string> StaticHttpManager::hosted_roots() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> roots;
    for (const auto& [key, hosted] : services_)
        roots.push_back(display_path(key));
    return roots;
}

namespace {

Async<void> serve_listener(tcp::acceptor acceptor, std::shared_ptr<const FolderContext> folder,
                           std::shared_ptr<std::atomic<bool>> stopping) {
    error_code ec;
    const auto local = acceptor.local_endpoint(ec);
    const std::string address =
        ec ? std::string("?") : fmt::format("{}:{}", local.address().to_string(), local.port());
    const std::string root = display_path(folder->root);
    unsigned consecutive_errors = 0;
    for (;;) {
        tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
        // The flag is tested even when the accept succeeded: a socket that arrives during a stop
        // is dropped here instead of being served.
        if (ec == asio::error::operation_aborted || stopping->load()) break;
        if (ec) {
            // A full descriptor table fails every accept at once: wait, then go on serving the folder.
            log()->warn("static HTTP listener accept failed folder={} address={} error={}", root, address,
                        ec.message());
            co_await common::async::sleep_for(runtime::accept_backoff(++consecutive_errors));
            continue;
        }
        // The backoff counts failures in a row, so after one success the next failure starts again
        // from 1.
        consecutive_errors = 0;
        // Connection tasks are not tracked: a stop leaves them to finish their one request.
        common::async::spawn(socket.get_executor(),
                             serve_connection(runtime::adopt_tcp_socket(std::move(socket)), folder));
    }
    log()->info("static HTTP listener stopped folder={} address={}", root, address);
}

}  // namespace

Async<expected<runtime::HostedDirectory, std::string>> StaticHttpManager::host_directory(std::string path) {
    std::error_code fs_ec;
    // The canonical path is the map key: `/srv/a/../b` and `/srv/b` are one service if they
    // resolve to the same folder. It is also the root that requests are later confined to.
    const fs::path root = fs::canonical(path, fs_ec);
    if (fs_ec)
        co_return unexpected(fmt::format("Hosted directory does not exist: {}: {}", path, fs_ec.message()));
    if (!fs::is_directory(root, fs_ec))
        co_return unexpected(fmt::format("Hosted path is not a directory: {}", display_path(root)));
    const config::TerminalServerConfig snapshot = co_await config_->snapshot();
    const auto start = snapshot.server.static_http_port_start;
    const auto end = snapshot.server.static_http_port_end;
    const auto bind = snapshot.server.static_http_bind_address;
    const std::string shown = display_path(root);

    // Held from the lookup to the insertion, so two calls for one folder cannot both miss it in
    // the map and bind two ports. The second waits, then finds the first one's entry.
    auto serialised = co_await hosting_.lock();
    {
        std::lock_guard lock(mutex_);
        if (auto it = services_.find(root); it != services_.end()) {
            log()->info("static HTTP server is already running folder={} port={}", shown, it->second->port);
            // A folder already running keeps its port and grant, even if the configured range or
            // bind address has changed since.
            co_return runtime::HostedDirectory{it->second->grant, it->second->port};
        }
    }
    const char* bind_text = bind == config::StaticHttpBindAddress::Any ? "any" : "local";
    log()->info("starting static HTTP server folder={} port_range={}-{} bind={}", shown, start, end,
                bind_text);
    auto listeners = bind_available(executor_, start, end, bind);
    if (!listeners) {
        log()->warn("failed to start static HTTP server folder={} error={}", shown,
                    listeners.error().message());
        co_return unexpected(listeners.error().message());
    }
    error_code ec;
    // Read from the socket, since the port may be the system's choice; both listeners share it.
    const std::uint16_t port = listeners->front().local_endpoint(ec).port();

    auto access = std::make_shared<HttpAccess>("quarn_static_" + common::secrets::generate_random_token(16),
                                               kSessionLifetimeSecs);
    auto hosted = std::make_shared<Hosted>();
    // Issued before `access` is moved into the folder context below. `serve_connection` redeems
    // grants through that same object.
    hosted->grant = access->issue_grant("static-share", std::nullopt, false);
    hosted->port = port;
    auto folder = std::make_shared<FolderContext>(root, tls_, std::move(access), limits_);
    for (auto& listener : *listeners)
        hosted->tasks.push_back(
            common::async::spawn(executor_, serve_listener(std::move(listener), folder, hosted->stopping)));
    {
        std::lock_guard lock(mutex_);
        services_.emplace(root, hosted);
    }
    serialised.unlock();
    {
        auto list = hosted_services();
        std::unique_lock lock(list->mutex);
        list->rows.push_back(HostedHttpService{port, shown, url_for(port)});
    }
    log()->info("static HTTP server started folder={} port={}", shown, port);
    co_return runtime::HostedDirectory{hosted->grant, port};
}

Async<bool> StaticHttpManager::stop_directory(std::string path) {
    std::error_code fs_ec;
    fs::path key = fs::canonical(path, fs_ec);
    // A folder deleted while hosted no longer resolves, so the path is used as given; it then
    // matches only if spelled exactly like the canonical key.
    if (fs_ec) key = fs::path(path);
    const std::string shown = display_path(key);
    log()->info("stopping static HTTP server folder={}", shown);
    std::shared_ptr<Hosted> hosted;
    {
        std::lock_guard lock(mutex_);
        if (auto it = services_.find(key); it != services_.end()) {
            // Taken out under the lock, so of two simultaneous stops one gets the record and the
            // other returns false. The joins below can then suspend without holding `mutex_`.
            hosted = std::move(it->second);
            services_.erase(it);
        }
    }
    if (!hosted) {
        log()->warn("static HTTP server was not running when stop was requested folder={}", shown);
        co_return false;
    }
    hosted->stopping->store(true);
    for (auto& task : hosted->tasks)
        task.abort();
    // Aborting only requests the end; joining waits for it, so the row is removed and success
    // reported after the listener tasks are over.
    for (auto& task : hosted->tasks)
        (void)co_await task.join();
    {
        auto list = hosted_services();
        std::unique_lock lock(list->mutex);
        // Matches on the display text, which `host_directory` stored from the same canonical path.
        std::erase_if(list->rows, [&](const HostedHttpService& row) { return row.root == shown; });
    }
    log()->info("static HTTP server stopped folder={}", shown);
    co_return true;
}

}  // namespace quarn::server::web::static_http
