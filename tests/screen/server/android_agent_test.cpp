// The screen-sharing agent's control protocol, its video packets, its deployment and its manager, against
// sockets of the test's own and an adb stand-in that plays the agent.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "common/test_process.hpp"
#include "screen/server/android/agent.hpp"
#include "screen/server/android/agent_proto.hpp"

namespace quarn::screen::server::android {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
namespace ap = agent_proto;
using Clock = std::chrono::steady_clock;

// Bytes are separated by whitespace, so an empty string gives no bytes.
Bytes hex(const std::string& text) {
    Bytes out;
    std::istringstream in(text);
    std::string b;
    while (in >> b)
        out.push_back(static_cast<std::uint8_t>(std::stoul(b, nullptr, 16)));
    return out;
}

// Captures the screen server's log lines for the test's lifetime.
class LogCapture {
public:
    LogCapture() {
        // spdlog throws when a name is registered twice, so a logger left under this name has to
        // go first.
        spdlog::drop("quarn_screen_server");
        auto logger = std::make_shared<spdlog::logger>(
            "quarn_screen_server", std::make_shared<spdlog::sinks::ostream_sink_mt>(out_));
        logger->set_level(spdlog::level::trace);
        spdlog::register_logger(logger);
    }
    // Runs before out_ is destroyed, so the registry no longer hands out a logger whose sink
    // writes into a dead stream.
    ~LogCapture() { spdlog::drop("quarn_screen_server"); }
    std::string text() const { return out_.str(); }
    std::size_t count(const std::string& needle) const {
        const auto t = text();
        std::size_t n = 0;
        // Moves on by one character, so overlapping matches count too.
        for (auto at = t.find(needle); at != std::string::npos; at = t.find(needle, at + 1))
            ++n;
        return n;
    }

private:
    std::ostringstream out_;
};

// Numbers are varints, low seven bits first: 200 is C8 01 and 1080 is B8 08. Typed text goes out
// as UTF-16 units behind their count plus one, so "hi" starts with 03 and the surrogate pair, two
// units, does as well, while empty text is a bare 00. The clipboard text differs: "abc" is
// preceded by its plain length, 03.
TEST(AgentProto, MessagesEncodeAsTheAgentReadsThem) {
    const std::pair<Bytes, const char*> cases[] = {
        {ap::motion_event({{100, 200, 0}}, 0), "01 01 64 C8 01 00 00 00 00 00 00 00"},
        {ap::key_event(0, 66), "02 00 42 00"},
        {ap::text_input("hi"), "03 03 68 69"},
        {ap::text_input("\xc3\xa9"), "03 02 E9 01"},
        {ap::text_input("\xf0\x9f\x98\x80"), "03 03 BD B0 03 80 BC 03"},  // a surrogate pair
        {ap::text_input(""), "03 00"},
        {ap::set_max_video_resolution(1080, 2400), "06 00 B8 08 E0 12"},
        {ap::request_key_frame(), "07 00"},
        {ap::start_clipboard_sync("abc"), "0A 88 27 03 61 62 63"},
    };
    for (const auto& [got, want] : cases)
        EXPECT_EQ(got, hex(want)) << want;
}

TEST(AgentProto, TheReaderRefusesMalformedInput) {
    using K = ap::ProtoError::Kind;
    struct Case {
        const char* bytes;
        K kind;
        const char* text;
    };
    // The two varint cases fail for different reasons: the first has a sixth byte, the second has
    // five, but its last byte, 10, sets bit 32. The length 80 80 80 01 is 1 << 21, or 2097152, and
    // is refused for its size although none of the text follows.
    const Case cases[] = {
        {"17", K::UnexpectedEnd, "unexpected end of input"},           // clipboard change, no text yet
        {"17 05 61 62", K::UnexpectedEnd, "unexpected end of input"},  // half a text
        {"80 80 80 80 80 01", K::InvalidVarint, "invalid varint (too long or overflowing)"},
        {"80 80 80 80 10", K::InvalidVarint, "invalid varint (too long or overflowing)"},
        {"16", K::UnknownType, "unknown control message type 22"},
        {"17 FF FF FF FF 0F", K::NegativeLength, "negative length -1"},  // claims 4 GiB
        {"17 80 80 80 01", K::TooLong, "byte string of 2097152 bytes exceeds the limit of 1048576"},
        {"17 02 C3 28", K::InvalidUtf8, "invalid UTF-8 string data"},
    };
    for (const auto& c : cases) {
        const auto bytes = hex(c.bytes);
        const auto got = ap::decode_agent_message(bytes);
        ASSERT_FALSE(got) << c.bytes;
        EXPECT_EQ(got.error().kind, c.kind) << c.bytes;
        EXPECT_EQ(got.error().message(), c.text) << c.bytes;
    }
    // The fifth byte may carry the top four bits.
    const auto top = hex("1B FF FF FF FF 07");
    const auto removed = ap::decode_agent_message(top);
    ASSERT_TRUE(removed);
    EXPECT_EQ(std::get<ap::DisplayRemoved>(removed->message).value, 0x7FFFFFFF);
    // One type byte and five varint bytes.
    EXPECT_EQ(removed->size, 6u);
    // Two messages back to back. The first is 15 07 02 6F 6B, so the size must be 5, which is
    // where the caller finds the next message; the unread 1B 01 must not disturb it.
    const auto error = hex("15 07 02 6F 6B 1B 01");
    const auto first = ap::decode_agent_message(error);
    ASSERT_TRUE(first);
    EXPECT_EQ(std::get<ap::ErrorResponse>(first->message).message, "ok");
    EXPECT_EQ(first->size, 5u);
}

class AgentControlTest : public ::testing::Test {
protected:
    // One end of the pair becomes the writer of the shared state, the other plays the agent. The
    // agent's end does not block, so received() can drain it and return.
    void SetUp() override {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        shared->set_writer(fds[0]);
        peer = fds[1];
        ::fcntl(peer, F_SETFL, O_NONBLOCK);
    }
    void TearDown() override { ::close(peer); }
    // What the agent received since the last call.
    Bytes received() {
        Bytes out;
        std::uint8_t buf[4096];
        // Ends when read() reports that nothing is waiting. A write to a socket pair is readable
        // as soon as it returns, so no waiting is needed after a control call.
        for (ssize_t n; (n = ::read(peer, buf, sizeof buf)) > 0;)
            out.insert(out.end(), buf, buf + n);
        return out;
    }

