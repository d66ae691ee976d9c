#include "app/ui/screen_viewer/android.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>

namespace quarn::app::ui::debug::remote::android {

namespace input = quarn::screen::common::input;
namespace um = app_state::ui_message;

namespace {

std::int32_t round_i(float v) {
    return static_cast<std::int32_t>(std::round(v));
}

constexpr std::string_view kAndroidIcon =
    R"(<svg viewBox="0 0 16 16"><rect x="4.5" y="1.5" width="7" height="13" rx="1.5" fill="none" stroke="currentColor" stroke-width="1.3"/><circle cx="8" cy="3.6" r=".7" fill="currentColor"/></svg>)";
constexpr std::string_view kBackIcon =
    R"(<svg viewBox="0 0 16 16"><path d="M11 3L5 8l6 5z" fill="none" stroke="currentColor" stroke-width="1.4" stroke-linejoin="round"/></svg>)";
constexpr std::string_view kHomeIcon =
    R"(<svg viewBox="0 0 16 16"><circle cx="8" cy="8" r="5" fill="none" stroke="currentColor" stroke-width="1.4"/></svg>)";
constexpr std::string_view kRecentsIcon =
    R"(<svg viewBox="0 0 16 16"><rect x="3.5" y="3.5" width="9" height="9" rx="1" fill="none" stroke="currentColor" stroke-width="1.4"/></svg>)";
constexpr std::string_view kRotateIcon =
    R"(<svg viewBox="0 0 16 16"><path d="M13 8a5 5 0 1 1-1.5-3.6M13 2.5v3h-3" fill="none" stroke="currentColor" stroke-width="1.4" stroke-linecap="round" stroke-linejoin="round"/></svg>)";
constexpr std::string_view kPowerIcon =
    R"(<svg viewBox="0 0 16 16"><path d="M8 2v6M4.8 4.2a5 5 0 1 0 6.4 0" fill="none" stroke="currentColor" stroke-width="1.4" stroke-linecap="round"/></svg>)";

bool is_tablet_name(const std::string& name) {
    std::string word;
    auto tablet = [&] {
        std::string w;
        for (char c : word)
            w += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return w == "tablet" || w == "tab";
    };
    for (char c : name + " ") {
        if (std::isspace(static_cast<unsigned char>(c)) || c == '_' || c == '-') {
            if (tablet()) return true;
            word.clear();
        } else {
            word += c;
        }
    }
    return false;
}

}  // namespace

std::int32_t AndroidPhoneFrame::corner_radius() const {
    if (selected_device && is_tablet_name(selected_device->name)) return 20;
    if (screen_size_ && screen_size_->second > 0 &&
        float(screen_size_->first) / float(screen_size_->second) >= 0.6f)
        return 20;
    return landscape ? 26 : 38;
}

std::string AndroidPhoneFrame::status_text() const {
    if (busy) return "Booting\u2026";
    if (notice) return *notice;
    return usable() ? "Not Streaming" : "Powered Off";
}

void AndroidPhoneFrame::paint_unsourced(DrawContext& ctx, const PhoneLayout& l, Rect screen) {
    paint_status(ctx, l, screen, false);
}

void AndroidPhoneFrame::paint_over(DrawContext& ctx, const PhoneLayout& l) {
    if (landscape) return;
    const std::int32_t d = std::max(round_i(10.0f * l.scale), 3);
    const std::int32_t cx = l.x + round_i(l.scale * float(l.body_w)) / 2;
    const std::int32_t cy = l.y + round_i(15.0f * l.scale) + d / 2;
    ctx.fill_circle(cx, cy, d / 2, Color::rgba(26, 26, 30));
}

AndroidPanel::AndroidPanel(std::shared_ptr<StreamAccess> streams, RemoteStyle style)
    : PhonePanelBase(frame_, "Android Emulator", std::string(kAndroidIcon), style),
      frame_(std::move(streams), style) {
    wire();
    add_button(kBackIcon, [this] { press_key(kKeyBack); });
    add_button(kHomeIcon, [this] { press_key(kKeyHome); });
    add_button(kRecentsIcon, [this] { press_key(kKeyRecents); });
    add_button(kRotateIcon, [this] {
        const auto& source = frame_.stream_source();
        if (source && source->starts_with("android:"))
            request(um::RotateAndroidDevice{source->substr(std::string_view("android:").size())});
    });
    add_button(kPowerIcon, [this] { toggle_boot(); });
}

void AndroidPanel::press_key(std::uint32_t code) {
    frame_.send_input({InputEvent{input::MobileKey{code, true}}, InputEvent{input::MobileKey{code, false}}});
}

void AndroidPanel::toggle_boot() {
    const auto entry = device_dropdown_.selected_device();
    const bool booted = entry && entry->booted;
    if (const auto key = selected_source()) {
        constexpr std::string_view kAvd = "avd:", kDevice = "android:";
        if (key->starts_with(kAvd) && !booted) {
            request(um::BootAndroidEmulator{key->substr(kAvd.size())});
        } else if (key->starts_with(kDevice) && booted) {
            // Physical devices are never shut down from here.
            const std::string serial = key->substr(kDevice.size());
            if (serial.starts_with("emulator-")) request(um::ShutDownAndroidEmulator{serial});
        }
    } else if (entry) {
        toggle_placeholder_boot(booted);
    }
    sync_device_state();
}

void AndroidPanel::sync_device_state() {
    PhonePanelBase::sync_device_state();
    const auto entry = device_dropdown_.selected_device();
    const bool running = entry && entry->booted;
    for (std::size_t i = 0; i < 4; ++i)
        buttons_[i]->set_enabled(running);
    style_power_button(power_button(), running);
}

void AndroidPanel::sync_orientation_from_stream() {
    const auto& source = frame_.stream_source();
    if (!source) return;
    const auto size = frame_.streams().frame_size(*source);
    if (!size) return;
    const auto [w, h] = *size;
    frame_.set_screen_size(ScreenSize{std::min(w, h), std::max(w, h)});
    const bool size_changed = last_frame_size_ != size;
    last_frame_size_ = size;
    if (!size_changed) return;
    if (w == h) {
        fire_orientation_change();
        return;
    }
    const bool landscape = w > h;
    const bool orientation_changed = landscape != stream_landscape;
    stream_landscape = landscape;
    if (frame_.landscape != landscape) {
        frame_.landscape = landscape;
        frame_.invalidate();
        fire_orientation_change();
    } else if (orientation_changed || size_changed) {
        fire_orientation_change();
    }
}

void AndroidPanel::paint(DrawContext& ctx) {
    sync_orientation_from_stream();
    PhonePanelBase::paint(ctx);
}

AndroidWindow::AndroidWindow(ThemeColors colors, std::shared_ptr<StreamAccess> streams)
    : PhoneWindowBase(colors, panel_, "Android Emulator"),
      panel_(std::move(streams), window_.remote_style()) {
    wire();
}

std::optional<ScreenSize> AndroidWindow::sizing_screen() const {
    if (const auto& size = panel_.last_frame_size()) {
        const auto [w, h] = *size;
        if (w > 0 && h > 0) return ScreenSize{std::min(w, h), std::max(w, h)};
    }
    return panel_.applied_screen_size;
}

}  // namespace quarn::app::ui::debug::remote::android
