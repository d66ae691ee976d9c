#pragma once
// Other X clients for on-screen tests, each on a connection of its own: a plain window of another
// application, and a listener on the root window that sees the window-manager requests clients send.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quarn::app::widgets::testing {

class ForeignWindow {
public:
    // Maps a plain window at (x, y) of the screen and waits until it is viewable.
    ForeignWindow(int x, int y, int w, int h);
    ~ForeignWindow();
    ForeignWindow(const ForeignWindow&) = delete;
    ForeignWindow& operator=(const ForeignWindow&) = delete;
    bool ok() const;
    // Presses that reached this window.
    int presses();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The root window of the display (what a screen grab reads).
std::uint64_t root_window_id();

struct MoveResizeRequest {
    std::uint64_t window = 0;
    long root_x = 0, root_y = 0, direction = 0;
};

// A _NET_WM_STATE request: `action` 0 removes, 1 adds, 2 toggles the named state.
struct StateRequest {
    std::uint64_t window = 0;
    long action = 0;
    std::string state;  // e.g. "_NET_WM_STATE_FULLSCREEN"
};

class RootListener {
public:
    RootListener();
    ~RootListener();
    RootListener(const RootListener&) = delete;
    RootListener& operator=(const RootListener&) = delete;
    bool ok() const;
    // The _NET_WM_MOVERESIZE requests received since the last call.
    std::vector<MoveResizeRequest> move_resize_requests();
    // The _NET_WM_STATE requests received since the last call.
    std::vector<StateRequest> state_requests();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A small window manager for the tests that need one: it maps the windows that ask to be mapped and
// gives each the focus, focuses a window on a _NET_ACTIVE_WINDOW request, grants configure requests,
// and announces itself on the root window. Runs on a thread with its own connection while it lives.
class StandInWindowManager {
public:
    StandInWindowManager();
    ~StandInWindowManager();
    StandInWindowManager(const StandInWindowManager&) = delete;
    StandInWindowManager& operator=(const StandInWindowManager&) = delete;
    // False when the display could not be opened or another window manager runs.
    bool ok() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quarn::app::widgets::testing
