/*
 * Moves log output off the calling threads: handles put lines into a shared bounded queue, and one
 * detached thread writes them to the sinks. The handles count themselves in `senders`; when the
 * last one goes, the writer empties the queue, flushes and ends. A full queue makes a line get
 * dropped and counted instead of blocking the caller, and the writer reports the count at its next
 * flush. Flush requests travel through the same queue, so each one covers the lines queued before
 * it.
 */
#include "common/log_writer.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <variant>

namespace quarn::common {

namespace {

constexpr std::size_t kSinkBuffer = 64 * 1024;

struct FlushRequest {
    std::shared_ptr<std::promise<void>> done;
};
using LogMessage = std::variant<std::string, FlushRequest>;

}  // namespace

// Shared by the handles and the writer thread. `mutex` guards `queue` and `senders`, `capacity`
// counts queued entries, not bytes, and `dropped` is atomic because it is changed outside the
// lock.
struct AsyncLogWriter::Channel {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<LogMessage> queue;
    std::size_t capacity = 0;
    std::size_t senders = 0;
    std::atomic<std::uint64_t> dropped{0};
};

// ---------------------------------------------------------------------------------------------- sinks

FdLogSink::FdLogSink(int fd, bool owns) : fd_(fd), owns_(owns) {}

FdLogSink::~FdLogSink() {
    // Buffered lines must go out before the descriptor is closed.
    flush();
    if (owns_ && fd_ >= 0) ::close(fd_);
}

void FdLogSink::write(std::string_view bytes) {
    buffer_.append(bytes);
    if (buffer_.size() >= kSinkBuffer) flush();
}

void FdLogSink::flush() {
    std::size_t done = 0;
    while (done < buffer_.size()) {
        // A write may take only part of the data: if 4 of 10 bytes go out, the next round sends
        // the remaining 6.
        const ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // a sink that cannot write loses its lines, the writer goes on
        done += static_cast<std::size_t>(n);
    }
    // Also reached after a failed write, so the buffer does not keep growing while the descriptor
    // refuses data.
    buffer_.clear();
}

void flush_sinks(const LogSinks& sinks, std::atomic<std::uint64_t>& dropped) {
    // Reading and resetting in one step means a drop counted meanwhile goes into the next report.
    // The notice goes straight to the sinks, as the queue may be full.
    const std::uint64_t count = dropped.exchange(0);
    if (count != 0) {
        const std::string line = "!!! " + std::to_string(count) +
                                 " log message(s) dropped because the log writer could not keep up\n";
        for (const auto& sink : sinks)
            sink->write(line);
    }
    for (const auto& sink : sinks)
        sink->flush();
}

// ---------------------------------------------------------------------------------------------- writer

namespace {

void run_writer(std::shared_ptr<AsyncLogWriter::Channel> channel, LogSinks sinks) {
    std::deque<LogMessage> batch;
    while (true) {
        {
            std::unique_lock lock(channel->mutex);
            // The writer leaves only when there are no handles and no entries, so lines queued
            // before the last handle went are still written.
            channel->ready.wait(lock, [&] { return !channel->queue.empty() || channel->senders == 0; });
            if (channel->queue.empty()) break;  // every handle is gone and nothing is left
            // Takes the whole queue at once, which keeps the lock short and frees its full
            // capacity for new entries. `batch` must be empty here, since its contents become the
            // new queue.
            batch.swap(channel->queue);
        }
        for (auto& message : batch) {
            if (auto* line = std::get_if<std::string>(&message)) {
                for (const auto& sink : sinks)
                    sink->write(*line);
            } else {
                flush_sinks(sinks, channel->dropped);
                // Fulfilled only after the sinks were flushed, so the waiting caller knows its
                // earlier lines have been handed on.
                std::get<FlushRequest>(message).done->set_value();
            }
        }
        batch.clear();
        // Caught up: put what was written on disk and report drops while they are fresh.
        std::unique_lock lock(channel->mutex);
        if (channel->queue.empty()) {
            // Unlocked before the slow output so that callers can go on queueing.
            lock.unlock();
            flush_sinks(sinks, channel->dropped);
        }
    }
    flush_sinks(sinks, channel->dropped);
}

}  // namespace

expected<AsyncLogWriter, std::string> AsyncLogWriter::with_capacity(std::size_t capacity, LogSinks sinks) {
    auto channel = std::make_shared<Channel>();
    channel->capacity = capacity;
    // Stands for the handle returned below, whose constructor does not count itself. It must be
    // set before the thread starts, or the writer would find no senders and end at once.
    channel->senders = 1;
    try {
        std::thread thread(run_writer, channel, std::move(sinks));
        pthread_setname_np(thread.native_handle(), "quarn-log-writer");
        thread.detach();
    } catch (const std::system_error& e) {
        return unexpected(std::string("failed to spawn the log writer thread: ") + e.what());
    }
    return AsyncLogWriter(std::move(channel));
}

AsyncLogWriter::AsyncLogWriter(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}

AsyncLogWriter::AsyncLogWriter(const AsyncLogWriter& other) : channel_(other.channel_) {
    if (channel_) {
        std::lock_guard lock(channel_->mutex);
        ++channel_->senders;
    }
}

AsyncLogWriter& AsyncLogWriter::operator=(const AsyncLogWriter& other) {
    if (this != &other) {
        // Copying first registers the new handle before the move assignment releases the old
        // channel, so the count cannot touch zero when both share one.
        AsyncLogWriter copy(other);
        *this = std::move(copy);
    }
    return *this;
}

// The count stays as it is: the source is left without a channel and its destructor does nothing.
AsyncLogWriter::AsyncLogWriter(AsyncLogWriter&& other) noexcept : channel_(std::move(other.channel_)) {}

AsyncLogWriter& AsyncLogWriter::operator=(AsyncLogWriter&& other) noexcept {
    if (this != &other) {
        // Without this the old channel would keep counting this handle and its writer would never
        // end.
        release();
        channel_ = std::move(other.channel_);
    }
    return *this;
}

AsyncLogWriter::~AsyncLogWriter() {
    release();
}

void AsyncLogWriter::release() {
    if (!channel_) return;
    {
        std::lock_guard lock(channel_->mutex);
        if (--channel_->senders == 0) channel_->ready.notify_one();
    }
    // Done after the lock's scope ends, because the mutex lives in the channel that this may free.
    // The writer is not waited for; call `flush` first if the lines must be out.
    channel_.reset();
}

// Returns false for a dropped line and does not wait for room. The handle must still have its
// channel, so not after being moved from.
bool AsyncLogWriter::write(std::string line) {
    {
        std::lock_guard lock(channel_->mutex);
        if (channel_->queue.size() < channel_->capacity) {
            channel_->queue.emplace_back(std::move(line));
            channel_->ready.notify_one();
            return true;
        }
    }
    channel_->dropped.fetch_add(1, std::memory_order_relaxed);
    return false;
}

std::optional<std::future<void>> AsyncLogWriter::request_flush() {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> future = done->get_future();
    std::lock_guard lock(channel_->mutex);
    // A request takes a slot like a line does; when there is none it is refused, without counting
    // as a drop.
    if (channel_->queue.size() >= channel_->capacity) return std::nullopt;
    channel_->queue.emplace_back(FlushRequest{std::move(done)});
    channel_->ready.notify_one();
    return future;
}

// False means either that the queue was full or that the time ran out; in the second case the
// request stays queued and is still carried out.
bool AsyncLogWriter::flush(std::chrono::milliseconds limit) {
    auto future = request_flush();
    return future && future->wait_for(limit) == std::future_status::ready;
}

// Counts the drops since the last report, not since the start, as `flush_sinks` resets the number.
std::uint64_t AsyncLogWriter::dropped() const {
    return channel_->dropped.load(std::memory_order_relaxed);
}

}  // namespace quarn::common
