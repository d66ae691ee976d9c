#pragma once
// Capture of the X11 screen: the displays are RandR 1.5 monitors (one display, the root window, on a
// server without them), windows are read through a Composite-named pixmap, frames come through MIT-SHM
// when the server offers it, and DAMAGE decides when a new frame exists.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/expected.hpp"
#include "screen/server/capture/frame_source.hpp"
#include "screen/server/encoder/video_encoder.hpp"
#include "screen/server/error.hpp"
#include "screen/server/source.hpp"

struct xcb_connection_t;

namespace quarn::screen::server::platform {

struct X11Monitor {
    std::uint32_t id = 0;  // the RandR output's XID; the root window's id without RandR monitors
    std::string name;      // the output's name
    std::string uuid;      // name-based UUID of the name and the EDID
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool primary = false;
};

// RFC 4122 version 5 (SHA-1, name-based) UUID of `name` followed by the EDID bytes, lower-case with
// dashes, under a namespace of our own.
std::string monitor_uuid(const std::string& name, const std::vector<std::uint8_t>& edid);

// The monitors of an X display (empty: the one named by DISPLAY), in RandR's order; an error when it
// cannot be opened.
quarn::expected<std::vector<X11Monitor>, Error> list_monitors(const std::string& display = {});

// The catalogue rows of a monitor list: one "display:{uuid}" row each, titled "Display {id}"; the
// primary monitor (else the first) carries the primary flag.
std::vector<SourceEntry> display_rows(const std::vector<X11Monitor>& monitors);

// Which monitor a display source names: the primary one (else the first) for the main display, a
// UUID (ignoring case) or a decimal output id for `Display`, an output name for `DisplayName`.
quarn::expected<X11Monitor, Error> pick_monitor(const std::vector<X11Monitor>& monitors,
                                                const SourceSelection& source);

// One open capture of a display area or a window, on its own connection to `display` (empty: DISPLAY).
class X11Capture final : public capture::FrameSource {
public:
    static quarn::expected<std::unique_ptr<X11Capture>, Error> open(const SourceSelection& source,
                                                                    const std::string& display = {});
    ~X11Capture() override;
    X11Capture(const X11Capture&) = delete;
    X11Capture& operator=(const X11Capture&) = delete;

    // The next frame once something changed on screen (the first call always gives one), waiting at
    // most until `deadline`; nothing when nothing changed by then. Sizes are cropped to even.
    quarn::expected<std::optional<encoder::RawFrame>, Error> next(
        std::chrono::steady_clock::time_point deadline) override;
    // The captured monitor's id, as text ("" for a window).
    std::string display_id() const override { return display_id_; }

private:
    X11Capture() = default;
    quarn::expected<void, Error> pump_events(bool* changed);
    quarn::expected<encoder::RawFrame, Error> grab();
    quarn::expected<void, Error> refresh_window_pixmap();
    void release_shm();

    ::xcb_connection_t* conn_ = nullptr;
    std::uint32_t root_ = 0;
    std::uint32_t window_ = 0;  // 0 for a display capture
    std::uint32_t pixmap_ = 0;  // the window's named pixmap
    std::uint32_t damage_ = 0;
    bool damage_ok_ = false;
    bool dirty_ = true;
    std::int32_t x_ = 0, y_ = 0;
    std::uint32_t width_ = 0, height_ = 0;  // the area, before the even crop
    std::uint32_t shm_seg_ = 0;
    int shm_id_ = -1;
    std::uint8_t* shm_addr_ = nullptr;
    std::size_t shm_size_ = 0;
    // Frame buffers handed out before: one nobody holds any more is filled again, so a frame costs no
    // fresh pages (a new 4 MB buffer faults every page in).
    std::vector<std::shared_ptr<std::vector<std::uint8_t>>> buffers_;
    std::uint8_t damage_event_base_ = 0;
    std::string display_id_;
};

// The X error's text for a display that cannot be opened (empty: the one named by DISPLAY).
std::string display_open_error(const std::string& display = {});

}  // namespace quarn::screen::server::platform
