// The media client's receive path against a scripted server: reassembly, acknowledgements, parity
// repair, in-order delivery with skips and resets, server commands as events, and hostile datagrams.

#include <cstring>

#include "client_fixture.hpp"

namespace {

using namespace client_test;

std::uint32_t word_of(const Received& r) {
    return scm::wire::load<std::uint32_t>(r.payload.data());
}

TEST_F(ClientFixture, ReassemblesAndAcknowledgesEachGroupOnceThenDeliversInOrder) {
    subscribe();
    // 40 trunks: group 0 complete at trunk 31, group 1 (8 trunks, the rest past the end) at trunk 39.
    cl::Bytes bytes(28, 0);
    std::memcpy(bytes.data(), "VTTM", 4);
    scm::wire::store(bytes.data() + 4, std::uint64_t{11});
    scm::wire::store(bytes.data() + 12, std::uint64_t{22});
    scm::wire::store(bytes.data() + 20, std::uint64_t{33});
    const auto body = frame_bytes(1, 39 * 1200 + 500 - 28);
    bytes.insert(bytes.end(), body.begin(), body.end());
    s().decode_delay_ms = 9;
    whole_frame(0, 1, bytes);
    const auto acks = sent();
    ASSERT_EQ(acks.size(), 2u);
    EXPECT_EQ(acks[0].header.index, 31);
    EXPECT_EQ(word_of(acks[0]), 0xFFFFFFFFu);
    EXPECT_EQ(acks[1].header.index, 39);
    EXPECT_EQ(word_of(acks[1]), 0xFFu);
    EXPECT_EQ(acks[1].header.aux, 9);  // the decode-delay hint
    EXPECT_EQ(acks[1].header.number, 1u);
    const auto f = frames();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].payload, body);
    ASSERT_TRUE(f[0].timing);
    EXPECT_EQ(f[0].timing->captured_us, 11u);
    EXPECT_EQ(f[0].timing->sent_us, 33u);
    EXPECT_EQ(s().streams.at(0).buffered, 0u);

    // A duplicate trunk of a finished group is acknowledged again only once the duplicate interval
    // (8 ms at least) passed.
    const auto second = frame_bytes(2, 40 * 1200);
    for (std::uint16_t i = 0; i < 32; ++i)
        trunk(0, 2, second, i);
    EXPECT_EQ(sent().size(), 1u);
    now += 7ms;
    trunk(0, 2, second, 0);
    EXPECT_TRUE(sent().empty());
    now += 2ms;
    trunk(0, 2, second, 0);
    EXPECT_EQ(sent().size(), 1u);
}

TEST_F(ClientFixture, ParityRepairsOneLossAndNothingWithTwo) {
    subscribe();
    const auto bytes = frame_bytes(1, 7 * 1200 + 300);  // 8 trunks: one parity group
    for (std::uint16_t i = 0; i < 8; ++i)
        if (i != 3) trunk(0, 1, bytes, i);
    feed(parity(0, 1, bytes, 0, 8));
    auto f = frames();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].payload, bytes);
    EXPECT_EQ(s().totals.parity_repairs, 1u);

    const auto second = frame_bytes(2, 8 * 1200);
    for (std::uint16_t i = 0; i < 8; ++i)
        if (i != 3 && i != 5) trunk(0, 2, second, i);
    feed(parity(0, 2, second, 0, 8));
    EXPECT_TRUE(frames().empty());
    EXPECT_EQ(s().totals.parity_repairs, 1u);
    EXPECT_FALSE(s().streams.at(0).reassembly.at(2).has(3));
}

