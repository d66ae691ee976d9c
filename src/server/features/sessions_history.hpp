#pragma once
// A session's raw output history for clients: paging backwards through the bytes the shell printed,
// and exporting all retained bytes to a debug file in the server's data folder.

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/protocol/stream_messages.hpp"
#include "server/session/session_manager.hpp"

namespace quarn::server::features {

// The bytes [L, H) of the session's retained output, where H = min(end, before_offset) and
// L = max(start, H - max_bytes); nothing (both offsets at min(end, before_offset), or at the start
// offset when the window lies before it) when max_bytes is 0 or the history is empty.
Async<session::Result<core::protocol::HistoryRawChunk>> fetch_history_chunk(session::SessionManager& manager,
                                                                            core::SessionId id,
                                                                            std::uint64_t before_offset,
                                                                            std::uint32_t max_bytes);

// The export file of a session of that size: "debug_{id}_server_buffer_{rows}x{cols}.raw" in the data
// folder (".ostrelterminal" in HOME, else USERPROFILE, else the current folder).
std::filesystem::path raw_history_export_path(core::SessionId id, core::TerminalSize size);

// Writes every retained byte of the session's output to its export file (created 0600, replaced
// whole); the file's path.
Async<session::Result<std::filesystem::path>> export_raw_history(session::SessionManager& manager,
                                                                 core::SessionId id);

}  // namespace quarn::server::features
