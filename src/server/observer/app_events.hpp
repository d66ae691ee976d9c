#pragma once
// Calls into "app" addons: each runs the addon's script in a fresh engine of its own, bounded to
// kAppScriptDeadline, and reads the reply. A script that fails, throws, loops past the deadline or
// answers nonsense gives the default result; nothing here reports an error.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/string_literal.hpp"
#include "core/records/session.hpp"
#include "server/session/services.hpp"

namespace quarn::server::addon {
class AddonHost;
}

namespace quarn::server::observer {

using session::SupportedCommand;

// The whole run of one app-addon call (engine start, source, call): a looping script is cut off here.
inline constexpr std::chrono::milliseconds kAppScriptDeadline{2000};

// What an app addon answered; the default stands for "nothing usable".
struct AppEventResult {
    core::SessionAppStatus status = core::SessionAppStatus::None;
    std::optional<std::string> message;
    std::optional<std::uint64_t> idle_after_ms;
    bool refresh_only = false;
    bool stop = false;
    bool operator==(const AppEventResult&) const = default;
};

// The fields of a reply's JSON text (anything that is not a JSON object gives the default).
AppEventResult read_app_event_result(std::string_view json_text);

// A text as a JSON string literal, as the script's arguments are passed.
inline std::string json_quote(std::string_view text) {
    return core::json::string_literal(text);
}

// Runs `function` of the app addon `source` with the arguments, each already JSON text.
AppEventResult execute_app_fn_with_addon(std::string_view source, std::string_view function,
                                         const std::vector<std::string>& json_args,
                                         std::chrono::milliseconds deadline = kAppScriptDeadline);

// The JSON string that `function()` returns; nothing on any error, for a non-string and an empty string.
std::optional<std::string> execute_string_fn(std::string_view source, std::string_view function);

// get_supported_commands() as a list; an error or a non-array gives an empty list.
std::vector<SupportedCommand> run_get_supported_commands(std::string_view source);

// detect_output(text) of the registered addon; the default result for an unknown id.
AppEventResult run_detect_output(const addon::AddonHost& host, const std::string& addon_id,
                                 std::string_view text);

// detect_command(os, type, code, data): data is the sequence's remaining parameters as byte values.
AppEventResult run_detect_command(const addon::AddonHost& host, const std::string& addon_id,
                                  std::optional<core::SessionTerminalOs> os, std::string_view kind,
                                  std::string_view code, std::string_view data);

}  // namespace quarn::server::observer
