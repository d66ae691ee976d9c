#include "server/session/terminal_profiles.hpp"

#include <spdlog/spdlog.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>

#include "common/unicode_trim.hpp"
#include "server/diagnostics.hpp"
#include "server/session/pty.hpp"

namespace quarn::server::session {

namespace {

std::optional<std::string> server_env(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

bool usable_term(const std::optional<std::string>& value) {
    return value && !common::trim_ascii_whitespace(*value).empty() && *value != "dumb";
}

bool present_not_blank(const std::optional<std::string>& value) {
    return value && !common::trim_ascii_whitespace(*value).empty();
}

std::optional<std::string> lookup(const EnvMap& env, const std::string& name) {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
}

}  // namespace

std::string program_file_name_lower(std::string_view program) {
    std::string name(std::filesystem::path(program).filename().string());
    if (name.empty()) name = std::string(program);
    for (auto& c : name)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name;
}

std::string_view server_version() {
    return kVersion;
}

std::string default_shell() {
    std::optional<std::string> chosen = server_env("COMSPEC");
    if (!chosen) chosen = server_env("SHELL");
    if (chosen && !chosen->empty()) return *chosen;
    return login_shell();
}

std::vector<std::string> login_shell_args(std::string_view program) {
    const auto name = program_file_name_lower(program);
    if (name == "zsh" || name == "fish") return {"-l"};
    return {};
}

std::optional<std::string> local_server_name(std::string_view name) {
    const auto trimmed = common::trim_ascii_whitespace(name);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

std::vector<core::TerminalProfile> discover_local_profiles() {
    const std::string shell = default_shell();
    std::vector<core::TerminalProfile> profiles{core::TerminalProfile{
        "default-shell", "Default Shell", shell, login_shell_args(shell), true, std::nullopt, std::nullopt}};
    spdlog::info("Discovered local terminal profiles during server startup profile_count={}",
                 profiles.size());
    return profiles;
}

std::vector<core::TerminalProfile> available_terminal_profiles(
    const std::vector<config::UartPortConfig>& ports, const std::vector<core::TerminalProfile>& local) {
    std::vector<core::TerminalProfile> profiles = local;
    for (const auto& port : ports) {
        profiles.push_back(core::TerminalProfile{"uart:" + port.id,
                                                 "UART: " + port.name + " (" + port.port + ")",
                                                 port.port,
                                                 {std::to_string(port.baud_rate)},
                                                 false,
                                                 std::nullopt,
                                                 std::nullopt});
    }
    return profiles;
}

quarn::expected<LaunchProfile, SessionError> launch_profile(const std::vector<config::UartPortConfig>& ports,
                                                            const core::TerminalProfile& profile) {
    constexpr std::string_view kUartPrefix = "uart:";
    if (profile.id.starts_with(kUartPrefix)) {
        const std::string_view port_id = std::string_view(profile.id).substr(kUartPrefix.size());
        for (const auto& port : ports) {
            if (port.id == port_id) return LaunchProfile(UartLaunchProfile{port, profile.title});
        }
        return quarn::unexpected(SessionError::pty_error("UART profile no longer exists"));
    }
    return LaunchProfile(ShellLaunchProfile{profile.title, profile.program, profile.args});
}

EnvMap base_terminal_env(ShellKind kind, const std::string& program, bool integration_active,
                         const EnvMap& requested) {
    EnvMap env;
    if (kind == ShellKind::Bash && integration_active) env = bash_login_environment(program, requested);
    for (const auto& [name, value] : requested)
        env[name] = value;
    return env;
}

void apply_configured_env_vars(EnvMap& env, const std::vector<config::TerminalEnvVar>& vars) {
    for (const auto& var : vars) {
        const auto name = common::trim_ascii_whitespace(var.name);
        if (!var.enabled || name.empty()) continue;
        env[std::string(name)] = var.value;
    }
}

void apply_quarn_terminal_env(EnvMap& env) {
    const std::string version(server_version());
    env["QUARN"] = "1";
    env["QUARN_APP"] = "ostrel-terminal";
    env["QUARN_VERSION"] = version;
    env["TERM_PROGRAM"] = "WezTerm";
    env["TERM_PROGRAM_VERSION"] = "ostrel-terminal-" + version;
    if (!env.contains("ConEmuPID")) env["ConEmuPID"] = "1";
    if (!usable_term(lookup(env, "TERM")) && !usable_term(server_env("TERM"))) env["TERM"] = "xterm-256color";
    if (!present_not_blank(lookup(env, "COLORTERM")) && !present_not_blank(server_env("COLORTERM"))) {
        env["COLORTERM"] = "truecolor";
    }
}

}  // namespace quarn::server::session
