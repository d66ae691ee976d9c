#pragma once
// Virtual displays for hosts without a usable X display: a private Xvfb sized to the viewer's screen,
// its display number read through -displayfd, kept running by a watchdog that starts it again when it
// dies. It is a separate, empty X screen. The children are started by one thread that lives as long as
// the process, so that their parent-death signal follows the screen server itself. The module also
// holds the viewer's reported display resolution and the one the last virtual display was built from.

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/expected.hpp"
#include "screen/server/error.hpp"

namespace quarn::screen::server::platform::virtual_display {

// A viewer's screen: size and scale in hundredths (0 when unknown).
struct ClientDisplay {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint16_t scale = 0;
    bool operator==(const ClientDisplay&) const = default;
};

// Stores the record when both sides exceed 1, else clears it.
void set_client_display(std::uint32_t width, std::uint32_t height, std::uint16_t scale);
std::optional<ClientDisplay> client_display();
std::optional<ClientDisplay> applied_client();
void set_applied_client(std::optional<ClientDisplay> client);

// `w` × `h` scaled down (never up) to fit `max_w` × `max_h`, each side even and at least 2; none when
// a side is below 2.
std::optional<std::pair<std::uint32_t, std::uint32_t>> fit_within(std::uint32_t w, std::uint32_t h,
                                                                  std::uint32_t max_w, std::uint32_t max_h);

// The size a new virtual display gets, and the client record it was built from.
struct SizePlan {
    std::uint32_t points_width = 0, points_height = 0;
    bool hidpi = false;
    std::optional<ClientDisplay> applied;
    bool capped = false;    // the main display did not fit within half the maximum
    bool headless = false;  // no main display: half the maximum
};
// From the viewer's reported screen when it fits within `max` pixels (HiDPI at scale 0 or from 142);
// else the main display's size in points fitted within half of `max`, or half of `max` without one,
// at HiDPI. An error for zero points.
quarn::expected<SizePlan, Error> plan_size(
    std::optional<ClientDisplay> client, std::pair<std::uint32_t, std::uint32_t> max,
    std::optional<std::pair<std::uint32_t, std::uint32_t>> main_points);

// The scale of one of this process's virtual displays, by its X display name (":N"); none for any other.
std::optional<double> scale_of(const std::string& display);
// The X display names of this process's virtual displays, oldest first.
std::vector<std::string> own_displays();

// One mode check of the watchdog: the display's CRTC is set back to the mode of the configured pixel size
// when it left it; a display whose mode list lost that size must be started again.
enum class ModeCheck { Unchanged, Reselected, Failed, Vanished };
ModeCheck enforce_mode(const std::string& display, std::uint32_t pixel_width, std::uint32_t pixel_height);

class VirtualDisplay {
public:
    // Starts `program` (Xvfb) at the pixel size: twice the points with HiDPI, which also gets 192 dpi.
    static quarn::expected<std::unique_ptr<VirtualDisplay>, Error> create(std::uint32_t points_width,
                                                                          std::uint32_t points_height,
                                                                          bool hidpi,
                                                                          std::string program = "Xvfb");
    ~VirtualDisplay();
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;

    // The X display name; a restart after the server died may change it.
    std::string display() const;
    pid_t pid() const;
    std::uint32_t pixel_width() const { return points_width_ * (hidpi_ ? 2 : 1); }
    std::uint32_t pixel_height() const { return points_height_ * (hidpi_ ? 2 : 1); }
    bool hidpi() const { return hidpi_; }

private:
    VirtualDisplay() = default;
    void watch();
    void keep_mode(const std::string& display, pid_t pid);

    std::string program_;
    std::uint32_t points_width_ = 0;
    std::uint32_t points_height_ = 0;
    bool hidpi_ = false;
    mutable std::mutex mutex_;
    std::condition_variable stop_cv_;
    bool stop_ = false;
    pid_t pid_ = 0;
    std::string display_;
    std::thread watchdog_;
};

}  // namespace quarn::screen::server::platform::virtual_display
