/*
 * Runs Android Studio's screen-sharing agent on a device through adb and turns its video channel
 * into a queue of H.264 access units. A manager thread opens a loopback listener, points an adb
 * reverse tunnel at it, starts the agent and accepts its channels. A video and a control reader
 * thread then feed the Shared object, from which the source's public methods take frames,
 * parameters and clipboard texts. When a session ends the manager joins the readers and starts
 * over, backing off after failures until it gives up. The stop flag in Shared ends the whole
 * arrangement.
 */
#include "screen/server/android/agent.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common/async/thread_name.hpp"
#include "common/spawn.hpp"
#include "common/unicode_trim.hpp"
#include "core/utf8.hpp"
#include "screen/server/android/h264_stream.hpp"
#include "screen/server/android/tools.hpp"
#include "screen/server/logging.hpp"

namespace quarn::screen::server::android::agent {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// "5" for 5 s, "0.5" for 500 ms.
std::string seconds_text(std::chrono::milliseconds d) {
    // %g drops trailing zeros, so whole seconds show no decimal point.
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", static_cast<double>(d.count()) / 1000.0);
    return buf;
}

std::string flag(bool v) {
    return v ? "true" : "false";
}

// Owns one child process until it has been waited for. Once reaped_ is set the pid may belong to a
// different process, so neither method touches it again.
class RealChild final : public AgentChild {
public:
    explicit RealChild(pid_t pid) : pid_(pid) {}
    ~RealChild() override { kill(); }
    bool exited() override {
        if (reaped_) return true;
        int st = 0;
        const pid_t w = ::waitpid(pid_, &st, WNOHANG);
        // waitpid gives 0 while the child still runs. An error other than an interruption means
        // there is no child left to wait for, which counts as exited; otherwise a caller would
        // poll forever.
        if (w == pid_ || (w < 0 && errno != EINTR)) reaped_ = true;
        return reaped_;
    }
    void kill() override {
        if (reaped_) return;
        ::kill(pid_, SIGKILL);
        int st = 0;
        // The wait after SIGKILL collects the child so that no zombie stays behind; an
        // interrupting signal only restarts it.
        while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
        }
        reaped_ = true;
    }

private:
    pid_t pid_;
    bool reaped_ = false;
};

// A socket closed on scope exit.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    // The source is left at -1, so exactly one of the two objects closes the descriptor.
    Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            // A descriptor already held is closed before the new one is taken over. A second video
            // connection in accept_channels thus replaces the first without leaking it.
            reset();
            fd = std::exchange(o.fd, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

void set_read_timeout(int fd, std::chrono::milliseconds t) {
    // 500 ms becomes 0 s and 500000 us. A zero duration would switch the time-out off.
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(t.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((t.count() % 1000) * 1000);
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0)
        if (auto log = logging::log())
            log->warn("setting agent socket read timeout failed: {}", std::strerror(errno));
}

// Reads exactly `length` bytes; time-outs are retried until `stop`. False at the end of the stream, on
// an error, or on stop.
bool read_restartable(int fd, std::uint8_t* buf, std::size_t length, const std::atomic<bool>& stop) {
    std::size_t got = 0;
    while (got < length) {
        // recv may return fewer bytes than asked for, so the rest is requested at an advancing
        // offset.
        const auto n = ::recv(fd, buf + got, length - got, 0);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
            continue;
        }
        if (n == 0) return false;
        if (errno == EINTR) continue;
        // The stop flag is looked at only when a read times out, so the descriptor must be
        // blocking and have a time-out from set_read_timeout. Without one, a silent peer would
        // hold the thread after a stop.
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (stop.load()) return false;
            continue;
        }
        if (auto log = logging::log()) log->debug("agent socket read ended: {}", std::strerror(errno));
        return false;
    }
    return true;
}

// Gives the port the kernel picked for a bind to port 0, in host byte order, or 0 on failure.
std::uint16_t local_port(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
    return ntohs(a.sin_port);
}

std::uint16_t peer_port(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
    return ntohs(a.sin_port);
}

