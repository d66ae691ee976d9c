// Claude Code: ~/.claude/history.jsonl lists prompts by session; each session's file sits below
// ~/.claude/projects/<sanitised project>/<session>.jsonl.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <map>
#include <system_error>

#include "server/agent_history/locations.hpp"
#include "server/agent_history/paths.hpp"
#include "server/agent_history/readers.hpp"
#include "server/agent_history/tail.hpp"
#include "server/agent_history/text.hpp"

namespace quarn::server::agent_history {

using core::AiConversationMessageKind;
using core::AiConversationRole;

Conversations list_claude_conversations(const std::optional<fs::path>& home, std::string_view working_path) {
    if (!home) {
        spdlog::warn("Claude conversation history unavailable: USERPROFILE/HOME is not set; working_path={}",
                     working_path);
        return {};
    }
    const fs::path history = *home / ".claude" / "history.jsonl";
    const std::string target = normalize_path_text(expand_home_path_text(working_path));
    struct Entry {
        std::string brief;
        std::uint64_t secs = 0;
        std::size_t order = 0;
    };
    std::map<std::string, Entry> sessions;
    // The index grows with every prompt of every project: it is read a line at a time.
    const bool read = for_each_file_line(history, [&](std::string_view line) {
        auto value = parse_json_line(line);
        if (!value) return true;
        auto project = string_member(*value, "project");
        if (!project) return true;
        const std::string normalized = normalize_path_text(*project);
        if (!is_path_within_project(normalized, target)) {
            spdlog::debug(
                "Skipping Claude conversation history row for different project: project={}; "
                "normalized_project={}; "
                "target_project={}",
                *project, normalized, target);
            return true;
        }
        auto session_id = string_member(*value, "sessionId");
        if (!session_id) return true;
        auto display = string_member(*value, "display");
        std::uint64_t secs = 0;
        if (auto stamp = unsigned_member(*value, "timestamp")) secs = secs_from_time_value(*stamp);
        Entry entry{display ? brief_text(*display) : *session_id, secs, sessions.size()};
        auto [found, inserted] = sessions.try_emplace(*session_id, entry);
        if (!inserted && secs >= found->second.secs) {
            entry.order = found->second.order;
            found->second = std::move(entry);
        }
        return true;
    });
    if (!read) {
        spdlog::warn("Claude conversation history unavailable: failed to read {}; working_path={}",
                     history.string(), working_path);
        return {};
    }
    std::vector<std::pair<std::string, Entry>> ordered(sessions.begin(), sessions.end());
    // Stable over first appearance, as the history's own order is.
    std::sort(ordered.begin(), ordered.end(),
              [](const auto& a, const auto& b) { return a.second.order < b.second.order; });
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const auto& a, const auto& b) { return a.second.secs > b.second.secs; });
    Conversations out;
    for (auto& [id, entry] : ordered) {
        if (out.size() == kMaxConversations) break;
        out.push_back({id, format_unix_timestamp_secs(entry.secs), std::move(entry.brief)});
    }
    return out;
}

Messages parse_claude_lines(std::string_view text) {
    Messages out;
    std::size_t index = 0;
    for (auto line : split_lines(text)) {
        const std::size_t line_index = index++;
        auto value = parse_json_line(line);
        if (!value) continue;
        auto type = string_member(*value, "type");
        if (!type) continue;
        std::string time = string_member(*value, "timestamp").value_or("");
        std::string record_id = string_member(*value, "uuid").value_or(fmt::format("message-{}", line_index));
        if (*type == "user") {
            const auto* content = member_path(*value, {"message", "content"});
            if (content && content->is_string() && has_visible_text(content->get_string()))
                out.push_back(make_message(record_id, AiConversationRole::User,
                                           AiConversationMessageKind::Text, time, "",
                                           std::string(content->get_string())));
            continue;
        }
        const auto* message = member(*value, "message");
        if (!message || !string_member_is(*message, "type", "message") ||
            !string_member_is(*message, "role", "assistant"))
            continue;
        const std::string model = string_member(*message, "model").value_or("");
        const auto* content = member(*message, "content");
        if (!content || !content->is_array()) continue;
        std::size_t item = 0;
        for (const auto& element : content->get_array()) {
            const std::size_t item_index = item++;
            std::optional<std::string> part;
            auto kind = AiConversationMessageKind::Text;
            if (string_member_is(element, "type", "thinking")) {
                part = string_member(element, "thinking");
                kind = AiConversationMessageKind::Thinking;
            } else if (string_member_is(element, "type", "text")) {
                part = string_member(element, "text");
            }
            if (!part || !has_visible_text(*part)) continue;
            out.push_back(make_message(fmt::format("{}-{}", record_id, item_index), AiConversationRole::Model,
                                       kind, time, model, std::move(*part)));
        }
    }
    return out;
}

Messages read_claude_conversation(const fs::path& home, std::string_view working_path, std::string_view id) {
    if (!identifier_has_only(id, "-_")) return {};
    auto folder = canonical_folder(claude_project_directory(home, working_path));
    if (!folder) return {};
    // The session's own file, else a listed file of that name; either way a regular file of the folder.
    std::optional<fs::path> file = confined_regular_file(*folder / (std::string(id) + ".jsonl"), *folder);
    if (!file) {
        for (const auto& candidate : list_jsonl_files(*folder)) {
            if (candidate.stem() != id) continue;
            file = confined_regular_file(candidate, *folder);
            break;
        }
    }
    if (!file) return {};
    auto text = open_conversation_tail(*file);
    if (!text) return {};
    return parse_claude_lines(*text);
}

}  // namespace quarn::server::agent_history
