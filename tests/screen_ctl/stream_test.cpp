// Framing over byte streams: in memory at every split of the input, at the cap, and against a peer of
// its own (tests/screen_ctl/peer.py) relayed by socat over a Unix socket.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <sstream>

#include "common/test_deadline.hpp"
#include "screen_ctl/endpoint.hpp"
#include "screen_ctl/frame.hpp"

namespace sc = quarn::screen_ctl;
namespace fs = std::filesystem;

// The largest single allocation while `g_watch_allocations` is set: a refused length must not
// reserve its body.
static std::atomic<bool> g_watch_allocations{false};
static std::atomic<std::size_t> g_largest_allocation{0};

void* operator new(std::size_t n) {
    if (g_watch_allocations.load(std::memory_order_relaxed)) {
        std::size_t seen = g_largest_allocation.load();
        while (n > seen && !g_largest_allocation.compare_exchange_weak(seen, n)) {
        }
    }
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace {

const fs::path kFixtures = fs::path(QUARN_SOURCE_DIR) / "tests/screen_ctl/fixtures";

std::vector<std::string> fixture_bodies() {
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(kFixtures))
        if (e.path().extension() == ".json") files.push_back(e.path());
    std::sort(files.begin(), files.end());
    std::vector<std::string> bodies;
    for (const auto& f : files) {
        std::ifstream in(f, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        std::string text = s.str();
        while (!text.empty() && text.back() == '\n')
            text.pop_back();
        bodies.push_back(std::move(text));
    }
    return bodies;
}

std::vector<sc::Frame> fixture_frames() {
    std::vector<sc::Frame> frames;
    for (const auto& body : fixture_bodies()) {
        auto f = sc::decode_frame(body);
        EXPECT_TRUE(f.has_value()) << body;
        if (f) frames.push_back(std::move(*f));
    }
    return frames;
}

std::string framed(std::string_view body) {
    std::string out(4, '\0');
    const auto n = static_cast<std::uint32_t>(body.size());
    for (int i = 0; i < 4; ++i)
        out[static_cast<std::size_t>(i)] = static_cast<char>(n >> (8 * i));
    out += body;
    return out;
}

// A stream in memory that hands out its bytes in the pieces given.
class PieceReader final : public sc::ByteReader {
public:
    PieceReader(std::string data, std::vector<std::size_t> cuts)
        : data_(std::move(data)), cuts_(std::move(cuts)) {}
    quarn::expected<std::size_t, sc::IoError> read_some(std::span<std::byte> buffer) override {
        std::size_t end = data_.size();
        for (std::size_t c : cuts_)
            if (c > pos_) {
                end = c;
                break;
            }
        const std::size_t n = std::min(buffer.size(), end - pos_);
        std::memcpy(buffer.data(), data_.data() + pos_, n);
        pos_ += n;
        return n;
    }

private:
    std::string data_;
    std::vector<std::size_t> cuts_;
    std::size_t pos_ = 0;
};

class StringWriter final : public sc::ByteWriter {
public:
    quarn::expected<void, sc::IoError> write_all(std::span<const std::byte> bytes) override {
        out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return {};
    }
    std::string out;
};

struct TempDir {
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "quarn-screen-ctl-XXXXXX").string();
        path = ::mkdtemp(tmpl.data()) ? tmpl : std::string();
    }
    ~TempDir() {
        std::error_code ec;
        if (!path.empty()) fs::remove_all(path, ec);
    }
    fs::path path;
};

