#pragma once
// The one place in quarn-server that reaches quarn-screen-server. It attaches to a screen server that
// already listens on the control endpoint, or starts the program itself as a child bound to the
// server's lifetime (the child's stdin is a pipe held here and never written: the screen server ends
// its run when it closes), waits for it to come up and pushes the remote-desktop settings to it. Dead
// connections are replaced on demand, never in the background. Every control client's events reach
// one broadcast, 64 events deep, that outlives reconnections.

#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/async/mutex.hpp"
#include "common/async/task.hpp"
#include "core/records/screen.hpp"
#include "server/config/types.hpp"
#include "server/runtime/services.hpp"
#include "server/screen/ipc_client.hpp"

namespace quarn::server::screen {

class ManagedChild;

// The write end of the child's standard-input pipe; closing it ends the screen server's run.
class LifetimePipe {
public:
    explicit LifetimePipe(int fd) : fd_(fd) {}
    ~LifetimePipe();
    LifetimePipe(const LifetimePipe&) = delete;
    LifetimePipe& operator=(const LifetimePipe&) = delete;

private:
    int fd_;
};

struct StreamGrant {
    sc::StreamToken token{};
    std::uint16_t udp_port = 0;
};

enum class SimulatorState { Booted, Shutdown };

// The program looked for next to `own_executable_dir`, then in <home>/.ostrelterminal/bin and
// <home>/.ostrelterminaldev/bin; the first regular file wins. Either folder may be empty (unknown).
std::optional<std::string> find_screen_server_program(const std::string& own_executable_dir,
                                                      const std::string& home);

// Why nothing reaches the screen server while the remote-desktop switch is off.
inline constexpr std::string_view kRemoteDesktopDisabled =
    "remote desktop is disabled: enable it in Settings → Remote Desktop to start the screen-server";

// A source as clients and hubs see it.
core::ScreenSourceInfo source_info(sc::SourceEntry entry);

// What set_config and set_stream_config carry for the remote-desktop settings.
sc::cmd::SetConfig paths_command(const config::RemoteDesktopConfig& settings);
sc::cmd::SetStreamConfig stream_config_command(const config::RemoteDesktopConfig& settings);

class ScreenServerSupervisor final : public runtime::ScreenSupervisorService,
                                     public std::enable_shared_from_this<ScreenServerSupervisor> {
public:
    struct Options {
        std::chrono::milliseconds spawn_deadline{30000};
        std::chrono::milliseconds attach_pause{200};
        std::chrono::milliseconds simulator_wait{90000};
        std::chrono::milliseconds simulator_poll{1000};
        std::chrono::milliseconds stop_grace{2000};
        std::chrono::milliseconds stop_poll{20};
        std::chrono::milliseconds request_timeout = kRequestTimeout;
        // The watch for a booted Android emulator (its callers read these).
        std::chrono::milliseconds device_wait{90000};
        std::chrono::milliseconds device_poll{2000};
        // How often the child started here is looked at, so that one that died is started again at
        // once; and the pause before another try when that start failed.
        std::chrono::milliseconds watch_interval{100};
        std::chrono::milliseconds restart_retry{2000};
        IpcClient::Options client;
    };

    // `settings` reads the remote_desktop section of the live configuration.
    explicit ScreenServerSupervisor(std::function<config::RemoteDesktopConfig()> settings)
        : ScreenServerSupervisor(std::move(settings), Options{}) {}
    ScreenServerSupervisor(std::function<config::RemoteDesktopConfig()> settings, Options options);
    ~ScreenServerSupervisor() override;

    // The live client; starts or attaches a screen server when remote desktop is on.
    Async<Result<std::shared_ptr<IpcClient>>> ipc();
    // The same whatever the remote-desktop switch says.
    Async<Result<std::shared_ptr<IpcClient>>> ensure_connected();
    // Sends one command; a connection lost on the way is replaced once and the command sent again.
    Async<Result<sc::ResponsePayload>> call(sc::Cmd command);

    Async<Result<std::vector<sc::SourceEntry>>> list_sources();
    // Grants a new random token for one source to the client (label, address) for a minute. The viewer's
    // X display and host, when it said, let the screen server tell whether input could loop back.
    Async<Result<StreamGrant>> start_stream(std::string source, std::string client_label,
                                            std::optional<std::string> client_addr,
                                            std::optional<std::string> viewer_display = std::nullopt,
                                            std::optional<std::string> viewer_host = std::nullopt);
    Async<Result<void>> stop_stream(sc::StreamToken token);
    // Revokes every token granted under the label.
    Async<Result<void>> revoke_tokens(std::string client_label);
    Async<Result<sc::result::Encoders>> get_encoders();
    Async<Result<sc::InputStatusInfo>> get_input_status();
    Async<Result<void>> wait_for_simulator_state(std::string udid, SimulatorState wanted);

    // Receives the control events of every connection from now on.
    EventReceiver subscribe_events() const { return events_.subscribe(); }

    // runtime::ScreenSupervisorService
    Async<runtime::Status> bring_up() override;
    // Sends the shutdown command, closes the lifetime pipe and waits for a child of ours (killing it
    // after the grace period).
    Async<void> stop() override;
    bool has_live_client() override;
    Async<runtime::Status> push_paths(const config::RemoteDesktopConfig& settings) override;
    Async<runtime::Status> push_stream_config(const config::RemoteDesktopConfig& settings) override;

    const Options& options() const { return options_; }

    // The pid of the child started here, if any (for tests and diagnostics).
    std::optional<pid_t> managed_pid();
    // The UDP port the screen servers started here are given; none before the first start.
    std::optional<std::uint16_t> media_port();

private:
    struct Inner {
        std::unique_ptr<LifetimePipe> stdin_pipe;
        std::unique_ptr<ManagedChild> child;
        std::shared_ptr<IpcClient> client;
        // Chosen once and passed to every screen server started here, so that the next one listens
        // where the viewers send and resumes their sessions; the port the last one bound.
        std::optional<std::uint16_t> udp_port;
        common::async::TaskHandle<void> watcher;
        std::uint64_t watcher_generation = 0;
    };

    Async<Result<std::shared_ptr<IpcClient>>> try_attach();
    // Starts the child again whenever it dies, until stop(), the remote-desktop switch going off or the
    // supervisor's end.
    static Async<void> watch_child(std::weak_ptr<ScreenServerSupervisor> weak, std::uint64_t generation,
                                   Options options);
    Async<void> push_settings(IpcClient& client, const char* after);
    // The client now held, if it is alive.
    std::shared_ptr<IpcClient> live_client();

    std::function<config::RemoteDesktopConfig()> settings_;
    Options options_;
    EventSender events_;
    common::async::AsyncMutex<Inner> inner_;
    std::mutex live_mutex_;  // guards live_ (read without the async mutex)
    std::shared_ptr<IpcClient> live_;
    // Raised by stop(): a watcher of an earlier generation ends.
    std::atomic<std::uint64_t> generation_{0};
    std::atomic<std::uint16_t> media_port_{0};
};

}  // namespace quarn::server::screen
