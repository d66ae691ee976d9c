/*
 * Turns pointer, key and text requests into XTest events for one X server. open_x11_input_on
 * connects, checks for XTEST and gives the connection to X11Input, whose methods queue fake events
 * and flush them. type_text first reads the keyboard mapping, then type_char finds a key of the
 * layout or a spare keycode remapped to the character. Taken spares stay in remapped_ and
 * remapped_codes_ until restore clears them, from idle, from the destructor or when the spares run
 * out, so the owner must call idle regularly. There is no lock, so calls must not overlap.
 */
#include "screen/server/platform/x11_input.hpp"

#include <spdlog/spdlog.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "screen/server/input/keys.hpp"
#include "screen/server/logging.hpp"
#include "screen/server/platform/x11_capture.hpp"

namespace quarn::screen::server::platform {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using input::Result;

constexpr std::uint32_t kShiftL = 0xffe1;
// X keycodes are evdev codes plus 8, so left Shift is 42 + 8 = 50, Tab 23 and Return 36.
constexpr std::uint8_t kEvdevShiftL = 42 + 8;
constexpr std::uint8_t kTabKeycode = 15 + 8;
constexpr std::uint8_t kReturnKeycode = 28 + 8;
// How long remapped keycodes stay after the last typed text, so that clients read the events
// against the mapping they were typed under. A client reads the mapping when it handles the
// MappingNotify, not when the mapping changed: one that runs behind on a busy host must still find the
// spare keycodes mapped.
constexpr auto kRestoreAfter = 2s;

// Motion requests carry 16-bit coordinates: 40000 becomes 32767 here, where a plain cast would
// wrap to -25536.
std::int16_t clamp16(std::int64_t v) {
    return static_cast<std::int16_t>(std::clamp<std::int64_t>(v, std::numeric_limits<std::int16_t>::min(),
                                                              std::numeric_limits<std::int16_t>::max()));
}

// UTF-8 to code points; an invalid sequence ends the text.
std::vector<char32_t> code_points(const std::string& text) {
    std::vector<char32_t> out;
    for (std::size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        // The leading bits of the first byte give the length; 0 marks a byte that cannot lead,
        // such as a stray continuation byte. That, or a sequence cut off at the end, stops the
        // loop and keeps what was decoded so far.
        int n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > text.size()) break;
        // The shifted mask leaves the payload bits of the lead byte, five of them for n = 2. For
        // the bytes 0xc3 0xa9: 0xc3 & 0x1f = 3, then 3 << 6 | 0x29 = 0xe9, which is é.
        char32_t c = n == 1 ? b : b & (0x7f >> n);
        for (int k = 1; k < n; ++k)
            c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3f);
        out.push_back(c);
        i += static_cast<std::size_t>(n);
    }
    return out;
}

class X11Input final : public input::Backend {
public:
    // Takes over the connection. The size and keycode range come from its setup data and serve as
    // bounds in move_by and key.
    X11Input(xcb_connection_t* c, xcb_screen_t* screen) : c_(c), root_(screen->root) {
        width_ = screen->width_in_pixels;
        height_ = screen->height_in_pixels;
        const auto* setup = xcb_get_setup(c);
        min_ = setup->min_keycode;
        max_ = setup->max_keycode;
    }
    ~X11Input() override {
        // A keyboard mapping belongs to the server and outlives this client, so the spares have to
        // be emptied before disconnecting.
        restore();
        // A round trip, so that the last releases are processed before the connection goes.
        std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
        xcb_disconnect(c_);
    }

    Result move_to(std::int32_t x, std::int32_t y) override {
        xcb_test_fake_input(c_, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root_, clamp16(x), clamp16(y), 0);
        return flush();
    }

    Result move_by(std::int32_t dx, std::int32_t dy) override {
        // The step starts from the server's own pointer position, at the price of a round trip.
        // The sum is taken in 64 bits, so it cannot overflow before the clamp: at x = 1900 on a
        // width of 1920, dx = 50 ends at 1919.
        auto* reply = xcb_query_pointer_reply(c_, xcb_query_pointer(c_, root_), nullptr);
        if (!reply) return lost();
        const std::int64_t x = reply->root_x, y = reply->root_y;
        std::free(reply);
        return move_to(static_cast<std::int32_t>(std::clamp<std::int64_t>(x + dx, 0, width_ - 1)),
                       static_cast<std::int32_t>(std::clamp<std::int64_t>(y + dy, 0, height_ - 1)));
    }

    Result button(common::MouseButton b, bool pressed) override {
        const std::uint8_t detail = b == common::MouseButton::Right    ? 3
                                    : b == common::MouseButton::Middle ? 2
                                                                       : 1;
        xcb_test_fake_input(c_, pressed ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, detail, XCB_CURRENT_TIME,
                            XCB_NONE, 0, 0, 0);
        return flush();
    }

