// quarn-server as its work grows, one curve per kind of work, each point measured on a fresh server:
//
//  - mcp:     1 to 128 MCP sessions calling get_screen back to back, each on a terminal of its own (on
//             one terminal they would queue for its lock): calls per second (and their share of n times
//             one session's rate), p99, the server's CPU and RSS, and a login timed while they call;
//  - viewers: 1 to 64 viewers of one session printing 5 MB/s: the slowest viewer's rate against the
//             program's, and the server's CPU seconds per second; tmux with as many control clients;
//  - stall:   one viewer of that session reading alone, then beside a viewer that stops reading: the
//             reading one's rate beside it against alone (target >= 0.9x);
//  - busy:    1 to 64 sessions each printing 1 MB/s, each with a viewer: the server's CPU seconds per MB
//             of output; tmux with as many windows and one control client;
//  - login:   logins one after another (TLS, the proof, Noise, HelloAck, the first lists): the server's
//             CPU and the time of one;
//  - idle:    1 to 256 idle sessions: the server's threads and RSS per session.
//
// With --baseline=PATH another quarn-server binary (the one before a change) is measured point by point
// after this build's, on a server of its own, and each point prints this build's figure over its.
//
//   scale_bench [--server=PATH] [--baseline=PATH] [--curves=mcp,viewers,stall,busy,login,idle]
//               [--seconds=5] [--tmux=1] [--points=N,...]
//
// The printing program is this binary itself, run as the session's shell: `scale_bench --produce=RATE`.

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ssl/context.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/spawn.hpp"
#include "support/flags.hpp"
#include "support/raw_client.hpp"
#include "support/samples.hpp"
#include "support/work_dir.hpp"

namespace {

namespace raw = quarn::bench::raw;
namespace asio = raw::asio;
namespace ssl = raw::ssl;
namespace proto = raw::proto;
namespace fs = std::filesystem;
namespace common = quarn::common;
using raw::awaitable;
using raw::Clock;
using raw::QuarnBench;
using namespace std::chrono_literals;
using quarn::bench::percentile;

constexpr std::uint16_t kRows = 24;
constexpr std::uint16_t kCols = 80;
constexpr double kMB = 1e6;

// Filled by main from the flags before any curve starts and read by the curves afterwards; no lock
// guards it.
struct Settings {
    std::string server = QUARN_SERVER_BINARY;
    std::string baseline;
    std::set<std::string> curves{"mcp", "viewers", "stall", "busy", "login", "idle"};
    double seconds = 5;
    bool tmux = true;
    std::set<std::size_t> points;  // only these n, when given
} settings;

// The points of a curve that this run measures.
std::vector<std::size_t> points(std::initializer_list<std::size_t> all) {
    std::vector<std::size_t> out;
    for (const auto n : all) {
        if (settings.points.empty() || settings.points.contains(n)) out.push_back(n);
    }
    return out;
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

const fs::path& work_dir() {
    return quarn::bench::work_dir("scale-bench");
}

// The absolute path of this binary, which the producer script needs because it is started by
// another process that may have a different working directory. readlink does not terminate its
// result, so the string is built from the returned length.
std::string self_path() {
    std::vector<char> buf(4096);
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    if (n <= 0) throw std::runtime_error("cannot read /proc/self/exe");
    return std::string(buf.data(), static_cast<std::size_t>(n));
}

// ---- the printing program -------------------------------------------------------------------------------

// Lines of 100 bytes, each different, at `rate` bytes per second, until the terminal goes.
int produce(std::size_t rate) {
    const auto start = Clock::now();
    std::uint64_t written = 0, line = 0;
    std::string batch;
    static constexpr std::string_view kText =
        "the quick brown fox jumps over the lazy dog 0123456789 THE QUICK BROWN FOX JUMPS OVER THE LAZY DOG "
        "the quick brown fox jumps over the lazy dog 0123456789 THE QUICK BROWN FOX JUMPS OVER THE LAZY DOG ";
    for (;;) {
        const double due = seconds_since(start) * static_cast<double>(rate);
        batch.clear();
        // The batch counts as written here, and whole lines are added until the due amount is
        // reached, so a pass can run ahead by less than one line.
        while (static_cast<double>(written + batch.size()) < due) {
            char head[16];
            // The number takes 8 digits and a space, so n is 9 and the text fills 90 more; with
            // the newline that is 100 bytes. A longer number shortens the text by as much, so the
            // length stays the same.
            const int n = std::snprintf(head, sizeof head, "%08llu ", static_cast<unsigned long long>(line));
            batch.append(head, static_cast<std::size_t>(n));
            // The text starts at a different offset for 50 lines in a row. The furthest character
            // used is 49 + 90 = 139, which lies inside the doubled sentence, so substr does not
            // come back short.
            batch.append(kText.substr(line % 50, 99 - static_cast<std::size_t>(n)));
            batch.push_back('\n');
            ++line;
        }
        // Nothing is due yet; sleeping here keeps the producer from spinning and taking CPU from
        // the server being measured.
        if (batch.empty()) {
            std::this_thread::sleep_for(5ms);
            continue;
        }
        std::size_t done = 0;
        while (done < batch.size()) {
            // A write to a terminal can take less than it is given, so the rest is sent again from
            // where it stopped. An error other than an interrupted call means that the terminal is
            // gone and ends the program normally.
            const ssize_t n = ::write(1, batch.data() + done, batch.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return 0;
            done += static_cast<std::size_t>(n);
        }
        written += batch.size();
    }
}

// A shell script that runs the printing program at `rate`.
std::string producer_script(std::size_t rate) {
    const fs::path script = work_dir() / ("produce-" + std::to_string(rate) + ".sh");
    if (!fs::exists(script)) {
        // The temporary stream closes the file at the end of this statement, so the script is
        // complete before it is made executable and run.
        std::ofstream(script) << "#!/bin/sh\nexec '" << self_path() << "' --produce=" << rate << "\n";
        fs::permissions(script, fs::perms::owner_all);
    }
    return script.string();
}

// ---- what /proc says of a process ----------------------------------------------------------------------

double cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The process name stands in parentheses and may itself contain spaces or parentheses, so the
    // fields are counted from the last closing one.
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::vector<std::string> f;
    for (std::string field; fields >> field;)
        f.push_back(field);
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    if (f.size() < 13) return 0;
    // The list begins at field 3, so field 14 is at index 11 and field 15 at index 12. With 100
    // ticks per second, 250 + 50 ticks are 3.0 seconds.
    return static_cast<double>(std::stoull(f[11]) + std::stoull(f[12])) /
           static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Reads one number from the process's status file; stol skips the blanks before it and stops at a
// unit such as kB. A missing field or process gives 0.
long status_field(pid_t pid, const std::string& name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with(name + ":")) return std::stol(line.substr(name.size() + 1));
    }
    return 0;
}
// The kernel reports the resident size in kB, so dividing by 1024 gives MiB: 51200 kB is 50.
double rss_mib(pid_t pid) {
    return static_cast<double>(status_field(pid, "VmRSS")) / 1024.0;
}
long threads_of(pid_t pid) {
    return status_field(pid, "Threads");
}

// CPU seconds a process spent over a window, per second of the window.
// The seconds the process's threads have spent runnable but waiting for a CPU (the second field of
// each thread's schedstat): on a shared machine, what a curve that stops growing was short of.
double runqueue_seconds(pid_t pid) {
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code ec;
    double total = 0;
    // Threads can end while they are being listed. The error code keeps a failure to open the
    // folder from throwing, and a file that can no longer be read adds nothing to the sum.
    for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
        std::ifstream in(task.path() / "schedstat");
        unsigned long long running = 0, waiting = 0;
        if (in >> running >> waiting) total += static_cast<double>(waiting) / 1e9;
    }
    return total;
}

