#pragma once
// Whether a viewer's desktop input could come back to it. A viewer on this machine whose own window is
// on the display a stream shows would see its pointer and keys fed into the picture it is looking at,
// which feeds them in again; a viewer on this machine that looks at another display (a second X server,
// the private virtual display, a host reached through a tunnel) drives that display like any other.

#include <optional>
#include <string>
#include <string_view>

#include "screen/transport/server/session.hpp"

namespace quarn::screen::server::input {

// 127.0.0.0/8, its IPv4-mapped IPv6 form, or ::1.
bool is_loopback(const common::server::IpAddress& ip);

// The X server a display name reaches, as "<host>:<number>" with the local forms (":N", "unix:N",
// "localhost:N", "127.0.0.1:N") all as ":N" and the screen number left out; none for a name that is
// not a display.
std::optional<std::string> x_server_of(std::string_view display);

// Input from `peer` for a stream of `streamed_display` on host `own_host` would reach the viewer's own
// display: the peer is a loopback address and the viewer either named the same host and an X display of
// the same server, or said nothing of where its window is (then no one can tell, and the input stays
// dropped as it always was).
bool input_loops_back(const common::server::Endpoint& peer,
                      const std::optional<common::token::ViewerScreen>& viewer,
                      std::string_view streamed_display, std::string_view own_host);

// The text a viewer is shown when its input is dropped.
inline constexpr std::string_view kLoopbackNotice =
    "Input is not sent: this window is on the display it shows, so the pointer and keys would come back to "
    "it";

// This machine's host name; empty when it cannot be read.
std::string own_host_name();

}  // namespace quarn::screen::server::input
