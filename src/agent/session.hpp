#pragma once
// One conversation of an agent, and the agent's table of them.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "agent/types.hpp"

namespace quarn::agent {

// Sum over the messages of ceil(characters of the content / 4); no tokenizer anywhere.
std::uint64_t token_estimate(const std::vector<ChatMessage>& messages);

struct AgentSession {
    std::string id;
    std::vector<ChatMessage> messages;
    std::uint64_t total_tokens = 0;  // Usage::total of every main-loop answer
    std::uint64_t iterations = 0;    // the iteration last started, from 1

    void append(ChatMessage message) { messages.push_back(std::move(message)); }
    std::uint64_t token_estimate() const { return agent::token_estimate(messages); }
};

class SessionManager {
public:
    AgentSession* get_mut(const std::string& id);
    const AgentSession* get(const std::string& id) const;
    AgentSession& insert(AgentSession session);

private:
    std::map<std::string, AgentSession> sessions_;
};

}  // namespace quarn::agent
