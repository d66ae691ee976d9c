#pragma once
// What the capture pipeline reads frames from, and the channel through which a pipeline that ends by
// itself tells the event loop.

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/expected.hpp"
#include "screen/server/encoder/video_encoder.hpp"
#include "screen/server/error.hpp"
#include "screen/server/source.hpp"

namespace quarn::screen::server::capture {

class FrameSource {
public:
    virtual ~FrameSource() = default;
    // The next frame once the picture changed (the first call always gives one), waiting at most until
    // `deadline`; nothing when nothing changed by then.
    virtual quarn::expected<std::optional<encoder::RawFrame>, Error> next(
        std::chrono::steady_clock::time_point deadline) = 0;
    // The captured display's id as text; empty for a window.
    virtual std::string display_id() const = 0;
};

// Opens a source on an X display (empty: DISPLAY).
using SourceOpener = std::function<quarn::expected<std::unique_ptr<FrameSource>, Error>(
    const SourceSelection&, const std::string& display)>;

// Items of (stream id, message) from pipelines that ended by themselves; drained by the event loop.
class EndedChannel {
public:
    void send(std::uint16_t stream, std::string message) {
        std::lock_guard lock(mutex_);
        if (items_.size() < 1024) items_.emplace_back(stream, std::move(message));
    }
    std::vector<std::pair<std::uint16_t, std::string>> drain() {
        std::lock_guard lock(mutex_);
        std::vector<std::pair<std::uint16_t, std::string>> out(items_.begin(), items_.end());
        items_.clear();
        return out;
    }

private:
    std::mutex mutex_;
    std::deque<std::pair<std::uint16_t, std::string>> items_;
};

}  // namespace quarn::screen::server::capture
