// quarn-server under steady redraws with one viewer that stops reading. Four /bin/sh sessions of 24 x 80
// run a program that redraws the whole screen at a fixed rate (three at 1 MB/s, one at 20 MB/s), each
// streamed to one Terminal viewer. After a warm-up the fourth viewer stops reading for --stall seconds,
// then resumes: it reads what it was sent and, once the server has closed it, attaches again. Reported:
//
//  - the server's RSS, sampled each second, against its idle figure (taken with the sessions open and
//    quiet before the redraws start); target: within 64 MiB throughout;
//  - whether the viewers that kept reading received every byte in order (each compares its stream with
//    the frames the program wrote);
//  - whether the resumed viewer ends with the same screen as a viewer that attaches afresh at the end.
//
//   soak_bench [--server=PATH] [--stall=SECONDS] [--slow-rate=BYTES] [--fast-rate=BYTES]
//
// The redrawing program is this binary itself, run in each session as `soak_bench --produce=RATE
// --frames=N`. Exit status 0 when every target held.

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "emulator/terminal.hpp"
#include "support/flags.hpp"
#include "support/raw_client.hpp"
#include "support/work_dir.hpp"

namespace {

namespace raw = quarn::bench::raw;
namespace asio = raw::asio;
namespace proto = raw::proto;
using raw::awaitable;
using raw::Clock;
using raw::QuarnBench;
using namespace std::chrono_literals;

// The sessions, the frames and the emulators that replay a stream share this size. A frame fills
// exactly this many cells.
constexpr std::uint16_t kRows = 24;
constexpr std::uint16_t kCols = 80;
// Marks where the program's output starts. The shell's prompt and the echo of the typed command
// come before it and are skipped.
constexpr std::string_view kBegin = "SOAK-BEGIN";
// Clears the screen and homes the cursor first, so the last frame is gone and the mark stands at
// the top left. It is 15 bytes long and, like the frames, holds no newline.
constexpr std::string_view kEnd = "\x1b[2J\x1b[HSOAK-END";
constexpr double kMiB = 1024.0 * 1024.0;

// Rates are in bytes per second. The program redraws for the warm-up, the stall and the time after
// it together, 5 + 120 + 10 = 135 s by default.
struct Settings {
    std::string server = QUARN_SERVER_BINARY;
    int stall_seconds = 120;
    std::size_t slow_rate = 1'000'000;
    std::size_t fast_rate = 20'000'000;
    int warm_seconds = 5;
    int after_seconds = 10;
};

// ---- the redrawing program ------------------------------------------------------------------------------

// Frame `k`: every row addressed and filled, so that the stream holds no newline for the terminal to
// translate. All frames have the same length.
std::string frame(std::uint64_t k) {
    // A row takes 6 or 7 bytes to address, 15 for the counter and row number and 65 of fill. That
    // makes 9 x 86 + 15 x 87 = 2079 bytes a frame, within the reserve.
    std::string out;
    out.reserve(2200);
    for (int row = 1; row <= kRows; ++row) {
        char head[32];
        const int n = std::snprintf(head, sizeof head, "\x1b[%d;1H%010llu r%02d ", row,
                                    static_cast<unsigned long long>(k), row);
        out.append(head, static_cast<std::size_t>(n));
        // The text before the fill takes 15 columns, so each row is exactly 80 wide. The next row
        // is addressed explicitly, so nothing depends on wrapping and the last row does not
        // scroll.
        const std::size_t fill = kCols - 15;
        // The letters shift by one with each frame and row, so a lost, repeated or swapped piece
        // shows up in the comparison.
        for (std::size_t j = 0; j < fill; ++j)
            out.push_back(static_cast<char>('a' + (k + static_cast<std::uint64_t>(row) + j) % 26));
    }
    return out;
}
// Stream positions are turned into frame numbers by dividing by this, which needs frames of equal
// length. The counter is padded to ten digits, so that holds for `k` below 10^10; the default fast
// rate needs about 1.3 million frames.
const std::size_t kFrameBytes = frame(0).size();

// write() may take only part of the data, so the rest is offered again. An interrupted call is
// retried; any other failure ends the producer, as there is no terminal left to draw on.
void write_all(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(1, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) std::exit(1);
        done += static_cast<std::size_t>(n);
    }
}

