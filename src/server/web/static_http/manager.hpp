#pragma once
// Hosted folders: one or two listeners per canonical folder on a port of the configured range, a private
// access table with one reusable share token, and the process-wide list of hosted services that the
// menu and the Web UI show.

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/async/mutex.hpp"
#include "server/config/types.hpp"
#include "server/runtime/services.hpp"
#include "server/web/static_http/file_server.hpp"

namespace quarn::server::config {
class ConfigManager;
}

namespace quarn::server::web::static_http {

// One row of the hosted-services list.
struct HostedHttpService {
    std::uint16_t port = 0;
    std::string root;  // display form of the canonical folder
    std::string url;   // "https://127.0.0.1:{port}/"
    bool operator==(const HostedHttpService&) const = default;
};

// The process-wide list, in hosting order.
struct HostedServiceList {
    std::shared_mutex mutex;
    std::vector<HostedHttpService> rows;
};
std::shared_ptr<HostedServiceList> hosted_services();
// A copy of the rows, taken under the read lock.
std::vector<HostedHttpService> hosted_service_rows();

// The display text of a path (invalid UTF-8 replaced).
std::string display_path(const std::filesystem::path& path);

class StaticHttpManager final : public runtime::StaticHostingService,
                                public std::enable_shared_from_this<StaticHttpManager> {
public:
    StaticHttpManager(std::shared_ptr<config::ConfigManager> config,
                      std::shared_ptr<const runtime::ServerTlsConfig> tls,
                      boost::asio::any_io_executor executor, ConnectionLimits limits = {});
    ~StaticHttpManager() override;

    // Hosts the folder, or returns the running service of the same canonical folder. Errors:
    // "Hosted directory does not exist: {path}: {cause}", "Hosted path is not a directory: {path}", or
    // the bind error.
    Async<expected<runtime::HostedDirectory, std::string>> host_directory(std::string path) override;
    // True when a hosted folder was stopped; its listeners have ended when this returns.
    Async<bool> stop_directory(std::string path) override;
    // The display forms of the hosted folders.
    std::vector<std::string> hosted_roots() override;

private:
    struct Listener;
    struct Hosted;

    std::shared_ptr<config::ConfigManager> config_;
    std::shared_ptr<const runtime::ServerTlsConfig> tls_;
    boost::asio::any_io_executor executor_;
    ConnectionLimits limits_;
    // Serialises hosting, so two requests for one folder give one service.
    common::async::AsyncMutex<> hosting_;
    std::mutex mutex_;
    std::map<std::filesystem::path, std::shared_ptr<Hosted>> services_;
};

}  // namespace quarn::server::web::static_http
