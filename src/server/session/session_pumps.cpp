// The road of output (reader thread -> output queue -> drain task -> emulator -> viewers) and the road of
// input (request -> transport writer), with the smaller operations that belong to them.

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>

#include "common/async/async.hpp"
#include "common/async/hand_over.hpp"
#include "common/async/spawn_blocking.hpp"
#include "common/async/task.hpp"
#include "common/async/timer.hpp"
#include "core/protocol/stream_messages.hpp"
#include "server/session/latency_probe.hpp"
#include "server/session/session_manager.hpp"

namespace quarn::server::session {

// What the blocking parse step hands back to the output road.
struct ParsedOutput {
    std::vector<Viewer> viewers;
    std::uint64_t start_offset = 0;
    std::optional<ObserverHandle> observer;
    std::optional<ObservedTerminalState> observed_state;
    bool working_path_changed = false;
    CompletedLines completed_lines;
    std::vector<common::async::UnboundedSender<SessionId>> output_watchers;
    std::string query_replies;
    std::optional<SessionIoWriter> reply_writer;
};

namespace {

// Output up to this size is parsed on the runtime worker that drains it.
constexpr std::size_t kInlineParseLimit = 4096;
// A read up to this size (an echo, a prompt) goes from the PTY reader straight to the session when
// nothing of it is queued; bulk output keeps the queue and its batching.
constexpr std::size_t kShortcutLimit = 512;
// Input up to this size (a key, an escape sequence) waits this long on the writing worker for its echo,
// which then needs no wake-up of the PTY reader thread.
constexpr std::size_t kEchoPullInputLimit = 64;
constexpr std::chrono::microseconds kEchoPullBudget{50};
// Output up to this size is written by the viewers' writers on the thread that parsed it.
constexpr std::size_t kHandOverOutputLimit = 1024;

std::string reply_preview(std::string_view replies) {
    std::string out;
    for (unsigned char c : replies.substr(0, 24)) {
        if (c == 0x1b) {
            out += "\\e";
        } else if (c >= 32 && c <= 126) {
            out += static_cast<char>(c);
        } else {
            static constexpr char kHex[] = "0123456789abcdef";
            out += "\\x";
            if (c >= 16) out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

// Runs the batch through the session's history, emulator and line collector, and takes what the rest of
// the road needs while the session is locked.
ParsedOutput parse_locked(Session& s, const Bytes& data) {
    ParsedOutput parsed;
    parsed.start_offset = s.raw_history.end_offset();
    s.raw_history.push(data);
    s.line_collector.before_process(s.terminal);
    s.terminal.process(std::span<const std::uint8_t>(data));
    parsed.working_path_changed = s.refresh_current_working_path();
    if (s.observer) {
        parsed.observer = s.observer;
        parsed.observed_state =
            ObservedTerminalState{std::string(s.prompt_path.line_text(s.terminal)), s.terminal.title()};
    }
    parsed.query_replies = s.terminal.take_replies();
    if (!parsed.query_replies.empty()) parsed.reply_writer = s.io.writer();
    parsed.completed_lines = s.line_collector.collect(s.terminal);
    s.remember_output_lines(parsed.completed_lines);
    parsed.viewers = s.viewers;
    parsed.output_watchers = s.output_watchers;
    return parsed;
}

// A small batch (an echo, a prompt) is parsed here when the session is free: the round trip to the
// blocking pool would cost more than the parse. Large batches and a busy session go there.
Async<Result<ParsedOutput>> parse_output(SessionId id, const SharedSession& session,
                                         std::shared_ptr<const Bytes> data) {
    if (data->size() <= kInlineParseLimit) {
        if (auto free_now = session->try_lock()) co_return parse_locked(**free_now, *data);
    }
    auto parse = [session, data, id, echo_pending = latency_probe::echo_ms_since_input(id).has_value()] {
        const auto wait_start = latency_probe::now();
        auto guard = session->lock_blocking();
        if (echo_pending) {
            const double waited = latency_probe::ms_since(wait_start);
            if (latency_probe::slow(latency_probe::kOutputSessionLock, id, waited)) {
                spdlog::trace(
                    "[latency] session lock contended before output processing stage={} session={} "
                    "lock_wait_ms={:.0f}",
                    latency_probe::kOutputSessionLock.name, id.short_string(), waited);
            }
        }
        return parse_locked(*guard, *data);
    };
    auto parsed = co_await common::async::spawn_blocking_expected(std::move(parse));
    if (!parsed) {
        co_return quarn::unexpected(
            SessionError::pty_error("output parse task failed: " + parsed.error().message));
    }
    co_return std::move(*parsed);
}

// Replies go back without waiting: a program that floods queries without reading its input must not
// hold up its own output (and so get its session closed). False when the PTY had no room for them: they
// are dropped.
bool write_query_replies(SessionId id, const ParsedOutput& parsed) {
    if (parsed.query_replies.empty()) return true;
    if (auto echo_ms = latency_probe::late_echo(latency_probe::kQueryReplyWritten, id)) {
        spdlog::trace(
            "[latency] device query reply written back to PTY late stage={} session={} echo_ms={} bytes={} "
            "preview={}",
            latency_probe::kQueryReplyWritten.name, id.short_string(), *echo_ms, parsed.query_replies.size(),
            reply_preview(parsed.query_replies));
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(parsed.query_replies.data());
    switch (parsed.reply_writer->try_write(std::span(bytes, parsed.query_replies.size()))) {
        case SessionIoWriter::TryWrite::Queued:
            return true;
        case SessionIoWriter::TryWrite::Full:
            return false;
        case SessionIoWriter::TryWrite::Closed:
            spdlog::debug("Session {} transport closed before its query replies were written",
                          id.short_string());
            return true;
    }
    return true;
}

void fan_out(SessionId id, ParsedOutput& parsed, const Bytes& data, latency_probe::TimePoint started) {
    {
        // A short output (an echo) is written by each idle viewer's writer on this thread once all are
        // queued: waking the writers elsewhere would cost a thread hand-off per keystroke. Bulk output
        // leaves the writers to their own turns, so that writing overlaps parsing the next batch.
        std::optional<common::async::HandOverScope> hand_over;
        if (data.size() <= kHandOverOutputLimit) hand_over.emplace();
        // One immutable copy of the batch for all viewers: each viewer's message shares it, and each
        // connection seals it straight from there.
        core::protocol::Message message = core::protocol::Output{id, parsed.start_offset, data};
        for (std::size_t i = 0; i < parsed.viewers.size(); ++i) {
            const bool last = i + 1 == parsed.viewers.size();
            if (!parsed.viewers[i].send(last ? std::move(message) : message.share())) {
                spdlog::warn("Session {} failed to enqueue output for a viewer bytes={}", id.short_string(),
                             data.size());
            }
        }
        latency_probe::hop(id, latency_probe::Hop::FannedOut);
    }
    if (auto echo_ms = latency_probe::late_echo(latency_probe::kOutputDispatched, id)) {
        spdlog::trace(
            "[latency] keystroke echo dispatched to viewers late stage={} session={} echo_ms={} bytes={} "
            "start_offset={} lock_held_ms={:.0f}",
            latency_probe::kOutputDispatched.name, id.short_string(), *echo_ms, data.size(),
            parsed.start_offset, latency_probe::ms_since(started));
    }
    if (latency_probe::echo_ms_since_input(id)) latency_probe::note_first_output(id);
}

// Only a session none of whose viewers keeps up is paced; a viewer whose queue has closed (overflowed,
// or its connection went) counts for nothing.
bool all_backlogged(const std::vector<Viewer>& viewers) {
    bool any = false;
    for (const auto& viewer : viewers) {
        if (viewer.backlogged()) {
            any = true;
        } else if (!viewer.is_closed()) {
            return false;
        }
    }
    return any;
}

// While no viewer keeps up (a slow link, a client busy for a moment), output waits for whichever
// catches up first, so that the program is paced by its fastest reader instead of every queue
// overflowing. A viewer that falls behind while another keeps up holds nobody: its queue grows to its
// bound, where its connection is closed (and the client attaches again).
Async<void> wait_for_backlogged_viewers(const std::vector<Viewer>& viewers, std::chrono::milliseconds limit) {
    if (!all_backlogged(viewers)) co_return;
    std::vector<Async<void>> caught_up;
    caught_up.reserve(viewers.size() + 1);
    for (const auto& viewer : viewers) {
        if (viewer.backlogged()) caught_up.push_back(viewer.backlog_cleared());
    }
    caught_up.push_back(common::async::sleep_for(limit));
    co_await common::async::select_first(std::move(caught_up));
}

// Takes every queued read into batches of up to 256 KiB and runs each through the session, in order;
// `queued` loses a batch's reads once its viewers have it.
Async<void> output_drain(std::weak_ptr<SessionManager> weak, SessionId id,
                         common::async::Receiver<Bytes> output,
                         std::shared_ptr<std::atomic<std::size_t>> queued) {
    for (;;) {
        auto first = co_await output.receive();
        if (!first) co_return;
        Bytes batch = std::move(*first);
        std::size_t chunks = 1;
        while (batch.size() < SessionManager::kOutputBatchLimit) {
            auto more = output.try_receive();
            if (!more) break;
            if (chunks == 1) batch.reserve(SessionManager::kOutputBatchLimit + kPtyReadSize);
            batch.insert(batch.end(), more->begin(), more->end());
            ++chunks;
        }
        latency_probe::hop(id, latency_probe::Hop::OutputDequeued);
        if (auto echo_ms = latency_probe::late_echo(latency_probe::kOutputDequeued, id)) {
            spdlog::trace(
                "[latency] keystroke echo dequeued late from PTY queue stage={} session={} echo_ms={} "
                "bytes={} chunks={}",
                latency_probe::kOutputDequeued.name, id.short_string(), *echo_ms, batch.size(), chunks);
        }
        auto manager = weak.lock();
        if (!manager) co_return;
        auto processed = co_await manager->process_session_output(id, std::move(batch));
        queued->fetch_sub(chunks, std::memory_order_release);
        if (!processed) {
            if (processed.error().kind == SessionError::Kind::SessionNotFound) co_return;
            spdlog::warn("Failed to process output for session {}; continuing output drain: {}",
                         id.short_string(), processed.error().message());
        }
    }
}

}  // namespace

Async<Result<void>> SessionManager::spawn_session_reader(SharedSession session, SessionId id) {
    auto [output, receiver] = common::async::make_channel<Bytes>(kOutputQueueCapacity);
    OutputShortcut shortcut;
    shortcut.queued = std::make_shared<std::atomic<std::size_t>>(0);
    shortcut.limit = kShortcutLimit;
    shortcut.take = [weak = weak_from_this(), weak_session = std::weak_ptr(session),
                     id](std::span<const std::uint8_t> bytes) {
        auto manager = weak.lock();
        auto shared = weak_session.lock();
        return manager && shared && manager->process_output_now(id, shared, bytes);
    };
    common::async::spawn(executor_, output_drain(weak_from_this(), id, std::move(receiver), shortcut.queued));
    auto guard = co_await session->lock();
    try {
        start_pumps(id, *guard, std::move(output), std::move(shortcut));
    } catch (const std::exception& error) {  // a thread that could not be started
        co_return quarn::unexpected(SessionError::pty_error(error.what()));
    }
    co_return Result<void>{};
}

void SessionManager::start_pumps(SessionId id, Session& session, common::async::Sender<Bytes> output,
                                 OutputShortcut shortcut) {
    const auto generation = session.io_generation;
    // Runs on the exit watcher and on the reader thread, which both wait until the report was handled; a
    // serial line's I/O thread runs it once when the line ends by itself, which closes the session.
    auto on_exit = [reports = exit_reports_, id, generation]() mutable {
        auto done = std::make_shared<std::promise<void>>();
        auto handled = done->get_future();
        if (!reports.send(ExitReport{id, generation, std::move(done)})) return;  // the manager is gone
        handled.wait();  // also ends when the runtime drops the report unhandled
    };
    session.io.spawn_reader(std::move(output), id.to_string(), std::move(on_exit), options_.reader,
                            std::move(shortcut));
}

void SessionManager::log_dropped_reply(SessionId id) {
    const auto count = dropped_replies_.fetch_add(1, std::memory_order_relaxed) + 1;
    if ((count & (count - 1)) == 0) {
        spdlog::warn(
            "Dropped {} terminal query replies (latest session {}): the program is not reading its input",
            count, id.short_string());
    }
}

Async<Result<void>> SessionManager::process_session_output(SessionId id, Bytes batch) {
    auto found = co_await get_session(id);
    if (!found) co_return quarn::unexpected(SessionError::session_not_found(id.to_string()));
    const auto started = latency_probe::now();
    auto data = std::make_shared<const Bytes>(std::move(batch));

    auto parsed = co_await parse_output(id, *found, data);
    if (!parsed) co_return quarn::unexpected(parsed.error());
    co_await wait_for_backlogged_viewers(parsed->viewers, options_.viewer_catch_up_wait);
    deliver_output(id, *parsed, data, started);
    co_return Result<void>{};
}

bool SessionManager::process_output_now(SessionId id, const SharedSession& session,
                                        std::span<const std::uint8_t> bytes) {
    const auto started = latency_probe::now();
    auto free_now = session->try_lock();
    // Viewers that are all backlogged are waited for on the output road, which this read must not pass.
    if (!free_now || all_backlogged((**free_now).viewers)) return false;
    auto data = std::make_shared<const Bytes>(bytes.begin(), bytes.end());
    auto parsed = parse_locked(**free_now, *data);
    free_now->unlock();
    deliver_output(id, parsed, data, started);
    return true;
}

// The parsed batch to the PTY (query replies), the viewers, the screen log, the observer and watchers.
void SessionManager::deliver_output(SessionId id, ParsedOutput& parsed,
                                    const std::shared_ptr<const Bytes>& data,
                                    std::chrono::steady_clock::time_point started) {
    latency_probe::hop(id, latency_probe::Hop::Parsed);
    if (!write_query_replies(id, parsed)) log_dropped_reply(id);
    fan_out(id, parsed, *data, started);

    if (!parsed.completed_lines.empty()) screen_log_.append(id, std::move(parsed.completed_lines.text));
    if (parsed.observer && parsed.observed_state) {
        parsed.observer->send(observer_command::Output{std::move(*parsed.observed_state), OutputTail(data)});
    }
    for (auto& watcher : parsed.output_watchers)
        (void)watcher.send(id);
    if (parsed.working_path_changed) {
        common::async::spawn(executor_,
                             [self = shared_from_this(), id] { return self->working_path_follow_up(id); });
    }
}

Async<void> SessionManager::working_path_follow_up(SessionId id) {
    if (auto listed = co_await broadcast_session_list(); !listed) {
        spdlog::warn("failed to broadcast session list after session CWD change session_id={} error={}",
                     id.short_string(), listed.error().message());
    }
    auto watcher = co_await fs_watcher_manager();
    if (!watcher) co_return;
    if (auto refreshed = co_await watcher->refresh_session_quick_commands(id); !refreshed) {
        spdlog::warn("failed to refresh quick commands after session CWD change session_id={} error={}",
                     id.short_string(), refreshed.error());
    }
    if (auto refreshed = co_await watcher->refresh_session_git_watch(id); !refreshed) {
        spdlog::warn("failed to refresh git watch after session CWD change session_id={} error={}",
                     id.short_string(), refreshed.error());
    }
}

Async<Result<void>> SessionManager::forward_input(SessionId id, std::vector<std::uint8_t> bytes) {
    auto session = co_await get_session(id);
    if (!session) co_return quarn::unexpected(SessionError::session_not_found(id.to_string()));
    const auto started = latency_probe::now();
    latency_probe::hop(id, latency_probe::Hop::Dispatched);
    const bool submitted_line = bytes.size() == 1 && bytes[0] == '\r';
    const bool ends_line = std::find_if(bytes.begin(), bytes.end(),
                                        [](std::uint8_t b) { return b == '\r' || b == '\n'; }) != bytes.end();

    // One hold of the session lock for everything input needs: it is the hottest lock of a keystroke.
    std::optional<ObserverHandle> observer;
    std::optional<std::string> line;
    std::uint64_t submitted = 0;
    std::optional<SessionIoWriter> writer;
    std::shared_ptr<PtyOutput> echo;
    {
        const auto wait_start = latency_probe::now();
        auto guard = co_await (*session)->lock();
        latency_probe::hop(id, latency_probe::Hop::SessionLocked);
        const double waited = latency_probe::ms_since(wait_start);
        if (latency_probe::slow(latency_probe::kInputSessionLock, id, waited)) {
            spdlog::trace(
                "[latency] session lock contended for input stage={} session={} lock_wait_ms={:.0f}",
                latency_probe::kInputSessionLock.name, id.short_string(), waited);
        }
        observer = guard->observer;
        if (observer && submitted_line) line = guard->terminal.current_line_text();
        if (ends_line) {
            ++guard->submitted_lines;
            guard->output_at_last_submit = guard->raw_history.end_offset();
        }
        submitted = guard->submitted_lines;
        auto flushed = flush_pending_resize_for_session(*guard);
        if (!flushed) co_return quarn::unexpected(flushed.error());
        writer = guard->io.writer();
        if (bytes.size() <= kEchoPullInputLimit) echo = guard->io.pty_output();
    }
    if (observer)
        observer->send(observer_command::Input{std::move(line), submitted_line, ends_line, submitted});
    latency_probe::stamp_input(id);
    // The echo is claimed before the key goes out, so that the PTY reader thread, woken by it too,
    // leaves it to this thread.
    std::unique_lock<std::mutex> claim;
    if (echo) claim = claim_pty_echo(*echo);
    auto written = writer->write_now(std::span<const std::uint8_t>(bytes));
    if (!written) co_return quarn::unexpected(written.error());
    latency_probe::hop(id, latency_probe::Hop::PtyWritten);
    const double total = latency_probe::ms_since(started);
    if (latency_probe::slow(latency_probe::kInputPtyWritten, id, total)) {
        spdlog::trace("[latency] input path to PTY was slow stage={} session={} bytes={} total_ms={:.0f}",
                      latency_probe::kInputPtyWritten.name, id.short_string(), bytes.size(), total);
    }
    if (echo) pull_pty_echo(*echo, claim, kEchoPullBudget);
    co_return Result<void>{};
}

Async<Result<std::uint32_t>> SessionManager::remove_viewer(SessionId id, Viewer viewer) {
    auto session = co_await get_session(id);
    if (!session) co_return quarn::unexpected(SessionError::session_not_found(id.to_string()));
    std::optional<std::uint64_t> generation;
    std::size_t left = 0;
    {
        auto guard = co_await (*session)->lock();
        std::erase_if(guard->viewers, [&](const Viewer& v) { return same_viewer(v, viewer); });
        std::erase_if(guard->viewer_sizes,
                      [&](const auto& entry) { return same_viewer(entry.first, viewer); });
        left = guard->viewers.size();
        spdlog::info("Removed viewer from session {} ({} viewers)", id.short_string(), left);
        if (!guard->viewer_sizes.empty()) {
            const auto size = guard->viewer_sizes.back().second;
            generation = guard->defer_resize(size.rows, size.cols);
        }
    }
    if (generation) spawn_deferred_resize_task(id, *session, *generation);
    if (left == 0) co_await clear_active_ai_conversation(id);
    auto listed = co_await broadcast_session_list();
    if (!listed) co_return quarn::unexpected(listed.error());
    co_return static_cast<std::uint32_t>(left);
}

Async<Result<void>> SessionManager::clear_session_screen(SessionId id) {
    auto session = co_await get_session(id);
    if (!session) co_return quarn::unexpected(SessionError::session_not_found(id.to_string()));
    auto guard = co_await (*session)->lock();
    if (!guard->is_uart()) {
        co_return quarn::unexpected(
            SessionError::unsupported("screen clearing is only supported for UART sessions"));
    }
    guard->raw_history.clear();
    guard->terminal = guard->fresh_terminal();
    guard->recent_output_lines.clear();
    guard->line_collector.reset();
    co_return Result<void>{};
}

Async<Result<void>> SessionManager::set_session_encoding(SessionId id, std::string encoding) {
    std::string name;
    {
        std::string_view text = encoding;
        while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
            text.remove_prefix(1);
        while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
            text.remove_suffix(1);
        for (char c : text)
            name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (name.empty())
        co_return quarn::unexpected(SessionError::unsupported("terminal encoding cannot be empty"));
    auto session = co_await get_session(id);
    if (!session) co_return quarn::unexpected(SessionError::session_not_found(id.to_string()));
    {
        auto guard = co_await (*session)->lock();
        if (!guard->is_uart()) {
            co_return quarn::unexpected(
                SessionError::unsupported("encoding can only be changed for UART sessions"));
        }
        auto fresh = guard->fresh_terminal(name);
        fresh.process(std::span<const std::uint8_t>(guard->raw_history.snapshot()));
        fresh.set_dirty(true);
        guard->terminal = std::move(fresh);
        guard->encoding = name;
        guard->line_collector.reset();
        guard->line_collector.skip_existing(guard->terminal);
    }
    auto listed = co_await broadcast_session_list();
    if (!listed) co_return quarn::unexpected(listed.error());
    co_return Result<void>{};
}

std::tuple<std::uint32_t, std::uint32_t, std::string> extract_line_window(std::string_view text,
                                                                          std::uint32_t first,
                                                                          std::uint32_t last) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    if (lines.empty()) return {0, 0, std::string()};
    const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(lines.size(), UINT32_MAX));
    const std::uint32_t g = std::min(n, std::max<std::uint32_t>(first, 1));
    const std::uint32_t from = g > 100 ? g - 100 : 1;
    const std::uint32_t wanted_last = std::max(last, g);
    const std::uint32_t to = std::min(n, wanted_last > UINT32_MAX - 100 ? UINT32_MAX : wanted_last + 100);
    std::string out;
    for (std::uint32_t i = from; i <= to; ++i) {
        out += std::to_string(i);
        out += ": ";
        out += lines[i - 1];
        out += '\n';
    }
    return {from, to, out};
}

}  // namespace quarn::server::session