    LogCapture log;
    std::shared_ptr<agent::Shared> shared =
        std::make_shared<agent::Shared>(std::make_shared<std::atomic<bool>>());
    int peer = -1;
};

// The arguments of touch() are action (0 down, 1 up, 2 move), finger id, and a position where
// 32767 is the full extent of the frame. The expected action numbers are Android's MotionEvent
// codes.
TEST_F(AgentControlTest, TouchesFollowTheDisplayRotationAndTwoFingers) {
    shared->geometry = {1080, 2400, 90};
    AgentControl c(shared);
    c.touch(0, 3, 0, 0);  // the frame is 2400 × 1080: its top left is the display's top right
    EXPECT_EQ(received(), ap::motion_event({{1079, 0, 3}}, 0));
    // Half of the 2400 wide frame is display y 1200; half of its 1080 height is 540, which the
    // rotation turns into x = 1079 - 540 = 539. The action 261 is 5 + (1 << 8): a further pointer
    // went down, at index 1.
    c.touch(0, 7, 16384, 16384);
    EXPECT_EQ(received(), ap::motion_event({{1079, 0, 3}, {539, 1200, 7}}, 261));
    c.touch(0, 9, 100, 100);
    EXPECT_TRUE(received().empty());
    c.touch(0, 11, 100, 100);
    // Fingers 9 and 11 were both refused, yet the warning appears once.
    EXPECT_EQ(log.count("agent multi-touch is limited to 2 pointers; extra contacts are dropped"), 1u);
    c.touch(2, 9, 5, 5);  // a move of a finger that never went down
    EXPECT_TRUE(received().empty());
    // The lifted finger is still listed in its own event: action 6 is a pointer up at index 0, so
    // the agent needs that entry to know which one left. The last finger up is the plain action 1.
    c.touch(1, 3, 0, 0);
    EXPECT_EQ(received(), ap::motion_event({{1079, 0, 3}, {539, 1200, 7}}, 6));
    c.touch(1, 7, 16384, 16384);
    EXPECT_EQ(received(), ap::motion_event({{539, 1200, 7}}, 1));

    c.key(66, true);
    // Empty text is dropped before it is encoded; otherwise the bytes 03 00 would show up between
    // the key and "hi".
    c.text("");
    c.text("hi");
    EXPECT_EQ(received(), hex("02 00 42 00 03 03 68 69"));
}

TEST_F(AgentControlTest, WithoutGeometryTheFrameSizeScalesElseTouchesWait) {
    AgentControl c(shared);
    c.touch(0, 0, 16384, 16384);
    // Lifting the finger meets the same missing geometry, but the warning below is still logged
    // once for the pair.
    c.touch(1, 0, 16384, 16384);
    EXPECT_TRUE(received().empty());
    EXPECT_EQ(log.count("agent touch ignored: display geometry not known yet"), 1u);
    // A size with a zero side counts as unknown, so the next touch is ignored as well.
    c.set_frame_size(1000, 0);
    c.touch(0, 0, 32767, 0);
    EXPECT_TRUE(received().empty());
    c.set_frame_size(1000, 2000);
    // Without geometry the frame is taken as unrotated: 32767 maps to the full width of 1000 and
    // 16384 to half of 2000. The ignored touches left no finger down, so this is a first contact
    // with action 0.
    c.touch(0, 0, 32767, 16384);
    EXPECT_EQ(received(), ap::motion_event({{1000, 1000, 0}}, 0));
}

TEST_F(AgentControlTest, TheDevicesEchoOfAViewersClipboardIsSwallowedOnce) {
    AgentControl c(shared);
    c.start_clipboard_sync("abc");
    EXPECT_EQ(received(), hex("0A 88 27 03 61 62 63"));
    // The first "abc" matches the text just sent and is taken for its echo, the empty text is
    // ignored, and the second "abc" counts as a new copy made on the device. Hence one "abc" and
    // "xyz" remain.
    for (const char* text : {"abc", "", "abc", "xyz"})
        agent::handle_agent_message(*shared, ap::ClipboardChanged{text});
    std::lock_guard lock(shared->clipboard_mutex);
    EXPECT_EQ(std::vector<std::string>(shared->device_texts.begin(), shared->device_texts.end()),
              (std::vector<std::string>{"abc", "xyz"}));
    // The remembered text is used up by its echo; if it stayed, a later genuine copy of the same
    // text would be lost.
    EXPECT_TRUE(shared->seed.empty());
}

TEST_F(AgentControlTest, AFailedWriteDropsTheWriter) {
    ::close(peer);
    // TearDown closes peer again; with -1 that call just fails instead of hitting a descriptor
    // number that may have been reused.
    peer = -1;
    AgentControl c(shared);
    c.key(4, true);
    c.key(4, false);
    // The first key fails and resets the writer to -1, so the second finds no writer and logs no
    // further failure.
    EXPECT_EQ(log.count("agent control write failed"), 1u);
    EXPECT_EQ(shared->writer, -1);
}

// Builds the raw little-endian header and runs it through the real parser, so the field offsets
// are tested along with the values. Bytes not set here stay zero.
agent::VideoHeader header(std::int32_t w, std::int32_t h, std::uint8_t o, std::uint8_t c, std::uint64_t stamp,
                          std::int32_t size) {
    std::uint8_t b[agent::kHeaderSize] = {};
    // Writes the low n bytes of v, lowest first: 1080 in four bytes is 38 04 00 00.
    auto put = [&](std::size_t at, std::uint64_t v, int n) {
        for (int i = 0; i < n; ++i)
            b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
    };
    put(4, static_cast<std::uint32_t>(w), 4);
    put(8, static_cast<std::uint32_t>(h), 4);
    b[12] = o;
    b[13] = c;
    put(32, stamp, 8);
    put(40, static_cast<std::uint32_t>(size), 4);
    return agent::parse_video_header(b);
}

TEST(AgentVideo, HeadersSetGeometryParameterSetsAndUnits) {
    agent::Shared shared(std::make_shared<std::atomic<bool>>());
    const Bytes config = hex("00 00 00 01 67 42 00 00 00 01 68 CE");
    const Bytes idr = hex("00 00 00 01 65 88 84");
    const Bytes slice = hex("00 00 00 01 41 9A");

    // The orientation bytes 3 and 2 must come out as a rotation of 90 degrees; the later headers
    // with 0 and 0 bring it back to 0.
    const auto first = header(1080, 2400, 3, 2, 0, static_cast<std::int32_t>(config.size()));
    EXPECT_EQ(first.rotation, 90u);
    // This packet holds just an SPS and a PPS (67 and 68 are NAL types 7 and 8). It is stored as
    // parameter sets and queues no unit.
    agent::apply_video_packet(shared, first, config);
    EXPECT_EQ(shared.params.parameter_sets, config);
    EXPECT_EQ(shared.geometry.width, 1080u);
    EXPECT_EQ(shared.geometry.rotation, 90u);
    EXPECT_EQ(shared.units.size(), 0u);

    agent::apply_video_packet(shared, header(0, 2400, 0, 0, 1, 7), idr);  // a width of 0 keeps the size
    agent::apply_video_packet(shared, header(1080, 2400, 0, 0, 2, 6), slice);
    // An empty packet still carries a header but queues nothing, which is why three packets leave
    // two units.
    agent::apply_video_packet(shared, header(1080, 2400, 0, 0, 3, 0), {});
    EXPECT_EQ(shared.geometry.rotation, 0u);
    ASSERT_EQ(shared.units.size(), 2u);
    auto key = shared.units.pop(0ms);
    EXPECT_TRUE(key->keyframe);
    // A keyframe is queued with the stored parameter sets in front, so that a decoder can start at
    // it; the plain slice below is passed on unchanged.
    Bytes want = config;
    want.insert(want.end(), idr.begin(), idr.end());
    EXPECT_EQ(key->bytes, want);
    auto plain = shared.units.pop(0ms);
    EXPECT_FALSE(plain->keyframe);
    EXPECT_EQ(plain->bytes, slice);

    EXPECT_FALSE(agent::check_video_header(header(1, 1, 0, 0, 1, -1)));
    const auto huge = agent::check_video_header(header(1, 1, 0, 0, 1, 1 << 30));
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error(), "agent video packet of 1073741824 bytes exceeds the limit of 16777216");
    // The limit is inclusive: 16 << 20 is exactly 16777216 and passes.
    EXPECT_TRUE(agent::check_video_header(header(1, 1, 0, 0, 1, 16 << 20)));
}

