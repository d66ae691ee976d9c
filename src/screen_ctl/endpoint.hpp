#pragma once
// Where the control socket lives, and the socket address of that path. Both programs compute the path
// the same way, so an independently started screen server and the server meet without configuration.

#include <sys/un.h>

#include <string>
#include <string_view>

#include "core/expected.hpp"

namespace quarn::screen_ctl {

// QUARN_SCREEN_CTL_ENDPOINT when set and not empty; else "quarn-screen-ctl.sock" in XDG_RUNTIME_DIR
// when set and not empty; else in ~/.ostrelterminal ("." standing in for an unset HOME). Values
// that are not UTF-8 count as not set. Reads the environment on every call and touches no file.
std::string endpoint();

// The Unix-domain address of `path`; "control socket path too long: {path}" when it does not fit
// sun_path (with its terminating NUL), rather than a silently shortened path.
quarn::expected<sockaddr_un, std::string> socket_address(std::string_view path);

// A blocking stream socket connected to `path`, owned by the caller; the error's text otherwise.
quarn::expected<int, std::string> connect_endpoint(std::string_view path);

}  // namespace quarn::screen_ctl
