/*
 * Turns the session files and indexes that several coding tools leave on disk into small records
 * of id, working folder and time. The per-file functions read just a first line or a bounded head,
 * parse it as JSON and give nothing when a needed string is missing. The folder functions call
 * them for each entry, drop those that gave nothing and sort the rest. No state is kept between
 * calls, so each call reads the disk again, and a missing folder ends as an empty list.
 */
#include "server/agent_history/scanners.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <system_error>

#include "server/agent_history/paths.hpp"
#include "server/agent_history/tail.hpp"
#include "server/agent_history/text.hpp"

namespace quarn::server::agent_history {

std::optional<QwenSessionArtifact> qwen_session_artifact(const fs::path& path) {
    std::error_code ec;
    // The name is checked before anything is opened, so other files in the folder cost no read.
    if (path.extension() != ".jsonl" || !fs::is_regular_file(path, ec)) return std::nullopt;
    auto line = read_first_line(path, false);
    if (!line) return std::nullopt;
    auto value = parse_json_line(*line);
    if (!value) return std::nullopt;
    auto session_id = string_member(*value, "sessionId");
    auto cwd = string_member(*value, "cwd");
    if (!session_id || !cwd) return std::nullopt;
    // A file whose time cannot be read gets 0 and so sorts last, unlike metadata_modified_secs,
    // which would put it at the current time.
    return QwenSessionArtifact{path, std::move(*session_id), std::move(*cwd),
                               metadata_modified_secs_opt(path).value_or(0)};
}

std::vector<QwenSessionArtifact> qwen_session_artifacts(const fs::path& folder) {
    std::vector<QwenSessionArtifact> artifacts;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    // A folder that cannot be opened sets ec and the loop never runs; an error part way keeps what
    // was found so far.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec))
        if (auto artifact = qwen_session_artifact(it->path())) artifacts.push_back(std::move(*artifact));
    // Directory order is arbitrary, so equal times fall back to the id to keep the list the same
    // from one scan to the next.
    std::sort(artifacts.begin(), artifacts.end(), [](const auto& a, const auto& b) {
        if (a.modified != b.modified) return a.modified > b.modified;
        return a.session_id < b.session_id;
    });
    return artifacts;
}

// "session.v12.jsonl.zstd" loses 11 characters, then the 9 of "session.v", and the digits "12"
// give 12.
std::optional<std::uint32_t> brenn_session_file_version(std::string_view name) {
    if (name.ends_with(".jsonl.zstd"))
        name.remove_suffix(11);
    else if (name.ends_with(".jsonl"))
        name.remove_suffix(6);
    else
        return std::nullopt;
    if (name == "session") return 0;
    if (!name.starts_with("session.v")) return std::nullopt;
    name.remove_prefix(9);
    // Each version has one spelling: "v0" passes, "v01" does not. Ten digits are the most a 32-bit
    // number takes, and they cannot overflow the 64-bit sum below.
    if (name.empty() || name.size() > 10 || (name.size() > 1 && name[0] == '0')) return std::nullopt;
    std::uint64_t version = 0;
    for (char c : name) {
        if (c < '0' || c > '9') return std::nullopt;
        version = version * 10 + static_cast<std::uint64_t>(c - '0');
    }
    // Ten digits can still be too large: 4294967295 passes, 4294967296 does not.
    if (version > 0xFFFFFFFFull) return std::nullopt;
    return static_cast<std::uint32_t>(version);
}

namespace {

// Each entry has its own error code, so one that cannot be examined is left out without ending the
// walk.
std::vector<fs::path> subfolders(const fs::path& folder) {
    std::vector<fs::path> folders;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec))
        if (std::error_code type_error; it->is_directory(type_error)) folders.push_back(it->path());
    return folders;
}