TEST(AgentPeer, TheOwnerOfALoopbackSocketComesFromItsPorts) {
    // The layout of /proc/net/tcp, with ports in hex: 1F90 is 8080 and A1B2 is 41394. A loopback
    // connection has a row for each end, with the ports swapped.
    const std::string table =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
        "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 1 1\n"
        "   1: 0100007F:A1B2 0100007F:1F90 01 00000000:00000000 00:00000000 00000000    65534   0 2 1\n"
        "   2: 0100007F:1F90 0100007F:A1B2 01 00000000:00000000 00:00000000 00000000  1000        0 3 1\n";
    // The local port comes first and selects the row: asked from A1B2 the owner is 65534, asked
    // from the other end it is 1000.
    EXPECT_EQ(agent::socket_owner(table, 0xA1B2, 0x1F90), 65534u);
    EXPECT_EQ(agent::socket_owner(table, 0x1F90, 0xA1B2), 1000u);
    EXPECT_FALSE(agent::socket_owner(table, 0x1111, 0x1F90));
    EXPECT_FALSE(agent::socket_owner("garbage\nmore garbage\n", 1, 2));
}

// adb as the manager sees it: records runs, and plays the agent on `spawn`.
class FakeAdb final : public agent::AgentAdb {
public:
    struct Script {
        // How long each agent lives once its session started: from the manager's first control message
        // (it starts the clipboard sync as the session begins), or from the connection without one.
        std::chrono::milliseconds lifetime{100};
        // V is the video channel and C the control channel; any other letter plays a foreign
        // connection.
        std::string markers = "VC";               // the channels it opens, in order
        std::string abi = "arm64-v8a";
        std::string abilist;
        // A path without an entry makes the stat command fail, as for a file the device does not
        // have.
        std::map<std::string, std::string> remote_sizes;  // "stat -c %s <path>" answers
    };
    explicit FakeAdb(Script s) : script(std::move(s)) {}
    ~FakeAdb() override {
        // Destroying a thread that is still joinable would end the process. Each agent thread
        // stops by itself after its lifetime, or sooner once killed.
        for (auto& t : agents)
            if (t.joinable()) t.join();
    }

