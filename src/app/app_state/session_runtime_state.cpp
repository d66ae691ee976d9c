#include "app/app_state/session_runtime_state.hpp"

#include <algorithm>
#include <limits>

#include "core/protocol/messages.hpp"

namespace quarn::app::app_state {

// ---- RawHistory ------------------------------------------------------------------------------------

void RawHistory::append(std::span<const std::uint8_t> bytes) {
    // Compact before growing once the dropped front outweighs what is kept.
    if (start_ > 0 && start_ >= size() && data_.size() + bytes.size() > data_.capacity()) {
        data_.erase(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(start_));
        start_ = 0;
    }
    data_.insert(data_.end(), bytes.begin(), bytes.end());
}

void RawHistory::prepend(std::span<const std::uint8_t> bytes) {
    std::vector<std::uint8_t> joined;
    joined.reserve(bytes.size() + size());
    joined.insert(joined.end(), bytes.begin(), bytes.end());
    joined.insert(joined.end(), data_.begin() + static_cast<std::ptrdiff_t>(start_), data_.end());
    data_ = std::move(joined);
    start_ = 0;
}

void RawHistory::drop_front(std::size_t n) {
    start_ += std::min(n, size());
    if (start_ == data_.size()) clear();
}

void RawHistory::assign(std::span<const std::uint8_t> bytes) {
    data_.assign(bytes.begin(), bytes.end());
    start_ = 0;
}

void RawHistory::clear() {
    data_.clear();
    start_ = 0;
}

// ---- SessionRuntimeState ---------------------------------------------------------------------------

std::uint64_t loaded_total_lines_of(const emulator::Terminal& terminal) {
    return terminal.line_count();
}

SessionRuntimeState SessionRuntimeState::new_with_encoding(std::uint16_t rows, std::uint16_t cols,
                                                           std::optional<std::string> terminal_type,
                                                           std::optional<std::string> encoding) {
    SessionRuntimeState state;
    state.terminal_type = terminal_type.value_or("xterm");
    state.encoding = std::move(encoding);
    state.terminal = share_terminal(new_client_terminal(rows, cols, state.terminal_type, state.encoding));
    return state;
}

SessionRuntimeState::Lines SessionRuntimeState::lines() const {
    auto t = terminal_read();
    return {t->rows(), loaded_total_lines_of(*t), t->scrollback_logical_lines() >= t->scrollback_limit()};
}

std::uint64_t SessionRuntimeState::hidden_estimate(const Lines& l) const {
    // History the emulator's scrollback cannot hold is not worth loading.
    if (history_floor >= raw_start || l.scrollback_full) return 0;
    return std::max<std::uint64_t>(l.rows, 1);
}

std::uint64_t SessionRuntimeState::visible_rows() const {
    return lines().rows;
}

std::uint64_t SessionRuntimeState::loaded_total_lines() const {
    return lines().total;
}

std::uint64_t SessionRuntimeState::max_scroll_offset() const {
    auto l = lines();
    return l.total > l.rows ? l.total - l.rows : 0;
}

std::uint64_t SessionRuntimeState::viewport_start_line(std::uint64_t offset) const {
    auto l = lines();
    const std::uint64_t below = offset + l.rows;
    return l.total > below ? l.total - below : 0;
}

std::uint64_t SessionRuntimeState::hidden_history_line_estimate() const {
    return hidden_estimate(lines());
}

std::uint64_t SessionRuntimeState::absolute_viewport_start_line() const {
    return hidden_history_line_estimate() + viewport_start_line(scroll_offset);
}

std::uint64_t SessionRuntimeState::max_absolute_viewport_start_line() const {
    auto l = lines();
    const std::uint64_t all = l.total + hidden_estimate(l);
    return all > l.rows ? all - l.rows : 0;
}

std::uint64_t SessionRuntimeState::clamp_scroll_offset() {
    const std::uint64_t max = max_scroll_offset();
    scroll_offset = std::min(scroll_offset, max);
    return max;
}

void SessionRuntimeState::trim_raw_history_to_limit() {
    if (raw_history.size() <= kRawHistoryLimit) return;
    const std::uint64_t excess = raw_history.size() - kRawHistoryLimit;
    raw_history.drop_front(excess);
    raw_start = raw_start > std::numeric_limits<std::uint64_t>::max() - excess
                    ? std::numeric_limits<std::uint64_t>::max()
                    : raw_start + excess;
}

ApplyResult SessionRuntimeState::try_apply_output_data(std::uint64_t offset,
                                                       std::span<const std::uint8_t> bytes) {
    if (rebuild_in_progress) {
        ++held_chunks;
        held_bytes += bytes.size();
        return {};
    }
    if (raw_history.empty() && raw_start == next_offset) {
        raw_start = offset;  // the first chunk defines the stream's base
        next_offset = offset;
    }
    if (next_offset < offset) {
        ++early_chunks;
        early_bytes += bytes.size();
        return {};
    }
    if (next_offset - offset >= bytes.size()) return {true, false};  // every byte is known already

    auto fresh = bytes.subspan(next_offset - offset);
    raw_history.append(fresh);
    next_offset += fresh.size();
    trim_raw_history_to_limit();
    highest_offset = std::max(highest_offset, next_offset);

    if (parse_worker &&
        (fresh.size() > kInlineParseLimit || parse_backlog->load(std::memory_order_acquire) != 0)) {
        parse_backlog->fetch_add(1, std::memory_order_relaxed);
        if (parse_worker->send(ParseWork(std::vector<std::uint8_t>(fresh.begin(), fresh.end()))))
            return {true, false};
        parse_backlog->fetch_sub(1, std::memory_order_relaxed);
        parse_worker.reset();  // the worker is gone: process here
    }

    bool title_changed = false;
    std::uint64_t before = 0;
    std::uint64_t after = 0;
    {
        auto t = terminal_write();
        before = loaded_total_lines_of(*t);
        const std::string old_title = t->title();
        t->process(fresh);
        title_changed = t->title() != old_title;
        t->set_dirty(true);
        after = loaded_total_lines_of(*t);
    }
    loaded_lines = after;
    if (scroll_offset != 0 && after > before) scroll_offset += after - before;  // stay on the same content
    clamp_scroll_offset();
    return {true, title_changed};
}

void SessionRuntimeState::after_parsed(TerminalLook look) {
    if (parse_worker && parse_backlog->load(std::memory_order_acquire) != 0) {
        parse_backlog->fetch_add(1, std::memory_order_relaxed);
        if (parse_worker->send(ParseWork(look))) return;
        parse_backlog->fetch_sub(1, std::memory_order_relaxed);
        parse_worker.reset();
    }
    look(*terminal_read());
}

bool SessionRuntimeState::enqueue_pending_output(std::uint64_t offset, std::vector<std::uint8_t> bytes) {
    if (!pending_output.empty()) {
        PendingChunk& last = pending_output.back();
        const std::uint64_t end = last.end();
        if (last.offset <= offset && offset <= end) {
            if (end - offset >= bytes.size()) return true;  // wholly contained
            const std::size_t skip = end - offset;
            if (pending_bytes_ + (bytes.size() - skip) > kPendingOutputLimit) return false;
            last.bytes.insert(last.bytes.end(), bytes.begin() + static_cast<std::ptrdiff_t>(skip),
                              bytes.end());
            pending_bytes_ += bytes.size() - skip;
            return true;
        }
    }
    if (pending_bytes_ + bytes.size() > kPendingOutputLimit) return false;
    pending_bytes_ += bytes.size();
    pending_output.push_back({offset, std::move(bytes)});
    return true;
}

bool SessionRuntimeState::flush_pending_output() {
    bool title_changed = false;
    while (true) {
        if (pending_output.size() > 1) {
            std::stable_sort(
                pending_output.begin(), pending_output.end(),
                [](const PendingChunk& a, const PendingChunk& b) { return a.offset < b.offset; });
        }
        std::vector<PendingChunk> queue = std::move(pending_output);
        pending_output.clear();
        pending_bytes_ = 0;
        if (output_on_hold) {
            for (auto& chunk : queue)
                pending_bytes_ += chunk.bytes.size();
            pending_output = std::move(queue);
            return title_changed;
        }
        // Merge into maximal contiguous runs.
        std::vector<PendingChunk> runs;
        for (auto& chunk : queue) {
            if (runs.empty() || runs.back().end() < chunk.offset) {
                runs.push_back(std::move(chunk));
                continue;
            }
            PendingChunk& run = runs.back();
            const std::uint64_t end = run.end();
            if (end - chunk.offset < chunk.bytes.size()) {
                run.bytes.insert(run.bytes.end(),
                                 chunk.bytes.begin() + static_cast<std::ptrdiff_t>(end - chunk.offset),
                                 chunk.bytes.end());
            }
        }
        bool progress = false;
        for (auto& run : runs) {
            ApplyResult r = try_apply_output_data(run.offset, run.bytes);
            if (r.applied) {
                progress = true;
                title_changed = title_changed || r.title_changed;
            } else {
                pending_bytes_ += run.bytes.size();
                pending_output.push_back(std::move(run));
            }
        }
        if (!progress) return title_changed;
    }
}

void SessionRuntimeState::request_older_history(const core::SessionId& session, const MessageSend& send) {
    if (history_request_in_flight || !send || hidden_history_line_estimate() == 0) return;
    history_request_in_flight = true;
    auto sent = send(core::protocol::FetchHistoryRaw{session, raw_start, kHistoryPageBytes});
    // A request that never left will never be answered: allow the next one.
    if (!sent) history_request_in_flight = false;
}

void SessionRuntimeState::scroll_to_absolute_top_line(const core::SessionId& session, const MessageSend& send,
                                                      std::uint64_t line) {
    const std::uint64_t target = std::min(line, max_absolute_viewport_start_line());
    pending_top_line = target;
    const std::uint64_t hidden = hidden_history_line_estimate();
    const std::uint64_t maxoff = max_scroll_offset();
    if (target < hidden) {
        scroll_offset = maxoff;
    } else {
        std::uint64_t relative = maxoff;
        if (target <= maxoff + hidden) {
            relative = target - hidden;
            pending_top_line.reset();
        }
        scroll_offset = maxoff > relative ? maxoff - relative : 0;
        clamp_scroll_offset();
        if (!pending_top_line) return;
    }
    if (pending_top_line && !history_request_in_flight) request_older_history(session, send);
}

void SessionRuntimeState::prepare_for_stream_start() {
    rebuild_in_progress = false;
    {
        std::uint16_t rows = 24;
        std::uint16_t cols = 80;
        {
            auto t = terminal_read();
            rows = t->rows();
            cols = t->cols();
        }
        terminal = share_terminal(new_client_terminal(rows, cols, terminal_type, encoding));
    }
    loaded_lines = 0;
    history_floor = 0;
    highest_offset = 0;
    raw_start = 0;
    next_offset = 0;
    scroll_offset = 0;
    raw_history.clear();
    snapshot.reset();
    pending_output.clear();
    pending_bytes_ = 0;
    history_request_in_flight = false;
    output_on_hold = true;
    holding_input = true;
    pending_top_line.reset();
    measured_size.reset();
    rebuild_started_at.reset();
    held_chunks = held_bytes = early_chunks = early_bytes = 0;
}

void SessionRuntimeState::restart_screen() {
    emulator::InteractiveModes modes;
    std::uint16_t rows = 24;
    std::uint16_t cols = 80;
    {
        auto t = terminal_read();
        modes = t->interactive_modes();
        rows = t->rows();
        cols = t->cols();
    }
    auto fresh = new_client_terminal(rows, cols, terminal_type, encoding);
    restore_interactive_modes(fresh, modes);
    terminal = share_terminal(std::move(fresh));
    rebuild_generation_shared->store(++rebuild_generation);
    rebuild_in_progress = false;
    rebuild_started_at.reset();
    raw_history.clear();
    raw_start = history_floor = next_offset;
    loaded_lines = 0;
    scroll_offset = 0;
    pending_top_line.reset();
    snapshot.reset();
    pending_output.clear();
    pending_bytes_ = 0;
    held_chunks = held_bytes = early_chunks = early_bytes = 0;
}

}  // namespace quarn::app::app_state
