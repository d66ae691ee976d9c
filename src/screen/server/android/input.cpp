#include "screen/server/android/input.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spdlog/spdlog.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "common/async/thread_name.hpp"
#include "common/shell_quote.hpp"
#include "common/spawn.hpp"
#include "screen/server/android/tools.hpp"
#include "screen/server/logging.hpp"

namespace quarn::screen::server::android {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// ---- Key tables ------------------------------------------------------------------------------------

std::optional<std::uint32_t> vk_to_android_keycode(std::uint32_t vk) {
    if (vk >= 0x41 && vk <= 0x5A) return 29 + (vk - 0x41);
    if (vk >= 0x30 && vk <= 0x39) return 7 + (vk - 0x30);
    switch (vk) {
        case 0x08:
            return 67;
        case 0x09:
            return 61;
        case 0x0D:
            return 66;
        case 0x1B:
            return 4;
        case 0x24:
            return 3;
        case 0x25:
            return 21;
        case 0x26:
            return 19;
        case 0x27:
            return 22;
        case 0x28:
            return 20;
        case 0x2E:
            return 112;
        default:
            return std::nullopt;
    }
}

std::optional<std::uint32_t> hid_to_android_keycode(std::uint32_t usage) {
    if (usage >= 0x04 && usage <= 0x1D) return 29 + (usage - 0x04);
    if (usage >= 0x1E && usage <= 0x26) return 8 + (usage - 0x1E);
    if (usage >= 0x3A && usage <= 0x45) return 131 + (usage - 0x3A);
    static constexpr std::pair<std::uint32_t, std::uint32_t> kTable[] = {
        {0x27, 7},   {0x28, 66},  {0x29, 111}, {0x2A, 67},  {0x2B, 61},  {0x2C, 62},
        {0x2D, 69},  {0x2E, 70},  {0x2F, 71},  {0x30, 72},  {0x31, 73},  {0x33, 74},
        {0x34, 75},  {0x35, 68},  {0x36, 55},  {0x37, 56},  {0x38, 76},  {0x39, 115},
        {0x49, 124}, {0x4A, 122}, {0x4B, 92},  {0x4C, 112}, {0x4D, 123}, {0x4E, 93},
        {0x4F, 22},  {0x50, 21},  {0x51, 20},  {0x52, 19},  {0xE0, 113}, {0xE1, 59},
        {0xE2, 57},  {0xE3, 117}, {0xE4, 114}, {0xE5, 60},  {0xE6, 58},  {0xE7, 118}};
    for (const auto& [u, code] : kTable)
        if (u == usage) return code;
    return std::nullopt;
}

std::string swipe_line(std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1) {
    return "input swipe " + std::to_string(x0) + " " + std::to_string(y0) + " " + std::to_string(x1) + " " +
           std::to_string(y1) + " 50";
}

// ---- Translator ------------------------------------------------------------------------------------

namespace {

InputLine other(std::string text) {
    InputLine l;
    l.text = std::move(text);
    return l;
}

std::int64_t round_half_away(double v) {
    return static_cast<std::int64_t>(std::round(v));
}

}  // namespace

void Translator::set_frame_size(std::uint32_t width, std::uint32_t height) {
    if (width != 0 && height != 0) size_ = std::pair{width, height};
}

bool Translator::size_known() {
    if (size_) return true;
    if (!warned_size_) {
        warned_size_ = true;
        if (auto log = logging::log()) log->warn("touch ignored: frame size not known yet");
    }
    return false;
}

InputLine Translator::swipe(const Gesture& g, InputLine::Kind kind) const {
    InputLine l;
    l.text = swipe_line(g.ax, g.ay, g.lx, g.ly);
    l.kind = kind;
    l.gesture = g.id;
    l.swipe = true;
    l.x0 = g.ax;
    l.y0 = g.ay;
    l.x1 = g.lx;
    l.y1 = g.ly;
    return l;
}

std::vector<InputLine> Translator::touch(std::uint8_t phase, std::uint32_t pointer, std::uint16_t x,
                                         std::uint16_t y) {
    std::vector<InputLine> out;
    if (!size_known()) return out;
    const auto px = round_half_away(x / 32767.0 * size_->first);
    const auto py = round_half_away(y / 32767.0 * size_->second);
    const auto now = now_();
    if (phase == 0) {
        if (gesture_) {
            if (!warned_contact_) {
                warned_contact_ = true;
                if (auto log = logging::log())
                    log->warn("multi-touch is not supported over adb `input`; extra contacts are dropped");
            }
            return out;
        }
        gesture_ = Gesture{pointer, next_gesture_++, now, px, py, px, py, false};
        return out;
    }
    if (!gesture_ || gesture_->pointer != pointer) return out;
    auto& g = *gesture_;
    const auto beyond_slop = [&] {
        const auto dx = px - g.ax, dy = py - g.ay;
        return dx * dx + dy * dy > 100;
    };
    if (phase == 1) {
        // The finger lifts where the lift says: the viewer may have let moves go unsent (it throttles
        // them), so the last move seen need not be where the drag ended.
        if (g.moved || beyond_slop()) {
            g.moved = true;
            g.lx = px;
            g.ly = py;
        }
        if (g.moved) {
            if (g.lx != g.ax || g.ly != g.ay) out.push_back(swipe(g, InputLine::Kind::End));
        } else {
            auto tap = other("input tap " + std::to_string(g.ax) + " " + std::to_string(g.ay));
            tap.kind = InputLine::Kind::End;
            tap.gesture = g.id;
            out.push_back(std::move(tap));
        }
        gesture_.reset();
        return out;
    }
    if (!g.moved) {
        if (!beyond_slop()) return out;
        g.moved = true;
    }
    if (now - g.segment_start >= 50ms && (g.lx != g.ax || g.ly != g.ay)) {
        out.push_back(swipe(g, InputLine::Kind::Segment));
        g.ax = g.lx;
        g.ay = g.ly;
        g.segment_start = now;
    }
    g.lx = px;
    g.ly = py;
    return out;
}

std::vector<InputLine> Translator::key(std::uint32_t code, bool pressed) {
    if (!pressed) return {};
    return {other("input keyevent " + std::to_string(code))};
}

std::vector<InputLine> Translator::text(std::string_view text) {
    std::vector<InputLine> out;
    if (text.empty()) return out;
    for (unsigned char c : text)
        if (c >= 0x80) {
            if (!warned_ascii_) {
                warned_ascii_ = true;
                if (auto log = logging::log())
                    log->warn("adb `input text` is ASCII-only; non-ASCII text dropped");
            }
            return out;
        }
    // Each part between line feeds and tabs is one quoted argument; a space stays "%s", which is how
    // `input text` spells it.
    std::string part;
    auto flush = [&] {
        if (part.empty()) return;
        out.push_back(other("input text '" + ::quarn::common::shell_single_quote(part) + "'"));
        part.clear();
    };
    for (char c : text) {
        if (c == '\n' || c == '\t') {
            flush();
            out.push_back(other(c == '\n' ? "input keyevent 66" : "input keyevent 61"));
        } else if (c == ' ') {
            part += "%s";
        } else if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) {
            part += c;
        }
    }
    flush();
    return out;
}

