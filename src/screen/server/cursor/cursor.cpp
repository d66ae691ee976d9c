/*
 * Follows the X pointer on one display and turns it into position and shape updates for a stream.
 * `run` chooses the monitor, opens the cursor source and calls `CursorCapturer::poll` in a paced
 * loop, pushing whatever each poll returns to the transport. A poll reads geometry and pointer,
 * and the cursor image only after a change; the image is cropped and shrunk by `prepare_shape`,
 * compared by hash with the last one and released through a pacer. The display slot, which names
 * the captured display, and the cursor cache are shared objects, each accessed under its own
 * mutex.
 */
#include "screen/server/cursor/cursor.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <thread>

#include "common/async/thread_name.hpp"
#include "screen/server/logging.hpp"
#include "screen/server/platform/x11_capture.hpp"
#include "screen/server/platform/x11_cursor.hpp"

namespace quarn::screen::server::cursor {

namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kMaxSide = 64;
// Iterations start at least this far apart: at most 60 positions a second.
constexpr auto kPeriod = std::chrono::microseconds(16667);
// Used instead of kPeriod after a failed poll, so a lost display isn't queried 60 times a second.
constexpr auto kErrorPause = 500ms;

// Saturates instead of wrapping: 40000 becomes 32767, where a plain cast would give a negative
// number.
std::int16_t clamp16(std::int64_t v) {
    return static_cast<std::int16_t>(std::clamp<std::int64_t>(v, std::numeric_limits<std::int16_t>::min(),
                                                              std::numeric_limits<std::int16_t>::max()));
}

// Passing both end iterators makes texts of different length unequal. The casts matter because
// std::tolower is undefined for negative char values.
bool equal_ignoring_case(const std::string& a, const std::string& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

// Accepts only a text that is a decimal number from start to end and fits 32 bits: "42" gives 42,
// while "42a", "-1" and "4294967296" give nothing.
std::optional<std::uint32_t> parse_id(const std::string& text) {
    std::uint32_t id = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return id;
}

std::string describe(const CursorDisplay& d) {
    return d.token + "@" + std::to_string(d.origin_x) + "," + std::to_string(d.origin_y) + " " +
           std::to_string(d.pixel_width) + "x" + std::to_string(d.pixel_height);
}

// The token is the decimal monitor id, the same form that `parse_id` reads back in
// `follow_capture`.
CursorDisplay from_monitor(const platform::X11Monitor& m) {
    return {std::to_string(m.id), m.x, m.y, m.width, m.height};
}

}  // namespace

// ---- Shapes ----------------------------------------------------------------------------------------

PreparedShape prepare_shape(const RawCursor& raw, double image_scale) {
    PreparedShape out;
    std::uint32_t w = raw.width, h = raw.height;
    // Fewer pixels than width times height would be read past the end, so such an image is treated
    // as empty. Surplus pixels are ignored.
    if (raw.argb.size() < std::size_t{w} * h) w = h = 0;
    // Straight alpha, bytes in blue, green, red, alpha order.
    std::vector<std::uint8_t> px(std::size_t{w} * h * 4);
    for (std::size_t i = 0; i < std::size_t{w} * h; ++i) {
        const std::uint32_t v = raw.argb[i];
        const std::uint32_t a = v >> 24;
        std::uint32_t c[3] = {v & 0xff, (v >> 8) & 0xff, (v >> 16) & 0xff};
        // Undoes premultiplied alpha with rounding: a colour of 64 at alpha 128 becomes (16320 +
        // 64) / 128 = 128. Alpha 0 must be skipped to avoid dividing by zero, and 255 needs no
        // change. The cap catches colours larger than their alpha.
        if (a != 0 && a != 255)
            for (auto& k : c)
                k = std::min<std::uint32_t>(255, (255 * k + a / 2) / a);
        px[i * 4] = static_cast<std::uint8_t>(c[0]);
        px[i * 4 + 1] = static_cast<std::uint8_t>(c[1]);
        px[i * 4 + 2] = static_cast<std::uint8_t>(c[2]);
        px[i * 4 + 3] = static_cast<std::uint8_t>(a);
    }
    std::int64_t hot_x = raw.hot_x, hot_y = raw.hot_y;

    // Crop to the visible pixels.
    std::uint32_t x0 = w, y0 = h, x1 = 0, y1 = 0;
    // Finds the box around all pixels with non-zero alpha; x1 and y1 lie one past the last such
    // column and row. If there is none, x0 stays at w and x1 at 0, so the crop below is skipped
    // and the transparent image keeps its size.
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x)
            if (px[(std::size_t{y} * w + x) * 4 + 3] != 0) {
                x0 = std::min(x0, x);
                y0 = std::min(y0, y);
                x1 = std::max(x1, x + 1);
                y1 = std::max(y1, y + 1);
            }
    // With visible columns 4 to 19 and rows 2 to 25, x0 = 4, x1 = 20, y0 = 2 and y1 = 26 give a
    // 16x24 image. The hotspot moves along, from (6, 3) to (2, 1), so the image still sits
    // correctly under the pointer.
    if (x0 < x1 && !(x0 == 0 && y0 == 0 && x1 == w && y1 == h)) {
        const std::uint32_t cw = x1 - x0, ch = y1 - y0;
        std::vector<std::uint8_t> cropped(std::size_t{cw} * ch * 4);
        for (std::uint32_t y = 0; y < ch; ++y)
            std::copy_n(px.begin() + static_cast<std::ptrdiff_t>((std::size_t{y + y0} * w + x0) * 4), cw * 4,
                        cropped.begin() + static_cast<std::ptrdiff_t>(std::size_t{y} * cw * 4));
        px = std::move(cropped);
        w = cw;
        h = ch;
        hot_x -= x0;
        hot_y -= y0;
    }
    // A hotspot in the cut-off margin is now negative, which is allowed; the clamp only makes it
    // fit the signed 16-bit fields.
    hot_x = clamp16(hot_x);
    hot_y = clamp16(hot_y);

