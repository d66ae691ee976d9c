#include "screen/server/android/screenrecord.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spdlog/spdlog.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "common/async/thread_name.hpp"
#include "common/spawn.hpp"
#include "common/unicode_trim.hpp"
#include "screen/server/android/h264_stream.hpp"
#include "screen/server/android/tools.hpp"
#include "screen/server/logging.hpp"

namespace quarn::screen::server::android {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using encoder::EncodedFrame;

bool has_screenrecord(const std::string& serial) {
    auto out = tools().run_adb({"-s", serial, "shell", "command -v screenrecord"}, 5s);
    auto log = logging::log();
    if (!out) {
        if (log) log->debug("screenrecord probe failed ({}), assuming absent", out.error().message());
        return false;
    }
    if (!::quarn::common::trim_unicode_whitespace(*out).empty()) return true;
    if (log) log->info("device has no screenrecord binary serial={}", serial);
    return false;
}

std::pair<std::uint32_t, std::uint32_t> record_size(std::uint32_t w, std::uint32_t h, std::uint32_t degrees) {
    if (degrees % 360 == 90 || degrees % 360 == 270) std::swap(w, h);
    auto even = [](std::uint32_t v) { return std::max<std::uint32_t>(v & ~1u, 2); };
    return {even(w), even(h)};
}

std::optional<std::chrono::milliseconds> failure_backoff(unsigned n) {
    if (n < 1 || n > 4) return std::nullopt;
    return std::chrono::milliseconds(250 << n);
}

// ---- AuQueue ---------------------------------------------------------------------------------------

void AuQueue::push(std::vector<EncodedFrame> units) {
    {
        std::lock_guard lock(mutex_);
        for (auto& u : units) {
            bytes_ += u.bytes.size();
            units_.push_back(std::move(u));
        }
        if (bytes_ > max_bytes_) {
            // Oldest non-key units first; keyframes only when nothing else is left.
            for (auto it = units_.begin(); bytes_ > max_bytes_ && it != units_.end();) {
                if (it->keyframe) {
                    ++it;
                    continue;
                }
                bytes_ -= it->bytes.size();
                it = units_.erase(it);
            }
            while (bytes_ > max_bytes_ && units_.size() > 1) {
                bytes_ -= units_.front().bytes.size();
                units_.pop_front();
            }
            if (!warned_) {
                warned_ = true;
                if (auto log = logging::log())
                    log->warn(
                        "screenrecord access units pile up beyond {} bytes: oldest dropped, keyframe "
                        "requested",
                        max_bytes_);
            }
            keyframe_->store(true);
        }
    }
    cv_.notify_all();
}

std::optional<EncodedFrame> AuQueue::pop(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, timeout, [&] { return !units_.empty(); })) return std::nullopt;
    auto unit = std::move(units_.front());
    units_.pop_front();
    bytes_ -= unit.bytes.size();
    return unit;
}

void AuQueue::clear() {
    std::lock_guard lock(mutex_);
    units_.clear();
    bytes_ = 0;
}

void AuQueue::wake_all() {
    cv_.notify_all();
}

void AuQueue::give_up(std::string why) {
    {
        std::lock_guard lock(mutex_);
        if (!given_up_) given_up_ = std::move(why);
    }
    cv_.notify_all();
}

std::optional<std::string> AuQueue::given_up() const {
    std::lock_guard lock(mutex_);
    return given_up_;
}

std::size_t AuQueue::bytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
}

std::size_t AuQueue::size() const {
    std::lock_guard lock(mutex_);
    return units_.size();
}

// ---- The supervisor --------------------------------------------------------------------------------

struct ScreenrecordSource::Shared {
    std::string serial;
    std::uint16_t stream = 0;
    std::shared_ptr<std::atomic<bool>> keyframe;
    std::shared_ptr<StreamingEventChannel> events;
    AuQueue queue;
    std::mutex params_mutex;
    passthrough::EncodedStreamParams params;
    std::atomic<bool> stop{false};
    DeviceProps device;

    Shared(std::shared_ptr<std::atomic<bool>> k) : keyframe(k), queue(std::move(k)) {}
};

