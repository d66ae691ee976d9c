#include "server/debug/quick_commands.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "common/async/async.hpp"
#include "common/shell_quote.hpp"
#include "server/session/environment_script.hpp"
#include "server/session/quick_command_script.hpp"
#include "server/session/session_manager.hpp"
#include "server/session/shell_integration.hpp"

namespace quarn::server::debug {

namespace {

using session::SessionError;

std::string env_lines(ScriptFlavour flavour, const std::map<std::string, std::string>& env) {
    std::string out;
    for (const auto& [key, value] : env) {
        switch (flavour) {
            case ScriptFlavour::Posix:
                out += session::posix_env_line(key, value);
                break;
            case ScriptFlavour::Batch:
                out += session::command_prompt_env_line(key, value);
                break;
            case ScriptFlavour::PowerShell:
                out += session::powershell_env_line(key, value);
                break;
        }
    }
    return out;
}

bool is_identifier(std::string_view name) {
    const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
    if (name.empty() || !letter(name.front())) return false;
    return std::all_of(name.begin(), name.end(), [&](char c) { return letter(c) || (c >= '0' && c <= '9'); });
}

}  // namespace

std::optional<ChainError> check_command_environment(const core::QuickCommand& command) {
    for (const auto& [name, value] : command.env) {
        if (!is_identifier(name))
            return ChainError(fmt::format("Invalid environment variable name '{}' in quick command '{}'",
                                          common::escape_unsafe_characters(name), command.name),
                              "a name is letters, digits and underscores and does not start with a digit");
        // A NUL byte would cut the script's line short.
        if (value.find('\0') != std::string::npos)
            return ChainError(fmt::format("Invalid value of environment variable '{}' in quick command '{}'",
                                          name, command.name),
                              "it holds a NUL character");
    }
    return std::nullopt;
}

namespace {

std::uint64_t nanos_since_epoch() {
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    return nanos < 0 ? 0 : static_cast<std::uint64_t>(nanos);
}

// A name in the private folder that nothing holds yet. The script is still created exclusively, so a
// name taken after this check fails the write instead of following someone else's file.
std::filesystem::path fresh_script_path(const std::filesystem::path& dir, core::SessionId session,
                                        ScriptFlavour flavour) {
    std::filesystem::path path;
    for (int attempt = 0; attempt < 16; ++attempt) {
        path = dir / fmt::format("quarn-command-{}-{}.{}", session.short_string(),
                                 nanos_since_epoch() + attempt, script_extension(flavour));
        std::error_code error;
        if (!std::filesystem::exists(std::filesystem::symlink_status(path, error))) break;
    }
    return path;
}

}  // namespace

std::optional<ScriptFlavour> script_flavour(std::optional<core::SessionTerminalOs> os, bool powershell) {
    if (!os) return std::nullopt;
    if (*os == core::SessionTerminalOs::Windows)
        return powershell ? ScriptFlavour::PowerShell : ScriptFlavour::Batch;
    return ScriptFlavour::Posix;
}

std::string_view script_extension(ScriptFlavour flavour) {
    switch (flavour) {
        case ScriptFlavour::Posix:
            return "sh";
        case ScriptFlavour::Batch:
            return "bat";
        case ScriptFlavour::PowerShell:
            return "ps1";
    }
    return "sh";
}

bool is_powershell_program(std::string_view program) {
    const auto slash = program.find_last_of("/\\");
    std::string name(slash == std::string_view::npos ? program : program.substr(slash + 1));
    for (auto& c : name)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name.ends_with(".exe")) name.resize(name.size() - 4);
    return name == "pwsh" || name == "powershell";
}