    // Shrink by a whole factor to at most 64 × 64.
    const std::uint32_t width_before = w;
    if (w > kMaxSide || h > kMaxSide) {
        // Rounds up so that the longer side always fits: 100x40 gives (100 + 63) / 64 = 2 and thus
        // 50x20, and a side of 65 also gives 2. The lower limit of 1 keeps a very thin image, such
        // as 128x1, from losing a dimension.
        const std::uint32_t factor = (std::max(w, h) + kMaxSide - 1) / kMaxSide;
        const std::uint32_t nw = std::max(1u, w / factor), nh = std::max(1u, h / factor);
        std::vector<std::uint8_t> small(std::size_t{nw} * nh * 4);
        for (std::uint32_t r = 0; r < nh; ++r)
            for (std::uint32_t c = 0; c < nw; ++c) {
                // Takes the top-left pixel of each factor-by-factor block, without averaging, so
                // no new colours or alpha values arise.
                const std::size_t from =
                    (std::size_t{std::min(r * factor, h - 1)} * w + std::min(c * factor, w - 1)) * 4;
                std::copy_n(px.begin() + static_cast<std::ptrdiff_t>(from), 4,
                            small.begin() + static_cast<std::ptrdiff_t>((std::size_t{r} * nw + c) * 4));
            }
        px = std::move(small);
        w = nw;
        h = nh;
        hot_x /= factor;
        hot_y /= factor;
    }
    // The scale is a percentage that also accounts for the shrinking: 100 pixels reduced to 50 at
    // an image scale of 4 give 4 * 50 / 100 * 100 = 200. The range 100 to 255 fits the byte, so at
    // image scale 1 the same cursor yields 50, raised to 100. A zero width would divide by zero
    // and takes the fixed value.
    if (image_scale == 0 || !std::isfinite(image_scale) || width_before == 0)
        out.scale = 100;
    else
        out.scale = static_cast<std::uint8_t>(std::clamp<double>(
            std::round(image_scale * static_cast<double>(w) / width_before * 100.0), 100.0, 255.0));
    out.shape.width = static_cast<std::uint16_t>(w);
    out.shape.height = static_cast<std::uint16_t>(h);
    out.shape.hot_x = static_cast<std::int16_t>(hot_x);
    out.shape.hot_y = static_cast<std::int16_t>(hot_y);
    out.shape.pixels = std::move(px);
    return out;
}

