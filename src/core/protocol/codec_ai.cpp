// The JSON codec of the aI conversation, translation and voice messages; one of several units so that they
// compile in parallel.

#include "core/protocol/ai_messages.hpp"
#include "core/protocol/message_ops.hpp"

namespace quarn::core::protocol::detail {

constinit const KindOps kAiOps33[8] = {
    make_ops<ListAiConversations>(),    make_ops<StopWatchingAiConversation>(),
    make_ops<AiConversationList>(),     make_ops<ReadAiConversation>(),
    make_ops<AiConversationMessages>(), make_ops<AiConversationMessagesUpdate>(),
    make_ops<TranslateMessage>(),       make_ops<TranslateMessageResult>(),
};

constinit const KindOps kAiOps213[4] = {
    make_ops<TranscribeAudio>(),
    make_ops<TranscribeAudioResult>(),
    make_ops<PolishVoiceInputText>(),
    make_ops<PolishVoiceInputTextResult>(),
};

}  // namespace quarn::core::protocol::detail
