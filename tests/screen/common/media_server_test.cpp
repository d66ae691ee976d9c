// The media server through real UDP sockets on the loopback: hostile datagrams change nothing, a frame
// pushed reaches a viewer, and the stream operations keep their bounds.

#include "screen/transport/server/media_server.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "media_viewer.hpp"

namespace {

using namespace media_test;

// A viewer's UDP socket on a loopback address of its own choosing.
struct Udp {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sv::Endpoint self;
    explicit Udp(const char* address) {
        socklen_t n = 0;
        // Port 0 lets the kernel choose a free port, and getsockname reads the choice back into
        // self. The address must be a definite one, because the tests look up their session in the
        // server's state by self, which has to equal the source address the server sees.
        auto sa = sv::to_sockaddr({*tk::IpAddress::parse(address), 0}, n);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), n), 0);
        sockaddr_storage bound{};
        socklen_t len = sizeof bound;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
        self = sv::from_sockaddr(bound);
    }
    ~Udp() { ::close(fd); }
    void send(const sv::Endpoint& to, std::span<const std::uint8_t> bytes) const {
        socklen_t n = 0;
        const auto sa = sv::to_sockaddr(to, n);
        ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&sa), n);
    }
    // Gives nothing on a timeout or a socket error, but an empty vector for an empty datagram. The
    // buffer is larger than any UDP payload, so a datagram is not cut short.
    std::optional<sc::Bytes> receive(std::chrono::milliseconds limit) const {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
        sc::Bytes b(65536);
        const auto n = ::recv(fd, b.data(), b.size(), 0);
        if (n < 0) return std::nullopt;
        b.resize(static_cast<std::size_t>(n));
        return b;
    }
};

// An upper limit for slow machines. A wait ends as soon as its reply arrives, so a passing test
// does not spend this time.
constexpr auto kDeadline = std::chrono::seconds(20);

// Runs a real server on a free loopback port with one viewer's socket beside it. The server works
// on its state in its own threads, so the tests take the state's mutex before they look inside.
struct ScreenMediaServer : ::testing::Test {
    std::shared_ptr<tk::TokenAuthorizer> grants = std::make_shared<tk::TokenAuthorizer>();
    std::unique_ptr<sv::MediaServer> server;
    sv::Endpoint address;
    Udp udp{"127.0.0.1"};
    Viewer viewer;

