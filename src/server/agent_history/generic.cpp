// JSON lines of any tool: role, text, kind, id and time found by their usual keys.
#include <algorithm>
#include <cctype>

#include "server/agent_history/readers.hpp"
#include "server/agent_history/tail.hpp"
#include "server/agent_history/text.hpp"

namespace quarn::server::agent_history {

using core::AiConversationMessageKind;
using core::AiConversationRole;

namespace {

// The unsigned char parameter matters: std::tolower is undefined for negative values, which bytes
// of UTF-8 text can be where char is signed.
std::string ascii_lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

}  // namespace

// Keeps the lines' order and drops each line that is not JSON, has no known role or has no visible
// text, so one bad line does not cost the rest.
Messages parse_generic_lines(std::string_view text) {
    Messages out;
    std::size_t index = 0;
    for (auto line : split_lines(text)) {
        const std::size_t line_index = index++;
        auto value = parse_json_line(line);
        if (!value) continue;
        auto role_text = find_string_for_keys(*value, {"role", "type", "speaker"});
        if (!role_text) continue;
        // "Human" and "human" both become a user message; a role such as "system" skips the line.
        const std::string role_name = ascii_lower(std::move(*role_text));
        AiConversationRole role;
        if (role_name == "user" || role_name == "human")
            role = AiConversationRole::User;
        else if (role_name == "assistant" || role_name == "model" || role_name == "agent")
            role = AiConversationRole::Model;
        else
            continue;
        auto body = extract_text(*value);
        if (!body || !has_visible_text(*body)) continue;
        // "type" is also among the role keys above, so a value like "user" can turn up here and
        // simply means ordinary text.
        auto kind_text = find_string_for_keys(*value, {"type", "kind"});
        const bool thinking = kind_text && ascii_lower(*kind_text) == "thinking";
        out.push_back(make_message(
            find_string_for_keys(*value, {"uuid", "id"}).value_or(fmt::format("message-{}", line_index)),
            role, thinking ? AiConversationMessageKind::Thinking : AiConversationMessageKind::Text,
            find_string_for_keys(*value, {"timestamp", "created_at", "time"}).value_or(""), "",
            std::move(*body)));
    }
    return out;
}

Messages parse_conversation_file_with_model(const fs::path& path) {
    auto text = open_conversation_tail(path);
    // A file that cannot be opened gives an empty conversation, which callers cannot tell from one
    // without messages.
    if (!text) return {};
    return parse_generic_lines(*text);
}

}  // namespace quarn::server::agent_history
