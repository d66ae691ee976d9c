// Raw output history requests: FetchHistoryRaw pages backwards through a session's raw output,
// ExportSessionRawHistory writes it to a debug file; ApplyEnvironment is routed from here too.

#include "server/features/sessions_history.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdlib>

#include "common/async/async.hpp"
#include "common/async/spawn_blocking.hpp"
#include "common/atomic_write.hpp"
#include "core/protocol/messages.hpp"
#include "server/features/sessions_environment.hpp"
#include "server/features/sessions_rows.hpp"

namespace quarn::server::features {

namespace proto = core::protocol;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::filesystem::path home_folder() {
    for (const char* name : {"HOME", "USERPROFILE"}) {
        if (const char* value = std::getenv(name); value && *value) return value;
    }
    return ".";
}

}  // namespace

Async<session::Result<proto::HistoryRawChunk>> fetch_history_chunk(session::SessionManager& manager,
                                                                   core::SessionId id,
                                                                   std::uint64_t before_offset,
                                                                   std::uint32_t max_bytes) {
    const auto started = Clock::now();
    auto shared = co_await manager.get_session(id);
    if (!shared) co_return quarn::unexpected(session::SessionError::session_not_found(id.to_string()));
    auto guard = co_await (*shared)->lock();
    const auto& history = guard->raw_history;
    const std::uint64_t start = history.start_offset();
    const std::uint64_t end = history.end_offset();
    proto::HistoryRawChunk chunk{guard->id, 0, 0, {}};
    const std::uint64_t high = std::min(end, before_offset);
    if (max_bytes == 0 || start >= end) {
        chunk.start_offset = chunk.end_offset = high;
    } else if (before_offset <= start) {
        chunk.start_offset = chunk.end_offset = start;
    } else {
        const std::uint64_t low = std::max(start, max_bytes > high ? 0 : high - max_bytes);
        chunk.data.reserve(static_cast<std::size_t>(high - low));
        for (const auto& piece : history.chunks()) {
            const std::uint64_t piece_end = piece.start_offset + piece.data.size();
            if (piece_end <= low) continue;
            if (piece.start_offset >= high) break;
            const auto from =
                static_cast<std::ptrdiff_t>(std::max(low, piece.start_offset) - piece.start_offset);
            const auto to = static_cast<std::ptrdiff_t>(std::min(high, piece_end) - piece.start_offset);
            chunk.data.insert(chunk.data.end(), piece.data.begin() + from, piece.data.begin() + to);
        }
        chunk.start_offset = low;
        chunk.end_offset = low + chunk.data.size();
    }
    spdlog::trace(
        "session_manager history read session={} before_offset={} requested_max_bytes={} start_offset={} "
        "end_offset={} payload_bytes={} total_ms={}",
        id.short_string(), before_offset, max_bytes, chunk.start_offset, chunk.end_offset, chunk.data.size(),
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
    co_return chunk;
}

std::filesystem::path raw_history_export_path(core::SessionId id, core::TerminalSize size) {
    return home_folder() / ".ostrelterminal" /
           fmt::format("debug_{}_{}_buffer_{}x{}.raw", id.to_string(), "server", size.rows, size.cols);
}

Async<session::Result<std::filesystem::path>> export_raw_history(session::SessionManager& manager,
                                                                 core::SessionId id) {
    auto shared = co_await manager.get_session(id);
    if (!shared) co_return quarn::unexpected(session::SessionError::session_not_found(id.to_string()));
    core::TerminalSize size;
    std::vector<std::uint8_t> bytes;
    {
        auto guard = co_await (*shared)->lock();
        size = guard->size;
        bytes = guard->raw_history.snapshot();
    }
    const auto path = raw_history_export_path(id, size);
    // Terminal content: private file in a private folder, replaced whole.
    auto write = [&path, &bytes] { return common::atomic_write(path, bytes, true); };
    auto written = co_await common::async::spawn_blocking(std::move(write));
    if (!written) co_return quarn::unexpected(session::SessionError::file_system_error(written.error()));
    spdlog::info("exported raw history session={} bytes={} path={}", id.short_string(), bytes.size(),
                 path.string());
    co_return path;
}

namespace detail {

namespace {

Async<HandlerResult> fetch_history(SessionConnection& connection, proto::FetchHistoryRaw request) {
    const auto started = Clock::now();
    const auto id = request.session_id;
    spdlog::trace("{} requested history for session {} before_offset={} max_bytes={}",
                  connection_label(connection), id.short_string(), request.before_offset, request.max_bytes);
    auto access = co_await ensure_session_access(connection, id);
    if (!access) co_return quarn::unexpected(access.error());
    if (!*access) {
        spdlog::warn("FetchHistoryRaw session={} denied access after {:.3f}s", id.short_string(),
                     seconds_since(started));
        co_return HandlerResult{};
    }
    auto chunk = co_await fetch_history_chunk(*connection.session_manager(), id, request.before_offset,
                                              request.max_bytes);
    if (!chunk) {
        spdlog::warn("FetchHistoryRaw session={} fetch_history_chunk failed after {:.3f}s: {}",
                     id.short_string(), seconds_since(started), chunk.error().message());
        co_return quarn::unexpected(handler_error(chunk.error()));
    }
    spdlog::trace("FetchHistoryRaw session={} local fetch ok start={} end={} bytes={} after {:.3f}s, sending",
                  id.short_string(), chunk->start_offset, chunk->end_offset, chunk->data.size(),
                  seconds_since(started));
    co_return connection.send_message(std::move(*chunk));
}

Async<HandlerResult> export_history(SessionConnection& connection, SessionId id) {
    spdlog::info("{} requested raw history export for session {}", connection_label(connection),
                 id.short_string());
    auto access = co_await ensure_session_access(connection, id);
    if (!access) co_return quarn::unexpected(access.error());
    if (!*access) co_return HandlerResult{};
    auto exported = co_await export_raw_history(*connection.session_manager(), id);
    proto::ExportSessionRawHistoryResult result{id, std::nullopt, std::nullopt};
    if (exported) {
        spdlog::info("Raw history export complete session={} path={}", id.short_string(), exported->string());
        result.path = exported->string();
    } else {
        result.error = exported.error().message();
    }
    co_return connection.send_message(std::move(result));
}

}  // namespace

Async<HandlerResult> handle_history_request(SessionConnection& connection, core::protocol::Message& message) {
    switch (message.kind()) {
        case core::protocol::MessageKind::FetchHistoryRaw:
            co_return co_await fetch_history(connection, message.get<proto::FetchHistoryRaw>());
        case core::protocol::MessageKind::ExportSessionRawHistory:
            co_return co_await export_history(connection,
                                              message.get<proto::ExportSessionRawHistory>().session_id);
        case core::protocol::MessageKind::ApplyEnvironment:
            co_return co_await handle_apply_environment(connection, message.get<proto::ApplyEnvironment>());
        default:
            log_unhandled(message);
            co_return HandlerResult{};
    }
}

}  // namespace detail

}  // namespace quarn::server::features
