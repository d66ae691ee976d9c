#pragma once
// The system-wide screenshot hot key (Super+Shift+A, acting on release) through a key grab on the
// root window, and the desktop snapshot records the region screenshot captures into.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

struct SDL_Window;

namespace quarn::ui::platform {

using HotkeyCallback = std::function<void()>;

// Owns one registration; dropping it releases the grab (when no other registration needs it) and the
// callback.
class ScreenshotHotkey {
public:
    explicit ScreenshotHotkey(std::uint32_t id) : id_(id) {}
    ~ScreenshotHotkey();
    ScreenshotHotkey(ScreenshotHotkey&& o) noexcept : id_(std::exchange(o.id_, 0)) {}
    ScreenshotHotkey& operator=(ScreenshotHotkey&&) = delete;
    ScreenshotHotkey(const ScreenshotHotkey&) = delete;
    std::uint32_t id() const { return id_; }

private:
    std::uint32_t id_;
};

// Registers the hot key; none when the window system refuses the grab (another client holds it).
std::optional<ScreenshotHotkey> register_capture_hotkey(HotkeyCallback callback);
// Runs the callback of one registration as a release of the chord does (0 when it is gone).
int handle_hotkey(std::uint32_t id);
// Number of callbacks registered, for tests.
std::size_t hotkey_callback_count();

// Notes the window that has the keyboard focus, before an overlay is shown (showing it takes the
// focus); release_keyboard hands the focus back to that window, or lets it follow the pointer when the
// window is gone.
void note_keyboard_focus();
// Every key goes to `window` (a shown overlay) until released; false when the window system refuses.
bool grab_keyboard(SDL_Window* window);
void release_keyboard();

struct DisplaySnapshot {
    std::shared_ptr<const std::vector<std::uint8_t>> image;  // 4 bytes a pixel, rows top to bottom
    std::int32_t x = 0, y = 0;                               // top-left in global screen points
    std::int32_t width = 0, height = 0;                      // points
    float scale = 1.0f;                                      // pixels per point
    std::uint32_t pixel_width = 0, pixel_height = 0;
};

struct DesktopSnapshot {
    std::vector<DisplaySnapshot> displays;
};

}  // namespace quarn::ui::platform
