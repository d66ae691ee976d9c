#pragma once
// Terminal stream, history and attention messages. Payload types of Message; each names its MessageKind.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json/rules.hpp"
#include "core/json/value.hpp"
#include "core/protocol/message_kind.hpp"
#include "core/records/records.hpp"

namespace quarn::core::protocol {

// server -> client: the raw-history range the server holds for the session; sent when a viewer attaches,
// right after `HistorySnapshot`.
struct SessionBufferInfo {
    static constexpr MessageKind kind = MessageKind::SessionBufferInfo;
    SessionId session_id;
    std::uint64_t start_offset = 0;
    std::uint64_t end_offset = 0;
    bool operator==(const SessionBufferInfo&) const = default;
};
QUARN_DESCRIBE(SessionBufferInfo, (session_id, start_offset, end_offset))

// client -> server: ask for raw output that lies before an offset. Answered by HistoryRawChunk.
struct FetchHistoryRaw {
    static constexpr MessageKind kind = MessageKind::FetchHistoryRaw;
    SessionId session_id;
    std::uint64_t before_offset = 0;
    std::uint32_t max_bytes = 0;
    bool operator==(const FetchHistoryRaw&) const = default;
};
QUARN_DESCRIBE(FetchHistoryRaw, (session_id, before_offset, max_bytes))

// client -> server: have the server write the session's raw history to a file on the server's machine.
// Answered by ExportSessionRawHistoryResult.
struct ExportSessionRawHistory {
    static constexpr MessageKind kind = MessageKind::ExportSessionRawHistory;
    SessionId session_id;
    bool operator==(const ExportSessionRawHistory&) const = default;
};
QUARN_DESCRIBE(ExportSessionRawHistory, (session_id))

// server -> client: the path of the file written, or the failure.
struct ExportSessionRawHistoryResult {
    static constexpr MessageKind kind = MessageKind::ExportSessionRawHistoryResult;
    SessionId session_id;
    std::optional<std::string> path;
    std::optional<std::string> error;
    bool operator==(const ExportSessionRawHistoryResult&) const = default;
};
QUARN_DESCRIBE(ExportSessionRawHistoryResult, (session_id, path, error))

// server -> client: one stretch of raw output before the requested offset.
struct HistoryRawChunk {
    static constexpr MessageKind kind = MessageKind::HistoryRawChunk;
    SessionId session_id;
    std::uint64_t start_offset = 0;
    std::uint64_t end_offset = 0;
    std::vector<std::uint8_t> data;
    bool operator==(const HistoryRawChunk&) const = default;
};
QUARN_DESCRIBE(HistoryRawChunk, (session_id, start_offset, end_offset, data))

// server -> client: terminal text that redraws the session's current screen; sent when a viewer attaches.
struct HistorySnapshot {
    static constexpr MessageKind kind = MessageKind::HistorySnapshot;
    SessionId session_id;
    std::uint64_t base_offset = 0;
    std::vector<std::uint8_t> data;
    bool operator==(const HistorySnapshot&) const = default;
};
QUARN_DESCRIBE(HistorySnapshot, (session_id, base_offset, data))

// server -> client: new output of the session, sent to every viewer of the session.
struct Output {
    static constexpr MessageKind kind = MessageKind::Output;
    SessionId session_id;
    std::uint64_t start_offset = 0;
    std::vector<std::uint8_t> data;
    bool operator==(const Output&) const = default;
};
QUARN_DESCRIBE(Output, (session_id, start_offset, data))

// client -> server: bytes for the session's terminal input. No answer.
struct Input {
    static constexpr MessageKind kind = MessageKind::Input;
    SessionId session_id;
    std::vector<std::uint8_t> data;
    std::optional<CursorFromEnd> cursor_from_end;
    bool operator==(const Input&) const = default;
};
QUARN_DESCRIBE(Input, (session_id, data, cursor_from_end))
QUARN_JSON_RECORD(Input, json::plain, json::null_absent("cursor_from_end"))

// client -> server: the viewer's new terminal size for the session. Answered by none on success.
struct Resize {
    static constexpr MessageKind kind = MessageKind::Resize;
    SessionId session_id;
    TerminalSize size;
    bool operator==(const Resize&) const = default;
};
QUARN_DESCRIBE(Resize, (session_id, size))

// client -> server: confirm a prompt in the session by writing a carriage return (byte 13) to its input.
// Answered by ConfirmSessionResult.
struct ConfirmSession {
    static constexpr MessageKind kind = MessageKind::ConfirmSession;
    SessionId session_id;
    bool operator==(const ConfirmSession&) const = default;
};
QUARN_DESCRIBE(ConfirmSession, (session_id))

// client -> server: type into the session the MCP set-up command for the AI coding tool named by its
// executable. Answered by SetupMcpAppResult.
struct SetupMcpApp {
    static constexpr MessageKind kind = MessageKind::SetupMcpApp;
    SessionId session_id;
    std::string executable;
    bool operator==(const SetupMcpApp&) const = default;
};
QUARN_DESCRIBE(SetupMcpApp, (session_id, executable))

// server -> client: outcome of `SetupMcpApp`.
struct SetupMcpAppResult {
    static constexpr MessageKind kind = MessageKind::SetupMcpAppResult;
    SessionId session_id;
    std::optional<std::string> error;
    bool operator==(const SetupMcpAppResult&) const = default;
};
QUARN_DESCRIBE(SetupMcpAppResult, (session_id, error))

// server -> client: outcome of `ConfirmSession`.
struct ConfirmSessionResult {
    static constexpr MessageKind kind = MessageKind::ConfirmSessionResult;
    SessionId session_id;
    std::optional<std::string> error;
    bool operator==(const ConfirmSessionResult&) const = default;
};
QUARN_DESCRIBE(ConfirmSessionResult, (session_id, error))

// client -> server: start streaming the session to this connection: the connection becomes a viewer of the
// session. Answered by HistorySnapshot, then SessionBufferInfo, then Output as the session writes.
struct StreamStart {
    static constexpr MessageKind kind = MessageKind::StreamStart;
    SessionId session_id;
    std::optional<TerminalSize> initial_size;
    bool operator==(const StreamStart&) const = default;
};
QUARN_DESCRIBE(StreamStart, (session_id, initial_size))

// client -> server: stop streaming the session to this connection. No answer.
struct StreamEnd {
    static constexpr MessageKind kind = MessageKind::StreamEnd;
    SessionId session_id;
    bool operator==(const StreamEnd&) const = default;
};
QUARN_DESCRIBE(StreamEnd, (session_id))

// server -> client: the session's viewer count after a viewer attached.
struct ViewerJoined {
    static constexpr MessageKind kind = MessageKind::ViewerJoined;
    SessionId session_id;
    std::uint32_t viewer_count = 0;
    bool operator==(const ViewerJoined&) const = default;
};
QUARN_DESCRIBE(ViewerJoined, (session_id, viewer_count))

// server -> client: the session's viewer count after a viewer left.
struct ViewerLeft {
    static constexpr MessageKind kind = MessageKind::ViewerLeft;
    SessionId session_id;
    std::uint32_t viewer_count = 0;
    bool operator==(const ViewerLeft&) const = default;
};
QUARN_DESCRIBE(ViewerLeft, (session_id, viewer_count))

// server -> client; server -> server over the relay: a session waits for the user (a confirmation or a
// selection).
struct TerminalAttentionRequired {
    static constexpr MessageKind kind = MessageKind::TerminalAttentionRequired;
    TerminalAttention attention;
    bool operator==(const TerminalAttentionRequired&) const = default;
};
QUARN_DESCRIBE(TerminalAttentionRequired, (attention))

// both; server -> server over the relay: a session no longer waits for the user; the application also sends
// it to its server.
struct TerminalAttentionResolved {
    static constexpr MessageKind kind = MessageKind::TerminalAttentionResolved;
    SessionId session_id;
    bool operator==(const TerminalAttentionResolved&) const = default;
};
QUARN_DESCRIBE(TerminalAttentionResolved, (session_id))

// server -> client; server -> server over the relay: a task running in a session has completed.
struct TerminalTaskCompleted {
    static constexpr MessageKind kind = MessageKind::TerminalTaskCompleted;
    TerminalCompletion completion;
    bool operator==(const TerminalTaskCompleted&) const = default;
};
QUARN_DESCRIBE(TerminalTaskCompleted, (completion))

}  // namespace quarn::core::protocol