// Size and hotspot are hashed along with the pixels, so the same picture with another hotspot
// counts as a new shape. The id is left out because it is given only after the comparison. Writing
// the 16-bit values byte by byte makes the result independent of the machine's byte order.
std::uint64_t shape_hash(const CursorShape& shape) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(8 + shape.pixels.size());
    auto put16 = [&](std::uint16_t v) {
        bytes.push_back(static_cast<std::uint8_t>(v));
        bytes.push_back(static_cast<std::uint8_t>(v >> 8));
    };
    put16(shape.width);
    put16(shape.height);
    put16(static_cast<std::uint16_t>(shape.hot_x));
    put16(static_cast<std::uint16_t>(shape.hot_y));
    bytes.insert(bytes.end(), shape.pixels.begin(), shape.pixels.end());
    return common::fnv1a64(bytes);
}

std::optional<CursorShape> ShapeSendPacer::take_due(Clock::time_point now) {
    // A shape that comes too early stays pending for a later call. The interval runs from the last
    // shape handed out, so calls that return nothing don't extend it.
    if (last_sent_ && now - *last_sent_ < kMinInterval) return std::nullopt;
    if (!pending_) return std::nullopt;
    last_sent_ = now;
    auto out = std::move(pending_);
    // Moving from an optional leaves it engaged, so without the reset the next due call would hand
    // out an emptied shape.
    pending_.reset();
    return out;
}

// ---- Display -----------------------------------------------------------------------------------------

quarn::expected<std::pair<CursorDisplay, std::uint32_t>, Error> resolve_display(
    const SourceSelection& source, const std::vector<platform::X11Monitor>& monitors) {
    if (std::holds_alternative<source_kind::Window>(source) ||
        std::holds_alternative<source_kind::WindowTitle>(source))
        return quarn::unexpected(Error::unsupported("cursor metadata requires a display source"));
    if (std::holds_alternative<source_kind::Simulator>(source) ||
        std::holds_alternative<source_kind::Android>(source) ||
        std::holds_alternative<source_kind::Avd>(source))
        return quarn::unexpected(Error::unsupported("cursor metadata is not available for mobile sources"));
    auto picked = platform::pick_monitor(monitors, source);
    // A source that matches no monitor falls back to the main display, with a warning only where a
    // particular display was asked for. The error returned is that of the second attempt.
    if (!picked) {
        if (const auto* d = std::get_if<source_kind::Display>(&source))
            if (auto log = logging::log())
                log->warn("display token not found for cursor; using main display token={}", d->id);
        picked = platform::pick_monitor(monitors, SourceSelection(source_kind::MainDisplay{}));
        if (!picked) return quarn::unexpected(picked.error());
    }
    return std::pair{from_monitor(*picked), picked->id};
}

// ---- Capturer ----------------------------------------------------------------------------------------

CursorCapturer::CursorCapturer(CursorSource& source, CursorDisplay display, std::uint32_t id,
                               std::shared_ptr<capture::DisplaySlot> slot, std::shared_ptr<CursorCache> cache)
    : source_(source),
      display_(std::move(display)),
      id_(id),
      slot_(std::move(slot)),
      cache_(std::move(cache)) {}