std::string read_text_file(const char* path) {
    // Files under /proc report no size, so the text is streamed to its end. An unreadable file
    // gives an empty text, in which socket_owner finds no row.
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Whether the peer of an accepted loopback connection is a socket of this user (the adb server's).
bool peer_is_ours(int fd, std::uint16_t listen_port) {
    // The row wanted is the connecting side's: its local port is our peer port and its remote port
    // is the listener's. Both tables are tried because an IPv4 connection made through an IPv6
    // socket is listed in the second. No matching row means refusal.
    const std::uint16_t port = peer_port(fd);
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"})
        if (auto uid = socket_owner(read_text_file(table), port, listen_port)) return *uid == ::getuid();
    return false;
}

// Owns the accepted sockets; those still held when it goes out of scope are closed.
struct Channels {
    Fd video, control;
    std::vector<Fd> audio;
};

// Accepts the agent's channels: video and control, and audio when it comes within 300 ms.
quarn::expected<Channels, std::string> accept_channels(int listener, std::uint16_t port, const Shared& shared,
                                                       const Timing& timing) {
    auto log = logging::log();
    Channels ch;
    // Bounds the wait for video and control. Once both are there, complete_at takes over and only
    // the short wait for audio remains.
    const auto deadline = Clock::now() + timing.accept;
    std::optional<Clock::time_point> complete_at;
    int taken = 0;
    for (;;) {
        // Video and control alone return here after 300 ms. With audio as the third connection,
        // the check on taken below returns at once.
        if (complete_at && Clock::now() >= *complete_at + 300ms) return ch;
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // The listener is non-blocking, so having nothing to accept is the normal case; it
            // leads to the stop and deadline checks and a 10 ms sleep.
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                return quarn::unexpected(std::string("accept failed: ") + std::strerror(errno));
            if (shared.stop.load())
                return quarn::unexpected(
                    std::string("screen-sharing agent accept aborted (stream stopping)"));
            if (complete_at) {
                std::this_thread::sleep_for(10ms);
                continue;
            }
            if (Clock::now() >= deadline)
                return quarn::unexpected("screen-sharing agent did not connect within " +
                                         seconds_text(timing.accept) + "s (video=" + flag(ch.video.fd >= 0) +
                                         ", control=" + flag(ch.control.fd >= 0) + ")");
            std::this_thread::sleep_for(10ms);
            continue;
        }
        // From here conn owns the socket, so a return or continue below closes it unless a channel
        // has taken it over.
        Fd conn(fd);
        // Anyone on this machine can connect to a loopback port: only the adb server's sockets count.
        if (!peer_is_ours(fd, port)) {
            if (log)
                log->warn("agent listener: connection from port {} of another user refused", peer_port(fd));
            continue;
        }
        // A read time-out works only on a blocking socket; on a non-blocking one read_restartable
        // would spin.
        const int flags = ::fcntl(fd, F_GETFL);
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
        // While a connection stays silent, this makes the marker read look at the stop flag every
        // 5 s.
        set_read_timeout(fd, 5s);
        std::uint8_t marker = 0;
        if (!read_restartable(fd, &marker, 1, shared.stop))
            return quarn::unexpected(std::string("agent channel closed before its marker byte"));
        // Refused connections do not get this far, so they do not use up one of the three places.
        ++taken;
        if (marker == 'V') {
            std::uint8_t codec[20] = {};
            if (!read_restartable(fd, codec, sizeof codec, shared.stop))
                return quarn::unexpected(std::string("agent video channel closed before its codec name"));
            // The name may fill all 20 bytes without a closing zero, so strnlen bounds the search.
            // These bytes have to be read even though only the log uses them, because the packet
            // headers follow them.
            std::string name(reinterpret_cast<char*>(codec),
                             strnlen(reinterpret_cast<char*>(codec), sizeof codec));
            if (log) log->debug("agent video channel codec {}", core::lossy_utf8(name));
            ch.video = std::move(conn);
        } else if (marker == 'C') {
            ch.control = std::move(conn);
        } else if (marker == 'A') {
            ch.audio.push_back(std::move(conn));
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "0x%02x", marker);
            return quarn::unexpected(std::string("unexpected channel marker byte ") + hex);
        }
        if (ch.video.fd >= 0 && ch.control.fd >= 0 && !complete_at) complete_at = Clock::now();
        // The channels may come in any order. Audio, video, control succeeds; audio, audio, video
        // fails, as control is missing after three.
        if (taken >= 3) {
            if (ch.video.fd < 0 || ch.control.fd < 0)
                return quarn::unexpected(
                    "screen-sharing agent channels incomplete after 3 connections (video=" +
                    flag(ch.video.fd >= 0) + ", control=" + flag(ch.control.fd >= 0) + ")");
            return ch;
        }
    }
}

