// Serial-line sessions against a real pseudo-terminal pair made by socat: the port's exclusive use and
// settings, bytes both ways through the I/O thread, its forwarding of echo and bulk output, the backlog
// limit, stopping, a line that hangs up, and a serial session run by the session manager.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <regex>

#include "server/session/serial_port.hpp"
#include "server/session/serial_transport.hpp"
#include "session_test_support.hpp"

namespace quarn::server::session {
namespace {

using namespace testing;

// Two pseudo-terminals joined by socat: what is written to one end can be read from the other.
class SocatPair {
public:
    SocatPair() : socat_({"socat", "-d", "-d", "pty,raw,echo=0", "pty,raw,echo=0"}) {
        static const std::regex pty_line("PTY is (/dev/pts/[0-9]+)");
        for (auto* end : {&first, &second}) {
            auto line = socat_.wait_for_line("PTY is");
            std::smatch match;
            if (!line || !std::regex_search(*line, match, pty_line)) return;
            *end = match[1];
        }
        ready_ = socat_.wait_for_line("starting data transfer loop").has_value();
    }
    bool ready() const { return ready_; }

    std::string first;   // the server's end
    std::string second;  // the peer's end

private:
    quarn::test::ChildProcess socat_;
    bool ready_ = false;
};

// The test's side of the line.
class Peer {
public:
    explicit Peer(const std::string& path)
        : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK)) {}
    ~Peer() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }

    // Writes everything, unless `stop` turns true while the line takes nothing.
    void write(std::string_view bytes, const std::function<bool()>& stop = {}) {
        while (!bytes.empty()) {
            pollfd entry{fd_, POLLOUT, 0};
            if (::poll(&entry, 1, 50) == 0) {
                if (stop && stop()) return;
                continue;
            }
            const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
            if (n < 0 && errno == EAGAIN) continue;
            ASSERT_GT(n, 0);
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    // Reads until `count` bytes arrived or nothing more comes for a while.
    std::string read(std::size_t count) {
        std::string text;
        char buffer[4096];
        while (text.size() < count) {
            pollfd entry{fd_, POLLIN, 0};
            if (::poll(&entry, 1, 10000) <= 0) break;
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n <= 0) break;
            text.append(buffer, static_cast<std::size_t>(n));
        }
        return text;
    }

private:
    int fd_;
};

config::UartPortConfig port_config(const std::string& path) {
    config::UartPortConfig port;
    port.id = "console";
    port.name = "Console";
    port.port = path;
    return port;
}

// The output queue of a session as the I/O thread fills it.
struct OutputQueue {
    explicit OutputQueue(std::size_t capacity = SessionManager::kOutputQueueCapacity) {
        auto [tx, rx] = common::async::make_channel<Bytes>(capacity);
        sender = std::move(tx);
        receiver = std::move(rx);
    }
    // Receives until `count` bytes arrived; the pieces as they came.
    std::vector<Bytes> take(std::size_t count) {
        std::vector<Bytes> pieces;
        std::size_t total = 0;
        while (total < count) {
            auto piece = receiver.receive_blocking_for(std::chrono::seconds(10));
            if (!piece) break;
            total += piece->size();
            pieces.push_back(std::move(*piece));
        }
        return pieces;
    }
    common::async::Sender<Bytes> sender;
    common::async::Receiver<Bytes> receiver;
};

std::string joined(const std::vector<Bytes>& pieces) {
    std::string text;
    for (const auto& piece : pieces)
        text.append(piece.begin(), piece.end());
    return text;
}

std::string pattern(std::size_t size) {
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        text[i] = static_cast<char>('a' + i % 26);
    return text;
}

class SerialTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(pair.ready()) << "socat did not start";
        ASSERT_TRUE(peer.ok());
    }
    SocatPair pair;
    Peer peer{pair.second};
};

TEST_F(SerialTest, PortIsHeldExclusivelyUntilClosed) {
    auto first = SerialPort::open(port_config(pair.first), serial_read_timeout);
    ASSERT_TRUE(first) << first.error();
    auto second = SerialPort::open(port_config(pair.first), serial_read_timeout);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), kSerialPortBusy);
    first = quarn::unexpected(std::string("closed"));
    EXPECT_TRUE(SerialPort::open(port_config(pair.first), serial_read_timeout));
}

TEST_F(SerialTest, OpenRefusesWhatIsNoSerialLine) {
    auto nine = port_config(pair.first);
    nine.data_bits = 9;
    auto refused = SerialTransport::open(nine);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Unsupported UART data bits value: 9");

    quarn::test::TempDir temp;
    std::ofstream(temp / "plain") << "x";
    auto plain = SerialTransport::open(port_config((temp / "plain").string()));
    ASSERT_FALSE(plain);
    EXPECT_NE(plain.error().find("is not a serial port"), std::string::npos) << plain.error();

    auto missing = SerialTransport::open(port_config((temp / "missing").string()));
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find((temp / "missing").string()), std::string::npos) << missing.error();
}

