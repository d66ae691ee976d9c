#pragma once
// Lines that set one environment variable in the script a quick command runs in.

#include <string>
#include <string_view>

namespace quarn::server::session {

// export NAME='value'\n with the value through shell_single_quote: taken literally, nothing in it expands.
// The caller checks that the name is an identifier.
std::string posix_env_line(std::string_view name, std::string_view value);
// set "NAME=value"\r\n with the value through batch_value.
std::string command_prompt_env_line(std::string_view name, std::string_view value);
// $env:NAME='value'\r\n with the value through powershell_single_quote.
std::string powershell_env_line(std::string_view name, std::string_view value);

}  // namespace quarn::server::session