// Switches to the display that the capture side has put in the slot. Without a slot, a name or a
// usable geometry, the current display is kept.
void CursorCapturer::follow_capture() {
    if (!slot_) return;
    std::optional<std::string> name;
    {
        // Copies the name and lets go of the mutex, so the capture side isn't held up by the
        // geometry query below.
        std::lock_guard lock(slot_->mutex);
        name = slot_->id;
    }
    if (!name || equal_ignoring_case(*name, display_.token)) return;
    auto log = logging::log();
    const auto id = parse_id(*name);
    auto next = id ? source_.geometry(*id) : quarn::unexpected(std::string("bad display id"));
    if (!next) {
        if (log) log->debug("captured display not enumerable for cursor name={}", *name);
        return;
    }
    if (*next == display_) return;
    if (log)
        log->info("cursor channel follows capture target from={} to={}", describe(display_), describe(*next));
    display_ = *next;
    id_ = *id;
    // `poll` itself produces only 0 or 1 for visibility, so the 2 makes the next report differ
    // from this one: a position is sent for the new display even if its numbers are the same as
    // before.
    last_report_ = {0, 0, 0, 2, 100};
}

// Returns a shape only when it is new; `scale_` and `shape_ok_` are updated as side effects for
// the report that `poll` builds next. The first failure is logged as a warning and later ones at
// debug level, to keep a lasting fault from flooding the log.
std::optional<CursorShape> CursorCapturer::capture_shape() {
    auto raw = source_.image();
    if (!raw || raw->width == 0 || raw->height == 0) {
        const std::string why = raw ? "empty cursor image" : raw.error();
        if (auto log = logging::log()) {
            if (!warned_shape_failure_)
                log->warn("cursor shape extraction failed: {}", why);
            else
                log->debug("cursor shape extraction failed: {}", why);
        }
        warned_shape_failure_ = true;
        // Positions carry shape id 0 until an image is read successfully again.
        shape_ok_ = false;
        return std::nullopt;
    }
    auto prepared = prepare_shape(*raw);
    scale_ = prepared.scale;
    shape_ok_ = true;
    const auto hash = shape_hash(prepared.shape);
    // An unchanged image keeps its id and isn't sent again, also after a failure in between. The
    // test of `shape_id_` lets the first image through whatever `last_hash_` holds.
    if (hash == last_hash_ && shape_id_ != 0) return std::nullopt;
    last_hash_ = hash;
    // Incrementing first reserves id 0 for "no shape".
    prepared.shape.id = ++shape_id_;
    return std::move(prepared.shape);
}

PollOutcome CursorCapturer::poll(Clock::time_point now) {
    PollOutcome out;
    auto log = logging::log();
    // True on polls 1, 61, 121 and so on, about once a second at full rate.
    if (++polls_ % 60 == 1) follow_capture();
    // Logs the 1st, 10th, 20th and so on of consecutive failures. The caller gets only the error,
    // with no position or shape.
    auto fail = [&](std::string error) {
        ++errors_;
        if ((errors_ == 1 || errors_ % 10 == 0) && log)
            log->warn("cursor poll error ({}): {}", errors_, error);
        out.error = std::move(error);
        return out;
    };
    auto geometry = source_.geometry(id_);
    if (!geometry) return fail(geometry.error());
    // Geometry is read again on each poll, so a monitor that was moved or resized takes effect at
    // once; the token stays as it is.
    display_.origin_x = geometry->origin_x;
    display_.origin_y = geometry->origin_y;
    display_.pixel_width = geometry->pixel_width;
    display_.pixel_height = geometry->pixel_height;
    auto pointer = source_.pointer();
    if (!pointer) return fail(pointer.error());
    errors_ = 0;

    // X keeps no hidden-cursor state a client can read: the cursor is shown and its image read when
    // the server says it changed.
    std::optional<CursorShape> fresh;
    // Must come before the report is built, which uses the shape id, scale and `shape_ok_` set by
    // this call.
    if (source_.shape_changed()) fresh = capture_shape();

    // Makes the position relative to the display, in 64 bits so the subtraction can't overflow.
    // With origin 1920, a pointer at 2000 gives 80 and one at 100 gives -1820, which is still
    // reported but as not visible. On a width of 1920, 1919 is the last column inside.
    const std::int64_t x = static_cast<std::int64_t>(pointer->first) - display_.origin_x;
    const std::int64_t y = static_cast<std::int64_t>(pointer->second) - display_.origin_y;
    const bool inside = x >= 0 && y >= 0 && x < display_.pixel_width && y < display_.pixel_height;
    const Report report{shape_ok_ ? shape_id_ : 0,
                        static_cast<std::int32_t>(std::clamp<std::int64_t>(x, INT32_MIN, INT32_MAX)),
                        static_cast<std::int32_t>(std::clamp<std::int64_t>(y, INT32_MIN, INT32_MAX)),
                        static_cast<std::uint8_t>(inside ? 1 : 0), scale_};
    // A resting pointer sends nothing; a change of shape id or scale alone is enough for a new
    // report.
    if (!(report == last_report_)) {
        if (last_report_.visible == 2 && log)
            log->info("cursor channel first position report display={} x={} y={} visible={} shape_id={}",
                      display_.token, report.x, report.y, report.visible, report.shape_id);
        last_report_ = report;
        CursorPos pos;
        pos.shape_id = report.shape_id;
        pos.x = report.x;
        pos.y = report.y;
        pos.visible = inside;
        pos.scale = report.scale;
        pos.display_width = static_cast<std::uint16_t>(std::min<std::uint32_t>(display_.pixel_width, 65535));
        pos.display_height =
            static_cast<std::uint16_t>(std::min<std::uint32_t>(display_.pixel_height, 65535));
        out.pos = pos;
    }
    if (fresh) {
        // The cache gets the new shape at once, while the pacer may hold it back. The copy has to
        // precede the move into the pacer.
        if (cache_) {
            std::lock_guard lock(cache_->mutex);
            cache_->shape = *fresh;
        }
        pacer_.offer(std::move(*fresh));
    }
    // Asked on every poll, not just after a change, so that a shape held back earlier still goes
    // out. A position can therefore name a new shape id before the shape itself is released.
    out.shape = pacer_.take_due(now);
    if (out.pos && cache_) {
        std::lock_guard lock(cache_->mutex);
        cache_->pos = out.pos;
    }
    return out;
}

