#include "app/ui/screen_viewer/phone_frame.hpp"

#include <algorithm>
#include <cmath>

#include "app/app_state/global.hpp"

namespace quarn::app::ui::debug::remote {

namespace input = quarn::screen::common::input;
using quarn::screen::common::TouchAction;

namespace {

std::int32_t round_i(float v) {
    return static_cast<std::int32_t>(std::round(v));
}

constexpr Color kBezel = Color::rgba(24, 24, 27);
constexpr Color kPill = Color::rgba(10, 10, 12);
constexpr Color kIndicator = Color::rgba(255, 255, 255, 217);

}  // namespace

// ---- geometry --------------------------------------------------------------------------------------

std::pair<std::int32_t, std::int32_t> phone_dims(std::uint32_t screen_w, std::uint32_t screen_h,
                                                 bool landscape) {
    if (screen_w == 0 || screen_h == 0) return landscape ? std::pair{500, 240} : std::pair{240, 500};
    const float w = float(screen_w), h = float(screen_h);
    if (landscape) return {500, round_i(486.0f / (h / w) + 14.0f)};
    return {round_i(w / h * 486.0f + 14.0f), 500};
}

std::optional<std::pair<std::int32_t, std::int32_t>> simulator_window_size(std::optional<ScreenSize> screen,
                                                                           std::int32_t display_w,
                                                                           std::int32_t display_h,
                                                                           bool landscape) {
    if (!screen) return std::nullopt;
    const auto [sw, sh] = *screen;
    const auto [pwi, phi] = phone_dims(sw, sh, landscape);
    const float a = float(landscape ? sh : sw), b = float(landscape ? sw : sh);
    if (a == 0 || b == 0) return std::nullopt;
    const float pw = float(pwi), ph = float(phi);
    const float k = std::max(a / (pw - 14.0f), b / (ph - 14.0f));
    const float m = float(std::min(display_w, display_h));
    const float limit = (m + m) / 3.0f;
    float scale = k;
    if (k * pw + 24.0f > limit) scale = std::min(scale, (limit - 24.0f) / pw);
    if (k * ph + 140.0f > limit) scale = std::min(scale, (limit - 140.0f) / ph);
    scale = std::max(scale, 1.0f);
    return std::pair{round_i(scale * pw + 24.0f), round_i(scale * ph + 140.0f)};
}

Rect PhoneLayout::rect(std::int32_t rx, std::int32_t ry, std::int32_t rw, std::int32_t rh) const {
    return {x + round_i(scale * float(rx)), y + round_i(scale * float(ry)),
            std::max(1, round_i(scale * float(rw))), std::max(1, round_i(scale * float(rh)))};
}

Rect PhoneLayout::screen() const {
    const std::int32_t inset = round_i(7.0f * scale);
    const Rect s{x + inset, y + inset, std::max(1, round_i(scale * float(body_w - 14))),
                 std::max(1, round_i(scale * float(body_h - 14)))};
    if (!has_screen_size || aspect <= 0) return s;
    return fit_rect(s, 1000, static_cast<std::uint32_t>(std::max(1, round_i(1000.0f / aspect))));
}

PhoneLayout phone_layout(Rect frame, std::optional<ScreenSize> screen_size, bool landscape) {
    PhoneLayout l;
    l.landscape = landscape;
    if (screen_size && screen_size->first > 0 && screen_size->second > 0) {
        const auto [w, h] = *screen_size;
        l.has_screen_size = true;
        std::tie(l.body_w, l.body_h) = phone_dims(w, h, landscape);
        l.aspect = landscape ? float(h) / float(w) : float(w) / float(h);
    } else {
        l.body_w = landscape ? 500 : 240;
        l.body_h = landscape ? 240 : 500;
    }
    l.scale = std::min(float(frame.w) / float(l.body_w), float(frame.h) / float(l.body_h));
    if (!(l.scale > 0)) l.scale = 0;
    l.x = frame.x + (frame.w - round_i(l.scale * float(l.body_w))) / 2;
    l.y = frame.y + (frame.h - round_i(l.scale * float(l.body_h))) / 2;
    return l;
}

Rect boot_btn_frame(const PhoneLayout& l) {
    const std::int32_t w = std::max(round_i(58.0f * l.scale), 40);
    const std::int32_t h = std::max(round_i(24.0f * l.scale), 18);
    return {l.x + round_i(l.scale * float(l.body_w)) / 2 - w / 2,
            l.y + round_i(l.scale * float(l.body_h)) / 2 + round_i(14.0f * l.scale), w, h};
}

void draw_centered_text(DrawContext& ctx, std::string_view text, Rect rect) {
    const auto m = ctx.measure_text(text);
    const auto x = rect.x + (rect.w - static_cast<std::int32_t>(std::ceil(m.width))) / 2;
    const auto baseline =
        rect.y + static_cast<std::int32_t>(std::round((float(rect.h) + m.height) / 2.0f - m.descent));
    ctx.draw_text(text, x, baseline);
}

// ---- the frame -------------------------------------------------------------------------------------

PhoneFrameBase::PhoneFrameBase(std::shared_ptr<StreamAccess> streams, RemoteStyle style)
    : style_(style), streams_(std::move(streams)) {
    set_focusable(true);
}

void PhoneFrameBase::send_input(std::vector<InputEvent> events) {
    if (!stream_source_ || events.empty()) return;
    streams_->send_input(*stream_source_, std::move(events));
}

std::optional<Rect> PhoneFrameBase::video_rect() const {
    if (!stream_source_) return std::nullopt;
    const auto size = streams_->frame_size(*stream_source_);
    if (!size) return std::nullopt;
    return fit_rect(layout().screen(), size->first, size->second);
}

void PhoneFrameBase::set_stream_source(std::optional<std::string> source) {
    stream_source_ = std::move(source);
    invalidate();
}

void PhoneFrameBase::set_screen_size(std::optional<ScreenSize> size) {
    if (size == screen_size_) return;
    screen_size_ = size;
    invalidate();
}

PhoneLayout PhoneFrameBase::layout() const {
    return phone_layout(frame(), screen_size_, landscape);
}

bool PhoneFrameBase::usable() const {
    return selected_device && selected_device->booted && !busy;
}

bool PhoneFrameBase::over_boot(std::int32_t x, std::int32_t y) const {
    return !usable() && !busy && boot_btn_frame(layout()).contains(x, y);
}

EventResult PhoneFrameBase::on_mouse_down(const MouseEvent& e) {
    if (starts_touch(e.button)) {
        if (const auto video = video_rect(); video && video->contains(e.x, e.y)) {
            if (visible() && enabled() && !focused()) request_focus();
            touch_.touching = true;
            const auto [nx, ny] = to_normalized_coords(e.x, e.y, *video);
            send_input({InputEvent{input::Touch{TouchAction::Down, touch_.id, nx, ny}}});
            set_dragged(true);
            return EventResult::Consume;
        }
    }
    if (over_boot(e.x, e.y)) {
        boot_pressed = true;
        set_dragged(true);
        invalidate();
    }
    return EventResult::Consume;
}

EventResult PhoneFrameBase::on_mouse_up(const MouseEvent& e) {
    if (TouchState* t = touch_ended_by(e.button); t && t->touching) {
        t->touching = false;
        if (!any_touch()) set_dragged(false);
        if (const auto video = video_rect()) {
            const auto [nx, ny] = to_normalized_coords(e.x, e.y, *video);
            send_input({InputEvent{input::Touch{TouchAction::Up, t->id, nx, ny}}});
        }
        return EventResult::Consume;
    }
    if (boot_pressed) {
        boot_pressed = false;
        set_dragged(false);
        invalidate();
        if (boot_btn_frame(layout()).contains(e.x, e.y) && on_boot) {
            auto cb = on_boot;
            cb();
        }
    }
    return EventResult::Consume;
}

EventResult PhoneFrameBase::on_mouse_move(const MouseEvent& e) {
    if (any_touch()) {
        if (!move_throttle_.allow(clock())) return EventResult::Consume;
        if (const auto video = video_rect()) {
            std::vector<InputEvent> events;
            for (const TouchState* t : {&touch_, &second_touch_})
                if (auto ev = t->drag(e.x, e.y, *video)) events.push_back(std::move(*ev));
            send_input(std::move(events));
        }
        return EventResult::Consume;
    }
    const bool hover = over_boot(e.x, e.y);
    if (hover != boot_hover) {
        boot_hover = hover;
        invalidate();
    }
    return EventResult::Handled;
}

void PhoneFrameBase::on_mouse_leave() {
    if (boot_hover || boot_pressed) {
        boot_hover = boot_pressed = false;
        invalidate();
    }
}

EventResult PhoneFrameBase::on_mouse_wheel(const WheelEvent& e) {
    const auto video = video_rect();
    if (!video || !video->contains(e.x, e.y)) return EventResult::Bubble;
    auto clamp16 = [](std::int32_t v) { return static_cast<std::int16_t>(std::clamp(v, -32768, 32767)); };
    send_input({InputEvent{input::MouseScroll{clamp16(e.delta_x), clamp16(e.delta_y)}}});
    return EventResult::Consume;
}

EventResult PhoneFrameBase::key(const fw::KeyEvent& e, bool pressed) {
    if (!stream_source_) return EventResult::Bubble;
    auto events = key_input_events(e, pressed);
    if (events.empty()) return EventResult::Bubble;
    send_input(std::move(events));
    return EventResult::Consume;
}

EventResult PhoneFrameBase::on_key_down(const fw::KeyEvent& e) {
    return key(e, true);
}
EventResult PhoneFrameBase::on_key_up(const fw::KeyEvent& e) {
    return key(e, false);
}

EventResult PhoneFrameBase::on_compose(std::uint32_t, const std::string& text) {
    if (!stream_source_ || text.empty()) return EventResult::Bubble;
    send_input({InputEvent{input::Text{text}}});
    return EventResult::Consume;
}

void PhoneFrameBase::paint_status(DrawContext& ctx, const PhoneLayout& l, Rect screen, bool boot_button) {
    ctx.fill_rect(screen, style_.colors().bg_secondary);
    const std::int32_t cx = screen.x + screen.w / 2, cy = screen.y + screen.h / 2;
    const std::string name = selected_device ? selected_device->name : default_name();
    ctx.set_font(std::nullopt, widgets::metrics().font_size, false);
    ctx.set_text_color(style_.colors().text);
    draw_centered_text(ctx, name, Rect{screen.x, cy - round_i(16.0f * l.scale) - 10, screen.w, 20});
    ctx.set_font(std::nullopt, widgets::metrics().caption_font_size, false);
    ctx.set_text_color(style_.colors().text_muted);
    draw_centered_text(ctx, status_text(), Rect{screen.x, cy - 8, screen.w, 16});
    if (busy) {
        ctx.stroke_arc(cx, cy + round_i(26.0f * l.scale), 8, 0.0f, 270.0f, style_.colors().accent);
    } else if (boot_button) {
        const Rect b = boot_btn_frame(l);
        ctx.fill_rounded_rect(
            b, std::max(round_i(5.0f * l.scale), 2),
            boot_hover || boot_pressed ? style_.colors().accent_hover : style_.colors().accent);
        ctx.set_font(std::nullopt, widgets::metrics().small_font_size, false);
        ctx.set_text_color(style_.colors().text_on_accent);
        draw_centered_text(ctx, "Boot", b);
    }
}

void PhoneFrameBase::paint(DrawContext& ctx) {
    const Rect f = frame();
    if (f.is_empty()) return;
    const PhoneLayout l = layout();
    const std::int32_t radius = corner_radius();
    const Rect body = l.rect(0, 0, l.body_w, l.body_h);
    ctx.fill_rounded_rect(body, round_i(l.scale * float(radius)), kBezel);
    if (!landscape) {
        ctx.fill_rect(l.rect(l.body_w, 110, 2, 60), kBezel);
        ctx.fill_rect(l.rect(-2, 92, 2, 30), kBezel);
        ctx.fill_rect(l.rect(-2, 134, 2, 30), kBezel);
    }
    const Rect screen = l.screen();
    ctx.push_clip_round_rect(screen, round_i(l.scale * float(radius - 7)));
    bool picture = false;
    if (usable() && stream_source_) {
        if (streams_->paint_frame(ctx, screen, *stream_source_)) {
            streams_->frame_rendered(*stream_source_);
            picture = true;
        } else {
            ctx.fill_rect(screen, Color::rgba(0, 0, 0));
            ctx.set_font(std::nullopt, widgets::metrics().caption_font_size, false);
            ctx.set_text_color(Color::rgba(200, 200, 205));
            draw_centered_text(ctx, "Connecting\u2026", screen);
        }
    } else if (usable()) {
        paint_unsourced(ctx, l, screen);
    } else {
        paint_status(ctx, l, screen, true);
    }
    ctx.pop_clip();
    if (!picture) {
        const std::int32_t bw = round_i(l.scale * float(l.body_w));
        const std::int32_t bx = l.x + bw / 2;
        if (!landscape) {
            const std::int32_t pw = round_i(74.0f * l.scale), ph = round_i(16.0f * l.scale);
            ctx.fill_rounded_rect(Rect{bx - pw / 2, l.y + round_i(6.0f * l.scale), pw, ph}, ph / 2, kPill);
        }
        const std::int32_t iw = round_i(90.0f * l.scale), ih = std::max(round_i(4.0f * l.scale), 2);
        const std::int32_t bottom = l.y + round_i(l.scale * float(l.body_h));
        ctx.fill_rounded_rect(Rect{bx - iw / 2, bottom - round_i(16.0f * l.scale) - ih, iw, ih},
                              widgets::metrics().thumb_radius, kIndicator);
    }
    paint_over(ctx, l);
}

// ---- the panel -------------------------------------------------------------------------------------

PhonePanelBase::PhonePanelBase(PhoneFrameBase& frame, std::string title, std::string icon_svg,
                               RemoteStyle style)
    : style_(style),
      frame_(&frame),
      title_bar_(std::move(icon_svg), std::move(title), style),
      device_dropdown_(style) {
    device_dropdown_.on_select = [this](std::size_t i) { select_device(i); };
    title_bar_.on_close = [this] {
        if (on_close) on_close();
    };
}

widgets::IconButton& PhonePanelBase::add_button(std::string_view svg, std::function<void()> action) {
    auto b = std::make_unique<widgets::IconButton>(svg, 14);
    b->set_click_callback(std::move(action));
    buttons_.push_back(std::move(b));
    return *buttons_.back();
}

Rect PhonePanelBase::stage_frame() const {
    const Rect f = frame();
    return {f.x, f.y + 74, f.w, std::max(0, f.h - 116)};
}

void PhonePanelBase::arrange(const Rect& rect) {
    set_frame(rect);
    title_bar_.arrange(Rect{rect.x, rect.y, rect.w, 32});
    device_dropdown_.arrange(Rect{rect.x + 8, rect.y + 40, rect.w - 16, 26});
    frame_->arrange(stage_frame());
    const auto n = static_cast<std::int32_t>(buttons_.size());
    for (std::int32_t i = 0; i < n; ++i)
        buttons_[std::size_t(i)]->arrange(
            Rect{rect.x + (rect.w - (40 * n - 8)) / 2 + 40 * i, rect.y + rect.h - 34, 32, 26});
}

void PhonePanelBase::wire() {
    frame_->on_boot = [this] { toggle_boot(); };
}

void PhonePanelBase::register_children() {
    register_child(&title_bar_);
    register_child(&device_dropdown_);
    register_child(frame_);
    for (auto& b : buttons_)
        register_child(b.get());
}

void PhonePanelBase::paint(DrawContext& ctx) {
    const Rect f = frame();
    if (f.is_empty()) return;
    ctx.push_clip(f);
    ctx.fill_rect(f, style_.colors().bg);
    ctx.fill_rect(Rect{f.x, f.y + 73, f.w, 1}, style_.colors().border);
    ctx.fill_rect(stage_frame(), style_.colors().bg_secondary);
    ctx.fill_rect(Rect{f.x, f.y + f.h - 42, f.w, 42}, style_.colors().bg);
    ctx.fill_rect(Rect{f.x, f.y + f.h - 42, f.w, 1}, style_.colors().border);
    title_bar_.paint(ctx);
    device_dropdown_.paint(ctx);
    frame_->paint(ctx);
    for (auto& b : buttons_)
        b->paint(ctx);
    ctx.pop_clip();
}

EventResult PhonePanelBase::on_mouse_down(const MouseEvent& e) {
    if (title_bar_.hit_test(e.x, e.y)) return title_bar_.on_mouse_down(e);
    if (device_dropdown_.hit_test(e.x, e.y)) return device_dropdown_.on_mouse_down(e);
    for (auto& b : buttons_)
        if (b->frame().contains(e.x, e.y)) {
            if (b->enabled()) b->on_mouse_down(e);
            return EventResult::Consume;
        }
    if (frame_->hit_test(e.x, e.y)) return frame_->on_mouse_down(e);
    return EventResult::Bubble;
}

EventResult PhonePanelBase::on_mouse_up(const MouseEvent& e) {
    if (frame_->dragged()) return frame_->on_mouse_up(e);
    if (title_bar_.hit_test(e.x, e.y)) return title_bar_.on_mouse_up(e);
    if (device_dropdown_.hit_test(e.x, e.y)) return EventResult::Consume;
    for (auto& b : buttons_)
        if (b->frame().contains(e.x, e.y)) return b->on_mouse_up(e);
    if (frame_->hit_test(e.x, e.y)) return frame_->on_mouse_up(e);
    for (auto& b : buttons_)
        b->set_pressed(false);
    return EventResult::Bubble;
}

EventResult PhonePanelBase::on_mouse_move(const MouseEvent& e) {
    title_bar_.on_mouse_move(e);
    for (auto& b : buttons_) {
        const bool inside = b->frame().contains(e.x, e.y);
        if (inside != b->hovered()) {
            b->set_hovered(inside);
            b->invalidate();
        }
    }
    if (frame_->dragged() || frame_->hit_test(e.x, e.y)) return frame_->on_mouse_move(e);
    frame_->on_mouse_leave();
    return EventResult::Handled;
}

void PhonePanelBase::on_mouse_leave() {
    title_bar_.on_mouse_leave();
    device_dropdown_.on_mouse_leave();
    frame_->on_mouse_leave();
    for (auto& b : buttons_)
        b->set_hovered(false);
}

std::optional<std::string> PhonePanelBase::selected_source() const {
    const std::size_t i = selected_index();
    return i < device_sources.size() ? device_sources[i] : std::nullopt;
}

std::optional<std::string> PhonePanelBase::stream_server() const {
    if (server == WindowId::none()) return std::nullopt;
    return app_state::global::model().screen_server_id(server);
}

void PhonePanelBase::request(decltype(app_state::ui_message::DeviceIntent::what) what) {
    if (post) post(app_state::ui_message::DeviceIntent{std::move(what)});
}

void PhonePanelBase::select_device(std::size_t index) {
    const auto key = index < device_sources.size() ? device_sources[index] : std::nullopt;
    if (key && key != frame_->stream_source()) {
        using Intent = app_state::ui_message::ScreenStreamIntent;
        const auto server_id = stream_server();
        if (post) {
            if (const auto& old = frame_->stream_source()) post(Intent{Intent::Op::Stop, *old, server_id});
            post(Intent{Intent::Op::Start, *key, server_id});
        }
        frame_->set_stream_source(*key);
    }
    sync_device_state();
}

void PhonePanelBase::toggle_placeholder_boot(bool booted) {
    if (booted && frame_->landscape) {
        frame_->landscape = false;
        frame_->invalidate();
        fire_orientation_change();
    }
    device_dropdown_.set_booted(selected_index(), !booted);
}

void PhonePanelBase::style_power_button(widgets::IconButton& power, bool running) {
    power.set_active(running);
}

void PhonePanelBase::sync_device_state() {
    frame_->selected_device = device_dropdown_.selected_device();
    const std::size_t i = selected_index();
    std::optional<ScreenSize> size;
    if (i < device_screen_sizes.size() && device_screen_sizes[i].first > 0 &&
        device_screen_sizes[i].second > 0)
        size = device_screen_sizes[i];
    frame_->set_screen_size(size);
    if (size != applied_screen_size) {
        applied_screen_size = size;
        if (on_screen_size_change) on_screen_size_change();
    }
    invalidate();
}

void PhonePanelBase::fire_orientation_change() {
    if (on_orientation_change) {
        on_orientation_change(frame_->landscape);
    } else {
        arrange(frame());
        invalidate();
    }
}

// ---- the window ------------------------------------------------------------------------------------

PhoneWindowBase::PhoneWindowBase(ThemeColors colors, PhonePanelBase& panel, std::string title)
    : window_(colors), panel_(panel) {
    window_.set_title(std::move(title));
    window_.set_header_h(32);
    window_.set_immediate_render(true);
}

void PhoneWindowBase::wire() {
    window_.root().register_child(&panel_);
    panel_.title_bar().link(&window_);
    panel_.on_close = [this] { window_.hide(); };
    panel_.on_orientation_change = [this](bool) { apply_desired_size(); };
    panel_.on_screen_size_change = [this] { apply_desired_size(); };
    window_.set_raw_key_forwarder([this](const InputEvent& e) { return !forward_raw_key(e); });
}

std::optional<ScreenSize> PhoneWindowBase::sizing_screen() const {
    return panel_.applied_screen_size;
}

std::pair<std::int32_t, std::int32_t> PhoneWindowBase::desired_size(bool landscape) const {
    const auto screen = sizing_screen();
    if (screen) {
        if (auto w = window_.window()) {
            const auto display = w->screen_size();
            if (auto size = simulator_window_size(screen, display.w, display.h, landscape)) return *size;
        }
    }
    return landscape ? std::pair{524, 380} : std::pair{264, 640};
}

std::pair<std::int32_t, std::int32_t> PhoneWindowBase::current_size() const {
    return desired_size(panel_.phone_frame().landscape);
}

void PhoneWindowBase::arrange_tree(std::int32_t w, std::int32_t h) {
    panel_.arrange(Rect{0, 0, w, h});
    window_.root().arrange(Rect{0, 0, w, h});
}

void PhoneWindowBase::apply_desired_size() {
    const auto [w, h] = current_size();
    if (auto native = window_.window()) native->set_size(w, h);
    arrange_tree(w, h);
    window_.request_repaint();
}

bool PhoneWindowBase::forward_raw_key(const InputEvent& e) {
    if (!panel_.phone_frame().stream_source()) return false;
    if (const auto* k = std::get_if<input::KeyHid>(&e.value)) {
        if (k->usage >= 0xE0 && k->usage <= 0xE7) {
            if (k->pressed)
                held_modifiers_.insert(k->usage);
            else
                held_modifiers_.erase(k->usage);
        }
        // Letters, digits, space and the punctuation keys; Enter, Escape, Backspace and Tab are keys.
        const bool character =
            (k->usage >= 0x04 && k->usage <= 0x27) || (k->usage >= 0x2C && k->usage <= 0x38);
        const bool shortcut = std::any_of(held_modifiers_.begin(), held_modifiers_.end(),
                                          [](std::uint32_t m) { return m != 0xE1 && m != 0xE5; });
        if (character && !shortcut) return false;
    }
    panel_.phone_frame().send_input({e});
    return true;
}

}  // namespace quarn::app::ui::debug::remote
