#pragma once
// Quoting of names and values for the scripts that set variables in a running shell.

#include <string>
#include <string_view>

namespace quarn::server::session {

// Keeps only ASCII letters, digits and "_".
std::string batch_key(std::string_view name);
// Every "%" doubled, then every double quote removed (for a command-prompt "set" line).
std::string batch_value(std::string_view value);
// Every ' doubled (inside a PowerShell single-quoted string).
std::string powershell_single_quote(std::string_view value);

}  // namespace quarn::server::session