// Takes a snapshot of the process's counters when it is built, and its methods report what has
// been added since. The methods read /proc at the moment of the call, so they belong right after
// the measured span, while the process is still alive.
class CpuWindow {
public:
    explicit CpuWindow(pid_t pid)
        : pid_(pid), cpu_(cpu_seconds(pid)), waited_(runqueue_seconds(pid)), start_(Clock::now()) {}
    // Values above 1 mean more than one core: 6 CPU seconds over a window of 4 seconds give 1.5.
    double per_second() const { return (cpu_seconds(pid_) - cpu_) / seconds_since(start_); }
    double seconds() const { return cpu_seconds(pid_) - cpu_; }
    // Seconds per second spent waiting for a CPU (threads that have ended meanwhile are not counted).
    double waiting_per_second() const { return (runqueue_seconds(pid_) - waited_) / seconds_since(start_); }

private:
    pid_t pid_;
    double cpu_;
    double waited_;
    Clock::time_point start_;
};

// ---- clients on several I/O threads --------------------------------------------------------------------

class IoPool {
public:
    explicit IoPool(std::size_t threads) : contexts_(threads) {
        // The contexts are all made before this loop and the vector does not grow later, because
        // the threads and guards hold references into it. The work guard keeps run() from
        // returning while a context has nothing to do yet.
        for (auto& io : contexts_) {
            guards_.emplace_back(io.get_executor());
            threads_.emplace_back([&io] { io.run(); });
        }
    }
    // Dropping the guards lets each run() return once its remaining work is finished, so
    // connections on the pool have to be closed before this or the join would wait for them.
    ~IoPool() {
        guards_.clear();
        for (auto& t : threads_)
            t.join();
    }
    // Deals the contexts out in turn: with 8 threads, 64 viewers come to 8 on each. The counter is
    // plain, which is enough because the main thread makes all the calls.
    asio::io_context& next() { return contexts_[next_++ % contexts_.size()]; }

private:
    std::vector<asio::io_context> contexts_;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
    std::vector<std::thread> threads_;
    std::size_t next_ = 0;
};

// Terminal connections that stream one session each and count what they read.
class Viewers {
public:
    Viewers(QuarnBench& bench, IoPool& pool) : bench_(bench), pool_(pool), tls_(ssl::context::tls_client) {
        tls_.set_verify_mode(ssl::verify_none);
    }
    ~Viewers() { close_all(); }

    // Held through a pointer because the coroutines keep its address and the atomics cannot be
    // moved. The two atomics are written on the viewer's I/O thread and read by the measuring
    // thread; the client itself is used on its I/O thread.
    struct Viewer {
        asio::io_context* io = nullptr;
        std::unique_ptr<raw::Client> client;
        std::atomic<std::uint64_t> bytes{0};
        std::atomic<bool> ended{false};
    };

    // A viewer of `session`; one that does not `read` never takes a byte from its socket.
    Viewer& add(quarn::core::SessionId session, bool read = true) {
        auto viewer = std::make_unique<Viewer>();
        viewer->io = &pool_.next();
        auto hello = raw::hello_of(quarn::core::ConnectionKind::Terminal);
        // A terminal connection joins the login of the bench's primary connection through that
        // connection's token.
        hello.auth_token = bench_.primary_ack().auth_token;
        hello.target_session_id = session;
        hello.supports_binary_output = true;
        auto* v = viewer.get();
        // Connects and starts the stream on the viewer's own context while this thread waits. The
        // lambda object lives until get() returns, so the captures used inside the coroutine stay
        // valid. A failed connection is thrown from get(), before the viewer is added to the list.
        asio::co_spawn(
            *v->io,
            [this, v, session, hello = std::move(hello)]() mutable -> awaitable<void> {
                v->client = co_await raw::Client::connect(tls_, bench_.server().port(),
                                                          bench_.server().secret(), std::move(hello));
                proto::Message start = proto::StreamStart{session, quarn::core::TerminalSize{kRows, kCols}};
                co_await v->client->send(std::move(start));
            }(),
            asio::use_future)
            .get();
        // The loop starts after the connection is complete, so it finds the client set. Without it
        // nothing empties the socket, which is how a stalled viewer is made.
        if (read) asio::co_spawn(*v->io, read_loop(v), asio::detached);
        viewers_.push_back(std::move(viewer));
        return *v;
    }