    ScreenMediaServer() {
        sv::ServerConfig config;
        config.bind = {*tk::IpAddress::parse("127.0.0.1"), 0};
        config.dual_stack = false;
        config.authorizer = std::make_shared<sv::Hs1Authorizer>(sv::authorizer_for(grants));
        auto started = sv::MediaServer::start(std::move(config));
        // ASSERT_TRUE returns from the function it stands in and cannot be used in a constructor,
        // hence EXPECT_TRUE. The error text is evaluated just when the check fails.
        EXPECT_TRUE(started) << started.error().message();
        server = std::move(*started);
        address = {*tk::IpAddress::parse("127.0.0.1"), server->port()};
    }
    // The next sealed packets from the server, skipping what the send loop sends on its own.
    std::vector<Sent> next_reply() {
        // Waits in slices of 200 ms so that the deadline is looked at between them. A datagram
        // left empty once the keep-alives are removed is passed over, so an empty result means
        // that the deadline went by, which callers see as a failed comparison.
        const auto until = std::chrono::steady_clock::now() + kDeadline;
        while (std::chrono::steady_clock::now() < until) {
            auto d = udp.receive(std::chrono::milliseconds(200));
            if (!d) continue;
            auto packets = viewer.open(*d);
            std::erase_if(packets, [](const Sent& s) { return s.header.type == 6; });  // keep-alives
            if (!packets.empty()) return packets;
        }
        return {};
    }
    // Sends a probe that is always echoed (a replay too) until its echo comes back, skipping the echoes
    // of what was sent before it; a probe lost in a full receive buffer is sent again.
    void round_trip(const Sent& probe) {
        // Sealed once, outside the loop, so a second sending is the same datagram again. If just
        // the echo was lost, the server sees a replay, echoes it and does not act on it twice.
        const auto datagram = viewer.seal({probe});
        const auto until = std::chrono::steady_clock::now() + kDeadline;
        while (std::chrono::steady_clock::now() < until) {
            udp.send(address, datagram);
            // Each sending gets up to a second for its echo. The echoes of earlier packets are
            // read and discarded meanwhile, which also empties the socket for the next round.
            const auto wait = std::chrono::steady_clock::now() + std::chrono::seconds(1);
            while (std::chrono::steady_clock::now() < wait) {
                auto d = udp.receive(std::chrono::milliseconds(100));
                if (!d) continue;
                for (const auto& p : viewer.open(*d))
                    if (p == echo_of(probe)) return;
            }
        }
        ADD_FAILURE() << "no echo of the probe";
    }
    // A probe that is always echoed: the first reply after a hostile datagram must be its echo.
    std::uint32_t probe_number = 1000;
    // Silence cannot be received, so a probe is sent straight after the hostile datagram. If the
    // first reply is the probe's echo, the hostile one was not answered. The probe number rises on
    // each call, which keeps the probe a new input, and the empty payload keeps it from raising an
    // event.
    void expect_no_reply_to(const sc::Bytes& hostile, const char* what) {
        udp.send(address, hostile);
        const auto probe = packet(PacketType::Input, ++probe_number, {});
        udp.send(address, viewer.seal({probe}));
        EXPECT_EQ(next_reply(), std::vector{echo_of(probe)}) << what;
    }
    std::pair<bool, bool> active_and_paused() {
        // Both flags are read under one lock, so they belong to the same moment. at() throws if
        // the session is gone, which fails the test.
        std::lock_guard lock(server->state().mutex);
        const auto& s = server->state().sessions.at(udp.self);
        return {s.active, s.video_paused};
    }
    std::size_t sessions() {
        std::lock_guard lock(server->state().mutex);
        return server->state().sessions.size();
    }
    // Grants the sources, exchanges HS1 and HS2 and gives the viewer its keys, so it has to run
    // before the viewer seals anything. The session is not active until the test sends START. The
    // HS1 bytes are returned so that a test can repeat or damage them.
    sc::Bytes connect(std::vector<std::string> sources = {"main"}) {
        EXPECT_TRUE(grants->grant_inner(viewer.token, sources, "laptop", 300s, std::nullopt));
        const auto hs1 = viewer.hs1({6, 0x51525354, 3, sources});
        udp.send(address, hs1);
        auto hs2 = udp.receive(kDeadline);
        EXPECT_TRUE(hs2);
        viewer.accept_hs2(hs1, *hs2);
        return hs1;
    }
};

