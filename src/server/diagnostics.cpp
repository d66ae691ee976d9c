#include "server/diagnostics.hpp"

#include <spdlog/spdlog.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <fstream>
#include <sstream>

#include "common/logging.hpp"
#include "server/runtime/env.hpp"

namespace quarn::server {

namespace fs = std::filesystem;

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

void flush_and_exit(int status) {
    common::flush_logging(std::chrono::seconds(2));
    ::_exit(status);
}

}  // namespace quarn::server
