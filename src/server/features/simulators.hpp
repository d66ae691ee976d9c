#pragma once
// The client requests that drive the devices the screen server knows: simulator boot, shutdown and
// clipboard, Android emulator boot and shutdown, device rotation. Each becomes one command to this
// server's own screen server; a simulator boot or shutdown is answered once the source list shows the
// new state, and an emulator boot starts a watch that reports the booted device.

#include <memory>
#include <string>
#include <string_view>

#include "common/async/async.hpp"
#include "core/protocol/message.hpp"
#include "server/connection/services.hpp"

namespace quarn::server::connection {
class Connection;
}
namespace quarn::server::screen {
class ScreenServerSupervisor;
}

namespace quarn::server::features {

// The device requests: simulator boot, shutdown and clipboard, Android emulator boot and shutdown,
// device rotation. Always this server's own screen server; a `server_id` is only echoed.
Async<connection::Status> handle_simulator_message(
    const std::shared_ptr<screen::ScreenServerSupervisor>& supervisor, connection::Connection& connection,
    core::protocol::Message message);

connection::FeatureHandler simulator_feature_handler(
    std::shared_ptr<screen::ScreenServerSupervisor> supervisor);

// The UDID of a simulator's specification: the text after "sim:", or the whole text without it.
std::string simulator_udid(std::string_view spec);

// Watches the source list (every device_poll of the supervisor's options, for device_wait) for the Android
// device titled `avd` (trimmed) to be available or streaming, then queues AndroidEmulatorBooted on `out`.
Async<void> push_android_booted(std::string avd, std::shared_ptr<screen::ScreenServerSupervisor> supervisor,
                                connection::Outbound out);

}  // namespace quarn::server::features