    quarn::expected<std::string, Error> run(const std::vector<std::string>& args,
                                            std::chrono::milliseconds) override {
        // Runs are recorded as one line with single spaces, the form the tests compare against.
        std::string line;
        for (const auto& a : args)
            line += (line.empty() ? "" : " ") + a;
        std::lock_guard lock(mutex);
        runs.push_back(line);
        // Matching the end of the line keeps this property apart from abilist, whose name begins
        // the same way.
        if (line.ends_with("getprop ro.product.cpu.abi")) return script.abi + "\n";
        if (line.ends_with("getprop ro.product.cpu.abilist")) return script.abilist + "\n";
        if (line.find("stat -c %s ") != std::string::npos) {
            const auto path = line.substr(line.rfind(' ') + 1);
            if (auto it = script.remote_sizes.find(path); it != script.remote_sizes.end()) return it->second;
            return quarn::unexpected(Error::capture("no such file"));
        }
        // Any other command, such as push, chmod or reverse, succeeds with no output.
        return std::string();
    }

    class Child final : public agent::AgentChild {
    public:
        // The flag is shared with the agent's thread and works both ways: kill() sets it to stop
        // the thread, and the thread sets it when its life is over. After kill(), exited() is true
        // at once, even if the thread has yet to close its sockets.
        explicit Child(std::shared_ptr<std::atomic<bool>> done) : done_(std::move(done)) {}
        bool exited() override { return done_->load(); }
        void kill() override { done_->store(true); }

