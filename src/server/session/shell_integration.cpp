#include "server/session/shell_integration.hpp"

#include <cctype>

namespace quarn::server::session {

std::string program_file_name_lower(std::string_view program) {
    std::string name(std::filesystem::path(program).filename().string());
    if (name.empty()) name = std::string(program);
    for (auto& c : name)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name;
}

ShellKind shell_kind_for_program(std::string_view program) {
    const auto name = program_file_name_lower(program);
    if (name == "zsh") return ShellKind::Zsh;
    if (name == "bash") return ShellKind::Bash;
    if (name == "fish") return ShellKind::Fish;
    return ShellKind::Other;
}

quarn::expected<std::optional<ShellIntegration>, SessionError> prepare_integration(
    const core::SessionId&, ShellKind, const std::vector<std::string>&, const std::optional<std::string>&,
    const EnvMap&) {
    return std::optional<ShellIntegration>{};
}

EnvMap bash_login_environment(const std::string&, const EnvMap&) {
    return {};
}

std::string shell_single_quote(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace quarn::server::session
