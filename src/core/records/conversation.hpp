#pragma once
// Conversations of AI coding tools.

#include <string>

#include "core/json/rules.hpp"

namespace quarn::core {

enum class AiConversationRole { User, Model };
QUARN_DESCRIBE_ENUM(AiConversationRole, User, Model)
QUARN_JSON_ENUM_NAMES(AiConversationRole, "user", "model")

enum class AiConversationMessageKind { Text, Thinking };
QUARN_DESCRIBE_ENUM(AiConversationMessageKind, Text, Thinking)
QUARN_JSON_ENUM_NAMES(AiConversationMessageKind, "text", "thinking")

struct AiConversationInfo {
    std::string id;
    std::string time;
    std::string brief;
    bool operator==(const AiConversationInfo&) const = default;
};
QUARN_DESCRIBE(AiConversationInfo, (id, time, brief))

struct AiConversationMessage {
    std::string id;
    AiConversationRole role = AiConversationRole::User;
    AiConversationMessageKind kind = AiConversationMessageKind::Text;
    std::string time;
    std::string model;
    std::string markdown;
    bool operator==(const AiConversationMessage&) const = default;
};
QUARN_DESCRIBE(AiConversationMessage, (id, role, kind, time, model, markdown))
QUARN_JSON_RECORD(AiConversationMessage, json::plain, json::defaulted("model"))

}  // namespace quarn::core