    Result scroll(std::int16_t dx, std::int16_t dy) override {
        // One wheel step is a press and release of a button. dy = -3 gives three clicks of button
        // 5, dx = 2 gives two clicks of button 7.
        auto clicks = [&](std::uint8_t button, int count) {
            for (int i = 0; i < count; ++i) {
                xcb_test_fake_input(c_, XCB_BUTTON_PRESS, button, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
                xcb_test_fake_input(c_, XCB_BUTTON_RELEASE, button, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
            }
        };
        if (dy != 0) clicks(dy > 0 ? 4 : 5, std::abs(dy));
        if (dx != 0) clicks(dx > 0 ? 7 : 6, std::abs(dx));
        return flush();
    }

    Result key(std::uint32_t usage, bool pressed) override {
        const auto code = input::hid_to_x_keycode(usage);
        // The server would refuse a keycode outside its range with an error that flush does not
        // see, so it is turned down here with a message.
        if (!code || *code < min_ || *code > max_)
            return quarn::unexpected("no X keycode for " + input::hid_text(usage));
        return press(*code, pressed);
    }

    Result type_text(const std::string& text) override {
        // Read anew for each text, since the layout may have been switched; type_char and
        // free_spare work on this copy.
        if (auto read = read_mapping(); !read) return read;
        for (const char32_t c : code_points(text)) {
            Result r;
            if (c == U'\t')
                r = tap(kTabKeycode, false);
            else if (c == U'\n' || c == U'\r')
                r = tap(kReturnKeycode, false);
            else if (c < 0x20 || c == 0x7f || (c >= 0x80 && c < 0xa0))
                continue;  // control characters have no key to type
            else
                r = type_char(c);
            if (!r) return r;
        }
        last_text_ = Clock::now();
        return flush();
    }

    std::pair<std::uint32_t, std::uint32_t> screen_size() override { return {width_, height_}; }

    void wake() override {
        xcb_force_screen_saver(c_, XCB_SCREEN_SAVER_RESET);
        xcb_flush(c_);
    }

    void idle() override {
        // Nothing here uses the events, but the server sends MappingNotify to each client, and
        // unread ones would pile up in memory.
        while (auto* e = xcb_poll_for_event(c_))
            std::free(e);
        if (!remapped_.empty() && last_text_ && Clock::now() - *last_text_ >= kRestoreAfter) restore();
    }

private:
    Result flush() {
        // Success means that the requests went out, not that the server carried them out: an error
        // for a single request arrives as an event, which idle discards.
        if (xcb_flush(c_) <= 0 || xcb_connection_has_error(c_)) return lost();
        return {};
    }
    static Result lost() { return quarn::unexpected(std::string("the X server connection was lost")); }

    Result press(std::uint8_t code, bool pressed) {
        xcb_test_fake_input(c_, pressed ? XCB_KEY_PRESS : XCB_KEY_RELEASE, code, XCB_CURRENT_TIME, XCB_NONE,
                            0, 0, 0);
        return flush();
    }

    Result tap(std::uint8_t code, bool shifted) {
        if (shifted) xcb_test_fake_input(c_, XCB_KEY_PRESS, shift_, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        xcb_test_fake_input(c_, XCB_KEY_PRESS, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        xcb_test_fake_input(c_, XCB_KEY_RELEASE, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        if (shifted) xcb_test_fake_input(c_, XCB_KEY_RELEASE, shift_, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        return flush();
    }

    std::uint32_t sym(std::uint8_t code, int column) const {
        // Rows of per_ keysyms lie end to end from min_: with min_ 8 and per_ 7, keycode 38 column
        // 1 is at (38 - 8) * 7 + 1 = 211. read_mapping must have run, and column must be below
        // per_.
        return syms_[static_cast<std::size_t>(code - min_) * per_ + static_cast<std::size_t>(column)];
    }

    // The keyboard mapping as it is now; a changed layout is logged once.
    Result read_mapping() {
        const auto count = static_cast<std::uint8_t>(max_ - min_ + 1);
        auto* reply = xcb_get_keyboard_mapping_reply(c_, xcb_get_keyboard_mapping(c_, min_, count), nullptr);
        if (!reply) return lost();
        per_ = reply->keysyms_per_keycode;
        const auto* k = xcb_get_keyboard_mapping_keysyms(reply);
        syms_.assign(k, k + xcb_get_keyboard_mapping_keysyms_length(reply));
        std::free(reply);
        std::size_t layout = 0;
        shift_ = kEvdevShiftL;
        for (int code = min_; code <= max_; ++code) {
            const auto c8 = static_cast<std::uint8_t>(code);
            if (remapped_codes_.contains(c8)) continue;
            for (int col = 0; col < per_; ++col)
                layout = layout * 1000003u ^ sym(c8, col);
            if (sym(c8, 0) == kShiftL) shift_ = c8;
        }
        if (layout_ && *layout_ != layout)
            if (auto l = logging::log()) l->info("host keyboard layout changed");
        layout_ = layout;
        return {};
    }

    Result type_char(char32_t c) {
        for (int code = min_; code <= max_; ++code) {
            const auto c8 = static_cast<std::uint8_t>(code);
            if (remapped_codes_.contains(c8)) continue;
            // Columns 0 and 1 are the plain and shifted symbols, the ones tap can reach; further
            // columns need other modifiers. Where keycode 38 holds a and A, the letter A becomes
            // tap(38, true). The lowest matching keycode wins.
            for (int col = 0; col < std::min(per_, 2); ++col)
                if (sym(c8, col) != 0 && xkb_keysym_to_utf32(sym(c8, col)) == static_cast<std::uint32_t>(c))
                    return tap(c8, col == 1);
        }
        const auto ks = keysym_of(c);
        auto it = remapped_.find(ks);
        if (it == remapped_.end()) {
            auto spare = free_spare();
            if (!spare) {
                restore();
                spare = free_spare();
                if (!spare) return quarn::unexpected(std::string("no spare keycode to type with"));
            }
            std::vector<xcb_keysym_t> row(static_cast<std::size_t>(per_), 0);
            row[0] = ks;
            // The same keysym in the shifted column types the same character while Shift is held.
            if (per_ > 1) row[1] = ks;
            xcb_change_keyboard_mapping(c_, 1, *spare, per_, row.data());
            // The reply to this throwaway request comes after the server has processed the mapping
            // change, so the key events follow a mapping already in place.
            std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
            it = remapped_.emplace(ks, *spare).first;
            remapped_codes_.insert(*spare);
        }
        return tap(it->second, false);
    }

    // A keycode with no keysyms that this backend has not taken.
    std::optional<std::uint8_t> free_spare() const {
        for (int code = max_; code >= min_; --code) {
            const auto c8 = static_cast<std::uint8_t>(code);
            // syms_ is not updated when a spare is taken, so without this check a keycode taken
            // since the last read would still look empty and be handed out twice.
            if (remapped_codes_.contains(c8)) continue;
            bool empty = true;
            for (int col = 0; col < per_ && empty; ++col)
                empty = sym(c8, col) == 0;
            if (empty) return c8;
        }
        return std::nullopt;
    }

    // Sets the remapped keycodes back to no keysyms.
    void restore() {
        if (remapped_codes_.empty()) return;
        std::vector<xcb_keysym_t> row(static_cast<std::size_t>(std::max(per_, 1)), 0);
        for (const auto code : remapped_codes_)
            xcb_change_keyboard_mapping(c_, 1, code, static_cast<std::uint8_t>(row.size()), row.data());
        std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
        remapped_.clear();
        remapped_codes_.clear();
    }

    xcb_connection_t* c_;
    xcb_window_t root_;
    std::uint32_t width_ = 0, height_ = 0;
    std::uint8_t min_ = 8, max_ = 255;
    int per_ = 0;
    std::vector<xcb_keysym_t> syms_;
    std::uint8_t shift_ = kEvdevShiftL;
    std::map<std::uint32_t, std::uint8_t> remapped_;  // keysym → spare keycode
    std::set<std::uint8_t> remapped_codes_;
    std::optional<Clock::time_point> last_text_;
    std::optional<std::size_t> layout_;
};

}  // namespace

std::uint32_t keysym_of(char32_t c) {
    const auto ks = xkb_utf32_to_keysym(static_cast<std::uint32_t>(c));
    // 0 means that xkbcommon has no keysym for the character. The Unicode form sets bit 24 over
    // the code point, so U+1F600 is 0x0101f600.
    return ks != 0 ? ks : 0x01000000u | static_cast<std::uint32_t>(c);
}

quarn::expected<std::unique_ptr<input::Backend>, std::string> open_x11_input() {
    return open_x11_input_on({});
}

quarn::expected<std::unique_ptr<input::Backend>, std::string> open_x11_input_on(const std::string& display) {
    int screen_number = 0;
    xcb_connection_t* c = xcb_connect(display.empty() ? nullptr : display.c_str(), &screen_number);
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        return quarn::unexpected(display_open_error(display));
    }
    const auto* ext = xcb_get_extension_data(c, &xcb_test_id);
    if (!ext || !ext->present) {
        xcb_disconnect(c);
        return quarn::unexpected(std::string("the X server has no XTEST extension"));
    }
    // The number after the dot in the display name picks the screen: for :0.1 the loop steps once.
    auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screen_number && it.rem; ++i)
        xcb_screen_next(&it);
    return std::unique_ptr<input::Backend>(std::make_unique<X11Input>(c, it.data));
}

}  // namespace quarn::screen::server::platform
