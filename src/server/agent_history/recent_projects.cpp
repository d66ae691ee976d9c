#include "server/agent_history/recent_projects.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <system_error>

#include "common/async/spawn_blocking.hpp"
#include "server/agent_history/locations.hpp"
#include "server/agent_history/paths.hpp"
#include "server/agent_history/scanners.hpp"
#include "server/agent_history/sqlite.hpp"
#include "server/agent_history/tail.hpp"
#include "server/agent_history/text.hpp"
#include "server/session/recent_projects.hpp"

namespace quarn::server::agent_history {

using core::RecentProjectDirectory;

namespace {

bool is_folder(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

void merge(ProjectMap& map, std::string path, std::uint64_t secs) {
    auto [found, inserted] = map.try_emplace(std::move(path), secs);
    if (!inserted) found->second = std::max(found->second, secs);
}

void merge_map(ProjectMap& global, const ProjectMap& source) {
    merge_project_directories(global, project_map_to_sorted_list(source));
}

std::optional<std::uint64_t> plain_decimal(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Reads a JSON Lines history file; `row` adds each parsed line's folder to the file's map. A missing
// file or an unparsable line is only logged.
template <class Row>
void scan_json_lines(const fs::path& path, std::string_view what, ProjectMap& global, Row&& row) {
    ProjectMap map;
    std::size_t number = 0;
    // A line at a time: these files grow with every prompt.
    const bool read = for_each_file_line(path, [&](std::string_view line) {
        ++number;
        if (!has_visible_text(line)) return true;
        auto value = parse_json_line(line);
        if (!value) {
            spdlog::debug("Failed to parse {} line {}", what, number);
            return true;
        }
        row(map, *value);
        return true;
    });
    if (!read) {
        spdlog::debug("{} not available at {}", what, path.string());
        return;
    }
    merge_map(global, map);
}

void scan_claude(const fs::path& home, ProjectMap& global) {
    scan_json_lines(home / ".claude" / "history.jsonl", "Claude Code project history", global,
                    [](ProjectMap& map, const auto& value) {
                        auto project = string_member(value, "project");
                        if (!project) return;
                        std::uint64_t secs = 0;
                        if (const auto* stamp = member(value, "timestamp")) {
                            if (auto number_value = as_unsigned(*stamp))
                                secs = secs_from_time_value(*number_value);
                            else if (stamp->is_string())
                                secs = parse_history_timestamp(stamp->get_string());
                        }
                        add_project_path(map, *project, secs);
                    });
}

// Codex and ZCode: one row per folder, stored as written.
void scan_database(const fs::path& path, std::string_view tool, const char* sql, ProjectMap& global) {
    auto db = SqliteReader::open(path);
    if (!db) {
        spdlog::debug("{} project database not available at {}", tool, path.string());
        return;
    }
    std::vector<RecentProjectDirectory> rows;
    auto queried = (*db)->query(sql, {}, [&](const SqlRow& row) {
        auto folder = row.text(0);
        auto time = row.integer(1);
        if (!folder || !time) return true;
        const std::string display = strip_windows_extended_path_prefix(*folder);
        if (is_folder(display)) rows.push_back({display, secs_from_time_value(*time)});
        return true;
    });
    if (!queried && queried.error().prepare) {
        spdlog::warn("Failed to prepare {} project query from {}", tool, path.string());
        return;
    }
    merge_project_directories(global, rows);
}

void scan_kimi(const fs::path& home, ProjectMap& global) {
    scan_json_lines(home / ".kimi-code" / "session_index.jsonl", "Kimi Code session index", global,
                    [](ProjectMap& map, const auto& value) {
                        auto work_dir = string_member(value, "workDir");
                        if (!work_dir) return;
                        std::uint64_t secs = 0;
                        if (auto session_dir = string_member(value, "sessionDir")) {
                            KimiSessionIndexEntry entry{"", *session_dir, *work_dir};
                            secs = metadata_modified_secs_opt(entry.wire_path())
                                       .or_else([&] { return metadata_modified_secs_opt(*session_dir); })
                                       .value_or(0);
                        }
                        add_project_path(map, *work_dir, secs);
                    });
}

void scan_qwen(const fs::path& home, ProjectMap& global) {
    ProjectMap map;
    std::error_code ec;
    fs::directory_iterator it(qwen_projects_root(home), ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec))
        for (const auto& artifact : qwen_session_artifacts(it->path() / "chats"))
            add_project_path(map, artifact.cwd, artifact.modified);
    merge_map(global, map);
}

// The newest time of the folder's ".jsonl" files and the newest file (the later in listing order on a tie).
std::optional<std::pair<std::uint64_t, fs::path>> newest_jsonl(const fs::path& folder) {
    std::optional<std::pair<std::uint64_t, fs::path>> newest;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        if (it->path().extension() != ".jsonl") continue;
        auto secs = metadata_modified_secs_opt(it->path());
        if (!secs) continue;
        if (!newest || *secs >= newest->first) newest.emplace(*secs, it->path());
    }
    return newest;
}

void scan_pi_sessions(const fs::path& home, ProjectMap& global) {
    const fs::path sessions = home / ".pi" / "agent" / "sessions";
    std::error_code ec;
    fs::directory_iterator it(sessions, ec);
    if (ec) {
        spdlog::debug("Pi Agent sessions not available at {}", sessions.string());
        return;
    }
    ProjectMap map;
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        if (std::error_code type_error; !it->is_directory(type_error)) continue;
        auto newest = newest_jsonl(it->path());
        if (!newest) continue;
        auto line = read_first_line(newest->second, false);
        if (!line) continue;
        auto value = parse_json_line(*line);
        if (!value || !string_member_is(*value, "type", "session")) continue;
        auto cwd = string_member(*value, "cwd");
        if (!cwd) continue;
        add_project_path(map, strip_windows_extended_path_prefix(*cwd), newest->first);
    }
    merge_map(global, map);
}

void scan_pi_trust(const fs::path& home, ProjectMap& global) {
    const fs::path path = home / ".pi" / "agent" / "trust.json";
    // One JSON object, parsed whole: no larger than the longest line any reader takes.
    auto text = read_whole_file(path, kMaxJsonLineBytes);
    if (!text) {
        spdlog::debug("Pi Agent trust store not available at {}", path.string());
        return;
    }
    auto value = parse_json_line(*text);
    if (!value || !value->is_object()) {
        spdlog::warn("Failed to parse Pi Agent trust store at {}", path.string());
        return;
    }
    std::vector<std::string> names;
    for (const auto& entry : value->get_object())
        if (entry.value().is_bool()) names.emplace_back(entry.key());
    std::sort(names.begin(), names.end());
    ProjectMap map;
    for (const auto& name : names) {
        auto newest = newest_jsonl(home / ".pi" / "agent" / "sessions" / pi_session_directory_name(name));
        add_project_path(map, name, newest ? newest->first : 0);
    }
    merge_map(global, map);
}

void scan_opencode(const fs::path& home, ProjectMap& global) {
    ProjectMap map;
    for (const auto& path : opencode_database_paths(home)) {
        auto db = SqliteReader::open(path);
        if (!db) {
            spdlog::debug("OpenCode project database not available at {}", path.string());
            continue;
        }
        auto add_rows = [&](const SqlRow& row) {
            auto folder = row.text(0);
            auto time = row.integer(1);
            if (folder && time)
                add_project_path(map, strip_windows_extended_path_prefix(*folder),
                                 secs_from_time_value(*time));
            return true;
        };
        (void)(*db)->query(
            "SELECT worktree, time_active FROM project WHERE worktree IS NOT NULL AND worktree != '' AND "
            "time_active > 0 ORDER BY time_active DESC",
            {}, add_rows);
        (void)(*db)->query(
            "SELECT directory, MAX(time_updated) FROM session WHERE directory IS NOT NULL AND directory != "
            "'' AND "
            "parent_id IS NULL AND time_archived IS NULL GROUP BY directory ORDER BY MAX(time_updated) DESC",
            {}, add_rows);
    }
    merge_map(global, map);
}

}  // namespace

