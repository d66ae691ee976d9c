// The screen-control client against scripted peers on a real Unix socket: concurrent requests, stray
// and late responses, a malformed frame, peers that never greet, and a peer of another user.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include "common/async/runtime.hpp"
#include "common/async/task.hpp"
#include "common/test_deadline.hpp"
#include "screen_ctl/endpoint.hpp"
#include "server/screen/ipc_client.hpp"

namespace sc = quarn::screen_ctl;
namespace async = quarn::common::async;
namespace fs = std::filesystem;
using quarn::server::screen::EventSender;
using quarn::server::screen::IpcClient;
using namespace std::chrono_literals;
using quarn::Async;

namespace {

EventSender event_sender() {
    return async::make_broadcast<sc::Event>(64).first;
}

void send_raw(int fd, std::string_view bytes) {
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

void send_frame(int fd, const sc::Frame& frame) {
    sc::FdStream out(fd);
    ASSERT_TRUE(sc::write_frame(out, frame).has_value());
}

std::string frame_bytes(const sc::Frame& frame) {
    std::string bytes(4, '\0');
    EXPECT_TRUE(sc::encode_frame_to(frame, bytes).has_value());
    const std::size_t n = bytes.size() - 4;
    for (int i = 0; i < 4; ++i)
        bytes[static_cast<std::size_t>(i)] = static_cast<char>((n >> (8 * i)) & 0xFF);
    return bytes;
}

sc::Hello hello() {
    return sc::Hello{1, "test", 1, 99, 47001, {}};
}

// A listening socket in a private folder; each accepted connection runs `serve` on a thread.
class ScriptedPeer {
public:
    explicit ScriptedPeer(std::function<void(int fd)> serve) : serve_(std::move(serve)) {
        dir_ = fs::temp_directory_path() /
               ("quarn-ipc-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
        fs::create_directories(dir_);
        path_ = (dir_ / "ctl.sock").string();
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const auto address = sc::socket_address(path_);
        EXPECT_EQ(::bind(listener_, reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)), 0);
        EXPECT_EQ(::listen(listener_, 8), 0);
        thread_ = std::thread([this] {
            for (;;) {
                const int fd = ::accept(listener_, nullptr, nullptr);
                if (fd < 0) return;
                fds_.push_back(fd);
                workers_.emplace_back([this, fd] { serve_(fd); });
            }
        });
    }
    ~ScriptedPeer() {
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        thread_.join();
        for (int fd : fds_)
            ::shutdown(fd, SHUT_RDWR);
        for (auto& worker : workers_)
            worker.join();
        for (int fd : fds_)
            ::close(fd);
        fs::remove_all(dir_);
    }
    const std::string& path() const { return path_; }

private:
    static inline int counter_ = 0;
    std::function<void(int)> serve_;
    fs::path dir_;
    std::string path_;
    int listener_ = -1;
    std::thread thread_;
    std::vector<std::thread> workers_;
    std::vector<int> fds_;
};

// Requests off a peer's socket, in order; nothing once it closes.
std::optional<sc::Request> next_request(sc::FdStream& in) {
    auto frame = sc::read_frame(in);
    if (!frame || !*frame) return std::nullopt;
    return std::get<sc::Request>(**frame);
}

std::shared_ptr<IpcClient> connect(const std::string& path, async::Runtime& runtime) {
    auto client = IpcClient::connect(path, event_sender(), runtime.executor());
    EXPECT_TRUE(client.has_value()) << client.error();
    return client ? *client : nullptr;
}

}  // namespace

TEST(ScreenIpcClient, ConcurrentRequestsEachGetTheirOwnAnswerInAnyOrder) {
    constexpr int kTasks = 50;
    ScriptedPeer peer([](int fd) {
        send_frame(fd, hello());
        sc::FdStream in(fd);
        std::vector<sc::Request> requests;
        while (requests.size() < kTasks) {
            auto request = next_request(in);
            if (!request) return;
            requests.push_back(*request);
        }
        // Answered in the opposite order, each with the text it asked for.
        std::reverse(requests.begin(), requests.end());
        for (const auto& request : requests)
            send_frame(fd, sc::Response{request.id, sc::result::Clipboard{
                                                        std::get<sc::cmd::GetClipboard>(request.cmd).udid}});
    });
    async::Runtime runtime;
    auto client = connect(peer.path(), runtime);
    ASSERT_TRUE(client);
    EXPECT_EQ(client->hello().udp_port, 47001);

    std::vector<async::TaskHandle<std::string>> tasks;
    for (int i = 0; i < kTasks; ++i) {
        tasks.push_back(runtime.spawn([client, i]() -> Async<std::string> {
            // Named first: GCC 12 destroys temporaries inside a co_await expression twice.
            sc::Cmd command{sc::cmd::GetClipboard{"udid-" + std::to_string(i)}};
            auto answer = co_await client->request(std::move(command));
            if (!answer) co_return "failed: " + answer.error();
            co_return std::get<sc::result::Clipboard>(*answer).text;
        }));
    }
    for (int i = 0; i < kTasks; ++i) {
        auto text = tasks[static_cast<std::size_t>(i)].join_blocking();
        ASSERT_TRUE(text.has_value());
        EXPECT_EQ(*text, "udid-" + std::to_string(i));
    }
}

TEST(ScreenIpcClient, StrayAndLateResponsesAreDroppedAndTheClientGoesOn) {
    std::atomic<bool> first_timed_out{false};
    ScriptedPeer peer([&](int fd) {
        send_frame(fd, hello());
        sc::FdStream in(fd);
        auto first = next_request(in);
        if (!first) return;
        EXPECT_EQ(first->id, 1u);
        // An id nobody asked for, then the real answer only after its request gave up.
        send_frame(fd, sc::Response{first->id + 1000, sc::result::Ok{}});
        quarn::test::poll_until([&] { return first_timed_out.load(); });
        send_frame(fd, sc::Response{first->id, sc::result::Clipboard{"late"}});
        auto second = next_request(in);
        if (!second) return;
        send_frame(fd, sc::Response{second->id, sc::result::Clipboard{"second"}});
    });
    async::Runtime runtime;
    auto client = connect(peer.path(), runtime);
    ASSERT_TRUE(client);
    auto first = runtime.block_on(client->request_with_timeout(sc::cmd::GetClipboard{"a"}, 300ms));
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error(), "ctl request 1 timed out");
    first_timed_out = true;
    auto second = runtime.block_on(client->request(sc::cmd::GetClipboard{"b"}));
    ASSERT_TRUE(second.has_value()) << second.error();
    EXPECT_EQ(std::get<sc::result::Clipboard>(*second).text, "second");
    EXPECT_FALSE(client->dead());
}