// Reads a fixed-size header and then its payload, over and over, and hands each pair to
// apply_video_packet. Each way out of the loop reaches the final store to ended, which tells the
// manager to end the session.
void video_reader_loop(Fd fd, std::shared_ptr<Shared> shared, std::shared_ptr<std::atomic<bool>> ended) {
    auto log = logging::log();
    for (;;) {
        std::uint8_t raw[kHeaderSize];
        if (!read_restartable(fd.fd, raw, kHeaderSize, shared->stop)) break;
        const auto header = parse_video_header(raw);
        // The size is checked before it sets the payload's allocation. After a bad header the
        // start of the next one is unknown, so reading cannot resume.
        if (auto ok = check_video_header(header); !ok) {
            if (log) log->warn("{}, ending reader", ok.error());
            break;
        }
        std::vector<std::uint8_t> payload(static_cast<std::size_t>(header.size));
        if (!payload.empty() && !read_restartable(fd.fd, payload.data(), payload.size(), shared->stop)) break;
        apply_video_packet(*shared, header, std::move(payload));
    }
    if (log) log->debug("agent video reader ended");
    ended->store(true);
}

// Collects bytes until whole messages can be decoded. The manager does not watch for this reader's
// end: after a format error here the video goes on without further messages from the agent.
void control_reader_loop(Fd fd, std::shared_ptr<Shared> shared) {
    auto log = logging::log();
    std::vector<std::uint8_t> buffer;
    std::uint8_t chunk[4096];
    for (;;) {
        const auto n = ::recv(fd.fd, chunk, sizeof chunk, 0);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                if (shared->stop.load()) break;
                continue;
            }
            if (log) log->debug("agent control socket read ended: {}", std::strerror(errno));
            break;
        }
        buffer.insert(buffer.end(), chunk, chunk + n);
        std::size_t used = 0;
        for (;;) {
            auto decoded = agent_proto::decode_agent_message(std::span(buffer).subspan(used));
            if (!decoded) {
                // An incomplete message is no error: its bytes stay in the buffer until the next
                // recv brings more.
                if (decoded.error().kind == agent_proto::ProtoError::Kind::UnexpectedEnd) break;
                if (log)
                    log->warn("agent control stream format error ({}), ending reader",
                              decoded.error().message());
                return;
            }
            handle_agent_message(*shared, decoded->message);
            used += decoded->size;
        }
        // Erased once per chunk, not once per message. If a chunk holds one and a half messages,
        // the half moves to the front and waits.
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(used));
    }
    if (log) log->debug("agent control reader ended");
}

// The device-side name derives from the port, so this removes just the tunnel made for that
// listener. A failure is logged and does not hold up the caller.
void remove_reverse(AgentAdb& adb, const std::string& serial, std::uint16_t port) {
    auto r = adb.run({"-s", serial, "reverse", "--remove", "localabstract:" + socket_name(port)}, 5s);
    if (!r)
        if (auto log = logging::log())
            log->debug("adb reverse --remove failed (best-effort): {}", r.error().message());
}

// Sleeps in slices of at most 50 ms, so a stop cuts a long back-off short. True means stopped.
bool sleep_interrupted(std::chrono::milliseconds d, const std::atomic<bool>& stop) {
    const auto until = Clock::now() + d;
    while (Clock::now() < until) {
        if (stop.load()) return true;
        std::this_thread::sleep_for(std::min<Clock::duration>(50ms, until - Clock::now()));
    }
    return stop.load();
}

// One decimal is kept: 1340 ms gives "1.3s".
std::string elapsed_text(Clock::duration d) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1fs", std::chrono::duration<double>(d).count());
    return buf;
}

// What the manager thread works with, moved into it by with_adb. It holds Shared jointly with the
// source and refers to no other part of the source.
struct Manager {
    std::shared_ptr<AgentAdb> adb;
    std::string serial;
    std::uint32_t max_width = 0, max_height = 0;
    std::uint16_t stream = 0;
    std::shared_ptr<StreamingEventChannel> events;
    std::shared_ptr<Shared> shared;
    Timing timing;

    // Reports a problem without ending anything; whether to retry is up to run.
    void error(const std::string& text) {
        events->send(streaming_event::PipelineError{"android:" + serial + ": " + text});
    }

