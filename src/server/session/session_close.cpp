// Ending a session: closing it on request, a child's exit, and the respawn of a shell whose agent
// application lost its parent.

#include <spdlog/spdlog.h>

#include <filesystem>

#include "common/async/async.hpp"
#include "common/async/spawn_blocking.hpp"
#include "core/protocol/session_messages.hpp"
#include "server/config/store.hpp"
#include "server/session/session_launch.hpp"
#include "server/session/session_manager.hpp"
#include "server/session/shell_integration.hpp"
#include "server/session/terminal_profiles.hpp"

namespace quarn::server::session {

namespace {

// Leaves the departed application's modes: alternate screen, mouse tracking, hidden cursor, attributes.
constexpr std::string_view kRespawnResetBytes =
    "\x1b[?1049l\x1b[?1000l\x1b[?1002l\x1b[?1003l\x1b[?1006l\x1b[?25h\x1b[0m\r\n";

std::string pty_error_text(const PtyError& error) {
    return error.kind == PtyError::Kind::Io ? error.detail : error.message();
}

void delete_paths(const std::vector<std::filesystem::path>& paths) {
    for (const auto& path : paths) {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
}

}  // namespace

Async<Result<void>> SessionManager::close_session(SessionId id) {
    SharedSession session;
    {
        auto table = co_await sessions_.write();
        auto it = table->find(id);
        if (it == table->end()) co_return quarn::unexpected(SessionError::session_not_found(id.to_string()));
        session = std::move(it->second);
        table->erase(it);
    }
    const auto [tab_id, group_id] = co_await shut_down_removed_session(id, session);
    co_await rehome_tab_after_session_removed(tab_id);
    co_await maybe_reset_last_sibling_group(group_id);
    auto listed = co_await broadcast_session_list();
    if (!listed) co_return quarn::unexpected(listed.error());
    spdlog::info("Session closed: {}", id.short_string());
    co_return Result<void>{};
}

Async<std::pair<SessionId, std::uint32_t>> SessionManager::shut_down_removed_session(SessionId id,
                                                                                     SharedSession session) {
    co_await screen_log_.close(id);
    co_await clear_active_ai_conversation(id);
    // However the session ended, its watches go with it.
    if (auto watcher = co_await fs_watcher_manager()) co_await watcher->remove_session(id);
    std::vector<Viewer> viewers;
    SessionId tab_id;
    std::uint32_t group_id = 0;
    {
        auto guard = co_await session->lock();
        viewers = guard->viewers;
        tab_id = guard->tab_id;
        group_id = guard->group_id;
    }
    co_await terminate_session_transport(session, id);
    for (auto& viewer : viewers)
        (void)viewer.send(core::protocol::SessionClosed{id});
    std::optional<ObserverHandle> observer;
    std::vector<std::filesystem::path> temp_paths;
    {
        auto guard = co_await session->lock();
        observer = std::exchange(guard->observer, std::nullopt);
        temp_paths = std::move(guard->temp_paths);
        guard->temp_paths.clear();
    }
    if (observer) {
        observer->resolve_attention();
        observer->shutdown();
    }
    delete_paths(temp_paths);
    co_return std::pair{tab_id, group_id};
}

Async<void> SessionManager::terminate_session_transport(SharedSession session, SessionId id) {
    // Blocking: the PTY's termination waits up to 2 s for the child with the session's mutex held. A
    // serial line only has its running flag cleared; its I/O thread stops at its next pass.
    auto stop = [session]() -> Result<void> {
        auto guard = session->lock_blocking();
        if (auto stopped = guard->io.terminate(); !stopped) {
            return quarn::unexpected(SessionError::pty_error(pty_error_text(stopped.error())));
        }
        return {};
    };
    auto ran = co_await common::async::spawn_blocking_expected(std::move(stop));
    if (!ran) {
        spdlog::warn("Session transport termination task failed for session {}: {}", id.short_string(),
                     ran.error().message);
    } else if (!*ran) {
        spdlog::warn("Failed to terminate session transport for session {}: {}", id.short_string(),
                     ran->error().message());
    }
}

Async<Result<void>> SessionManager::handle_child_exit(SessionId id, std::uint64_t io_generation) {
    auto session = co_await get_session(id);
    if (!session) co_return co_await close_session(id);
    std::optional<std::string> candidate;
    {
        auto guard = co_await (*session)->lock();
        if (guard->io_generation != io_generation) co_return Result<void>{};  // an older shell's report
        if (!guard->is_uart() && guard->app.name == "opencode") {
            candidate = guard->app.name;
            // The exit watcher and the reader both report one exit: the first claims it here, under the
            // mutex, so the second finds a newer generation instead of starting a second shell.
            ++guard->io_generation;
        }
    }
    if (!candidate) co_return co_await close_session(id);
    spdlog::info("Session {}: parent shell died while '{}' was running; respawning shell instead of closing",
                 id.short_string(), *candidate);
    co_return co_await respawn_session_shell(id);
}

Async<Result<void>> SessionManager::respawn_session_shell(SessionId id) {
    auto session = co_await get_session(id);
    if (!session) co_return quarn::unexpected(SessionError::session_not_found(id.to_string()));
    std::string program;
    std::vector<std::string> args;
    bool integrate = false;
    std::string nonce;
    std::optional<std::string> cwd;
    TerminalSize size;
    ShellKind kind = ShellKind::Other;
    std::optional<ObserverHandle> observer;
    {
        auto guard = co_await (*session)->lock();
        program = guard->program;
        args = guard->profile_args;
        integrate = guard->shell_integration;
        nonce = guard->integration_nonce;
        cwd = guard->current_working_path;
        size = guard->size;
        kind = guard->shell_kind.value_or(ShellKind::Other);
        observer = guard->observer;
    }
    if (program.empty()) co_return co_await close_session(id);
    if (observer) {
        observer->resolve_attention();
        observer->send(observer_command::ChildExit{});
        observer->sync_sequence_callback();
    }

    // The same integration as the first start: the variables that may have switched it off are gone.
    const auto config = co_await config_->snapshot();
    const EnvMap no_requested;
    // The session's nonce again: its observer knows no other.
    auto shell = co_await prepare_shell_environment(id, kind, program, std::move(args), integrate, cwd,
                                                    no_requested, config.terminal.env_vars, nonce);
    if (!shell) co_return quarn::unexpected(shell.error());
    auto fresh = open_pty_io(id, size, program, shell->args, shell->env, cwd);
    if (!fresh) co_return quarn::unexpected(fresh.error());
    std::optional<SessionIo> previous;
    {
        auto guard = co_await (*session)->lock();
        // io_generation was advanced when the exit was claimed (handle_child_exit).
        guard->temp_paths.insert(guard->temp_paths.end(), shell->temp_paths.begin(), shell->temp_paths.end());
        guard->args = std::move(shell->args);
        guard->app = core::SessionApp{};
        guard->app_status = core::SessionAppStatus::None;
        guard->app_status_summary.reset();
        previous.emplace(std::exchange(guard->io, std::move(*fresh)));
    }
    previous.reset();  // ends what is left of the old PTY, outside the session's mutex

    Bytes reset(kRespawnResetBytes.begin(), kRespawnResetBytes.end());
    if (auto processed = co_await process_session_output(id, std::move(reset)); !processed) {
        spdlog::warn("Failed to reset terminal modes after respawn for session {}: {}", id.short_string(),
                     processed.error().message());
    }
    if (auto started = co_await spawn_session_reader(*session, id); !started)
        co_return quarn::unexpected(started.error());
    auto listed = co_await broadcast_session_list();
    if (!listed) co_return quarn::unexpected(listed.error());
    spdlog::info("Session {} : shell respawned after app exit", id.short_string());
    co_return Result<void>{};
}

}  // namespace quarn::server::session