std::string quick_command_script(ScriptFlavour flavour, std::string_view root,
                                 const core::QuickCommand& command, std::string_view script_path) {
    const std::string env = env_lines(flavour, command.env);
    switch (flavour) {
        case ScriptFlavour::Posix:
            return fmt::format("cd -- '{}' || return 1\n{{\n{}{}\n}}\nrm -f -- '{}'\n",
                               session::shell_single_quote(root), env, command.command,
                               session::shell_single_quote(script_path));
        case ScriptFlavour::Batch:
            return fmt::format("@echo off\r\ncd /d \"{}\" || exit /b 1\r\n{}{}\r\n",
                               session::batch_value(root), env, command.command);
        case ScriptFlavour::PowerShell:
            return fmt::format(
                "Set-Location -LiteralPath '{}'\r\n{}& {{\r\n{}\r\n}}\r\nRemove-Item -LiteralPath '{}' "
                "-Force "
                "-ErrorAction SilentlyContinue\r\n",
                session::powershell_single_quote(root), env, command.command,
                session::powershell_single_quote(script_path));
    }
    return {};
}

std::string quick_command_line(ScriptFlavour flavour, std::string_view script_path) {
    switch (flavour) {
        case ScriptFlavour::Posix:
            return fmt::format(". '{}'\r", session::shell_single_quote(script_path));
        case ScriptFlavour::PowerShell:
            return fmt::format(". '{}'\r", session::powershell_single_quote(script_path));
        case ScriptFlavour::Batch: {
            const auto path = session::batch_value(script_path);
            return fmt::format("call \"{}\" & del /f /q \"{}\" >nul 2>nul\r", path, path);
        }
    }
    return {};
}

Async<core::protocol::QuickCommandListResult> command_list(std::shared_ptr<session::SessionManager> manager,
                                                           core::SessionId session) {
    auto loaded = co_await load_commands(std::move(manager), session);
    if (!loaded)
        co_return core::protocol::QuickCommandListResult{session, std::nullopt, {}, loaded.error().chain()};
    co_return core::protocol::QuickCommandListResult{session, std::move(loaded->root),
                                                     std::move(loaded->commands), std::nullopt};
}

Async<quarn::expected<void, ChainError>> run_command(std::shared_ptr<session::SessionManager> manager,
                                                     core::SessionId session, std::string name) {
    auto loaded = co_await load_commands(manager, session);
    if (!loaded) co_return quarn::unexpected(loaded.error());
    for (auto& command : loaded->commands) {
        if (command.name != name) continue;
        if (auto invalid = check_command_environment(command))
            co_return quarn::unexpected(std::move(*invalid));
        auto ran = co_await run_quick_command(std::move(manager), session, std::move(loaded->root),
                                              std::move(command));
        if (!ran) co_return quarn::unexpected(ChainError(ran.error().message()));
        co_return quarn::expected<void, ChainError>{};
    }
    co_return quarn::unexpected(ChainError("Quick command not found"));
}

Async<quarn::expected<void, SessionError>> run_quick_command(std::shared_ptr<session::SessionManager> manager,
                                                             core::SessionId session, std::string root,
                                                             core::QuickCommand command) {
    auto shared = co_await manager->get_session(session);
    if (!shared) co_return quarn::unexpected(SessionError::session_not_found(session.to_string()));
    std::optional<ScriptFlavour> flavour;
    {
        auto guard = co_await (*shared)->lock();
        flavour = script_flavour(guard->terminal_os, is_powershell_program(guard->program));
    }
    if (!flavour)
        co_return quarn::unexpected(SessionError::pty_error("quick commands require a shell session"));

    auto dir = session::private_temp_dir();
    if (!dir) co_return quarn::unexpected(SessionError::file_system_error(dir.error()));
    const auto path = fresh_script_path(*dir, session, *flavour);
    // Paths keep their bytes: a folder name that is not UTF-8 must still be entered.
    const std::string path_text = path.string();
    if (auto written = session::write_script(path, quick_command_script(*flavour, root, command, path_text));
        !written)
        co_return quarn::unexpected(written.error());
    const std::string line = quick_command_line(*flavour, path_text);

    // A line that never reaches the shell leaves no script behind.
    const auto discard = [&path] {
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
    };
    std::optional<session::SessionIoWriter> writer;
    {
        auto guard = co_await (*shared)->lock();
        if (auto flushed = session::flush_pending_resize_for_session(*guard); !flushed) {
            discard();
            co_return quarn::unexpected(flushed.error());
        }
        writer = guard->io.writer();
    }
    auto typed = co_await writer->write(line);
    if (!typed) discard();
    co_return typed;
}

}  // namespace quarn::server::debug