    // Reports in two places: as an event, and in units, where the source's given_up() looks. It
    // does not stop the loop itself, so run has to return after it.
    void give_up() {
        const std::string why = "screen-sharing agent failed too many times in a row, stream abandoned";
        error(why);
        shared->units.give_up("android:" + serial + ": " + why);
    }

    // Each round makes a tunnel, starts an agent and runs one session. The loop is left on a stop,
    // on a failed adb reverse, or after too many failures in a row. Once a round has made its
    // tunnel, each path out of that round removes it again.
    void run() {
        auto log = logging::log();
        // Counts failures in a row. A session that lasts at least timing.early_exit is the one
        // thing that sets it back to zero.
        unsigned failures = 0;
        // Back off after a failure; false when the manager is to end.
        auto back_off = [&] {
            const auto wait = failure_backoff(failures);
            if (!wait) {
                give_up();
                return false;
            }
            return !sleep_interrupted(*wait, shared->stop);
        };
        for (;;) {
            if (shared->stop.load()) return;
            // Queued units and the write descriptor belong to the previous round's agent and must
            // not carry over to the next one.
            shared->units.clear();
            shared->set_writer(-1);

            // Non-blocking, so accept_channels can look at the stop flag and the deadline between
            // attempts.
            Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            // The port field stays 0, so the kernel picks a free one. Binding to loopback keeps
            // other machines from connecting.
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (listener.fd < 0 ||
                ::bind(listener.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
                ::listen(listener.fd, 8) != 0) {
                ++failures;
                if (log) log->warn("agent listener bind failed: {}", std::strerror(errno));
                if (!back_off()) return;
                continue;
            }
            // The listener has to exist before the tunnel and the agent: the tunnel needs its
            // port, and the agent may connect as soon as it starts.
            const std::uint16_t port = local_port(listener.fd);
            const std::string name = socket_name(port);
            // A failed tunnel is not retried: this path gives up at once, whatever the value of
            // failures.
            if (auto r = adb->run(
                    {"-s", serial, "reverse", "localabstract:" + name, "tcp:" + std::to_string(port)}, 5s);
                !r) {
                error("adb reverse failed (" + r.error().message() +
                      ") — needs Android 5.0+ (API 21) and a recent adb");
                give_up();
                return;
            }
            const std::string folder(kDeviceFolder);
            const std::string command =
                "CLASSPATH=" + folder + "/" + std::string(kJar) + " app_process " + folder +
                " com.android.tools.screensharing.Main --socket=" + name +
                " --max_size=" + std::to_string(max_width) + "," + std::to_string(max_height) +
                " --max_bit_rate=" + std::to_string(kBitrate) + " --codec=avc --flags=1 --log=warn";
            // The child is the local adb process; the agent itself runs on the device at the other
            // end.
            auto child = adb->spawn(shell_args(serial, command));
            if (!child) {
                ++failures;
                if (log) log->warn("agent spawn failed: {}", child.error().message());
                remove_reverse(*adb, serial, port);
                error("screen-sharing agent spawn failed (" + std::to_string(failures) +
                      "): " + child.error().message());
                if (!back_off()) return;
                continue;
            }
            auto channels = accept_channels(listener.fd, port, *shared, timing);
            if (!channels) {
                (*child)->kill();
                remove_reverse(*adb, serial, port);
                ++failures;
                if (log) log->warn("agent connect failed: {}", channels.error());
                error("screen-sharing agent connect failed (" + std::to_string(failures) +
                      "): " + channels.error());
                // The stop is tested first, so a stream that is being shut down is not reported as
                // given up.
                if (shared->stop.load() || !back_off()) return;
                continue;
            }
            // The channels are all in, so the port is released for the length of the session.
            listener.reset();
            const auto started = Clock::now();
            if (log) log->info("screen-sharing agent connected");
            // The audio sockets stay in channels, and so stay open, until this round ends.
            if (!channels->audio.empty())
                if (log) log->debug("holding agent audio channel(s) open (unused)");
            // The control reader will own and close the original, so writing uses a duplicate of
            // the same socket. If that fails, -1 goes on to set_writer, the same value that is
            // passed elsewhere to take the writer away.
            const int writer = ::fcntl(channels->control.fd, F_DUPFD_CLOEXEC, 0);
            if (writer < 0 && log)
                log->warn("control socket clone failed ({}); stream is read-only until respawn",
                          std::strerror(errno));
            shared->set_writer(writer);
            bool clipboard = false;
            std::string seed;
            {
                // Both values are copied out so the mutex is not held while the clipboard messages
                // are sent.
                std::lock_guard lock(shared->clipboard_mutex);
                clipboard = shared->clipboard;
                seed = shared->seed;
            }
            if (clipboard) AgentControl(shared).start_clipboard_sync(seed);
            // Replaces the 5 s used for the marker: an idle reader now notices a stop within about
            // half a second, which keeps the joins below short.
            set_read_timeout(channels->video.fd, 500ms);
            set_read_timeout(channels->control.fd, 500ms);
            auto video_ended = std::make_shared<std::atomic<bool>>(false);
            std::thread video, control;
            try {
                // Each thread takes over its socket and closes it on leaving.
                video = std::thread([fd = std::move(channels->video), s = shared, video_ended]() mutable {
                    ::quarn::common::async::set_current_thread_name("quarn-screen-ssa-video");
                    video_reader_loop(std::move(fd), std::move(s), std::move(video_ended));
                });
                control = std::thread([fd = std::move(channels->control), s = shared]() mutable {
                    ::quarn::common::async::set_current_thread_name("quarn-screen-ssa-ctrl");
                    control_reader_loop(std::move(fd), std::move(s));
                });
            } catch (const std::system_error&) {
                if (log) log->critical("failed to spawn agent reader threads");
                std::abort();
            }
            // The session: until the stream stops, the agent ends, or its video turns unreadable.
            bool stopped = false;
            for (;;) {
                std::this_thread::sleep_for(50ms);
                if (shared->stop.load()) {
                    stopped = true;
                    break;
                }
                // exited() also reaps the child, so an adb process that ends by itself is noticed
                // within about 50 ms and leaves no zombie.
                if ((*child)->exited() || video_ended->load()) break;
            }
            (*child)->kill();
            // The child is killed before the joins for a reason: without a stop, a time-out alone
            // does not end a reader, which then needs its socket to end.
            shared->set_writer(-1);
            video.join();
            control.join();
            remove_reverse(*adb, serial, port);
            if (stopped) {
                if (log) log->debug("screen-sharing agent stopped");
                return;
            }
            const auto lasted = Clock::now() - started;
            // With an early_exit of 10 s, say, a session of 12 s clears the count and respawns at
            // once, while one of 3 s adds a failure and waits.
            if (lasted >= timing.early_exit) {
                failures = 0;
                if (log) log->debug("screen-sharing agent session ended, respawning");
                continue;
            }
            ++failures;
            if (log) log->warn("screen-sharing agent exited early");
            error("screen-sharing agent exited early (after " + elapsed_text(lasted) + ")");
            if (!back_off()) return;
        }
    }
};

}  // namespace