    private:
        std::shared_ptr<std::atomic<bool>> done_;
    };

    quarn::expected<std::unique_ptr<agent::AgentChild>, Error> spawn(
        const std::vector<std::string>& args) override {
        const auto& command = args.back();
        // The socket name ends in the port the manager listens on. The prefix is 19 characters
        // long, and stoi stops at the first character that is not a digit, so
        // "--socket=quarn-ssa-40123 x" gives 40123. The fake connects there directly, with no
        // reverse mapping in between.
        const auto at = command.find("--socket=quarn-ssa-");
        const auto port = static_cast<std::uint16_t>(std::stoi(command.substr(at + 19)));
        auto done = std::make_shared<std::atomic<bool>>(false);
        {
            std::lock_guard lock(mutex);
            spawns.push_back(Clock::now());
        }
        // The script is copied into the thread, which thus shares nothing with the FakeAdb but the
        // ended flag's value.
        agents.emplace_back([port, done, script = script] {
            std::vector<int> fds;
            for (const char marker : script.markers) {
                const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_in a{};
                a.sin_family = AF_INET;
                a.sin_port = htons(port);
                a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                // After a failed connection fewer sockets than markers are open, and the wait for
                // a control message below is skipped.
                if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) break;
                std::string hello(1, marker);
                // The video channel sends a 20 byte codec name after its marker: nine characters
                // and eleven zeros.
                if (marker == 'V') hello += std::string("video/avc") + std::string(11, '\0');
                (void)::write(fd, hello.data(), hello.size());
                fds.push_back(fd);
            }
            if (script.markers.find('C') != std::string::npos && fds.size() == script.markers.size()) {
                const int control = fds[script.markers.find('C')];
                const auto limit = Clock::now() + 60s;
                pollfd ready{control, POLLIN, 0};
                // Steps of 5 ms let a kill through. The wait also ends when the manager closes the
                // connection, since poll() reports that as well.
                while (!done->load() && Clock::now() < limit && ::poll(&ready, 1, 5) == 0) {
                }
            }
            const auto until = Clock::now() + script.lifetime;
            while (!done->load() && Clock::now() < until)
                std::this_thread::sleep_for(5ms);
            for (int fd : fds)
                ::close(fd);
            // Set after the sockets are closed, so an agent that ran its full life is reported as
            // exited when its connections are already gone.
            done->store(true);
        });
        return std::unique_ptr<agent::AgentChild>(new Child(done));
    }

    Script script;
    std::mutex mutex;
    std::vector<std::string> runs;
    std::vector<Clock::time_point> spawns;
    std::vector<std::thread> agents;
};

// Gathers pipeline errors up to and including the first that contains the given text, and skips
// other events. On timeout it returns what it has, so callers must check the result.
std::vector<std::string> errors_until(StreamingEventChannel& events, const std::string& last) {
    std::vector<std::string> out;
    const auto deadline = Clock::now() + 120s;
    while (Clock::now() < deadline) {
        auto next = events.receive(100ms);
        if (auto* e = std::get_if<StreamingEvent>(&next))
            if (auto* err = std::get_if<streaming_event::PipelineError>(e)) {
                out.push_back(err->message);
                if (err->message.find(last) != std::string::npos) break;
            }
    }
    return out;
}

