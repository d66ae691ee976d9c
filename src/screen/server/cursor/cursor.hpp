#pragma once
// The cursor channel of a desktop stream: a thread samples the pointer and the cursor image about 60
// times a second and hands positions and changed shapes to the media transport, which sends them to
// the stream's viewers. Shapes are cropped to their visible pixels, shrunk to at most 64 × 64,
// recognised by their hash and sent at most every 100 ms (the latest wins).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/expected.hpp"
#include "screen/common/records.hpp"
#include "screen/server/capture/pipeline.hpp"
#include "screen/server/error.hpp"
#include "screen/server/source.hpp"
#include "screen/transport/server/media_server.hpp"

namespace quarn::screen::server::platform {
struct X11Monitor;
}

namespace quarn::screen::server::cursor {

using common::CursorPos;
using common::CursorShape;
using Clock = std::chrono::steady_clock;

// The display a cursor channel follows.
struct CursorDisplay {
    std::string token;  // the display id in decimal
    std::int32_t origin_x = 0, origin_y = 0;
    std::uint32_t pixel_width = 0, pixel_height = 0;
    bool operator==(const CursorDisplay&) const = default;
};

// The last shape and position of a stream, replayed to late joiners.
struct CursorCache {
    std::mutex mutex;
    std::optional<CursorShape> shape;
    std::optional<CursorPos> pos;
};

// A cursor image as the platform gives it: premultiplied ARGB words, row after row.
struct RawCursor {
    std::uint32_t width = 0, height = 0;
    std::int32_t hot_x = 0, hot_y = 0;
    std::vector<std::uint32_t> argb;
};

// A shape ready to hash and send (its id still 0) and its pixels per point × 100.
struct PreparedShape {
    CursorShape shape;
    std::uint8_t scale = 100;
};

// Straight blue, green, red, alpha bytes; cropped to the pixels whose alpha is not 0 (unless none is
// or the box is the whole image); shrunk by a whole factor to at most 64 × 64. `image_scale` is the
// image's pixels per point.
PreparedShape prepare_shape(const RawCursor& raw, double image_scale = 1.0);
// FNV-1a over width, height, hot spot (little-endian) and the pixel bytes.
std::uint64_t shape_hash(const CursorShape& shape);

// Holds back a shape until 100 ms have passed since the last one sent; a newer shape replaces it.
class ShapeSendPacer {
public:
    static constexpr std::chrono::milliseconds kMinInterval{100};
    void offer(CursorShape shape) { pending_ = std::move(shape); }
    std::optional<CursorShape> take_due(Clock::time_point now);

private:
    std::optional<CursorShape> pending_;
    std::optional<Clock::time_point> last_sent_;
};

// Where a stream's cursor comes from: the main display for the main and virtual sources, the named
// display for a display source (the main display, with a warning, when it is not found); an error for
// window and mobile sources, which have no cursor channel.
quarn::expected<std::pair<CursorDisplay, std::uint32_t>, Error> resolve_display(
    const SourceSelection& source, const std::vector<platform::X11Monitor>& monitors);

// The platform side of the channel.
class CursorSource {
public:
    virtual ~CursorSource() = default;
    // The geometry of a display by its id.
    virtual quarn::expected<CursorDisplay, std::string> geometry(std::uint32_t display_id) = 0;
    // The pointer in global pixels.
    virtual quarn::expected<std::pair<std::int32_t, std::int32_t>, std::string> pointer() = 0;
    // True when the cursor image may have changed since the last call (always true at first).
    virtual bool shape_changed() = 0;
    virtual quarn::expected<RawCursor, std::string> image() = 0;
};

// What one iteration hands to the transport.
struct PollOutcome {
    std::optional<CursorShape> shape;  // a shape due now
    std::optional<CursorPos> pos;
    std::optional<std::string> error;  // an iteration error: retry after 500 ms
};

// The channel's state; `poll` is one iteration.
class CursorCapturer {
public:
    CursorCapturer(CursorSource& source, CursorDisplay display, std::uint32_t id,
                   std::shared_ptr<capture::DisplaySlot> slot, std::shared_ptr<CursorCache> cache);
    PollOutcome poll(Clock::time_point now = Clock::now());
    const CursorDisplay& display() const { return display_; }
    std::uint32_t shape_id() const { return shape_id_; }

private:
    struct Report {
        std::uint32_t shape_id;
        std::int32_t x, y;
        std::uint8_t visible;  // 2: nothing reported yet
        std::uint8_t scale;
        bool operator==(const Report&) const = default;
    };
    void follow_capture();
    std::optional<CursorShape> capture_shape();

    CursorSource& source_;
    CursorDisplay display_;
    std::uint32_t id_;
    std::shared_ptr<capture::DisplaySlot> slot_;
    std::shared_ptr<CursorCache> cache_;
    std::uint32_t polls_ = 0;
    std::uint8_t scale_ = 100;
    std::uint64_t last_hash_ = 0;
    std::uint32_t shape_id_ = 0;
    bool shape_ok_ = false;  // the last capture gave a shape
    bool warned_shape_failure_ = false;
    Report last_report_{0, 0, 0, 2, 100};
    std::uint32_t errors_ = 0;
    ShapeSendPacer pacer_;
};

// The thread body of "quarn-screen-cursor": resolves the stream's display on the X display `display`
// (empty: DISPLAY) and polls every 16 ms until the stop flag is set. A source without a cursor channel
// ends it at once.
void run(const SourceSelection& source, common::server::MediaServer& transport,
         std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<CursorCache> cache,
         std::shared_ptr<capture::DisplaySlot> slot, std::uint16_t stream, const std::string& display = {});

}  // namespace quarn::screen::server::cursor