    // Closes in three passes: abort the connections, wait for the read loops to leave, then
    // destroy the clients. Destroying a client earlier would pull it from under a coroutine still
    // waiting in receive. Abort and reset run on the viewer's own context because that thread is
    // the one using the client. With an empty list the method does nothing, so the destructor may
    // follow an explicit call.
    void close_all() {
        for (auto& v : viewers_) {
            asio::co_spawn(
                *v->io,
                [v = v.get()]() -> awaitable<void> {
                    v->client->abort();
                    co_return;
                }(),
                asio::use_future)
                .get();
        }
        // The read loops see the abort; wait for them before the clients go.
        for (auto& v : viewers_) {
            // The deadline keeps a viewer whose loop does not report its end from holding up the
            // close for ever.
            const auto deadline = Clock::now() + 10s;
            while (!v->ended && v->client && Clock::now() < deadline)
                std::this_thread::sleep_for(1ms);
        }
        for (auto& v : viewers_) {
            asio::co_spawn(
                *v->io,
                [v = v.get()]() -> awaitable<void> {
                    v->client.reset();
                    co_return;
                }(),
                asio::use_future)
                .get();
        }
        viewers_.clear();
    }

    // The values stand in the order in which the viewers were added, which lets rates_over
    // subtract two readings by index.
    std::vector<std::uint64_t> bytes() const {
        std::vector<std::uint64_t> out;
        for (const auto& v : viewers_)
            out.push_back(v->bytes.load());
        return out;
    }
    // Viewers whose connection the server closed (a queue past its bound).
    std::size_t closed() const {
        return static_cast<std::size_t>(
            std::count_if(viewers_.begin(), viewers_.end(), [](const auto& v) { return v->ended.load(); }));
    }

private:
    // Adds up the payload of output messages and passes over other kinds. Any exception from
    // receive ends the loop, whether the server closed the connection or close_all aborted it, so
    // closed() has to be asked before the viewers are closed.
    static awaitable<void> read_loop(Viewer* v) {
        try {
            for (;;) {
                auto message = co_await v->client->receive();
                if (const auto* output = message.get_if<proto::Output>()) v->bytes += output->data.size();
            }
        } catch (const std::exception&) {
        }
        v->ended = true;
    }

    QuarnBench& bench_;
    IoPool& pool_;
    ssl::context tls_;
    std::vector<std::unique_ptr<Viewer>> viewers_;
};

// The bytes each viewer (of quarn or of tmux) read per second over a window.
template <class Readers>
std::vector<double> rates_over(const Readers& readers, double seconds) {
    const auto before = readers.bytes();
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double took = seconds_since(start);
    const auto after = readers.bytes();
    std::vector<double> rates;
    for (std::size_t i = 0; i < before.size(); ++i)
        rates.push_back(static_cast<double>(after[i] - before[i]) / took);
    return rates;
}

// ---- the servers measured ------------------------------------------------------------------------------

struct Target {
    std::string name;
    std::string program;
};
// This build comes first, and the baseline follows under the name "before" if a path was given.
// over() looks the results up by these two names.
std::vector<Target> targets() {
    std::vector<Target> out{{"quarn", settings.server}};
    if (!settings.baseline.empty()) out.push_back({"before", settings.baseline});
    return out;
}

// A fresh server in a folder of its own for each point; `settings` are members beside "server".
struct Server {
    explicit Server(const Target& target, const std::string& settings = {})
        : dir{work_dir() / (target.name + "-" + std::to_string(++count))},
          bench((fs::create_directories(dir.path), target.program), dir.path,
                quarn::core::TerminalSize{kRows, kCols}, {}, {}, settings) {}
    pid_t pid() const { return bench.server().pid(); }
    quarn::core::SessionId create(const std::string& shell) {
        proto::CreateSession create;
        create.shell = shell;
        create.size = {kRows, kCols};
        return bench.run(bench.create_session(std::move(create)));
    }
    // One login of a primary connection, closed at once.
    void login() {
        // The call waits for the coroutine, so the timing around login() covers the connection
        // from start to abort. The TLS context is made anew for every login, and nothing on the
        // client's side carries over to the next.
        bench.run([this]() -> awaitable<void> {
            ssl::context tls(ssl::context::tls_client);
            tls.set_verify_mode(ssl::verify_none);
            auto c = co_await raw::Client::connect(tls, bench.server().port(), bench.server().secret(),
                                                   raw::hello_of(quarn::core::ConnectionKind::Primary));
            c->abort();
        }());
    }
    static inline int count = 0;
    // Goes once the server has stopped: busy points write gigabytes of screen logs.
    struct Dir {
        fs::path path;
        ~Dir() {
            std::error_code ignored;
            fs::remove_all(path, ignored);
        }
    } dir;
    QuarnBench bench;
};

// The figure of this build over the baseline's, when both were measured.
std::string over(const std::map<std::string, double>& figures) {
    if (!figures.contains("quarn") || !figures.contains("before") || figures.at("before") == 0) return "";
    char buf[64];
    std::snprintf(buf, sizeof buf, " (%.2fx before)", figures.at("quarn") / figures.at("before"));
    return buf;
}

