/*
 * Estimates the token size of a conversation and finds, adds or replaces sessions by id in one
 * map.
 */
#include "agent/session.hpp"

#include <limits>

namespace quarn::agent {

std::uint64_t token_estimate(const std::vector<ChatMessage>& messages) {
    constexpr std::uint64_t cap = std::numeric_limits<std::int64_t>::max();
    std::uint64_t sum = 0;
    for (const auto& m : messages) {
        if (!m.content) continue;
        std::uint64_t chars = char_count(*m.content);
        // Rounds up without overflow: 5 characters give (5 + 3) / 4 = 2, and the sum below stops
        // at the cap.
        std::uint64_t term = (chars > cap - 3 ? cap : chars + 3) / 4;
        sum = sum > cap - term ? cap : sum + term;
    }
    return sum;
}

AgentSession* SessionManager::get_mut(const std::string& id) {
    auto it = sessions_.find(id);
    return it == sessions_.end() ? nullptr : &it->second;
}

const AgentSession* SessionManager::get(const std::string& id) const {
    auto it = sessions_.find(id);
    return it == sessions_.end() ? nullptr : &it->second;
}

AgentSession& SessionManager::insert(AgentSession session) {
    // Copied first, because the session that holds the id is moved in the same call.
    auto id = session.id;
    return sessions_.insert_or_assign(std::move(id), std::move(session)).first->second;
}

}  // namespace quarn::agent
