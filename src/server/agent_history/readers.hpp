#pragma once
// The listing and reading of each tool's conversations. Every function is synchronous, never fails and
// never writes: problems give an empty or shorter list.

#include <fmt/format.h>

#include <boost/json/fwd.hpp>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/records/conversation.hpp"

namespace quarn::server::agent_history {

namespace fs = std::filesystem;
using Conversations = std::vector<core::AiConversationInfo>;
using Messages = std::vector<core::AiConversationMessage>;

inline constexpr std::size_t kMaxConversations = 100;
inline constexpr std::string_view kFallbackBrief = "Conversation";

core::AiConversationMessage make_message(std::string id, core::AiConversationRole role,
                                         core::AiConversationMessageKind kind, std::string time,
                                         std::string model, std::string markdown);
// ASCII letters, digits and the given extra characters only (and not empty).
bool identifier_has_only(std::string_view id, std::string_view extra);
// The text of the first user message, when it has any.
std::optional<std::string> first_user_text(const Messages& messages);

Conversations list_claude_conversations(const std::optional<fs::path>& home, std::string_view working_path);
Messages read_claude_conversation(const fs::path& home, std::string_view working_path, std::string_view id);

Conversations list_codex_conversations(const fs::path& home, std::string_view working_path);
Messages read_codex_conversation(const fs::path& home, std::string_view working_path, std::string_view id);
// The rollout path and model provider of a thread of the project.
std::optional<std::pair<std::string, std::string>> codex_conversation_target(const fs::path& home,
                                                                             std::string_view working_path,
                                                                             std::string_view id);
// The session files below ~/.codex/sessions: breadth first, at most 8 levels and 1000 files.
std::vector<fs::path> codex_session_files(const fs::path& root);

Conversations list_kimi_conversations(const fs::path& home, std::string_view working_path);
Messages read_kimi_conversation(const fs::path& home, std::string_view working_path, std::string_view id);
Messages parse_kimi_wire(std::string_view text);

Conversations list_qwen_conversations(const fs::path& home, std::string_view working_path);
Messages read_qwen_conversation(const fs::path& home, std::string_view working_path, std::string_view id);
Messages parse_qwen_message_value(const boost::json::value& value, std::size_t line_index);

Conversations list_pi_conversations(const fs::path& home, std::string_view working_path);
Messages read_pi_conversation(const fs::path& home, std::string_view working_path, std::string_view id);
Messages parse_pi_conversation_file(const fs::path& path);

Conversations list_opencode_conversations(const fs::path& home, std::string_view working_path);
Messages read_opencode_conversation(const fs::path& home, std::string_view working_path, std::string_view id);

Conversations list_brenn_conversations(const fs::path& home, std::string_view working_path);
Messages read_brenn_conversation(const fs::path& home, std::string_view working_path, std::string_view id);
Messages parse_brenn_message_value(const boost::json::value& value, std::size_t line_index);

// Any tool's JSON lines: role, text, kind, id and time found by key.
Messages parse_conversation_file_with_model(const fs::path& path);
Messages parse_generic_lines(std::string_view text);
// Claude Code's and Codex's own line formats (`model`: Codex's provider).
Messages parse_claude_lines(std::string_view text);
Messages parse_codex_lines(std::string_view text, const std::string& model);

}  // namespace quarn::server::agent_history
