#pragma once
// An Android device's screen through its `screenrecord` tool: `adb exec-out screenrecord
// --output-format=h264` writes raw H.264, which is cut into access units and handed to the passthrough
// pipeline. A supervisor restarts the tool when its time limit ends a run, when the device's rotation
// or size changes and when a keyframe is wanted, and gives up after five failures in a row.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "core/expected.hpp"
#include "screen/server/error.hpp"
#include "screen/server/passthrough/passthrough.hpp"
#include "screen/server/streaming_event.hpp"

namespace quarn::screen::server::android {

inline constexpr std::uint32_t kScreenrecordBitrate = 8000000;
inline constexpr int kScreenrecordTimeLimit = 175;  // seconds
// Bytes of access units waiting for the pipeline before old ones are dropped.
inline constexpr std::size_t kMaxQueuedBytes = 32u << 20;

// "command -v screenrecord" on the device answers something.
bool has_screenrecord(const std::string& serial);
// The recording size: sides swapped for 90 and 270 degrees, each rounded down to even, at least 2.
std::pair<std::uint32_t, std::uint32_t> record_size(std::uint32_t width, std::uint32_t height,
                                                    std::uint32_t degrees);
// 500 ms, 1 s, 2 s, 4 s for 1..4 failures in a row; nothing (give up) otherwise.
std::optional<std::chrono::milliseconds> failure_backoff(unsigned failures);

// Access units between the reader and the pipeline, bounded in bytes: over the bound the oldest
// non-key units go first, and a keyframe is asked for.
class AuQueue {
public:
    explicit AuQueue(std::shared_ptr<std::atomic<bool>> keyframe, std::size_t max_bytes = kMaxQueuedBytes)
        : keyframe_(std::move(keyframe)), max_bytes_(max_bytes) {}
    void push(std::vector<encoder::EncodedFrame> units);
    std::optional<encoder::EncodedFrame> pop(std::chrono::milliseconds timeout);
    void clear();
    void wake_all();
    // The source stopped for good: records why (the first reason stays) and wakes every waiter.
    void give_up(std::string why);
    std::optional<std::string> given_up() const;
    std::size_t bytes() const;
    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<encoder::EncodedFrame> units_;
    std::size_t bytes_ = 0;
    std::shared_ptr<std::atomic<bool>> keyframe_;
    std::size_t max_bytes_;
    bool warned_ = false;
    std::optional<std::string> given_up_;
};

class ScreenrecordSource final : public passthrough::EncodedFrameSource {
public:
    static quarn::expected<std::unique_ptr<ScreenrecordSource>, Error> create(
        const std::string& serial, std::uint16_t stream, std::shared_ptr<std::atomic<bool>> keyframe,
        std::shared_ptr<StreamingEventChannel> events);
    // Stops the supervisor, which kills the current run.
    ~ScreenrecordSource() override;

    passthrough::EncodedStreamParams params() override;
    std::optional<encoder::EncodedFrame> next_access_unit(std::chrono::milliseconds timeout) override;
    std::string name() override { return "android screenrecord (device MediaCodec)"; }
    bool request_keyframe() override { return false; }
    std::vector<std::string> take_clipboard_texts() override { return {}; }
    std::optional<std::string> given_up() override;

    struct Shared;

private:
    ScreenrecordSource() = default;
    std::shared_ptr<Shared> shared_;
    std::thread supervisor_;
};

}  // namespace quarn::screen::server::android
