#pragma once
// The views' one road to the model: they read it through a const reference and ask for every change
// by posting a typed intent (a UiMessage), which the main loop applies in posting order before the
// turn's frame is painted.

// Read before this namespace exists: inside quarn::app the model's headers say `ui::` for the
// framework, which quarn::app::ui would otherwise hide.
#include "app/app_state/app_state.hpp"
#include "app/app_state/messages.hpp"

namespace quarn::app::ui {

// The model as views read it, between the main loop's turns: intents are applied only by the main
// loop, never during a view's paint or event, so a read needs no borrow and cannot fail.
const app_state::AppState& model();

// Posts the intent (the model applies it on its next turn) and wakes the main loop. Without a model
// or with its channel closed the intent is dropped and logged.
void post_ui(app_state::UiMessage message);

}  // namespace quarn::app::ui