namespace {

using Shared = ScreenrecordSource::Shared;

std::string status_text(int st) {
    if (WIFEXITED(st)) return "exit status: " + std::to_string(WEXITSTATUS(st));
    if (WIFSIGNALED(st)) return "signal: " + std::to_string(WTERMSIG(st));
    return "status " + std::to_string(st);
}

// One run of screenrecord: the adb child, its output and the reader.
struct Run {
    pid_t pid = -1;
    int fd = -1;
    std::thread reader;
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    Clock::time_point started = Clock::now();
    bool reaped = false;
};

void reader_loop(int fd, std::shared_ptr<Shared> s, std::shared_ptr<std::atomic<bool>> stop) {
    auto log = logging::log();
    h264_stream::AuSplitter splitter;
    bool queued = false;
    std::vector<std::uint8_t> chunk(65536);
    auto deliver = [&](std::vector<h264_stream::SplitAu> split) {
        if (splitter.take_parameter_sets_changed()) {
            std::lock_guard lock(s->params_mutex);
            s->params.parameter_sets = splitter.parameter_sets();
        }
        if (split.empty()) return;
        std::vector<EncodedFrame> units;
        units.reserve(split.size());
        for (auto& au : split)
            units.push_back(EncodedFrame{std::move(au.bytes), std::nullopt, au.keyframe});
        s->queue.push(std::move(units));
        queued = true;
    };
    while (!stop->load()) {
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, 100);
        if (r < 0) {
            if (errno == EINTR) continue;
            if (log) log->debug("screenrecord stdout read ended: {}", std::strerror(errno));
            break;
        }
        if (r == 0) {
            if (!queued)
                if (auto au = splitter.flush_keyframe()) {
                    std::vector<h264_stream::SplitAu> one;
                    one.push_back(std::move(*au));
                    deliver(std::move(one));
                }
            continue;
        }
        const auto n = ::read(fd, chunk.data(), chunk.size());
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            if (log) log->debug("screenrecord stdout read ended: {}", std::strerror(errno));
            break;
        }
        deliver(splitter.push(std::span<const std::uint8_t>(chunk.data(), static_cast<std::size_t>(n))));
    }
}

quarn::expected<Run, std::string> spawn_run(const std::shared_ptr<Shared>& s, std::uint32_t w,
                                            std::uint32_t h) {
    auto adb = tools().adb_path();
    if (!adb) return quarn::unexpected(adb.error().message());
    int out[2] = {-1, -1};
    if (::pipe2(out, O_CLOEXEC) != 0) return quarn::unexpected(std::string(std::strerror(errno)));
    ::quarn::common::SpawnOptions options;
    options.streams = {::quarn::common::ChildStream::null(), ::quarn::common::ChildStream::descriptor(out[1]),
                       ::quarn::common::ChildStream::null()};
    options.search_path = true;
    std::vector<std::string> args = {*adb,
                                     "-s",
                                     s->serial,
                                     "exec-out",
                                     "screenrecord",
                                     "--output-format=h264",
                                     "--size",
                                     std::to_string(w) + "x" + std::to_string(h),
                                     "--bit-rate",
                                     std::to_string(kScreenrecordBitrate),
                                     "--time-limit",
                                     std::to_string(kScreenrecordTimeLimit),
                                     "-"};
    if (auto log = logging::log()) log->debug("spawning screenrecord serial={} size={}x{}", s->serial, w, h);
    Run run;
    auto spawned = ::quarn::common::spawn_process(args[0], args, options);
    ::close(out[1]);
    if (!spawned) {
        ::close(out[0]);
        return quarn::unexpected("failed to spawn " + *adb + ": " + spawned.error().message());
    }
    run.pid = *spawned;
    run.fd = out[0];
    try {
        run.reader = std::thread([fd = run.fd, s, stop = run.stop] {
            ::quarn::common::async::set_current_thread_name("quarn-screen-screenrecord-rd");
            reader_loop(fd, s, stop);
        });
    } catch (const std::system_error&) {
        if (auto log = logging::log()) log->critical("failed to spawn screenrecord reader thread");
        std::abort();
    }
    if (auto log = logging::log()) log->info("screenrecord started serial={}", s->serial);
    return run;
}

void finish(Run& run) {
    run.stop->store(true);
    if (run.reader.joinable()) run.reader.join();
    if (run.fd >= 0) ::close(run.fd);
    run.fd = -1;
}

void kill_reap(Run& run) {
    if (!run.reaped) {
        ::kill(run.pid, SIGKILL);
        const auto deadline = Clock::now() + 2s;
        int st = 0;
        bool gone = false;
        while (Clock::now() < deadline) {
            const pid_t w = ::waitpid(run.pid, &st, WNOHANG);
            if (w == run.pid) {
                gone = true;
                break;
            }
            if (w < 0 && errno != EINTR) {
                if (auto log = logging::log()) log->warn("adb child reap failed: {}", std::strerror(errno));
                gone = true;
                break;
            }
            std::this_thread::sleep_for(10ms);
        }
        if (!gone) {
            if (auto log = logging::log()) log->warn("adb child survived kill for 2s, killing again");
            ::kill(run.pid, SIGKILL);
            while (::waitpid(run.pid, &st, 0) < 0 && errno == EINTR) {
            }
        }
        run.reaped = true;
    }
    finish(run);
}

// Sleeps `d` in steps; false when the stop flag ended it.
bool sleep_interrupted(const Shared& s, std::chrono::milliseconds d) {
    const auto until = Clock::now() + d;
    while (Clock::now() < until) {
        if (s.stop.load()) return false;
        std::this_thread::sleep_for(std::min<Clock::duration>(50ms, until - Clock::now()));
    }
    return !s.stop.load();
}