// The receive path's edge cases: each row scripts trunks after frame 10 was delivered.
TEST_F(ClientFixture, ReceiveEdgeCases) {
    subscribe();
    auto& rx = s().streams.at(0);
    const auto one = frame_bytes(0, 1000);

    // A trunk of W - 3 is a late trunk of a delivered frame.
    rx.watermark = 10;
    trunk(0, 7, one, 0);
    EXPECT_TRUE(rx.reassembly.empty());
    EXPECT_TRUE(frames().empty());
    EXPECT_TRUE(sent().empty());

    // W - 9 of a frame the watermark passed within the resend horizon: a late retransmission (of a
    // frame skipped while the server still resent it), ignored like the one above: the frame under
    // reassembly stays.
    const auto partial = frame_bytes(0, 2400);
    trunk(0, 12, partial, 0);
    sent();
    trunk(0, 1, one, 0);
    EXPECT_EQ(rx.reassembly.size(), 1u);
    EXPECT_TRUE(rx.reassembly.contains(12));
    EXPECT_TRUE(frames().empty());
    EXPECT_EQ(s().totals.resets, 0u);
    EXPECT_EQ(s().totals.late_trunks, 1u);

    // Once two horizons passed, the watermark of then is the floor: W - 9 below it means the
    // server's numbering rewound; the stream resets and the frame is delivered.
    for (int i = 0; i < 2; ++i) {
        now += cl::kLateTrunkHorizon;
        tick();
    }
    EXPECT_EQ(rx.late_floor, 10u);
    trunk(0, 1, one, 0);
    auto f = frames();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(rx.watermark, 1u);
    EXPECT_EQ(s().totals.resets, 1u);
    EXPECT_EQ(rx.late_floor, 0u) << "a rewind starts the floor again";

    // A ninth concurrent frame is refused until one completes.
    const auto two = frame_bytes(0, 2400);
    for (std::uint32_t n = 2; n <= 9; ++n)
        trunk(0, n, two, 0);
    EXPECT_EQ(rx.reassembly.size(), 8u);
    trunk(0, 10, two, 0);
    EXPECT_FALSE(rx.reassembly.contains(10));
    trunk(0, 2, two, 1);
    EXPECT_EQ(frames().size(), 1u);
    trunk(0, 10, two, 0);
    EXPECT_TRUE(rx.reassembly.contains(10));

    // A trunk whose count differs from the frame's first count is dropped.
    trunk(0, 3, frame_bytes(0, 3600), 1, 3);
    EXPECT_FALSE(rx.reassembly.at(3).has(1));
    EXPECT_EQ(rx.reassembly.at(3).count(), 2u);
}

TEST_F(ClientFixture, LostFrameIsSkippedAfterTwiceTheRoundTripClamped) {
    subscribe();
    s().srtt = 40ms;  // missing limit 80 ms
    s().streams.at(0).watermark = 10;
    whole_frame(0, 12, frame_bytes(12, 100));
    EXPECT_TRUE(frames().empty());
    now += 79ms;
    tick();
    EXPECT_TRUE(frames().empty());
    now += 2ms;
    tick();
    const auto f = frames();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].payload, frame_bytes(12, 100));
    EXPECT_EQ(s().totals.skips, 1u);

    // The same with a frame that started arriving: stuck for clamp(4 x RTT, 200, 600) = 200 ms.
    trunk(0, 13, frame_bytes(13, 2400), 0);
    whole_frame(0, 14, frame_bytes(14, 100));
    now += 150ms;
    tick();
    EXPECT_TRUE(frames().empty());
    now += 51ms;
    tick();
    EXPECT_EQ(frames().size(), 1u);
    EXPECT_FALSE(s().streams.at(0).reassembly.contains(13));
}

