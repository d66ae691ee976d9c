// The media client over real sockets: the handshake against the transport's own handshake code with
// scripted timing and addresses, and whole sessions against the transport's media server, directly and
// through a relay that loses, duplicates and reorders datagrams.

#include <functional>
#include <thread>

#include "client_fixture.hpp"
#include "screen/transport/server/media_server.hpp"
#include "screen/transport/server/sockets.hpp"
#include "udp_relay.hpp"

namespace {

using namespace client_test;
using udp_relay::Relay;
using udp_relay::Udp;
namespace sv = quarn::screen::common::server;
constexpr auto kDeadline = 60s;
constexpr std::uint64_t kVideoBps = 10'000'000;
// What a viewer may ask of a stream (the bandwidth menu's top): the loss test runs at it.
constexpr std::uint64_t kTopBps = 50'000'000;

const tk::Token kToken{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// The transport's handshake behind a socket the test controls: which HS1 it answers, when, and from
// which socket.
struct HandshakeServer {
    std::shared_ptr<tk::TokenAuthorizer> grants = std::make_shared<tk::TokenAuthorizer>();
    std::unique_ptr<sv::ServerState> state;
    Udp socket;
    Udp other;
    std::vector<cl::Bytes> hs1s;

    explicit HandshakeServer(std::uint8_t max_version = 6) {
        sv::ServerConfig config;
        config.max_version = max_version;
        config.authorizer = std::make_shared<sv::Hs1Authorizer>(sv::authorizer_for(grants));
        state = std::make_unique<sv::ServerState>(std::move(config), std::make_shared<sv::EventChannel>());
        grants->grant_inner(kToken, {"main"}, "test", 300s, std::nullopt, tk::Clock::now());
    }
    // Answers the HS1 numbered `answer` (1-based) once `delay` passed since the first, from `reply`.
    std::thread serve(std::size_t answer, std::chrono::milliseconds delay, bool from_other = false) {
        return std::thread([this, answer, delay, from_other] {
            std::optional<tk::Clock::time_point> first;
            while (auto d = socket.receive(6000ms)) {
                if (!first) first = tk::Clock::now();
                hs1s.push_back(d->first);
                if (hs1s.size() != answer) continue;
                std::this_thread::sleep_until(*first + delay);
                const auto replies = sv::handle_socket_datagram(
                    *state, d->second, d->first, *tk::IpAddress::parse("127.0.0.1"), tk::Clock::now());
                for (const auto& [to, bytes] : replies)
                    (from_other ? other : socket).send(bytes, to);
                return;
            }
        });
    }
    std::optional<tk::Hs1Body> body(std::size_t i) const {
        const auto opened = sc::hs1_try_open(kToken, hs1s.at(i));
        if (!opened) return std::nullopt;
        return tk::decode_hs1_body(*opened);
    }
};

cl::ClientConfig config_for(const cl::Endpoint& server) {
    cl::ClientConfig c;
    c.server = server;
    c.bind = {*tk::IpAddress::parse("0.0.0.0"), 0};
    c.token = kToken;
    c.sources = {"main"};
    return c;
}

TEST(MediaClientHandshake, RetriesEveryHalfSecondUntilTheServerAnswers) {
    HandshakeServer server;
    auto thread = server.serve(3, 1200ms);
    auto client = cl::MediaClient::connect(config_for(server.socket.endpoint()));
    thread.join();
    ASSERT_TRUE(client) << client.error().message();
    EXPECT_EQ(server.hs1s.size(), 3u);
    const auto body = server.body(0);
    ASSERT_TRUE(body);
    EXPECT_EQ(body->version, 6);
    EXPECT_EQ(body->os, 3);
    EXPECT_EQ(body->sources, std::vector<std::string>{"main"});
}

TEST(MediaClientHandshake, GivesUpAfterFourSeconds) {
    Udp silent;
    const auto start = cl::Clock::now();
    auto client = cl::MediaClient::connect(config_for(silent.endpoint()));
    const auto took = cl::Clock::now() - start;
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().message(), "handshake timed out");
    EXPECT_GE(took, 4s);
    EXPECT_LT(took, 4s + kDeadline);

    auto config = config_for(silent.endpoint());
    config.token.reset();
    auto no_token = cl::MediaClient::connect(config);
    ASSERT_FALSE(no_token);
    EXPECT_EQ(no_token.error().message(), "a V7 authorization token is required");
}

TEST(MediaClientHandshake, VersionsAndSourceListLimits) {
    {
        HandshakeServer server(5);
        auto thread = server.serve(1, 0ms);
        auto client = cl::MediaClient::connect(config_for(server.socket.endpoint()));
        thread.join();
        ASSERT_TRUE(client);
        EXPECT_EQ((*client)->state()->config.version, 5);  // lowered to the server's
    }
    {
        HandshakeServer server;
        auto thread = server.serve(1, 0ms);
        auto config = config_for(server.socket.endpoint());
        config.version = 3;
        config.sources.clear();
        for (int i = 0; i < 300; ++i)
            config.sources.push_back("display:" + std::to_string(i));
        (void)cl::MediaClient::connect(config);
        thread.join();
        const auto body = server.body(0);
        ASSERT_TRUE(body);
        EXPECT_EQ(body->version, 4);
        ASSERT_EQ(body->sources.size(), 255u);
        EXPECT_EQ(body->sources.back(), "display:254");
    }
}

TEST(MediaClientHandshake, AnswerFromAnotherAddressIsTheOnlyOneAccepted) {
    HandshakeServer server;
    auto thread = server.serve(1, 0ms, true);
    auto client = cl::MediaClient::connect(config_for(server.socket.endpoint()));
    thread.join();
    ASSERT_TRUE(client) << client.error().message();
    // The session start still goes to the address contacted.
    std::optional<std::pair<cl::Bytes, cl::Endpoint>> start;
    for (auto d = server.socket.receive(kDeadline); d && !start; d = server.socket.receive(kDeadline))
        start = d;
    ASSERT_TRUE(start);
    const auto echo = sv::handle_socket_datagram(*server.state, start->second, start->first,
                                                 *tk::IpAddress::parse("127.0.0.1"), tk::Clock::now());
    ASSERT_FALSE(echo.empty());
    server.socket.send(echo.front().second, start->second);  // from the contacted address: ignored
    EXPECT_FALSE((*client)->events()->receive(300ms));
    server.other.send(echo.front().second, start->second);
    const auto e = (*client)->events()->receive(kDeadline);
    ASSERT_TRUE(e);
    EXPECT_TRUE(std::holds_alternative<cl::event::Connected>(*e));
}

struct ServerSession : ::testing::Test {
    std::shared_ptr<tk::TokenAuthorizer> grants = std::make_shared<tk::TokenAuthorizer>();
    std::unique_ptr<sv::MediaServer> server;