// ---- tmux ----------------------------------------------------------------------------------------------

// Starts a program found in PATH with the given standard streams.
pid_t start(const std::vector<std::string>& argv, common::ChildStream in, common::ChildStream out,
            common::ChildStream err) {
    common::SpawnOptions options;
    options.streams = {std::move(in), std::move(out), std::move(err)};
    options.search_path = true;
    const auto pid = common::spawn_process(argv.at(0), argv, options);
    return pid ? *pid : -1;
}

// Waits for the program and returns its exit code; -1 stands both for a program that did not start
// and for one ended by a signal.
int run_quiet(const std::vector<std::string>& argv) {
    const pid_t pid = start(argv, common::ChildStream::inherited(), common::ChildStream::null(),
                            common::ChildStream::null());
    if (pid < 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string capture(const std::vector<std::string>& argv) {
    int out[2];
    // Close-on-exec keeps the pipe's ends from leaking into other children, where an open write
    // end would hold off the end of file.
    if (pipe2(out, O_CLOEXEC) != 0) return {};
    const pid_t pid = start(argv, common::ChildStream::inherited(), common::ChildStream::descriptor(out[1]),
                            common::ChildStream::inherited());
    // This process must give up its copy of the write end, or the read loop below would wait for
    // more after the child has exited.
    close(out[1]);
    std::string text;
    if (pid >= 0) {
        char buf[4096];
        for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;)
            text.append(buf, static_cast<std::size_t>(n));
        waitpid(pid, nullptr, 0);
    }
    close(out[0]);
    return text;
}

// A tmux server of its own with control clients that count the %output bytes they read.
class Tmux {
public:
    // One window running `shell`, and `windows - 1` more.
    Tmux(const std::string& shell, std::size_t windows)
        : socket_((work_dir() / ("tmux-" + std::to_string(++count_) + ".sock")).string()) {
        // The socket of its own and the empty configuration keep the user's tmux server and
        // settings out of the comparison. The window has the same 80 by 24 size as the quarn
        // sessions. This first command also starts the server, so its failure is what tells that
        // tmux cannot be used.
        if (run_quiet({"tmux", "-S", socket_, "-f", "/dev/null", "new-session", "-d", "-x",
                       std::to_string(kCols), "-y", std::to_string(kRows), shell}) != 0)
            throw std::runtime_error("tmux is not available");
        for (std::size_t i = 1; i < windows; ++i)
            run_quiet({"tmux", "-S", socket_, "new-window", "-d", shell});
        // The server's own process id is needed for CpuWindow, since the tmux command that was
        // started is a client that has already ended. If nothing is printed, stoi throws and the
        // caller reports the point as not measured.
        pid_ = std::stoi(capture({"tmux", "-S", socket_, "display-message", "-p", "#{pid}"}));
    }
    // Once a client is killed, the last write end of its output pipe is gone, so read_client sees
    // the end of file and its thread can be joined. The server goes last and takes the windows
    // with their producers along.
    ~Tmux() {
        for (auto& c : clients_) {
            kill(c->pid, SIGKILL);
            waitpid(c->pid, nullptr, 0);
            close(c->from);
            close(c->to);
            c->reader.join();
        }
        run_quiet({"tmux", "-S", socket_, "kill-server"});
    }
    pid_t pid() const { return pid_; }

    void attach(std::size_t clients) {
        for (std::size_t i = 0; i < clients; ++i) {
            auto c = std::make_unique<Client>();
            int in[2], out[2];
            if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
                throw std::runtime_error("pipe failed");
            c->pid = start({"tmux", "-S", socket_, "-C", "attach"}, common::ChildStream::descriptor(in[0]),
                           common::ChildStream::descriptor(out[1]), common::ChildStream::inherited());
            if (c->pid < 0) throw std::runtime_error("cannot start tmux -C");
            // The child has its own copies of these two ends. Keeping the write end of its output
            // open here would stop the reader from ever seeing the end of file.
            close(in[0]);
            close(out[1]);
            // Nothing is written to this end; it is held open because a control client exits when
            // its input ends.
            c->to = in[1];
            c->from = out[0];
            // The thread keeps the address of the client, which stays put when the owning pointer
            // is moved into the vector.
            auto* raw_client = c.get();
            c->reader = std::thread([raw_client] { read_client(*raw_client); });
            clients_.push_back(std::move(c));
        }
    }
    std::vector<std::uint64_t> bytes() const {
        std::vector<std::uint64_t> out;
        for (const auto& c : clients_)
            out.push_back(c->bytes.load());
        return out;
    }

private:
    struct Client {
        pid_t pid = -1;
        int to = -1, from = -1;
        std::atomic<std::uint64_t> bytes{0};
        std::thread reader;
    };

    // Counts the payload of %output lines: the bytes the pane printed (an escaped byte counts once).
    static void read_client(Client& c) {
        std::string pending;
        char buf[65536];
        for (;;) {
            const ssize_t n = read(c.from, buf, sizeof buf);
            if (n <= 0) return;
            pending.append(buf, static_cast<std::size_t>(n));
            std::size_t start = 0;
            // Handles the complete lines in the buffer. The part after the last newline stays in
            // pending and is joined with the next read, so a line split between two reads is
            // counted once and whole.
            for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
                const std::string_view line(pending.data() + start, nl - start);
                if (!line.starts_with("%output ")) continue;
                // The prefix is 8 characters long and the pane's id follows, so the next space
                // ends the id and the payload starts after it.
                const auto space = line.find(' ', 8);
                if (space == std::string_view::npos) continue;
                const auto payload = line.substr(space + 1);
                // Control mode writes an escaped byte as a backslash and three octal digits, four
                // characters for one byte, so 3 are taken off for each backslash. A payload of
                // a\015\012 has 9 characters and 2 backslashes and counts as 3 bytes. A backslash
                // printed by the program is escaped in the same way, so the rule holds for it too.
                c.bytes += payload.size() -
                           3 * static_cast<std::uint64_t>(std::count(payload.begin(), payload.end(), '\\'));
            }
            pending.erase(0, start);
        }
    }

    static inline int count_ = 0;
    std::string socket_;
    pid_t pid_ = -1;
    std::vector<std::unique_ptr<Client>> clients_;
};

