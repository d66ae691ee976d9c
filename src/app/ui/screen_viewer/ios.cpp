/*
 * Shows a simulator as a phone picture with touch input, and turns the toolbar's buttons into
 * stream input or app requests. Booting, stopping and copying go out as requests, while home and
 * rotate go straight to the stream. The stream's picture size flows back on each paint and sets
 * the frame's orientation, which the toolbar never changes itself. A device without a stream gets
 * a drawn home screen instead.
 */
#include "app/ui/screen_viewer/ios.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>

namespace quarn::app::ui::debug::remote::ios {

namespace input = quarn::screen::common::input;
namespace um = app_state::ui_message;

namespace {

std::int32_t round_i(float v) {
    // Halves round away from zero, so 2.5 becomes 3 and -2.5 becomes -3.
    return static_cast<std::int32_t>(std::round(v));
}

std::string lower(std::string s) {
    for (auto& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

constexpr std::string_view kPhoneIcon =
    R"(<svg viewBox="0 0 16 16"><rect x="4.5" y="1.5" width="7" height="13" rx="1.5" fill="none" stroke="currentColor" stroke-width="1.3"/><path d="M7 12.5h2" stroke="currentColor" stroke-width="1.3" stroke-linecap="round"/></svg>)";
constexpr std::string_view kHomeIcon =
    R"(<svg viewBox="0 0 16 16"><circle cx="8" cy="8" r="5.5" fill="none" stroke="currentColor" stroke-width="1.4"/></svg>)";
constexpr std::string_view kRotateIcon =
    R"(<svg viewBox="0 0 16 16"><path d="M13 8a5 5 0 1 1-1.5-3.6M13 2.5v3h-3" fill="none" stroke="currentColor" stroke-width="1.4" stroke-linecap="round" stroke-linejoin="round"/></svg>)";
constexpr std::string_view kPowerIcon =
    R"(<svg viewBox="0 0 16 16"><path d="M8 2v6M4.8 4.2a5 5 0 1 0 6.4 0" fill="none" stroke="currentColor" stroke-width="1.4" stroke-linecap="round"/></svg>)";
constexpr std::string_view kCopyIcon =
    R"(<svg viewBox="0 0 16 16"><rect x="5.5" y="5.5" width="8" height="8" rx="1.5" fill="none" stroke="currentColor" stroke-width="1.3"/><path d="M10.5 3.5v-1h-8v8h1" fill="none" stroke="currentColor" stroke-width="1.3"/></svg>)";

struct AppIcon {
    const char* label;
    Color bg;
};
constexpr std::array<AppIcon, 8> kApps = {{
    {"Terminal", Color::rgba(47, 47, 49)},
    {"Files", Color::rgba(90, 159, 212)},
    {"Safari", Color::rgba(74, 163, 240)},
    {"Mail", Color::rgba(61, 123, 216)},
    {"Photos", Color::rgba(224, 145, 16)},
    {"Maps", Color::rgba(61, 165, 92)},
    {"Notes", Color::rgba(212, 179, 10)},
    {"Settings", Color::rgba(142, 142, 147)},
}};

}  // namespace

// The left and right buttons both start a touch, and touch_ended_by() must name a state for each
// button accepted here, or its release would find no touch to end.
bool PhoneFrame::starts_touch(MouseButton b) const {
    return b == MouseButton::left() || b == MouseButton::right();
}

TouchState* PhoneFrame::touch_ended_by(MouseButton b) {
    if (b == MouseButton::left()) return &touch_;
    if (b == MouseButton::right()) return &second_touch_;
    return nullptr;
}

std::int32_t PhoneFrame::corner_radius() const {
    // A tablet is recognised by name or OS, ignoring case, and keeps one radius in both
    // orientations. Other devices, and no selection at all, get the phone radii.
    if (selected_device) {
        if (lower(selected_device->name).find("ipad") != std::string::npos ||
            lower(selected_device->os).find("ipados") != std::string::npos)
            return 20;
    }
    return landscape ? 26 : 38;
}

std::string PhoneFrame::status_text() const {
    return busy ? "Booting\u2026" : "Shut Down";
}

// Offsets are in phone units multiplied by the layout's scale. Sizes that could round to 0 in a
// small window are held to at least 1 or 2 pixels, so the dots and bars stay visible.
void PhoneFrame::paint_unsourced(DrawContext& ctx, const PhoneLayout& l, Rect screen) {
    ctx.fill_rect(screen, Color::rgba(68, 58, 94));
    const std::array<fw::GradientStop, 2> glow = {fw::GradientStop{0.0f, Color::rgba(255, 255, 255, 70)},
                                                  fw::GradientStop{1.0f, Color::rgba(255, 255, 255, 0)}};
    ctx.fill_radial_gradient(Rect{screen.x, screen.y, screen.w, screen.h / 2}, glow);
    const float s = l.scale;
    ctx.set_text_color(Color::rgba(255, 255, 255));
    ctx.set_font(std::nullopt, widgets::metrics().badge_font_size, true);
    ctx.draw_text("9:41", screen.x + round_i(18 * s), screen.y + round_i(16 * s));
    const std::int32_t right = screen.x + screen.w - round_i(14 * s);
    ctx.fill_rounded_rect(
        Rect{right - round_i(18 * s), screen.y + round_i(8 * s), round_i(16 * s), round_i(8 * s)},
        widgets::metrics().thumb_radius, Color::rgba(255, 255, 255));
    for (std::int32_t i = 0; i < 4; ++i) {
        // The four bars are 2, 4, 6 and 8 units high and share a bottom edge at 16 units, since
        // each top is that edge less the bar's own height.
        const std::int32_t h = round_i(float(2 + 2 * i) * s);
        ctx.fill_rect(Rect{right - round_i(44 * s) + round_i(float(4 * i) * s),
                           screen.y + round_i(16 * s) - h, std::max(1, round_i(3 * s)), h},
                      Color::rgba(255, 255, 255));
    }
    ctx.fill_circle(right - round_i(26 * s), screen.y + round_i(13 * s), std::max(1, round_i(3 * s)),
                    Color::rgba(255, 255, 255));
    // In landscape the icons start right under the status bar. Portrait moves them down to 140
    // units to leave room for the date and the large clock.
    std::int32_t icons_top = screen.y + round_i(40 * s);
    if (!l.landscape) {
        ctx.set_font(std::nullopt, widgets::metrics().caption_font_size, false);
        draw_centered_text(ctx, "Wednesday, August 6",
                           Rect{screen.x, screen.y + round_i(40 * s), screen.w, 16});
        // The lock screen's clock, drawn at a phone's size.
        ctx.set_font(std::nullopt, 34.0f, true);
        draw_centered_text(ctx, "9:41",
                           Rect{screen.x, screen.y + round_i(56 * s), screen.w, round_i(60 * s)});
        icons_top = screen.y + round_i(140 * s);
    }
    const std::int32_t per_row = l.landscape ? 8 : 4;
    const std::int32_t icon = round_i(36 * s);
    const std::int32_t cell = screen.w / per_row;
    for (std::size_t i = 0; i < kApps.size(); ++i) {
        const auto col = static_cast<std::int32_t>(i) % per_row, row = static_cast<std::int32_t>(i) / per_row;
        // Each icon is centred in its cell. At scale 1 on a 320 pixel wide portrait screen a cell
        // is 80 wide and an icon 36, so icon 5 (column 1, row 1) lies at x = 80 + 22 = 102, 60
        // below the first row.
        const Rect r{screen.x + col * cell + (cell - icon) / 2, icons_top + row * (icon + round_i(24 * s)),
                     icon, icon};
        ctx.fill_rounded_rect(r, round_i(9 * s), kApps[i].bg);
        ctx.fill_circle(r.x + r.w / 2, r.y + r.h / 2, std::max(2, icon / 5), Color::rgba(255, 255, 255));
        if (!l.landscape) {
            // App labels under the home screen's icons, at a phone's size.
            ctx.set_font(std::nullopt, 8.0f, false);
            draw_centered_text(ctx, kApps[i].label, Rect{r.x - 10, r.y + r.h + 2, r.w + 20, 12});
        }
    }
    // The page dots sit 16 units above the dock, whose top is 76 units from the bottom edge.
    const std::int32_t dots_y = screen.y + screen.h - round_i(92 * s);
    const std::int32_t cx = screen.x + screen.w / 2;
    ctx.fill_circle(cx - round_i(5 * s), dots_y, std::max(1, round_i(3 * s)), Color::rgba(255, 255, 255));
    ctx.fill_circle(cx + round_i(5 * s), dots_y, std::max(1, round_i(3 * s)),
                    Color::rgba(255, 255, 255, 110));
    ctx.fill_rounded_rect(Rect{screen.x + round_i(10 * s), screen.y + screen.h - round_i(76 * s),
                               screen.w - round_i(20 * s), round_i(56 * s)},
                          round_i(18 * s), Color::rgba(255, 255, 255, 60));
}

IosPanel::IosPanel(std::shared_ptr<StreamAccess> streams, RemoteStyle style)
    : PhonePanelBase(frame_, "iOS Simulator", std::string(kPhoneIcon), style),
      frame_(std::move(streams), style) {
    wire();
    // The order of these four calls is fixed: home_button(), rotate_button(), power_button() and
    // copy_button() find their buttons by index 0 to 3.
    add_button(kHomeIcon, [this] {
        // Press and release travel in one batch, so the button is never left down between two
        // sends.
        frame_.send_input(
            {InputEvent{input::MobileButton{0, true}}, InputEvent{input::MobileButton{0, false}}});
    });
    // Sends the orientation wanted, the opposite of the current one. The frame itself turns only
    // when the stream's picture changes shape.
    add_button(kRotateIcon, [this] { frame_.send_input({InputEvent{input::Rotate{!frame_.landscape}}}); });
    add_button(kPowerIcon, [this] { toggle_boot(); });
    add_button(kCopyIcon, [this] {
        if (auto source = frame_.stream_source()) request(um::CopySimulatorClipboard{*source});
    });
}

void IosPanel::toggle_boot() {
    const auto entry = device_dropdown_.selected_device();
    // The state is taken before set_booted() changes it, so the later branches and the placeholder
    // path all work from the old value.
    const bool booted = entry && entry->booted;
    if (const auto key = selected_source()) {
        device_dropdown_.set_booted(selected_index(), !booted);
        if (!booted) {
            // The frame is pointed at the device's stream before the boot request goes out.
            // Shutting down leaves the frame's source as it is here.
            frame_.set_stream_source(*key);
            request(um::BootSimulator{*key, stream_server()});
        } else {
            request(um::ShutDownSimulator{*key, stream_server()});
        }
    } else if (entry) {
        toggle_placeholder_boot(booted);
    }
    sync_device_state();
}

void IosPanel::sync_device_state() {
    PhonePanelBase::sync_device_state();
    const auto entry = device_dropdown_.selected_device();
    const bool running = entry && entry->booted;
    // No selection counts as not running. The power button is left out of this loop because it is
    // what boots a stopped device.
    for (auto* b : {&home_button(), &rotate_button(), &copy_button()})
        b->set_enabled(running);
    style_power_button(power_button(), running);
}

void IosPanel::sync_orientation_from_stream() {
    const auto& source = frame_.stream_source();
    if (!source) return;
    const auto size = frame_.streams().frame_size(*source);
    if (!size) return;
    const auto [w, h] = *size;
    // The size is stored as portrait, short side first, whichever way the picture lies: 2000 by
    // 900 is kept as 900 by 2000 and read as landscape.
    frame_.set_screen_size(ScreenSize{std::min(w, h), std::max(w, h)});
    // A square picture tells nothing about orientation, so the last one stands.
    if (w == h) return;
    const bool landscape = w > h;
    // Only a turn of the stream itself gets past this point. While the picture keeps its shape, a
    // frame orientation set elsewhere is not overwritten on every paint.
    if (landscape == stream_landscape) return;
    stream_landscape = landscape;
    if (frame_.landscape != landscape) {
        // The new value is set before the change is announced, so whoever handles it already reads
        // the new orientation.
        frame_.landscape = landscape;
        frame_.invalidate();
        fire_orientation_change();
    }
}

void IosPanel::paint(DrawContext& ctx) {
    // Runs ahead of the base class so that this same paint already uses the orientation of the
    // newest picture size.
    sync_orientation_from_stream();
    PhonePanelBase::paint(ctx);
}

IosWindow::IosWindow(ThemeColors colors, std::shared_ptr<StreamAccess> streams)
    : PhoneWindowBase(colors, panel_, "iOS Simulator"), panel_(std::move(streams), window_.remote_style()) {
    // Called from the body because panel_ is constructed only after the base class, and must be
    // complete before it is wired.
    wire();
}

}  // namespace quarn::app::ui::debug::remote::ios
