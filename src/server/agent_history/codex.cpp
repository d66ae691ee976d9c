// Codex: threads in ~/.codex/state_5.sqlite, conversation files ("rollouts") below ~/.codex/sessions.
#include <spdlog/spdlog.h>

#include <deque>
#include <limits>
#include <system_error>

#include "core/utf8.hpp"
#include "server/agent_history/paths.hpp"
#include "server/agent_history/readers.hpp"
#include "server/agent_history/sqlite.hpp"
#include "server/agent_history/tail.hpp"
#include "server/agent_history/text.hpp"

namespace quarn::server::agent_history {

using core::AiConversationMessageKind;
using core::AiConversationRole;

namespace {

constexpr std::size_t kCodexMaxDepth = 8;
constexpr std::size_t kCodexMaxFiles = 1000;
constexpr std::size_t kCodexProjectLines = 100;
constexpr std::string_view kCodexCwdClause = "cwd = ? COLLATE NOCASE";

fs::path codex_database(const fs::path& home) {
    return home / ".codex" / "state_5.sqlite";
}

std::optional<Conversations> list_from_database(const fs::path& home, std::string_view working_path) {
    const fs::path path = codex_database(home);
    auto db = SqliteReader::open(path);
    if (!db) {
        spdlog::info("Codex conversation database unavailable at {}: {}", path.string(), db.error());
        return std::nullopt;
    }
    const std::string sql = fmt::format(
        "SELECT id, title, updated_at, updated_at_ms FROM threads WHERE archived = 0 AND cwd IS NOT NULL AND "
        "({}) "
        "ORDER BY COALESCE(updated_at_ms, updated_at * 1000) DESC, id DESC LIMIT ?",
        kCodexCwdClause);
    Conversations out;
    auto queried = (*db)->query(
        sql, {expand_home_path_text(working_path), static_cast<std::int64_t>(kMaxConversations)},
        [&](const SqlRow& row) {
            auto id = row.text(0);
            const bool title_ok = row.is_null(1) || row.text(1);
            const bool secs_ok = row.is_null(2) || row.integer(2);
            const bool ms_ok = row.is_null(3) || row.integer(3);
            if (!id || !title_ok || !secs_ok || !ms_ok) {
                spdlog::warn("Failed to read Codex conversation row: {}", "a column has an unexpected type");
                return true;
            }
            std::int64_t millis = 0;
            if (auto ms = row.integer(3)) {
                millis = *ms;
            } else if (auto secs = row.integer(2)) {
                // Saturating, as a stored time may be anything.
                constexpr auto kMax = std::numeric_limits<std::int64_t>::max() / 1000;
                constexpr auto kMin = std::numeric_limits<std::int64_t>::min() / 1000;
                millis = *secs > kMax   ? std::numeric_limits<std::int64_t>::max()
                         : *secs < kMin ? std::numeric_limits<std::int64_t>::min()
                                        : *secs * 1000;
            }
            auto title = row.text(1);
            std::string brief =
                title && has_visible_text(*title) ? brief_text(*title) : std::string(kFallbackBrief);
            out.push_back(
                {std::move(*id), format_unix_timestamp_secs(secs_from_time_value(millis)), std::move(brief)});
            return out.size() < kMaxConversations;
        });
    if (!queried) {
        if (queried.error().prepare)
            spdlog::error("Failed to prepare Codex conversation query from {}: {}", path.string(),
                          queried.error().message);
        else
            spdlog::error("Failed to query Codex conversations from {}: {}", path.string(),
                          queried.error().message);
        return std::nullopt;
    }
    if (out.empty()) {
        spdlog::debug("Codex conversation database returned no matching rows; falling back to session files");
        return std::nullopt;
    }
    return out;
}

// Whether one of the file's first 100 lines names a folder of the project; only those lines are read.
bool file_belongs_to(const fs::path& file, const std::string& target) {
    std::size_t count = 0;
    bool belongs = false;
    for_each_file_line(file, [&](std::string_view line) {
        if (count++ == kCodexProjectLines) return false;
        auto value = parse_json_line(line);
        if (!value) return true;
        auto cwd = find_string_for_keys(*value, {"cwd", "current_dir", "working_dir"});
        belongs = cwd && is_path_within_project(normalize_path_text(*cwd), target);
        return !belongs;
    });
    return belongs;
}

Conversations list_from_files(const fs::path& home, std::string_view working_path) {
    auto files = codex_session_files(home / ".codex" / "sessions");
    sort_paths_by_mtime_desc(files);
    const std::string target = normalize_path_text(working_path);
    Conversations out;
    for (const auto& file : files) {
        if (out.size() == kMaxConversations) break;
        if (!file_belongs_to(file, target)) continue;
        auto messages = parse_conversation_file_with_model(file);
        std::string brief;
        if (auto first = first_user_text(messages)) brief = brief_text(*first);
        if (brief.empty()) brief = core::lossy_utf8(file.stem().string());
        if (brief.empty()) brief = kFallbackBrief;
        std::string time;
        for (const auto& message : messages)
            if (!message.time.empty()) {
                time = message.time;
                break;
            }
        if (time.empty()) time = metadata_time(file);
        out.push_back({core::lossy_utf8(file.string()), std::move(time), std::move(brief)});
    }
    return out;
}

}  // namespace

std::vector<fs::path> codex_session_files(const fs::path& root) {
    std::vector<fs::path> files;
    std::deque<std::pair<fs::path, std::size_t>> queue{{root, 0}};
    while (!queue.empty() && files.size() < kCodexMaxFiles) {
        auto [folder, depth] = std::move(queue.front());
        queue.pop_front();
        if (depth > kCodexMaxDepth) continue;
        std::error_code ec;
        fs::directory_iterator it(folder, ec);
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            std::error_code type_error;
            const auto status = it->symlink_status(type_error);
            if (type_error) continue;
            if (fs::is_directory(status))
                queue.emplace_back(it->path(), depth + 1);
            else if (fs::is_regular_file(status) && it->path().extension() == ".jsonl")
                files.push_back(it->path());
        }
    }
    return files;
}