// ---- Thread ------------------------------------------------------------------------------------------

void run(const SourceSelection& source, common::server::MediaServer& transport,
         std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<CursorCache> cache,
         std::shared_ptr<capture::DisplaySlot> slot, std::uint16_t stream, const std::string& display) {
    auto log = logging::log();
    // Failures during set-up end the thread's work quietly; the stream goes on without cursor
    // updates.
    auto disabled = [&](const std::string& why) {
        if (log) log->debug("cursor channel disabled: {}", why);
    };
    auto monitors = platform::list_monitors(display);
    if (!monitors) return disabled(monitors.error().message());
    // A virtual display has one screen, whichever display the source names.
    auto resolved =
        resolve_display(display.empty() ? source : SourceSelection(source_kind::MainDisplay{}), *monitors);
    if (!resolved) return disabled(resolved.error().message());
    auto opened = platform::open_x11_cursor(display);
    if (!opened) return disabled(opened.error());
    // The capturer takes the source by reference; `opened` is declared first and so outlives it.
    CursorCapturer capturer(**opened, resolved->first, resolved->second, std::move(slot), std::move(cache));
    while (!stop->load()) {
        const auto started = Clock::now();
        auto out = capturer.poll(started);
        // The shape is pushed first, so a position from the same poll doesn't precede the shape it
        // refers to.
        if (out.shape) transport.push_stream_cursor_shape(stream, *out.shape);
        if (out.pos) transport.push_stream_cursor_pos(stream, *out.pos);
        // Counted from the start of the poll, so its duration is part of the period: after a 5 ms
        // poll about 11.7 ms remain, and after one of 20 ms the next starts immediately.
        const auto next = started + (out.error ? Clock::duration(kErrorPause) : Clock::duration(kPeriod));
        // Sleeps in pieces of at most 200 ms, so a stop request isn't kept waiting for the whole
        // error pause.
        while (!stop->load() && Clock::now() < next)
            std::this_thread::sleep_for(std::min<Clock::duration>(next - Clock::now(), 200ms));
    }
}

}  // namespace quarn::screen::server::cursor
