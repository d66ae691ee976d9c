// The device panels' requests as the model sends them to the screen server: simulators and Android
// emulators booted and shut down, a simulator's clipboard copied, a device rotated, sources listed.

#include <spdlog/spdlog.h>

#include <type_traits>
#include <variant>

#include "app/app_state/panel_actions.hpp"
#include "core/protocol/messages.hpp"

namespace quarn::app::app_state {

namespace um = ui_message;
namespace proto = core::protocol;

proto::Message device_request(um::DeviceIntent intent) {
    return std::visit(
        [](auto& m) -> proto::Message {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, um::BootSimulator>)
                return proto::BootSimulator{std::move(m.spec), std::move(m.server)};
            else if constexpr (std::is_same_v<T, um::ShutDownSimulator>)
                return proto::ShutdownSimulator{std::move(m.spec), std::move(m.server)};
            else if constexpr (std::is_same_v<T, um::CopySimulatorClipboard>)
                return proto::CopySimulatorClipboard{std::move(m.spec)};
            else if constexpr (std::is_same_v<T, um::RotateAndroidDevice>)
                return proto::RotateAndroidDevice{std::move(m.serial)};
            else if constexpr (std::is_same_v<T, um::BootAndroidEmulator>)
                return proto::BootAndroidEmulator{std::move(m.avd)};
            else if constexpr (std::is_same_v<T, um::ShutDownAndroidEmulator>)
                return proto::ShutdownAndroidEmulator{std::move(m.serial)};
            else
                return proto::ListScreenSources{std::move(m.server)};
        },
        intent.what);
}

UiEvents apply_intent(AppState& state, um::DeviceIntent& m) {
    // The panels show no status for these: the device list answers them.
    if (auto sent = state.send_to_server(device_request(std::move(m))); !sent)
        spdlog::debug("[screen] device request not sent: {}", sent.error());
    return {};
}

}  // namespace quarn::app::app_state
