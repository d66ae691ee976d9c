#pragma once
// Test support: a private Xvfb server per test process, started with -displayfd on a free display,
// and helpers that drive real input tools against it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/test_deadline.hpp"

namespace quarn::ui::platform::testing {

// Starts Xvfb once per process and points DISPLAY at it. Returns an error text when Xvfb cannot run
// here (the tests then skip with that reason).
std::optional<std::string> ensure_xvfb();

// Gives the keyboard focus back to the window under the pointer. There is no window manager: the focus
// that a test put on one of its windows becomes None when that window is destroyed, and then no key
// reaches any window or key grab of the tests that follow.
void reset_input_focus();

// Runs a program with arguments, returning its exit status and standard output. `pump` is called
// while waiting, so the UI thread keeps serving X requests (clipboard, drag) the program makes.
struct RunResult {
    int status = -1;
    std::string out;
};
RunResult run_program(const std::vector<std::string>& argv, const std::function<void()>& pump,
                      std::chrono::milliseconds timeout = ::quarn::test::kDeadline,
                      const std::string& stdin_text = "");

// Starts a program in the background; returns its process id.
int spawn_program(const std::vector<std::string>& argv, const std::string& stdin_text = "");
// Waits for a background program while pumping; true when it exited in time.
bool wait_program(int pid, const std::function<void()>& pump, std::chrono::milliseconds timeout);

// Pumps until `done` is true or the time is up; returns `done()`.
bool pump_until(const std::function<bool()>& done, const std::function<void()>& pump,
                std::chrono::milliseconds timeout = ::quarn::test::kDeadline);

// Reads a window's pixels from the X server (what is on screen), as RGBA rows.
struct Image {
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgba;
    const std::uint8_t* at(int x, int y) const {
        return &rgba[(static_cast<std::size_t>(y) * width + x) * 4];
    }
};
std::optional<Image> grab_window(std::uint64_t xid);

// PNG files through cairo.
std::optional<Image> read_png(const std::string& path);
bool write_png(const std::string& path, const Image& image);

// Pixels whose largest channel difference exceeds `channel_tolerance`.
std::size_t differing_pixels(const Image& a, const Image& b, int channel_tolerance);

}  // namespace quarn::ui::platform::testing
