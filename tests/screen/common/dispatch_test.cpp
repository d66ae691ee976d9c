// The receive dispatcher against a viewer built from the shared primitives: sessions, the inner packet
// table, replay with echo acknowledgements, management requests and the bounds on what a viewer sends.

#include "media_viewer.hpp"

namespace {

using namespace media_test;
using ScreenDispatch = MediaFixture;

// START yields a ClientHello followed by one Subscribe for each of the two watched streams, and
// its number decides whether it counts. START 1 sent twice gives two echoes but one set of events,
// while START 3 after the DISCONNECT gives the full set of three again.
TEST_F(ScreenDispatch, StartSubscribesEchoesAndEmitsInOrder) {
    connect();
    const auto start = packet(PacketType::Start, 1);
    EXPECT_EQ(send({start}), std::vector{echo_of(start)});
    const auto events = drain();
    ASSERT_EQ(events.size(), 3u);
    // std::get throws on the wrong alternative, so reading the events by index checks their order
    // as well as their contents.
    const auto& hello = std::get<ev::ClientHello>(events[0]);
    EXPECT_EQ(hello.grant_label, "laptop");
    EXPECT_EQ(hello.primary_source, "main");
    EXPECT_EQ(hello.os, 3);
    EXPECT_EQ(hello.ext_version, 6);
    EXPECT_EQ(std::get<ev::Subscribe>(events[1]).stream, 0);
    EXPECT_EQ(std::get<ev::Subscribe>(events[2]).stream, 1);
    EXPECT_EQ(std::get<ev::Subscribe>(events[2]).spec, "display:2");
    EXPECT_TRUE(session().active);

    // The same number again: echoed, nothing else. DISCONNECT: not echoed, both streams unwatched.
    EXPECT_EQ(send({start}), std::vector{echo_of(start)});
    EXPECT_TRUE(drain().empty());
    EXPECT_TRUE(send({packet(PacketType::Disconnect, 2)}).empty());
    const auto gone = drain();
    ASSERT_EQ(gone.size(), 3u);
    EXPECT_TRUE(std::holds_alternative<ev::ClientDisconnected>(gone[0]));
    EXPECT_EQ(std::get<ev::StreamUnwatched>(gone[1]).stream, 0);
    EXPECT_EQ(std::get<ev::StreamUnwatched>(gone[2]).stream, 1);
    EXPECT_FALSE(session().active);
    EXPECT_TRUE(session().subscriptions.empty());

    // A new number reactivates the session.
    send({packet(PacketType::Start, 3)});
    EXPECT_EQ(drain().size(), 3u);
    EXPECT_TRUE(session().active);
}

// Input numbers are compared modulo 2^32, so order holds across the wrap: from 0xfffffffe to 1 is
// three steps forward, while 0xfffffffd is one step back and is dropped.
TEST_F(ScreenDispatch, InputIsDeliveredOnceInOrderAcrossTheWrap) {
    connect({"display:2"}, {"display:2"});
    start();
    auto input = [&](std::uint32_t number, std::uint16_t stream = 0) {
        return packet(PacketType::Input, number, {7, 0, 1}, stream);
    };
    // Sealed once and kept, so sending it twice repeats the very same bytes. The later sends seal
    // anew and are stopped by the input number inside, not by the replay check on the datagram.
    const auto first = viewer.seal({input(0xfffffffe)});
    EXPECT_EQ(send(first).size(), 1u);
    auto events = drain();
    ASSERT_EQ(events.size(), 1u);
    // The packet names stream 0, which the session does not watch: its only subscription takes it.
    EXPECT_EQ(std::get<ev::Input>(events[0]).stream, 1);
    EXPECT_EQ(std::get<ev::Input>(events[0]).payload, (sc::Bytes{7, 0, 1}));

    EXPECT_EQ(send(first), std::vector{echo_of(input(0xfffffffe))});  // a replayed datagram: echo only
    send({input(0xfffffffd)});                                        // going backwards
    send({input(0xfffffffe)});                                        // the same number
    EXPECT_TRUE(drain().empty());
    send({input(1)});                      // past the wrap
    send({packet(PacketType::Input, 2)});  // an empty payload
    // Two sends, one event: number 1 is delivered, while number 2 is new as well but carries no
    // payload to deliver.
    EXPECT_EQ(drain().size(), 1u);
}

// An echo says that a packet arrived, not that it was acted on. The table therefore gives the
// expected number of echoes for each datagram, and the loop checks apart from that that no event,
// pause, clipboard transfer or key change came of it.
TEST_F(ScreenDispatch, HostileDatagramsAreIgnoredWithTheStateUnchanged) {
    connect();
    start();
    // The first keepalive takes number base and the second base + 5000. The case that is 4096
    // behind then uses base + 904, a number not used before, so it is refused for its age and not
    // as a replay.
    const auto base = viewer.next_pn;
    send({packet(PacketType::Keepalive, 1)});  // moves the window's highest number
    viewer.next_pn = base + 5000;
    send({packet(PacketType::Keepalive, 2)});

    // The authentication tag ends the datagram, so flipping a bit of the last byte makes opening
    // fail, and a datagram that does not open is not echoed.
    auto flipped = viewer.seal({packet(PacketType::Mgmt, 50, {0, 0})});
    flipped.back() ^= 1;
    // Builds a clipboard chunk: the transfer at byte 0, the total at 4, the index at 8, a zero
    // byte at 10 and then n bytes of text. clip(8, 4, 0, 5) thus announces 4 bytes and brings 5.
    auto clip = [](std::uint32_t transfer, std::uint32_t total, std::uint16_t index, std::size_t n) {
        sc::Bytes p(11 + n, 'x');
        scm::wire::store(p.data(), transfer);
        scm::wire::store(p.data() + 4, total);
        scm::wire::store(p.data() + 8, index);
        p[10] = 0;
        return p;
    };
    struct Case {
        const char* what;
        sc::Bytes datagram;
        std::size_t echoes;
    };
    // The datagrams are sealed while the table is built, from top to bottom, so their packet
    // numbers rise in the order in which the loop sends them. Keep that order, or a case may be
    // refused for its packet number and not for the reason it names.
    const std::vector<Case> cases = {
        {"flipped tag bit", flipped, 0},
        {"4096 numbers behind", viewer.seal({packet(PacketType::Mgmt, 51, {0, 0})}, base + 5000 - 4096), 1},
        {"two streams in one datagram",
         viewer.seal({packet(PacketType::Mgmt, 52, {0, 0}), packet(PacketType::Mgmt, 53, {0, 0}, 1)}), 0},
        {"MgmtRequest code 15", viewer.seal({packet(PacketType::Mgmt, 54, {15, 0, 0})}), 1},
        {"a 1-byte code 0", viewer.seal({packet(PacketType::Mgmt, 55, {0})}), 1},
        {"rekey with a wrong epoch",
         viewer.seal({packet(
             PacketType::Mgmt, 56,
             scm::encode_mgmt_request(scm::mgmt::Rekey{{}, static_cast<std::uint8_t>(viewer.epoch + 2)}))}),
         1},
        {"video ack of 3 bytes", viewer.seal({packet(PacketType::Video, 1, {1, 0, 0})}), 0},
        {"video ack of 5 bytes", viewer.seal({packet(PacketType::Video, 1, {1, 0, 0, 0, 0})}), 0},
        {"clipboard total 1,048,577", viewer.seal({packet(PacketType::Clipboard, 7, clip(7, 1048577, 0, 5))}),
         1},
        {"clipboard chunks past the total", viewer.seal({packet(PacketType::Clipboard, 8, clip(8, 4, 0, 5))}),
         1},
        {"clipboard transfer not the packet's number",
         viewer.seal({packet(PacketType::Clipboard, 9, clip(10, 4, 0, 4))}), 1},
        {"unknown type 9", viewer.seal({packet(PacketType{9}, 57)}), 0},
        {"MGMT with a control number already used", viewer.seal({packet(PacketType::Mgmt, 1, {0, 0})}), 1},
    };
    // Kept to show that the rekey with a wrong epoch leaves the receiving base as it was.
    const auto cipher_before = session().cipher->receive_base();
    for (const auto& c : cases) {
        EXPECT_EQ(send(c.datagram).size(), c.echoes) << c.what;
        EXPECT_TRUE(drain().empty()) << c.what;
        EXPECT_FALSE(session().video_paused) << c.what;
        EXPECT_EQ(session().clipboard_in.open_transfers(), 0u) << c.what;
        EXPECT_EQ(session().cipher->receive_base(), cipher_before) << c.what;
    }

    // START without the handshake flag, on a session that is not active.
    send({packet(PacketType::Disconnect, 0)});
    // Clears the events of the DISCONNECT, so that the emptiness check below sees what START alone
    // would cause.
    drain();
    session().handshake = false;
    send({packet(PacketType::Start, 100)});
    EXPECT_TRUE(drain().empty());
    EXPECT_FALSE(session().active);
}

// The session is granted two sources but starts with main alone, which leaves display:2 free to be
// subscribed to and dropped again. Requests either change the session, raise events or queue a
// command as the answer, and the test follows all three.
TEST_F(ScreenDispatch, ManagementRequestsTheTransportSettles) {
    connect({"main", "display:2"}, {"main"});
    start();
    // Each request takes a fresh number, because a management packet whose number was already used
    // is echoed but not acted on.
    std::uint32_t n = 10;
    auto mgmt = [&](const scm::MgmtRequest& r) {
        return send({packet(PacketType::Mgmt, n++, scm::encode_mgmt_request(r))});
    };

    mgmt(scm::mgmt::VideoOnOff{false});
    EXPECT_TRUE(session().video_paused);
    auto events = drain();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(std::get<ev::Management>(events[0]).request, scm::MgmtRequest{scm::mgmt::VideoOnOff{false}});

    // Subscribe inside the grant, outside it, and the source list.
    state->streams.at(0).video_info = scm::VideoInfo{};
    // Four requests give three events and three commands. The granted source gives a Subscribe
    // event and a result, the one outside the grant just a result with code 4, the source list
    // just a command, and the unsubscribe two events and no command.
    mgmt(scm::mgmt::Subscribe{"display:2"});
    mgmt(scm::mgmt::Subscribe{"window:9"});
    mgmt(scm::mgmt::ListSources{});
    mgmt(scm::mgmt::Unsubscribe{1});
    events = drain();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(std::get<ev::Subscribe>(events[0]).stream, 1);
    EXPECT_EQ(std::get<ev::Unsubscribe>(events[1]).stream, 1);
    EXPECT_EQ(std::get<ev::StreamUnwatched>(events[2]).stream, 1);
    // A reference to the live queue, so the pop and clear further down change the session itself.
    auto& q = session().commands;
    ASSERT_EQ(q.size(), 3u);
    EXPECT_EQ(q[0].type, 28);
    EXPECT_EQ(q[0].payload, (scm::SubscribeResult{1, 0, "display:2"}.encode()));
    EXPECT_EQ(q[1].payload, (scm::SubscribeResult{0, 4, "window:9"}.encode()));
    EXPECT_EQ(q[2].type, 27);
    const sc::Bytes list{2, 0, 0,   0,   0,   0,   0,   0,   1,   0,   0,  0,
                         9, 0, 'd', 'i', 's', 'p', 'l', 'a', 'y', ':', '2'};
    EXPECT_EQ(q[2].payload, list);

    // The command in flight is cleared only by an echo of its own type and number.
    auto cmd = q.front();
    // Puts a queued command in flight by hand under number 1. The first echo below has the right
    // type but number 2 and must leave it in place; the second matches in both and clears it.
    q.pop_front();
    cmd.number = 1;
    session().command_in_flight = cmd;
    send({packet(PacketType::CmdSubscribeResult, 2)});
    EXPECT_TRUE(session().command_in_flight);
    send({packet(PacketType::CmdSubscribeResult, 1)});
    EXPECT_FALSE(session().command_in_flight);

    // A viewer that never acknowledges cannot grow its queue without end.
    for (int i = 0; i < 1000; ++i)
        mgmt(scm::mgmt::ListSources{});
    // Two commands were still queued, so 1,002 would be waiting without the cap of 64.
    EXPECT_EQ(q.size(), 64u);

    // Ping: a clock-sync answer echoing the request.
    q.clear();
    mgmt(scm::mgmt::Ping{77, 0x0102030405060708});
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0].type, 29);
    // The reads below use fixed offsets, so the size is asserted first. The ping's 16-bit id is at
    // byte 0, its 64-bit value at byte 2, and a non-zero 64-bit value of the server's own at byte
    // 10.
    ASSERT_EQ(q[0].payload.size(), 26u);
    EXPECT_EQ(scm::wire::load<std::uint16_t>(q[0].payload.data()), 77);
    EXPECT_EQ(scm::wire::load<std::uint64_t>(q[0].payload.data() + 2), 0x0102030405060708u);
    EXPECT_GT(scm::wire::load<std::uint64_t>(q[0].payload.data() + 10), 0u);
}

