#pragma once
// AI conversation, translation and voice messages. Payload types of Message; each names its MessageKind.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json/rules.hpp"
#include "core/json/value.hpp"
#include "core/protocol/message_kind.hpp"
#include "core/records/records.hpp"

namespace quarn::core::protocol {

// client -> server: list the AI coding tools' conversations that belong to a session. Answered by
// AiConversationList.
struct ListAiConversations {
    static constexpr MessageKind kind = MessageKind::ListAiConversations;
    SessionId session_id;
    bool operator==(const ListAiConversations&) const = default;
};
QUARN_DESCRIBE(ListAiConversations, (session_id))

// client -> server: stop receiving new messages of a conversation.
struct StopWatchingAiConversation {
    static constexpr MessageKind kind = MessageKind::StopWatchingAiConversation;
    SessionId session_id;
    std::string conversation_id;
    bool operator==(const StopWatchingAiConversation&) const = default;
};
QUARN_DESCRIBE(StopWatchingAiConversation, (session_id, conversation_id))

// server -> client: the conversations found for the session.
struct AiConversationList {
    static constexpr MessageKind kind = MessageKind::AiConversationList;
    SessionId session_id;
    std::vector<AiConversationInfo> conversations;
    bool operator==(const AiConversationList&) const = default;
};
QUARN_DESCRIBE(AiConversationList, (session_id, conversations))

// client -> server: read one conversation and watch it for new messages. Answered by AiConversationMessages,
// then AiConversationMessagesUpdate as it grows.
struct ReadAiConversation {
    static constexpr MessageKind kind = MessageKind::ReadAiConversation;
    SessionId session_id;
    std::string conversation_id;
    bool operator==(const ReadAiConversation&) const = default;
};
QUARN_DESCRIBE(ReadAiConversation, (session_id, conversation_id))

// server -> client: the messages of the conversation.
struct AiConversationMessages {
    static constexpr MessageKind kind = MessageKind::AiConversationMessages;
    SessionId session_id;
    std::string conversation_id;
    std::vector<AiConversationMessage> messages;
    bool operator==(const AiConversationMessages&) const = default;
};
QUARN_DESCRIBE(AiConversationMessages, (session_id, conversation_id, messages))

// server -> client: new or changed messages of a watched conversation.
struct AiConversationMessagesUpdate {
    static constexpr MessageKind kind = MessageKind::AiConversationMessagesUpdate;
    SessionId session_id;
    std::string conversation_id;
    std::uint64_t start_index = 0;
    std::vector<AiConversationMessage> messages;
    bool operator==(const AiConversationMessagesUpdate&) const = default;
};
QUARN_DESCRIBE(AiConversationMessagesUpdate, (session_id, conversation_id, start_index, messages))

// client -> server: translate a text. Answered by TranslateMessageResult.
struct TranslateMessage {
    static constexpr MessageKind kind = MessageKind::TranslateMessage;
    std::uint64_t window_id = 0;
    std::uint64_t component_id = 0;
    SessionId session_id;
    std::string message_id;
    std::string text;
    std::optional<std::string> source_file;
    bool operator==(const TranslateMessage&) const = default;
};
QUARN_DESCRIBE(TranslateMessage, (window_id, component_id, session_id, message_id, text, source_file))
QUARN_JSON_RECORD(TranslateMessage, json::plain, json::null_absent("source_file"))

// server -> client: the translation, or why there is none.
struct TranslateMessageResult {
    static constexpr MessageKind kind = MessageKind::TranslateMessageResult;
    std::uint64_t window_id = 0;
    std::uint64_t component_id = 0;
    SessionId session_id;
    std::string message_id;
    std::optional<std::string> translation;
    std::optional<std::string> error;
    bool operator==(const TranslateMessageResult&) const = default;
};
QUARN_DESCRIBE(TranslateMessageResult, (window_id, component_id, session_id, message_id, translation, error))
QUARN_JSON_RECORD(TranslateMessageResult, json::plain, json::null_absent("translation"),
                  json::null_absent("error"))

// client -> server: transcribe recorded speech. Answered by TranscribeAudioResult.
struct TranscribeAudio {
    static constexpr MessageKind kind = MessageKind::TranscribeAudio;
    std::uint64_t window_id = 0;
    std::string event_id;
    VoiceInputOptimizationContext context;
    ByteData data;
    bool compressed = false;
    bool operator==(const TranscribeAudio&) const = default;
};
QUARN_DESCRIBE(TranscribeAudio, (window_id, event_id, context, data, compressed))
QUARN_JSON_RECORD(TranscribeAudio, json::plain, json::defaulted("compressed"))

// server -> client: the transcript, or why there is none, with timings.
struct TranscribeAudioResult {
    static constexpr MessageKind kind = MessageKind::TranscribeAudioResult;
    std::uint64_t window_id = 0;
    std::string event_id;
    std::string text;
    std::optional<std::string> error;
    std::optional<double> decompress_ms;
    std::optional<double> transcribe_ms;
    bool operator==(const TranscribeAudioResult&) const = default;
};
QUARN_DESCRIBE(TranscribeAudioResult, (window_id, event_id, text, error, decompress_ms, transcribe_ms))

// client -> server: polish a dictated text with the help of a context. Answered by
// PolishVoiceInputTextResult.
struct PolishVoiceInputText {
    static constexpr MessageKind kind = MessageKind::PolishVoiceInputText;
    std::uint64_t window_id = 0;
    std::uint64_t component_id = 0;
    std::string request_id;
    std::string text;
    VoiceInputOptimizationContext context;
    bool operator==(const PolishVoiceInputText&) const = default;
};
QUARN_DESCRIBE(PolishVoiceInputText, (window_id, component_id, request_id, text, context))

// server -> client: the polished text, or why there is none.
struct PolishVoiceInputTextResult {
    static constexpr MessageKind kind = MessageKind::PolishVoiceInputTextResult;
    std::uint64_t window_id = 0;
    std::uint64_t component_id = 0;
    SessionId session_id;
    std::string request_id;
    std::optional<std::string> text;
    std::optional<std::string> error;
    bool operator==(const PolishVoiceInputTextResult&) const = default;
};
QUARN_DESCRIBE(PolishVoiceInputTextResult, (window_id, component_id, session_id, request_id, text, error))

}  // namespace quarn::core::protocol