void add_project_path(ProjectMap& map, std::string_view path, std::uint64_t secs) {
    std::error_code ec;
    const fs::path folder{std::string(path)};
    if (!fs::is_directory(folder, ec)) return;
    auto canonical = fs::canonical(folder, ec);
    if (ec) return;
    merge(map, display_path_string(canonical), secs);
}

void merge_project_directories(ProjectMap& map, const std::vector<RecentProjectDirectory>& list) {
    for (const auto& entry : list) {
        if (!is_folder(entry.path)) {
            spdlog::debug("skipping missing recent project directory path={}", entry.path);
            continue;
        }
        merge(map, entry.path, entry.accessed_at_unix_secs);
    }
}

std::vector<RecentProjectDirectory> project_map_to_sorted_list(const ProjectMap& map) {
    std::vector<RecentProjectDirectory> list;
    list.reserve(map.size());
    for (const auto& [path, secs] : map)
        list.push_back({path, secs});
    std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
        if (a.accessed_at_unix_secs != b.accessed_at_unix_secs)
            return a.accessed_at_unix_secs > b.accessed_at_unix_secs;
        return a.path < b.path;
    });
    return list;
}

std::uint64_t parse_history_timestamp(std::string_view text) {
    if (text.ends_with('Z')) text.remove_suffix(1);
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (text.size() >= 7) {
        const auto tail = text.substr(text.size() - 6);
        if ((tail[0] == '+' || tail[0] == '-') && digit(tail[1]) && digit(tail[2]) && tail[3] == ':' &&
            digit(tail[4]) && digit(tail[5]))
            text.remove_suffix(6);
    }
    const auto split = text.find_first_of(" T");
    if (split == std::string_view::npos) return 0;
    const auto date = text.substr(0, split);
    const auto time = text.substr(split + 1);
    std::vector<std::string_view> date_parts;
    for (std::size_t start = 0;;) {
        const auto end = date.find('-', start);
        date_parts.push_back(
            date.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    if (date_parts.size() != 3) return 0;
    auto year = plain_decimal(date_parts[0]);
    auto month = plain_decimal(date_parts[1]);
    auto day = plain_decimal(date_parts[2]);
    if (!year || !month || !day || *month < 1 || *month > 12 || *day < 1 || *day > 31 || *year > 1'000'000)
        return 0;
    std::vector<std::string_view> time_parts;
    for (std::size_t start = 0;;) {
        const auto end = time.find(':', start);
        time_parts.push_back(
            time.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    if (time_parts.size() < 2) return 0;
    auto hour = plain_decimal(time_parts[0]);
    auto minute = plain_decimal(time_parts[1]);
    if (!hour || !minute || *hour > 1'000'000 || *minute > 1'000'000) return 0;
    std::uint64_t seconds = 0;
    if (time_parts.size() >= 3) seconds = plain_decimal(time_parts[2]).value_or(0);
    if (seconds > 1'000'000) seconds = 0;
    const auto days = days_from_civil(static_cast<std::int64_t>(*year), static_cast<unsigned>(*month),
                                      static_cast<unsigned>(*day));
    const auto total = days * 86400 + static_cast<std::int64_t>(*hour * 3600 + *minute * 60 + seconds);
    return total < 0 ? 0 : static_cast<std::uint64_t>(total);
}

std::vector<RecentProjectDirectory> scan_recent_project_directories() {
    const auto home = user_home_dir();
    if (!home) return {};
    ProjectMap global;
    scan_claude(*home, global);
    scan_database(
        *home / ".codex" / "state_5.sqlite", "Codex",
        "SELECT cwd, MAX(COALESCE(updated_at_ms, created_at_ms, updated_at * 1000, created_at * 1000)) FROM "
        "threads WHERE cwd IS NOT NULL AND cwd != '' AND archived = 0 GROUP BY cwd ORDER BY "
        "MAX(COALESCE(updated_at_ms, created_at_ms, updated_at * 1000, created_at * 1000)) DESC",
        global);
    scan_database(
        *home / ".zcode" / "cli" / "db" / "db.sqlite", "ZCode",
        "SELECT directory, MAX(time_updated) FROM session WHERE directory IS NOT NULL AND directory != '' "
        "AND time_archived IS NULL GROUP BY directory ORDER BY MAX(time_updated) DESC",
        global);
    scan_kimi(*home, global);
    scan_qwen(*home, global);
    scan_pi_sessions(*home, global);
    scan_pi_trust(*home, global);
    scan_opencode(*home, global);
    for (const auto& artifact : brenn_session_artifacts(brenn_sessions_root(*home)))
        add_project_path(global, artifact.cwd, artifact.modified);
    auto list = project_map_to_sorted_list(global);
    if (list.size() > kMaxRecentProjects) list.resize(kMaxRecentProjects);
    return list;
}

namespace {

std::string paths_text(const std::vector<RecentProjectDirectory>& list) {
    std::string out;
    for (const auto& entry : list) {
        if (!out.empty()) out += ", ";
        out += entry.path;
    }
    return out;
}

void log_differences(const std::vector<RecentProjectDirectory>& old_list,
                     const std::vector<RecentProjectDirectory>& new_list) {
    std::map<std::string_view, std::uint64_t> old_by_path;
    std::map<std::string_view, std::uint64_t> new_by_path;
    for (const auto& entry : old_list)
        old_by_path.emplace(entry.path, entry.accessed_at_unix_secs);
    for (const auto& entry : new_list)
        new_by_path.emplace(entry.path, entry.accessed_at_unix_secs);
    std::vector<RecentProjectDirectory> added;
    std::vector<RecentProjectDirectory> removed;
    std::string updated;
    for (const auto& entry : new_list) {
        auto old = old_by_path.find(entry.path);
        if (old == old_by_path.end())
            added.push_back(entry);
        else if (old->second != entry.accessed_at_unix_secs)
            updated += fmt::format("{}{} ({} -> {})", updated.empty() ? "" : ", ", entry.path, old->second,
                                   entry.accessed_at_unix_secs);
    }
    for (const auto& entry : old_list)
        if (!new_by_path.contains(entry.path)) removed.push_back(entry);
    spdlog::info(
        "recent project directories changed after ai history refresh added=[{}] removed=[{}] updated=[{}]",
        paths_text(added), paths_text(removed), updated);
}

}  // namespace

Async<void> refresh_recent_projects_from_ai_history(const session::RecentProjects& projects,
                                                    bool log_changes) {
    auto scan = [] { return scan_recent_project_directories(); };
    auto scanned = co_await common::async::spawn_blocking_expected(std::move(scan));
    std::vector<RecentProjectDirectory> fresh =
        scanned ? std::move(*scanned) : std::vector<RecentProjectDirectory>{};
    const auto current = projects.directories();
    if (fresh == current) {
        spdlog::debug("recent project directories unchanged after ai history refresh count={}", fresh.size());
        co_return;
    }
    const bool same_paths = fresh.size() == current.size() &&
                            std::equal(fresh.begin(), fresh.end(), current.begin(),
                                       [](const auto& a, const auto& b) { return a.path == b.path; });
    if (same_paths) {
        spdlog::debug("recent project paths unchanged after ai history refresh count={}", fresh.size());
        projects.store(std::move(fresh), false);
        co_return;
    }
    if (log_changes) log_differences(current, fresh);
    projects.store(std::move(fresh), true);
}

}  // namespace quarn::server::agent_history
