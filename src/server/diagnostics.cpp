#include "server/diagnostics.hpp"

#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "common/async/thread_name.hpp"
#include "common/logging.hpp"
#include "server/runtime/env.hpp"

namespace quarn::server {

namespace fs = std::filesystem;

namespace {

constexpr auto kMaxLogAge = std::chrono::seconds(1'296'000);  // 15 days
constexpr std::size_t kCrashLogsKept = 30;

}  // namespace

fs::path log_folder() {
    return runtime::home_folder_or_temp() / ".ostrelterminal" / "logs" / "quarn-server";
}

bool read_log_to_file_switch(const fs::path& config_file) {
    std::ifstream in(config_file, std::ios::binary);
    if (!in) return true;
    std::ostringstream text;
    text << in.rdbuf();
    boost::system::error_code ec;
    const boost::json::value document = boost::json::parse(text.str(), ec);
    if (ec || !document.is_object()) return true;
    const auto* server = document.as_object().if_contains("server");
    if (!server || !server->is_object()) return true;
    const auto* flag = server->as_object().if_contains("log_to_file");
    if (!flag || !flag->is_bool()) return true;
    return flag->as_bool();
}

std::string default_log_filter() {
    // Targets of the libraries that would otherwise fill the log with connection chatter.
    return "debug,tls=warn,websocket=warn,http=warn,http_client=warn,glob=warn,ignore=warn,mcp_protocol=warn";
}

expected<std::optional<fs::path>, std::string> init_tracing(bool log_to_file, const fs::path& folder) {
    common::LoggingOptions options;
    options.program = kProgramName;
    options.folder = log_to_file ? folder : fs::path();
    options.default_filter = default_log_filter();
    options.env_override = kLogFilterVariable;
    options.queue_capacity = 8192;
    auto setup = common::init_logging(options);
    if (!setup) return unexpected("failed to spawn the log writer thread: " + setup.error());
    return setup->log_file;
}

CleanupCounts clean_up_logs(const fs::path& folder, fs::file_time_type now) {
    CleanupCounts counts;
    const fs::file_time_type cutoff = now - kMaxLogAge;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return counts;

    auto remove = [&](const fs::path& path) {
        std::error_code remove_ec;
        if (fs::remove(path, remove_ec)) {
            ++counts.removed;
        } else {
            ++counts.failed;
        }
    };

    std::vector<std::pair<fs::file_time_type, fs::path>> crash_logs;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::error_code entry_ec;
        if (!it->is_regular_file(entry_ec) || entry_ec) continue;
        const fs::path path = it->path();
        const std::string name = path.filename().string();
        const bool crash_log = name.starts_with("fatal_") && name.ends_with(".log");
        std::error_code time_ec;
        const fs::file_time_type modified = fs::last_write_time(path, time_ec);
        if (crash_log) {
            if (!time_ec) crash_logs.emplace_back(modified, path);
            continue;
        }
        if (time_ec) {
            ++counts.failed;
            continue;
        }
        if (modified <= cutoff) remove(path);
    }
    std::sort(crash_logs.begin(), crash_logs.end(),
              [](const auto& a, const auto& b) { return a.first > b.first; });
    for (std::size_t i = kCrashLogsKept; i < crash_logs.size(); ++i)
        if (crash_logs[i].first <= cutoff) remove(crash_logs[i].second);
    return counts;
}

void spawn_log_cleanup(const fs::path& folder) {
    try {
        std::thread([folder] {
            common::async::set_current_thread_name("quarn-log-cleanup");
            const CleanupCounts counts = clean_up_logs(folder, fs::file_time_type::clock::now());
            if (counts.removed > 0 || counts.failed > 0)
                runtime::server_log()->info("Cleaned up old server log files removed={} failed={} dir={}",
                                            counts.removed, counts.failed, folder.string());
        }).detach();
    } catch (const std::system_error&) {
        // The clean-up is a courtesy; the server runs without it.
    }
}

void flush_and_exit(int status) {
    common::flush_logging(std::chrono::seconds(2));
    ::_exit(status);
}

}  // namespace quarn::server