// A listening socket for socat to connect to.
class Listener {
public:
    explicit Listener(const std::string& path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const auto addr = sc::socket_address(path);
        if (fd_ < 0 || !addr || ::bind(fd_, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0 ||
            ::listen(fd_, 1) != 0) {
            ADD_FAILURE() << "cannot listen at " << path;
        }
    }
    ~Listener() {
        if (fd_ >= 0) ::close(fd_);
    }
    // The first connection, or -1 when none comes before the deadline.
    int accept_one() {
        pollfd p{fd_, POLLIN, 0};
        const int ms = static_cast<int>(std::chrono::milliseconds(quarn::test::kDeadline).count());
        if (::poll(&p, 1, ms) != 1) return -1;
        return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    }

private:
    int fd_ = -1;
};

// socat with the given arguments, waited for at the end of the scope.
class Socat {
public:
    explicit Socat(std::vector<std::string> args) {
        args.insert(args.begin(), "socat");
        pid_ = ::fork();
        if (pid_ == 0) {
            std::vector<char*> argv;
            for (auto& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execvp("socat", argv.data());
            ::_exit(127);
        }
    }
    ~Socat() { wait(); }
    int wait() {
        if (pid_ <= 0) return status_;
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return status_;
    }

private:
    pid_t pid_ = -1;
    int status_ = -1;
};

std::string peer_command(const std::string& args) {
    return "EXEC:python3 " + (fs::path(QUARN_SOURCE_DIR) / "tests/screen_ctl/peer.py").string() + " " + args;
}

// Frames from a peer that writes in `mode`, relayed by socat (with `block` bytes per write).
struct Received {
    std::vector<sc::Frame> frames;
    std::optional<sc::IoError> error;  // nothing: a clean end
};

Received receive_from_peer(const std::string& mode, const std::string& block = "8192") {
    TempDir dir;
    const std::string path = (dir.path / "ctl.sock").string();
    Listener listener(path);
    Socat socat(
        {"-u", "-b", block, peer_command("send " + mode + " " + kFixtures.string()), "UNIX-CONNECT:" + path});
    Received got;
    const int fd = listener.accept_one();
    if (fd < 0) {
        ADD_FAILURE() << "socat did not connect";
        return got;
    }
    sc::FdStream stream(fd, true);
    for (;;) {
        auto f = sc::read_frame(stream);
        if (!f) {
            got.error = f.error();
            break;
        }
        if (!*f) break;
        got.frames.push_back(std::move(**f));
    }
    EXPECT_EQ(socat.wait(), 0);
    return got;
}

}  // namespace

TEST(ScreenCtlStream, FramesSplitAtEveryByteBoundary) {
    const auto bodies = fixture_bodies();
    std::string stream;
    std::vector<sc::Frame> expected;
    for (const char* name : {"hello", "cmd_grant_token_addr", "result_sources", "event_stats"}) {
        std::ifstream in(kFixtures / (std::string(name) + ".json"));
        std::string body;
        std::getline(in, body);
        stream += framed(body);
        expected.push_back(*sc::decode_frame(body));
    }
    for (std::size_t cut = 1; cut < stream.size(); ++cut) {
        PieceReader in(stream, {cut});
        for (const auto& want : expected) {
            auto f = sc::read_frame(in);
            ASSERT_TRUE(f && *f) << "cut at " << cut;
            ASSERT_TRUE(**f == want) << "cut at " << cut;
        }
        auto end = sc::read_frame(in);
        ASSERT_TRUE(end && !*end) << "cut at " << cut;
    }
    // One byte at a time.
    std::vector<std::size_t> every;
    for (std::size_t i = 1; i < stream.size(); ++i)
        every.push_back(i);
    PieceReader bytes(stream, every);
    for (const auto& want : expected) {
        auto f = sc::read_frame(bytes);
        ASSERT_TRUE(f && *f && **f == want);
    }
}

TEST(ScreenCtlStream, TheCapHoldsBothWays) {
    // A clipboard text that makes the body exactly the cap, then one byte more.
    const auto overhead = sc::encode_frame(sc::Response{1, sc::result::Clipboard{""}})->size();
    sc::Frame at_cap = sc::Response{1, sc::result::Clipboard{std::string(sc::kFrameCap - overhead, 'a')}};
    StringWriter w;
    ASSERT_TRUE(sc::write_frame(w, at_cap));
    EXPECT_EQ(w.out.size(), 4 + sc::kFrameCap);
    PieceReader in(w.out, {});
    auto back = sc::read_frame(in);
    ASSERT_TRUE(back && *back);
    EXPECT_TRUE(**back == at_cap);

    sc::Frame over = sc::Response{1, sc::result::Clipboard{std::string(sc::kFrameCap - overhead + 1, 'a')}};
    StringWriter none;
    const auto refused = sc::write_frame(none, over);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, sc::IoError::Kind::InvalidData);
    EXPECT_EQ(refused.error().message, "frame too large to send");
    EXPECT_TRUE(none.out.empty());