TEST_F(ClientFixture, NackNamesTheMissingGroupAndAStallAsksForAKeyFrame) {
    subscribe();
    const auto bytes = frame_bytes(1, 40 * 1200);
    for (std::uint16_t i = 0; i < 40; ++i)
        if (i != 35) trunk(0, 1, bytes, i);
    sent();
    now += 5ms;  // past the 4 ms delay of a session without round-trip samples
    tick();
    auto nack = sent();
    ASSERT_EQ(nack.size(), 1u);
    EXPECT_EQ(nack[0].header.type, t(PacketType::Video));
    EXPECT_EQ(nack[0].header.index, 32);
    EXPECT_EQ(word_of(nack[0]), 0xFFu & ~(1u << 3));
    now += 100ms;
    tick();
    EXPECT_TRUE(sent().empty());  // one per 200 ms

    // Trunks keep coming for 2.5 s without a delivery: the stream restarts at the newest frame and asks
    // for a key frame.
    for (std::uint32_t n = 2; n <= 6; ++n) {
        now += 450ms;
        trunk(0, n, bytes, 0);
        tick();
        sent();
    }
    EXPECT_EQ(s().totals.stalls, 0u);
    now += 300ms;
    trunk(0, 7, bytes, 0);
    tick();
    const auto after = sent();
    EXPECT_EQ(s().totals.stalls, 1u);
    EXPECT_EQ(s().streams.at(0).watermark, 7u);
    EXPECT_TRUE(s().streams.at(0).reassembly.empty());
    const bool refresh = std::any_of(after.begin(), after.end(), [](const Received& r) {
        return r.header.type == t(PacketType::Mgmt) && !r.payload.empty() && r.payload[0] == 5;
    });
    EXPECT_TRUE(refresh);
}

TEST_F(ClientFixture, HostileDatagramsLeaveTheStateAlone) {
    subscribe();
    auto& rx = s().streams.at(0);
    // Trunk count of 20,000; a trunk index at the count.
    send({t(PacketType::Video), 0, 20000, 0, 1}, frame_bytes(0, 1200));
    send({t(PacketType::Video), 0, 4, 4, 1}, frame_bytes(0, 1200));
    EXPECT_TRUE(rx.reassembly.empty());
    EXPECT_EQ(rx.buffered, 0u);
    // Frames of the largest trunk count on ever new streams stop at the session's bound; so do
    // partial cursor shapes.
    for (std::uint16_t stream = 1; stream <= 6; ++stream)
        send({t(PacketType::Video), stream, 16383, 0, 1}, frame_bytes(0, 1200));
    std::size_t held = 0;
    for (const auto& [id, r] : s().streams)
        held += r.buffered;
    EXPECT_EQ(held, 5u * 16383 * 1200);  // the sixth would pass 96 MiB
    std::erase_if(s().streams, [](const auto& e) { return e.first != 0; });
    // A cursor chunk claiming 1 GiB.
    cl::Bytes chunk{'C', 'S', 'H', '1'};
    scm::wire::append(chunk, std::uint32_t{5});
    scm::wire::append(chunk, std::uint16_t{0});
    scm::wire::append(chunk, std::uint16_t{65535});
    scm::wire::append(chunk, std::uint32_t{1u << 30});
    chunk.resize(16 + 1100, 1);
    send({t(PacketType::CursorShape), 0, 0, 0, 1}, chunk);
    EXPECT_TRUE(s().cursor_shapes.empty());
    const scm::CursorShape big{6, 24, 24, 0, 0, cl::Bytes(24 * 24 * 4, 9)};
    const auto first_chunk = scm::cursor_shape_chunks(big).front();
    for (std::uint16_t stream = 0; stream < 20; ++stream)
        send({t(PacketType::CursorShape), stream, 0, 0, 2u + stream}, first_chunk);
    EXPECT_LE(s().cursor_shapes.size(), 8u);
    // A clipboard transfer over 1 MiB.
    cl::Bytes clip;
    scm::wire::append(clip, std::uint32_t{3});
    scm::wire::append(clip, std::uint32_t{(1u << 20) + 1});
    scm::wire::append(clip, std::uint16_t{0});
    clip.push_back(0);
    clip.resize(11 + 1000, 'a');
    send({t(PacketType::Clipboard), 0, 0, 0, 3}, clip);
    EXPECT_EQ(s().clipboard_in.open_transfers(), 0u);
    // Sealed with the client's own sending key.
    const auto seq_before = s().numbers.next_seq;
    auto forged =
        s().cipher->seal_envelope(1, server.numbers.rx_epoch, server.numbers.tag_mask, pk::kSequencedBit | 99,
                                  pk::build_inner_packet({t(PacketType::Disconnect), 0, 0, 0, 1}, {}));
    feed(forged);
    EXPECT_TRUE(s().subscribed);
    EXPECT_EQ(s().numbers.next_seq, seq_before);  // nothing was answered
    // From another address.
    cl::Endpoint stranger{*tk::IpAddress::parse("127.0.0.2"), 9000};
    cl::handle_datagram(s(), stranger, server.seal({t(PacketType::Disconnect), 0, 0, 0, 1}, {}), now, out);
    EXPECT_TRUE(s().subscribed);
    EXPECT_TRUE(events().empty());
    sent();

    // A flood of cursor positions nobody reads stays within the event channel's bound.
    scm::CursorPos pos{1, 10, 20, true, 100, 640, 480};
    for (std::uint32_t n = 1; n <= 100000; ++n) {
        pos.x = static_cast<std::int32_t>(n);
        send({t(PacketType::CursorPos), 0, 0, 0, n}, pos.encode());
    }
    EXPECT_LE(s().events->bytes(), cl::kEventChannelBytes);
    EXPECT_GT(s().events->dropped(), 0u);
    // The newest position is still there, and a clipboard event is never crowded out by positions.
    cl::Bytes ok;
    scm::wire::append(ok, std::uint32_t{4});
    scm::wire::append(ok, std::uint32_t{2});
    scm::wire::append(ok, std::uint16_t{0});
    ok.push_back(0);
    ok.insert(ok.end(), {'h', 'i'});
    send({t(PacketType::Clipboard), 0, 0, 0, 4}, ok);
    const auto e = events();
    ASSERT_FALSE(e.empty());
    ASSERT_TRUE(std::holds_alternative<cl::event::Clipboard>(e.back()));
    EXPECT_EQ(std::get<cl::event::CursorPos>(e[e.size() - 2]).pos.x, 100000);
}