Conversations list_codex_conversations(const fs::path& home, std::string_view working_path) {
    if (auto listed = list_from_database(home, working_path)) return std::move(*listed);
    return list_from_files(home, working_path);
}

std::optional<std::pair<std::string, std::string>> codex_conversation_target(const fs::path& home,
                                                                             std::string_view working_path,
                                                                             std::string_view id) {
    auto db = SqliteReader::open(codex_database(home));
    if (!db) return std::nullopt;
    const std::string sql = fmt::format(
        "SELECT rollout_path, model_provider FROM threads WHERE id = ? AND archived = 0 AND cwd IS NOT NULL "
        "AND ({}) "
        "LIMIT 1",
        kCodexCwdClause);
    std::optional<std::pair<std::string, std::string>> target;
    auto queried =
        (*db)->query(sql, {std::string(id), expand_home_path_text(working_path)}, [&](const SqlRow& row) {
            auto rollout = row.text(0);
            auto provider = row.text(1);
            if (rollout && provider) target.emplace(std::move(*rollout), std::move(*provider));
            return false;
        });
    if (!queried) return std::nullopt;
    return target;
}

Messages parse_codex_lines(std::string_view text, const std::string& model) {
    Messages out;
    std::size_t index = 0;
    for (auto line : split_lines(text)) {
        const std::size_t line_index = index++;
        auto value = parse_json_line(line);
        if (!value || !string_member_is(*value, "type", "event_msg")) continue;
        const auto* payload = member(*value, "payload");
        if (!payload || !payload->is_object()) continue;
        auto payload_type = string_member(*payload, "type");
        if (!payload_type) continue;
        std::optional<std::string> body;
        auto role = AiConversationRole::User;
        if (*payload_type == "user_message") {
            body = string_member(*payload, "message");
        } else if (*payload_type == "agent_message") {
            body = string_member(*payload, "message");
            role = AiConversationRole::Model;
        } else if (*payload_type == "item_completed") {
            const auto* item = member(*payload, "item");
            if (!item || !item->is_object()) continue;
            if (string_member_is(*item, "type", "AgentMessage"))
                role = AiConversationRole::Model;
            else if (!string_member_is(*item, "type", "UserMessage"))
                continue;
            const auto* content = member(*item, "content");
            if (!content || !content->is_array()) continue;
            std::string joined;
            bool any = false;
            for (const auto& element : content->get_array()) {
                auto part = string_member(element, "text");
                if (!part) continue;
                if (any) joined.push_back('\n');
                joined += *part;
                any = true;
            }
            body = std::move(joined);
        } else {
            continue;
        }
        if (!body || !has_visible_text(*body)) continue;
        out.push_back(make_message(fmt::format("codex-{}", line_index), role, AiConversationMessageKind::Text,
                                   string_member(*value, "timestamp").value_or(""),
                                   role == AiConversationRole::Model ? model : "", std::move(*body)));
    }
    return out;
}

Messages read_codex_conversation(const fs::path& home, std::string_view working_path, std::string_view id) {
    auto root = canonical_folder(home / ".codex" / "sessions");
    if (!root) return {};
    auto target = codex_conversation_target(home, working_path, id);
    const fs::path path = target ? fs::path(target->first) : fs::path(std::string(id));
    auto file = confined_regular_file(path, *root);
    if (!file) return {};
    auto text = open_conversation_tail(*file);
    if (!text) return {};
    return parse_codex_lines(*text, target ? target->second : std::string());
}

}  // namespace quarn::server::agent_history
