// Kimi Code: ~/.kimi-code/session_index.jsonl names each session's folder; its conversation is
// <sessionDir>/agents/main/wire.jsonl, which must lie below ~/.kimi-code/sessions.
#include <algorithm>
#include <map>

#include "server/agent_history/paths.hpp"
#include "server/agent_history/readers.hpp"
#include "server/agent_history/scanners.hpp"
#include "server/agent_history/tail.hpp"
#include "server/agent_history/text.hpp"

namespace quarn::server::agent_history {

using core::AiConversationMessageKind;
using core::AiConversationRole;

namespace {

constexpr std::size_t kKimiMaxLineBytes = 2ull * 1024 * 1024;

// The brief of the first prompt: its first text item, else the fallback. The file is read up to that
// prompt only.
std::string kimi_brief(const fs::path& wire) {
    std::string brief(kFallbackBrief);
    for_each_file_line(wire, [&](std::string_view line) {
        auto value = parse_json_line(line);
        if (!value || !string_member_is(*value, "type", "turn.prompt")) return true;
        if (const auto* input = member(*value, "input"); input && input->is_array())
            for (const auto& element : input->get_array()) {
                if (!string_member_is(element, "type", "text")) continue;
                auto text = string_member(element, "text");
                if (text && has_visible_text(*text)) {
                    brief = brief_text(*text);
                    break;
                }
            }
        return false;
    });
    return brief;
}

}  // namespace

Conversations list_kimi_conversations(const fs::path& home, std::string_view working_path) {
    const std::string target = normalize_path_text(working_path);
    auto root = canonical_folder(home / ".kimi-code" / "sessions");
    if (!root) return {};
    struct Candidate {
        std::size_t position;
        std::optional<std::uint64_t> modified;
        KimiSessionIndexEntry entry;
        fs::path wire;
    };
    std::vector<Candidate> candidates;
    auto entries = read_kimi_session_index(home);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (!is_path_within_project(normalize_path_text(entries[i].work_dir), target)) continue;
        // Only wire files inside the tool's own folder are ever opened.
        auto wire = confined_regular_file(entries[i].wire_path(), *root);
        if (!wire) continue;
        candidates.push_back({i, metadata_modified_secs_opt(*wire), std::move(entries[i]), std::move(*wire)});
    }
    std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        if (a.modified != b.modified) {
            if (!a.modified) return false;
            if (!b.modified) return true;
            return *a.modified > *b.modified;
        }
        return a.position > b.position;
    });
    if (candidates.size() > kMaxConversations) candidates.resize(kMaxConversations);
    Conversations out;
    for (auto& candidate : candidates)
        out.push_back({std::move(candidate.entry.session_id),
                       candidate.modified ? format_unix_timestamp_secs(*candidate.modified) : std::string(),
                       kimi_brief(candidate.wire)});
    return out;
}

Messages parse_kimi_wire(std::string_view text) {
    Messages out;
    std::vector<std::size_t> message_lines;  // the line index of each model message in `out`
    std::vector<std::pair<std::size_t, std::string>> usage;
    std::size_t index = 0;
    for (auto line : split_lines(text)) {
        const std::size_t line_index = index++;
        if (line.size() > kKimiMaxLineBytes) continue;
        auto value = parse_json_line(line);
        if (!value) continue;
        auto type = string_member(*value, "type");
        if (type == "usage.record") {
            if (auto model = string_member(*value, "model"); model && has_visible_text(*model))
                usage.emplace_back(line_index, std::move(*model));
            continue;
        }
        std::string time;
        if (auto stamp = unsigned_member(*value, "time"))
            time = format_unix_timestamp_secs(secs_from_time_value(*stamp));
        if (type == "turn.prompt") {
            const auto* input = member(*value, "input");
            if (!input || !input->is_array()) continue;
            std::string joined;
            bool any = false;
            for (const auto& element : input->get_array()) {
                if (!string_member_is(element, "type", "text")) continue;
                auto part = string_member(element, "text");
                if (!part) continue;
                if (any) joined.push_back('\n');
                joined += *part;
                any = true;
            }
            if (has_visible_text(joined))
                out.push_back(make_message(fmt::format("kimi-{}", line_index), AiConversationRole::User,
                                           AiConversationMessageKind::Text, std::move(time), "",
                                           std::move(joined)));
            continue;
        }
        if (type != "context.append_loop_event") continue;
        const auto* event = member(*value, "event");
        if (!event || !string_member_is(*event, "type", "content.part")) continue;
        const auto* part = member(*event, "part");
        if (!part) continue;
        std::optional<std::string> body;
        auto kind = AiConversationMessageKind::Text;
        if (string_member_is(*part, "type", "text")) {
            body = string_member(*part, "text");
        } else if (string_member_is(*part, "type", "think")) {
            body = string_member(*part, "think");
            kind = AiConversationMessageKind::Thinking;
        }
        if (!body || !has_visible_text(*body)) continue;
        out.push_back(make_message(string_member(*event, "uuid").value_or(fmt::format("kimi-{}", line_index)),
                                   AiConversationRole::Model, kind, std::move(time), "", std::move(*body)));
        message_lines.resize(out.size(), 0);
        message_lines.back() = line_index;
    }
    // A model message takes the model of the first usage record at or after it, else of the last before.
    message_lines.resize(out.size(), 0);
    if (!usage.empty())
        for (std::size_t i = 0; i < out.size(); ++i) {
            if (out[i].role != AiConversationRole::Model) continue;
            auto after =
                std::lower_bound(usage.begin(), usage.end(), message_lines[i],
                                 [](const auto& record, std::size_t line) { return record.first < line; });
            out[i].model = after != usage.end() ? after->second : usage.back().second;
        }
    return out;
}

Messages read_kimi_conversation(const fs::path& home, std::string_view working_path, std::string_view id) {
    if (!identifier_has_only(id, "-_")) return {};
    auto root = canonical_folder(home / ".kimi-code" / "sessions");
    if (!root) return {};
    const std::string target = normalize_path_text(working_path);
    auto entries = read_kimi_session_index(home);
    for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
        if (entry->session_id != id || !is_path_within_project(normalize_path_text(entry->work_dir), target))
            continue;
        auto wire = confined_regular_file(entry->wire_path(), *root);
        if (!wire) return {};
        auto text = open_conversation_tail(*wire);
        if (!text) return {};
        return parse_kimi_wire(*text);
    }
    return {};
}

}  // namespace quarn::server::agent_history
