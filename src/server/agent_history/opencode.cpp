// OpenCode: sessions and messages in its SQLite databases, in a newer (session_message) or an older
// (message and part) layout.
#include <algorithm>
#include <map>

#include "server/agent_history/locations.hpp"
#include "server/agent_history/paths.hpp"
#include "server/agent_history/readers.hpp"
#include "server/agent_history/sqlite.hpp"
#include "server/agent_history/text.hpp"

namespace quarn::server::agent_history {

using core::AiConversationMessageKind;
using core::AiConversationRole;

namespace {

constexpr std::string_view kDirectoryClause = "directory = ?";
constexpr std::uint64_t kOpencodeSecondsUpTo = 10'000'000'000ull;

std::string opencode_message_time(const boost::json::value& data, std::int64_t fallback) {
    std::uint64_t time = fallback < 0 ? 0 : static_cast<std::uint64_t>(fallback);
    if (const auto* created = member_path(data, {"time", "created"}))
        if (auto value = as_unsigned(*created)) time = *value;
    return format_unix_timestamp_secs(secs_from_time_value(time));
}

// A part of a message: text or reasoning with visible text.
std::optional<std::pair<AiConversationMessageKind, std::string>> text_part(const boost::json::value& data) {
    auto kind = AiConversationMessageKind::Text;
    if (string_member_is(data, "type", "reasoning"))
        kind = AiConversationMessageKind::Thinking;
    else if (!string_member_is(data, "type", "text"))
        return std::nullopt;
    auto text = string_member(data, "text");
    if (!text || !has_visible_text(*text)) return std::nullopt;
    return std::pair(kind, std::move(*text));
}

// The newer layout; nothing when its table cannot be read.
Messages read_session_messages(SqliteReader& db, const std::string& id) {
    Messages out;
    (void)db.query(
        "SELECT id, type, time_created, data FROM session_message WHERE session_id = ?1 ORDER BY seq ASC, id "
        "ASC",
        {id}, [&](const SqlRow& row) {
            auto row_id = row.text(0);
            auto type = row.text(1);
            auto created = row.integer(2);
            auto data_text = row.text(3);
            if (!row_id || !type || !created || !data_text) return true;
            auto data = parse_json_line(*data_text);
            if (!data) return true;
            const std::string time = opencode_message_time(*data, *created);
            if (*type == "user") {
                if (auto text = string_member(*data, "text"); text && has_visible_text(*text))
                    out.push_back(make_message(*row_id, AiConversationRole::User,
                                               AiConversationMessageKind::Text, time, "", std::move(*text)));
            } else if (*type == "assistant") {
                std::string model;
                if (const auto* model_id = member_path(*data, {"model", "id"});
                    model_id && model_id->is_string())
                    model = std::string(model_id->get_string());
                const auto* content = member(*data, "content");
                if (!content || !content->is_array()) return true;
                std::size_t item = 0;
                for (const auto& element : content->get_array()) {
                    const std::size_t item_index = item++;
                    auto part = text_part(element);
                    if (!part) continue;
                    out.push_back(make_message(
                        string_member(element, "id").value_or(fmt::format("{}-{}", *row_id, item_index)),
                        AiConversationRole::Model, part->first, time, model, std::move(part->second)));
                }
            }
            return true;
        });
    return out;
}

// The older layout; nothing when either statement cannot be prepared.
std::optional<Messages> read_message_parts(SqliteReader& db, const std::string& id) {
    struct Row {
        std::string id;
        AiConversationRole role;
        std::string time;
        std::string model;
    };
    std::vector<Row> rows;
    auto listed = db.query(
        "SELECT id, time_created, data FROM message WHERE session_id = ?1 ORDER BY time_created ASC, id ASC",
        {id}, [&](const SqlRow& row) {
            auto row_id = row.text(0);
            auto created = row.integer(1);
            auto data_text = row.text(2);
            if (!row_id || !created || !data_text) return true;
            auto data = parse_json_line(*data_text);
            if (!data) return true;
            auto role = string_member(*data, "role");
            if (role == "user")
                rows.push_back(
                    {*row_id, AiConversationRole::User, opencode_message_time(*data, *created), ""});
            else if (role == "assistant")
                rows.push_back({*row_id, AiConversationRole::Model, opencode_message_time(*data, *created),
                                string_member(*data, "modelID").value_or("")});
            return true;
        });
    if (!listed && listed.error().prepare) return std::nullopt;
    Messages out;
    for (const auto& message : rows) {
        auto parts =
            db.query("SELECT id, data FROM part WHERE message_id = ?1 ORDER BY time_created ASC, id ASC",
                     {message.id}, [&](const SqlRow& row) {
                         auto part_id = row.text(0);
                         auto data_text = row.text(1);
                         if (!part_id || !data_text) return true;
                         auto data = parse_json_line(*data_text);
                         if (!data) return true;
                         if (const auto* ignored = member(*data, "ignored");
                             ignored && ignored->is_bool() && ignored->get_bool())
                             return true;
                         auto part = text_part(*data);
                         if (!part) return true;
                         out.push_back(make_message(*part_id, message.role, part->first, message.time,
                                                    message.model, std::move(part->second)));
                         return true;
                     });
        if (!parts && parts.error().prepare) return std::nullopt;
    }
    return out;
}

}  // namespace

Conversations list_opencode_conversations(const fs::path& home, std::string_view working_path) {
    const std::string directory = expand_home_path_text(working_path);
    struct Entry {
        std::string id;
        std::uint64_t t = 0;
        std::string brief;
    };
    std::vector<Entry> merged;
    std::map<std::string, std::size_t> by_id;
    for (const auto& path : opencode_database_paths(home)) {
        auto db = SqliteReader::open(path);
        if (!db) continue;
        for (std::string_view table : {"session_v2", "session"}) {
            const std::string sql = fmt::format(
                "SELECT id, title, time_updated FROM {} WHERE parent_id IS NULL AND time_archived IS NULL "
                "AND ({}) "
                "ORDER BY time_updated DESC, id DESC LIMIT ?",
                table, kDirectoryClause);
            (void)(*db)->query(
                sql, {directory, static_cast<std::int64_t>(kMaxConversations)}, [&](const SqlRow& row) {
                    auto id = row.text(0);
                    auto updated = row.integer(2);
                    const bool title_ok = row.is_null(1) || row.text(1);
                    if (!id || !updated || !title_ok) return true;
                    auto title = row.text(1);
                    Entry entry{
                        *id, *updated < 0 ? 0 : static_cast<std::uint64_t>(*updated),
                        title && has_visible_text(*title) ? brief_text(*title) : std::string(kFallbackBrief)};
                    auto [found, inserted] = by_id.try_emplace(entry.id, merged.size());
                    if (inserted)
                        merged.push_back(std::move(entry));
                    else if (entry.t > merged[found->second].t)
                        merged[found->second] = std::move(entry);
                    return true;
                });
        }
    }
    std::stable_sort(merged.begin(), merged.end(), [](const Entry& a, const Entry& b) { return a.t > b.t; });
    if (merged.size() > kMaxConversations) merged.resize(kMaxConversations);
    Conversations out;
    for (auto& entry : merged) {
        const std::uint64_t secs = entry.t <= kOpencodeSecondsUpTo ? entry.t : entry.t / 1000;
        out.push_back({std::move(entry.id), format_unix_timestamp_secs(secs), std::move(entry.brief)});
    }
    return out;
}

Messages read_opencode_conversation(const fs::path& home, std::string_view working_path,
                                    std::string_view id) {
    if (!id.starts_with("ses_") || !identifier_has_only(id, "-_")) return {};
    const std::string session(id);
    const std::string directory = expand_home_path_text(working_path);
    for (const auto& path : opencode_database_paths(home)) {
        auto db = SqliteReader::open(path);
        if (!db) continue;
        bool present = false;
        for (std::string_view table : {"session_v2", "session"}) {
            const std::string sql = fmt::format(
                "SELECT 1 FROM {} WHERE id = ? AND parent_id IS NULL AND time_archived IS NULL AND ({}) "
                "LIMIT 1",
                table, kDirectoryClause);
            (void)(*db)->query(sql, {session, directory}, [&](const SqlRow&) {
                present = true;
                return false;
            });
            if (present) break;
        }
        if (!present) continue;
        auto newer = read_session_messages(**db, session);
        if (!newer.empty()) return newer;
        if (auto older = read_message_parts(**db, session)) return std::move(*older);
    }
    return {};
}

}  // namespace quarn::server::agent_history