// A rekey must not cut off what was already on its way. One datagram is sealed before the change
// and sent after the first one under the new epoch, and both have to open and deliver their input.
TEST_F(ScreenDispatch, RekeyKeepsLateDatagramsOfTheOldEpochOpening) {
    connect();
    start();
    const auto old_epoch = viewer.epoch;
    const auto late = viewer.seal({packet(PacketType::Input, 7, {7, 0, 1})});
    sc::Nonce12 new_base{};
    sc::random_bytes(new_base);
    // The epoch must go up by exactly one; the hostile cases show that a step of two is refused.
    // The cast keeps it to eight bits, so 255 is followed by 0.
    const auto new_epoch = static_cast<std::uint8_t>(old_epoch + 1);
    // The request itself still travels under the old epoch and base, since the server learns the
    // new ones from its contents.
    send({packet(PacketType::Mgmt, 2, scm::encode_mgmt_request(scm::mgmt::Rekey{new_base, new_epoch}))});
    EXPECT_EQ(session().cipher->receive_base(), new_base);

    // The viewer seals with the new base under the new epoch.
    auto& mine = *viewer.cipher;
    sc::Bytes plain;
    // Input 6, while the late datagram holds input 7. The late one arrives second, so it needs the
    // higher number, or the rule against going backwards would drop it and hide whether it opened.
    pk::append_inner_packet(plain, packet(PacketType::Input, 6, {7, 0, 1}).header, sc::Bytes{7, 0, 1});
    const auto tag = static_cast<std::uint16_t>(viewer.bases.stream_tag_mask);
    const auto pn = pk::kSequencedBit | 1;
    // Built by hand, with a 15-byte header, the ciphertext and a 16-byte tag. The header holds the
    // connection id at byte 0, the epoch at 4, the stream tag at 5 and the packet number at 7.
    sc::Bytes fresh(15 + plain.size() + 16);
    scm::wire::store(fresh.data(), viewer.server_cid);
    fresh[4] = new_epoch;
    scm::wire::store(fresh.data() + 5, tag);
    scm::wire::store(fresh.data() + 7, pn);
    cc::Aead aead;
    // A rekey changes the base and the epoch but not the key, so the viewer's present send key
    // still serves.
    aead.set_key(mine.send_key());
    // The nonce is derived from the epoch, tag, packet number and new base, and the header is
    // authenticated along with the text. The values used here must therefore equal those stored in
    // the header, or the server cannot open the datagram.
    ASSERT_TRUE(aead.seal(sc::v7_nonce(new_epoch, tag, pn, new_base), std::span(fresh).first(15), plain,
                          std::span(fresh).subspan(15)));
    EXPECT_EQ(send(fresh).size(), 1u);
    EXPECT_EQ(send(late).size(), 1u);  // the old epoch's base and window
    EXPECT_EQ(send(late).size(), 1u);  // a replay, echoed only
    const auto events = drain();
    // Three datagrams were echoed, but the replay of the late one adds no event.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(std::get<ev::Input>(events[0]).payload, (sc::Bytes{7, 0, 1}));
}