// An empty list gives 0, since there is no element to point at.
double min_of(const std::vector<double>& v) {
    return v.empty() ? 0 : *std::min_element(v.begin(), v.end());
}
double sum_of(const std::vector<double>& v) {
    double s = 0;
    for (double x : v)
        s += x;
    return s;
}

// ---- MCP over plain HTTP/1.1 on loopback ---------------------------------------------------------------

class HttpClient {
public:
    explicit HttpClient(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            throw std::runtime_error("cannot reach the MCP port");
        int one = 1;
        // Sends small requests at once; with the default the kernel may hold a segment back until
        // earlier data is acknowledged, which would show up in the latencies.
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~HttpClient() { ::close(fd_); }
    // The object owns its descriptor, and a copy would close it a second time.
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    struct Reply {
        int status = 0;
        std::map<std::string, std::string> headers;
        std::string body;
    };

    // Sends one request and waits for its whole reply. The session is empty for the initialize
    // call, which is the one that brings the id, and then the header is left out.
    Reply post(const std::string& path, const std::string& body, const std::string& session) {
        std::string request = "POST " + path +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                              "Accept: application/json, text/event-stream\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n";
        if (!session.empty()) request += "Mcp-Session-Id: " + session + "\r\n";
        request += "\r\n" + body;
        for (std::size_t done = 0; done < request.size();) {
            // The flag turns a connection closed by the server into an error return, and so into
            // the exception below, instead of a signal.
            const ssize_t n = ::send(fd_, request.data() + done, request.size() - done, MSG_NOSIGNAL);
            if (n <= 0) throw std::runtime_error("the MCP connection closed");
            done += static_cast<std::size_t>(n);
        }
        return read_reply();
    }

private:
    // Appends what the socket has to the buffer and waits if there is nothing; false means the end
    // of the connection or an error.
    bool fill() {
        char buf[65536];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) return false;
        in_.append(buf, static_cast<std::size_t>(n));
        return true;
    }
    // Returns the next line without its CRLF and removes both from the buffer, reading more until
    // a full line is there.
    std::string line() {
        for (;;) {
            const auto nl = in_.find("\r\n");
            if (nl != std::string::npos) {
                std::string out = in_.substr(0, nl);
                in_.erase(0, nl + 2);
                return out;
            }
            if (!fill()) throw std::runtime_error("the MCP connection closed");
        }
    }
    // Returns exactly n bytes of the stream and leaves the rest in the buffer for the next call.
    std::string take(std::size_t n) {
        while (in_.size() < n)
            if (!fill()) throw std::runtime_error("the MCP connection closed");
        std::string out = in_.substr(0, n);
        in_.erase(0, n);
        return out;
    }
    Reply read_reply() {
        Reply reply;
        const std::string status = line();
        // "HTTP/1.1 " is 9 characters long, so the three after it are the status: "HTTP/1.1 200
        // OK" gives 200.
        reply.status = std::stoi(status.substr(9, 3));
        for (std::string h = line(); !h.empty(); h = line()) {
            const auto colon = h.find(':');
            std::string name = h.substr(0, colon);
            // Header names have no fixed case, so they are stored in lower case and must be looked
            // up that way, as in "mcp-session-id".
            for (auto& ch : name)
                ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            std::string value = h.substr(colon + 1);
            while (!value.empty() && value.front() == ' ')
                value.erase(0, 1);
            reply.headers[name] = value;
        }
        // The body must be consumed completely, or its rest would be taken for the status line of
        // the next reply. A reply with neither of the two headers is taken to have an empty body.
        if (reply.headers["transfer-encoding"] == "chunked") {
            for (;;) {
                // Chunk sizes are hexadecimal: a line of 1a announces 26 bytes. The chunk's data
                // is followed by a CRLF, which take(2) drops. Size 0 is the last chunk, and the
                // empty line after it ends the body.
                const std::size_t size = std::stoul(line(), nullptr, 16);
                if (size == 0) {
                    line();
                    break;
                }
                reply.body += take(size);
                take(2);
            }
        } else if (reply.headers.contains("content-length")) {
            reply.body = take(std::stoul(reply.headers["content-length"]));
        }
        return reply;
    }

    int fd_ = -1;
    std::string in_;
};

// ---- the curves -----------------------------------------------------------------------------------------