TEST_F(SerialTest, HardwareFlowControlAndOtherLineSettingsOpen) {
    // A pseudo-terminal has no modem lines: DTR cannot be set, which only logs.
    for (auto flow : {config::UartFlowControl::Hardware, config::UartFlowControl::Software}) {
        auto settings = port_config(pair.first);
        settings.flow_control = flow;
        settings.baud_rate = 250000;  // not one of the classic rates
        settings.data_bits = 7;
        settings.parity = config::UartParity::Even;
        settings.stop_bits = config::UartStopBits::Two;
        EXPECT_TRUE(SerialTransport::open(settings));
    }
}

TEST_F(SerialTest, BytesTravelBothWaysEchoAtOnceBulkInLargePieces) {
    auto transport = SerialTransport::open(port_config(pair.first));
    ASSERT_TRUE(transport) << transport.error();
    OutputQueue output;
    std::atomic<int> ended{0};
    transport->spawn_io(output.sender, SessionId::new_random().to_string(), [&] { ++ended; });

    const auto writer = SessionIo::new_serial(std::move(*transport));
    auto send = writer.writer();
    common::async::Runtime runtime;
    auto written = runtime.block_on(send.write(std::string_view("hello line\r")));
    ASSERT_TRUE(written);
    EXPECT_EQ(peer.read(11), "hello line\r");

    // An interactive echo goes out by itself, without waiting for more.
    peer.write("$ ");
    auto echo = output.take(2);
    ASSERT_EQ(echo.size(), 1u);
    EXPECT_EQ(std::string(echo[0].begin(), echo[0].end()), "$ ");

    // A medium read waits for more; with nothing following it goes out after a quiet moment.
    const std::string medium = pattern(600);
    peer.write(medium);
    EXPECT_EQ(joined(output.take(medium.size())), medium);

    // A dump arrives whole and in order, in pieces far larger than the line's small reads.
    const std::string dump = pattern(200000);
    peer.write(dump);
    auto pieces = output.take(dump.size());
    EXPECT_EQ(joined(pieces), dump);
    EXPECT_LT(pieces.size(), dump.size() / kSerialLargeRead);
    EXPECT_EQ(ended.load(), 0);
}

TEST_F(SerialTest, OutputHeldBackBeyondTheBacklogLimitEndsTheLine) {
    auto transport = SerialTransport::open(port_config(pair.first));
    ASSERT_TRUE(transport);
    OutputQueue output(1);  // nobody reads it
    std::atomic<bool> ended{false};
    transport->spawn_io(output.sender, SessionId::new_random().to_string(), [&] { ended = true; });

    const std::string block = pattern(1 << 20);
    for (int i = 0; i < 10 && !ended; ++i)
        peer.write(block, [&] { return ended.load(); });
    EXPECT_TRUE(wait_until([&] { return ended.load(); }));
    // What was accepted before stays accepted; nothing is forwarded after the limit.
    EXPECT_EQ(output.receiver.size(), 1u);
}

TEST_F(SerialTest, StoppingEndsTheThreadAndLaterWritesFail) {
    auto transport = SerialTransport::open(port_config(pair.first));
    ASSERT_TRUE(transport);
    OutputQueue output;
    std::atomic<bool> ended{false};
    transport->spawn_io(output.sender, SessionId::new_random().to_string(), [&] { ended = true; });
    auto io = SessionIo::new_serial(std::move(*transport));
    auto writer = io.writer();
    ASSERT_TRUE(io.terminate());

    // The thread's end drops the write queue's receiving side and the port.
    common::async::Runtime runtime;
    EXPECT_TRUE(wait_until([&] { return !runtime.block_on(writer.write(std::string_view("x"))); }));
    auto failed = runtime.block_on(writer.write(std::string_view("x")));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "Failed to manage PTY: serial writer closed");
    EXPECT_TRUE(wait_until(
        [&] { return SerialPort::open(port_config(pair.first), serial_read_timeout).has_value(); }));
    EXPECT_FALSE(ended.load());  // a stop is no end of the line
}

TEST(SerialOutputTest, FullQueueKeepsPendingBytesClosedQueueDropsThem) {
    auto [sender, receiver] = common::async::make_channel<Bytes>(1);
    Bytes first{'a'};
    ASSERT_TRUE(try_flush_output(first, sender));
    EXPECT_TRUE(first.empty());
    Bytes held{'b', 'c'};
    EXPECT_TRUE(try_flush_output(held, sender));
    EXPECT_EQ(held, (Bytes{'b', 'c'}));
    { auto drop = std::move(receiver); }
    EXPECT_FALSE(try_flush_output(held, sender));
    EXPECT_TRUE(held.empty());
}