// Paces itself by the total due since the start, not by a delay per frame, so time lost in a
// blocked write is made up afterwards.
int produce(std::size_t rate, std::uint64_t frames) {
    write_all(std::string(kBegin));
    const auto start = Clock::now();
    std::uint64_t k = 0;
    std::string batch;
    while (k < frames) {
        const double due = std::chrono::duration<double>(Clock::now() - start).count() * static_cast<double>(rate);
        batch.clear();
        // A frame is written once its first byte is due. At 1 MB/s, 10,000 bytes are due after 10
        // ms; frames 0 to 4 start at 0, 2079, 4158, 6237 and 8316, so five have been written by
        // then.
        while (k < frames && static_cast<double>(k * kFrameBytes) < due)
            batch += frame(k++);
        if (batch.empty())
            std::this_thread::sleep_for(2ms);
        else
            write_all(batch);
    }
    write_all(std::string(kEnd));
    return 0;
}

// ---- the viewers ----------------------------------------------------------------------------------------

// Compares a viewer's stream with what the program wrote: the begin mark, `frames` frames, the end mark.
class StreamCheck {
public:
    explicit StreamCheck(std::uint64_t frames) : frames_(frames) {}

    // Takes the stream in pieces of any size. Until the begin mark is found the pieces are
    // gathered in `lead_`, so a mark split over two of them is still seen.
    void feed(std::span<const std::uint8_t> data) {
        std::string_view rest(reinterpret_cast<const char*>(data.data()), data.size());
        if (!begun_) {
            lead_.append(rest);
            const auto at = lead_.find(kBegin);
            if (at == std::string::npos) {
                // Keeping the last 64 bytes is enough, as an unfinished mark is at most 9 bytes
                // long.
                if (lead_.size() > 64) lead_.erase(0, lead_.size() - 64);
                return;
            }
            begun_ = true;
            // A copy and not a view, because `lead_` is cleared before the comparison.
            const std::string after = lead_.substr(at + kBegin.size());
            lead_.clear();
            compare(after);
            return;
        }
        compare(rest);
    }
    bool ended() const { return ended_; }
    // Empty as long as the stream matches.
    const std::string& fault() const { return fault_; }
    std::uint64_t bytes() const { return position_; }

private:
    // Works out the expected bytes from the position alone and compares up to the end of the
    // current frame per round. With 2079-byte frames, position 5000 lies in frame 2 at offset 842,
    // so at most 1237 bytes are compared before frame 3 is built.
    void compare(std::string_view data) {
        // Anything after the end mark, such as the shell's next prompt, is ignored. After a first
        // fault nothing more is compared, so `ended_` then stays false.
        while (!data.empty() && !ended_ && fault_.empty()) {
            const std::uint64_t frames_end = frames_ * kFrameBytes;
            std::string_view expected;
            std::size_t offset = 0;
            if (position_ < frames_end) {
                const std::uint64_t k = position_ / kFrameBytes;
                // One frame often spans several messages, so it is built once and kept.
                if (k != cached_) {
                    expected_ = frame(k);
                    cached_ = k;
                }
                offset = static_cast<std::size_t>(position_ % kFrameBytes);
                expected = expected_;
            } else {
                offset = static_cast<std::size_t>(position_ - frames_end);
                expected = kEnd;
            }
            const std::size_t n = std::min(data.size(), expected.size() - offset);
            if (data.substr(0, n) != expected.substr(offset, n)) {
                // `position_` stays at the start of the piece that failed, so bytes() counts only
                // the pieces that matched.
                fault_ = "the stream differs from what was written at byte " + std::to_string(position_);
                return;
            }
            position_ += n;
            data.remove_prefix(n);
            if (position_ == frames_end + kEnd.size()) ended_ = true;
        }
    }