// Two tables follow. The datagrams of the first must get no reply; those of the second are echoed
// but must have no effect. The state and the events are checked at the end, over everything that
// was sent.
TEST_F(ScreenMediaServer, HostileDatagramsThroughTheSocketChangeNothing) {
    const auto hs1 = connect();
    // The same HS1 again: the same HS2 bytes, still one session.
    udp.send(address, hs1);
    // Taken off the socket here, so that it does not stand in front of the echo of START.
    const auto again = udp.receive(kDeadline);
    ASSERT_TRUE(again);
    const auto start = packet(PacketType::Start, 1);
    udp.send(address, viewer.seal({start}));
    EXPECT_EQ(next_reply(), std::vector{echo_of(start)});
    EXPECT_EQ(sessions(), 1u);
    auto events = server->events();
    // Empties the channel of what START caused, so the counts at the end cover the hostile
    // datagrams and probes alone.
    while (events->receive(std::chrono::milliseconds(0))) {
    }

    Viewer stranger;
    stranger.token[0] ^= 0xff;
    auto flipped = viewer.seal({packet(PacketType::Mgmt, 60, {0, 0})});
    // Byte 20 lies beyond the 15-byte header, in the part covered by the encryption, so the
    // datagram no longer authenticates.
    flipped[20] ^= 1;
    // A valid body with one byte added, sealed below with the viewer's own token and key. The HS1
    // therefore opens, and the surplus byte is the one thing wrong with it.
    auto trailing = tk::encode_hs1_body({6, 1, 3, {"main"}});
    trailing.push_back(0);
    // Sent once now and accepted; the second table sends the same bytes again as a replay.
    const auto replayed = viewer.seal({packet(PacketType::Input, 61, {})});
    udp.send(address, replayed);
    EXPECT_EQ(next_reply().size(), 1u);
    struct Case {
        const char* what;
        sc::Bytes datagram;
    };
    const std::vector<Case> cases = {
        {"HS1 of 47 bytes", sc::Bytes(hs1.begin(), hs1.begin() + 47)},
        {"HS1 under an unknown token", stranger.hs1({6, 1, 3, {"main"}})},
        {"HS1 with trailing body bytes",
         sc::hs1_seal(viewer.token, *cc::x25519_public_key(viewer.private_key), trailing)},
        {"flipped tag bit", flipped},
        {"video ack of 3 bytes", viewer.seal({packet(PacketType::Video, 1, {1, 2, 3})})},
        {"video ack of 5 bytes", viewer.seal({packet(PacketType::Video, 1, {1, 2, 3, 4, 5})})},
    };
    for (const auto& c : cases)
        expect_no_reply_to(c.datagram, c.what);
    // Echoed where the table says so, and not acted on.
    viewer.next_pn += 5000;
    // This packet is sealed after the jump of 5,000 and moves the server's highest number up. Its
    // echo is taken off the socket so that the loop below counts its own echoes.
    udp.send(address, viewer.seal({packet(PacketType::Input, ++probe_number, {})}));
    next_reply();
    // Sealing uses next_pn and then advances it, so the number just used is one less. With the
    // jump, highest - 4096 is a number that no packet has used, so it is its age that counts
    // against it.
    const auto highest = viewer.next_pn - 1;
    auto clip = [](std::uint32_t transfer, std::uint32_t total, std::size_t n) {
        sc::Bytes p(11 + n, 'x');
        scm::wire::store(p.data(), transfer);
        scm::wire::store(p.data() + 4, total);
        scm::wire::store<std::uint16_t>(p.data() + 8, 0);
        p[10] = 0;
        return packet(PacketType::Clipboard, transfer, std::move(p));
    };
    const auto wrong_epoch = static_cast<std::uint8_t>(viewer.epoch + 2);
    // Each of these opens and is echoed exactly once, even where its contents are refused. Input 5
    // is backwards because the probes already went past 1,000.
    const std::vector<Case> echoed = {
        {"replayed sealed datagram", replayed},
        {"4,096 numbers behind", viewer.seal({packet(PacketType::Mgmt, 71, {0, 0})}, highest - 4096)},
        {"INPUT with its number going backwards", viewer.seal({packet(PacketType::Input, 5, {7, 0, 1})})},
        {"MgmtRequest code 15", viewer.seal({packet(PacketType::Mgmt, 72, {15, 0})})},
        {"a 1-byte code 0", viewer.seal({packet(PacketType::Mgmt, 73, {0})})},
        {"rekey with a wrong epoch",
         viewer.seal(
             {packet(PacketType::Mgmt, 74, scm::encode_mgmt_request(scm::mgmt::Rekey{{}, wrong_epoch}))})},
        {"clipboard total 1,048,577", viewer.seal({clip(5, 1048577, 10)})},
        {"clipboard chunk past the total", viewer.seal({clip(6, 4, 10)})},
    };
    for (const auto& c : echoed) {
        udp.send(address, c.datagram);
        EXPECT_EQ(next_reply().size(), 1u) << c.what;
    }
    // 1,000 open transfers: the session keeps four. In rounds that the viewer's socket can hold the
    // echoes of.
    for (std::uint32_t round = 0; round < 10; ++round) {
        // Transfers 10 to 1009, each announcing 100 bytes and bringing 10, so none can complete.
        // The round trip after each hundred shows that the server has caught up and takes the
        // echoes off the viewer's socket.
        for (std::uint32_t t = 0; t < 100; ++t)
            udp.send(address, viewer.seal({clip(10 + round * 100 + t, 100, 10)}));
        round_trip(packet(PacketType::Input, ++probe_number, {}));
    }
    {
        // The block releases the mutex before sessions() and active_and_paused() below lock it
        // again.
        std::lock_guard lock(server->state().mutex);
        EXPECT_EQ(server->state().sessions.at(udp.self).clipboard_in.open_transfers(), 4u);
    }

    EXPECT_EQ(sessions(), 1u);
    EXPECT_EQ(active_and_paused(), std::pair(true, false));
    std::size_t input = 0, other = 0;
    // Input is counted apart from other events, so a failure shows whether a refused INPUT got
    // through or some other request was acted on.
    while (auto e = events->receive(std::chrono::milliseconds(0)))
        ++(std::holds_alternative<ev::Input>(*e) ? input : other);
    EXPECT_EQ(input, 0u);  // the probes carried no payload
    EXPECT_EQ(other, 0u);
}

