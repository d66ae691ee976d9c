#include "common/logging.hpp"

#include <fcntl.h>
#include <spdlog/details/registry.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "common/log_writer.hpp"
#include "common/prefix_logging.hpp"
#include "common/unicode_trim.hpp"

namespace quarn::common {
namespace {

// The blanks around a log directive and its parts.
constexpr std::string_view kDirectiveBlanks = " \t";

// Formats on the logging thread and hands the line to the writer, which never blocks.
class WriterSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit WriterSink(AsyncLogWriter writer) : writer_(std::move(writer)) {}

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t buf;
        formatter_->format(msg, buf);
        writer_.write(std::string(buf.data(), buf.size()));
    }
    void flush_() override {}  // the writer thread flushes

private:
    AsyncLogWriter writer_;
};

// "%*": the logger's name and ": ", or nothing for the unnamed default logger.
class TargetFlag final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        if (msg.logger_name.size() == 0) return;
        dest.append(msg.logger_name.data(), msg.logger_name.data() + msg.logger_name.size());
        dest.append(std::string_view(": "));
    }
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<TargetFlag>(); }
};

std::unique_ptr<spdlog::formatter> line_formatter() {
    auto formatter = std::make_unique<spdlog::pattern_formatter>();
    formatter->add_flag<TargetFlag>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%f%z %l %*%v");
    return formatter;
}

struct State {
    std::mutex mutex;
    std::optional<AsyncLogWriter> writer;
    spdlog::sink_ptr sink;
};
State& state() {
    static State s;
    return s;
}

std::optional<int> parse_level(std::string_view text) {
    static constexpr std::pair<std::string_view, spdlog::level::level_enum> kLevels[] = {
        {"trace", spdlog::level::trace}, {"debug", spdlog::level::debug},
        {"info", spdlog::level::info},   {"warn", spdlog::level::warn},
        {"error", spdlog::level::err},   {"critical", spdlog::level::critical},
        {"off", spdlog::level::off}};
    std::string lower(text);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (const auto& [name, level] : kLevels)
        if (lower == name) return level;
    return std::nullopt;
}

// Directives of the default filter that do not parse are skipped rather than failing the set-up.
LogFilter lenient_filter(std::string_view directives) {
    LogFilter filter{spdlog::level::err, {}};
    std::size_t start = 0;
    while (start <= directives.size()) {
        const std::size_t comma = std::min(directives.find(',', start), directives.size());
        if (auto one = parse_log_filter(directives.substr(start, comma - start))) {
            if (one->targets.empty()) {
                filter.level = one->level;
            } else {
                filter.targets.insert(one->targets.begin(), one->targets.end());
            }
        }
        start = comma + 1;
    }
    return filter;
}

std::string file_stamp() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    std::tm local{};
    localtime_r(&ts.tv_sec, &local);
    char buf[64];
    const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d_%H-%M-%S", &local);
    std::snprintf(buf + n, sizeof buf - n, "_%03ld", ts.tv_nsec / 1000000);
    return buf;
}

int open_log_file(const std::filesystem::path& path) {
    std::string partial;
    for (const auto& part : path.parent_path()) {
        partial = (std::filesystem::path(partial) / part).string();
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return -1;
    }
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
}

}  // namespace

std::optional<LogFilter> parse_log_filter(std::string_view directives) {
    LogFilter filter{spdlog::level::err, {}};
    bool any = false;
    std::size_t start = 0;
    while (start <= directives.size()) {
        const std::size_t comma = std::min(directives.find(',', start), directives.size());
        const std::string_view directive =
            trim_chars(directives.substr(start, comma - start), kDirectiveBlanks);
        start = comma + 1;
        if (directive.empty()) continue;
        const std::size_t eq = directive.find('=');
        if (eq == std::string_view::npos) {
            auto level = parse_level(directive);
            if (!level) return std::nullopt;
            filter.level = *level;
        } else {
            const std::string_view target = trim_chars(directive.substr(0, eq), kDirectiveBlanks);
            auto level = parse_level(trim_chars(directive.substr(eq + 1), kDirectiveBlanks));
            if (target.empty() || !level) return std::nullopt;
            filter.targets[std::string(target)] = *level;
        }
        any = true;
    }
    if (!any) return std::nullopt;
    return filter;
}

