#pragma once
// The recent project folders found in the AI coding tools' histories: every folder Claude Code, Codex,
// ZCode, Kimi Code, Qwen Code, Pi Agent, OpenCode or brenn recorded work in, dated by the tool's last
// activity there.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/async/async.hpp"
#include "core/records/server_lists.hpp"

namespace quarn::server::session {
class RecentProjects;
}

namespace quarn::server::agent_history {

inline constexpr std::size_t kMaxRecentProjects = 200;

using ProjectMap = std::unordered_map<std::string, std::uint64_t>;

// One full scan, newest first, at most 200; empty without a home folder.
std::vector<core::RecentProjectDirectory> scan_recent_project_directories();

// An existing folder under its canonical display form, keeping the later time.
void add_project_path(ProjectMap& map, std::string_view path, std::uint64_t secs);
// Existing folders as written, keeping the later time.
void merge_project_directories(ProjectMap& map, const std::vector<core::RecentProjectDirectory>& list);
// Newest first, then by path.
std::vector<core::RecentProjectDirectory> project_map_to_sorted_list(const ProjectMap& map);
// Claude Code's text time stamps ("2025-01-02T03:04:05.678Z", an offset ignored) as Unix seconds; 0
// when the text does not fit.
std::uint64_t parse_history_timestamp(std::string_view text);

// Scans on the blocking pool and stores the list; subscribers hear of it only when folders were added,
// removed or reordered.
Async<void> refresh_recent_projects_from_ai_history(const session::RecentProjects& projects,
                                                    bool log_changes);

}  // namespace quarn::server::agent_history
