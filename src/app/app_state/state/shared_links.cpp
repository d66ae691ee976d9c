// The server settings page: the server's web administration port with a one-time ticket (forwarded
// for a remote server, as it is for one on this machine), opened in the browser once the server
// answers; and the URL helpers it shares with folder shares.

#include "app/app_state/state/shared_links.hpp"

#include <spdlog/spdlog.h>

#include <array>

#include "app/app_state/app_state.hpp"
#include "app/platform/launch.hpp"
#include "core/protocol/messages.hpp"

namespace quarn::app::app_state {

namespace protocol = core::protocol;

namespace {

constexpr std::array<std::string_view, i18n::kLocaleCount> kLanguageCodes{
    "zh-CN", "zh-TW", "en", "ko", "ja", "de", "fr", "es", "pt",
    "nl",    "ru",    "pl", "uk", "vi", "th", "ms", "id", "ar"};
constexpr std::array<std::string_view, 3> kColorModes{"system", "light", "dark"};
constexpr std::array<std::string_view, 8> kThemes{"aurora", "frost",  "default", "nebula",
                                                  "anime",  "cosmos", "cyber",   "inkpaint"};

template <std::size_t N>
std::string_view pick(const std::array<std::string_view, N>& names, std::size_t index) {
    return names[index < N ? index : 0];
}

}  // namespace

std::string append_share_token(std::string url, const std::optional<std::string>& token) {
    if (!token) return url;
    url += url.find('?') != std::string::npos ? '&' : '?';
    url += "share_token=";
    url += *token;
    return url;
}

std::optional<std::string> server_host_for_url(std::string_view address) {
    const auto first = address.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string_view::npos) return std::nullopt;
    address = address.substr(first, address.find_last_not_of(" \t\r\n\f\v") - first + 1);
    if (address.starts_with("wss://")) {
        address.remove_prefix(6);
    } else if (address.starts_with("ws://")) {
        address.remove_prefix(5);
    } else {
        return std::nullopt;
    }
    address = address.substr(0, address.find_first_of("/?"));
    if (address.starts_with('[')) {
        const auto close = address.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        return std::string(address.substr(1, close - 1));
    }
    return std::string(address.substr(0, address.rfind(':')));
}

std::optional<std::string> shared_static_http_url(std::string_view address, bool local, std::uint16_t port) {
    if (local) return "http://localhost:" + std::to_string(port);
    auto host = server_host_for_url(address);
    if (!host) return std::nullopt;
    return "https://" + *host + ":" + std::to_string(port);
}

std::string server_settings_query(i18n::Locale locale, ThemeModeConfig mode, WindowTheme theme) {
    return fmt::format(
        "?lang={}&colormode={}&theme={}", pick(kLanguageCodes, static_cast<std::size_t>(locale)),
        pick(kColorModes, static_cast<std::size_t>(mode)), pick(kThemes, static_cast<std::size_t>(theme)));
}

bool AppState::connected_server_is_local() const {
    return server_index == -1 || local_address_matches(current_server_address());
}

std::uint16_t AppState::connected_server_config_port() const {
    for (const auto& key : {connected_server_id.value_or(""), server_list_key(std::nullopt)}) {
        if (auto it = server_infos.find(key);
            !key.empty() && it != server_infos.end() && it->second.config_port)
            return it->second.config_port;
    }
    return kDefaultConfigPort;
}

UiEvents AppState::request_server_settings_page() {
    if (!client) {
        return status_message_events(focused_window_id, StatusLevel::Error,
                                     "Server settings require an active connection");
    }
    const std::uint16_t port = connected_server_config_port();
    if (auto sent = client->send_message(
            protocol::RequestReverseProxy{port, std::nullopt, core::ReverseProxyPurpose::ServerSettings});
        !sent) {
        pending_settings_port.reset();
        return status_message_events(focused_window_id, StatusLevel::Error,
                                     fmt::format("Reverse proxy request failed: {}", sent.error()));
    }
    pending_settings_port = port;
    return status_message_events(focused_window_id, StatusLevel::Info,
                                 fmt::format("Opening server settings (port {})\u2026", port));
}

std::optional<std::string> AppState::settings_server_id() const {
    if (!client || connection_state != ConnectionState::Connected || server_index < 0 ||
        static_cast<std::size_t>(server_index) >= servers.size())
        return std::nullopt;
    return servers[static_cast<std::size_t>(server_index)].id;
}

UiEvents AppState::handle_reverse_proxy_ready(const protocol::ReverseProxyReady& m) {
    if (pending_settings_port != m.target_port) return {};
    pending_settings_port.reset();
    if (m.error) {
        return status_message_events(focused_window_id, StatusLevel::Error,
                                     fmt::format("Server settings are unavailable: {}", *m.error));
    }
    const auto base =
        shared_static_http_url(current_server_address(), connected_server_is_local(), m.proxy_port);
    if (!base) {
        return status_message_events(focused_window_id, StatusLevel::Error,
                                     "Cannot determine the server address for the settings page");
    }
    const std::string query = server_settings_query(locale, theme_mode, window_theme);
    const std::string url =
        m.settings_ticket ? *base + "?ticket=" + *m.settings_ticket + "&" + query.substr(1) : *base + query;
    // The ticket is a credential: only the browser gets it; the log and the status name the page without it.
    const std::string shown = *base + query;
    spdlog::info("opening the server settings page {}", shown);
    if (auto opened = utils::open_url_privately(url); !opened) {
        spdlog::warn("the server settings page could not be opened: {}", opened.error());
        return status_message_events(
            focused_window_id, StatusLevel::Error,
            fmt::format("The server settings could not be opened: {}", opened.error()));
    }
    return status_message_events(focused_window_id, StatusLevel::Success,
                                 fmt::format("Server settings: {}", shown));
}

}  // namespace quarn::app::app_state
