#include "server/session/session_launch.hpp"

#include <spdlog/spdlog.h>

#include <cctype>

#include "common/async/spawn_blocking.hpp"
#include "common/unicode_trim.hpp"
#include "core/json/codec.hpp"
#include "server/session/pty.hpp"
#include "server/session/serial_transport.hpp"
#include "server/session/terminal_profiles.hpp"

namespace quarn::server::session {

namespace {

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool equals_ignore_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

// A profile named through one of the Windows shell aliases: an id and a title that choose it.
const core::TerminalProfile* find_alias(const std::vector<core::TerminalProfile>& profiles,
                                        std::string_view requested) {
    const std::string alias = ascii_lower(common::trim_ascii_whitespace(requested));
    std::string_view id, title;
    if (alias == "cmd" || alias == "command-prompt") {
        id = "command-prompt";
        title = "Command Prompt";
    } else if (alias == "powershell" || alias == "windows-powershell") {
        id = "windows-powershell";
        title = "Windows PowerShell";
    } else if (alias == "pwsh" || alias == "powershell-7") {
        id = "powershell-7";
        title = "PowerShell";
    } else {
        return nullptr;
    }
    for (const auto& profile : profiles)
        if (profile.id == id || equals_ignore_case(profile.title, title)) return &profile;
    return nullptr;
}

const core::TerminalProfile* chosen_profile(const std::vector<core::TerminalProfile>& profiles,
                                            const std::optional<std::string>& requested) {
    if (!requested) return nullptr;
    for (const auto& profile : profiles)
        if (profile.id == *requested) return &profile;
    return find_alias(profiles, *requested);
}

const core::TerminalProfile* default_profile(const std::vector<core::TerminalProfile>& profiles) {
    for (const auto& profile : profiles)
        if (profile.is_default) return &profile;
    return profiles.empty() ? nullptr : &profiles.front();
}

ShellLaunchProfile shell_launch(std::string program) {
    auto args = login_shell_args(program);
    return ShellLaunchProfile{program, program, std::move(args)};
}

// WSL sessions run Linux; every other shell here runs the host's system.
core::SessionTerminalOs shell_terminal_os(const ShellLaunchProfile& shell) {
    const auto file_name = program_file_name_lower(shell.program);
    bool linux_os = file_name == "wsl.exe" || file_name == "wsl";
    for (const auto& arg : shell.args)
        linux_os = linux_os || equals_ignore_case(arg, "--distribution") || equals_ignore_case(arg, "-d");
    return linux_os ? core::SessionTerminalOs::Linux : kHostOs;
}

}  // namespace

std::string launch_plan_text(const LaunchPlan& plan) {
    std::string out;
    core::json::debug_value(out, plan);
    return out;
}

Result<LaunchPlan> resolve_launch(const CreateSessionArgs& args,
                                  const std::vector<config::UartPortConfig>& ports,
                                  const std::vector<core::TerminalProfile>& profiles) {
    const auto requested_shell = common::trim_ascii_whitespace(args.shell);
    LaunchProfile launch;
    if (const auto* profile = chosen_profile(profiles, args.profile_id)) {
        auto launched = launch_profile(ports, *profile);
        if (!launched) return quarn::unexpected(launched.error());
        launch = std::move(*launched);
    } else if (!requested_shell.empty()) {
        launch = ShellLaunchProfile{args.shell, args.shell, login_shell_args(args.shell)};
    } else if (const auto* fallback = default_profile(profiles)) {
        auto launched = launch_profile(ports, *fallback);
        if (!launched) return quarn::unexpected(launched.error());
        launch = std::move(*launched);
    } else {
        launch = shell_launch(default_shell());
    }

    LaunchPlan plan;
    plan.requested_profile = args.profile_id.value_or("<none>");
    plan.requested_shell = requested_shell.empty() ? "<default>" : std::string(requested_shell);
    plan.cwd = args.cwd;
    if (auto* uart = std::get_if<UartLaunchProfile>(&launch)) {
        if (args.app) {
            return quarn::unexpected(
                SessionError::pty_error("an initial app command can only be used with a shell terminal"));
        }
        plan.title = std::move(uart->title);
        plan.uart = std::move(uart->settings);
        return plan;
    }
    auto& shell = std::get<ShellLaunchProfile>(launch);
    plan.terminal_os = shell_terminal_os(shell);
    plan.title = std::move(shell.title);
    plan.program = std::move(shell.program);
    plan.args = shell.args;
    plan.profile_args = std::move(shell.args);
    return plan;
}

Async<Result<ShellEnvironment>> prepare_shell_environment(
    SessionId id, ShellKind kind, const std::string& program, std::vector<std::string> args, bool integrate,
    const std::optional<std::string>& cwd, const EnvMap& requested,
    const std::vector<config::TerminalEnvVar>& configured, std::string nonce) {
    auto integration = integrate
                           ? prepare_integration(id, kind, args, cwd, requested, nonce)
                           : quarn::expected<std::optional<ShellIntegration>, SessionError>(std::nullopt);
    if (!integration) co_return quarn::unexpected(integration.error());
    // Copies: a cancelled await leaves the function running.
    auto base = [kind, program, active = integration->has_value(), requested] {
        return base_terminal_env(kind, program, active, requested);
    };
    auto gathered = co_await common::async::spawn_blocking_expected(std::move(base));
    if (!gathered) co_return quarn::unexpected(SessionError::pty_error(gathered.error().message));

    ShellEnvironment shell{std::move(*gathered), std::move(args), {}, false};
    apply_configured_env_vars(shell.env, configured);
    if (*integration) {
        for (const auto& [name, value] : (*integration)->env)
            shell.env[name] = value;
        if ((*integration)->args) shell.args = *(*integration)->args;
        shell.temp_paths = (*integration)->cleanup_paths;
        shell.integrated = true;
    }
    apply_quarn_terminal_env(shell.env);
    co_return shell;
}

Result<SessionIo> open_pty_io(SessionId id, TerminalSize size, const std::string& program,
                              const std::vector<std::string>& args, const EnvMap& env,
                              const std::optional<std::string>& cwd) {
    auto pty = PortablePty::new_command(size.rows, size.cols, program, args, env, cwd);
    if (!pty) return quarn::unexpected(SessionError::pty_error(pty.error().message()));
    try {
        return SessionIo::new_pty(std::move(*pty), id.to_string());
    } catch (const std::exception& error) {  // the writer thread could not be started
        return quarn::unexpected(SessionError::pty_error(error.what()));
    }
}

Async<Result<OpenedTransport>> open_transport(SessionId id, LaunchPlan& plan, const CreateSessionArgs& args,
                                              const std::vector<config::TerminalEnvVar>& configured) {
    if (plan.uart) {
        spdlog::info("Creating UART session: {}", launch_plan_text(plan));
        const auto& port = *plan.uart;
        if (port.data_bits < 5 || port.data_bits > 8) {
            co_return quarn::unexpected(SessionError::pty_error("Unsupported UART data bits value: " +
                                                                std::to_string(port.data_bits)));
        }
        auto serial = SerialTransport::open(port);
        if (!serial) co_return quarn::unexpected(SessionError::pty_error(serial.error()));
        co_return OpenedTransport{SessionIo::new_serial(std::move(*serial)), {}, false};
    }

    std::string nonce = new_integration_nonce();
    auto shell = co_await prepare_shell_environment(id, shell_kind_for_program(plan.program), plan.program,
                                                    plan.args, true, args.cwd, args.env, configured, nonce);
    if (!shell) co_return quarn::unexpected(shell.error());
    plan.args = shell->args;
    plan.env_count = shell->env.size();
    spdlog::info("Creating terminal session: {}", launch_plan_text(plan));
    auto io = open_pty_io(id, args.size, plan.program, plan.args, shell->env, args.cwd);
    if (!io) co_return quarn::unexpected(io.error());
    co_return OpenedTransport{std::move(*io), std::move(shell->temp_paths), shell->integrated,
                              shell->integrated ? std::move(nonce) : std::string()};
}

}  // namespace quarn::server::session
