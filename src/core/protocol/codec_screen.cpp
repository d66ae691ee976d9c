// The JSON codec of the screen stream and device messages; one of several units so that they compile in
// parallel.

#include "core/protocol/message_ops.hpp"
#include "core/protocol/screen_messages.hpp"

namespace quarn::core::protocol::detail {

constinit const KindOps kScreenOps184[22] = {
    make_ops<ListScreenSources>(),       make_ops<ScreenSourcesResult>(),
    make_ops<StartScreenStream>(),       make_ops<ScreenStreamReady>(),
    make_ops<StopScreenStream>(),        make_ops<ScreenStreamStopped>(),
    make_ops<ScreenStreamNotify>(),      make_ops<ScreenStreamStats>(),
    make_ops<BootSimulator>(),           make_ops<BootSimulatorResult>(),
    make_ops<ShutdownSimulator>(),       make_ops<ShutdownSimulatorResult>(),
    make_ops<CopySimulatorClipboard>(),  make_ops<CopySimulatorClipboardResult>(),
    make_ops<BootAndroidEmulator>(),     make_ops<BootAndroidEmulatorResult>(),
    make_ops<AndroidEmulatorBooted>(),   make_ops<AndroidEmulatorShutdown>(),
    make_ops<ShutdownAndroidEmulator>(), make_ops<ShutdownAndroidEmulatorResult>(),
    make_ops<RotateAndroidDevice>(),     make_ops<RotateAndroidDeviceResult>(),
};

}  // namespace quarn::core::protocol::detail
