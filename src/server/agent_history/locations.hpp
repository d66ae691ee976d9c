#pragma once
// Where each AI coding tool keeps its history below the home folder.

#include <filesystem>
#include <string_view>
#include <vector>

namespace quarn::server::agent_history {

namespace fs = std::filesystem;

// $BRENN_HOME/sessions, else ~/.brenn/sessions.
fs::path brenn_sessions_root(const fs::path& home);
// $XDG_DATA_HOME/opencode, else ~/.local/share/opencode.
fs::path opencode_data_dir(const fs::path& home);
// $QWEN_RUNTIME_DIR/projects, else $QWEN_HOME/projects, else ~/.qwen/projects.
fs::path qwen_projects_root(const fs::path& home);
fs::path qwen_chats_directory(const fs::path& home, std::string_view working_path);
fs::path pi_session_directory(const fs::path& home, std::string_view working_path);
// ~/.claude/projects/<sanitised working path>.
fs::path claude_project_directory(const fs::path& home, std::string_view working_path);
// $OPENCODE_DB, opencode.db and opencode-*.db of the data folder that exist as files, sorted, unique.
std::vector<fs::path> opencode_database_paths(const fs::path& home);

}  // namespace quarn::server::agent_history