// The largest text allowed is 1,048,576 bytes; the hostile cases refuse one byte more. Once a
// transfer has completed, its number and lower ones open nothing new.
TEST_F(ScreenDispatch, ClipboardOfExactlyOneMebibyteArrivesAndIsAcceptedOnce) {
    connect();
    start();
    const std::size_t total = 1048576;
    // The packet number has to equal the transfer number inside the payload, or the chunk is
    // ignored. The chunk index goes into the packet header too, so each chunk has an echo of its
    // own.
    auto chunk = [&](std::uint32_t transfer, std::uint16_t index, std::size_t n) {
        sc::Bytes p(11 + n, 'a' + index % 26);
        scm::wire::store(p.data(), transfer);
        scm::wire::store(p.data() + 4, static_cast<std::uint32_t>(total));
        scm::wire::store(p.data() + 8, index);
        p[10] = 0;
        return packet(PacketType::Clipboard, transfer, std::move(p), 0, index);
    };
    const std::size_t piece = 1000;
    std::uint16_t index = 0;
    // 1,048,576 bytes in pieces of 1,000 make 1,049 chunks: 1,048 full ones and a last one of 576
    // bytes, which std::min cuts to size.
    for (std::size_t at = 0; at < total; at += piece, ++index) {
        const auto c = chunk(3, index, std::min(piece, total - at));
        EXPECT_EQ(send({c}), std::vector{echo_of(c)});
    }
    auto events = drain();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(std::get<ev::ClientClipboard>(events[0]).text.size(), total);
    send({chunk(3, 0, piece)});  // the same transfer again
    send({chunk(2, 0, piece)});  // an older one
    EXPECT_TRUE(drain().empty());
    EXPECT_EQ(session().clipboard_in.open_transfers(), 0u);

    // 1,000 open transfers: a session keeps four.
    for (std::uint32_t t = 10; t < 1010; ++t)
        send({chunk(t, 0, 10)});
    EXPECT_EQ(session().clipboard_in.open_transfers(), 4u);
    // Each of the four kept transfers announces a full mebibyte but has brought 10 bytes. The
    // count of 40 shows that storage follows what arrived, not what was announced.
    EXPECT_EQ(session().clipboard_in.stored_bytes(), 40u);
}

