#pragma once
// The entry points of the conversation readers: list a tool's conversations for a project folder, read
// one of them. Both are blocking; the connection's handlers run them on the blocking pool.

#include <memory>
#include <string>
#include <vector>

#include "core/records/conversation.hpp"
#include "server/connection/services.hpp"

namespace quarn::server::agent_history {

// "claude", "codex", "kimi", "qwen", "pi", "opencode" or "brenn"; any other agent gives nothing.
// Newest first, at most 100.
std::vector<core::AiConversationInfo> list_ai_conversations(const std::string& agent,
                                                            const std::string& working_path);
// The messages in the order the tool recorded them; nothing when the conversation is not the project's
// or lies outside the tool's own folder.
std::vector<core::AiConversationMessage> read_ai_conversation(const std::string& agent,
                                                              const std::string& working_path,
                                                              const std::string& conversation_id);

// The connection's agent-history feature with these readers; translation is not offered by it.
std::shared_ptr<connection::AgentHistoryFeature> make_agent_history_readers();

}  // namespace quarn::server::agent_history
