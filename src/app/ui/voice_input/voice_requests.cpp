#include "app/ui/voice_input/voice_requests.hpp"

#include "core/protocol/messages.hpp"

namespace quarn::app::ui::voice_input {

std::optional<core::VoiceInputOptimizationContext> tab_voice_context(const app_state::TabInfo& tab) {
    if (tab.voice_context) return tab.voice_context;
    if (!tab.active_session_id) return std::nullopt;
    return core::VoiceInputOptimizationContext{core::VoiceContextTransparent{*tab.active_session_id}};
}

app_state::ui_message::SendRequest transcription_request(app_state::WindowId window,
                                                         core::VoiceInputOptimizationContext context,
                                                         std::vector<std::uint8_t> packed) {
    return {window,
            core::protocol::TranscribeAudio{window.value, "voice_input_dialog", std::move(context),
                                            core::ByteData{std::move(packed)}, true},
            std::string(kVoiceRequest)};
}

app_state::ui_message::SendRequest polish_request(app_state::WindowId window, std::uint64_t component,
                                                  std::string request_id, std::string text,
                                                  core::VoiceInputOptimizationContext context) {
    return {window,
            core::protocol::PolishVoiceInputText{window.value, component, std::move(request_id),
                                                 std::move(text), std::move(context)},
            std::string(kVoiceRequest)};
}

}  // namespace quarn::app::ui::voice_input
