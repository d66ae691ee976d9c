#pragma once
// Start at login: the server registers itself as a systemd user service that the user's service
// manager starts at login (default.target) and restarts after a failure. Applying the setting writes
// or removes the unit file and drives `systemctl --user`; it blocks on those runs, so callers run it
// on the blocking pool.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/expected.hpp"

namespace quarn::server::autostart {

inline constexpr std::string_view kLabel = "com.tavrek.ostrelterminal.server";
inline constexpr std::string_view kUnitName = "com.tavrek.ostrelterminal.server.service";

// What the task reads from the process; tests put their own values in.
struct AutostartEnvironment {
    std::optional<std::string> home;         // HOME
    std::optional<std::string> config_home;  // XDG_CONFIG_HOME
    // The server's executable, or the reason it cannot be determined.
    quarn::expected<std::filesystem::path, std::string> executable =
        quarn::unexpected(std::string("unknown"));
    static AutostartEnvironment from_process();
};

// "$XDG_CONFIG_HOME/systemd/user/<unit>" (an absolute XDG_CONFIG_HOME), else
// "$HOME/.config/systemd/user/<unit>"; "HOME is not set" without either.
quarn::expected<std::filesystem::path, std::string> unit_path(const AutostartEnvironment& env);

// The unit text for `executable`; fails for a path that is not UTF-8.
quarn::expected<std::string, std::string> unit_contents(const std::filesystem::path& executable);

// Enabled: writes the unit (replacing an older one), reloads the user manager and enables the unit.
// Disabled: disables the unit, deletes its file (a missing file is fine) and reloads. Returns the
// first failure's text; earlier steps are not undone.
quarn::expected<void, std::string> apply(bool enabled, const AutostartEnvironment& env);
quarn::expected<void, std::string> apply(bool enabled);

}  // namespace quarn::server::autostart
