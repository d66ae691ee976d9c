#include "screen/server/logging.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spdlog/details/registry.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "common/home.hpp"
#include "common/log_cleanup.hpp"
#include "common/logging.hpp"
#include "screen/server/private_dirs.hpp"

namespace quarn::screen::server::logging {

namespace qc = ::quarn::common;

namespace {

constexpr const char* kTarget = "quarn_screen_server";
constexpr const char* kDefaultFilter = "info,quarn_screen_server=debug";
constexpr const char* kFilterVariable = "SPDLOG_LEVEL";
constexpr std::size_t kQueueCapacity = 8192;
constexpr std::size_t kPendingCap = 64 * 1024;

bool writable(const std::filesystem::path& folder) {
    int error = 0;
    if (!make_private_dirs(folder, error)) return false;
    const auto probe = folder / (".write-probe-" + std::to_string(::getpid()));
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    ::close(fd);
    return ::unlink(probe.c_str()) == 0;
}

// Formats on the logging thread and hands the line to the writer, which never blocks.
class WriterSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit WriterSink(qc::AsyncLogWriter writer) : writer_(std::move(writer)) {}

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t buf;
        formatter_->format(msg, buf);
        writer_.write(std::string(buf.data(), buf.size()));
    }
    void flush_() override {}

private:
    qc::AsyncLogWriter writer_;
};

struct State {
    std::mutex mutex;
    std::optional<qc::AsyncLogWriter> writer;
    std::optional<std::filesystem::path> file;
};
State& state() {
    static State s;
    return s;
}

std::unique_ptr<spdlog::formatter> line_formatter() {
    return std::make_unique<spdlog::pattern_formatter>("%Y-%m-%dT%H:%M:%S.%fZ %l %n: %v",
                                                       spdlog::pattern_time_type::utc);
}

std::string os_text(int error) {
    return std::strerror(error);
}

}  // namespace

std::optional<std::filesystem::path> app_dir() {
    auto home = qc::home_folder();
    if (!home) return std::nullopt;
    return *home / ".ostrelterminal";
}

std::filesystem::path fallback_log_dir() {
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/')
        return std::filesystem::path(runtime) / "quarn" / "screen-logs";
    if (auto app = app_dir()) return *app / "tmp" / "screen-logs";
    // Neither a runtime folder nor a home: a folder of this user's own under the temporary folder.
    return std::filesystem::temp_directory_path() / ("quarn-" + std::to_string(::getuid())) / "screen-logs";
}

std::filesystem::path log_dir() {
    if (const char* dir = std::getenv("QUARN_SCREEN_LOG_DIR"); dir && *dir) return dir;
    if (auto app = app_dir()) return *app / "logs" / "quarn-screen";
    return fallback_log_dir();
}

std::filesystem::path effective_log_dir() {
    const auto wanted = log_dir();
    if (writable(wanted)) return wanted;
    const auto fallback = fallback_log_dir();
    std::fprintf(stderr, "log dir %s not writable; falling back to %s\n", wanted.c_str(), fallback.c_str());
    int error = 0;
    (void)make_private_dirs(fallback, error);
    return fallback;
}

std::string launch_timestamp(std::chrono::system_clock::time_point now) {
    std::int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    if (seconds < 0) seconds = 0;
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm utc{};
    gmtime_r(&t, &utc);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d%02d%02d-%02d%02d%02d", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    return buf;
}

