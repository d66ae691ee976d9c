#include "app/ui/post.hpp"

#include <spdlog/spdlog.h>

#include "app/app_state/app_state.hpp"
#include "app/app_state/global.hpp"

namespace quarn::app::ui {

const app_state::AppState& model() {
    return app_state::global::model();
}

void post_ui(app_state::UiMessage message) {
    if (!model().ui_sender.send(app_state::AppMessage{app_state::AppMessage::Ui{std::move(message)}}))
        spdlog::debug("[ui] intent dropped: the model's channel is closed");
}

}  // namespace quarn::app::ui
