/*
 * Routes listing and reading of conversations to the reader of the named tool and wraps both as
 * the feature object a connection uses. Each call looks up the home folder and then picks a reader
 * by exact name; an unknown name gives an empty result, not an error. Small helpers for building
 * messages, checking identifiers and finding the first user text stand beside the dispatch.
 * Nothing is kept between calls.
 */
#include "server/agent_history/conversations.hpp"

#include "server/agent_history/paths.hpp"
#include "server/agent_history/readers.hpp"

namespace quarn::server::agent_history {

core::AiConversationMessage make_message(std::string id, core::AiConversationRole role,
                                         core::AiConversationMessageKind kind, std::string time,
                                         std::string model, std::string markdown) {
    return {std::move(id), role, kind, std::move(time), std::move(model), std::move(markdown)};
}

// Accepts ASCII letters and digits plus the characters in `extra`, whatever the locale. With "-"
// as extra, "a-1" passes and "../x" fails at its first dot. An empty identifier is refused, as the
// loop alone would let it through.
bool identifier_has_only(std::string_view id, std::string_view extra) {
    if (id.empty()) return false;
    for (char c : id) {
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum && extra.find(c) == std::string_view::npos) return false;
    }
    return true;
}

// Stops at the first user message even when its text is empty, so nullopt means that there is no
// user message at all.
std::optional<std::string> first_user_text(const Messages& messages) {
    for (const auto& message : messages)
        if (message.role == core::AiConversationRole::User) return message.markdown;
    return std::nullopt;
}

std::vector<core::AiConversationInfo> list_ai_conversations(const std::string& agent,
                                                            const std::string& working_path) {
    const auto home = user_home_dir();
    // Comes before the home check because this reader takes the optional itself; the others
    // receive the dereferenced folder and must not be reached without one.
    if (agent == "claude") return list_claude_conversations(home, working_path);
    if (!home) return {};
    if (agent == "codex") return list_codex_conversations(*home, working_path);
    if (agent == "kimi") return list_kimi_conversations(*home, working_path);
    if (agent == "qwen") return list_qwen_conversations(*home, working_path);
    if (agent == "pi") return list_pi_conversations(*home, working_path);
    if (agent == "opencode") return list_opencode_conversations(*home, working_path);
    if (agent == "brenn") return list_brenn_conversations(*home, working_path);
    return {};
}

std::vector<core::AiConversationMessage> read_ai_conversation(const std::string& agent,
                                                              const std::string& working_path,
                                                              const std::string& conversation_id) {
    const auto home = user_home_dir();
    // Unlike listing, reading needs a home folder for every tool, so this check precedes the whole
    // dispatch.
    if (!home) return {};
    if (agent == "claude") return read_claude_conversation(*home, working_path, conversation_id);
    if (agent == "codex") return read_codex_conversation(*home, working_path, conversation_id);
    if (agent == "kimi") return read_kimi_conversation(*home, working_path, conversation_id);
    if (agent == "qwen") return read_qwen_conversation(*home, working_path, conversation_id);
    if (agent == "pi") return read_pi_conversation(*home, working_path, conversation_id);
    if (agent == "opencode") return read_opencode_conversation(*home, working_path, conversation_id);
    if (agent == "brenn") return read_brenn_conversation(*home, working_path, conversation_id);
    return {};
}

namespace {

// Adapts the free functions to the connection's interface. It has no state of its own, and its
// calls block until the files are read.
class AgentHistoryReaders final : public connection::AgentHistoryFeature {
public:
    std::vector<core::AiConversationInfo> list_ai_conversations(const std::string& agent_app,
                                                                const std::string& working_folder) override {
        // The namespace qualifier is needed: inside the class the bare name finds this method
        // first, and the call would recurse without end.
        return agent_history::list_ai_conversations(agent_app, working_folder);
    }
    std::vector<core::AiConversationMessage> read_ai_conversation(
        const std::string& agent_app, const std::string& working_folder,
        const std::string& conversation_id) override {
        return agent_history::read_ai_conversation(agent_app, working_folder, conversation_id);
    }
    // Ignores its arguments and returns the error value, so a caller gets a message to show
    // instead of an exception.
    expected<std::string, std::string> translate(const config::TerminalServerConfig&, const std::string&,
                                                 const std::optional<std::string>&) override {
        return unexpected(std::string("Translation is not available on this server"));
    }
};

}  // namespace

// The class is local to this file, so callers can hold the object only through the interface.
std::shared_ptr<connection::AgentHistoryFeature> make_agent_history_readers() {
    return std::make_shared<AgentHistoryReaders>();
}

}  // namespace quarn::server::agent_history