expected<LoggingSetup, std::string> init_logging(const LoggingOptions& options) {
    LoggingSetup setup;
    LogSinks sinks;
    if (!options.folder.empty()) {
        const auto path = options.folder / (options.program + "_" + file_stamp() + ".log");
        const int fd = open_log_file(path);
        if (fd >= 0) {
            sinks.push_back(std::make_unique<FdLogSink>(fd, true));
            setup.log_file = path;
        } else {
            std::fprintf(stderr, "Failed to open log file %s; logging to the console only\n", path.c_str());
        }
    }
    if (options.to_stdout) sinks.push_back(std::make_unique<FdLogSink>(STDOUT_FILENO, false));

    auto writer = AsyncLogWriter::with_capacity(options.queue_capacity, std::move(sinks));
    if (!writer) return unexpected(std::move(writer.error()));

    std::optional<LogFilter> filter;
    if (!options.env_override.empty()) {
        if (const char* value = std::getenv(options.env_override.c_str())) filter = parse_log_filter(value);
    }
    if (!filter) filter = lenient_filter(options.default_filter);

    auto sink = std::make_shared<WriterSink>(*writer);
    sink->set_formatter(line_formatter());
    {
        std::lock_guard lock(state().mutex);
        state().writer = std::move(*writer);
        state().sink = sink;
    }
    spdlog::details::registry::log_levels levels;
    for (const auto& [target, level] : filter->targets)
        levels[target] = static_cast<spdlog::level::level_enum>(level);
    auto global = static_cast<spdlog::level::level_enum>(filter->level);

    auto logger = std::make_shared<spdlog::logger>("", sink);
    logger->set_level(global);
    // Records reach the writer at once; the writer decides when the disk sees them.
    logger->flush_on(spdlog::level::trace);
    spdlog::set_default_logger(logger);
    // Loggers made later by logger_for (and spdlog's own) format lines the same way.
    spdlog::set_formatter(line_formatter());
    spdlog::details::registry::instance().set_levels(std::move(levels), &global);
    return setup;
}

namespace {

struct PrefixState {
    std::mutex mutex;
    std::optional<PrefixLogFilter> filter;
};

PrefixState& prefix_state() {
    static PrefixState s;
    return s;
}

}  // namespace

std::optional<PrefixLogFilter> parse_prefix_log_filter(std::string_view directives) {
    PrefixLogFilter filter;
    std::size_t start = 0;
    while (start <= directives.size()) {
        const std::size_t comma = std::min(directives.find(',', start), directives.size());
        const std::string_view piece = directives.substr(start, comma - start);
        start = comma + 1;
        if (piece.find_first_not_of(" \t") == std::string_view::npos) continue;
        auto one = parse_log_filter(piece);
        if (!one) return std::nullopt;
        if (one->targets.empty()) {
            filter.bare_level = one->level;
        } else {
            filter.targets.insert_or_assign(one->targets.begin()->first, one->targets.begin()->second);
        }
    }
    return filter;
}

int prefix_level(const PrefixLogFilter& filter, std::string_view target) {
    std::size_t best = 0;
    bool found = false;
    int level = filter.bare_level.value_or(spdlog::level::off);
    for (const auto& [name, name_level] : filter.targets) {
        if (!target.starts_with(name) || (found && best >= name.size())) continue;
        found = true;
        best = name.size();
        level = name_level;
    }
    return level;
}

expected<LoggingSetup, std::string> init_prefix_logging(LoggingOptions options, PrefixLogFilter filter) {
    options.env_override.clear();
    options.default_filter = "off";
    auto setup = init_logging(options);
    if (!setup) return setup;
    {
        std::lock_guard lock(prefix_state().mutex);
        prefix_state().filter = filter;
    }
    auto level_of = [&](std::string_view target) {
        return static_cast<spdlog::level::level_enum>(prefix_level(filter, target));
    };
    spdlog::apply_all([&](const std::shared_ptr<spdlog::logger>& logger) {
        if (!logger->name().empty()) logger->set_level(level_of(logger->name()));
    });
    spdlog::default_logger()->set_level(level_of(options.program));
    return setup;
}

std::shared_ptr<spdlog::logger> logger_for(const std::string& target) {
    if (auto existing = spdlog::get(target)) return existing;
    spdlog::sink_ptr sink;
    {
        std::lock_guard lock(state().mutex);
        sink = state().sink;
    }
    auto logger = sink ? std::make_shared<spdlog::logger>(target, sink)
                       : std::make_shared<spdlog::logger>(target, spdlog::default_logger()->sinks().begin(),
                                                          spdlog::default_logger()->sinks().end());
    // initialize_logger applies the target's level from the filter; a racing creation is harmless.
    try {
        spdlog::initialize_logger(logger);
    } catch (const spdlog::spdlog_ex&) {
        if (auto existing = spdlog::get(target)) return existing;
    }
    std::optional<PrefixLogFilter> prefix_filter;
    {
        std::lock_guard lock(prefix_state().mutex);
        prefix_filter = prefix_state().filter;
    }
    if (prefix_filter)
        logger->set_level(static_cast<spdlog::level::level_enum>(prefix_level(*prefix_filter, target)));
    return logger;
}

bool flush_logging(std::chrono::milliseconds limit) {
    std::optional<AsyncLogWriter> writer;
    {
        std::lock_guard lock(state().mutex);
        writer = state().writer;
    }
    if (!writer) return true;
    return writer->flush(limit);
}

}  // namespace quarn::common