TEST(ScreenIpcClient, AMalformedFrameEndsTheConnectionForEveryWaiter) {
    ScriptedPeer peer([](int fd) {
        send_frame(fd, hello());
        sc::FdStream in(fd);
        for (int i = 0; i < 3; ++i)
            if (!next_request(in)) return;
        // A length one past the cap: nobody can tell where the next frame starts.
        send_raw(fd, std::string("\x01\x00\x10\x00", 4));
        while (next_request(in)) {
        }
    });
    async::Runtime runtime;
    auto client = connect(peer.path(), runtime);
    ASSERT_TRUE(client);
    std::vector<async::TaskHandle<quarn::server::screen::Result<sc::ResponsePayload>>> waiting;
    for (int i = 0; i < 3; ++i)
        waiting.push_back(runtime.spawn(client->request_with_timeout(sc::cmd::ListSources{}, 60s)));
    for (auto& task : waiting) {
        auto outcome = task.join_blocking();
        ASSERT_TRUE(outcome.has_value());
        ASSERT_FALSE(outcome->has_value());
        EXPECT_EQ(outcome->error(), "ctl connection lost mid-request");
    }
    EXPECT_TRUE(client->dead());
    auto fourth = runtime.block_on(client->request(sc::cmd::ListSources{}));
    ASSERT_FALSE(fourth.has_value());
    EXPECT_EQ(fourth.error(), "ctl connection is dead");
}

TEST(ScreenIpcClient, FramesSplitAcrossReadsAndLargerThanOneReadArriveWhole) {
    const std::string large(300 * 1024, 'x');
    ScriptedPeer peer([&](int fd) {
        send_frame(fd, hello());
        sc::FdStream in(fd);
        std::map<std::string, std::uint64_t> ids;
        for (int i = 0; i < 2; ++i) {
            auto request = next_request(in);
            if (!request) return;
            ids[std::get<sc::cmd::GetClipboard>(request->cmd).udid] = request->id;
        }
        // The large answer's length in two pieces, its body in odd chunks, and the small answer glued
        // to its end.
        std::string bytes = frame_bytes(sc::Response{ids["large"], sc::result::Clipboard{large}}) +
                            frame_bytes(sc::Response{ids["small"], sc::result::Clipboard{"small"}});
        const std::size_t cuts[] = {2, 4, 1000, 70000, 200000};
        std::size_t at = 0;
        for (std::size_t cut : cuts) {
            send_raw(fd, std::string_view(bytes).substr(at, cut - at));
            at = cut;
            std::this_thread::yield();
        }
        send_raw(fd, std::string_view(bytes).substr(at));
        while (next_request(in)) {
        }
    });
    async::Runtime runtime;
    auto client = connect(peer.path(), runtime);
    ASSERT_TRUE(client);
    auto first = runtime.spawn(client->request(sc::cmd::GetClipboard{"large"}));
    auto second = runtime.spawn(client->request(sc::cmd::GetClipboard{"small"}));
    auto large_answer = first.join_blocking();
    auto small_answer = second.join_blocking();
    ASSERT_TRUE(large_answer && *large_answer) << (large_answer ? large_answer->error() : "");
    ASSERT_TRUE(small_answer && *small_answer) << (small_answer ? small_answer->error() : "");
    EXPECT_EQ(std::get<sc::result::Clipboard>(**large_answer).text, large);
    EXPECT_EQ(std::get<sc::result::Clipboard>(**small_answer).text, "small");
    EXPECT_FALSE(client->dead());
}

