#pragma once
// The server's menu: what the menu-bar item of the design shows, as a plain model. There is no tray
// icon here; whatever front end presents the menu builds it afresh from the current voice state and
// hosted folders each time it is opened, and hands the chosen item to TrayController::activate.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <variant>
#include <vector>

namespace quarn::server::trayicon {

// The speech service as the menu shows it.
struct VoiceIdle {
    friend bool operator==(const VoiceIdle&, const VoiceIdle&) = default;
};
struct VoiceLoading {
    friend bool operator==(const VoiceLoading&, const VoiceLoading&) = default;
};
struct VoiceLoaded {
    std::string model;
    std::string device;
    friend bool operator==(const VoiceLoaded&, const VoiceLoaded&) = default;
};
struct VoiceFailed {
    std::string error;
    friend bool operator==(const VoiceFailed&, const VoiceFailed&) = default;
};
using VoiceServiceState = std::variant<VoiceIdle, VoiceLoading, VoiceLoaded, VoiceFailed>;

struct TrayVoiceState {
    VoiceServiceState service;
    bool voice_enabled = false;
    bool endpoint_available = false;  // the supervised speech-recognition endpoint is up
};

// Shared between the server, which writes it, and the menu, which reads a copy.
class TrayVoiceCell {
public:
    TrayVoiceState read() const {
        std::shared_lock lock(mutex_);
        return value_;
    }
    void write(TrayVoiceState value) {
        std::unique_lock lock(mutex_);
        value_ = std::move(value);
    }

private:
    mutable std::shared_mutex mutex_;
    TrayVoiceState value_;
};

// One folder served by the static HTTP hosting.
struct HostedHttpService {
    std::string display_path;
    std::string address;  // "https://127.0.0.1:<port>/"
    std::uint16_t port = 0;
};

// What the menu asks of the server's menu command handler.
struct StartVoice {
    friend bool operator==(const StartVoice&, const StartVoice&) = default;
};
struct StopVoice {
    friend bool operator==(const StopVoice&, const StopVoice&) = default;
};
struct StopHostedHttp {
    std::string display_path;
    friend bool operator==(const StopHostedHttp&, const StopHostedHttp&) = default;
};
using TrayAction = std::variant<StartVoice, StopVoice, StopHostedHttp>;

enum class TrayCommand { OpenClient, OpenSettings, VoiceInput, StopHttp, Exit };

struct MenuItem {
    enum class Kind { Action, Separator, Submenu };
    Kind kind = Kind::Action;
    std::string title;
    bool enabled = true;
    std::optional<TrayCommand> command;  // for actions
    std::string represented_object;      // StopHttp: the folder's display path
    std::vector<MenuItem> submenu;
    friend bool operator==(const MenuItem&, const MenuItem&) = default;
};

// "Open", "Settings", the voice item when voice is enabled, "HTTP Servers" when folders are hosted,
// "Exit", with separators between the groups. No voice state counts as voice disabled.
std::vector<MenuItem> build_tray_menu(const std::optional<TrayVoiceState>& voice,
                                      const std::vector<HostedHttpService>& hosted);

// "Start Ostrel Voice", or "Stop Ostrel Voice" with the state of the running service.
MenuItem voice_menu_item(const TrayVoiceState& voice);

}  // namespace quarn::server::trayicon