TEST_F(ClientFixture, ServerCommandsBecomeEventsOnceAndAreEchoed) {
    // The session-start acknowledgement subscribes and releases Connected.
    s().pending_connected = cl::ConnectedInfo{};
    s().pending_connected->server_cid = 0x22222222;
    std::vector<cl::Bytes> start;
    ASSERT_TRUE(cl::queue_command(s(), t(PacketType::Start), {}, now, start).has_value());
    send({t(PacketType::Disconnect), 0, 0, 0, 1});  // before subscription: ignored
    EXPECT_FALSE(s().dead);
    send({t(PacketType::Start), 0, 0, 0, 1});
    EXPECT_TRUE(s().subscribed);

    scm::VideoInfo info;
    info.stream = 3;
    info.width = 640;
    info.height = 480;
    info.source_spec = "display:1";
    send({t(PacketType::CmdVideoInfo), 3, 0, 1, 1}, info.encode());
    send({t(PacketType::CmdVideoInfo), 3, 0, 1, 1}, info.encode());  // repeated: echoed, not emitted
    send({t(PacketType::Keepalive), 0, 0, 0, 1}, [] {
        cl::Bytes b(12, 0);
        scm::wire::append(b, std::uint32_t{30000});
        return b;
    }());
    cl::Bytes list;
    scm::wire::append(list, std::uint16_t{1});
    scm::wire::append(list, std::uint16_t{3});
    list.insert(list.end(), {1, 1});
    scm::wire::append(list, std::uint16_t{9});
    list.insert(list.end(), {'d', 'i', 's', 'p', 'l', 'a', 'y', ':', '1'});
    send({t(PacketType::CmdSourceList), 0, 0, 0, 2}, list);
    send({t(PacketType::CmdSourceList), 0, 0, 0, 3}, cl::Bytes{0, 0});
    send({t(PacketType::CmdPong), 0, 0, 0, 4}, scm::encode_pong(7, 8, 9, 10));
    send({t(PacketType::CmdNotice), 3, 0, 0, 5}, scm::Notice{3, "input is not sent"}.encode());
    send({t(PacketType::CmdNotice), 3, 0, 0, 5}, scm::Notice{3, "input is not sent"}.encode());
    send({t(PacketType::Disconnect), 0, 0, 0, 6});

    const auto e = events();
    ASSERT_EQ(e.size(), 8u);
    EXPECT_EQ(std::get<cl::event::Notice>(e[6]).notice, (scm::Notice{3, "input is not sent"}));
    EXPECT_EQ(std::get<cl::event::Connected>(e[0]).info.server_cid, 0x22222222u);
    EXPECT_EQ(std::get<cl::event::StreamVideoInfo>(e[1]).info, info);
    EXPECT_EQ(std::get<cl::event::Rtt>(e[2]).micros, 30000u);
    EXPECT_EQ(std::get<cl::event::SourceAdded>(e[3]).name, "display:1");
    EXPECT_EQ(std::get<cl::event::SourceRemoved>(e[4]).id, 3);
    EXPECT_EQ(std::get<cl::event::Pong>(e[5]).server_send_us, 10u);
    EXPECT_TRUE(std::holds_alternative<cl::event::Disconnected>(e[7]));
    EXPECT_EQ(s().primary_stream, 3);
    EXPECT_EQ(s().srtt, 30ms);
    EXPECT_TRUE(tick());

    std::size_t echoes = 0;
    for (const auto& r : sent())
        echoes += r.payload.empty() ? 1 : 0;
    EXPECT_EQ(echoes, 8u);  // two video infos, keep-alive, two lists, pong, two notices
}

