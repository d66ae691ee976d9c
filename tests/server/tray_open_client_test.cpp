// Bringing the desktop application to the front: fake running instances that serve the instance IPC
// socket, and a fake application executable for the launch.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <thread>

#include "common/test_process.hpp"
#include "server/trayicon/open_client.hpp"

// POSIX leaves this declaration to the program; the process spawned in the last test inherits the
// test's environment through it.
extern char** environ;

namespace tray = quarn::server::trayicon;
using namespace std::chrono_literals;

namespace {

// A short private folder for sockets: their paths must stay under the 108-byte limit.
class SocketDir {
public:
    SocketDir() {
        // mkdtemp writes the final name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/quarn-ipc-test-XXXXXX";
        path_ = ::mkdtemp(pattern);
    }
    // The fake instances close their sockets but do not unlink them; the files go with the folder.
    ~SocketDir() { std::filesystem::remove_all(path_); }
    // The fakes bind to this path and options_for hands the same one to the client, which is how
    // the two meet.
    std::filesystem::path socket(std::uint32_t pid) const { return path_ / std::to_string(pid); }

private:
    std::filesystem::path path_;
};

// The defaults describe a willing instance: it answers, is connected to this server, has one
// window and accepts activation. Tests override single fields by name, and C++ requires those
// names in declaration order.
struct Behaviour {
    bool answer_hello = true;
    std::optional<std::uint32_t> hello_pid;  // default: the instance's own id
    tray::InstanceState state{true, true, 1};
    bool answer_activate = true;
    std::string activate_reply = R"({"type":"ok"})";
};

// One application instance's IPC socket, served on a thread: one connection at a time, one reply
// line per request unless the behaviour says to stay silent.
class FakeInstance {
public:
    // The socket is bound and listening when the constructor returns, so a client can connect even
    // if the thread has not run yet; the kernel queues it.
    FakeInstance(const SocketDir& dir, std::uint32_t pid, Behaviour behaviour)
        : pid_(pid), behaviour_(std::move(behaviour)), stop_(::eventfd(0, EFD_CLOEXEC)) {
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const auto path = dir.socket(pid).string();
        // The copy has no length check of its own: the path and its final null must fit sun_path,
        // which the short folder of SocketDir provides for.
        std::strcpy(address.sun_path, path.c_str());
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 8);
        // The thread starts last because serve() uses the listener, the stop descriptor and the
        // behaviour.
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeInstance() {
        // An eventfd takes an eight-byte value. Nobody reads it back, so the descriptor stays
        // readable and every later wait() returns false, ending both loops of serve(). The join
        // comes before the closes so that the thread does not poll a closed descriptor.
        const std::uint64_t one = 1;
        (void)::write(stop_, &one, sizeof one);
        thread_.join();
        ::close(listener_);
        ::close(stop_);
    }
    int connections() const { return connections_; }
    // Counts requests received, including those refused or left unanswered.
    int activations() const { return activations_; }

private:
    // Waits for the fd or the stop signal; false on stop.
    bool wait(int fd) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {stop_, POLLIN, 0}};
        ::poll(fds, 2, -1);
        // Stop wins when both are ready. An error or hangup on the other descriptor also returns
        // true and is left for the accept or read that follows.
        return fds[1].revents == 0;
    }
    void serve() {
        while (wait(listener_)) {
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            // Counted on accept, before any request, so zero means that no client was accepted
            // here at all.
            ++connections_;
            std::string buffer;
            bool open = true;
            while (open && wait(client)) {
                char chunk[512];
                const ssize_t n = ::read(client, chunk, sizeof chunk);
                // Zero means the client closed the connection, a negative value an error; either
                // way the next client gets its turn.
                if (n <= 0) break;
                buffer.append(chunk, static_cast<std::size_t>(n));
                // A read may bring half a line or several lines. Complete ones are answered in
                // order and the rest stays in the buffer for the next read.
                for (std::size_t nl; open && (nl = buffer.find('\n')) != std::string::npos;) {
                    const auto line = buffer.substr(0, nl);
                    buffer.erase(0, nl + 1);
                    std::string reply;
                    if (line.find("hello") != std::string::npos) {
                        // Skips the reply but keeps the connection open, so the client sees
                        // silence rather than a hangup and has to run into its own time limit.
                        if (!behaviour_.answer_hello) continue;
                        reply = R"({"type":"hello_ok","proto":1,"pid":)" +
                                std::to_string(behaviour_.hello_pid.value_or(pid_)) + "}";
                    } else if (line.find("query") != std::string::npos) {
                        const auto& s = behaviour_.state;
                        reply = std::string(R"({"type":"state","connected":)") +
                                (s.connected ? "true" : "false") + R"(,"is_local":)" +
                                (s.is_local ? "true" : "false") + R"(,"windows":)" +
                                std::to_string(s.windows) + "}";
                    } else if (line.find("activate") != std::string::npos) {
                        // Counted before the check for silence, so a request that gets no answer
                        // still shows in activations().
                        ++activations_;
                        if (!behaviour_.answer_activate) continue;
                        reply = behaviour_.activate_reply;
                    }
                    // A request that matches none of the three words gets an empty line.
                    reply += "\n";
                    // The client may have given up and closed: no SIGPIPE for the test process.
                    open = ::send(client, reply.data(), reply.size(), MSG_NOSIGNAL) ==
                           static_cast<ssize_t>(reply.size());
                }
            }
            ::close(client);
        }
    }

    std::uint32_t pid_;
    Behaviour behaviour_;
    int stop_;
    int listener_ = -1;
    // The serving thread writes the two counters while the test thread reads them.
    std::atomic<int> connections_{0};
    std::atomic<int> activations_{0};
    std::thread thread_;
};

