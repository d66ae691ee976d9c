/*
 * Answers, for one X server, where the pointer is, what the cursor looks like and where a monitor
 * lies. open_x11_cursor connects, finds the root window, subscribes to XFixes cursor notifications
 * and hands the connection to X11Cursor, which closes it. shape_changed drains the event queue and
 * reports a change once, so a caller asks it first and then reads image. geometry goes through
 * list_monitors instead and keeps its list for a second. The calls share cached state without a
 * lock, so they must not overlap.
 */
#include "screen/server/platform/x11_cursor.hpp"

#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <chrono>
#include <cstdlib>
#include <vector>

#include "screen/server/platform/x11_capture.hpp"

namespace quarn::screen::server::platform {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Monitors are listed again at most this often.
constexpr auto kGeometryAge = 1s;

class X11Cursor final : public cursor::CursorSource {
public:
    // Takes over the connection. The server assigns extension event numbers at run time, so the
    // notify code is base plus offset: a base of 87 and an offset of 1 give 88.
    X11Cursor(xcb_connection_t* c, xcb_window_t root, std::uint8_t event_base, std::string display)
        : c_(c),
          root_(root),
          notify_(static_cast<std::uint8_t>(event_base + XCB_XFIXES_CURSOR_NOTIFY)),
          display_(std::move(display)) {}
    ~X11Cursor() override { xcb_disconnect(c_); }

    quarn::expected<cursor::CursorDisplay, std::string> geometry(std::uint32_t display_id) override {
        const auto now = Clock::now();
        // A failed listing leaves the old list and its time untouched, so the next call tries
        // again.
        if (!listed_at_ || now - *listed_at_ >= kGeometryAge) {
            auto listed = list_monitors(display_);
            if (!listed) return quarn::unexpected(listed.error().message());
            monitors_ = std::move(*listed);
            listed_at_ = now;
        }
        for (const auto& m : monitors_)
            if (m.id == display_id)
                return cursor::CursorDisplay{std::to_string(m.id), m.x, m.y, m.width, m.height};
        return quarn::unexpected("display " + std::to_string(display_id) + " is not among the X monitors");
    }

    quarn::expected<std::pair<std::int32_t, std::int32_t>, std::string> pointer() override {
        auto* r = xcb_query_pointer_reply(c_, xcb_query_pointer(c_, root_), nullptr);
        if (!r) return quarn::unexpected(std::string("the pointer could not be read from the X server"));
        std::pair<std::int32_t, std::int32_t> at{r->root_x, r->root_y};
        std::free(r);
        return at;
    }

    bool shape_changed() override {
        while (auto* e = xcb_poll_for_event(c_)) {
            // The top bit marks an event that came through SendEvent and is masked off: 0xd8
            // compares as 0x58.
            if ((e->response_type & 0x7f) == notify_) changed_ = true;
            std::free(e);
        }
        // Several notifications collapse into one true. changed_ starts out true, so the first
        // call already tells the caller to read the image.
        const bool out = changed_;
        changed_ = false;
        return out;
    }

    quarn::expected<cursor::RawCursor, std::string> image() override {
        int code = 0;
        auto* r = read_image(code);
        if (!r && code == kBadAccess) r = read_image_of_departed_owner(code);
        if (!r) return quarn::unexpected("XFixesGetCursorImage failed (X error " + std::to_string(code) + ")");
        cursor::RawCursor raw;
        raw.width = r->width;
        raw.height = r->height;
        raw.hot_x = r->xhot;
        raw.hot_y = r->yhot;
        const auto* px = xcb_xfixes_get_cursor_image_cursor_image(r);
        const auto n = static_cast<std::size_t>(xcb_xfixes_get_cursor_image_cursor_image_length(r));
        // The copy is bounded by both the reply's length and the stated size, at most 576 pixels
        // for a 24 by 24 cursor. px points into the reply, so the free comes after.
        raw.argb.assign(px, px + std::min<std::size_t>(n, std::size_t{raw.width} * raw.height));
        std::free(r);
        return raw;
    }

private:
    static constexpr int kBadAccess = 10;
    // Connections opened at most to reach a departed owner's client slot.
    static constexpr int kMaxSlotFillers = 32;

    xcb_xfixes_get_cursor_image_reply_t* read_image(int& code) {
        xcb_generic_error_t* error = nullptr;
        auto* r = xcb_xfixes_get_cursor_image_reply(c_, xcb_xfixes_get_cursor_image(c_), &error);
        // 0 on success, the X error code on a refusal, -1 when neither came, as on a broken
        // connection.
        code = r ? 0 : error ? error->error_code : -1;
        std::free(error);
        return r;
    }

    // The X server's SECURITY extension refuses access to a resource whose creating client has
    // disconnected, and the sprite keeps such a cursor: `xsetroot -cursor_name` defines one on the
    // root, frees it and exits. The refusal lasts while the owner's client slot is empty; a new
    // connection takes the lowest free slot, so connections opened one at a time reach the owner's
    // slot, and the image reads while they are open.
    xcb_xfixes_get_cursor_image_reply_t* read_image_of_departed_owner(int& code) {
        std::vector<xcb_connection_t*> fillers;
        xcb_xfixes_get_cursor_image_reply_t* r = nullptr;
        // An error other than BadAccess ends the loop, since more connections would not cure it.
        // code keeps the last result for image's message.
        while (!r && code == kBadAccess && fillers.size() < kMaxSlotFillers) {
            auto* f = xcb_connect(display_.empty() ? nullptr : display_.c_str(), nullptr);
            if (xcb_connection_has_error(f)) {
                xcb_disconnect(f);
                break;
            }
            // Each filler stays open: closed at once, its slot would go to the next one and the
            // search would not advance.
            fillers.push_back(f);
            r = read_image(code);
        }
        for (auto* f : fillers)
            xcb_disconnect(f);
        return r;
    }

    xcb_connection_t* c_;
    xcb_window_t root_;
    std::uint8_t notify_;
    std::string display_;
    bool changed_ = true;
    std::vector<X11Monitor> monitors_;
    std::optional<Clock::time_point> listed_at_;
};

}  // namespace

quarn::expected<std::unique_ptr<cursor::CursorSource>, std::string> open_x11_cursor(
    const std::string& display) {
    int number = 0;
    xcb_connection_t* c = xcb_connect(display.empty() ? nullptr : display.c_str(), &number);
    if (!c || xcb_connection_has_error(c)) {
        if (c) xcb_disconnect(c);
        return quarn::unexpected(display_open_error(display));
    }
    auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < number && it.rem; ++i)
        xcb_screen_next(&it);
    const auto* ext = xcb_get_extension_data(c, &xcb_xfixes_id);
    if (!it.rem || !ext || !ext->present) {
        xcb_disconnect(c);
        return quarn::unexpected(std::string("the X server has no XFIXES extension"));
    }
    // XFixes wants the version negotiated before its other requests; the reply itself is not used.
    std::free(xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 4, 0), nullptr));
    const xcb_window_t root = it.data->root;
    xcb_xfixes_select_cursor_input(c, root, XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR);
    // Polling for events does not flush, so without this the subscription could sit in the output
    // buffer.
    xcb_flush(c);
    return std::unique_ptr<cursor::CursorSource>(new X11Cursor(c, root, ext->first_event, display));
}

}  // namespace quarn::screen::server::platform