    std::uint64_t frames_;
    bool begun_ = false;
    bool ended_ = false;
    std::string lead_;
    std::uint64_t position_ = 0;
    // No real frame has this number, so the first comparison always builds its frame.
    std::uint64_t cached_ = ~std::uint64_t{0};
    std::string expected_;
    std::string fault_;
};

// One Terminal connection and what it read. Touched only on the I/O thread.
struct Viewer {
    quarn::core::SessionId session;
    std::unique_ptr<raw::Client> connection;
    // The offset at which the next output should start. 0 means that none is known yet, and the
    // gap check is skipped.
    std::uint64_t next_offset = 0;
    std::optional<StreamCheck> check;               // for a viewer that watches the program from its start
    std::optional<quarn::emulator::Terminal> screen;  // for a viewer that attached with a snapshot
    // The last 64 bytes read, so that an end mark split over two messages is still found.
    std::string tail;
    bool saw_end = false;
    bool gap = false;
    // Set from soak() through its `io` helper; read_viewer looks at it before each receive.
    bool paused = false;
    bool closed = false;
    std::uint64_t bytes = 0;
    Clock::time_point last_output = Clock::now();
};

// Runs detached until the connection fails, holding a reference: the Viewer must neither move nor
// be destroyed before then.
awaitable<void> read_viewer(Viewer& v) {
    try {
        for (;;) {
            // While paused no receive is started, so data piles up on the server's side, which is
            // the condition under test. A receive already waiting when the flag is set still
            // finishes its message.
            while (v.paused) {
                asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
                co_await timer.async_wait(raw::use_awaitable);
            }
            auto message = co_await v.connection->receive();
            // The snapshot replaces the screen, and the output after it is applied on top,
            // starting at the snapshot's base offset.
            if (const auto* snapshot = message.get_if<proto::HistorySnapshot>()) {
                v.screen.emplace(kRows, kCols);
                v.screen->process(snapshot->data);
                v.next_offset = snapshot->base_offset;
                continue;
            }
            const auto* output = message.get_if<proto::Output>();
            if (!output || output->data.empty()) continue;
            // If a message starts at 1000 and holds 200 bytes, the next must start at 1200. Any
            // other start marks a gap, whether bytes are missing or repeated.
            if (v.next_offset != 0 && output->start_offset != v.next_offset) v.gap = true;
            v.next_offset = output->start_offset + output->data.size();
            v.bytes += output->data.size();
            v.last_output = Clock::now();
            if (v.check) v.check->feed(output->data);
            if (v.screen) v.screen->process(output->data);
            v.tail.append(output->data.begin(), output->data.end());
            if (v.tail.find("SOAK-END") != std::string::npos) v.saw_end = true;
            if (v.tail.size() > 64) v.tail.erase(0, v.tail.size() - 64);
        }
    } catch (const std::exception&) {
        // receive() reports a lost connection by throwing. This ends the coroutine and is how
        // soak() learns that the viewer was closed.
        v.closed = true;
    }
}

// Spawns the reader on the executor this coroutine runs on and returns at once, so the caller's
// bench.run does not wait for the reader to end.
awaitable<void> start_reading(Viewer& v) {
    asio::co_spawn(co_await asio::this_coro::executor, read_viewer(v), asio::detached);
    co_return;
}

// A new Terminal connection that streams `session`, its snapshot first.
awaitable<std::unique_ptr<raw::Client>> attach_again(raw::ssl::context& tls, const QuarnBench& bench,
                                                     quarn::core::SessionId session) {
    // Authenticates with the token the bench's primary connection was given and names the session
    // to join.
    auto hello = raw::hello_of(quarn::core::ConnectionKind::Terminal);
    hello.auth_token = bench.primary_ack().auth_token;
    hello.target_session_id = session;
    hello.supports_binary_output = true;
    auto client =
        co_await raw::Client::connect(tls, bench.server().port(), bench.server().secret(), std::move(hello));
    proto::Message start = proto::StreamStart{session, quarn::core::TerminalSize{kRows, kCols}};
    co_await client->send(std::move(start));
    co_return client;
}