    void SetUp() override {
        grants->grant_inner(kToken, {"main"}, "test", 300s, std::nullopt, tk::Clock::now());
        start({});
    }
    // (Re)starts the server on a new port; `adjust` changes its configuration first.
    void start(const std::function<void(sv::ServerConfig&)>& adjust) {
        server.reset();
        sv::ServerConfig config;
        config.bind = {*tk::IpAddress::parse("127.0.0.1"), 0};
        config.dual_stack = false;
        config.authorizer = std::make_shared<sv::Hs1Authorizer>(sv::authorizer_for(grants));
        // The deadlines that give up on a viewer that does not acknowledge are far away, so that a loaded
        // machine's scheduling pauses cannot pass for one.
        config.stall_time = config.resend_deadline = 30s;
        if (adjust) adjust(config);
        auto started = sv::MediaServer::start(std::move(config));
        ASSERT_TRUE(started) << started.error().message();
        server = std::move(*started);
        server->set_stream_pacing_bitrate(0, kVideoBps);
    }
    cl::Endpoint address() const { return {*tk::IpAddress::parse("127.0.0.1"), server->port()}; }
    // A client of `server` whose deadlines for skipping a frame or starting a stream over are as far.
    static cl::ClientConfig patient_client(const cl::Endpoint& server) {
        auto config = config_for(server);
        config.stuck_skip_min = config.stuck_skip_max = config.missing_skip_min = config.missing_skip_max =
            30s;
        config.delivery_stall = 30s;
        return config;
    }
    // Waits for a server event of type E.
    template <typename E>
    std::optional<E> server_event() {
        const auto until = cl::Clock::now() + kDeadline;
        while (cl::Clock::now() < until)
            if (auto e = server->events()->receive(200ms))
                if (auto* x = std::get_if<E>(&*e)) return *x;
        return std::nullopt;
    }
    template <typename E>
    std::optional<E> client_event(cl::MediaClient& c) {
        const auto until = cl::Clock::now() + kDeadline;
        while (cl::Clock::now() < until)
            if (auto e = c.events()->receive(200ms))
                if (auto* x = std::get_if<E>(&*e)) return *x;
        return std::nullopt;
    }
    // Frame i: a non-key access unit whose bytes depend on i.
    static cl::Bytes unit(std::uint32_t i, std::size_t size) {
        auto b = frame_bytes(i, size);
        const std::uint8_t head[] = {0, 0, 0, 1, 0x41, 0x9a};
        std::copy(std::begin(head), std::end(head), b.begin());
        return b;
    }
    // Pushes `count` frames as an encoder would at `bps` (the server's queue takes each in its turn),
    // and checks that the client delivers all of them in order, byte for byte. At most `kAhead` frames are
    // pushed beyond those read, so that a reader starved by a busy machine never fills the client's frame
    // queue (which drops completed frames when full, as a viewer that falls behind should).
    void stream_frames(cl::MediaClient& c, std::uint32_t count, std::size_t size, std::uint64_t bps) {
        constexpr std::uint32_t kAhead = 8;
        std::uint32_t pushed = 0, received = 0;
        auto start = cl::Clock::now();
        const auto interval = std::chrono::nanoseconds(size * 8 * 1'000'000'000ull / bps);
        const auto until = start + kDeadline;
        while (received < count && cl::Clock::now() < until) {
            // Held back by the reader: the encoder's clock starts again from the next frame.
            if (pushed < count && pushed >= received + kAhead) start = cl::Clock::now() - pushed * interval;
            while (pushed < count && pushed < received + kAhead &&
                   cl::Clock::now() >= start + pushed * interval &&
                   server->push_stream_video_frame(0, unit(pushed + 1, size)).value_or(false))
                ++pushed;
            if (auto f = c.frames()->receive(5ms)) {
                ++received;
                ASSERT_EQ(f->payload, unit(received, size)) << "frame " << received;
                ASSERT_TRUE(f->timing);
            }
        }
        EXPECT_EQ(received, count);
    }
};

TEST_F(ServerSession, StreamsInOrderAndDisconnectEndsTheServersSession) {
    auto client = cl::MediaClient::connect(patient_client(address()));
    ASSERT_TRUE(client) << client.error().message();
    ASSERT_TRUE(client_event<cl::event::Connected>(**client));
    ASSERT_TRUE(server_event<sv::event::Subscribe>());
    stream_frames(**client, 30, 20000, kVideoBps);
    // A management request reaches the server's event loop.
    ASSERT_TRUE((*client)->enqueue_mgmt(scm::mgmt::VideoQuality{7}));
    const auto m = server_event<sv::event::Management>();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->request, scm::MgmtRequest(scm::mgmt::VideoQuality{7}));
    // Input is acknowledged and reaches the server once.
    const scm::InputEvent click{scm::input::MouseButton{scm::MouseButton::Left, true, 5, 6}};
    ASSERT_TRUE((*client)->input_handle().send(0, std::span(&click, 1)));
    const auto input = server_event<sv::event::Input>();
    ASSERT_TRUE(input);
    EXPECT_EQ(scm::InputEvent::decode_all(input->payload), std::vector{click});
    // Clipboard both ways.
    server->send_clipboard_text(0, "from the host");
    const auto clip = client_event<cl::event::Clipboard>(**client);
    ASSERT_TRUE(clip);
    EXPECT_EQ(clip->text, "from the host");
    {
        std::vector<cl::Bytes> out;
        const std::string text(2500, 'v');
        std::lock_guard lock((*client)->state()->mutex);
        cl::start_clipboard_transfer(
            *(*client)->state(), std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
            cl::Clock::now(), out);
        cl::Socket(::dup((*client)->input_handle().socket()->fd())).send_all((*client)->target(), out);
    }
    const auto host = server_event<sv::event::ClientClipboard>();
    ASSERT_TRUE(host);
    EXPECT_EQ(host->text, std::string(2500, 'v'));

