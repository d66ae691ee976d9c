// The decode loop's resynchronisation, key-frame requests, decoder re-creation and pump hand-off with a
// scripted decoder and clock; the access-unit dump; clock sync and render statistics.

#include "screen/client/decode_loop.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "streams.hpp"

namespace {

using namespace screen_client_test;
using namespace std::chrono_literals;
namespace sc = quarn::screen::client;
namespace dec = quarn::screen::client::decoder;
namespace cl = quarn::screen::common::client;
using Clock = std::chrono::steady_clock;

// Three units in one access unit: 0x67, 0x68 and 0x65 have 7, 8 and 5 in their low five bits, so
// this is SPS, PPS and IDR slice. It brings its own parameter sets, which is why it can end any
// wait for a key frame.
const Bytes kIdr = {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xCE, 0, 0, 0, 1, 0x65, 0x88};
// Type 1 (0x41 & 0x1F), a non-IDR slice: the loop may decode it only while its references are
// intact.
const Bytes kSlice = {0, 0, 0, 1, 0x41, 0x9A};
const Bytes kBroken = {0, 0, 0, 1, 0x41, 0xEE};  // the scripted decoder fails on it

// Fails on units whose last byte is 0xEE; one CPU frame per other unit.
struct ScriptedDecoder : dec::VideoDecoder {
    // Not owned. The vector outlives each decoder, so the record runs on when the loop replaces a
    // failed decoder with a new one.
    std::vector<Bytes>* seen;
    explicit ScriptedDecoder(std::vector<Bytes>* s) : seen(s) {}
    quarn::expected<std::vector<dec::DecodedFrame>, std::string> decode(
        std::span<const std::uint8_t> unit) override {
        // Recorded before the failure check, so units that fail to decode are in the list too.
        seen->emplace_back(unit.begin(), unit.end());
        if (!unit.empty() && unit.back() == 0xEE) return quarn::unexpected(std::string("bitstream error"));
        dec::DecodedFrame f;
        f.width = 2;
        f.height = 2;
        // A 2x2 NV12 picture: four luma bytes and one Cb/Cr pair.
        f.data.assign(6, 0);
        return std::vector<dec::DecodedFrame>{f};
    }
    std::string name() const override { return "scripted"; }
    std::pair<std::uint32_t, std::uint32_t> dimensions() const override { return {2, 2}; }
    // Together with the empty acquire_frame() this leaves the return value of decode() as the only
    // way for pictures to come out.
    bool delivers_gpu_frames() const override { return false; }
    std::optional<dec::GpuFrame> acquire_frame() override { return std::nullopt; }
    quarn::expected<std::vector<dec::DecodedFrame>, std::string> flush() override {
        return std::vector<dec::DecodedFrame>{};
    }
};

// The callbacks capture `this`, so a Harness must stay where it was built. `seen` is declared
// before `loop` and so destroyed after it, which keeps the decoder's pointer valid to the end.
struct Harness {
    std::vector<Bytes> seen;
    int created = 0;
    int refreshes = 0;
    std::shared_ptr<sc::PipelineStats> stats = std::make_shared<sc::PipelineStats>();
    std::shared_ptr<sc::StampedChannel> pump =
        std::make_shared<sc::StampedChannel>(sc::kPumpChannelEntries, SIZE_MAX);
    std::shared_ptr<sc::DecoderErrorSlot> error = std::make_shared<sc::DecoderErrorSlot>();
    std::unique_ptr<sc::DecodeLoop> loop;
    // Times handed to the loop are offsets from this point, so back-off periods of seconds are
    // tested without waiting.
    Clock::time_point t0 = Clock::now();