// Keeps the search away from the real machine: the candidates and sockets are the test's own, and
// neither the executable's folder nor the home exists, so no application is found unless a test
// sets another home.
tray::OpenClientOptions options_for(const SocketDir& dir, std::vector<std::uint32_t> candidates) {
    tray::OpenClientOptions options;
    options.candidates = [candidates] { return candidates; };
    // Holds the folder by reference, so the SocketDir must outlive the options. The candidates
    // above are copied because the parameter ends with this call.
    options.socket_path = [&dir](std::uint32_t pid) { return dir.socket(pid); };
    options.own_executable = "/quarn/no/such/folder/quarn-server";
    options.home = "/quarn/no/such/home";
    return options;
}

TEST(OpenClientTest, ActivatesInOrderOfPreference) {
    SocketDir dir;
    {
        // A is connected to this server with one window, B to a remote one with three: A first.
        FakeInstance a(dir, 101, {});
        FakeInstance b(dir, 102, {.state = {true, false, 3}});
        // B is listed first and has more windows, yet A wins: being local outranks both.
        EXPECT_EQ(tray::activate_running_instance(options_for(dir, {102, 101})), 101u);
        EXPECT_EQ(b.activations(), 0);
    }
    {
        // Equal windows go by ascending id; a rejection moves on to the next.
        FakeInstance c(dir, 201,
                       {.state = {true, true, 2}, .activate_reply = R"({"type":"err","reason":"busy"})"});
        FakeInstance d(dir, 202, {.state = {true, true, 2}});
        FakeInstance e(dir, 203, {.state = {false, true, 9}});
        // 201 is asked first and says busy, then 202 accepts. 203 has nine windows but is not
        // connected, and it is not asked.
        EXPECT_EQ(tray::activate_running_instance(options_for(dir, {203, 202, 201})), 202u);
        EXPECT_EQ(c.activations(), 1);
        EXPECT_EQ(e.activations(), 0);
    }
    {
        // Everyone answers but rejects: the first of the order stands, and nothing is launched.
        const Behaviour reject{.activate_reply = R"({"type":"err","reason":"no"})"};
        FakeInstance f(dir, 301, reject);
        FakeInstance g(dir, 302, {.state = {true, false, 5}, .activate_reply = R"({"type":"nope"})"});
        // 301 goes first because it is local, although 302 has more windows. The reply type "nope"
        // is neither "ok" nor "err" and counts as a refusal too.
        const auto outcome = tray::attempt_open(options_for(dir, {302, 301}));
        ASSERT_TRUE(std::holds_alternative<tray::Activated>(outcome));
        EXPECT_EQ(std::get<tray::Activated>(outcome).pid, 301u);
        // One request each: the first instance is reported only after both have been asked.
        EXPECT_EQ(f.activations() + g.activations(), 2);
    }
    {
        // An instance that claims another process id is not one of ours to activate.
        FakeInstance h(dir, 401, {.hello_pid = 999});
        // 401 drops out because its hello names 999, and 402 has no socket at all, so nobody is
        // left.
        EXPECT_FALSE(tray::activate_running_instance(options_for(dir, {401, 402})));
        EXPECT_EQ(h.activations(), 0);
    }
}