std::vector<InputLine> Translator::scroll(std::int16_t dx, std::int16_t dy) {
    if (dx != 0)
        if (auto log = logging::log()) log->trace("horizontal scroll has no adb mapping, ignored");
    if (dy == 0) return {};
    if (!size_) {
        if (!warned_size_) {
            warned_size_ = true;
            if (auto log = logging::log()) log->warn("scroll ignored: frame size not known yet");
        }
        return {};
    }
    const std::int64_t cx = size_->first / 2, cy = size_->second / 2;
    const auto d = round_half_away(size_->second * 0.2);
    const auto from = dy > 0 ? cy - d : cy + d, to = dy > 0 ? cy + d : cy - d;
    return {other("input swipe " + std::to_string(cx) + " " + std::to_string(from) + " " +
                  std::to_string(cx) + " " + std::to_string(to) + " 150")};
}

// ---- LineQueue -------------------------------------------------------------------------------------

void LineQueue::push(InputLine line) {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        if (lines_.size() >= kCapacity) {
            const bool drag = line.kind != InputLine::Kind::Other && line.swipe;
            auto& newest = lines_.back();
            if (drag && newest.kind == InputLine::Kind::Segment && newest.gesture == line.gesture) {
                // Thinned: one swipe from where the queued segment starts to where this one ends.
                newest.text = swipe_line(newest.x0, newest.y0, line.x1, line.y1);
                newest.x1 = line.x1;
                newest.y1 = line.y1;
                newest.kind = line.kind;
                return;
            }
            bool started = false;
            if (line.kind == InputLine::Kind::End)
                for (const auto& l : lines_)
                    started = started || (l.kind == InputLine::Kind::Segment && l.gesture == line.gesture);
            if (!started) {
                ++dropped_;
                const auto now = Clock::now();
                if (!last_warning_ || now - *last_warning_ >= 1s) {
                    last_warning_ = now;
                    if (auto log = logging::log())
                        log->warn("adb input queue full ({} lines): input dropped, dropped_total={}",
                                  kCapacity, dropped_);
                }
                return;
            }
        }
        lines_.push_back(std::move(line));
    }
    cv_.notify_one();
}