void curve_mcp() {
    std::printf("\n== mcp: get_screen calls of n MCP sessions, a terminal each, %.0f s a point\n",
                settings.seconds);
    // Filled at n = 1 and used by the larger points, which works because the points run in
    // ascending order. If 1 is not among the points, the share is printed as 0.
    std::map<std::string, double> one_rate;
    for (const std::size_t n : points({1, 8, 32, 128})) {
        std::map<std::string, double> rate, rss;
        for (const auto& target : targets()) {
            const std::uint16_t mcp_port = raw::free_port();
            // The port is chosen before the server starts and handed to it as an extra settings
            // member, so the callers know where to connect.
            Server server(target, R"("mcp": {"port": )" + std::to_string(mcp_port) + "}");
            std::vector<quarn::core::SessionId> terminals;
            for (std::size_t i = 0; i < n; ++i)
                terminals.push_back(server.create("/bin/sh"));
            // The MCP host starts beside the client listener: wait for its port.
            for (int attempt = 0;; ++attempt) {
                try {
                    HttpClient probe(mcp_port);
                    break;
                } catch (const std::exception&) {
                    // Gives up after about 10 seconds: 201 waits of 50 ms, and then the last
                    // connection error goes on to the caller.
                    if (attempt > 200) throw;
                    std::this_thread::sleep_for(50ms);
                }
            }
            const std::string path = "/terminal/mcp";
            auto call_on = [](const quarn::core::SessionId& terminal) {
                return R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"get_screen","arguments":{"terminal_id":")" +
                       terminal.to_string() + R"("}}})";
            };
            std::atomic<bool> stop{false};
            std::atomic<std::uint64_t> calls{0};
            std::mutex samples_mutex;
            std::vector<double> latencies;
            std::atomic<int> ready{0};
            std::vector<std::thread> callers;
            std::string failure;
            for (std::size_t i = 0; i < n; ++i) {
                callers.emplace_back([&, call = call_on(terminals[i])] {
                    // Every caller gathers its latencies in a vector of its own and merges them
                    // under the lock when it ends, so the callers do not wait for each other while
                    // they are measured.
                    std::vector<double> mine;
                    try {
                        HttpClient http(mcp_port);
                        auto init = http.post(
                            path,
                            R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26","capabilities":{},"clientInfo":{"name":"scale","version":"1"}}})",
                            "");
                        const std::string session = init.headers["mcp-session-id"];
                        http.post(path, R"({"jsonrpc":"2.0","method":"notifications/initialized"})", session);
                        ++ready;
                        // Holds the callers until all have initialised, so that the counted load
                        // comes from n sessions from its first moment.
                        while (ready.load() < static_cast<int>(n) && !stop)
                            std::this_thread::sleep_for(1ms);
                        while (!stop) {
                            const auto started = Clock::now();
                            auto reply = http.post(path, call, session);
                            // An error reply would be quicker than a real screen and raise the
                            // rate, so anything without the expected result ends this caller and
                            // marks the point as failed.
                            if (reply.status != 200 ||
                                reply.body.find("structuredContent") == std::string::npos)
                                throw std::runtime_error("get_screen failed: " + reply.body.substr(0, 200));
                            mine.push_back(seconds_since(started) * 1e3);
                            ++calls;
                        }
                    } catch (const std::exception& e) {
                        std::lock_guard lock(samples_mutex);
                        failure = e.what();
                        // A caller that fails before the start still has to be counted, or the
                        // main thread and the other callers would wait for it for ever. After the
                        // start the extra count does no harm, since ready is compared with
                        // less-than.
                        ++ready;
                    }
                    std::lock_guard lock(samples_mutex);
                    latencies.insert(latencies.end(), mine.begin(), mine.end());
                });
            }
            while (ready.load() < static_cast<int>(n))
                std::this_thread::sleep_for(1ms);
            // Calls made before the window opens are taken off again below, so the rate covers the
            // window alone.
            const auto counted = calls.load();
            const auto start = Clock::now();
            CpuWindow window(server.pid());
            // A login while they call.
            std::this_thread::sleep_for(std::chrono::duration<double>(settings.seconds / 2));
            const auto login_started = Clock::now();
            server.login();
            const double login_ms = seconds_since(login_started) * 1e3;
            std::this_thread::sleep_for(std::chrono::duration<double>(settings.seconds / 2));
            // The login's own time lies inside the window, so the rate is divided by the measured
            // time and not by the seconds asked for.
            const double took = seconds_since(start);
            rate[target.name] = static_cast<double>(calls.load() - counted) / took;
            // Memory and CPU are read while the callers are still at work; after stop the server
            // would be idle and its per-second figures would fall.
            rss[target.name] = rss_mib(server.pid());
            const double cpu = window.per_second();
            const double waiting = window.waiting_per_second();
            stop = true;
            for (auto& t : callers)
                t.join();
            if (n == 1) one_rate[target.name] = rate[target.name];
            // The share of perfect scaling: with 2,000 calls a second for one session and 12,000
            // for 8, it is 12,000 / (8 * 2,000) = 0.75.
            const double linear = one_rate.contains(target.name) && one_rate[target.name] > 0
                                      ? rate[target.name] / (static_cast<double>(n) * one_rate[target.name])
                                      : 0;
            std::printf(
                "%-6s n=%-3zu %8.0f calls/s (%.2f of n x one), p99 %.2f ms, server %.2f CPU-s/s (%.2f s/s "
                "waiting for a CPU), RSS %.0f MiB, a login %.1f ms%s\n",
                target.name.c_str(), n, rate[target.name], linear, percentile(latencies, 0.99), cpu, waiting,
                rss[target.name], login_ms, failure.empty() ? "" : (" FAILED: " + failure).c_str());
        }
        std::printf("       n=%-3zu calls/s%s, RSS%s\n", n, over(rate).c_str(), over(rss).c_str());
        std::fflush(stdout);
    }
}