quarn::expected<std::string, Error> AdbCli::run(const std::vector<std::string>& args,
                                                std::chrono::milliseconds timeout) {
    return tools().run_adb(args, timeout);
}

quarn::expected<std::unique_ptr<AgentChild>, Error> AdbCli::spawn(const std::vector<std::string>& args) {
    auto adb = tools().adb_path();
    if (!adb) return quarn::unexpected(adb.error());
    // The path goes in first because it becomes the child's argv[0].
    std::vector<std::string> all{*adb};
    all.insert(all.end(), args.begin(), args.end());
    if (auto log = logging::log()) {
        std::string joined;
        for (const auto& a : args)
            joined += (joined.empty() ? "" : " ") + a;
        log->debug("spawning screen-sharing agent {}", joined);
    }
    ::quarn::common::SpawnOptions options;
    // Nothing here reads the child's output, so it goes to null; a pipe left unread could fill up
    // and block the child.
    options.streams = {::quarn::common::ChildStream::null(), ::quarn::common::ChildStream::null(),
                       ::quarn::common::ChildStream::null()};
    options.search_path = true;
    auto spawned = ::quarn::common::spawn_process(all[0], all, options);
    if (!spawned)
        return quarn::unexpected(
            Error::capture("failed to spawn " + *adb + ": " + spawned.error().message()));
    const pid_t pid = *spawned;
    // From here the child is killed and reaped when the pointer is destroyed.
    return std::unique_ptr<AgentChild>(new RealChild(pid));
}

