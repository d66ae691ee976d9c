// The inner-packet walk, the packet-number spaces and the receive replay window.

#include "screen/common/packet.hpp"

#include <gtest/gtest.h>

namespace pk = quarn::screen::common::packet;

namespace {

TEST(ScreenPacket, InnerHeaderLayoutIsLittleEndian) {
    const std::uint8_t payload[] = {0xaa, 0xbb};
    const auto bytes = pk::build_inner_packet({2, 0x0102, 0x0304, 0x0506, 0x0708090a}, payload);
    const pk::Bytes expected{2, 0x02, 0x01, 0x04, 0x03, 0x06, 0x05, 0x0a, 0x09, 0x08, 0x07, 2, 0, 0xaa, 0xbb};
    EXPECT_EQ(bytes, expected);
}

TEST(ScreenPacket, WalkStopsAtATruncatedPacketAndKeepsTheEarlierOnes) {
    const std::uint8_t a[] = {1, 2, 3};
    pk::Bytes plain;
    pk::append_inner_packet(plain, {3, 0, 0, 0, 1}, a);
    pk::append_inner_packet(plain, {5, 0, 0, 0, 2}, {});
    auto truncated = pk::build_inner_packet({26, 0, 0, 0, 3}, a);
    truncated.pop_back();
    plain.insert(plain.end(), truncated.begin(), truncated.end());
    pk::InnerPacketIter it(plain);
    auto first = it.next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->header.number, 1u);
    EXPECT_EQ(first->payload.size(), 3u);
    auto second = it.next();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->header.type, 5);
    EXPECT_TRUE(second->payload.empty());
    EXPECT_FALSE(it.next());
    EXPECT_FALSE(it.next());
    // Twelve bytes are not a header.
    pk::InnerPacketIter short_walk{std::span(plain).first(12)};
    EXPECT_FALSE(short_walk.next());
}

TEST(ScreenPacket, PacketNumberSpacesDoNotOverlap) {
    const std::uint64_t base = (std::uint64_t{1} << 59) - 1;
    EXPECT_EQ(pk::video_pn(base, 3, 7), base + (3ull << 20) + 7);
    EXPECT_TRUE(pk::parity_pn(base, 3, 1) & pk::kParityBit);
    EXPECT_FALSE(pk::is_sequenced(pk::video_pn(base, 0xffffffff, 0xffff)));
    EXPECT_FALSE(pk::is_sequenced(pk::parity_pn(base, 0xffffffff, 0xffff)));
    EXPECT_TRUE(pk::is_sequenced(pk::kSequencedBit | base));
}

TEST(ScreenPacket, ReplayWindow) {
    const std::uint64_t s = pk::kSequencedBit | 1000000;
    struct Step {
        std::uint8_t epoch;
        std::uint64_t pn;
        bool accepted;
    };
    const Step steps[] = {
        {7, s, true},
        {7, s, false},              // duplicate
        {7, s + 10, true},          // ahead, skipping 9
        {7, s + 5, true},           // a skipped one arrives late
        {7, s + 5, false},          // and only once
        {7, s + 10 - 4095, true},   // the oldest remembered number
        {7, s + 10 - 4096, false},  // one further behind, never seen, still refused
        {8, s + 11, false},         // no slot for this epoch
        {7, s + 10 + 5000, true},   // far ahead: the window starts over
        {7, s + 10, false},         // now more than 4095 behind
        {7, s + 10 + 4999, true},   // cleared by the jump
        {7, 12345, true},           // video space is never checked
        {7, 12345, true},
        {7, pk::parity_pn(5, 1, 1), true},
        {7, pk::parity_pn(5, 1, 1), true},
    };
    pk::ReplayWindow w;
    int i = 0;
    for (const auto& step : steps)
        EXPECT_EQ(w.accept(step.epoch, step.pn), step.accepted) << "step " << i++;
}

TEST(ScreenPacket, ReplayWindowAfterRekeyChecksTheOldEpochAgainstItsOwnSlot) {
    const std::uint64_t s = pk::kSequencedBit;
    pk::ReplayWindow w;
    EXPECT_TRUE(w.rekey_allowed(3, 4));  // before any datagram the slot's epoch is not binding
    EXPECT_TRUE(w.accept(3, s + 10));
    EXPECT_FALSE(w.rekey_allowed(3, 5));
    EXPECT_FALSE(w.rekey_allowed(2, 3));
    EXPECT_TRUE(w.rekey_allowed(3, 4));
    w.rekey(4);
    EXPECT_TRUE(w.accept(3, s + 9));    // late datagram of the old epoch
    EXPECT_FALSE(w.accept(3, s + 10));  // still a replay there
    EXPECT_TRUE(w.accept(4, s + 10));   // the new epoch has a window of its own
    EXPECT_FALSE(w.accept(4, s + 10));
    EXPECT_FALSE(w.rekey_allowed(255, 0));  // right successor, wrong carrier epoch
}

TEST(ScreenPacket, EnvelopeHeader) {
    const pk::Bytes d{0x04, 0x03, 0x02, 0x01, 9, 0x34, 0x12, 1, 2, 3, 4, 5, 6, 7, 0x80};
    const auto h = pk::read_envelope_header(d);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->connection_id, 0x01020304u);
    EXPECT_EQ(h->epoch, 9);
    EXPECT_EQ(h->tag, 0x1234);
    EXPECT_EQ(h->packet_number, 0x8007060504030201ull);
    EXPECT_FALSE(pk::read_envelope_header(std::span(d).first(14)));
}

}  // namespace