std::optional<InputLine> LineQueue::pop() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return closed_ || !lines_.empty(); });
    if (lines_.empty()) return std::nullopt;
    auto line = std::move(lines_.front());
    lines_.pop_front();
    return line;
}

void LineQueue::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    cv_.notify_all();
}

bool LineQueue::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

std::size_t LineQueue::size() const {
    std::lock_guard lock(mutex_);
    return lines_.size();
}

std::uint64_t LineQueue::dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

// ---- The adb shell ---------------------------------------------------------------------------------

namespace {

class ShellSink final : public LineSink {
public:
    ShellSink(pid_t pid, int fd) : pid_(pid), fd_(fd) {}
    ~ShellSink() override {
        ::close(fd_);
        if (!exited_) {
            ::kill(pid_, SIGKILL);
            int st = 0;
            while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
            }
        }
    }

    quarn::expected<void, std::string> write_line(const std::string& line) override {
        int st = 0;
        if (!exited_ && ::waitpid(pid_, &st, WNOHANG) == pid_) {
            exited_ = true;
            status_ = st;
        }
        if (exited_)
            return quarn::unexpected("adb shell exited with " +
                                     (WIFEXITED(status_)
                                          ? "exit status: " + std::to_string(WEXITSTATUS(status_))
                                          : "signal: " + std::to_string(WTERMSIG(status_))));
        const std::string data = line + "\n";
        std::size_t done = 0;
        while (done < data.size()) {
            // A shell that stops reading must not hold the writer (and the stream's stop) for ever.
            pollfd p{fd_, POLLOUT, 0};
            const int ready = ::poll(&p, 1, 2000);
            if (ready == 0) return quarn::unexpected(std::string("adb shell is not reading its input"));
            if (ready < 0 && errno != EINTR) return quarn::unexpected(std::string(std::strerror(errno)));
            if (ready < 0) continue;
            const auto n = ::write(fd_, data.data() + done, data.size() - done);
            if (n < 0) {
                if (errno == EINTR) continue;
                return quarn::unexpected(std::string(std::strerror(errno)));
            }
            done += static_cast<std::size_t>(n);
        }
        return {};
    }

private:
    pid_t pid_;
    int fd_;
    bool exited_ = false;
    int status_ = 0;
};

void run_shell_writer(std::shared_ptr<LineQueue> queue, SinkFactory factory) {
    // A dead shell's pipe answers EPIPE here rather than a signal to the process.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    auto log = logging::log();
    std::unique_ptr<LineSink> shell;
    if (auto s = factory())
        shell = std::move(*s);
    else if (log)
        log->warn("adb shell spawn failed ({}); input commands will trigger respawn attempts", s.error());
    while (auto line = queue->pop()) {
        if (shell) {
            auto ok = shell->write_line(line->text);
            if (ok) continue;
            if (log) log->warn("adb shell write failed ({}); respawning the shell once", ok.error());
            shell.reset();
        }
        if (queue->closed()) {
            // The stream is stopping: what is still queued is not worth another shell.
            if (log) log->debug("adb input writer stopping; queued input commands dropped");
            break;
        }
        auto s = factory();
        if (!s) {
            if (log) log->warn("adb shell respawn failed ({}); input command dropped", s.error());
            continue;
        }
        shell = std::move(*s);
        if (auto ok = shell->write_line(line->text); !ok && log)
            log->warn("adb input command dropped after shell respawn: {}", ok.error());
    }
}

}  // namespace