// An acknowledgement names a frame by its packet number and a block of 32 trunks by its index. A
// set bit marks a trunk as received; a clear bit marks it as lost, provided it was sent.
TEST_F(ScreenDispatch, VideoAcknowledgementsMarkTrunksAndSampleTheRoundTrip) {
    connect();
    start();
    auto& stream = state->streams.at(0);
    // The frame and the session's record of it are put in place by hand, so the test decides which
    // trunks count as sent and when.
    sv::InFlightFrame frame;
    frame.number = 1;
    frame.bytes.resize(40 * 1200);
    frame.trunks = 40;
    stream.in_flight.push_back(std::move(frame));
    auto& fs = session().subscriptions.at(0).try_emplace(1, 40).first->second;
    for (std::size_t i = 0; i < 40; ++i) {
        fs.trunks[i].last_send = now;
        fs.trunks[i].transmissions = 1;
    }
    fs.trunks[33].last_send.reset();  // never sent: its clear bit does not mean lost
    fs.trunks[33].transmissions = 0;
    // Block 32..63: bits for 32 and 34; the frame has 40 trunks.
    sc::Bytes bits(4);
    scm::wire::store<std::uint32_t>(bits.data(), 0b101u | 0xffffff00u);
    now += 20ms;
    // Index 35 falls in the block that starts at trunk 32. The word is 0xffffff05: bits 0 and 2
    // acknowledge trunks 32 and 34, clear bit 3 reports trunk 35 lost, and bits 8 to 31 would
    // stand for trunks 40 to 63, which the frame does not have.
    send({packet(PacketType::Video, 1, bits, 0, 35)});
    EXPECT_TRUE(fs.trunks[32].acked);
    EXPECT_TRUE(fs.trunks[34].acked);
    EXPECT_FALSE(fs.trunks[33].lost);
    EXPECT_TRUE(fs.trunks[35].lost);
    EXPECT_EQ(fs.acked, 2u);  // bits past the last trunk count for nothing
    EXPECT_GT(session().srtt, 1ms);
    // The one sample is 20 ms, from moving the fixture's clock. The estimate is smoothed, so it
    // moves towards the sample without reaching it.
    EXPECT_LT(session().srtt, 20ms);
    send({packet(PacketType::Video, 2, bits, 0, 0)});  // a frame not in flight
    // Bit 2 of the first block would be trunk 2, so this catches an acknowledgement of frame 2
    // being applied to frame 1.
    EXPECT_FALSE(fs.trunks[2].acked);
}