// The command stays one local argument; it is the device's shell that splits it into words.
std::vector<std::string> shell_args(const std::string& serial, const std::string& command) {
    return {"-s", serial, "shell", command};
}

// The tunnel is made and removed under this name and the agent gets it as --socket. All three must
// agree, or the agent has nothing to connect to.
std::string socket_name(std::uint16_t port) {
    return "quarn-ssa-" + std::to_string(port);
}

// Finds the device's ABI, picks the native library for it and copies that and the jar to the
// device. The manager's command runs the jar from the same folder, so the files have to be in
// place before a source starts.
quarn::expected<void, Error> deploy(AgentAdb& adb, const std::string& serial,
                                    const std::optional<fs::path>& agent_dir) {
    auto log = logging::log();
    auto abi_out = adb.run(shell_args(serial, "getprop ro.product.cpu.abi"), 5s);
    if (!abi_out) return quarn::unexpected(abi_out.error());
    auto list_out = adb.run(shell_args(serial, "getprop ro.product.cpu.abilist"), 5s);
    if (!list_out) return quarn::unexpected(list_out.error());
    std::string abi(::quarn::common::trim_unicode_whitespace(*abi_out));
    if (abi.empty()) {
        // The list is comma-separated and its first entry is taken: "arm64-v8a,armeabi-v7a" gives
        // "arm64-v8a".
        const std::string_view list = ::quarn::common::trim_unicode_whitespace(*list_out);
        abi = std::string(::quarn::common::trim_unicode_whitespace(list.substr(0, list.find(','))));
    }
    if (abi.empty())
        return quarn::unexpected(Error::capture(
            "android:" + serial + ": device reports neither ro.product.cpu.abi nor ro.product.cpu.abilist"));
    // The ABI names a local folder: nothing but a plain name is taken from the device.
    if (abi.find('/') != std::string::npos || abi == "." || abi == "..")
        return quarn::unexpected(Error::capture("android:" + serial + ": device reports an unusable ABI"));
    if (!agent_dir)
        return quarn::unexpected(Error::source_not_found(
            "Android Studio screen-sharing agent not found: install Android Studio or set "
            "QUARN_SCREEN_SHARING_AGENT to the directory containing screen-sharing-agent.jar (looked in "
            "QUARN_SCREEN_SHARING_AGENT and the per-OS Android Studio install paths)"));
    const fs::path jar = *agent_dir / kJar;
    const fs::path library = *agent_dir / abi / kLibrary;
    std::error_code ec;
    // Only the library is looked for here; a missing jar shows up at file_size below.
    if (!fs::is_regular_file(library, ec))
        return quarn::unexpected(
            Error::source_not_found("screen-sharing agent has no native library for ABI " + abi +
                                    " (expected " + library.string() + ")"));
    if (log) log->info("screen-sharing agent binaries serial={} abi={} jar={}", serial, abi, jar.string());
    const std::string folder(kDeviceFolder);
    if (auto r = adb.run(shell_args(serial, "mkdir -p " + folder), 5s); !r)
        return quarn::unexpected(r.error());
    for (const auto& local : {jar, library}) {
        const std::string remote = folder + "/" + local.filename().string();
        const auto size = fs::file_size(local, ec);
        if (ec)
            return quarn::unexpected(
                Error::capture("cannot stat agent binary " + local.string() + ": " + ec.message()));
        // Equal size counts as deployed; contents are not compared. stat ends its number with a
        // newline, hence the trim. If the command fails or prints anything else, the file is
        // pushed.
        if (auto there = adb.run(shell_args(serial, "stat -c %s " + remote), 5s);
            there && ::quarn::common::trim_unicode_whitespace(*there) == std::to_string(size)) {
            if (log)
                log->debug("agent binary already deployed (size match), skipping push serial={} remote={}",
                           serial, remote);
            continue;
        }
        if (log)
            log->info("pushing screen-sharing agent binary serial={} remote={} bytes={}", serial, remote,
                      size);
        if (auto r = adb.run({"-s", serial, "push", local.string(), remote}, 60s); !r)
            return quarn::unexpected(r.error());
    }
    // Runs even when the pushes were skipped, so a library left without its mode by an interrupted
    // run still gets it.
    if (auto r = adb.run(shell_args(serial, "chmod 755 " + folder + "/" + std::string(kLibrary)), 5s); !r)
        return quarn::unexpected(r.error());
    return {};
}

