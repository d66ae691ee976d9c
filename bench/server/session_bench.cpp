// A session's keystroke-to-screen latency and its output throughput, next to the same work without the
// session (a bare PTY read loop) and in tmux, in one run.
//
// Throughput: `cat` of a 100 MB file in a session of 50 x 160 until the emulator has processed all of it
// (dense ASCII lines, and the same with every word in an SGR colour). The bare PTY reads the same `cat`
// through the same PTY layer and throws the bytes away; tmux runs it in a pane of a detached session and
// the time ends when the pane's command has finished. At the end the ratios to the bare PTY are printed.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <spdlog/spdlog.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>

#include "common/async/async.hpp"
#include "common/async/runtime.hpp"
#include "server/config/store.hpp"
#include "server/session/session_manager.hpp"
#include "support/work_dir.hpp"

using quarn::Async;

namespace session = quarn::server::session;
namespace async = quarn::common::async;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// run_program hands this to posix_spawnp, so tmux starts with the benchmark's own environment.
extern char** environ;

namespace {

// The session, the bare PTY and the tmux window all get this size, so the same text is laid out
// alike in each. corpus() also cuts its lines to fit kCols.
constexpr std::uint16_t kRows = 50;
constexpr std::uint16_t kCols = 160;
// A lower bound: corpus() stops after the first line that reaches it, so a file is up to one line
// longer than 104,857,600 bytes.
constexpr std::size_t kCorpusBytes = 100u << 20;

// Holds the corpora, the config file, the screen logs and the tmux socket. main removes the whole
// folder at the end, so nothing here outlasts a run.
const fs::path& work_dir() {
    return quarn::bench::work_dir("session-bench");
}

struct Corpus {
    fs::path path;
    std::uint64_t pty_bytes = 0;  // what a PTY delivers: every "\n" becomes "\r\n"
};

// Writes the file on the first call for a kind and returns the cached entry afterwards. Callers
// may keep the reference, since inserting into a std::map does not move its elements. The fixed
// seed gives the same text in every run, which keeps results comparable.
const Corpus& corpus(const std::string& kind) {
    static std::map<std::string, Corpus> made;
    if (auto it = made.find(kind); it != made.end()) return it->second;
    Corpus c{work_dir() / (kind + ".txt"), 0};
    // Never closed by hand: the destructor flushes the last bytes as the function returns, before
    // a caller can run `cat` on the file.
    std::ofstream out(c.path, std::ios::binary);
    std::mt19937 random(42);
    std::string text;
    std::uint64_t written = 0, lines = 0;
    while (written < kCorpusBytes) {
        std::string line;
        std::size_t visible = 0;
        // A word takes at most 8 letters and a space, 9 columns. One is added only while `visible`
        // is 150 or less, so a line ends up 151 to 159 columns wide and never wraps at 160.
        while (visible + 9 < kCols) {
            std::string word(1 + random() % 8, ' ');
            for (auto& ch : word)
                ch = static_cast<char>('a' + random() % 26);
            if (kind == "sgr") {
                // Colours 31 to 37. The two escape sequences add 9 bytes to each word and no
                // columns, so `visible` leaves them out while `written` counts them. An "sgr" file
                // therefore holds fewer words than a "dense" one of the same size.
                line += "\x1b[" + std::to_string(31 + random() % 7) + "m" + word + "\x1b[0m ";
            } else {
                line += word + " ";
            }
            visible += word.size() + 1;
        }
        line += '\n';
        out << line;
        written += line.size();
        ++lines;
    }
    // The terminal adds one "\r" per line: 3 lines of 480 bytes in the file arrive as 483. The
    // timed loops wait for exactly this count, so it has to match what the PTY sends.
    c.pty_bytes = written + lines;
    return made.emplace(kind, std::move(c)).first->second;
}

// Best throughput (bytes per second) of every benchmark, for the ratios printed at the end.
std::map<std::string, double>& best_rates() {
    static std::map<std::string, double> rates;
    return rates;
}
// A new name starts at 0.0, so its first measurement wins the max. Names have the form
// "series/kind", such as "session/dense", and print_ratios builds the same strings to look them
// up.
void note_rate(const std::string& name, double seconds, std::uint64_t bytes) {
    auto& rate = best_rates()[name];
    rate = std::max(rate, static_cast<double>(bytes) / seconds);
}

// Written once and shared by every Server of the run. The temporary stream is destroyed at the end
// of its statement, so the file is complete before the path is returned.
std::string config_file() {
    const auto path = work_dir() / "server.json";
    if (!fs::exists(path))
        std::ofstream(path)
            << R"({"server": {"server_id": "bench", "name": "bench"}, "terminal": {"auto_confirm": false}})";
    return path.string();
}

// A session manager on its own runtime, with its screen logs in the benchmark folder. Each command is a
// profile whose program is `sh -c <command>`, so the session's output is the command's alone.
struct Server {
    explicit Server(const std::vector<std::string>& commands)
        : config(*quarn::server::config::ConfigManager::load_from_path_blocking(config_file())),
          manager(session::SessionManager::create(
              runtime.executor(), session::ScreenLogWriter({work_dir() / "sessions", 32ull << 20, 250ms}),
              config, session::SessionManager::Options{profiles(commands), {}, 10ms})) {}
    // Closes whatever sessions are still open while the runtime can still run the coroutines this
    // takes. The keystroke benchmark relies on it, as it never closes its session itself. Errors
    // are ignored, because nothing is measured any more.
    ~Server() {
        if (auto sessions = runtime.block_on(manager->list_sessions())) {
            for (const auto& info : *sessions)
                (void)runtime.block_on(manager->close_session(info.id));
        }
    }
    // A profile's id is its index in decimal, "0" for the first command. start() turns its
    // argument into the same string.
    static std::vector<quarn::core::TerminalProfile> profiles(const std::vector<std::string>& commands) {
        std::vector<quarn::core::TerminalProfile> out;
        for (std::size_t i = 0; i < commands.size(); ++i)
            out.push_back(
                {std::to_string(i), "bench", "sh", {"-c", commands[i]}, i == 0, std::nullopt, std::nullopt});
        return out;
    }
    // A session running the command with the given index.
    session::SessionId start(std::size_t command) {
        session::CreateSessionArgs args;
        args.profile_id = std::to_string(command);
        args.size = {kRows, kCols};
        auto created = runtime.block_on(manager->create_session(args));
        if (!created) throw std::runtime_error(created.error().message());
        return *created;
    }
    // A channel that hears of every batch of the session's output once the emulator has processed it.
    async::Receiver<session::SessionId> watch(session::SessionId id) {
        // The received ids serve only as wake-ups: callers drop them and ask processed() again. A
        // batch handled before the watcher was registered thus costs at most one 100 ms timeout
        // and cannot hang a loop. The channel is unbounded, so unread notices do not hold up the
        // session.
        auto [sender, receiver] = async::make_unbounded_channel<session::SessionId>();
        auto shared = *runtime.block_on(manager->get_session(id));
        runtime.block_on([shared, sender]() -> Async<void> {
            auto guard = co_await shared->lock();
            guard->output_watchers.push_back(sender);
        }());
        // A structured binding is not moved implicitly on return, so the move is spelled out.
        return std::move(receiver);
    }
    // The end offset of the raw history, read under the session's lock, serves as the count of
    // output bytes so far. An unknown session gives 0, which a waiting loop takes as "nothing
    // yet".
    std::uint64_t processed(session::SessionId id) {
        auto shared = runtime.block_on(manager->get_session(id));
        if (!shared) return 0;
        // The captures live in the lambda object and not in the coroutine. That is enough here,
        // since the temporary lambda lasts until block_on has returned.
        return runtime.block_on([shared = *shared]() -> Async<std::uint64_t> {
            auto guard = co_await shared->lock();
            co_return guard->raw_history.end_offset();
        }());
    }