void curve_viewers(IoPool& pool) {
    constexpr std::size_t kRate = 5'000'000;
    std::printf("\n== viewers: n viewers of one session printing %.0f MB/s, %.0f s a point\n", kRate / kMB,
                settings.seconds);
    for (const std::size_t n : points({1, 4, 16, 64})) {
        // CPU per MB out too: on a loaded machine the viewers may not keep up, and the builds then
        // deliver different amounts.
        std::map<std::string, double> cpu, per_mb;
        for (const auto& target : targets()) {
            Server server(target);
            // Declared after the server so that it is destroyed first: the viewers close their
            // connections while the server still runs. The other curves with viewers keep the same
            // order.
            Viewers viewers(server.bench, pool);
            const auto session = server.create(producer_script(kRate));
            for (std::size_t i = 0; i < n; ++i)
                viewers.add(session);
            // Gives the program and the streams a second to get going, so start-up is in neither
            // the rates nor the CPU figure.
            std::this_thread::sleep_for(1s);
            // Opened right before rates_over, which sleeps through the window, so CPU and bytes
            // cover the same span.
            CpuWindow window(server.pid());
            const auto rates = rates_over(viewers, settings.seconds);
            cpu[target.name] = window.per_second();
            const double mb = sum_of(rates) / kMB;
            // CPU seconds per second divided by MB per second leaves CPU seconds per MB: 0.5 at 20
            // MB/s is 0.025. If nothing arrived the figure is 0, which avoids a division by zero.
            per_mb[target.name] = mb > 0 ? cpu[target.name] / mb : 0;
            std::printf(
                "%-6s n=%-3zu slowest viewer %.2f MB/s (%.2f of the program), %.0f MB/s out, server %.3f "
                "CPU-s/s, %.4f CPU-s per MB, %zu closed at their bound\n",
                target.name.c_str(), n, min_of(rates) / kMB, min_of(rates) / kRate, mb, cpu[target.name],
                per_mb[target.name], viewers.closed());
        }
        if (settings.tmux) {
            // A missing or failing tmux costs this line alone; the exception stops here and the
            // quarn points go on.
            try {
                Tmux tmux(producer_script(kRate), 1);
                tmux.attach(n);
                std::this_thread::sleep_for(1s);
                CpuWindow window(tmux.pid());
                const auto rates = rates_over(tmux, settings.seconds);
                cpu["tmux"] = window.per_second();
                std::printf(
                    "tmux   n=%-3zu slowest client %.2f MB/s (%.2f of the program), %.0f MB/s out, server "
                    "%.3f CPU-s/s\n",
                    n, min_of(rates) / kMB, min_of(rates) / kRate, sum_of(rates) / kMB, cpu["tmux"]);
            } catch (const std::exception& e) {
                std::printf("tmux   n=%-3zu not measured: %s\n", n, e.what());
            }
        }
        std::printf("       n=%-3zu server CPU%s, per MB%s\n", n, over(cpu).c_str(), over(per_mb).c_str());
        std::fflush(stdout);
    }
}

void curve_stall(IoPool& pool) {
    constexpr std::size_t kRate = 5'000'000;
    std::printf(
        "\n== stall: a viewer of a %.0f MB/s session alone, then beside one that stops reading, %.0f s "
        "each\n",
        kRate / kMB, settings.seconds);
    std::map<std::string, double> kept;
    for (const auto& target : targets()) {
        Server server(target);
        Viewers viewers(server.bench, pool);
        const auto session = server.create(producer_script(kRate));
        viewers.add(session);
        std::this_thread::sleep_for(1s);
        // Index 0 is the viewer added first. The stalled one is added behind it, so the same index
        // names the same reader in both measurements.
        const double alone = rates_over(viewers, settings.seconds).at(0);
        viewers.add(session, false);
        const double beside = rates_over(viewers, settings.seconds).at(0);
        // Reading 4.9 MB/s alone and 4.7 beside the stalled viewer gives 0.96. A viewer that got
        // nothing alone gives 0, not a division by zero.
        kept[target.name] = alone > 0 ? beside / alone : 0;
        std::printf("%-6s alone %.2f MB/s, beside a stalled viewer %.2f MB/s: %.2fx (target >= 0.9x)\n",
                    target.name.c_str(), alone / kMB, beside / kMB, kept[target.name]);
    }
    std::fflush(stdout);
}

void curve_busy(IoPool& pool) {
    constexpr std::size_t kRate = 1'000'000;
    std::printf("\n== busy: n sessions each printing %.0f MB/s to a viewer, %.0f s a point\n", kRate / kMB,
                settings.seconds);
    for (const std::size_t n : points({1, 4, 16, 64})) {
        std::map<std::string, double> per_mb;
        for (const auto& target : targets()) {
            Server server(target);
            Viewers viewers(server.bench, pool);
            for (std::size_t i = 0; i < n; ++i)
                viewers.add(server.create(producer_script(kRate)));
            std::this_thread::sleep_for(1s);
            CpuWindow window(server.pid());
            const auto rates = rates_over(viewers, settings.seconds);
            const double cpu = window.per_second();
            const double mb = sum_of(rates) / kMB;
            per_mb[target.name] = mb > 0 ? cpu / mb : 0;
            std::printf(
                "%-6s n=%-3zu %.1f MB/s out (slowest session %.2f MB/s), server %.3f CPU-s/s, %.4f CPU-s per "
                "MB\n",
                target.name.c_str(), n, mb, min_of(rates) / kMB, cpu, per_mb[target.name]);
        }
        if (settings.tmux) {
            try {
                Tmux tmux(producer_script(kRate), n);
                // One control client receives the output of all the windows in the session, so
                // tmux has a single total here and no slowest one to print.
                tmux.attach(1);
                std::this_thread::sleep_for(1s);
                CpuWindow window(tmux.pid());
                const auto rates = rates_over(tmux, settings.seconds);
                const double cpu = window.per_second();
                const double mb = sum_of(rates) / kMB;
                per_mb["tmux"] = mb > 0 ? cpu / mb : 0;
                std::printf("tmux   n=%-3zu %.1f MB/s out, server %.3f CPU-s/s, %.4f CPU-s per MB\n", n, mb,
                            cpu, per_mb["tmux"]);
            } catch (const std::exception& e) {
                std::printf("tmux   n=%-3zu not measured: %s\n", n, e.what());
            }
        }
        std::printf("       n=%-3zu CPU per MB%s\n", n, over(per_mb).c_str());
        std::fflush(stdout);
    }
}

