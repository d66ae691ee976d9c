#pragma once
// Starting desktop programs without waiting for them, and opening addresses that carry a credential.

#include <string>
#include <string_view>
#include <vector>

#include "core/expected.hpp"

namespace quarn::app::utils {

// Starts args[0] from PATH in a grandchild, so nothing is left to reap and the caller never waits on
// it. With `fallback`, the grandchild first runs the program, waits, and runs the fallback when it
// fails. Without one, a program that cannot be started is reported ("cannot start xdg-open: ...").
expected<void, std::string> launch_detached(const std::vector<std::string>& args,
                                            const std::vector<std::string>& fallback = {});

// Opens an address that carries a credential (a sign-in ticket) in the browser through a private
// forwarding page, so that the address never stands on a command line. The error says why nothing
// was opened. Every such address of the application goes through here.
expected<void, std::string> open_url_privately(std::string_view url);

}  // namespace quarn::app::utils
