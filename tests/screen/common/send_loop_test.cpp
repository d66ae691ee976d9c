// The send loop under an injected clock: pacing rates and budget, trunks and parity, retransmission,
// stalls, deadlines, keyframe rules, time-outs and server commands.

#include "screen/transport/server/send_loop.hpp"

#include "media_viewer.hpp"

namespace {

using namespace media_test;

struct ScreenSendLoop : MediaFixture {
    tk::Clock::time_point anchor = now;

    struct Out {
        Sent packet;
        sc::Bytes raw;
    };
    std::vector<Out> pass(tk::Clock::time_point at, std::uint32_t* video = nullptr) {
        auto result = sv::send_pass(*state, anchor, at);
        if (video) *video = result.video_sent;
        std::vector<Out> out;
        for (auto& d : result.datagrams) {
            EXPECT_EQ(d.peer, peer);
            for (auto& p : viewer.open(d.bytes))
                out.push_back({p, d.bytes});
        }
        return out;
    }
    void queue_frame(std::size_t size, std::uint16_t stream = 0, std::uint8_t first = 0x41) {
        sc::Bytes bytes(size);
        for (std::size_t i = 0; i < size; ++i)
            bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
        if (size >= 5) std::copy_n(std::array<std::uint8_t, 5>{0, 0, 0, 1, first}.begin(), 5, bytes.begin());
        state->streams.at(stream).queue.push_back({bytes, now, std::nullopt});
    }
    static bool is(const Sent& s, PacketType t) { return s.header.type == static_cast<std::uint8_t>(t); }
};

TEST(ScreenPacing, RatesAndIntervals) {
    sv::ServerState state({}, nullptr);
    EXPECT_EQ(sv::pacing_target_bps(state), 24'000'000u);
    EXPECT_EQ(sv::pacing_packet_interval(24'000'000), 416us);
    EXPECT_EQ(sv::pacing_packet_interval(0), 0ns);
    EXPECT_EQ(sv::pacing_packet_interval(10'000'000'000'000), 1ns);
    state.streams.at(0).pacing_bps = 20'000'000;
    state.pacing.retransmission_ratio = 0.5f;
    EXPECT_EQ(sv::pacing_target_bps(state), 35'000'000u);
    state.pacing.retransmission_ratio = 3.0f;
    EXPECT_EQ(sv::pacing_target_bps(state), 45'000'000u);
    state.config.pacing_target_bps = 5'000'000;
    EXPECT_EQ(sv::pacing_target_bps(state), 5'000'000u);
    EXPECT_EQ(sv::first_tx_bps(state), 5'000'000u);
    EXPECT_EQ(sv::pacing_deadline_floor(8'000'000, 1000), 102ms);
    EXPECT_EQ(sv::pacing_deadline_floor(0, 1000), 0ns);
}

TEST_F(ScreenSendLoop, VideoIsPacedAtTheTargetRateInBurstsOfTwoMilliseconds) {
    connect({"main"}, {"main"});
    start();
    queue_frame(600'000);  // 500 trunks and 63 parity datagrams
    // At the 24 Mbit/s floor a datagram is due every 416 us, and a pass spends at most 2 ms of credit.
    EXPECT_EQ(sv::pacing_burst(416us), 4u);
    EXPECT_EQ(sv::pacing_burst(10ms), sv::kMinBurst);
    EXPECT_EQ(sv::pacing_burst(1us), sv::kMaxDatagramsPerPass);
    const auto t0 = now;
    std::uint32_t sent_by_now = 0;
    for (auto at = t0; at < t0 + 20ms; at += 50us) {
        std::uint32_t in_pass = 0;
        pass(at, &in_pass);
        EXPECT_LE(in_pass, 4u);
        sent_by_now += in_pass;
        EXPECT_LE(sent_by_now, (at - t0) / 416us + 5);
    }
    EXPECT_GE(sent_by_now, 20ms / 416us);

    // A stream's bitrate raises the rate: 50 Mbit/s x 1.25 is one datagram per 159 us. Passes that come
    // late (every 1.1 ms, as a loaded machine wakes the thread) spend the credit they earned: the rate
    // holds. (At most two datagrams a pass, with no credit kept, reached a third of it.)
    state->streams.at(0).pacing_bps = 50'000'000;
    sent_by_now = 0;
    const auto t1 = t0 + 20ms;
    for (auto at = t1; at < t1 + 22ms; at += 1100us) {
        std::uint32_t in_pass = 0;
        session().last_heard = at;
        pass(at, &in_pass);
        EXPECT_LE(in_pass, sv::pacing_burst(159us));
        sent_by_now += in_pass;
        EXPECT_LE(sent_by_now, (at - t1) / 159us + sv::pacing_burst(159us) + 1);
    }
    EXPECT_GE(sent_by_now, 22ms / 159us * 9 / 10);
}

TEST_F(ScreenSendLoop, AFrameLeavesAsTrunksWithParityAndIsDelivered) {
    connect({"main"}, {"main"});
    start();
    queue_frame(2401);
    const auto t0 = now;
    std::vector<Out> video;
    for (int k = 0; k < 40; ++k)
        for (auto& o : pass(t0 + k * 100us))
            if (is(o.packet, PacketType::Video) || is(o.packet, PacketType::FecParity)) video.push_back(o);
    ASSERT_EQ(video.size(), 4u);
    sc::Bytes frame;
    for (int i = 0; i < 3; ++i) {
        const auto& h = video[i].packet.header;
        EXPECT_TRUE(is(video[i].packet, PacketType::Video));
        EXPECT_EQ(h.aux, 3);
        EXPECT_EQ(h.index, i);
        EXPECT_EQ(h.number, 1u);
        frame.insert(frame.end(), video[i].packet.payload.begin(), video[i].packet.payload.end());
    }
    ASSERT_EQ(frame.size(), 28u + 2401);
    EXPECT_EQ(std::string(frame.begin(), frame.begin() + 4), "VTTM");
    EXPECT_EQ(frame[28 + 4], 0x41);

    // The parity repairs any one trunk of the group from the others.
    const auto& parity = video[3].packet;
    ASSERT_TRUE(is(parity, PacketType::FecParity));
    ASSERT_EQ(parity.payload.size(), 1239u);
    EXPECT_EQ(scm::wire::load<std::uint16_t>(parity.payload.data()), 0);
    EXPECT_EQ(scm::wire::load<std::uint16_t>(parity.payload.data() + 2), 3);
    EXPECT_EQ(scm::wire::load<std::uint16_t>(parity.payload.data() + 4), 1229);
    EXPECT_EQ(scm::wire::load<std::uint32_t>(parity.payload.data() + 6), 2429u);
    sc::Bytes repaired(parity.payload.begin() + 10, parity.payload.end());
    for (int i : {0, 2})
        for (std::size_t k = 15; k < video[i].raw.size(); ++k)
            repaired[k - 15] ^= video[i].raw[k];
    repaired.resize(video[1].raw.size() - 15);
    EXPECT_TRUE(std::equal(repaired.begin(), repaired.end(), video[1].raw.begin() + 15));

    sc::Bytes bits(4);
    scm::wire::store<std::uint32_t>(bits.data(), 0b111);
    now = t0 + 5ms;
    send({packet(PacketType::Video, 1, bits, 0, 0)});
    pass(now + 1ms);
    const auto events = drain();
    ASSERT_EQ(events.size(), 1u);
    const auto& delivered = std::get<ev::FrameDelivered>(events[0]);
    EXPECT_EQ(delivered.frame, 1u);
    EXPECT_EQ(delivered.trunks, 3u);
    EXPECT_EQ(delivered.retransmissions, 0u);
    EXPECT_TRUE(state->streams.at(0).in_flight.empty());
    EXPECT_TRUE(session().subscriptions.at(0).empty());
}

TEST_F(ScreenSendLoop, ASilentViewerGetsRetransmissionsThenStallsTheFrameAndTimesOut) {
    connect({"main"}, {"main"});
    start();
    for (int i = 0; i < 3; ++i)
        queue_frame(1000);
    const auto t0 = now;
    std::map<std::uint32_t, sc::Bytes> first;
    std::size_t resent = 0;
    for (auto at = t0; at < t0 + 400ms; at += 1ms) {
        for (auto& o : pass(at)) {
            if (!is(o.packet, PacketType::Video)) continue;
            const auto key = o.packet.header.number;
            if (auto [it, fresh] = first.try_emplace(key, o.raw); !fresh) {
                EXPECT_EQ(o.raw, it->second);  // a retransmission is the same datagram
                ++resent;
            }
        }
        session().last_heard = at;
        // Version 6: up to four frames in flight; the rest waits in the queue.
        EXPECT_LE(state->streams.at(0).in_flight.size(), 4u);
    }
    EXPECT_EQ(first.size(), 3u);
    EXPECT_GT(resent, 3u);
    EXPECT_LE(resent, 3u * (400 / 15));  // at most once per time-out of 15 ms
    pass(t0 + 600ms);                    // past the stall time: lost, never delivered
    auto events = drain();
    ASSERT_EQ(events.size(), 3u);
    for (const auto& e : events)
        EXPECT_GT(std::get<ev::FrameDropped>(e).retransmissions, 0u);

    // Nothing heard for more than 4 s: three DISCONNECTs and the session is gone.
    auto bye = pass(t0 + 600ms + 4001ms);
    ASSERT_EQ(bye.size(), 3u);
    for (const auto& o : bye)
        EXPECT_TRUE(is(o.packet, PacketType::Disconnect));
    EXPECT_TRUE(state->sessions.empty());
    events = drain();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<ev::ClientDisconnected>(events[0]));
    EXPECT_EQ(std::get<ev::StreamUnwatched>(events[1]).stream, 0);
}

TEST_F(ScreenSendLoop, KeyframesSupersedeAndDropsPurgeToTheNextKeyframe) {
    connect({"main"}, {"main"}, 5);
    start();
    auto& stream = state->streams.at(0);
    queue_frame(100);
    queue_frame(100);
    pass(now);
    EXPECT_EQ(stream.in_flight.size(), 1u);  // version 5: one frame at a time
    EXPECT_EQ(stream.in_flight.front().size(), 128u);
    queue_frame(100, 0, 0x65);  // a keyframe behind a waiting frame
    now += 1ms;
    pass(now);  // the waiting frame is admitted and a keyframe...
    stream.queue.erase(stream.queue.begin(), stream.queue.end() - 1);
    ASSERT_EQ(stream.queue.size(), 1u);
    pass(now + 1ms);  // ...at the front drops what is in flight, silently
    EXPECT_TRUE(drain().empty());
    ASSERT_EQ(stream.in_flight.size(), 1u);
    EXPECT_EQ(stream.in_flight.front().bytes[4], 0x65);

    // A frame past its deadline purges the non-keyframes queued behind it.
    stream.in_flight.front().admitted = now - 2s;
    queue_frame(100);
    queue_frame(100, 0, 0x65);
    queue_frame(100);
    pass(now + 2ms);
    const auto events = drain();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<ev::FrameDropped>(events[0]));
    // The keyframe was admitted; the frame behind it was purged.
    ASSERT_EQ(stream.in_flight.size(), 1u);
    EXPECT_EQ(stream.in_flight.front().bytes[4], 0x65);
    EXPECT_TRUE(stream.queue.empty());
}