    // Declared first and so destroyed last: the manager is built on this runtime's executor and
    // must be gone before the runtime is.
    async::Runtime runtime{async::Runtime::Options{.worker_threads = 4}};
    std::shared_ptr<quarn::server::config::ConfigManager> config;
    std::shared_ptr<session::SessionManager> manager;
};

// ---- keystroke latency ------------------------------------------------------------------------------

void BM_KeystrokeToScreen(benchmark::State& state) {
    // With the terminal's echo off, a key comes back only through `cat`, as exactly one byte. The
    // "R" is printed after stty has finished, so its arrival means raw mode is on.
    Server server({"stty raw -echo; printf R; exec cat"});
    const auto id = server.start(0);
    auto batches = server.watch(id);
    while (server.processed(id) == 0)
        (void)batches.receive_blocking_for(100ms);
    const std::vector<std::uint8_t> key{'x'};
    // The baseline includes the "R". If that is all the output so far, it is 1, and the first key
    // is done when the count reaches 2.
    std::uint64_t expected = server.processed(id);
    for (auto _ : state) {
        (void)server.runtime.block_on(server.manager->forward_input(id, key));
        ++expected;
        // The echo has reached the emulator once the raw history holds it.
        while (server.processed(id) < expected)
            (void)batches.receive_blocking_for(100ms);
    }
}
// Wall time, because the work happens in other threads and in the child, where this thread's CPU
// time would miss it.
BENCHMARK(BM_KeystrokeToScreen)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The same child and the same one-byte echo, but the reader thread's chunks go straight to this
// thread, with no session or emulator between. The first receive takes the "R". After that one key
// at a time is under way, so each receive takes one echo.
void BM_KeystrokeBarePty(benchmark::State& state) {
    auto pty = session::PortablePty::new_command(
        kRows, kCols, "sh", {"-c", "stty raw -echo; printf R; exec cat"}, {}, std::nullopt);
    auto io = session::SessionIo::new_pty(std::move(*pty), "bench");
    auto [tx, rx] = async::make_channel<session::Bytes>(256);
    io.spawn_reader(std::move(tx), "bench", [] {});
    (void)rx.receive_blocking();
    async::Runtime runtime{async::Runtime::Options{.worker_threads = 1}};
    auto writer = io.writer();
    for (auto _ : state) {
        (void)runtime.block_on(writer.write("x"));
        (void)rx.receive_blocking();
    }
}
BENCHMARK(BM_KeystrokeBarePty)->UseRealTime()->Unit(benchmark::kMicrosecond);

// ---- throughput -------------------------------------------------------------------------------------

void BM_CatSession(benchmark::State& state, const char* kind) {
    const auto& c = corpus(kind);
    // The trailing `exec cat` waits for input, so the session does not end by itself while the
    // loop below still asks for its count.
    Server server({"cat " + c.path.string() + "; exec cat"});
    for (auto _ : state) {
        // The time includes creating the session and starting the shell. BM_CatBarePty likewise
        // starts its clock before it spawns, so the ratio compares like with like. Closing the
        // session is left out in both.
        const auto started = std::chrono::steady_clock::now();
        const auto id = server.start(0);
        auto batches = server.watch(id);
        while (server.processed(id) < c.pty_bytes)
            (void)batches.receive_blocking_for(100ms);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        state.SetIterationTime(seconds);
        note_rate(std::string("session/") + kind, seconds, c.pty_bytes);
        (void)server.runtime.block_on(server.manager->close_session(id));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.pty_bytes));
}