    (*client)->disconnect();
    EXPECT_TRUE(server_event<sv::event::ClientDisconnected>());
}

TEST_F(ServerSession, CursorShapesInChunksAndPositionsArrive) {
    auto client = cl::MediaClient::connect(config_for(address()));
    ASSERT_TRUE(client);
    ASSERT_TRUE(client_event<cl::event::Connected>(**client));
    ASSERT_TRUE(server_event<sv::event::Subscribe>());
    scm::CursorShape shape{77, 24, 24, 3, -2, frame_bytes(5, 24 * 24 * 4)};  // three chunks
    server->push_stream_cursor_shape(0, shape);
    const auto got = client_event<cl::event::CursorShape>(**client);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->image.shape.id, 77u);
    EXPECT_EQ(got->image.shape.hot_y, -2);
    EXPECT_EQ(got->image.shape.pixels, shape.pixels);
    server->push_stream_cursor_pos(0, scm::CursorPos{77, -5, 600, true, 0, 1280, 720});
    const auto pos = client_event<cl::event::CursorPos>(**client);
    ASSERT_TRUE(pos);
    EXPECT_EQ(pos->pos.x, -5);
    EXPECT_EQ(pos->pos.scale, 100);
    EXPECT_EQ(pos->pos.display_height, 720);
}

