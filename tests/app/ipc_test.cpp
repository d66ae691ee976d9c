// The instance socket against real clients (python3, socat), and launch forwarding against real
// listeners. A thread stands in for the UI thread: it answers the listener's messages as told.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "app/ipc/cli_forward.hpp"
#include "app/ipc/listener.hpp"
#include "common/async/runtime.hpp"
#include "common/instance_ipc.hpp"
#include "common/test_process.hpp"

namespace ipc = quarn::common::ipc;
namespace app = quarn::app;
using app::app_state::AppMessage;
using namespace std::chrono_literals;

namespace {

// Sockets need short paths: a private folder under /tmp.
class SocketDir {
public:
    SocketDir() {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array. It
        // creates the folder with mode 0700, which OtherUsersAreRefused has to widen.
        char pattern[] = "/tmp/quarn-ipc-XXXXXX";
        path_ = ::mkdtemp(pattern);
    }
    // The tests declare the folder before their instances, so those are destroyed first and the
    // folder goes last.
    ~SocketDir() { std::filesystem::remove_all(path_); }
    std::filesystem::path socket(std::uint32_t pid) const { return path_ / std::to_string(pid); }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

struct UiBehaviour {
    // The order is windows, connected, is_local: {2, true, false} is answered as connected true,
    // is_local false, windows 2.
    app::app_state::IpcStateSnapshot state{1, true, true};
    // Whether the launch is accepted and, if not, the reason. The listener passes that reason on
    // in its "err" reply.
    app::app_state::IpcOpenAck open{true, ""};
    // When false, messages are taken but left without a reply, which drives the listener into its
    // ui_answer limit.
    bool answer = true;
};

// The UI thread's side: takes the listener's messages and answers them.
class FakeUi {
public:
    explicit FakeUi(UiBehaviour behaviour) : behaviour_(std::move(behaviour)) {
        auto [sender, receiver] = quarn::ui::make_channel<AppMessage>(nullptr);
        sender_.emplace(std::move(sender));
        // Started in the constructor body, when all members exist, so handle can use them at once.
        // The receiver moves into the lambda and belongs to this thread alone.
        thread_ = std::thread([this, receiver = std::move(receiver)]() mutable {
            while (!stop_) {
                // Empties the queue before sleeping, so messages that arrive together are answered
                // together and a new one waits about 2 ms.
                while (auto message = receiver.try_recv())
                    handle(std::move(*message));
                std::this_thread::sleep_for(2ms);
            }
        });
    }
    ~FakeUi() {
        // The flag has to be set before the join, or the loop would not end. Without the join,
        // destroying a running std::thread would terminate the program.
        stop_ = true;
        thread_.join();
    }
    quarn::ui::Sender<AppMessage> sender() const { return *sender_; }
    std::vector<AppMessage::IpcOpenTerminal> opened() {
        std::lock_guard lock(mutex_);
        std::vector<AppMessage::IpcOpenTerminal> copy;
        // Copies the data of a launch and leaves the reply slot empty. The lock is needed because
        // the UI thread may be adding to the list.
        for (const auto& o : opened_)
            copy.push_back({o.folder, o.file, o.env, {}});
        return copy;
    }

private:
    void handle(AppMessage message) {
        // Runs on the UI thread alone, which is why parked_ needs no lock while opened_ does.
        if (!behaviour_.answer) {
            parked_.push_back(std::move(message));  // keeps the reply senders alive, unanswered
            return;
        }
        if (auto* q = std::get_if<AppMessage::IpcQuery>(&message)) (void)q->reply.try_send(behaviour_.state);
        if (auto* a = std::get_if<AppMessage::IpcActivate>(&message))
            (void)a->reply.try_send(std::monostate{});
        if (auto* o = std::get_if<AppMessage::IpcOpenTerminal>(&message)) {
            {
                std::lock_guard lock(mutex_);
                // Recorded before the reply goes out. Once a client has its answer, opened()
                // already holds the launch, and the forwarding test relies on that without
                // waiting.
                opened_.push_back({o->folder, o->file, o->env, {}});
            }
            (void)o->reply.try_send(behaviour_.open);
        }
    }

