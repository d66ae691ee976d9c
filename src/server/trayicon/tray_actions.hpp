#pragma once
// The actions of the server's menu. Each reaches the rest of the server through a seam that start-up
// fills: the web administration server's ticket and port, the browser opener, the open-client
// procedure, the process exit, the hosted-folder list, and the channel of `TrayAction`s that the
// server's menu command handler drains. None of them waits for the async runtime.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/async/channel.hpp"
#include "core/expected.hpp"
#include "server/trayicon/tray_menu.hpp"

namespace quarn::server::trayicon {

// Opens `url` in the user's default browser; `on_failure` gets the reason when that fails, possibly
// later on another thread.
using UrlOpener = std::function<void(const std::string& url, std::function<void(std::string)> on_failure)>;

// xdg-open on a private page that forwards to `url` (which carries a ticket: it stays off the command
// line), started without waiting for it; its exit status is checked on a thread of its own.
void open_with_xdg_open(const std::string& url, std::function<void(std::string)> on_failure);

struct TraySeams {
    // A one-time ticket for the web administration UI, for a purpose label ("local-tray").
    std::function<quarn::expected<std::string, std::string>(std::string_view label)> issue_settings_ticket;
    // The web administration UI's port, once start-up has published it.
    std::function<std::optional<std::uint16_t>()> web_ui_port;
    UrlOpener open_url = open_with_xdg_open;
    // Default: spawn_open_client.
    std::function<void()> open_client;
    // Ends the process with the status, without an ordered shutdown. Default: flush the log, _Exit.
    std::function<void(int)> exit_process;
    std::function<std::vector<HostedHttpService>()> hosted_services;
};

class TrayController {
public:
    explicit TrayController(TraySeams seams);

    // Start-up hands these over once the server has them; until then the voice feature counts as
    // disabled and the voice and hosting commands do nothing.
    void set_voice_state(std::shared_ptr<TrayVoiceCell> voice);
    void set_action_sender(common::async::UnboundedSender<TrayAction> sender);

    // The menu as it stands now.
    std::vector<MenuItem> menu() const;
    // Runs the item's command.
    void activate(const MenuItem& item);

    void open_settings();
    void open_client();
    void exit();
    void voice_input();
    // The display path as it came from the menu item; invalid UTF-8 is replaced.
    void stop_http(std::string_view display_path);

private:
    void send(TrayAction action);

    TraySeams seams_;
    mutable std::mutex mutex_;
    std::shared_ptr<TrayVoiceCell> voice_;
    std::optional<common::async::UnboundedSender<TrayAction>> actions_;
};

}  // namespace quarn::server::trayicon
