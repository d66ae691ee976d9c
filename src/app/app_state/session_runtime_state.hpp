#pragma once
// The application's side of one session's output stream: the client-side terminal, the raw bytes it
// was built from (the newest 1 MiB), output that cannot be applied yet (ahead of a gap, on hold, or
// during a rebuild), the view's scroll position and the bookkeeping for paging in older history.
//
// Output is addressed by absolute stream offsets and applied exactly once, in offset order, whatever
// order, overlap or repetition it arrives in. UI thread only, except the terminal (behind its lock)
// and the rebuild generation (an atomic shared with rebuild workers).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "app/app_state/helpers.hpp"
#include "common/async/channel.hpp"
#include "core/expected.hpp"
#include "core/protocol/message.hpp"
#include "core/records/terminal_size.hpp"

namespace quarn::app::app_state {

// What a session's parse worker takes, in order: output to parse, or a look at the terminal once
// everything sent before it is parsed.
using TerminalLook = std::function<void(const emulator::Terminal&)>;
using ParseWork = std::variant<std::vector<std::uint8_t>, TerminalLook>;

// Sends one message to the server; empty when there is no live connection.
using MessageSend = std::function<expected<void, std::string>(core::protocol::Message)>;

// The newest bytes of a stream, appended at the back and dropped from the front.
class RawHistory {
public:
    std::size_t size() const { return data_.size() - start_; }
    bool empty() const { return size() == 0; }
    std::span<const std::uint8_t> bytes() const { return std::span(data_).subspan(start_); }
    void append(std::span<const std::uint8_t> bytes);
    void prepend(std::span<const std::uint8_t> bytes);
    void drop_front(std::size_t n);
    void assign(std::span<const std::uint8_t> bytes);
    void clear();
    // Bytes reserved, for memory reports.
    std::size_t capacity() const { return data_.capacity(); }

private:
    std::vector<std::uint8_t> data_;
    std::size_t start_ = 0;  // bytes before it were dropped
};

struct PendingChunk {
    std::uint64_t offset = 0;
    std::vector<std::uint8_t> bytes;
    std::uint64_t end() const { return offset + bytes.size(); }
};

struct ApplyResult {
    bool applied = false;
    bool title_changed = false;
};

class SessionRuntimeState {
public:
    // Newest raw output kept per session.
    static constexpr std::size_t kRawHistoryLimit = 1048576;
    // Largest page of older history asked for at once.
    static constexpr std::uint32_t kHistoryPageBytes = 262144;
    // Output queued beyond this is refused: the stream has to be restarted.
    static constexpr std::size_t kPendingOutputLimit = 8 * 1048576;
    // Keystrokes and pastes held while the stream is not up; more than this is refused.
    static constexpr std::size_t kPendingInputLimit = 1048576;

    static SessionRuntimeState new_with_encoding(std::uint16_t rows, std::uint16_t cols,
                                                 std::optional<std::string> terminal_type,
                                                 std::optional<std::string> encoding);

    SessionRuntimeState(SessionRuntimeState&&) noexcept = default;
    SessionRuntimeState& operator=(SessionRuntimeState&&) noexcept = default;

    // ---- fields ------------------------------------------------------------------------------------
    std::optional<std::uint64_t> pending_top_line;
    std::string terminal_type = "xterm";
    RawHistory raw_history;  // raw_start .. next_offset
    std::vector<PendingChunk> pending_output;
    std::vector<std::uint8_t> pending_input;  // typed before the stream was up, sent once it is
    std::optional<std::string> encoding;
    std::optional<std::pair<std::uint64_t, std::vector<std::uint8_t>>> snapshot;  // base offset, bytes
    std::optional<std::chrono::steady_clock::time_point> rebuild_started_at;
    SharedTerminal terminal;
    std::shared_ptr<std::atomic<std::uint64_t>> rebuild_generation_shared =
        std::make_shared<std::atomic<std::uint64_t>>(0);
    std::optional<common::async::UnboundedSender<ParseWork>> parse_worker;
    // Items sent to the parse worker (this one or an earlier one) and not yet applied. While there are
    // none, small output is parsed in place: the view sees it in the same turn, without two hops
    // through the worker.
    std::shared_ptr<std::atomic<std::size_t>> parse_backlog = std::make_shared<std::atomic<std::size_t>>(0);
    static constexpr std::size_t kInlineParseLimit = 4096;
    std::uint64_t loaded_lines = 0;
    std::uint64_t history_floor = 0;
    std::uint64_t highest_offset = 0;
    std::uint64_t raw_start = 0;
    std::uint64_t next_offset = 0;
    std::uint64_t scroll_offset = 0;
    std::uint64_t rebuild_generation = 0;
    std::uint64_t held_chunks = 0;
    std::uint64_t held_bytes = 0;
    std::uint64_t early_chunks = 0;
    std::uint64_t early_bytes = 0;
    std::optional<core::TerminalSize> measured_size;
    bool mouse_input_enabled = true;
    bool history_request_in_flight = false;
    bool output_on_hold = false;
    bool rebuild_in_progress = false;
    bool holding_input = false;  // a stream is starting: input waits for its connection