TEST(ScreenIpcClient, PeersThatDoNotGreetAreRefused) {
    struct Case {
        const char* name;
        std::function<void(int)> serve;
        std::string expected_start;
    };
    const std::vector<Case> cases{
        {"event first", [](int fd) { send_frame(fd, sc::Event(sc::event::StreamStopped{3})); },
         "expected Hello as the first ctl frame"},
        {"closes at once", [](int fd) { ::shutdown(fd, SHUT_RDWR); }, "ctl endpoint closed before Hello"},
        {"says nothing", [](int) {}, "read ctl Hello: Resource temporarily unavailable"},
        {"malformed first frame", [](int fd) { send_raw(fd, std::string("\x02\x00\x00\x00{]", 6)); },
         "read ctl Hello: "},
    };
    async::Runtime runtime;
    for (const auto& c : cases) {
        ScriptedPeer peer(c.serve);
        auto client =
            IpcClient::connect(peer.path(), event_sender(), runtime.executor(), IpcClient::Options{300ms});
        ASSERT_FALSE(client.has_value()) << c.name;
        EXPECT_TRUE(client.error().starts_with(c.expected_start)) << c.name << ": " << client.error();
    }
    auto missing = IpcClient::connect("/nonexistent/quarn-ctl.sock", event_sender(), runtime.executor());
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(missing.error().starts_with("connect ctl socket /nonexistent/quarn-ctl.sock: "))
        << missing.error();
}

TEST(ScreenIpcClient, EventsReachTheBroadcastAndIdsStartAtOnePerConnection) {
    ScriptedPeer peer([](int fd) {
        // An event right behind the Hello, in the same write, is not lost to the greeting's read.
        std::string greeting = frame_bytes(hello()) + frame_bytes(sc::Event(sc::event::StreamStopped{5}));
        send_raw(fd, greeting);
        sc::FdStream in(fd);
        while (auto request = next_request(in)) {
            send_frame(fd, sc::Event(sc::Stats{7, 7, 1, 1.0, 7, 0, 0.5, {}}));
            send_frame(fd, sc::Response{request->id, sc::result::Clipboard{std::to_string(request->id)}});
        }
    });
    auto [events, receiver] = async::make_broadcast<sc::Event>(64);
    async::Runtime runtime;
    for (int round = 0; round < 2; ++round) {
        auto client = IpcClient::connect(peer.path(), events, runtime.executor());
        ASSERT_TRUE(client.has_value()) << client.error();
        auto answer = runtime.block_on((*client)->request(sc::cmd::GetClipboard{"x"}));
        ASSERT_TRUE(answer.has_value()) << answer.error();
        EXPECT_EQ(std::get<sc::result::Clipboard>(*answer).text, "1");
        auto stopped = receiver.try_receive();
        ASSERT_TRUE(stopped.has_value());
        EXPECT_EQ(std::get<sc::event::StreamStopped>(*stopped).stream_id, 5u);
        auto event = receiver.try_receive();
        ASSERT_TRUE(event.has_value());
        EXPECT_EQ(std::get<sc::Stats>(*event).frames, 7u);
    }
}

TEST(ScreenIpcClient, ASocketOfAnotherUserIsRefused) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to run a peer as nobody";
    if (std::system("command -v socat >/dev/null && command -v runuser >/dev/null") != 0)
        GTEST_SKIP() << "socat or runuser missing";
    char pattern[] = "/tmp/quarn-ipc-nobody-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    ::chmod(dir.c_str(), 0777);
    const std::string path = dir + "/ctl.sock";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execlp("runuser", "runuser", "-u", "nobody", "--", "socat", ("UNIX-LISTEN:" + path).c_str(),
                 "SYSTEM:sleep 5", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_TRUE(quarn::test::poll_until([&] { return fs::exists(path); }));
    async::Runtime runtime;
    auto client = IpcClient::connect(path, event_sender(), runtime.executor());
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    fs::remove_all(dir);
    ASSERT_FALSE(client.has_value());
    EXPECT_EQ(client.error(), "screen-server control socket belongs to another user");
}
