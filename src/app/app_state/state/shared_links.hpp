#pragma once
// Links to what a server serves over HTTP: the server settings page through a reverse proxy.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/client_config.hpp"
#include "app/i18n/i18n.hpp"

namespace quarn::app::app_state {

// The port a settings-page proxy targets when the server reported none.
inline constexpr std::uint16_t kDefaultConfigPort = 8780;

// `url` with "share_token=" and the token appended as a query parameter; unchanged without a token.
std::string append_share_token(std::string url, const std::optional<std::string>& token);
// The host of a "wss://" or "ws://" address (an IPv6 host without its brackets); none for any other
// address or a bracket that is not closed.
std::optional<std::string> server_host_for_url(std::string_view address);
// "http://localhost:{port}" for a local server, else "https://{host}:{port}"; none without a host.
std::optional<std::string> shared_static_http_url(std::string_view address, bool local, std::uint16_t port);
// "?lang={}&colormode={}&theme={}" for the settings page.
std::string server_settings_query(i18n::Locale locale, ThemeModeConfig mode, WindowTheme theme);

}  // namespace quarn::app::app_state
