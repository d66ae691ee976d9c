// The log writer: order, drops counted and reported instead of blocking, flush requests, the end of
// the writer, and the logging set-up with its filter.

#include "common/log_writer.hpp"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>

#include "common/logging.hpp"
#include "test_process.hpp"

using namespace quarn::common;
using namespace std::chrono_literals;

namespace {

// What a sink saw, shared with the test after the writer took the sink. Writes can be held up to
// make the queue fill deterministically.
struct Record {
    std::mutex mutex;
    std::condition_variable changed;
    std::string text;
    int flushes = 0;
    bool destroyed = false;
    bool hold = false;
    bool holding = false;

    template <class Pred>
    bool wait(Pred pred) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 20s, [&] { return pred(*this); });
    }
};

class RecordingSink : public LogSink {
public:
    explicit RecordingSink(std::shared_ptr<Record> record) : record_(std::move(record)) {}
    ~RecordingSink() override {
        std::lock_guard lock(record_->mutex);
        record_->destroyed = true;
        record_->changed.notify_all();
    }
    void write(std::string_view bytes) override {
        std::unique_lock lock(record_->mutex);
        record_->holding = record_->hold;
        record_->changed.notify_all();
        record_->changed.wait(lock, [&] { return !record_->hold; });
        record_->holding = false;
        record_->text.append(bytes);
    }
    void flush() override {
        std::lock_guard lock(record_->mutex);
        ++record_->flushes;
        record_->changed.notify_all();
    }

private:
    std::shared_ptr<Record> record_;
};

