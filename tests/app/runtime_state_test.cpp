/*
 * Checks how a session's output is assembled from chunks that carry stream offsets, and how
 * scrolling asks for older history. A chunk that continues the stream is applied; one beyond a
 * gap, or arriving during a hold, is queued until a flush finds it can follow on. raw_start and
 * next_offset bound the raw bytes kept, and many tests check them alongside the terminal. The
 * scroll tests feed real lines and then set offsets by hand to act as if the server held more. The
 * last test compares disordered delivery of a recorded stream with feeding it in one piece.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <random>

#include "app/app_state/session_runtime_state.hpp"
#include "core/protocol/messages.hpp"

namespace quarn::app::app_state {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The byte at stream offset `o` of every stream in these tests, so overlapping chunks agree.
Bytes stream_bytes(std::uint64_t from, std::uint64_t to) {
    // The range is half open and the letters repeat after 26: from 24 to 28 gives y, z, a, b.
    Bytes out;
    for (std::uint64_t o = from; o < to; ++o)
        out.push_back(static_cast<std::uint8_t>('a' + o % 26));
    return out;
}

SessionRuntimeState make_runtime(std::uint16_t rows = 24, std::uint16_t cols = 80) {
    return SessionRuntimeState::new_with_encoding(rows, cols, std::nullopt, std::nullopt);
}

// What the application of an Output message does with a chunk.
void deliver(SessionRuntimeState& rt, std::uint64_t offset, Bytes bytes) {
    // On hold, the chunk goes straight to the queue without being offered to the terminal. The
    // ASSERT macros need a function returning void, and a failure in here leaves this helper, not
    // the calling test.
    if (rt.output_on_hold) {
        ASSERT_TRUE(rt.enqueue_pending_output(offset, std::move(bytes)));
        return;
    }
    // The bytes are passed without a move, because a refused chunk still has to be queued below.
    auto result = rt.try_apply_output_data(offset, bytes);
    if (!result.applied) {
        ASSERT_TRUE(rt.enqueue_pending_output(offset, std::move(bytes)));
        return;
    }
    // The chunk just applied may have closed the gap in front of queued ones, so they get their
    // turn now.
    rt.flush_pending_output();
}

Bytes raw(const SessionRuntimeState& rt) {
    auto b = rt.raw_history.bytes();
    return Bytes(b.begin(), b.end());
}

// One step of a table row. A Flush ignores the range, which is why both offsets default to 0.
struct Op {
    enum Kind { Apply, Enqueue, Flush } kind;
    std::uint64_t from = 0;
    std::uint64_t to = 0;
};

TEST(SessionRuntime, ApplyQueueAndFlushInOffsetOrder) {
    struct Case {
        const char* name;
        std::vector<Op> ops;
        std::uint64_t raw_start;
        std::uint64_t next_offset;
        std::size_t pending;
        std::uint64_t early_chunks;
    };
    // Each row lists the steps and the expected end state. In the overlap row, 100 to 120 is held
    // when 100 to 150 arrives, so 120 to 150 is appended. The gap row offers the chunk at 200 to
    // Apply and then to Enqueue, and expects it to count as early once.
    const Case cases[] = {
        {"first chunk defines the base", {{Op::Apply, 5000, 5010}}, 5000, 5010, 0, 0},
        {"overlap appends only the new part", {{Op::Apply, 100, 120}, {Op::Apply, 100, 150}}, 100, 150, 0, 0},
        {"a duplicate changes nothing", {{Op::Apply, 0, 50}, {Op::Apply, 10, 40}}, 0, 50, 0, 0},
        {"a gap waits for its bytes",
         {{Op::Apply, 100, 150}, {Op::Apply, 200, 250}, {Op::Enqueue, 200, 250}},
         100,
         150,
         1,
         1},
        {"the missing bytes release the queue",
         {{Op::Apply, 100, 150}, {Op::Enqueue, 200, 250}, {Op::Apply, 150, 200}, {Op::Flush}},
         100,
         250,
         0,
         0},
        {"unsorted queue merges into one run",
         {{Op::Apply, 90, 100},
          {Op::Enqueue, 300, 310},
          {Op::Enqueue, 100, 200},
          {Op::Enqueue, 200, 300},
          {Op::Flush}},
         90,
         310,
         0,
         0},
        {"a run that overlaps what is applied is trimmed",
         {{Op::Apply, 0, 100}, {Op::Enqueue, 95, 105}, {Op::Flush}},
         0,
         105,
         0,
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto rt = make_runtime();
        for (const auto& op : c.ops) {
            if (op.kind == Op::Apply) {
                // The result is ignored on purpose: some rows offer a chunk that must be refused,
                // and the state checked below shows whether it was.
                rt.try_apply_output_data(op.from, stream_bytes(op.from, op.to));
            } else if (op.kind == Op::Enqueue) {
                ASSERT_TRUE(rt.enqueue_pending_output(op.from, stream_bytes(op.from, op.to)));
            } else {
                rt.flush_pending_output();
            }
        }
        EXPECT_EQ(rt.raw_start, c.raw_start);
        EXPECT_EQ(rt.next_offset, c.next_offset);
        EXPECT_EQ(rt.pending_output.size(), c.pending);
        EXPECT_EQ(rt.early_chunks, c.early_chunks);
        // Comparing every byte between the two offsets shows that none was lost, doubled or put in
        // the wrong order.
        EXPECT_EQ(raw(rt), stream_bytes(c.raw_start, c.next_offset));
        // Queued bytes do not raise this value: in the gap row it stays at 150 although bytes up
        // to 250 have arrived.
        EXPECT_EQ(rt.highest_offset, c.next_offset);
    }
}

TEST(SessionRuntime, EnqueueMergesIntoTheLastChunk) {
    auto rt = make_runtime();
    rt.output_on_hold = true;
    ASSERT_TRUE(rt.enqueue_pending_output(100, stream_bytes(100, 110)));
    ASSERT_TRUE(rt.enqueue_pending_output(105, stream_bytes(105, 115)));  // appends 110..114 only
    ASSERT_TRUE(rt.enqueue_pending_output(102, stream_bytes(102, 108)));  // wholly contained
    ASSERT_TRUE(rt.enqueue_pending_output(115, stream_bytes(115, 120)));  // right at the end
    // The pieces join into one run: 100 to 110, then 110 to 115 from the overlapping chunk,
    // nothing from the contained one, then 115 to 120. That makes 20 bytes from offset 100.
    ASSERT_EQ(rt.pending_output.size(), 1u);
    EXPECT_EQ(rt.pending_output[0].offset, 100u);
    EXPECT_EQ(rt.pending_output[0].bytes, stream_bytes(100, 120));
    EXPECT_EQ(rt.pending_output_bytes(), 20u);

    // On hold nothing is applied, not even output that continues next_offset exactly.
    rt.flush_pending_output();
    EXPECT_EQ(rt.next_offset, 0u);
    EXPECT_EQ(rt.pending_output.size(), 1u);
    rt.output_on_hold = false;
    rt.flush_pending_output();
    // Nothing had been applied before, so the queued run sets the base at 100 and the stream then
    // ends at 120.
    EXPECT_EQ(rt.next_offset, 120u);
    EXPECT_EQ(rt.pending_output_bytes(), 0u);
}

TEST(SessionRuntime, RebuildHoldsOutputBack) {
    auto rt = make_runtime();
    rt.try_apply_output_data(0, stream_bytes(0, 10));
    rt.rebuild_in_progress = true;
    // Offset 10 is exactly where the stream continues, so the refusal can be due to the rebuild
    // alone.
    auto r = rt.try_apply_output_data(10, stream_bytes(10, 20));
    EXPECT_FALSE(r.applied);
    EXPECT_EQ(rt.held_chunks, 1u);
    EXPECT_EQ(rt.held_bytes, 10u);
    // The position does not move for a refused chunk, so the caller can queue it and have it
    // applied later.
    EXPECT_EQ(rt.next_offset, 10u);
}

TEST(SessionRuntime, RawHistoryKeepsTheNewestMebibyte) {
    auto rt = make_runtime();
    rt.try_apply_output_data(0, Bytes(SessionRuntimeState::kRawHistoryLimit, 'x'));
    EXPECT_EQ(rt.raw_start, 0u);  // exactly the limit: nothing dropped
    // One byte over the limit pushes out one byte at the front, so raw_start goes from 0 to 1.
    rt.try_apply_output_data(SessionRuntimeState::kRawHistoryLimit, Bytes{'y'});
    EXPECT_EQ(rt.raw_history.size(), SessionRuntimeState::kRawHistoryLimit);
    EXPECT_EQ(rt.raw_start, 1u);
    EXPECT_EQ(rt.raw_history.bytes().back(), 'y');
    // The rule to keep when trimming: the start offset plus the bytes held equals the next offset
    // expected.
    EXPECT_EQ(rt.raw_start + rt.raw_history.size(), rt.next_offset);
}

TEST(SessionRuntime, AGapThatNeverFillsStopsAtTheQueueBound) {
    auto rt = make_runtime();
    rt.try_apply_output_data(0, stream_bytes(0, 10));
    const std::size_t chunk = 1048576;
    std::uint64_t offset = 100;
    std::size_t accepted = 0;
    while (rt.enqueue_pending_output(offset, Bytes(chunk, 'z'))) {
        // The extra 1 leaves a one-byte hole between neighbours, so they cannot merge and each
        // stays a separate entry.
        offset += chunk + 1;  // each chunk its own gap
        ++accepted;
        // Ends the test if the queue never refuses; otherwise the loop would go on taking a
        // mebibyte per round.
        ASSERT_LE(accepted, 8u);
    }
    EXPECT_EQ(accepted, 8u);
    // 8 chunks of 1048576 bytes fill the queue exactly, so the bound itself is still allowed and
    // the next single byte is refused.
    EXPECT_EQ(rt.pending_output_bytes(), SessionRuntimeState::kPendingOutputLimit);
    EXPECT_FALSE(rt.enqueue_pending_output(offset, Bytes{'z'}));
    rt.prepare_for_stream_start();  // what a restarted stream does
    EXPECT_EQ(rt.pending_output_bytes(), 0u);
    EXPECT_TRUE(rt.enqueue_pending_output(0, Bytes{'z'}));
}

// A terminal of `rows` rows holding `lines` lines of output (the last one unfinished).
SessionRuntimeState runtime_with_lines(std::uint16_t rows, int lines) {
    auto rt = make_runtime(rows, 20);
    std::string text;
    for (int i = 0; i < lines; ++i)
        text += (i ? "\r\n" : "") + std::to_string(i);
    rt.try_apply_output_data(0, Bytes(text.begin(), text.end()));
    return rt;
}

TEST(SessionRuntime, ScrollArithmetic) {
    auto rt = runtime_with_lines(10, 30);  // 20 scrollback + 10 screen lines
    EXPECT_EQ(rt.loaded_total_lines(), 30u);
    EXPECT_EQ(rt.max_scroll_offset(), 20u);
    EXPECT_EQ(rt.viewport_start_line(0), 20u);
    EXPECT_EQ(rt.viewport_start_line(25), 0u);
    EXPECT_EQ(rt.hidden_history_line_estimate(), 0u);
    rt.scroll_offset = 99;
    EXPECT_EQ(rt.clamp_scroll_offset(), 20u);
    EXPECT_EQ(rt.scroll_offset, 20u);

    // Scrolled up, new lines keep the view on the same content.
    rt.scroll_offset = 5;
    // Begins with a break because the last line was left unfinished. The two breaks add two lines,
    // so the offset grows from 5 to 7 and the loaded lines from 30 to 32.
    std::string more = "\r\nx\r\ny";
    rt.try_apply_output_data(rt.next_offset, Bytes(more.begin(), more.end()));
    EXPECT_EQ(rt.scroll_offset, 7u);
    EXPECT_EQ(rt.loaded_lines, 32u);

    // Older history on the server: one screen is assumed above, at least one line.
    rt.history_floor = 0;
    // Set by hand: a start above the history floor means that bytes 0 to 100 exist but are not
    // loaded.
    rt.raw_start = 100;
    EXPECT_EQ(rt.hidden_history_line_estimate(), 10u);
    EXPECT_EQ(rt.absolute_viewport_start_line(), 10u + 32u - 7u - 10u);
    EXPECT_EQ(rt.max_absolute_viewport_start_line(), 32u);
    auto one_row = runtime_with_lines(1, 3);
    one_row.raw_start = 5;
    EXPECT_EQ(one_row.hidden_history_line_estimate(), 1u);
}

// Stands in for the client. The function from send() captures `this`, so the recorder must outlive
// it, and a refused message is not added to `sent`.
struct Recorder {
    std::vector<core::protocol::Message> sent;
    bool fail = false;
    MessageSend send() {
        return [this](core::protocol::Message m) -> expected<void, std::string> {
            if (fail) return unexpected(std::string("connection is no longer active"));
            sent.push_back(std::move(m));
            return {};
        };
    }
};

TEST(SessionRuntime, ScrollingIntoUnloadedHistoryFetchesOnePage) {
    const auto session = core::SessionId::new_random();
    auto rt = runtime_with_lines(10, 30);
    rt.history_floor = 0;
    rt.raw_start = 4000;  // the server still holds bytes 0..4000
    Recorder recorder;
    rt.scroll_to_absolute_top_line(session, recorder.send(), 3);  // inside the hidden screen
    EXPECT_EQ(rt.scroll_offset, rt.max_scroll_offset());
    EXPECT_EQ(rt.pending_top_line, 3u);
    rt.scroll_to_absolute_top_line(session, recorder.send(), 3);
    // The second scroll finds the request still in flight and must not send another.
    ASSERT_EQ(recorder.sent.size(), 1u);
    const auto* fetch = recorder.sent[0].get_if<core::protocol::FetchHistoryRaw>();
    ASSERT_NE(fetch, nullptr);
    // The page ends where the loaded bytes begin, so it joins them without a gap.
    EXPECT_EQ(fetch->before_offset, 4000u);
    EXPECT_EQ(fetch->max_bytes, 262144u);

    // A line within what is loaded resolves at once.
    auto loaded = runtime_with_lines(10, 30);
    loaded.scroll_to_absolute_top_line(session, recorder.send(), 12);
    EXPECT_EQ(loaded.pending_top_line, std::nullopt);
    EXPECT_EQ(loaded.scroll_offset, 8u);
    EXPECT_EQ(loaded.viewport_start_line(loaded.scroll_offset), 12u);
}

TEST(SessionRuntime, AHistoryRequestThatFailedToSendCanBeRetried) {
    const auto session = core::SessionId::new_random();
    auto rt = runtime_with_lines(10, 30);
    rt.raw_start = 4000;
    Recorder recorder;
    recorder.fail = true;
    rt.request_older_history(session, recorder.send());
    // If the flag stayed set after a failed send, later calls would take the request as still in
    // flight and never ask again.
    EXPECT_FALSE(rt.history_request_in_flight);
    recorder.fail = false;
    rt.request_older_history(session, recorder.send());
    EXPECT_TRUE(rt.history_request_in_flight);
    EXPECT_EQ(recorder.sent.size(), 1u);
    rt.request_older_history(session, MessageSend{});  // in flight: nothing
    // Cleared by hand, so that the next call gets past the in-flight check and reaches the case
    // without a client.
    rt.history_request_in_flight = false;
    rt.request_older_history(session, MessageSend{});  // no client: nothing
    EXPECT_FALSE(rt.history_request_in_flight);
}

// History as far back as the scrollback holds is loaded; what it cannot hold is never asked for.
TEST(SessionRuntime, AFullScrollbackAsksForNoOlderHistory) {
    const auto session = core::SessionId::new_random();
    auto rt = runtime_with_lines(10, 30);
    rt.raw_start = 4000;
    // Confirms an estimate of 10 before the limit changes, so that the 0 below is due to the full
    // scrollback.
    ASSERT_EQ(rt.hidden_history_line_estimate(), 10u);
    rt.terminal_write()->set_scrollback_limit(20);  // exactly the 20 lines above the screen
    EXPECT_EQ(rt.hidden_history_line_estimate(), 0u);
    Recorder recorder;
    rt.scroll_to_absolute_top_line(session, recorder.send(), 0);
    rt.request_older_history(session, recorder.send());
    // Covers both ways of asking, by scrolling to the top and by a direct request.
    EXPECT_TRUE(recorder.sent.empty());
    EXPECT_FALSE(rt.history_request_in_flight);
}

TEST(SessionRuntime, PrepareForStreamStartResetsTheStream) {
    auto rt = make_runtime(30, 100);
    // Starts at 7 so that raw_start is not 0 beforehand and its reset can be seen.
    rt.try_apply_output_data(7, stream_bytes(7, 70));
    rt.mouse_input_enabled = false;
    rt.rebuild_generation = 4;
    rt.measured_size = core::TerminalSize{30, 100};
    // Keeps the old terminal to compare with: the reset must create a new one, of the same size,
    // and not just clear it.
    auto old_terminal = rt.terminal;
    rt.prepare_for_stream_start();
    EXPECT_NE(rt.terminal, old_terminal);
    EXPECT_EQ(rt.terminal_read()->rows(), 30);
    EXPECT_EQ(rt.terminal_read()->cols(), 100);
    // A restarted stream begins on hold, so output queues until the flag is cleared. The mouse
    // setting and the rebuild generation survive, while the measured size is forgotten.
    EXPECT_TRUE(rt.output_on_hold);
    EXPECT_FALSE(rt.mouse_input_enabled);
    EXPECT_EQ(rt.rebuild_generation, 4u);
    EXPECT_EQ(rt.measured_size, std::nullopt);
    EXPECT_EQ(rt.next_offset, 0u);
    EXPECT_EQ(rt.raw_start, 0u);
    EXPECT_TRUE(rt.raw_history.empty());
}

// ---- Output order over a recorded stream ----------------------------------------------------------

Bytes recorded_stream() {
    // Binary mode keeps the bytes as recorded on platforms that translate line ends. A file that
    // cannot be opened yields no bytes, which the size check below reports.
    std::ifstream in(std::string(QUARN_SOURCE_DIR) + "/tests/app/data/pty_stream.raw", std::ios::binary);
    Bytes one((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_GT(one.size(), 50000u);
    // Twenty sessions' worth: past the 1 MiB raw history and the 2000-line scrollback.
    Bytes all;
    for (int i = 0; i < 20; ++i)
        all.insert(all.end(), one.begin(), one.end());
    return all;
}

struct Chunk {
    std::uint64_t offset;
    Bytes bytes;
};

// Chunks of 1 to 4096 bytes; `disorder` of them overlap their predecessor, are delivered twice or
// swap places with a neighbour.
std::vector<Chunk> cut(const Bytes& stream, double disorder, std::uint32_t seed) {
    // A fixed seed repeats the same cuts on one standard library; the distributions may give other
    // values on another.
    std::mt19937 rng(seed);
    std::uniform_int_distribution<std::size_t> length(1, 4096);
    std::uniform_real_distribution<double> chance(0.0, 1.0);
    std::vector<Chunk> chunks;
    std::size_t pos = 0;
    while (pos < stream.size()) {
        const std::size_t end = std::min(stream.size(), pos + length(rng));
        std::size_t start = pos;
        // Moves the start back by up to 299 bytes, but not before offset 0, so the chunk repeats
        // bytes of its predecessor. With a disorder of 0.0 this and the two steps below never
        // apply.
        if (chance(rng) < disorder) start -= std::min<std::size_t>(pos, length(rng) % 300);
        chunks.push_back({start, Bytes(stream.begin() + start, stream.begin() + end)});
        if (chance(rng) < disorder / 2) chunks.push_back(chunks.back());
        pos = end;
    }
    // A chunk moved back by one swap can be moved again in the next round, so it may end up
    // several places late.
    for (std::size_t i = 1; i < chunks.size(); ++i) {
        if (chance(rng) < disorder / 2) std::swap(chunks[i - 1], chunks[i]);
    }
    return chunks;
}

// Turns a line into text with each cell's character code, flags and both colours, plus a final "+"
// if it wraps, so that a failed comparison shows which cell differs.
std::string describe_line(const emulator::Terminal& t, std::size_t line) {
    std::vector<emulator::Cell> cells;
    t.read_line(line, cells);
    std::string out;
    for (const auto& c : cells) {
        auto color = [](emulator::Color k) {
            return std::to_string(static_cast<int>(k.tag)) + "." + std::to_string(k.r) + "." +
                   std::to_string(k.g) + "." + std::to_string(k.b);
        };
        out += std::to_string(static_cast<std::uint32_t>(c.ch)) + "/" + std::to_string(c.flags) + "/" +
               color(c.fg) + "/" + color(c.bg) + " ";
    }
    return out + (t.line_wrapped(line) ? "+" : "");
}

void expect_same_terminal(const emulator::Terminal& got, const emulator::Terminal& want) {
    // Must hold before the loop, which reads lines of `got` by the numbers of `want`. In the loop
    // the first differing line ends the helper, so one shift does not report thousands of lines.
    ASSERT_EQ(got.line_count(), want.line_count());
    EXPECT_EQ(got.title(), want.title());
    EXPECT_EQ(got.alt_screen(), want.alt_screen());
    EXPECT_EQ(got.cursor_row(), want.cursor_row());
    EXPECT_EQ(got.cursor_col(), want.cursor_col());
    EXPECT_EQ(got.scrollback_logical_lines(), want.scrollback_logical_lines());
    for (std::size_t line = 0; line < want.line_count(); ++line) {
        ASSERT_EQ(describe_line(got, line), describe_line(want, line)) << "line " << line;
    }
}

TEST(SessionRuntime, RecordedStreamInAnyChunkOrderGivesTheSameTerminal) {
    const Bytes stream = recorded_stream();
    // Has the same 24 by 80 size as make_runtime() and gets the whole stream in one call, so any
    // difference later comes from the chunking.
    auto reference = new_client_terminal(24, 80, "xterm", std::nullopt);
    reference.process(stream);
    EXPECT_EQ(reference.title(), "recorded title");
    // Shows that the recording really fills a long scrollback; otherwise the line comparison would
    // cover little.
    EXPECT_GT(reference.scrollback_len(), 1000u);

    for (double disorder : {0.0, 0.3, 0.6}) {
        SCOPED_TRACE(disorder);
        auto rt = make_runtime();
        rt.output_on_hold = true;  // a stream start: the first chunks queue until the attach completes
        const auto chunks = cut(stream, disorder, 7);
        for (std::size_t i = 0; i < chunks.size(); ++i) {
            // The first three chunks are queued before the hold ends. Applied directly, a swapped
            // first chunk would set the base past offset 0; from the queue they are applied in
            // offset order.
            if (i == 3) {
                rt.output_on_hold = false;
                rt.flush_pending_output();
            }
            deliver(rt, chunks[i].offset, chunks[i].bytes);
        }
        rt.flush_pending_output();
        EXPECT_TRUE(rt.pending_output.empty());
        EXPECT_EQ(rt.next_offset, stream.size());
        EXPECT_EQ(rt.raw_history.size(), SessionRuntimeState::kRawHistoryLimit);
        // The raw history must equal the last mebibyte of the stream, so repeated and swapped
        // chunks have left no trace in it.
        EXPECT_TRUE(std::equal(rt.raw_history.bytes().begin(), rt.raw_history.bytes().end(),
                               stream.end() - SessionRuntimeState::kRawHistoryLimit));
        expect_same_terminal(*rt.terminal_read(), reference);
    }
}

}  // namespace
}  // namespace quarn::app::app_state
