#include "server/features/sessions_environment.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include "common/async/async.hpp"
#include "server/config/store.hpp"
#include "server/features/sessions_rows.hpp"
#include "server/session/environment_script.hpp"
#include "server/session/shell_integration.hpp"
#include "server/session/terminal_profiles.hpp"

namespace quarn::server::features {

namespace proto = core::protocol;
using session::SessionError;

namespace {

std::uint64_t nanos_since_epoch() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    return nanos < 0 ? 0 : static_cast<std::uint64_t>(nanos);
}

bool is_powershell(std::string_view program) {
    const auto name = session::program_file_name_lower(program);
    return name == "powershell" || name == "powershell.exe" || name == "pwsh" || name == "pwsh.exe";
}

// Creates the script with its final mode (never an existing file or a link) and writes it whole.
quarn::expected<void, std::string> create_script(const std::filesystem::path& path, std::string_view text,
                                                 mode_t mode) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return quarn::unexpected(std::error_code(errno, std::generic_category()).message());
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const auto error = std::error_code(errno, std::generic_category()).message();
            ::close(fd);
            ::unlink(path.c_str());
            return quarn::unexpected(error);
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::close(fd) != 0) return quarn::unexpected(std::error_code(errno, std::generic_category()).message());
    return {};
}

}  // namespace

std::string_view environment_script_extension(EnvironmentScriptKind kind) {
    switch (kind) {
        case EnvironmentScriptKind::Sh:
            return "sh";
        case EnvironmentScriptKind::PowerShell:
            return "ps1";
        case EnvironmentScriptKind::Batch:
            return "bat";
    }
    return "sh";
}

std::string environment_script(EnvironmentScriptKind kind,
                               const std::vector<config::EnvironmentVariable>& variables, bool enabled,
                               const std::filesystem::path& script) {
    std::string text;
    if (kind == EnvironmentScriptKind::Batch) text += "@echo off\r\n";
    for (const auto& variable : variables) {
        const auto name = session::batch_key(variable.key);
        if (name.empty()) continue;  // nothing a shell could name
        switch (kind) {
            case EnvironmentScriptKind::Sh:
                text += enabled ? fmt::format("export {}='{}'\n", name,
                                              session::shell_single_quote(variable.value))
                                : fmt::format("unset {}\n", name);
                break;
            case EnvironmentScriptKind::PowerShell:
                text += enabled ? fmt::format("$env:{} = '{}'\r\n", name,
                                              session::powershell_single_quote(variable.value))
                                : fmt::format(
                                      "Remove-Item -LiteralPath 'Env:\\{}' -ErrorAction SilentlyContinue\r\n",
                                      session::powershell_single_quote(variable.key));
                break;
            case EnvironmentScriptKind::Batch:
                text += enabled ? fmt::format("set \"{}={}\"\r\n", name, session::batch_value(variable.value))
                                : fmt::format("set \"{}=\"\r\n", name);
                break;
        }
    }
    switch (kind) {
        case EnvironmentScriptKind::Sh:
            text += fmt::format("rm -f -- '{}'\n", session::shell_single_quote(script.string()));
            break;
        case EnvironmentScriptKind::PowerShell:
            text += fmt::format("Remove-Item -LiteralPath '{}' -Force -ErrorAction SilentlyContinue\r\n",
                                session::powershell_single_quote(script.string()));
            break;
        case EnvironmentScriptKind::Batch:
            break;
    }
    return text;
}

std::string environment_command(EnvironmentScriptKind kind, const std::filesystem::path& script) {
    switch (kind) {
        case EnvironmentScriptKind::Sh:
            return fmt::format(". '{}'\r", session::shell_single_quote(script.string()));
        case EnvironmentScriptKind::PowerShell:
            return fmt::format(". '{}'\r", session::powershell_single_quote(script.string()));
        case EnvironmentScriptKind::Batch: {
            const auto quoted = session::batch_value(script.string());
            return fmt::format("call \"{}\" & del /f /q \"{}\" >nul 2>nul\r", quoted, quoted);
        }
    }
    return {};
}

Async<session::Result<void>> apply_environment(session::SessionManager& manager, core::SessionId id,
                                               std::string environment_id, bool enabled) {
    const auto config = co_await manager.config()->snapshot();
    const auto* node = config::EnvironmentGroup::find_node(config.environment.root.children, environment_id);
    if (!node) co_return quarn::unexpected(SessionError::pty_error("environment profile not found"));
    const auto* leaf = node->leaf();
    if (!leaf)
        co_return quarn::unexpected(SessionError::pty_error("environment profile must be a leaf node"));

    auto shared = co_await manager.get_session(id);
    if (!shared) co_return quarn::unexpected(SessionError::session_not_found(id.to_string()));
    std::optional<core::SessionTerminalOs> os;
    std::string program;
    {
        auto guard = co_await (*shared)->lock();
        os = guard->terminal_os;
        program = guard->program;
    }
    if (!os)
        co_return quarn::unexpected(SessionError::pty_error("environment profiles require a shell session"));
    auto kind = EnvironmentScriptKind::Sh;
    if (*os == core::SessionTerminalOs::Windows)
        kind = is_powershell(program) ? EnvironmentScriptKind::PowerShell : EnvironmentScriptKind::Batch;

    auto folder = session::private_temp_dir();
    if (!folder) co_return quarn::unexpected(SessionError::file_system_error(folder.error()));
    const auto script = *folder / fmt::format("quarn-env-{}-{}.{}", id.to_string(), nanos_since_epoch(),
                                              environment_script_extension(kind));
    // The script is runnable by its owner from the start; nobody else can read the values in it.
    const mode_t mode = kind == EnvironmentScriptKind::Sh ? 0700 : 0600;
    if (auto created =
            create_script(script, environment_script(kind, leaf->variables, enabled, script), mode);
        !created) {
        co_return quarn::unexpected(SessionError::file_system_error(created.error()));
    }
    const auto command = environment_command(kind, script);

    std::optional<session::SessionIoWriter> writer;
    {
        auto guard = co_await (*shared)->lock();
        if (auto flushed = session::flush_pending_resize_for_session(*guard); !flushed)
            co_return quarn::unexpected(flushed.error());
        writer = guard->io.writer();
    }
    auto written = co_await writer->write(command);
    // A script nobody will run would keep the profile's values on disk.
    if (!written) ::unlink(script.c_str());
    co_return written;
}

namespace detail {

Async<HandlerResult> handle_apply_environment(SessionConnection& connection,
                                              proto::ApplyEnvironment request) {
    auto access = co_await ensure_session_access(connection, request.session_id);
    if (!access) co_return quarn::unexpected(access.error());
    if (!*access) co_return HandlerResult{};
    auto applied = co_await apply_environment(*connection.session_manager(), request.session_id,
                                              request.environment_id, request.enabled);
    proto::ApplyEnvironmentResult result{request.session_id, request.environment_id, std::nullopt};
    if (!applied) result.error = applied.error().message();
    co_return connection.send_message(std::move(result));
}

}  // namespace detail

}  // namespace quarn::server::features