void init(const std::filesystem::path& folder, std::string_view commit, std::string_view commit_time) {
    const auto path =
        folder / ("quarn-screen-" + launch_timestamp() + "-pid" + std::to_string(::getpid()) + ".log");
    auto console = std::make_unique<NonBlockingSink>(STDOUT_FILENO);

    int fd = -1;
    std::string failure;
    int error = 0;
    if (!make_private_dirs(folder, error)) {
        failure = "create_dir_all " + folder.string() + ": " + os_text(error);
    } else if (fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
               fd < 0) {
        failure = "open " + path.string() + ": " + os_text(errno);
    } else {
        const std::string banner =
            "==== quarn-screen-server launched (pid=" + std::to_string(::getpid()) + ") ====\n";
        if (::write(fd, banner.data(), banner.size()) != static_cast<ssize_t>(banner.size())) {
            failure = "write " + path.string() + ": " + os_text(errno);
            ::close(fd);
            fd = -1;
        }
    }
    if (fd >= 0) {
        console->write("log file: " + path.string() + "\n");
    } else {
        std::fprintf(stderr, "log file UNUSABLE: %s\n", failure.c_str());
    }

    qc::LogSinks sinks;
    sinks.push_back(std::move(console));
    if (fd >= 0) sinks.push_back(std::make_unique<StripAnsi>(std::make_unique<qc::FdLogSink>(fd, true)));
    auto writer = qc::AsyncLogWriter::with_capacity(kQueueCapacity, std::move(sinks));

    std::optional<qc::LogFilter> filter;
    if (const char* directives = std::getenv(kFilterVariable)) filter = qc::parse_log_filter(directives);
    if (!filter) filter = qc::parse_log_filter(kDefaultFilter);

    spdlog::sink_ptr sink;
    if (writer) {
        sink = std::make_shared<WriterSink>(*writer);
    } else {
        std::fprintf(stderr, "log writer unavailable (%s); logging to standard error\n",
                     writer.error().c_str());
        sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    }
    sink->set_formatter(line_formatter());
    {
        std::lock_guard lock(state().mutex);
        if (writer) state().writer = std::move(*writer);
        if (fd >= 0) state().file = path;
    }
    auto logger = std::make_shared<spdlog::logger>(kTarget, sink);
    logger->flush_on(spdlog::level::trace);
    spdlog::drop(kTarget);
    spdlog::set_default_logger(logger);
    spdlog::set_formatter(line_formatter());
    spdlog::details::registry::log_levels levels;
    for (const auto& [target, level] : filter->targets)
        levels[target] = static_cast<spdlog::level::level_enum>(level);
    auto global = static_cast<spdlog::level::level_enum>(filter->level);
    spdlog::details::registry::instance().set_levels(std::move(levels), &global);

    logger->info("quarn-screen-server starting commit={} commit_time={}", commit, commit_time);
    qc::spawn_log_cleanup(folder, "Cleaned up old quarn-screen log files", kTarget);
}

bool flush(std::chrono::milliseconds limit) {
    std::optional<qc::AsyncLogWriter> writer;
    {
        std::lock_guard lock(state().mutex);
        writer = state().writer;
    }
    if (!writer) return true;
    return writer->flush(limit);
}

std::optional<std::filesystem::path> log_file() {
    std::lock_guard lock(state().mutex);
    return state().file;
}

std::shared_ptr<spdlog::logger> log() {
    return qc::logger_for(kTarget);
}

bool screen_perf_log_enabled() {
    static const bool enabled = [] {
        const char* v = std::getenv("QUARN_SCREEN_PERF_LOG");
        return v && *v && std::string_view(v) != "0";
    }();
    return enabled;
}

// ---- Sinks ----------------------------------------------------------------------------------------

std::string strip_ansi(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] == '\x1b' && i + 1 < bytes.size() && bytes[i + 1] == '[') {
            std::size_t j = i + 2;
            while (j < bytes.size() && !(static_cast<unsigned char>(bytes[j]) >= 0x40 &&
                                         static_cast<unsigned char>(bytes[j]) <= 0x7E))
                ++j;
            i = j;  // past the final byte, or the end of this write
            continue;
        }
        out += bytes[i];
    }
    return out;
}

void StripAnsi::write(std::string_view bytes) {
    inner_->write(strip_ansi(bytes));
}

NonBlockingSink::NonBlockingSink(int fd) : fd_(fd) {
    // A pipe is reopened through /proc as a description of our own with O_NONBLOCK, so the descriptor
    // that children inherit keeps its blocking mode.
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode)) {
        const std::string self = "/proc/self/fd/" + std::to_string(fd);
        const int reopened = ::open(self.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (reopened >= 0) {
            fd_ = reopened;
        } else {
            const int flags = ::fcntl(fd, F_GETFL);
            if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
        }
    } else if (::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode)) {
        socket_ = true;
    }
}

NonBlockingSink::~NonBlockingSink() {
    if (fd_ >= 0 && fd_ > STDERR_FILENO) ::close(fd_);
}

long NonBlockingSink::try_write(std::string_view bytes) {
    for (;;) {
        const ssize_t n = socket_ ? ::send(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL)
                                  : ::write(fd_, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        return n;
    }
}

bool NonBlockingSink::drain() {
    while (!pending_.empty()) {
        const ssize_t n = try_write(pending_);
        if (n <= 0) return false;
        pending_.erase(0, static_cast<std::size_t>(n));
    }
    return true;
}

void NonBlockingSink::write(std::string_view bytes) {
    if (!drain()) {
        ++dropped_;
        ++unreported_;
        return;
    }
    std::string line;
    if (unreported_ != 0) {
        line = "!!! " + std::to_string(unreported_) + " log line(s) dropped on standard output\n";
        unreported_ = 0;
    }
    line.append(bytes);
    const ssize_t n = try_write(line);
    if (n <= 0) {
        ++dropped_;
        ++unreported_;
        return;
    }
    if (static_cast<std::size_t>(n) < line.size()) {
        pending_.assign(line, static_cast<std::size_t>(n));
        if (pending_.size() > kPendingCap) {
            pending_.resize(kPendingCap);
            pending_.back() = '\n';
        }
    }
}

}  // namespace quarn::screen::server::logging