TEST_F(ScreenSendLoop, AVersion4ViewerGetsNoTimingPrefixAndStaleFramesLeaveUnsent) {
    connect({"main"}, {"main"}, 4);
    queue_frame(100);  // not yet started: nobody is eligible
    pass(now);
    EXPECT_EQ(state->streams.at(0).queue.size(), 1u);
    pass(now + 1001ms);
    const auto events = drain();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(std::get<ev::FrameDropped>(events[0]).retransmissions, 0u);
    EXPECT_TRUE(state->streams.at(0).queue.empty());

    now += 1001ms;
    start();
    queue_frame(100);
    pass(now);
    EXPECT_EQ(state->streams.at(0).in_flight.front().size(), 100u);
}

TEST_F(ScreenSendLoop, CommandsAreSentOneAtATimeAndResentUntilEchoed) {
    connect({"main"}, {"main"});
    start();
    const auto t0 = now;
    sv::queue_command(session(), PacketType::CmdSourceList, 0, 0, {1, 2}, t0);
    sv::queue_command(session(), PacketType::CmdPong, 0, 0, scm::encode_pong(1, 2, 3, 0), t0);
    auto commands = [&](tk::Clock::time_point at) {
        std::vector<Sent> out;
        session().last_heard = at;
        for (auto& o : pass(at))
            if (o.packet.header.type >= 20) out.push_back(o.packet);
        return out;
    };
    auto sent = commands(t0);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header.number, 1u);
    EXPECT_EQ(sent[0].payload, (sc::Bytes{1, 2}));
    EXPECT_TRUE(commands(t0 + 50ms).empty());
    sent = commands(t0 + 100ms);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header.number, 1u);

    now = t0 + 120ms;
    send({packet(PacketType::CmdSourceList, 1)});
    sent = commands(now + 1ms);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header.type, 29);
    EXPECT_EQ(sent[0].header.number, 2u);
    EXPECT_GT(scm::wire::load<std::uint64_t>(sent[0].payload.data() + 18), 0u);  // stamped when it left

    // Never echoed: given up after 4 s.
    for (auto at = now + 2ms; at < now + 4200ms; at += 500ms)
        commands(at);
    EXPECT_FALSE(session().command_in_flight);
}

