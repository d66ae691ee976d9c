#include "app/ui/screen_viewer/mapping.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "app/app_state/global.hpp"
#include "ui/utf8.hpp"

namespace quarn::app::ui::debug::remote {

namespace input = quarn::screen::common::input;
using quarn::screen::common::TouchAction;

Rect fit_rect(Rect area, std::uint32_t frame_w, std::uint32_t frame_h) {
    if (frame_w == 0 || frame_h == 0 || area.w < 1 || area.h < 1) return {};
    const double s = std::min(double(area.w) / frame_w, double(area.h) / frame_h);
    const auto w = static_cast<std::int32_t>(s * frame_w);
    const auto h = static_cast<std::int32_t>(s * frame_h);
    return {area.x + (area.w - w) / 2, area.y + (area.h - h) / 2, w, h};
}

std::pair<std::uint32_t, std::uint32_t> to_frame_coords(std::int32_t x, std::int32_t y, Rect video,
                                                        std::uint32_t frame_w, std::uint32_t frame_h) {
    if (video.w < 1 || video.h < 1 || frame_w == 0 || frame_h == 0) return {0, 0};
    auto axis = [](std::int32_t p, std::int32_t origin, std::int32_t size, std::uint32_t frame) {
        const double v = std::trunc(double(frame) * (double(p) - origin) / size);
        return static_cast<std::uint32_t>(std::clamp(v, 0.0, double(frame - 1)));
    };
    return {axis(x, video.x, video.w, frame_w), axis(y, video.y, video.h, frame_h)};
}

std::pair<std::uint16_t, std::uint16_t> to_normalized_coords(std::int32_t x, std::int32_t y, Rect video) {
    auto axis = [](std::int32_t p, std::int32_t origin, std::int32_t size) -> std::uint16_t {
        if (size <= 0) return 0;
        const double v = std::clamp(double(p) - origin, 0.0, double(size));
        return static_cast<std::uint16_t>(std::min(std::round(v / size * 32767.0), 65535.0));
    };
    return {axis(x, video.x, video.w), axis(y, video.y, video.h)};
}

bool MouseThrottle::allow(Clock::time_point now) {
    if (last && now - *last < std::chrono::milliseconds(16)) return false;
    last = now;
    return true;
}

std::optional<InputEvent> TouchState::drag(std::int32_t x, std::int32_t y, Rect video) const {
    if (!touching) return std::nullopt;
    const auto [nx, ny] = to_normalized_coords(x, y, video);
    return InputEvent{input::Touch{TouchAction::Move, id, nx, ny}};
}

std::optional<char32_t> unshift_symbol(char32_t c) {
    static constexpr std::pair<char32_t, char32_t> kTable[] = {
        {U'!', U'1'}, {U'@', U'2'}, {U'#', U'3'}, {U'$', U'4'}, {U'%', U'5'},  {U'^', U'6'}, {U'&', U'7'},
        {U'*', U'8'}, {U'(', U'9'}, {U')', U'0'}, {U'_', U'-'}, {U'+', U'='},  {U':', U';'}, {U'<', U','},
        {U'>', U'.'}, {U'?', U'/'}, {U'{', U'['}, {U'}', U']'}, {U'|', U'\\'}, {U'~', U'`'}, {U'"', U'\''},
    };
    for (const auto& [in, out] : kTable)
        if (in == c) return out;
    return std::nullopt;
}

namespace {

// Text that a press may send as typed characters: no control characters and none of the function-key
// characters some platforms put into key events.
bool typeable(std::string_view text) {
    if (text.empty()) return false;
    for (const char32_t c : quarn::ui::decode_utf8(text)) {
        if (c <= 0x1F || (c >= 0x7F && c <= 0x9F) || (c >= 0xF700 && c <= 0xF8FF)) return false;
    }
    return true;
}

}  // namespace

std::vector<InputEvent> key_input_events(const quarn::ui::KeyEvent& key, bool pressed) {
    // Shift only chooses the character typed ("H", "!"): the text carries it. Other modifiers make a
    // shortcut, which goes as the key.
    const bool only_shift = (key.modifiers.bits & ~quarn::ui::Modifiers::kShift) == 0;
    if (pressed && only_shift && typeable(key.text)) return {InputEvent{input::Text{key.text}}};
    quarn::ui::KeyCode code = key.key;
    if (code.key == quarn::ui::Key::Char)
        if (auto base = unshift_symbol(static_cast<char32_t>(code.payload)))
            code = quarn::ui::KeyCode::character(*base);
    const auto usage = code.to_hid();
    if (!usage) return {};
    return {InputEvent{input::KeyHid{*usage, pressed}}};
}

std::optional<Rect> paint_screen_frame(quarn::ui::DrawContext& dc, Rect area,
                                       const app_state::screen::ScreenDrawState& state) {
    auto draw_cpu = [&](const app_state::screen::LatestFrame& f) {
        const Rect r = fit_rect(area, f.width, f.height);
        dc.draw_image_shared(f.pixels, static_cast<std::int32_t>(f.width),
                             static_cast<std::int32_t>(f.height), r.x, r.y, r.w, r.h);
        return r;
    };
    if (!state.gpu_frame) {
        if (!state.frame) return std::nullopt;
        return draw_cpu(*state.frame);
    }
    if (!state.nv12_available && state.frame) draw_cpu(*state.frame);
    const auto& gpu = *state.gpu_frame;
    const Rect r = fit_rect(area, gpu.width, gpu.height);
    if (dc.is_recording()) dc.draw_nv12_frame(r, gpu.key);
    if (dc.cursor_overlay)
        dc.maybe_draw_cursor_overlay(r.x, r.y, r.w, r.h, static_cast<std::int32_t>(gpu.width),
                                     static_cast<std::int32_t>(gpu.height));
    return r;
}

std::optional<Rect> paint_screen_frame(quarn::ui::DrawContext& dc, Rect area, const std::string& source) {
    return paint_screen_frame(dc, area, app_state::global::model().screen_draw_state(source));
}

}  // namespace quarn::app::ui::debug::remote
