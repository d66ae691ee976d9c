#pragma once
// The voice dialog's two requests as the window manager posts them to the model: the kept speech for
// transcription and a transcript to polish (the model builds their messages).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state/messages.hpp"
#include "app/app_state/tab_info.hpp"

namespace quarn::app::ui::voice_input {

// What a dictation into the tab refers to: the context a view of the tab stored, else the terminal of
// its active session; none without an active session.
std::optional<core::VoiceInputOptimizationContext> tab_voice_context(const app_state::TabInfo& tab);

// The kept speech, already compressed, from the window's dialog.
app_state::ui_message::VoiceIntent transcription_request(app_state::WindowId window,
                                                         core::VoiceInputOptimizationContext context,
                                                         std::vector<std::uint8_t> packed);
// A polish of `text` for the dialog `component`, answered under `request_id`.
app_state::ui_message::VoiceIntent polish_request(app_state::WindowId window, std::uint64_t component,
                                                  std::string request_id, std::string text,
                                                  core::VoiceInputOptimizationContext context);

}  // namespace quarn::app::ui::voice_input