std::string read(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

TEST(LogWriter, FlushReportsDropsOnceToEverySink) {
    auto a = std::make_shared<Record>(), b = std::make_shared<Record>();
    LogSinks sinks;
    sinks.push_back(std::make_unique<RecordingSink>(a));
    sinks.push_back(std::make_unique<RecordingSink>(b));
    std::atomic<std::uint64_t> dropped{3};
    flush_sinks(sinks, dropped);
    flush_sinks(sinks, dropped);
    const std::string line = "!!! 3 log message(s) dropped because the log writer could not keep up\n";
    EXPECT_EQ(a->text, line);
    EXPECT_EQ(b->text, line);
    EXPECT_EQ(a->flushes, 2);
    EXPECT_EQ(dropped.load(), 0u);
}

TEST(LogWriter, WritesInOrderDropsWhenFullAndFlushesOnRequest) {
    auto first = std::make_shared<Record>(), second = std::make_shared<Record>();
    LogSinks sinks;
    sinks.push_back(std::make_unique<RecordingSink>(first));
    sinks.push_back(std::make_unique<RecordingSink>(second));
    auto writer = AsyncLogWriter::with_capacity(2, std::move(sinks));
    ASSERT_TRUE(writer);

    first->hold = true;
    ASSERT_TRUE(writer->write("a\n"));
    ASSERT_TRUE(first->wait([](Record& r) { return r.holding; }));  // the writer is stuck on "a"
    AsyncLogWriter copy = *writer;                                  // same queue, same counter
    EXPECT_TRUE(copy.write("b\n"));
    EXPECT_TRUE(writer->write("c\n"));
    EXPECT_FALSE(writer->write("d\n"));  // full: dropped at once, not waited for
    EXPECT_FALSE(copy.write("e\n"));
    EXPECT_FALSE(writer->request_flush().has_value());
    EXPECT_EQ(writer->dropped(), 2u);

    {
        std::lock_guard lock(first->mutex);
        first->hold = false;
        first->changed.notify_all();
    }
    // Once "c" is written the writer has taken the whole queue in, so there is room again.
    ASSERT_TRUE(second->wait([](Record& r) { return r.text.find("c\n") != std::string::npos; }));
    auto flushed = writer->request_flush();
    ASSERT_TRUE(flushed);
    ASSERT_EQ(flushed->wait_for(20s), std::future_status::ready);
    const std::string expected =
        "a\nb\nc\n!!! 2 log message(s) dropped because the log writer could not keep up\n";
    EXPECT_EQ(first->text, expected);
    EXPECT_EQ(second->text, expected);
    EXPECT_EQ(writer->dropped(), 0u);
    EXPECT_TRUE(writer->flush(20s));
    EXPECT_EQ(first->text, expected);  // reported once
}

TEST(LogWriter, LastHandleGoneEndsTheWriterAfterWritingEverything) {
    auto record = std::make_shared<Record>();
    {
        LogSinks sinks;
        sinks.push_back(std::make_unique<RecordingSink>(record));
        auto writer = AsyncLogWriter::with_capacity(100, std::move(sinks));
        ASSERT_TRUE(writer);
        AsyncLogWriter copy = *writer;
        for (int i = 0; i < 50; ++i)
            copy.write(std::to_string(i) + "\n");
    }
    ASSERT_TRUE(record->wait([](Record& r) { return r.destroyed; }));
    std::string expected;
    for (int i = 0; i < 50; ++i)
        expected += std::to_string(i) + "\n";
    EXPECT_EQ(record->text, expected);
    EXPECT_GE(record->flushes, 1);
}

TEST(LogFilter, ParsesDirectives) {
    auto f = parse_log_filter("debug, git = info ,net=WARN");
    ASSERT_TRUE(f);
    EXPECT_EQ(f->level, spdlog::level::debug);
    EXPECT_EQ(f->targets.at("git"), spdlog::level::info);
    EXPECT_EQ(f->targets.at("net"), spdlog::level::warn);
    EXPECT_EQ(parse_log_filter("git=trace")->level, spdlog::level::err);
    EXPECT_EQ(parse_log_filter("off")->level, spdlog::level::off);
    for (const char* bad : {"", "verbose", "git=", "=info", "debug,git=loud", " , "})
        EXPECT_FALSE(parse_log_filter(bad).has_value()) << bad;
}

TEST(Logging, WritesAFilePerLaunchThroughTheWriter) {
    quarn::test::TempDir dir;
    auto previous = spdlog::default_logger();
    struct Case {
        std::optional<std::string> env;
        bool debug_written;
    };
    // An override that does not parse leaves the default filter in place.
    for (const Case& c :
         {Case{std::nullopt, false}, Case{"debug,quiet=off", true}, Case{"debug,quiet=loud", false}}) {
        SCOPED_TRACE(c.env.value_or("<unset>"));
        if (c.env) {
            setenv("QUARN_TEST_LOG_FILTER", c.env->c_str(), 1);
        } else {
            unsetenv("QUARN_TEST_LOG_FILTER");
        }
        const auto folder = dir / ("logs-" + std::to_string(c.debug_written) + (c.env ? *c.env : ""));
        auto setup = init_logging({.program = "quarn-test",
                                   .folder = folder,
                                   .default_filter = "info,quiet=error,bogus=",
                                   .env_override = "QUARN_TEST_LOG_FILTER",
                                   .to_stdout = false});
        ASSERT_TRUE(setup) << setup.error();
        ASSERT_TRUE(setup->log_file);
        EXPECT_TRUE(std::regex_match(setup->log_file->filename().string(),
                                     std::regex(R"(quarn-test_\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d_\d{3}\.log)")));
        struct stat st {};
        stat(setup->log_file->c_str(), &st);
        EXPECT_EQ(st.st_mode & 0777, 0600u);

        spdlog::info("[test] hello {}", 42);
        spdlog::debug("[test] detail");
        logger_for("quiet")->error("[quiet] loud enough");
        logger_for("quiet")->warn("[quiet] not loud enough");
        ASSERT_TRUE(flush_logging(20s));

        const std::string text = read(*setup->log_file);
        EXPECT_TRUE(std::regex_search(
            text,
            std::regex(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}[+-]\d\d:\d\d info \[test\] hello 42\n)")))
            << text;
        EXPECT_EQ(text.find("detail") != std::string::npos, c.debug_written) << text;
        EXPECT_EQ(text.find("quiet: [quiet] loud enough") != std::string::npos, c.env != "debug,quiet=off")
            << text;
        EXPECT_EQ(text.find("not loud enough"), std::string::npos) << text;
        spdlog::drop("quiet");
    }
    unsetenv("QUARN_TEST_LOG_FILTER");
    spdlog::set_default_logger(previous);
}