TEST_F(ScreenDispatch, AnInputFloodStaysWithinTheEventBudget) {
    connect();
    start();
    const sc::Bytes payload(1000, 1);
    for (std::uint32_t n = 1; n <= 3000; ++n)
        send({packet(PacketType::Input, n, payload)});
    // 3,000 inputs of 1,000 bytes offer 3,000,000 bytes while nobody reads. Input over the budget
    // is dropped and counted, but the DISCONNECT below still gets its event into the full channel.
    EXPECT_LE(events->queued_input_bytes(), sv::EventChannel::kInputBudget);
    EXPECT_GT(events->dropped_input(), 0u);
    // Session events still pass.
    send({packet(PacketType::Disconnect, 2)});
    std::size_t disconnected = 0;
    for (const auto& e : drain())
        disconnected += std::holds_alternative<ev::ClientDisconnected>(e);
    EXPECT_EQ(disconnected, 1u);
}

TEST(ScreenStreams, SpecsMapToStreamIds) {
    sv::ServerState state({}, nullptr);
    EXPECT_EQ(state.stream_for_spec(""), 0);
    EXPECT_EQ(state.stream_for_spec("main"), 0);
    EXPECT_EQ(state.stream_for_spec("display:2"), 1);
    EXPECT_EQ(state.stream_for_spec("window:7"), 2);
    EXPECT_EQ(state.stream_for_spec("display:2"), 1);
    // Ids are 16 bits wide, so this puts the counter at its last value. The next new spec wraps
    // round and skips 0, which belongs to main, and then 1 and 2, which are in use.
    state.next_stream_id = 65535;
    EXPECT_EQ(state.stream_for_spec("a"), 65535);
    EXPECT_EQ(state.stream_for_spec("b"), 3);  // wraps to 1, passing over the live 1 and 2
    EXPECT_EQ(state.streams.at(3).spec, "b");
}

}  // namespace