TEST_F(ClientFixture, ReplayedDatagramIsEchoedButNotProcessedTwice) {
    subscribe();
    const auto d = server.seal({t(PacketType::CmdReserved), 0, 0, 0, 1}, cl::Bytes{1, 0, 0, 0, 2, 0, 0, 0});
    feed(d);
    feed(d);
    EXPECT_EQ(events().size(), 1u);
    EXPECT_EQ(sent().size(), 2u);
}

TEST_F(ClientFixture, ServerRekeyMovesTheReceiveSideToTheNewBase) {
    subscribe();
    scm::mgmt::Rekey rekey;
    rekey.receive_base.fill(0x42);
    rekey.epoch = 8;
    send({t(PacketType::Mgmt), 0, 0, 0, 1}, scm::encode_mgmt_request(rekey));
    EXPECT_EQ(s().numbers.rx_epoch, 8);
    // The server's later datagrams are sealed with the new base and epoch and still open.
    server.cipher->rekey_send(rekey.receive_base);
    server.numbers.rx_epoch = 8;
    send({t(PacketType::CmdReserved), 0, 0, 0, 2}, cl::Bytes(8, 1));
    EXPECT_EQ(events().size(), 1u);
}

}  // namespace

namespace {

using namespace client_test;

TEST_F(ClientFixture, FullChannelsAndSilence) {
    subscribe();
    for (std::uint32_t n = 1; n <= 17; ++n)
        whole_frame(0, n, frame_bytes(n, 100));
    const auto f = frames();
    ASSERT_EQ(f.size(), 16u);
    EXPECT_EQ(f.front().payload, frame_bytes(1, 100));
    EXPECT_EQ(f.back().payload, frame_bytes(16, 100));
    EXPECT_EQ(s().totals.frames_dropped_full, 1u);

    // Raw payloads nobody reads: the oldest go first, within 4 MiB; a repeated number is not passed on.
    for (std::uint32_t n = 1; n <= 100; ++n)
        send({t(PacketType::Audio), 0, 0, 0, n}, cl::Bytes(60000, static_cast<std::uint8_t>(n)));
    send({t(PacketType::Audio), 0, 0, 0, 100}, cl::Bytes(10, 0));
    EXPECT_LE(s().raw->bytes(), cl::kRawChannelBytes);
    EXPECT_GT(s().raw->dropped(), 0u);
    std::optional<cl::Bytes> newest;
    while (auto r = s().raw->receive(0ms))
        newest = std::move(*r);
    ASSERT_TRUE(newest);
    EXPECT_EQ(*newest, cl::Bytes(60000, 100));

    now += 15s;
    EXPECT_FALSE(tick());
    now += 1ms;
    EXPECT_TRUE(tick());
    const auto e = events();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<cl::event::Disconnected>(e[0]));
    EXPECT_FALSE(s().subscribed);
}

}  // namespace
