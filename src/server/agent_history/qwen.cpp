// Qwen Code: <projects root>/<sanitised project>/chats/<session>.jsonl, the first line naming the session
// and its folder.
#include <cctype>
#include <iterator>

#include "server/agent_history/locations.hpp"
#include "server/agent_history/paths.hpp"
#include "server/agent_history/readers.hpp"
#include "server/agent_history/scanners.hpp"
#include "server/agent_history/tail.hpp"
#include "server/agent_history/text.hpp"

namespace quarn::server::agent_history {

using core::AiConversationMessageKind;
using core::AiConversationRole;

Messages parse_qwen_message_value(const boost::json::value& value, std::size_t line_index) {
    Messages out;
    if (const auto* subtype = member(value, "subtype"); subtype && subtype->is_string()) return out;
    if (const auto* side = member(value, "isSidechain"); side && side->is_bool() && side->get_bool())
        return out;
    auto type = string_member(value, "type");
    if (type != "user" && type != "assistant") return out;
    const std::string record_id = string_member(value, "uuid").value_or(fmt::format("qwen-{}", line_index));
    const std::string time = string_member(value, "timestamp").value_or("");
    const auto* parts = member_path(value, {"message", "parts"});
    if (type == "user") {
        std::string text;
        if (const auto* display = member_path(value, {"systemPayload", "displayText"});
            display && display->is_string()) {
            text = std::string(display->get_string());
        } else if (parts && parts->is_array()) {
            bool any = false;
            for (const auto& element : parts->get_array()) {
                auto part = string_member(element, "text");
                if (!part || !has_visible_text(*part)) continue;
                if (any) text.push_back('\n');
                text += *part;
                any = true;
            }
        }
        if (has_visible_text(text))
            out.push_back(make_message(record_id, AiConversationRole::User, AiConversationMessageKind::Text,
                                       time, "", std::move(text)));
        return out;
    }
    const std::string model = string_member(value, "model").value_or("");
    if (!parts || !parts->is_array()) return out;
    std::size_t item = 0;
    for (const auto& element : parts->get_array()) {
        const std::size_t item_index = item++;
        auto part = string_member(element, "text");
        if (!part || !has_visible_text(*part)) continue;
        const auto* thought = member(element, "thought");
        const bool thinking = thought && thought->is_bool() && thought->get_bool();
        out.push_back(
            make_message(fmt::format("{}-{}", record_id, item_index), AiConversationRole::Model,
                         thinking ? AiConversationMessageKind::Thinking : AiConversationMessageKind::Text,
                         time, model, trimmed(*part)));
    }
    return out;
}

Conversations list_qwen_conversations(const fs::path& home, std::string_view working_path) {
    Conversations out;
    for (auto& artifact : qwen_session_artifacts(qwen_chats_directory(home, working_path))) {
        if (out.size() == kMaxConversations) break;
        if (!is_same_qwen_project(artifact.cwd, working_path)) continue;
        std::string brief = artifact.session_id;
        if (auto text = open_conversation_tail(artifact.path)) {
            std::optional<std::string> title;
            std::string first_user;
            bool found_user = false;
            std::size_t index = 0;
            for (auto line : split_lines(*text)) {
                const std::size_t line_index = index++;
                auto value = parse_json_line(line);
                if (!value) continue;
                if (string_member_is(*value, "type", "system") &&
                    string_member_is(*value, "subtype", "custom_title")) {
                    const auto* custom = member_path(*value, {"systemPayload", "customTitle"});
                    std::string candidate =
                        custom && custom->is_string() ? brief_text(custom->get_string()) : "";
                    if (candidate.empty())
                        title.reset();
                    else
                        title = std::move(candidate);
                }
                if (found_user) continue;
                for (auto& message : parse_qwen_message_value(*value, line_index))
                    if (message.role == AiConversationRole::User) {
                        first_user = brief_text(message.markdown);
                        found_user = true;
                        break;
                    }
            }
            if (title)
                brief = std::move(*title);
            else if (!first_user.empty())
                brief = std::move(first_user);
        }
        out.push_back({artifact.session_id, format_unix_timestamp_secs(artifact.modified), std::move(brief)});
    }
    return out;
}

Messages read_qwen_conversation(const fs::path& home, std::string_view working_path, std::string_view id) {
    if (id.size() < 32 || id.size() > 36) return {};
    for (char c : id)
        if (!std::isxdigit(static_cast<unsigned char>(c)) && c != '-') return {};
    auto folder = canonical_folder(qwen_chats_directory(home, working_path));
    if (!folder) return {};
    // Confined before anything of it is read.
    auto file = confined_regular_file(*folder / (std::string(id) + ".jsonl"), *folder);
    if (!file) return {};
    auto artifact = qwen_session_artifact(*file);
    if (!artifact || artifact->session_id.size() != id.size() ||
        !is_same_qwen_project(artifact->cwd, working_path))
        return {};
    for (std::size_t i = 0; i < id.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(id[i])) !=
            std::tolower(static_cast<unsigned char>(artifact->session_id[i])))
            return {};
    auto text = open_conversation_tail(*file);
    if (!text) return {};
    Messages out;
    std::size_t index = 0;
    for (auto line : split_lines(*text)) {
        const std::size_t line_index = index++;
        auto value = parse_json_line(line);
        if (!value) continue;
        auto messages = parse_qwen_message_value(*value, line_index);
        std::move(messages.begin(), messages.end(), std::back_inserter(out));
    }
    return out;
}

}  // namespace quarn::server::agent_history