    std::string long_frame = framed(std::string(sc::kFrameCap + 1, ' '));
    PieceReader too_long(long_frame, {});
    const auto read_refused = sc::read_frame(too_long);
    ASSERT_FALSE(read_refused);
    EXPECT_EQ(read_refused.error().kind, sc::IoError::Kind::InvalidData);
    EXPECT_EQ(read_refused.error().message, "frame length 1048577 exceeds the 1048576-byte cap");
}

TEST(ScreenCtlStream, AnEmptyBodyIsAParseError) {
    PieceReader in(framed(""), {});
    const auto f = sc::read_frame(in);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().kind, sc::IoError::Kind::InvalidData);
    EXPECT_NE(f.error().message.find("EOF while parsing a value"), std::string::npos) << f.error().message;
}

TEST(ScreenCtlStream, PeerFramesArriveWholeHoweverTheyAreWritten) {
    const auto expected = fixture_frames();
    ASSERT_FALSE(expected.empty());
    // Several frames in one write, and every frame one byte per write (socat relays byte by byte).
    for (const auto& [mode, block] : {std::pair{"all", "8192"}, std::pair{"bytes", "1"}}) {
        SCOPED_TRACE(mode);
        const Received got = receive_from_peer(mode, block);
        EXPECT_FALSE(got.error.has_value()) << got.error->message;
        ASSERT_EQ(got.frames.size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i)
            EXPECT_TRUE(got.frames[i] == expected[i]) << i;
    }
}

TEST(ScreenCtlStream, PeerClosingMidStream) {
    const auto expected = fixture_frames();
    Received between = receive_from_peer("close_between");
    EXPECT_EQ(between.frames.size(), 2U);
    EXPECT_FALSE(between.error.has_value());

    Received in_length = receive_from_peer("close_in_length");
    EXPECT_EQ(in_length.frames.size(), 1U);
    EXPECT_FALSE(in_length.error.has_value());

    Received in_body = receive_from_peer("close_in_body");
    EXPECT_EQ(in_body.frames.size(), 1U);
    ASSERT_TRUE(in_body.error.has_value());
    EXPECT_EQ(in_body.error->kind, sc::IoError::Kind::UnexpectedEof);

    g_largest_allocation = 0;
    g_watch_allocations = true;
    Received huge = receive_from_peer("huge_length");
    g_watch_allocations = false;
    EXPECT_TRUE(huge.frames.empty());
    ASSERT_TRUE(huge.error.has_value());
    EXPECT_EQ(huge.error->message, "frame length 4294967295 exceeds the 1048576-byte cap");
    EXPECT_LT(g_largest_allocation.load(), std::size_t{1} << 20);
}

TEST(ScreenCtlStream, PeerReadsWhatWeWrite) {
    // The peer decodes each frame with Python's json module and writes it back re-encoded.
    const auto frames = fixture_frames();
    TempDir dir;
    const std::string path = (dir.path / "ctl.sock").string();
    Listener listener(path);
    Socat socat({"-t", "60", "UNIX-CONNECT:" + path, peer_command("echo")});
    const int fd = listener.accept_one();
    ASSERT_GE(fd, 0);
    sc::FdStream stream(fd, true);
    for (const auto& f : frames)
        ASSERT_TRUE(sc::write_frame(stream, f));
    ::shutdown(fd, SHUT_WR);
    std::size_t i = 0;
    for (;; ++i) {
        auto f = sc::read_frame(stream);
        ASSERT_TRUE(f) << f.error().message;
        if (!*f) break;
        ASSERT_LT(i, frames.size());
        EXPECT_TRUE(**f == frames[i]) << i;
    }
    EXPECT_EQ(i, frames.size());
    EXPECT_EQ(socat.wait(), 0);
}