// The output road alone: 256 KiB batches of the file straight into the session's emulator, screen log
// and (absent) viewers, without a PTY. Its capacity against the PTY's rate shows which one bounds `cat`.
void BM_OutputRoad(benchmark::State& state, const char* kind) {
    const auto& c = corpus(kind);
    std::ifstream in(c.path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // No terminal translates the newlines here, so it is done by hand. The emulator then gets the
    // same bytes as in BM_CatSession, and crlf.size() equals c.pty_bytes.
    std::string crlf;
    crlf.reserve(c.pty_bytes);
    for (char ch : text) {
        if (ch == '\n') crlf += '\r';
        crlf += ch;
    }
    // A child that prints nothing, so the batches below are the session's only output.
    Server server({"exec cat"});
    for (auto _ : state) {
        const auto id = server.start(0);
        // Unlike in BM_CatSession, the session already exists when the clock starts: only the
        // processing of output is measured.
        const auto started = std::chrono::steady_clock::now();
        for (std::size_t off = 0; off < crlf.size(); off += session::SessionManager::kOutputBatchLimit) {
            // The last batch takes what is left. Each block_on waits for its batch, so batches are
            // processed one by one and in order.
            const auto n = std::min(session::SessionManager::kOutputBatchLimit, crlf.size() - off);
            session::Bytes batch(crlf.begin() + static_cast<std::ptrdiff_t>(off),
                                 crlf.begin() + static_cast<std::ptrdiff_t>(off + n));
            (void)server.runtime.block_on(server.manager->process_session_output(id, std::move(batch)));
        }
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        state.SetIterationTime(seconds);
        (void)server.runtime.block_on(server.manager->close_session(id));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * crlf.size()));
}