void curve_login() {
    std::printf("\n== login: logins one after another to a server without sessions\n");
    std::map<std::string, double> login_cpu;
    for (const auto& target : targets()) {
        Server server(target);
        // Lets the server finish starting, so that work is not charged to the logins.
        std::this_thread::sleep_for(500ms);
        // CPU time is counted in clock ticks, commonly 10 ms, which is too coarse for one login;
        // spread over 200 logins, a tick is 0.05 ms.
        constexpr int kLogins = 200;
        std::vector<double> times;
        CpuWindow window(server.pid());
        for (int i = 0; i < kLogins; ++i) {
            const auto started = Clock::now();
            server.login();
            times.push_back(seconds_since(started) * 1e3);
        }
        // The server may still be clearing up after the last login; the pause lets that work fall
        // inside the window.
        std::this_thread::sleep_for(200ms);
        // Uses the CPU total and not the rate, because the pause above would lower a per-second
        // figure: 0.6 CPU seconds for 200 logins is 3 ms each.
        login_cpu[target.name] = window.seconds() / kLogins * 1e3;
        std::printf("%-6s a login: median %.2f ms, server %.2f ms of CPU\n", target.name.c_str(),
                    percentile(times, 0.5), login_cpu[target.name]);
    }
    std::printf("       login CPU%s\n", over(login_cpu).c_str());
    std::fflush(stdout);
}

void curve_idle() {
    std::printf("\n== idle: n idle sessions\n");
    std::map<std::string, double> per_session_threads;
    for (const auto& target : targets()) {
        Server server(target);
        std::this_thread::sleep_for(500ms);
        // What the server has without sessions is subtracted below, so the figures show what the
        // sessions add: 12 threads at first and 76 with 64 sessions make 1.00 a session.
        const long base_threads = threads_of(server.pid());
        const double base_rss = rss_mib(server.pid());
        std::size_t made = 0;
        for (const std::size_t n : {1, 16, 64, 256}) {
            // One server per target grows from point to point, and only the missing sessions are
            // created: 1, then 15, 48 and 192 more.
            while (made < n) {
                server.create("/bin/sh");
                ++made;
            }
            std::this_thread::sleep_for(500ms);
            const long threads = threads_of(server.pid());
            const double rss = rss_mib(server.pid());
            // Overwritten at every point, so the comparison printed after the loops is the one for
            // the largest number of sessions.
            per_session_threads[target.name] = static_cast<double>(threads - base_threads) / n;
            std::printf("%-6s n=%-3zu %ld threads (%.2f a session), RSS %.0f MiB (%.2f MiB a session)\n",
                        target.name.c_str(), n, threads, per_session_threads[target.name], rss,
                        (rss - base_rss) / static_cast<double>(n));
        }
    }
    std::printf("       threads a session%s\n", over(per_session_threads).c_str());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    // A write to a closed pipe or terminal then fails with an error that the code checks, and does
    // not end the process. The producer relies on this as well.
    signal(SIGPIPE, SIG_IGN);
    std::optional<std::size_t> produce_rate;
    quarn::bench::take_flags(argc, argv,
                             {{"--produce=", [&](const std::string& v) { produce_rate = std::stoull(v); }},
                              {"--server=", [](const std::string& v) { settings.server = v; }},
                              {"--baseline=", [](const std::string& v) { settings.baseline = v; }},
                              {"--seconds=", [](const std::string& v) { settings.seconds = std::stod(v); }},
                              {"--tmux=", [](const std::string& v) { settings.tmux = v != "0"; }},
                              {"--points=",
                               [](const std::string& v) {
                                   std::stringstream list(v);
                                   for (std::string n; std::getline(list, n, ',');)
                                       settings.points.insert(std::stoul(n));
                               }},
                              {"--curves=", [](const std::string& v) {
                                   // The flag replaces the default set: --curves=mcp,idle runs
                                   // those two. A name that matches no curve selects nothing.
                                   settings.curves.clear();
                                   std::stringstream list(v);
                                   for (std::string name; std::getline(list, name, ',');)
                                       settings.curves.insert(name);
                               }}});
    // The producer must leave before anything else is printed, since its output is the session's
    // text. Going on would also start servers of its own inside the session under test.
    if (produce_rate) return produce(*produce_rate);
    double load[3] = {0, 0, 0};
    // The load is printed before and after the run so that figures taken on a busy machine can be
    // recognised.
    getloadavg(load, 3);
    std::printf("scale_bench: load %.1f %.1f %.1f, %ld CPUs\n", load[0], load[1], load[2],
                sysconf(_SC_NPROCESSORS_ONLN));
    int status = 0;
    try {
        // Shared by all the curves with viewers. It lives inside the try block, so its threads
        // have been joined before the work folder is removed, after a failure too.
        IoPool pool(8);
        if (settings.curves.contains("mcp")) curve_mcp();
        if (settings.curves.contains("viewers")) curve_viewers(pool);
        if (settings.curves.contains("stall")) curve_stall(pool);
        if (settings.curves.contains("busy")) curve_busy(pool);
        if (settings.curves.contains("login")) curve_login();
        if (settings.curves.contains("idle")) curve_idle();
    } catch (const std::exception& e) {
        // An exception from one curve skips the curves after it, but the closing load line and the
        // clean-up below still run, and the exit status is 1.
        std::fprintf(stderr, "scale_bench: %s\n", e.what());
        status = 1;
    }
    getloadavg(load, 3);
    std::printf("\nload at the end %.1f %.1f %.1f\n", load[0], load[1], load[2]);
    std::error_code ignored;
    fs::remove_all(work_dir(), ignored);
    return status;
}