TEST(OpenClientTest, SilentInstancesAreGivenUpAtTheirLimits) {
    SocketDir dir;
    auto options = options_for(dir, {501, 502, 503});
    options.probe_limit = 100ms;
    options.activate_limit = 200ms;
    FakeInstance silent(dir, 501, {.answer_hello = false});
    FakeInstance sleepy(dir, 502, {.state = {true, true, 5}, .answer_activate = false});
    FakeInstance good(dir, 503, {});
    // 501 never answers the hello and is dropped after 100 ms. 502 ranks first with five windows
    // but ignores the activation, so after 200 ms the turn passes to 503.
    EXPECT_EQ(tray::activate_running_instance(options), 503u);
    EXPECT_EQ(sleepy.activations(), 1);

    // Past the overall deadline no further instance is tried.
    std::vector<std::unique_ptr<FakeInstance>> mute;
    std::vector<std::uint32_t> ids;
    for (std::uint32_t pid = 601; pid <= 605; ++pid) {
        // Held by pointer because the serving thread keeps the object's address, so it must not
        // move when the vector grows.
        mute.push_back(std::make_unique<FakeInstance>(dir, pid, Behaviour{.answer_hello = false}));
        ids.push_back(pid);
    }
    options = options_for(dir, ids);
    options.probe_limit = 100ms;
    options.overall = 250ms;
    // Each silent instance costs up to 100 ms: two use up 200, and the 250 ms run out during the
    // third. 604 and 605 must not even see a connection.
    EXPECT_FALSE(tray::activate_running_instance(options));
    EXPECT_EQ(mute[3]->connections() + mute[4]->connections(), 0);
}

TEST(OpenClientTest, LaunchesTheApplicationWhenNoInstanceAnswers) {
    quarn::test::TempDir temp;
    SocketDir dir;
    auto options = options_for(dir, {701});  // nothing listens there
    options.home = temp / "home";
    std::filesystem::create_directories(*options.home / ".ostrelterminal/bin");
    // The folder exists but holds no "quarn" yet, so there is nothing to launch.
    EXPECT_TRUE(std::holds_alternative<tray::NotFound>(tray::attempt_open(options)));

    // The fake application reports its working folder through a FIFO.
    const auto fifo = temp / "report";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto app = *options.home / ".ostrelterminal/bin/quarn";
    // The temporary stream closes at the end of this statement, so the script is complete before
    // it is started.
    std::ofstream(app) << "#!/bin/sh\npwd > '" << fifo.string() << "'\n";
    ::chmod(app.c_str(), 0755);
    // The reader is opened before the launch because the script's write blocks until there is one.
    // Without O_NONBLOCK this open would itself wait for a writer.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);

    const auto outcome = tray::attempt_open(options);
    ASSERT_TRUE(std::holds_alternative<tray::Launched>(outcome));
    EXPECT_EQ(std::get<tray::Launched>(outcome).path, app);
    std::string report;
    for (;;) {
        pollfd p{reader, POLLIN, 0};
        ASSERT_GT(::poll(&p, 1, 20000), 0);
        char buffer[256];
        const ssize_t n = ::read(reader, buffer, sizeof buffer);
        if (n > 0) report.append(buffer, static_cast<std::size_t>(n));
        // Zero means that no writer holds the FIFO, which is the end only once text has arrived. A
        // failed read, such as one with no data yet, goes round again until the 20 second poll
        // limit.
        if (n == 0 && !report.empty()) break;
    }
    ::close(reader);
    // The application must start in the home folder, not in the folder the test runs in.
    EXPECT_EQ(report, options.home->string() + "\n");
}