TEST(SerialOutputTest, ReadSizesThatForwardAtOnce) {
    struct Case {
        std::size_t read, pending;
        bool forward;
    };
    for (const auto& c : std::vector<Case>{{100, 700, true},     // echo sends what was gathered too
                                           {128, 128, true},     // the largest small read
                                           {129, 129, false},    // a medium read waits for more
                                           {200, 4000, false},   // still short of a batch
                                           {200, 4096, true},    // a batch is full
                                           {2047, 2047, false},  // the largest medium read
                                           {2048, 2048, true}})  // a bulk read
        EXPECT_EQ(serial_forward_after_read(c.read, c.pending), c.forward) << c.read << " " << c.pending;
}

TEST(SerialPortListTest, HardwareBackedTtysOnly) {
    quarn::test::TempDir sys;
    namespace fs = std::filesystem;
    // Devices and the buses they sit on, as sysfs links them.
    fs::create_directories(sys / "bus/usb-serial");
    fs::create_directories(sys / "bus/platform");
    auto device = [&](const std::string& tty, const std::string& bus, std::optional<std::string> type) {
        fs::create_directories(sys / ("devices/" + tty));
        fs::create_directory_symlink(sys / ("bus/" + bus), sys / ("devices/" + tty + "/subsystem"));
        fs::create_directories(sys / ("class/" + tty));
        fs::create_directory_symlink(sys / ("devices/" + tty), sys / ("class/" + tty + "/device"));
        if (type) std::ofstream(sys / ("class/" + tty + "/type")) << *type << "\n";
    };
    device("ttyUSB0", "usb-serial", std::nullopt);
    device("ttyACM0", "usb-serial", std::nullopt);
    device("ttyS0", "platform", "4");            // a UART answers
    device("ttyS1", "platform", "0");            // a placeholder
    fs::create_directories(sys / "class/tty1");  // a virtual console: no device
    EXPECT_EQ(enumerate_serial_ports(sys / "class"),
              (std::vector<std::string>{"/dev/ttyACM0", "/dev/ttyS0", "/dev/ttyUSB0"}));
    EXPECT_TRUE(enumerate_serial_ports(sys / "missing").empty());
}

// A session on a configured port through the session manager: output to viewers, input to the line, the
// session's name, closing, and the line's hang-up closing the session.
class SerialSessionTest : public SessionTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(pair.ready());
        config_text =
            R"({"server": {"server_id": "local-server"}, "uart": {"ports": [{"id": "console", "name": "Console", "port": ")" +
            pair.first + R"(", "baud_rate": 115200}]}})";
        SessionTest::SetUp();
    }
    SessionId create_serial() {
        CreateSessionArgs args;
        args.profile_id = "uart:console";
        auto created = run(manager->create_session(std::move(args)));
        EXPECT_TRUE(created) << (created ? "" : created.error().message());
        return created ? *created : SessionId{};
    }
    std::unique_ptr<SocatPair> owned = std::make_unique<SocatPair>();
    SocatPair& pair = *owned;
};

TEST_F(SerialSessionTest, ConfiguredPortServesViewersAndInput) {
    const auto id = create_serial();
    Peer peer(pair.second);
    ASSERT_TRUE(peer.ok());
    EXPECT_EQ(with_session(id, [](Session& s) { return s.session_name.value_or(""); }),
              "Console(" + pair.first + ")");
    EXPECT_TRUE(with_session(id, [](Session& s) { return s.is_uart() && !s.terminal_os && !s.shell_kind; }));

    ViewerProbe viewer;
    attach(id, viewer);
    peer.write("login: ");
    EXPECT_TRUE(viewer.wait_for_output("login: "));
    EXPECT_TRUE(wait_for_screen(id, "login:"));
    type(id, "root\r");
    EXPECT_EQ(peer.read(5), "root\r");

    // A second session on the same port is refused while the first holds it.
    CreateSessionArgs again;
    again.profile_id = "uart:console";
    auto refused = run(manager->create_session(std::move(again)));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "Failed to manage PTY: Unable to acquire exclusive lock on serial port");

    ASSERT_TRUE(run(manager->close_session(id)));
    EXPECT_TRUE(wait_until(
        [&] { return SerialPort::open(port_config(pair.first), serial_read_timeout).has_value(); }));
}

TEST_F(SerialSessionTest, LineThatHangsUpClosesTheSession) {
    const auto id = create_serial();
    ViewerProbe viewer;
    attach(id, viewer);
    owned.reset();  // socat ends: the line hangs up
    EXPECT_TRUE(viewer.wait_for_kind(MessageKind::SessionClosed).has_value());
    EXPECT_FALSE(exists(id));
}

}  // namespace
}  // namespace quarn::server::session
