#pragma once
// The log writer: producers hand finished lines to a bounded queue and never wait for the disk; one
// thread, "quarn-log-writer", writes them to every sink in order. A line that does not fit the queue
// is dropped and counted, and the count is reported in the log at the next flush.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/expected.hpp"

namespace quarn::common {

// Where the writer puts lines. Errors are the sink's own business: the writer ignores them.
class LogSink {
public:
    virtual ~LogSink() = default;
    virtual void write(std::string_view bytes) = 0;
    virtual void flush() = 0;
};

// A file descriptor with a small buffer; owns the descriptor when asked to.
class FdLogSink : public LogSink {
public:
    FdLogSink(int fd, bool owns);
    ~FdLogSink() override;
    void write(std::string_view bytes) override;
    void flush() override;

private:
    int fd_;
    bool owns_;
    std::string buffer_;
};

using LogSinks = std::vector<std::unique_ptr<LogSink>>;

// Reports and resets the dropped count ("!!! {n} log message(s) dropped because the log writer could
// not keep up" on every sink), then flushes every sink.
void flush_sinks(const LogSinks& sinks, std::atomic<std::uint64_t>& dropped);

// A handle to the writer; copies share the queue and the dropped counter. When the last handle is
// gone the writer writes what is queued, flushes and ends.
class AsyncLogWriter {
public:
    // Starts the writer thread over the sinks (in that order); an error when it cannot start.
    static expected<AsyncLogWriter, std::string> with_capacity(std::size_t capacity, LogSinks sinks);

    AsyncLogWriter(const AsyncLogWriter& other);
    AsyncLogWriter& operator=(const AsyncLogWriter& other);
    AsyncLogWriter(AsyncLogWriter&& other) noexcept;
    AsyncLogWriter& operator=(AsyncLogWriter&& other) noexcept;
    ~AsyncLogWriter();

    // Queues one line (its line feed included). Never blocks: false, and counted as dropped, when
    // the queue is full.
    bool write(std::string line);
    // Queues a flush request without waiting; nothing when the queue is full or the writer is gone.
    // The future is ready once everything queued before it is written and the sinks are flushed.
    std::optional<std::future<void>> request_flush();
    // request_flush, then waits up to `limit`; true when the writer answered in time.
    bool flush(std::chrono::milliseconds limit);
    // Lines dropped since the writer last reported them.
    std::uint64_t dropped() const;

    struct Channel;

private:
    explicit AsyncLogWriter(std::shared_ptr<Channel> channel);
    void release();
    std::shared_ptr<Channel> channel_;
};

}  // namespace quarn::common