TEST(AgentManager, FiveEarlyExitsBackOffThenGiveUp) {
    // Declared before the source, so it is destroyed after it and the source can log until it has
    // stopped.
    LogCapture log;
    auto adb = std::make_shared<FakeAdb>(FakeAdb::Script{});
    auto events = std::make_shared<StreamingEventChannel>();
    agent::Timing timing;
    // The agents live 100 ms, far below this bound, so each session counts as an early exit.
    timing.early_exit = 2s;
    auto source = agent::ScreenSharingAgentSource::with_adb(
        adb, "dev1", 1080, 2400, 1, true, std::make_shared<std::atomic<bool>>(), events, timing);
    const auto errors = errors_until(*events, "failed too many times");
    // Five early exits and the final message that the stream is abandoned.
    ASSERT_EQ(errors.size(), 6u) << log.text();
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(errors[static_cast<std::size_t>(i)].starts_with(
            "android:dev1: screen-sharing agent exited early (after "))
            << errors[static_cast<std::size_t>(i)];
    EXPECT_EQ(errors[5],
              "android:dev1: screen-sharing agent failed too many times in a row, stream abandoned");
    // The source is still alive here, so the records are read under the lock.
    std::lock_guard lock(adb->mutex);
    ASSERT_EQ(adb->spawns.size(), 5u);
    const std::chrono::milliseconds backoffs[] = {500ms, 1000ms, 2000ms, 4000ms};
    // Five starts have four gaps, each at least twice as long as the one before. Just the lower
    // bound is checked, because a loaded machine can stretch a gap but not shorten it.
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_GE(adb->spawns[i + 1] - adb->spawns[i], backoffs[i]) << i;
    // Each session: the reverse mapping, the agent's command line, the removal of the mapping.
    EXPECT_NE(std::find_if(adb->runs.begin(), adb->runs.end(),
                           [](const std::string& r) {
                               return r.starts_with("-s dev1 reverse localabstract:quarn-ssa-");
                           }),
              adb->runs.end());
    EXPECT_EQ(std::count_if(adb->runs.begin(), adb->runs.end(),
                            [](const std::string& r) { return r.starts_with("-s dev1 reverse --remove"); }),
              5);
}

TEST(AgentManager, ALongSessionIsRespawnedAtOnceWithTheCountReset) {
    LogCapture log;
    FakeAdb::Script script;
    // Longer than the 300 ms below, so no session that runs its course is an early exit.
    script.lifetime = 1000ms;
    auto adb = std::make_shared<FakeAdb>(script);
    auto events = std::make_shared<StreamingEventChannel>();
    agent::Timing timing;
    timing.early_exit = 300ms;
    {
        // The inner scope destroys the source before the log is counted, so the numbers can no
        // longer change.
        auto source = agent::ScreenSharingAgentSource::with_adb(
            adb, "dev1", 1080, 2400, 1, true, std::make_shared<std::atomic<bool>>(), events, timing);
        const auto deadline = Clock::now() + 60s;
        for (;;) {
            {
                // Released before the sleep, since spawn() needs the same lock to record the next
                // start.
                std::lock_guard lock(adb->mutex);
                if (adb->spawns.size() >= 3 || Clock::now() > deadline) break;
            }
            std::this_thread::sleep_for(10ms);
        }
    }
    // Three starts are two respawns; the loop above stops at the third.
    EXPECT_EQ(log.count("screen-sharing agent session ended, respawning"), 2u) << log.text();
    EXPECT_EQ(log.count("exited early"), 0u);
    // Stopping may abort the third session's connection; no session counted as a failure.
    for (auto next = events->receive(0ms); std::holds_alternative<StreamingEvent>(next);
         next = events->receive(0ms)) {
        if (auto* err = std::get_if<streaming_event::PipelineError>(&std::get<StreamingEvent>(next))) {
            EXPECT_EQ(err->message.find("exited early"), std::string::npos) << err->message;
        }
    }
}

