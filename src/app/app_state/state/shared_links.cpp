// Links to what a server serves over HTTP: a shared folder's link (through a reverse proxy when the
// server is remote) put on the clipboard, and the server settings page with its one-time ticket
// (forwarded for a remote server, as it is for one on this machine), opened in the browser once the
// server answers.

#include "app/app_state/state/shared_links.hpp"

#include <spdlog/spdlog.h>

#include <array>

#include "app/app_state/app_state.hpp"
#include "app/platform/launch.hpp"
#include "common/async/timer.hpp"
#include "core/protocol/messages.hpp"
#include "transport/limits.hpp"

namespace quarn::app::app_state {

namespace protocol = core::protocol;

namespace {

// Indexed by the numeric value of i18n::Locale in server_settings_query, so the order here has to
// follow that enum. The size comes from kLocaleCount: surplus codes fail to compile, but a missing
// one leaves an empty string at the end and puts an empty "lang=" in the URL.
constexpr std::array<std::string_view, i18n::kLocaleCount> kLanguageCodes{
    "zh-CN", "zh-TW", "en", "ko", "ja", "de", "fr", "es", "pt",
    "nl",    "ru",    "pl", "uk", "vi", "th", "ms", "id", "ar"};
// Position matters as for the language codes: ThemeModeConfig and WindowTheme values are cast to
// indexes into this array and the next, and nothing ties their lengths to the enums at compile
// time.
constexpr std::array<std::string_view, 3> kColorModes{"system", "light", "dark"};
constexpr std::array<std::string_view, 8> kThemes{"aurora", "frost",  "default", "nebula",
                                                  "anime",  "cosmos", "cyber",   "inkpaint"};

// An index past the end yields the first name instead of reading out of bounds: index 5 in
// kColorModes gives "system". A negative enum value becomes a huge index when cast and ends there
// too.
template <std::size_t N>
std::string_view pick(const std::array<std::string_view, N>& names, std::size_t index) {
    return names[index < N ? index : 0];
}

// A host as a URL takes it: an IPv6 address in brackets.
std::string url_host(const std::string& host) {
    // Expects the host without brackets, as server_host_for_url returns it: "::1" becomes "[::1]",
    // while "example.org" has no colon and passes through.
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

// A share token as the log names it: its first 8 characters.
std::string token_for_log(const std::optional<std::string>& token) {
    return token ? token->substr(0, 8) + "\u2026" : "none";
}

// Puts a share link on the clipboard; the status names the link and whether it was copied.
UiEvents copy_share_link(const AppState& state, WindowId window, const std::string& link, std::string shown) {
    // An unset clipboard callback is turned into the same error value a failing one returns, so
    // both take the warning path below. The status carries the link either way, which lets the
    // user copy it by hand.
    auto placed = state.set_clipboard_text
                      ? state.set_clipboard_text(link)
                      : expected<void, std::string>(unexpected(std::string("No clipboard is available")));
    if (!placed) {
        spdlog::warn("[share] the share link could not be copied to the clipboard: {}", placed.error());
        return state.status_message_events(
            window, StatusLevel::Warning,
            fmt::format("{}; could not copy to the clipboard: {}", shown, placed.error()));
    }
    return state.status_message_events(window, StatusLevel::Success, shown + "; copied to clipboard");
}

// Removes a forwarding page once its lifetime has passed.
boost::asio::awaitable<void> expire_private_page(std::weak_ptr<utils::PrivatePages> pages,
                                                 std::function<std::chrono::steady_clock::time_point()> now) {
    co_await common::async::sleep_for(utils::PrivatePages::kLifetime);
    if (auto held = pages.lock()) held->remove_expired(now());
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
    // A non-blank character was found above, so find_last_not_of cannot return npos here and the
    // length is at least 1.
    address = address.substr(first, address.find_last_not_of(" \t\r\n\f\v") - first + 1);
    if (address.starts_with("wss://")) {
        address.remove_prefix(6);
    } else if (address.starts_with("ws://")) {
        address.remove_prefix(5);
    } else {
        return std::nullopt;
    }
    address = address.substr(0, address.find_first_of("/?"));
    // A bracketed IPv6 host is full of colons, so its end is the closing bracket and not the last
    // colon: "[::1]:9000" gives "::1".
    if (address.starts_with('[')) {
        const auto close = address.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        return std::string(address.substr(1, close - 1));
    }
    // Without a port rfind returns npos, and substr then keeps the whole host.
    return std::string(address.substr(0, address.rfind(':')));
}

std::optional<std::string> shared_static_http_url(std::string_view address, bool local, std::uint16_t port) {
    if (local) return "http://localhost:" + std::to_string(port);
    auto host = server_host_for_url(address);
    if (!host) return std::nullopt;
    return "https://" + url_host(*host) + ":" + std::to_string(port);
}

// The result must keep its single leading "?": handle_reverse_proxy_ready appends it to a base as
// it is, or cuts that one character off to put the ticket in front.
std::string server_settings_query(i18n::Locale locale, ThemeModeConfig mode, WindowTheme theme) {
    return fmt::format(
        "?lang={}&colormode={}&theme={}", pick(kLanguageCodes, static_cast<std::size_t>(locale)),
        pick(kColorModes, static_cast<std::size_t>(mode)), pick(kThemes, static_cast<std::size_t>(theme)));
}

bool AppState::connected_server_is_local() const {
    // Index -1 counts as local without a look at the address; any other index is decided by the
    // address alone.
    return server_index == -1 || local_address_matches(current_server_address());
}

std::uint16_t AppState::connected_server_config_port() const {
    // The connected server's own id is tried before the general key. An empty key, an unknown
    // server or a reported port of 0 moves on to the next candidate, and the default applies when
    // both fail.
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
        // A failed send also forgets an earlier request, so a later answer for that port is no
        // longer taken for the settings page.
        pending_settings_port.reset();
        return status_message_events(focused_window_id, StatusLevel::Error,
                                     fmt::format("Reverse proxy request failed: {}", sent.error()));
    }
    // This port is what handle_reverse_proxy_ready compares with the answer's target port to tell
    // a settings page from a share. There is one slot, so a new request replaces the previous one.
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

// Three outcomes: a forwarded port and a local server give a link at once, while a remote server's
// own port first needs a reverse proxy. In that last case the share is parked and
// handle_reverse_proxy_ready finishes it.
UiEvents AppState::handle_static_http_result(const protocol::StartStaticHttpServerResult& m) {
    const WindowId window = window_id_for_session(m.session_id).value_or(focused_window_id);
    if (m.error) return error_status_events(window, "StaticHttp", *m.error);
    if (!m.port) return {};
    const std::uint16_t port = *m.port;
    const bool local = connected_server_is_local();
    const core::SessionInfo* info = session_info(m.session_id);
    // Every session names its server; only one of another server than the connected one is forwarded.
    const bool forwarded =
        m.port_forwarded || (info && info->server_id && info->server_id != connected_server_id);
    std::string link;
    if (forwarded) {
        auto base = shared_static_http_url(current_server_address(), local, port);
        if (!base) {
            return status_message_events(window, StatusLevel::Error,
                                         "Cannot determine the server address for the share URL");
        }
        link = std::move(*base);
    } else if (!local) {
        // Holds what the link will need once the proxy answers. A second share started before then
        // overwrites this one, and the first no longer gets a link.
        pending_static_share = PendingStaticHttpProxy{m.path, m.share_token, m.session_id, port};
        auto sent =
            client ? client->send_message(protocol::RequestReverseProxy{port, std::nullopt, std::nullopt})
                   : expected<void, std::string>(unexpected(std::string("not connected")));
        if (!sent) {
            pending_static_share.reset();
            return status_message_events(window, StatusLevel::Error,
                                         fmt::format("Reverse proxy request failed: {}", sent.error()));
        }
        spdlog::info("[share] folder {} hosted on port {}; reverse proxy requested", m.path, port);
        return status_message_events(window, StatusLevel::Success,
                                     fmt::format("HTTP server on port {}; requesting share URL\u2026", port));
    } else {
        link = fmt::format("http://127.0.0.1:{}/", port);
    }
    // Logged before the token is appended, so the link in the log lacks it; this must also stay
    // ahead of the move on the next line.
    spdlog::info("[share] folder {} shared at {} (token {})", m.path, link, token_for_log(m.share_token));
    const std::string shared = append_share_token(std::move(link), m.share_token);
    return copy_share_link(*this, window, shared, fmt::format("HTTP server: {} (port {})", shared, port));
}

UiEvents AppState::handle_reverse_proxy_ready(const protocol::ReverseProxyReady& m) {
    // With no settings request pending the optional is empty and differs from every port, so the
    // answer goes to the share branch.
    if (pending_settings_port != m.target_port) {
        // A share's proxy: only the answer for the pending share's port consumes it.
        auto pending = std::exchange(pending_static_share, std::nullopt);
        if (!pending || pending->port != m.target_port) {
            pending_static_share = std::move(pending);
            return {};
        }
        const WindowId window = window_id_for_session(pending->session_id).value_or(focused_window_id);
        if (m.error) {
            return status_message_events(window, StatusLevel::Error,
                                         fmt::format("Reverse proxy request failed: {}", *m.error));
        }
        const auto host = server_host_for_url(current_server_address());
        if (!host) {
            return status_message_events(window, StatusLevel::Error,
                                         "Cannot determine the server address for the share URL");
        }
        // The link uses the proxy's port; the target port only identifies which request was
        // answered.
        const std::string link = fmt::format("https://{}:{}", url_host(*host), m.proxy_port);
        spdlog::info("[share] folder {} shared at {} through the proxy of port {} (token {})", pending->path,
                     link, m.target_port, token_for_log(pending->share_token));
        const std::string shared = append_share_token(link, pending->share_token);
        return copy_share_link(*this, window, shared,
                               fmt::format("HTTP server: {} (target port {})", shared, m.target_port));
    }
    // Cleared before the error check, so a failed answer ends the request as well and the next one
    // starts fresh.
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
    // The ticket goes first and takes over the "?": "?lang=en&theme=frost" would become
    // "?ticket=T&lang=en&theme=frost".
    const std::string url =
        m.settings_ticket ? *base + "?ticket=" + *m.settings_ticket + "&" + query.substr(1) : *base + query;
    // The ticket is a credential: only the browser gets it; the log and the status name the page without it.
    const std::string shown = *base + query;
    spdlog::info("opening the server settings page {}", shown);
    if (auto opened = open_url_privately(url); !opened) {
        spdlog::warn("the server settings page could not be opened: {}", opened.error());
        return status_message_events(
            focused_window_id, StatusLevel::Error,
            fmt::format("The server settings could not be opened: {}", opened.error()));
    }
    return status_message_events(focused_window_id, StatusLevel::Success,
                                 fmt::format("Server settings: {}", shown));
}

expected<void, std::string> AppState::open_url_privately(std::string_view url) {
    // Created on first use and then shared by later calls. Shared ownership is what lets the
    // expiry coroutine hold only a weak reference.
    if (!private_pages)
        private_pages = std::make_shared<utils::PrivatePages>(transport::per_user_temp_dir() / "pages");
    if (auto page = private_pages->open(url, steady_now()); !page) return unexpected(std::move(page.error()));
    // One sweep is spawned per opened page, using the same clock that stamped it; times from two
    // different clocks could not be compared.
    if (runtime) runtime->spawn(expire_private_page(private_pages, steady_now));
    return {};
}

}  // namespace quarn::app::app_state
