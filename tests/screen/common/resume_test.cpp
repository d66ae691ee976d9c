// Packet-number leases of saved sessions: a session whose keys are in the saved file never seals a
// number at or above what the file promised the next process, asks for a new file before it runs out,
// and goes on once one is committed.

#include "screen/transport/server/resume.hpp"

#include "media_viewer.hpp"
#include "screen/transport/server/send_loop.hpp"

namespace {

using namespace media_test;

struct ScreenResume : MediaFixture {
    tk::Clock::time_point anchor = now;
    std::vector<std::uint64_t> sequenced;  // every sequenced number the server sealed, in order
    std::vector<std::uint32_t> frames;     // every video frame number it sealed

    ScreenResume() {
        state->config.seq_lease_block = 64;
        state->config.frame_lease_block = 8;
    }
    void note(const sc::Bytes& datagram) {
        const auto h = *pk::read_envelope_header(datagram);
        const auto packets = viewer.open(datagram);
        if (packets.empty()) return;
        if (h.packet_number & pk::kSequencedBit)
            sequenced.push_back(h.packet_number & ~pk::kSequencedBit);
        else if (packets.front().header.type == static_cast<std::uint8_t>(PacketType::Video))
            frames.push_back(packets.front().header.number);
    }
    // One viewer input (echoed from the sequenced space) and one send pass.
    void traffic() {
        now += 1ms;
        for (const auto& [to, bytes] : sv::handle_socket_datagram(
                 *state, peer, viewer.seal({packet(PacketType::Input, ++input, {})}), local, now))
            note(bytes);
        sc::Bytes frame(100, 0x41);
        std::copy_n(std::array<std::uint8_t, 5>{0, 0, 0, 1, 0x41}.begin(), 5, frame.begin());
        state->streams.at(0).queue.push_back({frame, now, std::nullopt});
        for (int k = 0; k < 4; ++k) {
            now += 1ms;
            session().last_heard = now;
            for (const auto& d : sv::send_pass(*state, anchor, now).datagrams)
                note(d.bytes);
        }
        // Frames are acknowledged at once so that the window keeps admitting.
        std::vector<std::uint32_t> in_flight;
        for (const auto& f : state->streams.at(0).in_flight)
            in_flight.push_back(f.number);
        for (const auto number : in_flight)
            for (const auto& [to, bytes] : sv::handle_socket_datagram(
                     *state, peer, viewer.seal({packet(PacketType::Video, number, {1, 0, 0, 0})}), local,
                     now))
                note(bytes);
    }
    std::size_t lease_requests() {
        std::size_t n = 0;
        for (const auto& e : drain())
            n += std::holds_alternative<ev::LeaseLow>(e);
        return n;
    }
    std::uint32_t input = 100;
};

TEST_F(ScreenResume, ASavedSessionStaysBelowItsLeasesUntilTheNextFileIsCommitted) {
    connect({"main"}, {"main"});
    start();
    traffic();
    const auto saved = sv::resumable_sessions(*state);
    ASSERT_EQ(saved.size(), 1u);
    ASSERT_TRUE(saved[0].v7 && saved[0].keys);
    const auto seq_lease = saved[0].v7->next_seq_pn;
    ASSERT_EQ(saved[0].stream_frames.size(), 1u);
    const auto frame_lease = saved[0].stream_frames[0].second;
    // The file's numbers are ahead of everything sent so far.
    EXPECT_GT(seq_lease, *std::max_element(sequenced.begin(), sequenced.end()));
    EXPECT_GE(frame_lease, state->streams.at(0).frame_counter + 8u);
    sv::commit_leases(*state, saved);
    drain();

    for (int i = 0; i < 200; ++i)
        traffic();
    EXPECT_LT(*std::max_element(sequenced.begin(), sequenced.end()), seq_lease);
    EXPECT_LT(*std::max_element(frames.begin(), frames.end()), frame_lease);
    EXPECT_FALSE(state->streams.at(0).queue.empty()) << "frames wait at the lease";
    // Asked for a new file once half the block was used, and again at most once a second.
    const auto asked = lease_requests();
    EXPECT_GE(asked, 1u);
    EXPECT_LE(asked, 2u);

    // A newer file moves the leases on and the session goes on above what it sent.
    const auto sent_before = sequenced.size();
    const auto next = sv::resumable_sessions(*state);
    sv::commit_leases(*state, next);
    EXPECT_GT(next[0].v7->next_seq_pn, seq_lease);
    for (int i = 0; i < 5; ++i)
        traffic();
    EXPECT_GT(sequenced.size(), sent_before);
    EXPECT_GE(*std::max_element(frames.begin(), frames.end()), frame_lease - 1);
    std::vector<std::uint64_t> unique = sequenced;
    std::sort(unique.begin(), unique.end());
    EXPECT_EQ(std::adjacent_find(unique.begin(), unique.end()), unique.end()) << "a number sealed twice";
}

TEST_F(ScreenResume, AFileWithoutTheSessionsKeysLiftsTheLimits) {
    connect({"main"}, {"main"});
    start();
    auto saved = sv::resumable_sessions(*state);
    sv::commit_leases(*state, saved);
    EXPECT_TRUE(session().seq_lease && state->frame_lease);
    // Another session's keys at the same address (a new handshake since) bind nothing here.
    (*saved[0].keys)[40] ^= 1;
    sv::commit_leases(*state, saved);
    EXPECT_FALSE(session().seq_lease);
    EXPECT_TRUE(state->frame_lease);
    // No file left at all.
    sv::commit_leases(*state, {});
    EXPECT_FALSE(state->frame_lease);
    for (int i = 0; i < 100; ++i)
        traffic();
    EXPECT_GE(sequenced.size(), 100u);  // beyond the 64 a lease would allow
    EXPECT_EQ(lease_requests(), 0u);
}

TEST_F(ScreenResume, ASessionWatchingNothingStillCarriesTheFrameLease) {
    connect({"main"}, {});
    send({packet(PacketType::Start, 1)});
    state->streams.at(0).frame_counter = 500;
    const auto saved = sv::resumable_sessions(*state);
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_TRUE(saved[0].sources.empty());
    EXPECT_EQ(saved[0].stream_frames, (std::vector<std::pair<std::string, std::uint32_t>>{{"", 508}}));
}

TEST_F(ScreenResume, ANewProcessResumesAboveEverythingTheOldOneSent) {
    connect({"main", "display:2"}, {"main"});
    start();
    traffic();
    const auto saved = sv::resumable_sessions(*state);
    sv::commit_leases(*state, saved);
    for (int i = 0; i < 20; ++i)
        traffic();  // the old process goes on after the file was written, then dies
    const auto old_sequenced = sequenced;
    const auto old_frames = frames;
    ASSERT_FALSE(old_frames.empty());
    drain();

    // The next process: a fresh transport state reading the file.
    const auto config = state->config;
    state = std::make_unique<sv::ServerState>(config, events);
    EXPECT_EQ(sv::restore_sessions(*state, saved, now), 1u);
    EXPECT_EQ(sv::restore_sessions(*state, saved, now), 0u) << "an address with a live session is kept";
    const auto queued = drain();
    ASSERT_EQ(queued.size(), 2u);
    EXPECT_EQ(std::get<ev::ClientHello>(queued[0]).grant_label, "laptop");
    EXPECT_EQ(std::get<ev::Subscribe>(queued[1]).stream, 0);
    EXPECT_TRUE(session().active && session().handshake && session().restored_at);
    EXPECT_EQ(session().command_sent_no, saved[0].command_sent_no + 64);

    // Nothing is sealed until this process's own file is committed.
    sequenced.clear();
    frames.clear();
    traffic();
    EXPECT_TRUE(sequenced.empty());
    EXPECT_TRUE(frames.empty());
    sv::commit_leases(*state, sv::resumable_sessions(*state));
    for (int i = 0; i < 5; ++i)
        traffic();
    ASSERT_FALSE(sequenced.empty());
    ASSERT_FALSE(frames.empty());
    // The viewer opens what the restored keys seal, and no number repeats one of the old process's.
    EXPECT_GE(*std::min_element(sequenced.begin(), sequenced.end()), saved[0].v7->next_seq_pn + 65536);
    EXPECT_GT(*std::min_element(sequenced.begin(), sequenced.end()),
              *std::max_element(old_sequenced.begin(), old_sequenced.end()));
    EXPECT_GT(*std::min_element(frames.begin(), frames.end()),
              *std::max_element(old_frames.begin(), old_frames.end()));
    // A stream first seen in this process numbers its frames above the saved leases too, whatever id
    // it gets.
    const auto id = state->stream_for_spec("display:2");
    EXPECT_GE(state->streams.at(id).frame_counter, saved[0].stream_frames[0].second + 2048);
}

TEST_F(ScreenResume, AnEntryWithoutKeysOrNumberingIsNotResumed) {
    connect({"main"}, {"main"});
    start();
    auto saved = sv::resumable_sessions(*state);
    saved.push_back(saved[0]);
    saved[0].v7.reset();
    saved[1].keys.reset();
    saved[1].peer.port = 40001;
    state = std::make_unique<sv::ServerState>(state->config, events);
    // Every packet of a session is sealed; an active session without both would stop the send loop.
    EXPECT_EQ(sv::restore_sessions(*state, saved, now), 0u);
    EXPECT_TRUE(state->sessions.empty());
    EXPECT_FALSE(state->frame_lease);
}

}  // namespace