    UiBehaviour behaviour_;
    std::optional<quarn::ui::Sender<AppMessage>> sender_;
    std::vector<AppMessage> parked_;
    std::mutex mutex_;
    std::vector<AppMessage::IpcOpenTerminal> opened_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// One listener with its own UI stand-in.
struct Instance {
    Instance(quarn::common::async::Runtime& runtime, const SocketDir& dir, std::uint32_t pid, UiBehaviour ui,
             app::ipc_listener::Limits limits = {})
        : ui(std::move(ui)), socket(dir.socket(pid)) {
        // The parameter ui has been moved from by now and hides the member, hence this->ui. The
        // tests wait for the socket path to appear before they connect.
        app::ipc_listener::spawn_at(runtime, this->ui.sender(), pid, socket, limits);
    }
    FakeUi ui;
    std::filesystem::path socket;
};

// A python3 client: sends `payload` in one write, then prints each reply line until the instance
// closes the connection or `wait` seconds pass; the last line says how it ended.
quarn::test::ProcessResult python_client(const std::filesystem::path& socket, const std::string& payload,
                                         double wait = 15, std::vector<std::string> prefix = {}) {
    // The timeout applies to each recv, so a reply starts the wait afresh. The client never closes
    // its sending side, so "<still open>" means the instance kept the session. connect stands
    // outside the try: a failed connection prints none of the three endings.
    static const char* script = R"(
import socket, sys, time
s = socket.socket(socket.AF_UNIX)
s.connect(sys.argv[1])
start = time.monotonic()
s.settimeout(float(sys.argv[2]))
data = b""
try:
    s.sendall(sys.stdin.buffer.read())
    while True:
        chunk = s.recv(65536)
        if not chunk:
            data += b"<closed after %.1f s>" % (time.monotonic() - start)
            break
        data += chunk
except socket.timeout:
    data += b"<still open>"
except (ConnectionResetError, BrokenPipeError):
    data += b"<reset>"
sys.stdout.buffer.write(data)
)";
    // The prefix comes before the interpreter, so a command such as setpriv can start the client
    // under another user.
    auto argv = std::move(prefix);
    // After -c and the script, the socket path becomes sys.argv[1] and the wait sys.argv[2].
    for (std::string part : {std::string("/usr/bin/python3"), std::string("-c"), std::string(script),
                             socket.string(), std::to_string(wait)})
        argv.push_back(std::move(part));
    return quarn::test::run_process(argv, payload);
}

TEST(InstanceSocketTest, AnswersEachRequestInOrder) {
    quarn::common::async::Runtime runtime({.worker_threads = 2});
    SocketDir dir;
    Instance instance(runtime, dir, 812,
                      {.state = {2, true, false}, .open = {false, "not connected to the local server"}});
    while (!std::filesystem::exists(instance.socket))
        std::this_thread::sleep_for(5ms);
    struct stat st {};
    ASSERT_EQ(::stat(instance.socket.c_str(), &st), 0);
    // The mask removes the file type bits. 0600 leaves the socket to its owner.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // One burst: every line gets exactly one reply, in order; a bad line does not end the session.
    const auto result = python_client(instance.socket,
                                      "{\"type\":\"hello\",\"proto\":1}\n"
                                      "hello\n"
                                      "{\"type\":\"hello\",\"proto\":2}\r\n"
                                      "{\"type\":\"query\"}\r\n"
                                      "{\"type\":\"open_terminal\"}\n"
                                      "{\"type\":\"open_terminal\",\"cwd\":\"/tmp\"}\n"
                                      "{\"type\":\"activate\"}\n",
                                      1);
    // Seven requests, seven replies. "hello" is not JSON, proto 2 is refused, and both "\n" and
    // "\r\n" end a line. The last err carries the reason set in this instance's open answer, and
    // "<still open>" shows that none of the errors ended the session.
    EXPECT_EQ(result.out,
              "{\"type\":\"hello_ok\",\"proto\":1,\"pid\":812}\n"
              "{\"type\":\"err\",\"reason\":\"bad request: expected value at line 1 column 1\"}\n"
              "{\"type\":\"err\",\"reason\":\"protocol version mismatch: 2\"}\n"
              "{\"type\":\"state\",\"connected\":true,\"is_local\":false,\"windows\":2}\n"
              "{\"type\":\"err\",\"reason\":\"bad request: missing field `cwd`\"}\n"
              "{\"type\":\"err\",\"reason\":\"not connected to the local server\"}\n"
              "{\"type\":\"ok\"}\n<still open>")
        << result.err;

    // socat as a second, independent client on the same listener.
    const auto socat = quarn::test::run_process(
        {"socat", "-t", "5", "-", "UNIX-CONNECT:" + instance.socket.string()}, "{\"type\":\"query\"}\n");
    // Unlike the python client, socat ends its sending side after the query. -t 5 then leaves up
    // to five seconds for the reply.
    EXPECT_EQ(socat.out, "{\"type\":\"state\",\"connected\":true,\"is_local\":false,\"windows\":2}\n")
        << socat.err;
}

TEST(InstanceSocketTest, ConnectionsAreBounded) {
    quarn::common::async::Runtime runtime({.worker_threads = 2});
    SocketDir dir;
    // Two unanswered requests of 300 ms each, taken in turn, use about 600 ms. That fits in the
    // 2000 ms connection limit, so both errors can arrive before the deadline closes the session.
    Instance slow(runtime, dir, 1, {.answer = false}, {.connection = 2000ms, .ui_answer = 300ms});
    while (!std::filesystem::exists(slow.socket))
        std::this_thread::sleep_for(5ms);

    // A UI thread that does not answer within its limit.
    auto result = python_client(slow.socket, "{\"type\":\"query\"}\n{\"type\":\"activate\"}\n", 1);
    EXPECT_TRUE(
        result.out.starts_with("{\"type\":\"err\",\"reason\":\"UI thread did not answer in time\"}\n"
                               "{\"type\":\"err\",\"reason\":\"UI thread did not answer in time\"}\n<"))
        << result.out;

    // A silent client is closed at the connection's deadline, with no reply to its unfinished line.
    result = python_client(slow.socket, "{\"type\":\"hel", 30);
    // The client would wait 30 s, so a close must come from the listener. An answer to the
    // unfinished line would stand in front of "<closed after" and fail this prefix test.
    EXPECT_EQ(result.out.rfind("<closed after ", 0), 0u) << result.out;

    // A line over 1 MiB is refused and the connection closed.
    result = python_client(slow.socket, std::string(ipc::kMaxLineBytes + 10, 'x'), 30);
    // The payload has no newline, so the line is refused before its end is seen. The match stops
    // at "<" because a close with unread bytes can reach the client as a reset.
    EXPECT_TRUE(result.out.starts_with("{\"type\":\"err\",\"reason\":\"bad request: line too long\"}\n<"))
        << result.out.substr(0, 200);
}

TEST(InstanceSocketTest, OtherUsersAreRefused) {
    // Switching to another user with setpriv needs root.
    if (::getuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
    quarn::common::async::Runtime runtime({.worker_threads = 2});
    // The folder starts as 0700, so the other user could not reach the socket inside it. Opening
    // it, and the socket further down, keeps file permissions from refusing the client first.
    SocketDir dir;
    ::chmod(dir.path().c_str(), 0755);
    Instance instance(runtime, dir, 5, {});
    while (!std::filesystem::exists(instance.socket))
        std::this_thread::sleep_for(5ms);
    ::chmod(instance.socket.c_str(), 0666);  // only the peer check stands in the way
    const auto refused = python_client(instance.socket, "{\"type\":\"query\"}\n", 15,
                                       {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"});
    // Which of the two endings appears depends on whether the query was still unread at the close.
    // Neither has a state reply in front of it.
    EXPECT_TRUE(refused.out.starts_with("<closed after") || refused.out == "<reset>")
        << refused.out << refused.err;
    // The same query from the test's own user is answered, so the refusal was about the user and
    // the listener is still running.
    const auto allowed = python_client(instance.socket, "{\"type\":\"query\"}\n", 1);
    EXPECT_TRUE(allowed.out.starts_with("{\"type\":\"state\"")) << allowed.out;
}

TEST(CliForwardTest, EnvironmentSnapshot) {
    std::vector<std::string> entries = {"HOME=/h", "TERM=xterm", "PWD=/p",    "=x",
                                        "SHLVL=2", "TMUX=t",     "TOKEN=\xff"};
    // Builds a null-terminated list in the form of environ. The pointers lead into the strings of
    // the list, which must stay alive and unchanged while it is used.
    auto as_environ = [](std::vector<std::string>& list) {
        std::vector<char*> env;
        for (auto& e : list)
            env.push_back(e.data());
        env.push_back(nullptr);
        return env;
    };
    auto env = as_environ(entries);
    EXPECT_TRUE(app::cli_forward::collect_forwarded_envs(false, env.data()).empty());
    // TERM, PWD, SHLVL, TMUX and the entry without a name are left out. The byte 0xff is not valid
    // UTF-8 and becomes U+FFFD, whose bytes are ef bf bd.
    EXPECT_EQ(app::cli_forward::collect_forwarded_envs(true, env.data()),
              (std::map<std::string, std::string>{{"HOME", "/h"}, {"TOKEN", "\xef\xbf\xbd"}}));

    // The cut falls at the first variable that would cross the cap; small ones after it go too.
    std::vector<std::string> big = {"A=" + std::string(100000, 'a'), "B=" + std::string(31070, 'b'),
                                    "C=" + std::string(2, 'c'), "D=d"};
    env = as_environ(big);
    const auto kept = app::cli_forward::collect_forwarded_envs(true, env.data());
    // Counting name and value, A has 100001 bytes and B 31071, together 131072. C would add 3 and
    // is dropped, and D goes too although it is shorter than C.
    EXPECT_EQ(kept.size(), 2u);
    EXPECT_TRUE(kept.contains("A") && kept.contains("B"));
}

TEST(CliForwardTest, OffersTheLaunchToTheBestInstance) {
    quarn::common::async::Runtime runtime({.worker_threads = 2});
    SocketDir dir;
    // Windows and place decide the order: 12 leads with 3 windows, then 11 and 14 with 1 each, the
    // lower id first. 13 has the most windows but is not local.
    Instance one(runtime, dir, 11, {.state = {1, true, true}});
    Instance three(runtime, dir, 12, {.state = {3, true, true}, .open = {false, "just switched"}});
    Instance remote(runtime, dir, 13, {.state = {9, true, false}});
    Instance also_one(runtime, dir, 14, {.state = {1, true, true}});
    for (const auto* i : {&one, &three, &remote, &also_one})
        while (!std::filesystem::exists(i->socket))
            std::this_thread::sleep_for(5ms);

    app::cli_forward::ForwardOptions options;
    // These two functions replace the search for running instances, so the test sees its own
    // sockets. 15 has no socket file and must not stop the others from being tried.
    options.candidates = [] { return std::vector<std::uint32_t>{11, 12, 13, 14, 15}; };  // 15: nobody there
    options.socket_path = [&dir](std::uint32_t pid) { return dir.socket(pid); };
    // The order here is folder, env, file, whereas the recorded IpcOpenTerminal is built as
    // folder, file, env.
    const app::cli_forward::ForwardRequest request{"/work", {{"A", "1"}}, "/work/x.md"};
    // 3 windows first (it rejects), then 1 window with the lower id; the remote one is never offered.
    EXPECT_EQ(app::cli_forward::try_forward(request, std::chrono::steady_clock::now() + 5s, options), 11u);
    // Instance 12 was asked and said no, and the launch still reached 11. ASSERT protects the
    // element access below.
    ASSERT_EQ(three.ui.opened().size(), 1u);
    ASSERT_EQ(one.ui.opened().size(), 1u);
    EXPECT_EQ(one.ui.opened()[0].folder, "/work");
    EXPECT_EQ(one.ui.opened()[0].file, "/work/x.md");
    EXPECT_EQ(one.ui.opened()[0].env, (std::map<std::string, std::string>{{"A", "1"}}));
    EXPECT_TRUE(remote.ui.opened().empty());
    // The offers stop at the first acceptance, so the equally good 14 is not asked.
    EXPECT_TRUE(also_one.ui.opened().empty());

    // Past the deadline nothing is offered.
    EXPECT_EQ(app::cli_forward::try_forward(request, std::chrono::steady_clock::now() - 1ms, options),
              std::nullopt);
    // Still the one launch from the first call.
    EXPECT_EQ(one.ui.opened().size(), 1u);
    // The deadline lies ahead this time, so nullopt comes from the empty list.
    options.candidates = [] { return std::vector<std::uint32_t>{}; };
    EXPECT_EQ(app::cli_forward::try_forward(request, std::chrono::steady_clock::now() + 5s, options),
              std::nullopt);
}

}  // namespace
