#pragma once
// The UI thread's model for headless panel and window tests: a real AppState with one window and a
// recording client, installed as the global instance, measured with the fixed-advance measurer.

#include <memory>
#include <variant>
#include <vector>

#include "app/app_state/global.hpp"
#include "app/support/model.hpp"
#include "ui/text_measurer.hpp"

namespace quarn::app::test {

struct InstalledModel {
    void install(WindowId window) {
        ::quarn::ui::set_text_measurer(std::make_shared<::quarn::ui::FixedAdvanceTextMeasurer>());
        auto channel = ::quarn::ui::make_channel<AppMessage>(nullptr);
        receiver = std::make_unique<::quarn::ui::Receiver<AppMessage>>(std::move(channel.second));
        AppState state(ClientConfig{}, channel.first, nullptr);
        client = std::make_shared<RecordingClient>();
        state.client = client;
        state.windows[window] = std::make_unique<WindowState>(window);
        app_state::global::install(std::move(state));
    }
    void uninstall() {
        app_state::global::reset_for_testing();
        ::quarn::ui::set_text_measurer(nullptr);
    }
    // The UI requests posted since the last call.
    std::vector<app_state::UiMessage> posted() {
        std::vector<app_state::UiMessage> out;
        for (auto& m : receiver->drain())
            if (auto* ui = std::get_if<AppMessage::Ui>(&m)) out.push_back(std::move(ui->message));
        return out;
    }

    std::shared_ptr<RecordingClient> client;
    std::unique_ptr<::quarn::ui::Receiver<AppMessage>> receiver;
};

}  // namespace quarn::app::test
