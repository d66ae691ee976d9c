// The voice dialog's requests as the model sends them: the kept speech for transcription and a
// transcript to polish. One that cannot be sent is named "Voice request" in the window's status line.

#include <type_traits>
#include <variant>

#include "app/app_state/panel_actions.hpp"
#include "core/protocol/messages.hpp"

namespace quarn::app::app_state {

namespace um = ui_message;
namespace proto = core::protocol;

UiEvents apply_intent(AppState& state, um::VoiceIntent& intent) {
    constexpr std::string_view kWhat = "Voice request";
    return std::visit(
        [&](auto& m) -> UiEvents {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, um::TranscribeSpeech>) {
                return send_request(
                    state, m.window,
                    proto::TranscribeAudio{m.window.value, "voice_input_dialog", std::move(m.context),
                                           core::ByteData{std::move(m.packed)}, true},
                    kWhat);
            } else {
                return send_request(
                    state, m.window,
                    proto::PolishVoiceInputText{m.window.value, m.component, std::move(m.request_id),
                                                std::move(m.text), std::move(m.context)},
                    kWhat);
            }
        },
        intent.what);
}

}  // namespace quarn::app::app_state
