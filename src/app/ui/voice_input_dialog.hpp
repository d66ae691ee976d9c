#pragma once
// The main window's voice dialog, owned by the root panel (src/app/ui/voice_input/).

#include "app/ui/voice_input/voice_input_dialog.hpp"

namespace quarn::app::ui {

using voice_input::VoiceInputDialog;

}  // namespace quarn::app::ui