// Reads little-endian fields at fixed offsets and ignores the other bytes. The last field ends at
// byte 43, so kHeaderSize has to be at least 44.
VideoHeader parse_video_header(const std::uint8_t (&b)[kHeaderSize]) {
    auto i32 = [&](std::size_t at) {
        std::uint32_t v = 0;
        for (int k = 3; k >= 0; --k)
            v = (v << 8) | b[at + static_cast<std::size_t>(k)];
        return static_cast<std::int32_t>(v);
    };
    VideoHeader h;
    h.width = i32(4);
    h.height = i32(8);
    // Two bytes are added and wrapped to 0 to 3 quarter turns: 3 and 2 give 5, then 1, so 90
    // degrees.
    h.rotation = ((b[12] + b[13]) % 4) * 90u;
    for (int k = 7; k >= 0; --k)
        h.stamp = (h.stamp << 8) | b[32 + static_cast<std::size_t>(k)];
    // Stays signed, so the bytes ff ff ff ff read as -1 and check_video_header refuses them.
    h.size = i32(40);
    return h;
}

// A size equal to kMaxPacket passes, and so does zero, which apply_video_packet handles as a
// packet without a picture.
quarn::expected<void, std::string> check_video_header(const VideoHeader& header) {
    if (header.size < 0) return quarn::unexpected(std::string("agent video packet with negative size"));
    if (header.size > kMaxPacket)
        return quarn::unexpected("agent video packet of " + std::to_string(header.size) +
                                 " bytes exceeds the limit of " + std::to_string(kMaxPacket));
    return {};
}

// Takes the picture size from the header, keeps the payload of a packet with stamp 0 as parameter
// sets, and queues a payload with any other stamp as one access unit.
void apply_video_packet(Shared& shared, const VideoHeader& header, std::vector<std::uint8_t> payload) {
    std::vector<std::uint8_t> parameter_sets;
    {
        // Params is locked before geometry. Code that needs both must keep this order, or two
        // threads can deadlock.
        std::lock_guard params(shared.params_mutex);
        std::lock_guard geometry(shared.geometry_mutex);
        // A zero or negative size leaves the last known geometry in place.
        if (header.width >= 1 && header.height >= 1) {
            shared.geometry = {static_cast<std::uint32_t>(header.width),
                               static_cast<std::uint32_t>(header.height), header.rotation};
            shared.params.width = static_cast<std::uint32_t>(header.width);
            shared.params.height = static_cast<std::uint32_t>(header.height);
            shared.params.rotation = static_cast<std::uint16_t>(header.rotation);
        }
        // Neither kind of packet reaches the queue. An empty one also leaves the stored parameter
        // sets alone, so the next keyframe can still use them.
        if (payload.empty() || header.stamp == 0) {
            if (!payload.empty() && payload != shared.params.parameter_sets)
                shared.params.parameter_sets = std::move(payload);
            if (auto log = logging::log())
                log->debug("agent video: skipping empty packet (black-screen marker)");
            return;
        }
        // Copied so that the search and the insertion below run without the locks.
        parameter_sets = shared.params.parameter_sets;
    }
    bool keyframe = false;
    // The low five bits of the byte after a start code are the H.264 unit type, and 5 is an IDR
    // slice: 0x65 & 0x1F = 5. A start code at the very end has no such byte, hence the bound.
    for (const auto& code : h264_stream::find_start_codes(payload))
        if (code.payload < payload.size() && (payload[code.payload] & 0x1F) == 5) keyframe = true;
    // A decoder can start at a keyframe only if it has the SPS and PPS, so the stored sets go in
    // front of each keyframe and not just the first.
    if (keyframe && !parameter_sets.empty())
        payload.insert(payload.begin(), parameter_sets.begin(), parameter_sets.end());
    std::vector<encoder::EncodedFrame> units;
    units.push_back(encoder::EncodedFrame{std::move(payload), std::nullopt, keyframe});
    shared.units.push(std::move(units));
}

