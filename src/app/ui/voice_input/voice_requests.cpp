/*
 * Picks the context a dictation into a tab refers to, and wraps the speech or the transcript
 * together with that context into the intents the window manager posts; it only builds values,
 * keeps no state and sends nothing itself.
 */
#include "app/ui/voice_input/voice_requests.hpp"

namespace quarn::app::ui::voice_input {

std::optional<core::VoiceInputOptimizationContext> tab_voice_context(const app_state::TabInfo& tab) {
    if (tab.voice_context) return tab.voice_context;
    // The active session is only asked when no context is stored. A tab with neither gives none,
    // and the window manager then posts no request.
    if (!tab.active_session_id) return std::nullopt;
    return core::VoiceInputOptimizationContext{core::VoiceContextTransparent{*tab.active_session_id}};
}

app_state::ui_message::VoiceIntent transcription_request(app_state::WindowId window,
                                                         core::VoiceInputOptimizationContext context,
                                                         std::vector<std::uint8_t> packed) {
    return {app_state::ui_message::TranscribeSpeech{window, std::move(context), std::move(packed)}};
}

app_state::ui_message::VoiceIntent polish_request(app_state::WindowId window, std::uint64_t component,
                                                  std::string request_id, std::string text,
                                                  core::VoiceInputOptimizationContext context) {
    return {app_state::ui_message::PolishVoiceText{window, component, std::move(request_id), std::move(text),
                                                   std::move(context)}};
}

}  // namespace quarn::app::ui::voice_input