quarn::expected<std::unique_ptr<LineSink>, std::string> open_shell_sink(const std::string& adb,
                                                                        const std::string& serial) {
    int in[2] = {-1, -1};
    if (::pipe2(in, O_CLOEXEC) != 0) return quarn::unexpected(std::string(std::strerror(errno)));
    ::quarn::common::SpawnOptions options;
    options.streams = {::quarn::common::ChildStream::descriptor(in[0]), ::quarn::common::ChildStream::null(),
                       ::quarn::common::ChildStream::null()};
    options.search_path = true;
    auto spawned = ::quarn::common::spawn_process(adb, {adb, "-s", serial, "shell"}, options);
    ::close(in[0]);
    if (!spawned) {
        ::close(in[1]);
        return quarn::unexpected("failed to spawn " + adb + ": " + spawned.error().message());
    }
    const pid_t pid = *spawned;
    return std::unique_ptr<LineSink>(new ShellSink(pid, in[1]));
}

// ---- AdbInputBackend -------------------------------------------------------------------------------

quarn::expected<std::unique_ptr<AdbInputBackend>, std::string> AdbInputBackend::create(
    const std::string& serial) {
    return with_writer(serial, [serial]() -> quarn::expected<std::unique_ptr<LineSink>, std::string> {
        auto adb = tools().adb_path();
        if (!adb) return quarn::unexpected(adb.error().message());
        return open_shell_sink(*adb, serial);
    });
}

quarn::expected<std::unique_ptr<AdbInputBackend>, std::string> AdbInputBackend::with_writer(
    const std::string& serial, SinkFactory factory, Translator translator) {
    std::unique_ptr<AdbInputBackend> backend(new AdbInputBackend(std::move(translator)));
    try {
        backend->writer_ = std::thread([queue = backend->queue_, factory = std::move(factory),
                                        name = "quarn-screen-adb-input-" + serial]() mutable {
            ::quarn::common::async::set_current_thread_name(name);
            run_shell_writer(std::move(queue), std::move(factory));
        });
    } catch (const std::system_error& e) {
        return quarn::unexpected(std::string(e.what()));
    }
    return backend;
}

AdbInputBackend::~AdbInputBackend() {
    queue_->close();
    if (writer_.joinable()) writer_.join();
}

void AdbInputBackend::emit(std::vector<InputLine> lines) {
    for (auto& l : lines)
        queue_->push(std::move(l));
}

void AdbInputBackend::touch(std::uint8_t phase, std::uint32_t pointer, std::uint16_t x, std::uint16_t y) {
    emit(translator_.touch(phase, pointer, x, y));
}

void AdbInputBackend::key(std::uint32_t code, bool pressed) {
    emit(translator_.key(code, pressed));
}

void AdbInputBackend::key_hid(std::uint32_t usage, bool pressed) {
    // `input keyevent` presses and releases a key at once, so a modifier sent that way holds nothing
    // for the keys after it: it would only type a stray Shift or Control. Shifted characters arrive as
    // text instead.
    if (usage >= 0xE0 && usage <= 0xE7) return;
    if (auto code = hid_to_android_keycode(usage)) key(*code, pressed);
}

void AdbInputBackend::text(const std::string& text) {
    emit(translator_.text(text));
}

void AdbInputBackend::scroll(std::int16_t dx, std::int16_t dy) {
    emit(translator_.scroll(dx, dy));
}

void AdbInputBackend::set_frame_size(std::uint32_t width, std::uint32_t height) {
    translator_.set_frame_size(width, height);
}

}  // namespace quarn::screen::server::android
