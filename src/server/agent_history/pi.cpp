// Pi Agent: ~/.pi/agent/sessions/<folder named by the project>/*.jsonl, each opening with a header line.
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

Messages parse_pi_lines(std::string_view text) {
    Messages out;
    std::size_t index = 0;
    for (auto line : split_lines(text)) {
        const std::size_t line_index = index++;
        auto value = parse_json_line(line);
        if (!value || !string_member_is(*value, "type", "message")) continue;
        if (const auto* kind = member(*value, "kind");
            kind && !(kind->is_string() && kind->get_string() == "entry"))
            continue;
        const auto* message = member(*value, "message");
        if (!message) continue;
        auto role = string_member(*message, "role");
        if (!role) continue;
        const std::string record_id =
            string_member(*value, "id").value_or(fmt::format("pi-message-{}", line_index));
        std::string time;
        if (auto stamp = unsigned_member(*message, "timestamp")) {
            time = format_unix_timestamp_secs(secs_from_time_value(*stamp));
        } else if (const auto* stamp_value = member(*value, "timestamp")) {
            if (auto number = as_unsigned(*stamp_value))
                time = format_unix_timestamp_secs(secs_from_time_value(*number));
            else if (stamp_value->is_string())
                time = std::string(stamp_value->get_string());
        }
        const auto* content = member(*message, "content");
        if (*role == "user") {
            std::string text_out;
            if (content && content->is_string()) {
                text_out = std::string(content->get_string());
            } else if (content && content->is_array()) {
                bool any = false;
                for (const auto& element : content->get_array()) {
                    if (!string_member_is(element, "type", "text")) continue;
                    auto part = string_member(element, "text");
                    if (!part || !has_visible_text(*part)) continue;
                    if (any) text_out.push_back('\n');
                    text_out += *part;
                    any = true;
                }
            }
            if (has_visible_text(text_out))
                out.push_back(make_message(record_id, AiConversationRole::User,
                                           AiConversationMessageKind::Text, time, "", std::move(text_out)));
            continue;
        }
        if (*role != "assistant" || !content) continue;
        const std::string model = string_member(*message, "model").value_or("");
        // A content that is not an array is one element.
        boost::json::array single;
        const boost::json::array* elements = content->if_array();
        if (!elements) {
            single.push_back(*content);
            elements = &single;
        }
        std::size_t item = 0;
        for (const auto& element : *elements) {
            const std::size_t item_index = item++;
            std::optional<std::string> part;
            auto kind = AiConversationMessageKind::Text;
            if (string_member_is(element, "type", "text")) {
                part = string_member(element, "text");
            } else if (string_member_is(element, "type", "thinking")) {
                part = string_member(element, "thinking");
                kind = AiConversationMessageKind::Thinking;
            }
            if (!part || !has_visible_text(*part)) continue;
            out.push_back(make_message(fmt::format("{}-{}", record_id, item_index), AiConversationRole::Model,
                                       kind, time, model, trimmed(*part)));
        }
    }
    return out;
}

}  // namespace

Messages parse_pi_conversation_file(const fs::path& path) {
    auto text = open_conversation_tail(path);
    if (!text) return {};
    return parse_pi_lines(*text);
}

Conversations list_pi_conversations(const fs::path& home, std::string_view working_path) {
    const std::string target = normalize_path_text(pi_resolved_working_path(working_path));
    Conversations out;
    for (const auto& file : list_jsonl_files(pi_session_directory(home, working_path))) {
        if (out.size() == kMaxConversations) break;
        auto header = parse_pi_session_header(file);
        if (!header || normalize_path_text(header->cwd) != target) continue;
        auto first = first_user_text(parse_pi_conversation_file(file));
        out.push_back(
            {header->id, metadata_time(file), first ? brief_text(*first) : std::string(kFallbackBrief)});
    }
    return out;
}

Messages read_pi_conversation(const fs::path& home, std::string_view working_path, std::string_view id) {
    if (!identifier_has_only(id, "-._")) return {};
    auto folder = canonical_folder(pi_session_directory(home, working_path));
    if (!folder) return {};
    const std::string target = normalize_path_text(pi_resolved_working_path(working_path));
    for (const auto& candidate : list_jsonl_files(*folder)) {
        // Confined before its header is read.
        auto file = confined_regular_file(candidate, *folder);
        if (!file) continue;
        auto header = parse_pi_session_header(*file);
        if (!header || header->id != id || normalize_path_text(header->cwd) != target) continue;
        return parse_pi_conversation_file(*file);
    }
    return {};
}

}  // namespace quarn::server::agent_history