void manager_loop(std::shared_ptr<Shared> s) {
    auto log = logging::log();
    unsigned failures = 0;
    auto next_poll = Clock::now() + 2s;
    auto error = [&](const std::string& text) {
        s->events->send(streaming_event::PipelineError{"android:" + s->serial + ": " + text});
    };
    // false: give up.
    auto back_off = [&]() -> bool {
        const auto wait = failure_backoff(failures);
        if (!wait) {
            const auto why =
                "screenrecord failed " + std::to_string(failures) + " times in a row, stream abandoned";
            error(why);
            s->queue.give_up("android:" + s->serial + ": " + why);
            return false;
        }
        return sleep_interrupted(*s, *wait);
    };
    while (!s->stop.load()) {
        const auto degrees = static_cast<std::uint32_t>(s->device.rotation) * 90;
        const auto [w, h] = record_size(s->device.width, s->device.height, degrees);
        {
            std::lock_guard lock(s->params_mutex);
            s->params.width = w;
            s->params.height = h;
            s->params.rotation = static_cast<std::uint16_t>(degrees);
        }
        s->queue.clear();
        auto started = spawn_run(s, w, h);
        if (!started) {
            ++failures;
            if (log) log->warn("screenrecord spawn failed: {}", started.error());
            error("screenrecord spawn failed (" + std::to_string(failures) + "): " + started.error());
            if (!back_off()) return;
            continue;
        }
        Run run = std::move(*started);
        bool next_now = false;
        while (!next_now) {
            std::this_thread::sleep_for(50ms);
            if (s->stop.load()) {
                kill_reap(run);
                if (log) log->debug("screenrecord stopped");
                return;
            }
            if (s->keyframe->exchange(false)) {
                if (log) log->info("keyframe requested: restarting screenrecord for a fresh IDR");
                kill_reap(run);
                break;
            }
            if (Clock::now() >= next_poll) {
                next_poll = Clock::now() + 2s;
                auto props = device_props(s->serial);
                if (!props) {
                    if (log) log->debug("rotation poll failed (kept streaming): {}", props.error().message());
                } else if (props->rotation != s->device.rotation || props->width != s->device.width ||
                           props->height != s->device.height) {
                    s->device = *props;
                    if (log) log->info("device rotation/size changed: restarting screenrecord");
                    kill_reap(run);
                    break;
                }
            }
            int st = 0;
            const pid_t waited = ::waitpid(run.pid, &st, WNOHANG);
            if (waited == 0) continue;
            if (waited < 0) {
                ++failures;
                if (log) log->warn("screenrecord wait failed: {}", std::strerror(errno));
                run.reaped = true;
                kill_reap(run);
                if (!back_off()) return;
                break;
            }
            run.reaped = true;
            finish(run);
            const auto elapsed = Clock::now() - run.started;
            if (WIFEXITED(st) && WEXITSTATUS(st) == 0 &&
                elapsed >= std::chrono::seconds(kScreenrecordTimeLimit - 15)) {
                failures = 0;
                if (log) log->debug("screenrecord time limit reached, restarting");
                break;
            }
            ++failures;
            if (log) log->warn("screenrecord exited early");
            const auto secs = std::chrono::duration<double>(elapsed).count();
            error(fmt::format("screenrecord exited early ({} after {:.1f}s)", status_text(st), secs));
            if (!back_off()) return;
            next_now = true;
        }
    }
}

}  // namespace

quarn::expected<std::unique_ptr<ScreenrecordSource>, Error> ScreenrecordSource::create(
    const std::string& serial, std::uint16_t stream, std::shared_ptr<std::atomic<bool>> keyframe,
    std::shared_ptr<StreamingEventChannel> events) {
    auto props = device_props(serial);
    if (!props) return quarn::unexpected(props.error());
    std::unique_ptr<ScreenrecordSource> source(new ScreenrecordSource);
    source->shared_ = std::make_shared<Shared>(std::move(keyframe));
    auto& s = *source->shared_;
    s.serial = serial;
    s.stream = stream;
    s.events = std::move(events);
    s.device = *props;
    s.params.bitrate = kScreenrecordBitrate;
    const auto [w, h] = record_size(props->width, props->height, props->rotation * 90u);
    s.params.width = w;
    s.params.height = h;
    s.params.rotation = static_cast<std::uint16_t>(props->rotation * 90u);
    try {
        source->supervisor_ = std::thread([shared = source->shared_] {
            ::quarn::common::async::set_current_thread_name("quarn-screen-screenrecord");
            manager_loop(shared);
        });
    } catch (const std::system_error& e) {
        return quarn::unexpected(Error::io_text(e.what()));
    }
    return source;
}

ScreenrecordSource::~ScreenrecordSource() {
    shared_->stop.store(true);
    shared_->queue.wake_all();
    if (supervisor_.joinable()) supervisor_.join();
}

passthrough::EncodedStreamParams ScreenrecordSource::params() {
    std::lock_guard lock(shared_->params_mutex);
    return shared_->params;
}

std::optional<EncodedFrame> ScreenrecordSource::next_access_unit(std::chrono::milliseconds timeout) {
    return shared_->queue.pop(timeout);
}

std::optional<std::string> ScreenrecordSource::given_up() {
    return shared_->queue.given_up();
}

}  // namespace quarn::screen::server::android
