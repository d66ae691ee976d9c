/*
 * Builds the menu as a plain value from a voice snapshot and the hosted folders, keeping nothing
 * between calls. What an item does travels as data, a command plus the folder's path for a stop
 * entry, which `TrayController::activate` reads back. Titles are for display only.
 */
#include "server/trayicon/tray_menu.hpp"

#include <string_view>

namespace quarn::server::trayicon {

namespace {

MenuItem action(std::string title, TrayCommand command) {
    MenuItem item;
    item.title = std::move(title);
    item.command = command;
    return item;
}

MenuItem separator() {
    MenuItem item;
    item.kind = MenuItem::Kind::Separator;
    return item;
}

// The first line of an error, cut to 30 bytes plus an ellipsis; the cut backs off to the start of a
// UTF-8 sequence so that the title stays valid text.
std::string error_line(std::string_view error) {
    // Without a newline `find` yields npos, and `substr` then takes the whole text.
    auto line = error.substr(0, error.find('\n'));
    if (line.ends_with('\r')) line.remove_suffix(1);
    constexpr std::size_t kLimit = 30;
    if (line.size() <= kLimit) return std::string(line);
    std::size_t cut = kLimit;
    // `line[cut]` exists because the line is longer than the limit. If a three-byte character
    // fills bytes 29 to 31, byte 30 is a continuation byte and the cut moves back to 29.
    while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80)
        --cut;
    return std::string(line.substr(0, cut)) + "…";
}

}  // namespace

// The command is the same for both titles; the controller chooses between start and stop. While
// the endpoint is down, the service state is not shown.
MenuItem voice_menu_item(const TrayVoiceState& voice) {
    MenuItem item = action("Start Ostrel Voice", TrayCommand::VoiceInput);
    if (!voice.endpoint_available) return item;
    item.title = "Stop Ostrel Voice";
    // An idle service matches no branch and keeps the plain "Stop Ostrel Voice" title.
    std::visit(
        [&](const auto& state) {
            using S = std::decay_t<decltype(state)>;
            if constexpr (std::is_same_v<S, VoiceLoading>) {
                item.title += " (loading…)";
                item.enabled = false;
            } else if constexpr (std::is_same_v<S, VoiceLoaded>) {
                // A view, so dropping the prefix leaves the state untouched: "qwen3-asr-small" on
                // "cpu" gives "Stop Ostrel Voice (small on cpu)".
                std::string_view model = state.model;
                if (model.starts_with("qwen3-asr-"))
                    model.remove_prefix(std::string_view("qwen3-asr-").size());
                item.title += " (" + std::string(model) + " on " + state.device + ")";
            } else if constexpr (std::is_same_v<S, VoiceFailed>) {
                item.title += " (model error: " + error_line(state.error) + ")";
            }
        },
        voice.service);
    return item;
}

std::vector<MenuItem> build_tray_menu(const std::optional<TrayVoiceState>& voice,
                                      const std::vector<HostedHttpService>& hosted) {
    std::vector<MenuItem> menu;
    menu.push_back(action("Open", TrayCommand::OpenClient));
    menu.push_back(action("Settings", TrayCommand::OpenSettings));
    if (voice && voice->voice_enabled) {
        // Each optional group brings its own leading separator, so an absent group never leaves
        // two in a row.
        menu.push_back(separator());
        menu.push_back(voice_menu_item(*voice));
    }
    if (!hosted.empty()) {
        menu.push_back(separator());
        MenuItem servers;
        servers.kind = MenuItem::Kind::Submenu;
        servers.title = "HTTP Servers";
        for (const auto& service : hosted) {
            MenuItem stop =
                action("Stop " + service.address + " (" + service.display_path + ")", TrayCommand::StopHttp);
            // The path is stored apart from the title so that the stop request need not parse it
            // back out.
            stop.represented_object = service.display_path;
            servers.submenu.push_back(std::move(stop));
        }
        menu.push_back(std::move(servers));
    }
    menu.push_back(separator());
    menu.push_back(action("Exit", TrayCommand::Exit));
    return menu;
}

}  // namespace quarn::server::trayicon