// Picks one file of the folder by name alone and then opens only that one. If its first line is no
// usable header the folder gives nothing; older versions are not tried.
std::optional<BrennSessionArtifact> brenn_session_in(const fs::path& folder) {
    std::optional<std::pair<std::uint32_t, std::string>> best;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code type_error;
        if (!it->is_regular_file(type_error)) continue;
        const auto name = it->path().filename().string();
        auto version = brenn_session_file_version(name);
        if (!version) continue;
        // Versions compare as numbers, so 10 beats 9. On a tie the greater name wins, which puts
        // "session.v2.jsonl.zstd" ahead of "session.v2.jsonl".
        if (!best || std::pair(*version, name) > *best) best.emplace(*version, name);
    }
    if (!best) return std::nullopt;
    const fs::path path = folder / best->second;
    auto line = read_first_line(path, best->second.ends_with(".zstd"));
    if (!line) return std::nullopt;
    auto value = parse_json_line(*line);
    if (!value || !value->is_object() || !string_member_is(*value, "type", "session")) return std::nullopt;
    auto id = string_member(*value, "id");
    auto cwd = string_member(*value, "cwd");
    if (!id || !cwd) return std::nullopt;
    return BrennSessionArtifact{path, std::move(*id), std::move(*cwd), string_member(*value, "origin"),
                                metadata_modified_secs_opt(path).value_or(0)};
}

}  // namespace

// Looks in root/first/second only; session files lying at other depths are not seen.
std::vector<BrennSessionArtifact> brenn_session_artifacts(const fs::path& sessions_root) {
    std::vector<BrennSessionArtifact> artifacts;
    for (const auto& first : subfolders(sessions_root))
        for (const auto& second : subfolders(first))
            if (auto artifact = brenn_session_in(second)) artifacts.push_back(std::move(*artifact));
    std::sort(artifacts.begin(), artifacts.end(), [](const auto& a, const auto& b) {
        if (a.modified != b.modified) return a.modified > b.modified;
        return a.id < b.id;
    });
    return artifacts;
}

std::vector<KimiSessionIndexEntry> read_kimi_session_index(const fs::path& home) {
    const fs::path path = home / ".kimi-code" / "session_index.jsonl";
    std::vector<KimiSessionIndexEntry> entries;
    const bool read = for_each_file_line(path, [&](std::string_view line) {
        auto value = parse_json_line(line);
        // Returning true keeps the walk going, so a damaged or blank line costs just its own
        // entry.
        if (!value) return true;
        auto session_id = string_member(*value, "sessionId");
        auto session_dir = string_member(*value, "sessionDir");
        auto work_dir = string_member(*value, "workDir");
        if (session_id && session_dir && work_dir)
            entries.push_back({std::move(*session_id), std::move(*session_dir), std::move(*work_dir)});
        return true;
    });
    // Entries gathered before a read error are still returned.
    if (!read) spdlog::debug("Kimi Code session index not available at {}", path.string());
    return entries;
}

std::optional<PiSessionHeader> parse_pi_session_header(const fs::path& path) {
    // The first 8 MiB bound the eight lines looked at.
    auto head = read_file_head(path, kConversationTailBytes);
    if (!head) return std::nullopt;
    std::size_t looked_at = 0;
    for (auto line : split_lines(*head)) {
        // Blank and unparsable lines count towards the eight as well.
        if (looked_at++ == 8) break;
        auto value = parse_json_line(line);
        if (!value || !value->is_object()) continue;
        const auto* version = member(*value, "version");
        // Two header forms are accepted: "type" is "session", or "kind" is "header" with the
        // number 4 as version. A version written as a string does not match.
        const bool header =
            string_member_is(*value, "type", "session") ||
            (string_member_is(*value, "kind", "header") && version && as_unsigned(*version) == 4u);
        if (!header) continue;
        auto id = string_member(*value, "id");
        auto cwd = string_member(*value, "cwd");
        // The first header found decides: without both strings the search ends here instead of
        // trying later lines.
        if (!id || !cwd) return std::nullopt;
        return PiSessionHeader{std::move(*id), std::move(*cwd)};
    }
    return std::nullopt;
}

}  // namespace quarn::server::agent_history
