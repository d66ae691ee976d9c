// brenn: <sessions root>/<a>/<b>/session[.v<N>].jsonl[.zstd], the first line naming the session.
#include "core/utf8.hpp"
#include "server/agent_history/locations.hpp"
#include "server/agent_history/paths.hpp"
#include "server/agent_history/readers.hpp"
#include "server/agent_history/scanners.hpp"
#include "server/agent_history/tail.hpp"
#include "server/agent_history/text.hpp"

namespace quarn::server::agent_history {

using core::AiConversationMessageKind;
using core::AiConversationRole;

namespace {

std::vector<boost::json::value> brenn_log_values(const fs::path& path) {
    std::vector<boost::json::value> values;
    auto bytes = read_brenn_log(path);
    if (!bytes) return values;
    const std::string text = core::lossy_utf8(*bytes);
    for (auto line : split_lines(text)) {
        auto value = parse_json_line(line);
        values.push_back(value ? std::move(*value) : boost::json::value());
    }
    return values;
}

bool listed_session(const BrennSessionArtifact& artifact, std::string_view working_path) {
    return artifact.origin != "subagent" && is_same_brenn_project(artifact.cwd, working_path);
}

}  // namespace

Messages parse_brenn_message_value(const boost::json::value& value, std::size_t line_index) {
    Messages out;
    auto type = string_member(value, "type");
    if (type != "user/message" && type != "assistant/message") return out;
    const auto* data = member(value, "data");
    if (!data) return out;
    const bool assistant = type == "assistant/message";
    const auto* message = assistant ? member(*data, "message") : data;
    if (!message) return out;
    if (assistant) {
        if (!string_member_is(*message, "role", "assistant")) return out;
    } else if (!string_member_is(*message, "role", "user") ||
               !(member(*message, "source") &&
                 string_member_is(*member(*message, "source"), "kind", "user"))) {
        return out;
    }
    const std::string record_id = string_member(*message, "id").value_or(fmt::format("brenn-{}", line_index));
    std::string time;
    if (const auto* stream = member(*data, "stream"); stream && stream->is_array())
        for (const auto& element : stream->get_array()) {
            auto stamp = unsigned_member(element, "time");
            if (!stamp) stamp = unsigned_member(element, "time0");
            if (!stamp) continue;
            time = format_unix_timestamp_secs(secs_from_time_value(*stamp));
            break;
        }
    std::string model;
    if (assistant)
        if (const auto* source = member(*message, "source"))
            model = string_member(*source, "model").value_or("");
    const auto* content = member(*message, "content");
    if (!content || !content->is_array()) return out;
    if (!assistant) {
        std::string text;
        bool any = false;
        for (const auto& element : content->get_array()) {
            if (!string_member_is(element, "type", "text")) continue;
            auto part = string_member(element, "text");
            if (!part || !has_visible_text(*part)) continue;
            if (any) text.push_back('\n');
            text += *part;
            any = true;
        }
        if (has_visible_text(text))
            out.push_back(make_message(record_id, AiConversationRole::User, AiConversationMessageKind::Text,
                                       time, "", std::move(text)));
        return out;
    }
    std::size_t item = 0;
    for (const auto& element : content->get_array()) {
        const std::size_t item_index = item++;
        auto kind = AiConversationMessageKind::Text;
        if (string_member_is(element, "type", "reasoning"))
            kind = AiConversationMessageKind::Thinking;
        else if (!string_member_is(element, "type", "text"))
            continue;
        auto part = string_member(element, "text");
        if (!part || !has_visible_text(*part)) continue;
        out.push_back(make_message(fmt::format("{}-{}", record_id, item_index), AiConversationRole::Model,
                                   kind, time, model, trimmed(*part)));
    }
    return out;
}

Conversations list_brenn_conversations(const fs::path& home, std::string_view working_path) {
    Conversations out;
    for (const auto& artifact : brenn_session_artifacts(brenn_sessions_root(home))) {
        if (out.size() == kMaxConversations) break;
        if (!listed_session(artifact, working_path)) continue;
        std::optional<std::string> title;
        std::string first_user;
        std::size_t index = 0;
        for (const auto& value : brenn_log_values(artifact.path)) {
            const std::size_t line_index = index++;
            if (string_member_is(value, "type", "session/title")) {
                const auto* text = member_path(value, {"data", "title"});
                if (text && text->is_string() && has_visible_text(text->get_string()))
                    title = brief_text(text->get_string());
            }
            if (!first_user.empty()) continue;
            for (const auto& message : parse_brenn_message_value(value, line_index))
                if (message.role == AiConversationRole::User) {
                    first_user = brief_text(message.markdown);
                    break;
                }
        }
        std::string brief = title ? *title : !first_user.empty() ? first_user : artifact.id;
        out.push_back({artifact.id, format_unix_timestamp_secs(artifact.modified), std::move(brief)});
    }
    return out;
}

Messages read_brenn_conversation(const fs::path& home, std::string_view working_path, std::string_view id) {
    auto root = canonical_folder(brenn_sessions_root(home));
    if (!root) return {};
    for (const auto& artifact : brenn_session_artifacts(*root)) {
        if (artifact.id != id || !listed_session(artifact, working_path)) continue;
        auto file = confined_regular_file(artifact.path, *root);
        if (!file) return {};
        Messages out;
        std::size_t index = 0;
        for (const auto& value : brenn_log_values(*file)) {
            auto messages = parse_brenn_message_value(value, index++);
            std::move(messages.begin(), messages.end(), std::back_inserter(out));
        }
        return out;
    }
    return {};
}

}  // namespace quarn::server::agent_history