// Searches text laid out like /proc/net/tcp for the first row with these two ports; the addresses
// are not compared. local and remote are meant as seen by the socket whose owner is wanted, not by
// the caller's.
std::optional<uid_t> socket_owner(std::string_view table, std::uint16_t local, std::uint16_t remote) {
    std::istringstream in{std::string(table)};
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string sl, local_addr, remote_addr, st, queues, timer, retr;
        unsigned long uid = 0;
        // The user id is the eighth column. A row that is too short or unreadable is skipped and
        // the search goes on.
        if (!(f >> sl >> local_addr >> remote_addr >> st >> queues >> timer >> retr >> uid)) continue;
        auto port_of = [](const std::string& addr) -> long {
            // The port is hexadecimal after the last colon: "0100007F:1F90" gives 0x1F90 = 8080.
            // Without a colon, or with stray characters after the digits, the result is -1, which
            // no 16-bit port equals.
            const auto colon = addr.rfind(':');
            if (colon == std::string::npos) return -1;
            char* end = nullptr;
            const long v = std::strtol(addr.c_str() + colon + 1, &end, 16);
            return end && *end == '\0' ? v : -1;
        };
        if (port_of(local_addr) == local && port_of(remote_addr) == remote) return static_cast<uid_t>(uid);
    }
    return std::nullopt;
}

// Does not wait for the agent, which is started on the manager thread. Until a packet brings a
// real size, params() gives the requested one.
std::unique_ptr<ScreenSharingAgentSource> ScreenSharingAgentSource::with_adb(
    std::shared_ptr<AgentAdb> adb, std::string serial, std::uint32_t width, std::uint32_t height,
    std::uint16_t stream, bool clipboard, std::shared_ptr<std::atomic<bool>> keyframe,
    std::shared_ptr<StreamingEventChannel> events, Timing timing) {
    std::unique_ptr<ScreenSharingAgentSource> source(new ScreenSharingAgentSource);
    source->shared_ = std::make_shared<Shared>(std::move(keyframe));
    source->max_width_ = width;
    source->max_height_ = height;
    // Filled in before the manager thread exists, so these writes need no lock.
    auto& s = *source->shared_;
    s.params.width = width;
    s.params.height = height;
    s.params.bitrate = kBitrate;
    s.geometry = {width, height, 0};
    s.clipboard = clipboard;
    Manager manager{std::move(adb), std::move(serial), width,           height,
                    stream,         std::move(events), source->shared_, timing};
    try {
        source->manager_ = std::thread([manager = std::move(manager)]() mutable {
            ::quarn::common::async::set_current_thread_name("quarn-screen-ssa");
            manager.run();
        });
    } catch (const std::system_error&) {
        if (auto log = logging::log())
            log->critical("failed to spawn the screen-sharing agent manager thread");
        std::abort();
    }
    return source;
}

ScreenSharingAgentSource::~ScreenSharingAgentSource() {
    // The flag is set before the join because the manager and its readers watch it to leave their
    // loops. wake_all is for threads waiting on units. The join can last as long as an adb call
    // already under way.
    shared_->stop.store(true);
    shared_->set_writer(-1);
    shared_->units.wake_all();
    if (manager_.joinable()) manager_.join();
}

passthrough::EncodedStreamParams ScreenSharingAgentSource::params() {
    // The caller gets a copy, since the video reader may change the parameters at any moment.
    std::lock_guard lock(shared_->params_mutex);
    return shared_->params;
}

std::optional<encoder::EncodedFrame> ScreenSharingAgentSource::next_access_unit(
    std::chrono::milliseconds timeout) {
    return shared_->units.pop(timeout);
}

std::optional<std::string> ScreenSharingAgentSource::given_up() {
    return shared_->units.given_up();
}

// Sends the size limit again along with the keyframe request. The result is true whatever became
// of the two messages.
bool ScreenSharingAgentSource::request_keyframe() {
    AgentControl control(shared_);
    control.send(agent_proto::request_key_frame());
    control.send(agent_proto::set_max_video_resolution(max_width_, max_height_));
    return true;
}

std::vector<std::string> ScreenSharingAgentSource::take_clipboard_texts() {
    std::lock_guard lock(shared_->clipboard_mutex);
    // The texts are moved out, and the list and its byte count are cleared under the same lock, so
    // another thread that takes the lock finds the two in step.
    std::vector<std::string> out(std::make_move_iterator(shared_->device_texts.begin()),
                                 std::make_move_iterator(shared_->device_texts.end()));
    shared_->device_texts.clear();
    shared_->device_text_bytes = 0;
    return out;
}

}  // namespace quarn::screen::server::android::agent
