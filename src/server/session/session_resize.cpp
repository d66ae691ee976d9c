// Sizes: every viewer reports its own; the session follows the most recent report, applied late and
// coalesced by a short-lived task, or at once before input reaches the shell.

#include <spdlog/spdlog.h>

#include "common/async/async.hpp"
#include "common/async/task.hpp"
#include "common/async/timer.hpp"
#include "server/session/session_manager.hpp"

namespace quarn::server::session {

Async<Result<void>> SessionManager::resize_session(SessionId id, Viewer sender, std::uint16_t rows,
                                                   std::uint16_t cols) {
    auto session = co_await get_session(id);
    if (!session) co_return quarn::unexpected(SessionError::session_not_found(id.to_string()));
    std::optional<std::uint64_t> generation;
    {
        auto guard = co_await (*session)->lock();
        const bool is_viewer = std::any_of(guard->viewers.begin(), guard->viewers.end(),
                                           [&](const Viewer& v) { return same_viewer(v, sender); });
        if (is_viewer) guard->update_viewer_size(sender, rows, cols);
        generation = guard->defer_resize(rows, cols);
    }
    if (generation) spawn_deferred_resize_task(id, *session, *generation);
    co_return Result<void>{};
}

void SessionManager::spawn_deferred_resize_task(SessionId id, SharedSession session,
                                                std::uint64_t generation) {
    auto task = [session = std::move(session), id, generation,
                 delay = options_.deferred_resize_delay]() -> Async<void> {
        co_await common::async::sleep_for(delay);
        auto guard = co_await session->lock();
        if (guard->resize_generation != generation) co_return;  // a newer request's task applies its size
        if (auto flushed = flush_pending_resize_for_session(*guard); !flushed) {
            spdlog::warn("Failed to apply deferred PTY resize for session {}: {}", id.short_string(),
                         flushed.error().message());
        }
    };
    common::async::spawn(executor_, std::move(task));
}

Result<void> flush_pending_resize_for_session(Session& session) {
    const auto pending = std::exchange(session.pending_resize, std::nullopt);
    if (!pending || *pending == session.size) return {};
    const auto mark = session.line_collector.before_reflow(session.terminal);
    session.terminal.resize(pending->rows, pending->cols);
    session.line_collector.after_reflow(session.terminal, mark);
    if (session.is_uart()) {
        session.size = *pending;
        return {};
    }
    if (auto resized = session.io.resize(pending->rows, pending->cols); !resized) {
        return quarn::unexpected(SessionError::pty_error(resized.error().message()));
    }
    session.size = *pending;
    return {};
}

}  // namespace quarn::server::session