TEST(OpenClientTest, ExecutableSearchOrder) {
    quarn::test::TempDir temp;
    // Four levels below "a", whose MacOS folder holds the second choice of the search.
    const auto server_dir = temp / "a/b/c/d/bin";
    std::filesystem::create_directories(server_dir);
    std::filesystem::create_directories(temp / "a/MacOS");
    std::filesystem::create_directories(temp / "home/.ostrelterminal/bin");
    tray::OpenClientOptions options;
    options.own_executable = server_dir / "quarn-server";
    options.home = temp / "home";
    EXPECT_FALSE(tray::client_binary_path(options));

    // The files appear from the last choice to the first, so each new one must win over those
    // before it. Empty files without execute permission are enough here.
    std::ofstream(temp / "home/.ostrelterminal/bin/quarn") << "";
    EXPECT_EQ(tray::client_binary_path(options), temp / "home/.ostrelterminal/bin/quarn");
    std::ofstream(temp / "a/MacOS/quarn") << "";
    EXPECT_EQ(tray::client_binary_path(options), temp / "a/MacOS/quarn");
    std::filesystem::create_directory(server_dir / "quarn");  // a folder is not the executable
    EXPECT_EQ(tray::client_binary_path(options), temp / "a/MacOS/quarn");
    // The folder has to go first, since a file cannot be created under the same name.
    std::filesystem::remove(server_dir / "quarn");
    std::ofstream(server_dir / "quarn") << "";
    EXPECT_EQ(tray::client_binary_path(options), server_dir / "quarn");
}

TEST(OpenClientTest, RunningProcessesNamedQuarnAreCandidates) {
    quarn::test::TempDir temp;
    const auto copy = temp / "quarn";
    // The kernel names a process after the file it executes, not after argv[0], so the copy itself
    // has to be called "quarn".
    std::filesystem::copy_file("/bin/sleep", copy);
    ::chmod(copy.c_str(), 0755);
    pid_t child = -1;
    // posix_spawn takes pointers to non-const characters, hence arrays. The sleep of 30 seconds
    // bounds the child's life if the test ends early.
    char arg0[] = "quarn", arg1[] = "30";
    char* argv[] = {arg0, arg1, nullptr};
    ASSERT_EQ(::posix_spawn(&child, copy.c_str(), nullptr, nullptr, argv, environ), 0);
    // posix_spawn returns when the exec has released the parent's memory, which is before the kernel
    // gives the process its new name.
    const auto comm = "/proc/" + std::to_string(child) + "/comm";
    EXPECT_TRUE(quarn::test::poll_until([&] {
        std::string name;
        std::getline(std::ifstream(comm), name);
        return name == "quarn";
    }));
    const auto listed_pids = tray::running_client_pids();
    // Looks for the child alone, because the machine may be running other processes of that name.
    const bool listed = std::find(listed_pids.begin(), listed_pids.end(),
                                  static_cast<std::uint32_t>(child)) != listed_pids.end();
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_TRUE(listed);
    const auto pids = tray::running_client_pids();
    EXPECT_TRUE(std::is_sorted(pids.begin(), pids.end()));
}

}  // namespace