std::size_t resident_bytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    // The kernel gives the figure in kB: "VmRSS: 20480 kB" becomes 20,971,520 bytes. stoull skips
    // the blanks and stops at the unit. A process that is gone gives 0.
    while (std::getline(status, line))
        if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
    return 0;
}

std::string self_path() {
    std::array<char, 4096> buf{};
    // readlink does not end the text with a zero byte, so the returned length marks its end.
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    if (n <= 0) throw std::runtime_error("cannot find this program's path");
    return std::string(buf.data(), static_cast<std::size_t>(n));
}

// The cursor is included, so two screens with equal text but different cursor positions do not
// pass as the same.
std::string screen_of(const quarn::emulator::Terminal& t) {
    return t.grid_to_string() + "cursor " + std::to_string(t.cursor_row()) + "," + std::to_string(t.cursor_col());
}

int soak(const Settings& s) {
    const auto& dir = quarn::bench::work_dir("soak-bench");
    // A failed target sets this to 1 and the run goes on, so one run reports all of them. The
    // block below ends before the work folder is removed, so the bench is gone by then.
    int status = 0;
    {
        QuarnBench bench(s.server, dir, quarn::core::TerminalSize{kRows, kCols});
        raw::ssl::context tls(raw::ssl::context::tls_client);
        tls.set_verify_mode(raw::ssl::verify_none);
        const pid_t pid = bench.server().pid();

        const std::array<std::size_t, 4> rates{s.slow_rate, s.slow_rate, s.slow_rate, s.fast_rate};
        const int seconds = s.warm_seconds + s.stall_seconds + s.after_seconds;
        // A fixed array, since the detached readers keep references to its elements.
        std::array<Viewer, 4> viewers;
        std::array<std::uint64_t, 4> frames{};
        for (std::size_t i = 0; i < viewers.size(); ++i) {
            auto attached = bench.run(bench.attach());
            viewers[i].session = attached.session;
            viewers[i].connection = std::move(attached.terminal);
            viewers[i].next_offset = attached.next_offset;
            // At the defaults a slow session gets 1,000,000 x 135 / 2079 = 64,935 frames. The
            // producer and the StreamCheck must be given the same number, or the end mark would be
            // expected at the wrong byte.
            frames[i] = rates[i] * static_cast<std::uint64_t>(seconds) / kFrameBytes;
            viewers[i].check.emplace(frames[i]);
        }
        // Lets the server settle after the attaches, as every later RSS figure is judged against
        // this one.
        std::this_thread::sleep_for(3s);
        const std::size_t idle = resident_bytes(pid);
        std::printf("idle RSS %.1f MiB with four quiet sessions\n", static_cast<double>(idle) / kMiB);

        const std::string self = self_path();
        for (std::size_t i = 0; i < viewers.size(); ++i) {
            bench.run(start_reading(viewers[i]));
            // The quotes let the path hold spaces, and "\r" is what the Enter key sends.
            const std::string command = "'" + self + "' --produce=" + std::to_string(rates[i]) +
                                        " --frames=" + std::to_string(frames[i]) + "\r";
            bench.run([&]() -> awaitable<void> {
                proto::Message input =
                    proto::Input{viewers[i].session, {command.begin(), command.end()}, std::nullopt};
                co_await viewers[i].connection->send(std::move(input));
            }());
        }

        // Runs `f` on the I/O thread and waits for its result. The readers change the viewers
        // there, so going through this helper keeps the main thread from racing with them.
        auto io = [&](auto f) {
            return bench.run([&]() -> awaitable<decltype(f())> { co_return f(); }());
        };
        Viewer& stalled = viewers[3];
        // Starts at the idle figure, so the growth reported at the end is never negative.
        std::size_t peak = idle;
        const auto sample = [&] {
            const std::size_t now = resident_bytes(pid);
            peak = std::max(peak, now);
            return now;
        };
        const auto started = Clock::now();
        const auto stall_at = started + std::chrono::seconds(s.warm_seconds);
        const auto resume_at = stall_at + std::chrono::seconds(s.stall_seconds);
        bool stalled_yet = false, resumed = false;
        // Filled at most once and in place, because its reader holds a reference to it as well.
        std::optional<Viewer> again;
        // Three times the planned length plus two minutes, 525 s at the defaults, so that slow
        // sessions can still finish.
        const auto deadline = started + std::chrono::seconds(3 * seconds + 120);
        for (;;) {
            std::this_thread::sleep_for(1s);
            const std::size_t now = sample();
            const auto t = Clock::now();
            if (!stalled_yet && t >= stall_at) {
                io([&] { return stalled.paused = true; });
                stalled_yet = true;
                std::printf("viewer 4 stops reading\n");
            }
            if (stalled_yet && !resumed && t >= resume_at) {
                io([&] { return stalled.paused = false; });
                resumed = true;
                std::printf("viewer 4 resumes; RSS %.1f MiB\n", static_cast<double>(now) / kMiB);
            }
            // Noticed only after the resume: a paused reader calls no receive, so it first reads
            // what had already been sent and then runs into the closed connection.
            if (resumed && !again && io([&] { return stalled.closed; })) {
                // The server closed it while it was not reading: attach again, as a client does.
                again.emplace();
                again->session = stalled.session;
                again->connection = bench.run(attach_again(tls, bench, stalled.session));
                bench.run(start_reading(*again));
                std::printf("viewer 4 was closed by the server after %.1f MiB; attached again\n",
                            static_cast<double>(io([&] { return stalled.bytes; })) / kMiB);
            }
            // Viewer 4 may see the end in its output or, if it attached after the program had
            // finished, only in the snapshot, so both are searched. The quiet second lets the
            // shell's prompt arrive too. A steady viewer with a fault never ends, and the run then
            // lasts until the deadline.
            const bool done = io([&] {
                bool all = viewers[0].check->ended() && viewers[1].check->ended() && viewers[2].check->ended();
                const Viewer& last = again ? *again : stalled;
                const bool last_ended = last.saw_end || (last.check && last.check->ended()) ||
                                        (last.screen && last.screen->grid_to_string().find("SOAK-END") !=
                                                            std::string::npos);
                return all && last_ended && Clock::now() - last.last_output > 1s;
            });
            // Without the second condition, sessions that finish early could end the run before
            // the stall was over.
            if (done && resumed) break;
            if (t > deadline) {
                std::printf("FAIL the sessions did not finish within %d s\n", 3 * seconds + 120);
                status = 1;
                break;
            }
        }
        const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();

        for (std::size_t i = 0; i < 3; ++i) {
            // Returns copies, so the printing below needs no access to the viewer.
            const auto [ok, text] = io([&] {
                const Viewer& v = viewers[i];
                const bool fine = v.check->ended() && v.check->fault().empty() && !v.gap && !v.closed;
                std::string what = std::to_string(v.check->bytes()) + " bytes";
                if (!v.check->fault().empty()) what += ", " + v.check->fault();
                if (v.gap) what += ", offsets with a gap";
                if (v.closed) what += ", closed by the server";
                return std::pair{fine, what};
            });
            std::printf("%s viewer %zu (%.1f MB/s): every byte in order: %s\n", ok ? "ok  " : "FAIL", i + 1,
                        static_cast<double>(rates[i]) / 1e6, text.c_str());
            if (!ok) status = 1;
        }
        // Only what arrived is checked. Viewer 4 may have been closed in mid-stream, so a missing
        // end mark is no failure here.
        const auto stalled_fault = io([&] { return stalled.check->fault(); });
        if (!stalled_fault.empty()) {
            std::printf("FAIL viewer 4 before its close: %s\n", stalled_fault.c_str());
            status = 1;
        }

        // A viewer that attaches now must see what the resumed one shows.
        Viewer fresh;
        fresh.session = stalled.session;
        fresh.connection = bench.run(attach_again(tls, bench, stalled.session));
        bench.run(start_reading(fresh));
        // Waits up to 30 s for the snapshot and a quiet second after it, so that no output is
        // still on its way when the screens are compared.
        for (auto until = Clock::now() + 30s; Clock::now() < until;) {
            std::this_thread::sleep_for(200ms);
            if (io([&] { return fresh.screen.has_value() && Clock::now() - fresh.last_output > 1s; })) break;
        }
        const Viewer& resumed_viewer = again ? *again : stalled;
        const auto [same, shown] = io([&] {
            if (!resumed_viewer.screen || !fresh.screen) return std::pair{false, std::string("no snapshot")};
            const auto a = screen_of(*resumed_viewer.screen);
            const auto b = screen_of(*fresh.screen);
            return std::pair{a == b && !resumed_viewer.gap, a == b ? std::string() : "resumed:\n" + a + "\nfresh:\n" + b};
        });
        if (!again) std::printf("note viewer 4 was never closed: it read its whole backlog after resuming\n");
        std::printf("%s viewer 4 ends with the same screen as a fresh attach\n%s", same || !again ? "ok  " : "FAIL",
                    shown.c_str());
        // The comparison counts towards the exit status only when viewer 4 had to attach again.
        if (again && !same) status = 1;

        // A pause before the closing figure. sample() also raises the peak, so this last reading
        // counts towards the target.
        std::this_thread::sleep_for(2s);
        const std::size_t end = sample();
        const double over = (static_cast<double>(peak) - static_cast<double>(idle)) / kMiB;
        std::printf("%s RSS peak %.1f MiB, %.1f MiB over idle (target 64); at the end %.1f MiB\n",
                    over <= 64 ? "ok  " : "FAIL", static_cast<double>(peak) / kMiB, over,
                    static_cast<double>(end) / kMiB);
        if (over > 64) status = 1;
        std::printf("run %.0f s: stall %d s, rates %.1f/%.1f MB/s\n", elapsed, s.stall_seconds,
                    static_cast<double>(s.slow_rate) / 1e6, static_cast<double>(s.fast_rate) / 1e6);

        // The connections end on the I/O thread before the bench stops it.
        io([&] {
            for (auto& v : viewers)
                v.connection->abort();
            if (again) again->connection->abort();
            fresh.connection->abort();
            return 0;
        });
        // Gives the detached readers time to leave their loops while the viewers they refer to
        // still exist.
        std::this_thread::sleep_for(200ms);
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    // Writing to a closed connection or terminal then returns an error instead of killing the
    // process.
    signal(SIGPIPE, SIG_IGN);
    // Line buffering shows the progress as it happens, even when the output goes to a file or a
    // pipe.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    Settings s;
    std::optional<std::size_t> produce_rate;
    std::uint64_t produce_frames = 0;
    quarn::bench::take_flags(argc, argv,
                             {{"--server=", [&](const std::string& v) { s.server = v; }},
                              {"--stall=", [&](const std::string& v) { s.stall_seconds = std::stoi(v); }},
                              {"--slow-rate=", [&](const std::string& v) { s.slow_rate = std::stoull(v); }},
                              {"--fast-rate=", [&](const std::string& v) { s.fast_rate = std::stoull(v); }},
                              {"--produce=", [&](const std::string& v) { produce_rate = std::stoull(v); }},
                              {"--frames=", [&](const std::string& v) { produce_frames = std::stoull(v); }}});
    // In a session this binary is only the redrawing program, so it branches off before anything
    // else could print into the stream.
    if (produce_rate) return produce(*produce_rate, produce_frames);
    if (argc > 1) {
        std::fprintf(stderr, "soak_bench: unknown argument %s\n", argv[1]);
        // Status 2 sets a wrong call apart from a missed target or an exception, which give 1.
        return 2;
    }
    try {
        return soak(s);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "soak_bench: %s\n", e.what());
        return 1;
    }
}