// Reads on the benchmark thread itself with the buffer size given as the argument, and only counts
// the bytes.
void BM_CatBarePty(benchmark::State& state, const char* kind) {
    const auto& c = corpus(kind);
    const auto buffer_size = static_cast<std::size_t>(state.range(0));
    std::vector<std::uint8_t> buffer(buffer_size);
    for (auto _ : state) {
        const auto started = std::chrono::steady_clock::now();
        auto pty = session::PortablePty::new_command(
            kRows, kCols, "sh", {"-c", "cat " + c.path.string() + "; exec cat"}, {}, std::nullopt);
        auto& reader = *pty->reader();
        std::uint64_t total = 0;
        while (total < c.pty_bytes) {
            auto read = reader.read(buffer);
            // Leaves on an error or at the end of the stream. The total is then short of the
            // corpus, which is reported below.
            if (!read || *read == 0) break;
            total += *read;
        }
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        state.SetIterationTime(seconds);
        if (total < c.pty_bytes) state.SkipWithError("the bare PTY delivered less than the file");
        note_rate("bare-" + std::to_string(buffer_size) + "/" + kind, seconds, c.pty_bytes);
        (void)pty->terminate_and_wait();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.pty_bytes));
}

// Runs a program found through PATH with its output discarded and waits for it. Returns its exit
// status, or -1 if it could not be spawned or was ended by a signal.
int run_program(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    // The pointers refer to the strings in `argv`, which outlive the spawn. The list must end with
    // a null pointer.
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void BM_CatTmux(benchmark::State& state, const char* kind) {
    const auto& c = corpus(kind);
    // A socket of its own and an empty config keep the user's tmux server and settings out of the
    // run. The "base" session stays open, so the server survives when a measured window closes.
    const std::string socket = (work_dir() / "tmux.sock").string();
    if (run_program({"tmux", "-S", socket, "-f", "/dev/null", "new-session", "-d", "-s", "base", "-x",
                     std::to_string(kCols), "-y", std::to_string(kRows)}) != 0) {
        state.SkipWithError("tmux is not available");
        return;
    }
    for (auto _ : state) {
        const auto started = std::chrono::steady_clock::now();
        // The command signals "done" once `cat` has exited, and the next call waits for that
        // signal. tmux keeps a signal that comes before its waiter, so a fast `cat` is not missed.
        // The time includes starting these tmux client processes.
        run_program({"tmux", "-S", socket, "new-window", "-d",
                     "cat " + c.path.string() + "; tmux -S " + socket + " wait-for -S done"});
        run_program({"tmux", "-S", socket, "wait-for", "done"});
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        state.SetIterationTime(seconds);
        note_rate(std::string("tmux/") + kind, seconds, c.pty_bytes);
    }
    run_program({"tmux", "-S", socket, "kill-server"});
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.pty_bytes));
}

// Must run before the benchmarks do. `kind` points to string literals, so the stored pointers stay
// valid. Three fixed iterations bound the run, since each one moves a whole corpus, and manual
// time makes the library use the SetIterationTime values.
void register_throughput() {
    for (const char* kind : {"dense", "sgr"}) {
        benchmark::RegisterBenchmark((std::string("BM_CatBarePty/") + kind).c_str(), BM_CatBarePty, kind)
            ->Arg(4096)
            ->Arg(65536)
            ->Iterations(3)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((std::string("BM_CatSession/") + kind).c_str(), BM_CatSession, kind)
            ->Iterations(3)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((std::string("BM_OutputRoad/") + kind).c_str(), BM_OutputRoad, kind)
            ->Iterations(3)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((std::string("BM_CatTmux/") + kind).c_str(), BM_CatTmux, kind)
            ->Iterations(3)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
}

void print_ratios() {
    const auto& rates = best_rates();
    for (const char* kind : {"dense", "sgr"}) {
        auto rate = [&](const std::string& name) {
            auto it = rates.find(name + "/" + kind);
            // A benchmark that was filtered out or skipped early has no entry and counts as 0.
            return it == rates.end() ? 0.0 : it->second;
        };
        // The faster of the two buffer sizes is the 100% mark: with 800 and 1000 MB/s bare, a
        // session at 600 MB/s prints as 60%. Without a bare result there is nothing to divide by,
        // and the kind is left out.
        const double ceiling = std::max(rate("bare-4096"), rate("bare-65536"));
        if (ceiling <= 0) continue;
        std::printf(
            "%-6s bare PTY %.0f MB/s; session %.0f MB/s (%.0f%% of bare); tmux %.0f MB/s (%.0f%% of bare)\n",
            kind, ceiling / 1e6, rate("session") / 1e6, 100 * rate("session") / ceiling, rate("tmux") / 1e6,
            100 * rate("tmux") / ceiling);
    }
}

}  // namespace

int main(int argc, char** argv) {
    spdlog::set_level(spdlog::level::warn);
    register_throughput();
    // Takes the library's own flags out of argv, so whatever remains is unknown and ends the
    // program with status 1.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    print_ratios();
    std::error_code ignored;
    fs::remove_all(work_dir(), ignored);
    return 0;
}
