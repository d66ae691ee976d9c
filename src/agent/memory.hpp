#pragma once
// Shortens a long conversation: the first messages (system prompt, task) and the latest rounds stay,
// everything between becomes one summary that the same model writes.

#include <cstdint>

#include "agent/llm_client.hpp"
#include "agent/session.hpp"

namespace quarn::agent {

struct MemorySettings {
    std::uint64_t max_context_tokens = 0;
    double sync_compression_ratio = 0.8;
    std::uint64_t active_zone_rounds = 4;
    std::uint64_t frozen_count = 2;
};

class MemoryManager {
public:
    explicit MemoryManager(MemorySettings settings) : settings_(settings) {}
    const MemorySettings& settings() const { return settings_; }

    // The estimate is above ratio × window (the product truncated).
    bool needs_sync_compression(const std::vector<ChatMessage>& messages) const;
    // True when the middle was replaced by a summary, false when there was no middle to replace; the
    // session is untouched on an error.
    Async<quarn::expected<bool, AgentError>> compress(AgentSession& session, const std::string& model,
                                                      const LlmClient& client) const;

private:
    MemorySettings settings_;
};

// The compress zone as the summary prompt shows it: "[role] content", tool calls on a second line.
std::string render_for_summary(const std::vector<ChatMessage>& messages);

}  // namespace quarn::agent
