#include "server/agent_history/locations.hpp"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>

#include "server/agent_history/paths.hpp"

namespace quarn::server::agent_history {

namespace {

// An environment variable counts only when set to a non-empty value.
std::optional<std::string> env_path(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value) return std::nullopt;
    return std::string(value);
}

}  // namespace

fs::path brenn_sessions_root(const fs::path& home) {
    if (auto dir = env_path("BRENN_HOME")) return fs::path(*dir) / "sessions";
    return home / ".brenn" / "sessions";
}

fs::path opencode_data_dir(const fs::path& home) {
    if (auto dir = env_path("XDG_DATA_HOME")) return fs::path(*dir) / "opencode";
    return home / ".local" / "share" / "opencode";
}

fs::path qwen_projects_root(const fs::path& home) {
    if (auto dir = env_path("QWEN_RUNTIME_DIR")) return fs::path(*dir) / "projects";
    if (auto dir = env_path("QWEN_HOME")) return fs::path(*dir) / "projects";
    return home / ".qwen" / "projects";
}

fs::path qwen_chats_directory(const fs::path& home, std::string_view working_path) {
    return qwen_projects_root(home) / sanitized_project_path(working_path) / "chats";
}

fs::path pi_session_directory(const fs::path& home, std::string_view working_path) {
    return home / ".pi" / "agent" / "sessions" /
           pi_session_directory_name(pi_resolved_working_path(working_path));
}

fs::path claude_project_directory(const fs::path& home, std::string_view working_path) {
    return home / ".claude" / "projects" / sanitized_project_path(working_path);
}

std::vector<fs::path> opencode_database_paths(const fs::path& home) {
    const fs::path data = opencode_data_dir(home);
    std::vector<fs::path> paths;
    if (auto named = env_path("OPENCODE_DB"); named && *named != ":memory:") {
        fs::path path(*named);
        paths.push_back(path.is_relative() ? data / path : path);
    }
    paths.push_back(data / "opencode.db");
    std::error_code ec;
    fs::directory_iterator it(data, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const auto name = it->path().filename().string();
        if (name.starts_with("opencode-") && it->path().extension() == ".db") paths.push_back(it->path());
    }
    std::sort(paths.begin(), paths.end());
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
    std::erase_if(paths, [](const fs::path& path) {
        std::error_code error;
        return !fs::is_regular_file(path, error);
    });
    return paths;
}

}  // namespace quarn::server::agent_history