    Harness() {
        sc::DecodeLoopConfig c;
        c.stats = stats;
        c.pump = pump;
        c.error_slot = error;
        c.refresh = [this] { ++refreshes; };
        c.make_decoder = [this](const dec::DecoderConfig&)
            -> quarn::expected<std::unique_ptr<dec::VideoDecoder>, std::string> {
            // The first decoder counts too: a value of 2 means one re-creation.
            ++created;
            return std::unique_ptr<dec::VideoDecoder>(std::make_unique<ScriptedDecoder>(&seen));
        };
        c.decoder.parameter_sets = {0, 0, 0, 1, 0x67, 0x42};
        auto made = sc::DecodeLoop::create(std::move(c));
        EXPECT_TRUE(made);
        loop = std::move(*made);
    }
    void feed(std::uint32_t number, const Bytes& unit, Clock::duration at, std::uint16_t stream = 0) {
        cl::VideoFrame f;
        f.payload = unit;
        f.number = number;
        f.stream = stream;
        f.completed = t0 + at;
        loop->on_frame(std::move(f), t0 + at);
        // Empties the pump after each frame. Otherwise it would fill after a few units, and the
        // frames it refused would be added to the `dropped` count that the tests read as loss of
        // synchronisation.
        while (pump->receive(0ms)) {
        }
    }
};

// Stream 0 goes 10, 11, 14, so 14 - 11 - 1 = 2 units are missing. The unit that reveals the gap is
// dropped as well, since it may refer to a lost one, and so are the slices after it until an IDR
// arrives.
TEST(DecodeLoop, GapDropsUntilIdrWithOneRequest) {
    Harness h;
    h.feed(10, kIdr, 0ms);
    h.feed(500, kIdr, 0ms, 1);  // another stream's numbering is its own
    h.feed(11, kSlice, 1ms);
    EXPECT_EQ(h.stats->gaps.load(), 0u);
    h.feed(14, kSlice, 2ms);  // 12 and 13 lost
    EXPECT_EQ(h.stats->gaps.load(), 2u);
    EXPECT_EQ(h.refreshes, 1);
    EXPECT_TRUE(h.loop->awaiting_key_frame());
    h.feed(15, kSlice, 4ms);
    h.feed(16, kSlice, 5ms);
    EXPECT_EQ(h.stats->dropped.load(), 3u);  // 14, 15, 16
    EXPECT_EQ(h.refreshes, 1) << "the back-off has not passed";
    // 17 follows 16 directly although 14 to 16 were dropped: dropped units still advance the
    // numbering, or this IDR would be counted as a further gap.
    h.feed(17, kIdr, 6ms);
    EXPECT_FALSE(h.loop->awaiting_key_frame());
    EXPECT_EQ(h.stats->decoded.load(), 4u);  // 10, stream 1's 500, 11, 17
    EXPECT_EQ(h.seen.back(), kIdr);
}

TEST(DecodeLoop, AStreamThatStartsPastItsKeyFrameWaitsForOne) {
    // The key frame was lost and the transport skipped past it: the decoder would take the slices and
    // show nothing, and a still screen sends no further key frame unless one is asked for.
    Harness h;
    h.feed(121, kSlice, 0ms);
    EXPECT_TRUE(h.loop->awaiting_key_frame());
    EXPECT_EQ(h.refreshes, 1);
    // 250 ms after the first request, past the first back-off of 200 ms.
    h.feed(122, kSlice, 250ms);
    EXPECT_EQ(h.refreshes, 2) << "re-asked after the back-off";
    EXPECT_TRUE(h.seen.empty()) << "no slice reaches the decoder before the IDR";
    h.feed(123, kIdr, 300ms);
    EXPECT_FALSE(h.loop->awaiting_key_frame());
    EXPECT_EQ(h.seen, std::vector<Bytes>{kIdr});
    h.feed(124, kSlice, 310ms);
    // Once the IDR is in, the back-off stops and slices in sequence ask for nothing.
    EXPECT_EQ(h.refreshes, 2);
    EXPECT_EQ(h.stats->decoded.load(), 2u);
}

TEST(DecodeLoop, RewindAndBackOff) {
    Harness h;
    h.feed(5000, kIdr, 0ms);
    // A number lower than the last one means a new start, not a loss. Taken as a gap, 3 - 5000 in
    // unsigned 32-bit arithmetic would add more than four billion to `gaps`.
    h.feed(3, kSlice, 10ms);  // the server restarted
    EXPECT_EQ(h.refreshes, 1);
    EXPECT_TRUE(h.loop->awaiting_key_frame());
    EXPECT_EQ(h.stats->gaps.load(), 0u);
    // Re-requests while non-IDR units keep coming: after 200, 400, 800 ms, then at most every 2 s.
    const std::pair<int, int> steps[] = {{100, 1},  {210, 2},  {500, 2},  {620, 3},
                                         {1430, 4}, {3040, 5}, {4500, 5}, {5050, 6}};
    // Numbers run on from 3 without a hole, so the back-off alone decides whether a step makes a
    // request.
    std::uint32_t n = 4;
    // The first request is at 10 ms. Those that follow come 200, 410, 810, 1610 and 2010 ms after
    // the one before; the steps at 100, 500 and 4500 ms are only 90, 290 and 1460 ms after the
    // last request and add none.
    for (auto [ms, expected] : steps) {
        h.feed(n++, kSlice, std::chrono::milliseconds(ms));
        EXPECT_EQ(h.refreshes, expected) << "at " << ms << " ms";
    }
}

TEST(DecodeLoop, DecodeErrorsRequestOnceAndRecreateOnce) {
    Harness h;
    h.feed(1, kIdr, 0ms);
    // Number 2 follows 1, so the request comes from the decoder's failure and not from a gap. The
    // broken unit has no parameter sets of its own, so the new decoder depends on the ones already
    // known.
    h.feed(2, kBroken, 10ms);
    EXPECT_EQ(h.refreshes, 1);
    EXPECT_EQ(h.created, 2) << "re-created from the unit's own or the current parameter sets";
    EXPECT_TRUE(h.loop->recreated_once());
    {
        // The slot is shared with the loop, and its text may be read only with the mutex held.
        std::lock_guard lock(h.error->mutex);
        EXPECT_EQ(h.error->text, "bitstream error");
    }
    // An IDR is needed between the errors: while the loop waits for one, the next broken slice
    // would be dropped before it reached the decoder.
    h.feed(3, kIdr, 20ms);
    h.feed(4, kBroken, 1010ms);  // 1 s after the first error
    EXPECT_EQ(h.refreshes, 1);
    EXPECT_EQ(h.created, 2);
    h.feed(5, kIdr, 2020ms);
    // 2020 ms after the first error at 10 ms. The failure at 1010 ms was too early for a second
    // request.
    h.feed(6, kBroken, 2030ms);  // 2 s on: a new request
    EXPECT_EQ(h.refreshes, 2);
}

// Calls on_frame() directly, because feed() would drain the pump that has to fill up here.
TEST(DecodeLoop, PumpTakesTwoAndDropsTheRest) {
    Harness h;
    for (std::uint32_t n = 1; n <= 3; ++n) {
        cl::VideoFrame f;
        f.payload = n == 1 ? kIdr : kSlice;
        f.number = n;
        f.completed = h.t0;
        // True for the third frame as well, although it finds the pump full: a full pump costs a
        // frame, and only a closed one makes the call return false.
        EXPECT_TRUE(h.loop->on_frame(std::move(f), h.t0));
    }
    EXPECT_EQ(h.pump->size(), 2u);
    EXPECT_EQ(h.stats->dropped.load(), 1u);
    h.pump->close();
    cl::VideoFrame f;
    f.payload = kSlice;
    f.number = 4;
    EXPECT_FALSE(h.loop->on_frame(std::move(f), h.t0)) << "the pump is gone";
}

// Builds a second loop, since the channel has to be in the config at creation. The harness's own
// loop is fed nothing, so `seen` holds just what this loop's decoder received.
TEST(DecodeLoop, SeedsParameterSetsFromTheControlPath) {
    Harness h;
    auto params = std::make_shared<sc::ParamsChannel>(8, SIZE_MAX);
    sc::DecodeLoopConfig c;
    c.stats = h.stats;
    c.pump = h.pump;
    c.params = params;
    c.make_decoder =
        [&h](const dec::DecoderConfig&) -> quarn::expected<std::unique_ptr<dec::VideoDecoder>, std::string> {
        return std::unique_ptr<dec::VideoDecoder>(std::make_unique<ScriptedDecoder>(&h.seen));
    };
    auto loop = std::move(*sc::DecodeLoop::create(std::move(c)));
    // A parameter-set blob, then the same blob again, then an empty one.
    const Bytes sps = {0,    0,    0,    1,    0x67, 0x42, 0x00, 0x1E, 0xF4,
                       0x0A, 0x0F, 0xC8, 0x80, 0x01, 0x4C, 0x01, 0x01, 0x40};
    params->send(sps);
    params->send(sps);
    params->send(Bytes{});
    // Parameter sets are taken in by tick(), with no video frame needed. The empty blob must also
    // leave the current sets in place, or the comparison below would fail.
    loop->tick(Clock::now());
    EXPECT_EQ(loop->current_parameter_sets(), sps);
    EXPECT_EQ(h.seen.size(), 1u) << "equal and empty blobs are not fed";
}

TEST(AccessUnitDump, WritesTheFirst150UnitsPrivately) {
    const fs::path file = scratch() / "dump.h264";
    {
        // Makes the size check prove that old content is discarded, and the mode check prove that
        // the permissions of an existing file are not inherited.
        std::ofstream old(file);
        old << "left over from an earlier run";
    }
    sc::AccessUnitDump dump(file);
    const Bytes unit = {0, 0, 0, 1, 0x65, 1, 2, 3};
    int written = 0;
    for (int i = 0; i < 200; ++i)
        written += dump.write(unit) ? 1 : 0;
    EXPECT_EQ(written, 150);
    // 150 units of 8 bytes give 1200: units are written as they come, with no framing added
    // between them.
    EXPECT_EQ(fs::file_size(file), 150 * unit.size());
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask removes the file type bits, leaving read and write for the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A link planted in its place is not followed.
    const fs::path target = scratch() / "victim";
    { std::ofstream(target) << "keep"; }
    const fs::path link = scratch() / "link.h264";
    fs::create_symlink(target, link);
    sc::AccessUnitDump linked(link);
    linked.write(unit);  // the first unit replaces the link with a file of its own
    linked.write(unit);
    EXPECT_EQ(read_file(target), (Bytes{'k', 'e', 'e', 'p'}));
}

TEST(ClockSync, OnlyMatchingAnswersMakeSamples) {
    sc::ClockSync sync;
    sc::PipelineStats stats;
    const auto now = Clock::now();
    // The first argument is the client's time in microseconds, which the answer must echo; `now`
    // only drives when the next probe is due.
    const std::uint16_t seq = sync.begin_probe(1'000'000, now);
    EXPECT_FALSE(sync.probe_due(now + 10ms));
    EXPECT_TRUE(sync.probe_due(now + 30ms)) << "fewer than 8 samples: every 30 ms";
    // The echoed time does not match: no sample.
    sync.on_pong({seq, 999'999, 1'500'000, 1'500'100}, 1'000'400, now, stats);
    // The rejected answer does not use up the probe: the next one has the same sequence number and
    // is accepted.
    EXPECT_FALSE(stats.clock().synced);
    // Server clock 500 ms ahead; 300 µs round trip net of the server's 100 µs.
    sync.on_pong({seq, 1'000'000, 1'500'150, 1'500'250}, 1'000'400, now, stats);
    const auto c = stats.clock();
    EXPECT_TRUE(c.synced);
    // Round trip: 1'000'400 - 1'000'000 = 400, less the 1'500'250 - 1'500'150 = 100 spent in the
    // server.
    EXPECT_EQ(c.rtt_us, 300u);
    // Client minus server, averaged over both directions: (-500'150 + -499'850) / 2 = -500'000. It
    // is negative when the server's clock is ahead.
    EXPECT_EQ(c.offset_us, -500'000);
    sync.on_pong({seq, 1'000'000, 1'500'150, 1'500'250}, 1'000'400, now, stats);
    EXPECT_EQ(sync.answered, 1u) << "the probe was answered once";
}

TEST(PipelineStats, FrameShownTwiceCountsOnceInTheWindow) {
    sc::PipelineStats stats;
    const auto now = Clock::now();
    // The last value is the frame number, 7.
    sc::FrameMeta m{cl::TimingTriple{1, 2, 3}, now, now, 4, 7};
    stats.record_rendered(m, now);
    stats.record_rendered(m, now + 1ms);
    m.number = 10;
    stats.record_rendered(m, now + 2ms);
    // Counts calls, repeats included, while the window counts distinct frames: 7 and 10.
    EXPECT_EQ(stats.rendered.load(), 3u);
    EXPECT_EQ(stats.window_frames(), 2u);
    EXPECT_EQ(stats.skipped.load(), 2u);  // 8 and 9 never shown
}

}  // namespace