TEST(AgentManager, OnlyAVideoChannelIsAConnectFailure) {
    LogCapture log;
    FakeAdb::Script script;
    script.markers = "V";
    // Outlasts the 500 ms accept window, so the failure comes from the missing control channel and
    // not from an agent that has left.
    script.lifetime = 10s;
    auto adb = std::make_shared<FakeAdb>(script);
    auto events = std::make_shared<StreamingEventChannel>();
    agent::Timing timing;
    timing.accept = 500ms;
    auto source = agent::ScreenSharingAgentSource::with_adb(
        adb, "dev1", 1080, 2400, 1, true, std::make_shared<std::atomic<bool>>(), events, timing);
    const auto errors = errors_until(*events, "connect failed");
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(
        errors.back(),
        "android:dev1: screen-sharing agent connect failed (1): screen-sharing agent did not connect within "
        "0.5s (video=true, control=false)");
}

TEST(AgentManager, AForeignChannelMarkerFailsTheConnection) {
    LogCapture log;
    FakeAdb::Script script;
    // The letter X is byte 0x58, the value the message must name.
    script.markers = "X";
    auto adb = std::make_shared<FakeAdb>(script);
    auto events = std::make_shared<StreamingEventChannel>();
    auto source = agent::ScreenSharingAgentSource::with_adb(adb, "dev1", 1080, 2400, 1, true,
                                                            std::make_shared<std::atomic<bool>>(), events);
    const auto errors = errors_until(*events, "connect failed");
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.back(),
              "android:dev1: screen-sharing agent connect failed (1): unexpected channel marker byte 0x58");
}

TEST(AgentDeploy, TheDevicesAbiPicksTheLibraryAndEqualSizesSkipThePush) {
    test::TempDir dir;
    std::filesystem::create_directories(dir / "arm64-v8a");
    // Four bytes, the size the scripted stat reports for the jar as "4\n", so its push is skipped.
    // The library has no remote size and must be pushed.
    std::ofstream(dir / "screen-sharing-agent.jar") << "jar!";
    std::ofstream(dir.path() / "arm64-v8a" / "libscreen-sharing-agent.so") << "elf";
    FakeAdb::Script script;
    // With the single ABI property empty, the first entry of the list is used.
    script.abi = "";
    script.abilist = "arm64-v8a,armeabi-v7a";
    script.remote_sizes = {{"/data/local/tmp/.studio/screen-sharing-agent.jar", "4\n"}};
    FakeAdb adb(script);
    ASSERT_TRUE(agent::deploy(adb, "dev1", dir.path()));
    const std::vector<std::string> pushes = [&] {
        std::vector<std::string> out;
        for (const auto& r : adb.runs)
            if (r.starts_with("-s dev1 push ")) out.push_back(r);
        return out;
    }();
    EXPECT_EQ(pushes,
              std::vector<std::string>{"-s dev1 push " +
                                       (dir.path() / "arm64-v8a" / "libscreen-sharing-agent.so").string() +
                                       " /data/local/tmp/.studio/libscreen-sharing-agent.so"});
    EXPECT_EQ(adb.runs.back(), "-s dev1 shell chmod 755 /data/local/tmp/.studio/libscreen-sharing-agent.so");

    // The device's ABI has no directory under the agent's files, and the error must name the path
    // that was expected.
    FakeAdb x86({.abi = "x86_64"});
    const auto missing = agent::deploy(x86, "dev1", dir.path());
    ASSERT_FALSE(missing);
    EXPECT_EQ(
        missing.error().message(),
        "capture source not found: screen-sharing agent has no native library for ABI x86_64 (expected " +
            (dir.path() / "x86_64" / "libscreen-sharing-agent.so").string() + ")");
    // The ABI becomes part of a path, so a value that climbs out of the agent's directory must
    // make the deployment fail.
    FakeAdb sneaky({.abi = "../../etc"});
    EXPECT_FALSE(agent::deploy(sneaky, "dev1", dir.path()));
    FakeAdb none({.abi = "", .abilist = ""});
    EXPECT_EQ(
        agent::deploy(none, "dev1", dir.path()).error().message(),
        "capture error: android:dev1: device reports neither ro.product.cpu.abi nor ro.product.cpu.abilist");
    // The default ABI is fine here; what is absent is the agent's directory itself.
    FakeAdb nowhere({});
    EXPECT_TRUE(agent::deploy(nowhere, "dev1", std::nullopt)
                    .error()
                    .message()
                    .starts_with("capture source not found: Android Studio screen-sharing agent not found"));
}

}  // namespace
}  // namespace quarn::screen::server::android
