#pragma once
// Which program a command line starts, and which app addon knows it: the rules for a command line
// (typed at a prompt, or reported by the shell's OSC 133 command start), and the cache of app addons
// built once at start-up.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/session/services.hpp"

namespace quarn::server::addon {
class AddonHost;
}

namespace quarn::server::observer {

using session::AppAddonEntry;

// The executable of a command line: the first word, or a quoted first word without its quotes, after
// an optional leading "& " or ". ".
std::optional<std::string> extract_command_executable(std::string_view command_line);

// The file name without folder, quotes and last extension, ASCII lower case: "C:\\Bin\\Node.EXE" → "node".
std::string normalize_program_name(std::string_view name);

// The first entry whose program is the command line's executable (both normalised).
const AppAddonEntry* match_app_addon(const std::vector<AppAddonEntry>& cache, std::string_view command_line);

// The command typed at a prompt, lower-cased, read from the cursor line when Enter was pressed in a
// shell without integration; nothing when the line shows no prompt or is 512 bytes or longer.
std::optional<std::string> typed_command_line(std::string_view cursor_line);

// An OSC 133 report: its marker ("A" prompt, "C" command started, "D" finished), the command line it
// carries and the nonce it was written with.
struct ShellCommandReport {
    std::string marker;
    std::optional<std::string> command_line;
    std::optional<std::string> nonce;
};
// From the OSC's remaining parameters; nothing when they are not valid UTF-8.
std::optional<ShellCommandReport> parse_shell_command_report(std::string_view rest);

// A "cmdline_url=" value decoded: "+" is a space, "%XX" a byte; nothing for a "%" followed by two
// characters that are not both hexadecimal, or bytes that are not UTF-8.
std::optional<std::string> decode_cmdline_url(std::string_view encoded);

// A program started through shell integration that is no app: our own hook functions and shell words.
bool is_shell_internal(std::string_view program);

// Runs every "app" addon's get_program_name and get_supported_commands once; addons without a usable
// program name are left out.
std::vector<AppAddonEntry> build_app_addon_cache(const addon::AddonHost& host);

// Whether `source` is the built-in script of an app addon whose detect_output never answers busy (it
// only reads confirmations from a screen). Output is judged only for a busy answer, so asking such a
// script about output can change nothing. An uploaded or edited script is always asked.
bool output_never_reports_busy(std::string_view addon_id, std::string_view source);

}  // namespace quarn::server::observer
