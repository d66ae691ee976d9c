#include "server/session/quick_command_script.hpp"

#include "common/shell_quote.hpp"
#include "server/session/environment_script.hpp"

namespace quarn::server::session {

std::string posix_env_line(std::string_view name, std::string_view value) {
    std::string out = "export ";
    out += name;
    out += "='";
    out += common::shell_single_quote(value);
    out += "'\n";
    return out;
}

std::string command_prompt_env_line(std::string_view name, std::string_view value) {
    std::string out = "set \"";
    out += name;
    out += '=';
    out += batch_value(value);
    out += "\"\r\n";
    return out;
}

std::string powershell_env_line(std::string_view name, std::string_view value) {
    std::string out = "$env:";
    out += name;
    out += "='";
    out += powershell_single_quote(value);
    out += "'\r\n";
    return out;
}

}  // namespace quarn::server::session