    // ---- the terminal ------------------------------------------------------------------------------
    common::async::ReadGuard<emulator::Terminal> terminal_read() const { return terminal->read_blocking(); }
    common::async::WriteGuard<emulator::Terminal> terminal_write() const {
        return terminal->write_blocking();
    }

    // Runs `look` on the terminal once all output applied so far is parsed: on the parse worker, or
    // here when there is none.
    void after_parsed(TerminalLook look);

    // ---- derived quantities (each reads the terminal under its read lock) --------------------------
    std::uint64_t visible_rows() const;
    // The alternate screen's lines while it is shown, else scrollback plus screen.
    std::uint64_t loaded_total_lines() const;
    std::uint64_t max_scroll_offset() const;
    std::uint64_t viewport_start_line(std::uint64_t offset) const;
    // One screen of history assumed above what is loaded while the server holds older output.
    std::uint64_t hidden_history_line_estimate() const;
    std::uint64_t absolute_viewport_start_line() const;
    std::uint64_t max_absolute_viewport_start_line() const;
    std::uint64_t clamp_scroll_offset();

    // ---- output ------------------------------------------------------------------------------------
    // Applies the part of the chunk at or beyond next_offset; not applied during a rebuild or when the
    // chunk starts beyond next_offset (a gap).
    ApplyResult try_apply_output_data(std::uint64_t offset, std::span<const std::uint8_t> bytes);
    // Queues a chunk (merged into the last one when it continues or overlaps it). False, with nothing
    // queued, when the queue would grow past kPendingOutputLimit.
    [[nodiscard]] bool enqueue_pending_output(std::uint64_t offset, std::vector<std::uint8_t> bytes);
    // Applies what the queue makes contiguous; true when the title changed.
    bool flush_pending_output();
    std::size_t pending_output_bytes() const { return pending_bytes_; }
    void trim_raw_history_to_limit();

    // ---- history and scrolling ---------------------------------------------------------------------
    // Asks the server for the page before raw_start, unless one is in flight or nothing older exists.
    void request_older_history(const core::SessionId& session, const MessageSend& send);
    // Scrolls so that absolute `line` is at the top; fetches older history while it lies above what
    // is loaded.
    void scroll_to_absolute_top_line(const core::SessionId& session, const MessageSend& send,
                                     std::uint64_t line);

    // Resets for a (re)subscription: fresh terminal of the same size, type and encoding; offsets,
    // history, queue and snapshot emptied; output on hold. Keeps the parse worker, the rebuild
    // generation, the mouse switch, the type and the encoding.
    void prepare_for_stream_start();
    // Starts the screen afresh for a cleared serial line: a new terminal of the same size, type,
    // encoding and interactive modes; history, queued output, scroll position and counters dropped;
    // a rebuild in flight is abandoned. The stream goes on at the same offset.
    void restart_screen();

private:
    SessionRuntimeState() = default;
    struct Lines {
        std::uint64_t rows = 0;
        std::uint64_t total = 0;
        bool scrollback_full = false;  // older lines would be trimmed as they arrive
    };
    Lines lines() const;
    std::uint64_t hidden_estimate(const Lines& l) const;

    std::size_t pending_bytes_ = 0;
};

// Lines of a terminal as the view counts them.
std::uint64_t loaded_total_lines_of(const emulator::Terminal& terminal);

}  // namespace quarn::app::app_state