TEST_F(ScreenSendLoop, KeepalivesCarryTheSmoothedRoundTrip) {
    connect({"main"}, {"main"});
    start();
    session().srtt = 1500us;
    const auto t0 = now;
    std::vector<Sent> alive;
    for (auto at = t0; at <= t0 + 1001ms; at += 100ms) {
        session().last_heard = at;
        for (auto& o : pass(at))
            if (is(o.packet, PacketType::Keepalive)) alive.push_back(o.packet);
    }
    ASSERT_EQ(alive.size(), 2u);
    EXPECT_EQ(alive[1].header.number, 2u);
    ASSERT_EQ(alive[0].payload.size(), 16u);
    EXPECT_EQ(scm::wire::load<std::uint32_t>(alive[0].payload.data() + 12), 1500u);
}

TEST_F(ScreenSendLoop, AClipboardTransferLivesWhileItsChunksAreAcknowledged) {
    connect({"main"}, {"main"});
    start();
    sv::OutgoingTransfer t;
    t.number = 9;
    t.started = t.progressed = now;
    t.chunks.assign(3, sc::Bytes(40, 1));
    t.acked.assign(3, false);
    t.sent.assign(3, std::nullopt);
    session().clipboard_out.push_back(std::move(t));
    const auto t0 = now;
    // One chunk acknowledged every 4 s carries it past 5 s; then 5 s without a new one ends it.
    for (int i = 0; i < 2; ++i) {
        const auto at = t0 + (i + 1) * 4s;
        session().last_heard = at;
        session().clipboard_out.front().acked[static_cast<std::size_t>(i)] = true;
        pass(at);
        ASSERT_EQ(session().clipboard_out.size(), 1u) << "after " << 4 * (i + 1) << " s";
    }
    session().last_heard = t0 + 12900ms;
    pass(t0 + 12900ms);
    EXPECT_EQ(session().clipboard_out.size(), 1u);
    session().last_heard = t0 + 13100ms;
    pass(t0 + 13100ms);
    EXPECT_TRUE(session().clipboard_out.empty());
}

}  // namespace