// Two thousand one-byte datagrams a second from another address spend no one's handshake budget: the
// real viewers that come meanwhile, each with its own grant, get in.
TEST_F(ScreenMediaServer, AFloodOfStrayDatagramsKeepsNoViewerOut) {
    std::atomic<bool> flooding = true;
    std::thread flood([&] {
        const Udp stranger("127.0.0.3");
        const std::uint8_t byte = 0;
        auto next = std::chrono::steady_clock::now();
        while (flooding) {
            stranger.send(address, std::span<const std::uint8_t>(&byte, 1));
            // The schedule advances by 500 microseconds a step from a fixed start. A late wake-up
            // is made good by the following sends, and the rate stays near 2,000 a second.
            next += std::chrono::microseconds(500);
            std::this_thread::sleep_until(next);
        }
    });
    int answered = 0;
    for (std::uint8_t i = 1; i <= 10; ++i) {
        Viewer one;
        one.token[0] = i;
        ASSERT_TRUE(grants->grant_inner(one.token, {"main"}, "laptop", 300s, std::nullopt));
        // Each viewer has a port of its own but the same address, so the ten draw on one
        // per-address share. At 150 ms apart, at most seven fall within one second, below the
        // limit of eight.
        const Udp socket("127.0.0.1");
        socket.send(address, one.hs1({6, i, 3, {"main"}}));
        if (socket.receive(std::chrono::seconds(2))) ++answered;
        // Apart by more than the per-address share of eight a second.
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    flooding = false;
    flood.join();
    // UDP may lose a datagram under this load, so one viewer of the ten may go unanswered.
    EXPECT_GE(answered, 9);
}

TEST_F(ScreenMediaServer, AGrantBoundToAnotherAddressStaysUnused) {
    ASSERT_TRUE(
        grants->grant_inner(viewer.token, {"main"}, "laptop", 300s, tk::IpAddress::parse("127.0.0.9")));
    udp.send(address, viewer.hs1({6, 1, 3, {"main"}}));
    Udp right("127.0.0.9");
    const auto hs1 = viewer.hs1({6, 2, 3, {"main"}});
    right.send(address, hs1);
    ASSERT_TRUE(right.receive(kDeadline));  // the right address gets in; the first HS1 did not use the grant
    // No waiting is needed: the other viewer's HS1 was sent later and has been answered, so a
    // reply to this one would already be here.
    EXPECT_FALSE(udp.receive(std::chrono::milliseconds(0)));
    EXPECT_EQ(sessions(), 1u);
}

// Follows a frame all the way: pushed into the server, cut into trunks, put together again by the
// viewer and acknowledged, after which the server reports it as delivered.
TEST_F(ScreenMediaServer, APushedFrameReachesTheViewerWhole) {
    connect();
    const auto start = packet(PacketType::Start, 1);
    udp.send(address, viewer.seal({start}));
    EXPECT_EQ(next_reply(), std::vector{echo_of(start)});
    sc::Bytes frame(5000);
    for (std::size_t i = 0; i < frame.size(); ++i)
        frame[i] = static_cast<std::uint8_t>(i * 13);
    // An H.264 start code followed by 0x65, the header byte of a keyframe slice. The rest of the
    // pattern lets a misplaced or missing trunk show in the comparison.
    frame[0] = 0, frame[1] = 0, frame[2] = 0, frame[3] = 1, frame[4] = 0x65;
    ASSERT_EQ(server->push_stream_video_frame(0, frame), true);

    // Keyed by trunk index, so trunks that arrive out of order are sorted, and one sent again,
    // which can happen as nothing is acknowledged yet, replaces its equal. The count is 0 until
    // the first trunk tells how many there are.
    std::map<std::uint16_t, sc::Bytes> trunks;
    std::uint16_t count = 0;
    while (count == 0 || trunks.size() < count) {
        const auto packets = next_reply();
        ASSERT_FALSE(packets.empty());
        for (const auto& p : packets)
            if (p.header.type == 2) {
                count = p.header.aux;
                trunks[p.header.index] = p.payload;
            }
    }
    sc::Bytes got;
    for (const auto& [i, t] : trunks)
        got.insert(got.end(), t.begin(), t.end());
    // The joined trunks carry 28 bytes ahead of the frame's own data, so 5,000 bytes pushed come
    // out as 5,028.
    ASSERT_EQ(got.size(), 28 + frame.size());
    EXPECT_TRUE(std::equal(frame.begin(), frame.end(), got.begin() + 28));

    sc::Bytes bits(4);
    // One bit for each trunk, lowest first: five trunks would give 0b11111. The packet's index
    // stays 0 and so speaks for trunks 0 to 31, which is enough for a frame of this size.
    scm::wire::store<std::uint32_t>(bits.data(), (1u << count) - 1);
    udp.send(address, viewer.seal({packet(PacketType::Video, 1, bits)}));
    auto events = server->events();
    const auto until = std::chrono::steady_clock::now() + kDeadline;
    bool delivered = false;
    // The channel still holds the events of START, which are read and passed over until the
    // delivery turns up.
    while (!delivered && std::chrono::steady_clock::now() < until)
        if (auto e = events->receive(std::chrono::milliseconds(200)))
            delivered = std::holds_alternative<ev::FrameDelivered>(*e);
    EXPECT_TRUE(delivered);
}

// No viewer connects here, so pushed frames stay in the queue and can be counted. A push has three
// outcomes: true for a frame taken, false for one turned away, and an error for one over the size
// limit.
TEST_F(ScreenMediaServer, PushedFramesKeepTheirBounds) {
    const sc::Bytes p_frame{0, 0, 0, 1, 0x41, 0x9a, 2, 3};
    const sc::Bytes key_frame{0, 0, 0, 1, 0x65, 1, 2, 3};
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(server->push_stream_video_frame(0, p_frame), true);
    EXPECT_EQ(server->push_stream_video_frame(0, p_frame), false);   // the queue holds three
    EXPECT_EQ(server->push_stream_video_frame(0, key_frame), true);  // a keyframe empties it
    EXPECT_EQ(server->video_backlog_frames(), 1u);
    // An empty frame and an unknown stream are turned away with false, not with an error.
    EXPECT_EQ(server->push_stream_video_frame(0, {}), false);
    EXPECT_EQ(server->push_stream_video_frame(7, p_frame), false);  // no such stream
    EXPECT_EQ(server->push_stream_video_frame(0, sc::Bytes(12'000'000, 0)), true);
    const auto too_large = server->push_stream_video_frame(0, sc::Bytes(12'000'001, 0));
    // This asks whether the result holds an error, whereas the comparisons with false above look
    // at the value inside. 12,000,000 bytes are accepted and one more is an error.
    ASSERT_FALSE(too_large);
    EXPECT_EQ(too_large.error().message(), "video frame too large: 12000001 bytes (max 12000000)");

    // Stopping the stream empties its queue, which takes the backlog and the drain estimate to
    // zero. The push below shows that it still accepts a frame afterwards.
    server->set_stream_running(0, false);
    EXPECT_EQ(server->video_backlog_frames(), 0u);
    EXPECT_EQ(server->video_drain_estimate_ms(), 0u);
    // One queued 30,000-byte frame, before any rate is measured: 30,000 x 8 / 24 Mbit/s = 10 ms.
    EXPECT_EQ(server->push_stream_video_frame(0, sc::Bytes(30'000, 1)), true);
    EXPECT_EQ(server->video_drain_estimate_ms(), 10u);
    EXPECT_EQ(server->stream_for_spec("main"), 0);
    EXPECT_EQ(server->stream_for_spec("display:1"), 1);
}

TEST_F(ScreenMediaServer, AnEndedStreamIsAnnouncedToItsViewersOnly) {
    connect({"main", "display:2"});
    const auto start = packet(PacketType::Start, 1);
    udp.send(address, viewer.seal({start}));
    EXPECT_EQ(next_reply(), std::vector{echo_of(start)});
    // Looking up a spec that is already known returns its id, so this is the stream the viewer
    // subscribed to at START.
    const auto ended = server->stream_for_spec("display:2");
    {
        std::lock_guard lock(server->state().mutex);
        ASSERT_TRUE(server->state().sessions.at(udp.self).subscriptions.contains(ended));
    }
    // The result is the number of viewers told: one for this stream and none for an id that nobody
    // watches.
    EXPECT_EQ(server->end_stream_for_viewers(ended, sv::kSubscribeSourceGone), 1u);
    EXPECT_EQ(server->end_stream_for_viewers(77, sv::kSubscribeSourceGone), 0u);  // nobody watches it
    std::optional<Sent> answer;
    const auto until = std::chrono::steady_clock::now() + kDeadline;
    // Other packets may come before the answer, so replies are searched for type 28, the subscribe
    // result.
    while (!answer && std::chrono::steady_clock::now() < until)
        for (const auto& p : next_reply())
            if (p.header.type == 28) answer = p;
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->header.stream, ended);
    // The reason is written as the plain number 1, so a change to the value sent to viewers would
    // fail here.
    EXPECT_EQ(answer->payload, (scm::SubscribeResult{ended, 1, "display:2"}.encode()));
}

// The result of a send is the number of viewers it went to. Naming the single viewer as the origin
// leaves nobody, empty text goes to nobody, and the third call reaches the one viewer.
TEST_F(ScreenMediaServer, ClipboardTextSkipsItsOriginAndIsResentUntilAcknowledged) {
    connect();
    udp.send(address, viewer.seal({packet(PacketType::Start, 1)}));
    next_reply();
    EXPECT_EQ(server->send_clipboard_text(0, "copied", udp.self), 0u);
    EXPECT_EQ(server->send_clipboard_text(0, ""), 0u);
    ASSERT_EQ(server->send_clipboard_text(0, "copied"), 1u);
    std::vector<Sent> chunks;
    // Waits for two chunks while acknowledging none, so the second has to be a resend. The text is
    // short enough for a single chunk.
    while (chunks.size() < 2)
        for (const auto& p : next_reply())
            if (p.header.type == 26) chunks.push_back(p);
    EXPECT_EQ(chunks[0], chunks[1]);  // not acknowledged: the same chunk again
    const auto chunk = scm::ClipboardChunk::decode(chunks[0].payload);
    ASSERT_TRUE(chunk);
    EXPECT_EQ(std::string(chunk->bytes.begin(), chunk->bytes.end()), "copied");
    // The acknowledgement is a clipboard packet with the chunk's number and index and no payload.
    udp.send(address, viewer.seal({packet(PacketType::Clipboard, chunks[0].header.number, {}, 0, 0)}));
    const auto until = std::chrono::steady_clock::now() + kDeadline;
    for (;;) {
        {
            // The server does not reply to an acknowledgement, so its outgoing queue is polled.
            // The lock lives in a block of its own and is released before the sleep, or the
            // server's threads could not take it to clear the entry.
            std::lock_guard lock(server->state().mutex);
            if (server->state().sessions.at(udp.self).clipboard_out.empty()) break;
        }
        ASSERT_LT(std::chrono::steady_clock::now(), until);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Reads the second number in statm, the resident pages, and multiplies it by the page size. The
// result is 0 when the file cannot be opened or parsed.
std::size_t resident_bytes() {
    FILE* f = std::fopen("/proc/self/statm", "r");
    long pages = 0, resident = 0;
    if (f) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return static_cast<std::size_t>(resident) * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

TEST_F(ScreenMediaServer, AnInputFloodDoesNotGrowTheProcessPastTheBudget) {
    connect();
    udp.send(address, viewer.seal({packet(PacketType::Start, 1)}));
    next_reply();
    // Measured once the session is running, so the memory for setting it up does not count against
    // the limit.
    const auto before = resident_bytes();
    const sc::Bytes payload(1000, 1);
    std::uint32_t number = 10;
    // 30 MB of input that nobody reads, in rounds the server has caught up with.
    for (int round = 0; round < 300; ++round) {
        // The number rises with each packet, so the inputs count as new and it is the budget that
        // drops them, not the order check.
        for (int i = 0; i < 100; ++i)
            udp.send(address, viewer.seal({packet(PacketType::Input, ++number, payload)}));
        round_trip(packet(PacketType::Input, ++number, {}));
    }
    const auto events = server->events();
    EXPECT_LE(events->queued_input_bytes(), sv::EventChannel::kInputBudget);
    EXPECT_GT(events->dropped_input(), 0u);
    // 300 rounds of 100 inputs of 1,000 bytes make 30,000,000 bytes. Keeping them would go far
    // past the 8 MiB allowed, a margin that also has to cover what the test's own side allocates.
    EXPECT_LT(resident_bytes(), before + 8 * 1048576) << "resident grew by " << (resident_bytes() - before);
}

// A reply has to leave from the address the viewer wrote to, or the viewer would see an unknown
// sender. transmit is given the sockets and that local address and has to pick the socket bound to
// it.
TEST(ScreenSockets, RepliesLeaveFromTheSocketOfTheAddressTheViewerUsed) {
    // A wildcard socket and a pinning socket on 127.0.0.2, both on one port.
    const auto wildcard =
        sv::bind_socket_reusable({*tk::IpAddress::parse("0.0.0.0"), 0}, false, sv::PortUse::Alone);
    ASSERT_TRUE(wildcard) << wildcard.error().message();
    // Takes the port the kernel gave the wildcard socket. BesideWildcard permits the second bind
    // to that port, while the attempt below with Alone must fail.
    const auto pinned = sv::bind_socket_reusable({*tk::IpAddress::parse("127.0.0.2"), (*wildcard)->port},
                                                 false, sv::PortUse::BesideWildcard);
    ASSERT_TRUE(pinned) << pinned.error().message();
    // A second transport's wildcard socket does not share the port: it would receive this one's viewers.
    EXPECT_FALSE(sv::bind_socket_reusable({*tk::IpAddress::parse("0.0.0.0"), (*wildcard)->port}, false,
                                          sv::PortUse::Alone));
    EXPECT_FALSE((*wildcard)->local);
    EXPECT_EQ((*pinned)->local, tk::IpAddress::parse("127.0.0.2"));
    const std::vector<sv::SocketPtr> sockets{*wildcard, *pinned};
    Udp viewer_socket("127.0.0.1");
    // Sends three bytes to the viewer's socket and returns the sender as the viewer sees it.
    // transmit returns an error that is unset on success, hence EXPECT_FALSE.
    auto source_of = [&](const std::optional<tk::IpAddress>& local) {
        EXPECT_FALSE(sv::transmit(sockets, viewer_socket.self, local, sc::Bytes{1, 2, 3}));
        sockaddr_storage from{};
        socklen_t len = sizeof from;
        pollfd p{viewer_socket.fd, POLLIN, 0};
        EXPECT_EQ(::poll(&p, 1, 20000), 1);
        std::uint8_t b[16];
        EXPECT_EQ(::recvfrom(viewer_socket.fd, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&from), &len), 3);
        return sv::from_sockaddr(from);
    };
    EXPECT_EQ(source_of(tk::IpAddress::parse("127.0.0.2")),
              (sv::Endpoint{*tk::IpAddress::parse("127.0.0.2"), (*wildcard)->port}));
    // Without a local address the test expects just the right port and leaves the source address
    // open.
    EXPECT_EQ(source_of(std::nullopt).port, (*wildcard)->port);
    // No IPv6 socket: an IPv6 peer gets nothing, and no error.
    EXPECT_FALSE(sv::transmit(sockets, {*tk::IpAddress::parse("::1"), 9}, std::nullopt, sc::Bytes{1}));
    // Loopback, link-local and the like are never pinned.
    for (const auto& ip : sv::enumerable_local_addresses()) {
        EXPECT_FALSE(!ip.v6 && ip.bytes[0] == 127);
        // The mask keeps the top two bits of the second byte, so 0x80 to 0xbf match: together with
        // 0xfe that is fe80::/10, the IPv6 link-local range.
        EXPECT_FALSE(ip.v6 && ip.bytes[0] == 0xfe && (ip.bytes[1] & 0xc0) == 0x80);
    }
}

TEST_F(ScreenMediaServer, ShutdownSaysGoodbyeToActiveViewers) {
    connect();
    const auto start = packet(PacketType::Start, 1);
    udp.send(address, viewer.seal({start}));
    EXPECT_EQ(next_reply(), std::vector{echo_of(start)});
    // Taken while the session is active and before the goodbye. It holds what is needed to carry
    // the session on: peer, sources, grant, token and keys.
    const auto saved = server->resumable_sessions();
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].peer, udp.self);
    // The viewer asked for main, but the saved spec is the empty string, which maps to the same
    // stream 0.
    EXPECT_EQ(saved[0].sources, std::vector<std::string>{""});
    EXPECT_EQ(saved[0].grant_label, "laptop");
    EXPECT_EQ(saved[0].token, viewer.token);
    ASSERT_TRUE(saved[0].keys && saved[0].v7);
    EXPECT_EQ(saved[0].v7->peer_cid, 0x51525354u);
    // The exported keys open what the viewer seals.
    sc::CipherState restored(*saved[0].keys, sc::Side::Server);
    // The datagram is not sent to the server. A second cipher state, made from nothing but the
    // exported keys, has to open it.
    EXPECT_TRUE(restored.open_envelope(viewer.seal({packet(PacketType::Input, 9, {})})));

    server->broadcast_disconnect();
    int goodbyes = 0;
    // The goodbye, type 7, has to arrive at least three times. A reply missing for the whole
    // deadline ends the test through the assertion.
    while (goodbyes < 3) {
        const auto packets = next_reply();
        ASSERT_FALSE(packets.empty());
        for (const auto& p : packets)
            goodbyes += p.header.type == 7;
    }
    server->shutdown_blocking();
    server->shutdown_blocking();  // a second call does nothing
}

// Commands go out one at a time, each waiting for the echo of the one before. Types 23, 20 and 25
// are the cursor shape, the parameter sets and the video info; the cursor position, type 24,
// stands outside that order.
TEST_F(ScreenMediaServer, CommandsArriveInOrderAndANewCursorShapeReplacesTheOld) {
    connect();
    const auto start = packet(PacketType::Start, 1);
    udp.send(address, viewer.seal({start}));
    EXPECT_EQ(next_reply(), std::vector{echo_of(start)});

    scm::CursorShape old_shape{1, 20, 30, 0, 0, sc::Bytes(20 * 30 * 4, 1)};  // three chunks
    scm::CursorShape new_shape{2, 4, 4, 1, 1, sc::Bytes(4 * 4 * 4, 2)};
    server->push_stream_cursor_shape(0, old_shape);
    // Pushed before the old shape can have been acknowledged in full, so it takes that shape's
    // place and does not queue behind it.
    server->push_stream_cursor_shape(0, new_shape);
    scm::VideoInfo info{0, {0, 0, 0, 1, 0x67}, 1920, 1080, 0, 0, 0, 0, "main"};
    server->set_stream_video_info(0, info);
    server->push_stream_cursor_pos(0, {2, 10, -5, true, 0, 1920, 1080});

    // Echo every command as it comes: the viewer sees the new shape's one chunk, then the parameter
    // sets and the video info, each once its predecessor was acknowledged.
    std::vector<std::uint8_t> order;
    std::optional<Sent> pos;
    const auto until = std::chrono::steady_clock::now() + kDeadline;
    while (order.size() < 3 && std::chrono::steady_clock::now() < until) {
        for (const auto& p : next_reply()) {
            if (p.header.type == 24) pos = p;
            // Types below 20 are not commands. The position is kept for the check below but gets
            // no echo, and the commands must arrive regardless.
            if (p.header.type < 20 || p.header.type == 24) continue;
            if (p.header.type == 23) {
                // The old shape's first chunk may have left before the new shape replaced it; it never
                // completes.
                if (const auto id = scm::completed_cursor_shape(p.payload)) {
                    EXPECT_EQ(*id, 2u);
                    if (order.empty()) order.push_back(23);  // a resend crossing its echo comes twice
                }
            } else if (order.empty() || order.back() != p.header.type) {
                // A command is sent again until its echo arrives, so the same type can come twice
                // in a row. Comparing with the last entry records it once.
                order.push_back(p.header.type);
            }
            // Chunks of the replaced shape are echoed as well. Without these echoes the server
            // would keep sending the same command and the next would not come.
            udp.send(address, viewer.seal({echo_of(p)}));
        }
    }
    EXPECT_EQ(order, (std::vector<std::uint8_t>{23, 20, 25}));
    ASSERT_TRUE(pos);
    // The position was pushed with 0 in its fifth field but arrives with 100 there; the other
    // fields are unchanged.
    EXPECT_EQ(pos->payload, (scm::CursorPos{2, 10, -5, true, 100, 1920, 1080}.encode()));
    std::lock_guard lock(server->state().mutex);
    // Once its chunk is acknowledged, the session records the new shape, id 2, as delivered for
    // stream 0.
    EXPECT_EQ(server->state().sessions.at(udp.self).delivered_shape.at(0), 2u);
}

}  // namespace
