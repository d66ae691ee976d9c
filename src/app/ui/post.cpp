#include "app/ui/post.hpp"

#include <spdlog/spdlog.h>

#include "app/app_state/app_state.hpp"
#include "app/app_state/global.hpp"

namespace quarn::app::ui {

void post_ui(app_state::UiMessage message) {
    std::optional<::quarn::ui::Sender<app_state::AppMessage>> sender;
    try {
        sender = app_state::global::instance()->ui_sender.clone();
    } catch (const std::exception& e) {
        spdlog::warn("[ui] request dropped: {}", e.what());
        return;
    }
    if (!sender->send(app_state::AppMessage{app_state::AppMessage::Ui{std::move(message)}}))
        spdlog::debug("[ui] request dropped: the model's channel is closed");
}

}  // namespace quarn::app::ui
