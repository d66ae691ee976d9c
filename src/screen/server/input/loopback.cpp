#include "screen/server/input/loopback.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>

namespace quarn::screen::server::input {

bool is_loopback(const common::server::IpAddress& ip) {
    if (!ip.v6) return ip.bytes[0] == 127;
    static constexpr std::array<std::uint8_t, 12> kMapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(kMapped.begin(), kMapped.end(), ip.bytes.begin())) return ip.bytes[12] == 127;
    for (std::size_t i = 0; i < 15; ++i)
        if (ip.bytes[i] != 0) return false;
    return ip.bytes[15] == 1;
}

std::optional<std::string> x_server_of(std::string_view display) {
    const auto colon = display.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view host = display.substr(0, colon), rest = display.substr(colon + 1);
    // "host::N" is a DECnet display; the number is what follows the last colon either way.
    if (!host.empty() && host.back() == ':') host.remove_suffix(1);
    const auto dot = rest.find('.');
    const std::string_view number = rest.substr(0, dot);
    if (number.empty() || !std::all_of(number.begin(), number.end(), [](char c) { return std::isdigit(c); }))
        return std::nullopt;
    if (host == "unix" || host == "localhost" || host == "127.0.0.1" || host == "::1") host = {};
    return std::string(host) + ":" + std::string(number);
}

bool input_loops_back(const common::server::Endpoint& peer,
                      const std::optional<common::token::ViewerScreen>& viewer,
                      std::string_view streamed_display, std::string_view own_host) {
    if (!is_loopback(peer.ip)) return false;
    if (!viewer) return true;
    if (viewer->host != own_host) return false;
    const auto theirs = x_server_of(viewer->display), ours = x_server_of(streamed_display);
    // A name that is no display cannot be compared: the input is kept from a loop it might make.
    if (!theirs || !ours) return true;
    return *theirs == *ours;
}

std::string own_host_name() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

}  // namespace quarn::screen::server::input
