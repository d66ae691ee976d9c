#pragma once
// Requests of the window's components to the application model, posted on the UI channel.

#include "app/ui/framework.hpp"

namespace quarn::app::ui {

// Posts the request (the model applies it on its next turn) and wakes the main loop. Without a model
// or with its channel closed the request is dropped and logged.
void post_ui(app_state::UiMessage message);

}  // namespace quarn::app::ui