TEST_F(ServerSession, ServerDisconnectEndsTheClient) {
    auto client = cl::MediaClient::connect(config_for(address()));
    ASSERT_TRUE(client);
    ASSERT_TRUE(client_event<cl::event::Connected>(**client));
    server->broadcast_disconnect();
    EXPECT_TRUE(client_event<cl::event::Disconnected>(**client));
    const auto until = cl::Clock::now() + kDeadline;
    while (!(*client)->finished() && cl::Clock::now() < until)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE((*client)->finished());
}

TEST_F(ServerSession, OnePercentLossDeliversEveryFrame) {
    // Loss is repaired within milliseconds; skipping a frame would show in the frames' bytes.
    Relay relay(address(), 0.01, 0.005, 0.005, 1234);
    auto client = cl::MediaClient::connect(patient_client(relay.endpoint()));
    ASSERT_TRUE(client) << client.error().message();
    ASSERT_TRUE(client_event<cl::event::Connected>(**client));
    server->set_stream_pacing_bitrate(0, kTopBps);
    stream_frames(**client, 300, 25000, kTopBps);
    EXPECT_GT(relay.lost(), 0u);

    std::lock_guard lock((*client)->state()->mutex);
    const auto& totals = (*client)->state()->totals;
    EXPECT_EQ(totals.skips, 0u);
    EXPECT_GT(totals.parity_repairs + totals.nacks, 0u);
}

}  // namespace
