#include "server/features/simulators.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "common/async/runtime.hpp"
#include "common/async/task.hpp"
#include "common/async/timer.hpp"
#include "common/logging.hpp"
#include "common/unicode_trim.hpp"
#include "core/protocol/messages.hpp"
#include "server/connection/connection.hpp"
#include "server/screen/supervisor.hpp"

namespace quarn::server::features {

namespace protocol = core::protocol;
namespace async = common::async;
namespace sc = quarn::screen_ctl;
using connection::Connection;
using connection::Status;
using screen::ScreenServerSupervisor;

namespace {

auto log() {
    static auto logger = common::logger_for("quarn_server::features::simulator");
    return logger;
}

// Sends one command and reads its answer: nothing on the expected result (kept in `answer`), else
// the request's error text.
Async<std::optional<std::string>> run(ScreenServerSupervisor& supervisor, sc::Cmd command,
                                      std::string_view request_name, sc::ResponsePayload* answer = nullptr) {
    const bool clipboard = std::holds_alternative<sc::cmd::GetClipboard>(command);
    auto result = co_await supervisor.call(std::move(command));
    if (!result) co_return std::move(result.error());
    if (auto* error = std::get_if<sc::result::Error>(&*result)) co_return std::move(error->message);
    const bool expected = clipboard ? std::holds_alternative<sc::result::Clipboard>(*result)
                                    : std::holds_alternative<sc::result::Ok>(*result);
    if (!expected) co_return fmt::format("unexpected {} response: {}", request_name, sc::debug_text(*result));
    if (answer) *answer = std::move(*result);
    co_return std::nullopt;
}

bool is_up(const sc::SourceStatus& status) {
    return std::holds_alternative<core::ScreenSourceAvailable>(status) ||
           std::holds_alternative<core::ScreenSourceStreaming>(status);
}

void spawn_detached(Async<void> task) {
    if (auto* runtime = async::Runtime::current()) async::spawn(runtime->executor(), std::move(task));
}

}  // namespace

std::string simulator_udid(std::string_view spec) {
    if (spec.starts_with("sim:")) spec.remove_prefix(4);
    return std::string(spec);
}

Async<void> push_android_booted(std::string avd, std::shared_ptr<ScreenServerSupervisor> supervisor,
                                connection::Outbound out) {
    const std::string name(common::trim_ascii_whitespace(avd));
    const auto deadline = async::Clock::now() + supervisor->options().device_wait;
    while (async::Clock::now() < deadline) {
        if (auto sources = co_await supervisor->list_sources()) {
            for (const auto& entry : *sources) {
                if (!entry.spec.starts_with("android:") ||
                    common::trim_ascii_whitespace(entry.title) != name || !is_up(entry.status))
                    continue;
                (void)out.send(protocol::AndroidEmulatorBooted{name, entry.spec.substr(8)});
                co_return;
            }
        }
        co_await async::sleep_for(supervisor->options().device_poll);
    }
}

// Commands and replies are named values before they meet co_await: GCC 12 destroys temporaries
// inside a co_await expression twice.
Async<Status> handle_simulator_message(const std::shared_ptr<ScreenServerSupervisor>& supervisor,
                                       Connection& connection, protocol::Message message) {
    const std::string& peer = connection.peer_text();
    std::optional<protocol::Message> reply;
    if (auto* boot = message.get_if<protocol::BootSimulator>()) {
        const std::string udid = simulator_udid(boot->spec);
        log()->info("Client {} booting simulator {} (spec {})", peer, udid, boot->spec);
        sc::Cmd command{sc::cmd::BootSimulator{udid}};
        auto error = co_await run(*supervisor, std::move(command), "BootSimulator");
        if (!error) {
            auto reached =
                co_await supervisor->wait_for_simulator_state(udid, screen::SimulatorState::Booted);
            if (!reached) error = std::move(reached.error());
        }
        reply.emplace(protocol::BootSimulatorResult{std::move(boot->spec), std::move(boot->server_id),
                                                    std::move(error)});
    } else if (auto* shutdown = message.get_if<protocol::ShutdownSimulator>()) {
        const std::string udid = simulator_udid(shutdown->spec);
        log()->info("Client {} shutting down simulator {} (spec {})", peer, udid, shutdown->spec);
        sc::Cmd command{sc::cmd::ShutdownSimulator{udid}};
        auto error = co_await run(*supervisor, std::move(command), "ShutdownSimulator");
        if (!error) {
            auto reached =
                co_await supervisor->wait_for_simulator_state(udid, screen::SimulatorState::Shutdown);
            if (!reached) error = std::move(reached.error());
        }
        reply.emplace(protocol::ShutdownSimulatorResult{std::move(shutdown->spec),
                                                        std::move(shutdown->server_id), std::move(error)});
    } else if (auto* copy = message.get_if<protocol::CopySimulatorClipboard>()) {
        const std::string udid = simulator_udid(copy->spec);
        log()->info("Client {} copying simulator {} clipboard (spec {})", peer, udid, copy->spec);
        sc::Cmd command{sc::cmd::GetClipboard{udid}};
        sc::ResponsePayload answer;
        auto error = co_await run(*supervisor, std::move(command), "GetClipboard", &answer);
        std::string text;
        if (!error) text = std::move(std::get<sc::result::Clipboard>(answer).text);
        reply.emplace(
            protocol::CopySimulatorClipboardResult{std::move(copy->spec), std::move(text), std::move(error)});
    } else if (auto* boot = message.get_if<protocol::BootAndroidEmulator>()) {
        log()->info("Client {} booting android emulator {}", peer, boot->avd);
        sc::Cmd command{sc::cmd::BootAndroidEmulator{boot->avd}};
        auto error = co_await run(*supervisor, std::move(command), "BootAndroidEmulator");
        if (!error) {
            if (connection::Outbound out = connection.outbound(); out.channel_id())
                spawn_detached(push_android_booted(boot->avd, supervisor, std::move(out)));
        }
        reply.emplace(protocol::BootAndroidEmulatorResult{std::move(boot->avd), std::move(error)});
    } else if (auto* shutdown = message.get_if<protocol::ShutdownAndroidEmulator>()) {
        log()->info("Client {} shutting down android emulator {}", peer, shutdown->serial);
        sc::Cmd command{sc::cmd::ShutdownAndroidEmulator{shutdown->serial}};
        auto error = co_await run(*supervisor, std::move(command), "ShutdownAndroidEmulator");
        if (!error) {
            // Told before the result; a connection that is gone by now is no matter.
            protocol::Message shut(protocol::AndroidEmulatorShutdown{shutdown->serial});
            (void)co_await connection.send_message(std::move(shut));
        }
        reply.emplace(protocol::ShutdownAndroidEmulatorResult{std::move(shutdown->serial), std::move(error)});
    } else if (auto* rotate = message.get_if<protocol::RotateAndroidDevice>()) {
        log()->info("Client {} rotating android device {}", peer, rotate->serial);
        sc::Cmd command{sc::cmd::RotateAndroidDevice{rotate->serial}};
        auto error = co_await run(*supervisor, std::move(command), "RotateAndroidDevice");
        reply.emplace(protocol::RotateAndroidDeviceResult{std::move(rotate->serial), std::move(error)});
    } else {
        log()->warn("Unhandled simulator message: {}", message.msg_name());
        co_return Status{};
    }
    protocol::Message out = std::move(*reply);
    co_return co_await connection.send_message(std::move(out));
}

connection::FeatureHandler simulator_feature_handler(std::shared_ptr<ScreenServerSupervisor> supervisor) {
    return [supervisor = std::move(supervisor)](Connection& connection,
                                                protocol::Message message) -> Async<Status> {
        co_return co_await handle_simulator_message(supervisor, connection, std::move(message));
    };
}

}  // namespace quarn::server::features
