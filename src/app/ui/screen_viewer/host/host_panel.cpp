#include "app/ui/screen_viewer/host/host_panel.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "app/app_state/global.hpp"
#include "app/i18n/i18n.hpp"
#include "app/ui/screen_viewer/mapping.hpp"
#include "ui/focus_manager.hpp"

namespace quarn::app::ui::debug::remote::host {

namespace input = quarn::screen::common::input;
namespace scm = quarn::screen::common;
namespace scr = app_state::screen;
using fw::platform::CursorIcon;

const std::array<PermissionNotice, 3> kPermissionNotices = {{
    {"macOS Screen Recording Not Permitted",
     {"Enable Quarn Server in System Settings \u2192",
      "Privacy & Security \u2192 Screen & System Audio Recording,",
      "or grant access via Remote Desktop on the host server."}},
    {"Linux Screen Recording Not Permitted",
     {"Open the host WebUI and go to Remote Desktop settings,",
      "then invoke the system permission prompt to allow", "screen recording for Quarn Server."}},
    {"Windows Screen Capture Not Available",
     {"The host could not capture its screen.", "Make sure Quarn Server runs in the active console",
      "session and the host is unlocked."}},
}};

const PermissionNotice kServerGoneNotice = {
    "The Host's Screen Server Is Gone",
    {"The stream ended and no picture came back:", "the screen server or its host stopped.",
     "The picture returns once the stream reconnects."}};
const PermissionNotice kNoPictureNotice = {"No Picture From the Host",
                                           {"The stream is connected, but the host's screen",
                                            "server has sent no picture yet.", "It keeps waiting for one."}};

std::optional<std::uint8_t> notice_for_platform(std::uint8_t code) {
    switch (code) {
        case 1:
            return 2;
        case 2:
            return 0;
        case 3:
            return 1;
        default:
            return std::nullopt;
    }
}

namespace {

constexpr char kDesktopIcon[] =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16" fill="none" stroke="currentColor" stroke-width="1.4"><rect x="1.5" y="2.5" width="13" height="9" rx="1"/><path d="M5.5 14h5M8 11.5V14"/></svg>)";
constexpr char kLockIcon[] =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16" fill="none" stroke="currentColor" stroke-width="1.4"><rect x="3" y="7" width="10" height="7.5" rx="1.2"/><path d="M5.5 7V5a2.5 2.5 0 0 1 5 0v2"/></svg>)";
constexpr char kFullscreenIcon[] =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16" fill="none" stroke="currentColor" stroke-width="1.4"><path d="M2 6V2h4M10 2h4v4M14 10v4h-4M6 14H2v-4"/></svg>)";
constexpr char kKeyboardIcon[] =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16" fill="none" stroke="currentColor" stroke-width="1.4"><rect x="1.5" y="4" width="13" height="8" rx="1"/><path d="M4 7h1M7 7h1M10 7h2M4.5 9.5h7"/></svg>)";
constexpr char kGaugeIcon[] =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16" fill="none" stroke="currentColor" stroke-width="1.4"><path d="M2.5 12a5.5 5.5 0 1 1 11 0"/><path d="M8 12l3-4"/></svg>)";

struct ButtonInfo {
    scm::MouseButton button;
    std::uint8_t bit;
};
std::optional<ButtonInfo> button_of(fw::MouseButton b) {
    if (b == fw::MouseButton::left()) return ButtonInfo{scm::MouseButton::Left, 1};
    if (b == fw::MouseButton::right()) return ButtonInfo{scm::MouseButton::Right, 2};
    if (b == fw::MouseButton::middle()) return ButtonInfo{scm::MouseButton::Middle, 4};
    return std::nullopt;
}

std::vector<fw::KeyCode> chord_for(std::string_view id) {
    using fw::Key;
    using fw::KeyCode;
    const KeyCode ctrl = KeyCode::of(Key::LeftCtrl), alt = KeyCode::of(Key::LeftAlt);
    if (id == "cad") return {ctrl, alt, KeyCode::of(Key::Delete)};
    if (id == "saa") return {KeyCode::of(Key::LeftShift), alt, KeyCode::character(U'a')};
    if (id == "win") return {KeyCode::of(Key::LeftMeta)};
    if (id == "af7") return {alt, KeyCode::of(Key::F7)};
    if (id.size() == 4 && id.starts_with("caf") && id[3] >= '1' && id[3] <= '6')
        return {ctrl, alt, KeyCode::function(id[3] - '0')};
    return {};
}

// The model's stream registry as the panel reads it.
class ModelStreams : public StreamAccess {
public:
    static const app_state::AppState& model() { return app_state::global::model(); }
    static scr::SharedStream find(const std::string& source) {
        const auto& map = *model().screen_streams;
        std::lock_guard lock(const_cast<std::mutex&>(map.mutex));
        auto it = map.map.find(source);
        return it == map.map.end() ? nullptr : it->second;
    }
    std::optional<std::pair<std::uint32_t, std::uint32_t>> frame_size(const std::string& s) const override {
        return model().screen_frame_size(s);
    }
    std::optional<scr::ScreenCursor> cursor(const std::string& s) const override {
        return model().screen_cursor(s);
    }
    bool active(const std::string& s) const override { return model().screen_stream_active(s); }
    bool refused(const std::string& s) const override { return model().screen_stream_keys.contains(s); }
    std::optional<std::uint8_t> platform(const std::string& s) const override {
        return model().screen_platform(s);
    }
    std::optional<Rect> paint_frame(DrawContext& dc, Rect area, const std::string& s) override {
        return paint_screen_frame(dc, area, s);
    }
    void frame_rendered(const std::string& s) override { model().screen_frame_rendered(s); }
    void send_input(const std::string& s, std::vector<InputEvent> events) override {
        model().send_screen_input(s, std::move(events));
    }
    void set_quality(const std::string& s, std::uint8_t mbps) override {
        model().set_screen_quality(s, mbps);
    }
    std::optional<std::string> notice(const std::string& s) const override {
        auto stream = find(s);
        return stream ? stream->latest_notice() : std::nullopt;
    }
    void local_cursor_moved(const std::string& s, std::uint32_t fx, std::uint32_t fy, std::uint32_t fw_,
                            std::uint32_t fh) override {
        auto stream = find(s);
        if (!stream || fw_ == 0 || fh == 0) return;
        std::optional<scm::CursorImage> shape;
        std::optional<scm::CursorPos> pos;
        {
            std::lock_guard lock(*stream->cursor_mutex);
            shape = stream->cursor->first;
            pos = stream->cursor->second;
        }
        if (!shape) return;
        const bool has_space = pos && pos->display_width && pos->display_height;
        const std::uint32_t sw = has_space ? pos->display_width : std::min<std::uint32_t>(fw_, 65535);
        const std::uint32_t sh = has_space ? pos->display_height : std::min<std::uint32_t>(fh, 65535);
        fw::platform::CursorPosition p;
        p.pointer_x = static_cast<std::int32_t>(std::uint64_t{fx} * sw / fw_);
        p.pointer_y = static_cast<std::int32_t>(std::uint64_t{fy} * sh / fh);
        p.hot_x = shape->shape.hot_x;
        p.hot_y = shape->shape.hot_y;
        p.reference_width = static_cast<std::int32_t>(sw);
        p.reference_height = static_cast<std::int32_t>(sh);
        p.visible = true;
        p.scale_percent = has_space ? pos->scale : 100;
        fw::platform::CursorShapeRegistry::global().store_cursor_pos(cursor_shape_key(s), p);
        std::lock_guard lock(*stream->local_cursor_mutex);
        *stream->local_cursor_moved = scr::Clock::now();
    }
};

}  // namespace

std::shared_ptr<StreamAccess> model_stream_access() {
    return std::make_shared<ModelStreams>();
}

HostPanel::HostPanel(std::shared_ptr<StreamAccess> streams, RemoteStyle style)
    : style_(style),
      streams_(std::move(streams)),
      title_bar_(kDesktopIcon, "Host Desktop", style),
      fullscreen_button_(style) {}

void HostPanel::register_children() {
    register_child(&title_bar_);
    register_child(&fullscreen_button_);
    title_bar_.on_close = [this] {
        if (on_close) on_close();
    };
    title_bar_.on_minimize = [this] {
        if (on_minimize) on_minimize();
    };
    title_bar_.on_maximize = [this] {
        if (on_maximize) on_maximize();
    };
    fullscreen_button_.on_click = [this] {
        if (!fullscreen_) return;
        const Rect b = fullscreen_button_.frame();
        show_context_menu(b.x, b.y + b.h + 4);
    };
}

void HostPanel::arrange(const Rect& rect) {
    set_frame(rect);
    title_bar_.arrange(Rect{rect.x, rect.y, rect.w, fullscreen_ ? 0 : kHostTitleBarH});
    fullscreen_button_.set_visible(fullscreen_);
    fullscreen_button_.arrange_in(rect);
    video_cache_ = {};
}

Rect HostPanel::screen_frame() const {
    const Rect f = frame();
    if (fullscreen_) return f;
    return {f.x, f.y + kHostTitleBarH, f.w, std::max(0, f.h - kHostTitleBarH)};
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> HostPanel::frame_size() const {
    if (video_cache_.valid) return std::pair{video_cache_.frame_w, video_cache_.frame_h};
    if (!stream_source_) return std::nullopt;
    return streams_->frame_size(*stream_source_);
}

std::optional<Rect> HostPanel::video_rect() const {
    if (video_cache_.valid && video_cache_.rect.w > 0 && video_cache_.rect.h > 0) return video_cache_.rect;
    if (!stream_source_) return std::nullopt;
    const auto size = streams_->frame_size(*stream_source_);
    if (!size) return std::nullopt;
    return fit_rect(screen_frame(), size->first, size->second);
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> HostPanel::map_point(std::int32_t x,
                                                                            std::int32_t y) const {
    const auto size = frame_size();
    const auto video = video_rect();
    if (!size || !video) return std::nullopt;
    return to_frame_coords(x, y, *video, size->first, size->second);
}

bool HostPanel::over_fs_button(std::int32_t x, std::int32_t y) const {
    return fullscreen_ && fullscreen_button_.frame().contains(x, y);
}

bool HostPanel::over_title_bar(std::int32_t x, std::int32_t y) const {
    return !fullscreen_ && title_bar_.frame().contains(x, y);
}

void HostPanel::send_input(std::vector<InputEvent> events) {
    if (events.empty() || !stream_source_) return;
    streams_->send_input(*stream_source_, std::move(events));
}

void HostPanel::set_stream_source(std::optional<std::string> source) {
    if (source != stream_source_) {
        release_inputs();
        preparing_since_.reset();
        stream_seen_active_ = false;
        video_cache_ = {};
        cursor_known_ = 2;
    }
    stream_source_ = std::move(source);
    if (stream_source_) streams_->set_quality(*stream_source_, bandwidth_mbps_);
    invalidate();
}

void HostPanel::set_fullscreen(bool on) {
    fullscreen_ = on;
    click_times_ = {};
    if (on) {
        fullscreen_button_.start_attention();
        spdlog::info("[remote] host window in full screen: the round button pulses");
    } else {
        fullscreen_button_.reset_interaction();
        fullscreen_button_.stop_attention();
    }
    invalidate();
}

bool HostPanel::update_key_state(std::uint32_t usage, bool pressed) {
    if (pressed) return held_keys_.insert(usage).second;
    return held_keys_.erase(usage) > 0;
}

void HostPanel::send_key_state(std::vector<InputEvent> extra) {
    std::vector<InputEvent> batch;
    batch.push_back(InputEvent{input::CompleteKeyState{{held_keys_.begin(), held_keys_.end()}}});
    for (auto& e : extra)
        batch.push_back(std::move(e));
    send_input(std::move(batch));
}

void HostPanel::forward_key_event(const fw::KeyEvent& key, bool pressed) {
    fw::KeyCode code = key.key;
    if (code.key == fw::Key::Char)
        if (auto base = unshift_symbol(static_cast<char32_t>(code.payload)))
            code = fw::KeyCode::character(*base);
    const auto usage = code.to_hid();
    if (!usage) return;
    const bool changed = update_key_state(*usage, pressed);
    std::vector<InputEvent> extra;
    // A press of a key already held is the platform's auto-repeat.
    if (!changed && pressed) extra.push_back(InputEvent{input::KeyHid{*usage, true}});
    send_key_state(std::move(extra));
}

bool HostPanel::forward_raw_key(const InputEvent& e) {
    const auto* k = std::get_if<input::KeyHid>(&e.value);
    if (!k || !stream_source_) return false;
    const bool changed = update_key_state(k->usage, k->pressed);
    std::vector<InputEvent> extra;
    if (!changed && k->pressed) extra.push_back(InputEvent{input::KeyHid{k->usage, true}});
    send_key_state(std::move(extra));
    return true;
}

void HostPanel::release_inputs() {
    held_keys_.clear();
    send_input({InputEvent{input::CompleteKeyState{}}});
    if (held_buttons_ == 0) return;
    std::vector<InputEvent> ups;
    for (const auto& [button, bit] :
         {std::pair{scm::MouseButton::Left, 1}, {scm::MouseButton::Right, 2}, {scm::MouseButton::Middle, 4}})
        if (held_buttons_ & bit) ups.push_back(InputEvent{input::MouseButtonHere{button, false}});
    held_buttons_ = 0;
    fw::clear_dragging_component_if(state().window_id, this);
    send_input(std::move(ups));
}

void HostPanel::update_cursor(bool in_video) {
    CursorIcon icon = CursorIcon::of(CursorIcon::Kind::Arrow);
    std::uint64_t generation = 0;
    if (in_video && cursor_known_ == 1) {
        icon = CursorIcon::of(CursorIcon::Kind::Hidden);
        if (cursor_visible_ && stream_source_) {
            const auto key = cursor_shape_key(*stream_source_);
            auto& registry = fw::platform::CursorShapeRegistry::global();
            if (!registry.cursor_has_invert(key)) {
                icon = CursorIcon::custom(key);
                // The host's new shape keeps the key: it is applied again.
                if (const auto shape = registry.shape(key)) generation = shape->generation;
            }
        }
    }
    const AppliedCursor applied{in_video, icon, generation};
    if (applied_cursor_ == applied) return;
    applied_cursor_ = applied;
    if (apply_cursor) apply_cursor(icon);
}

void HostPanel::restore_cursor() {
    cursor_dirty_ = false;
    update_cursor(false);
}

EventResult HostPanel::on_mouse_down(const MouseEvent& e) {
    if (widgets::active_menu()) {
        widgets::dismiss_active_menu(e.screen_x, e.screen_y);
        if (!widgets::active_menu()) return EventResult::Consume;
    }
    if (over_fs_button(e.x, e.y)) {
        fullscreen_button_.on_mouse_down(e);
        return EventResult::Consume;
    }
    if (over_title_bar(e.x, e.y)) {
        if (e.button == fw::MouseButton::left() && e.is_double_click) {
            if (on_fullscreen) on_fullscreen();
        } else if (e.button != fw::MouseButton::right()) {
            title_bar_.on_mouse_down(e);
        }
        return EventResult::Consume;
    }
    if (fullscreen_ && e.button == fw::MouseButton::left()) {
        const auto now = clock();
        if (click_times_[1] && now - *click_times_[1] <= std::chrono::milliseconds(1000)) {
            click_times_ = {};
            fullscreen_button_.start_attention();
            spdlog::info("[remote] four quick presses in full screen: the round button pulses again");
            invalidate();
        } else {
            std::rotate(click_times_.begin(), click_times_.begin() + 1, click_times_.end());
            click_times_[3] = now;
        }
    }
    const auto video = video_rect();
    if (!video || !video->contains(e.x, e.y)) return EventResult::Consume;
    const auto at = map_point(e.x, e.y);
    if (!at) return EventResult::Consume;
    if (visible() && enabled() && !focused()) request_focus();
    const auto b = button_of(e.button);
    if (!b) return EventResult::Consume;
    held_buttons_ |= b->bit;
    // The pointer stays ours until the last host button comes up, wherever that happens.
    fw::set_dragging_component(state().window_id, this);
    send_input({InputEvent{input::MouseButton{b->button, true, static_cast<std::int32_t>(at->first),
                                              static_cast<std::int32_t>(at->second)}}});
    return EventResult::Consume;
}

EventResult HostPanel::on_mouse_up(const MouseEvent& e) {
    if (fullscreen_ && (fullscreen_button_.pressing() || over_fs_button(e.x, e.y))) {
        fullscreen_button_.on_mouse_up(e);
        return EventResult::Consume;
    }
    // A button the host holds comes up there, even over the title bar.
    if (const auto b = button_of(e.button); b && (held_buttons_ & b->bit)) {
        held_buttons_ &= static_cast<std::uint8_t>(~b->bit);
        if (held_buttons_ == 0) fw::clear_dragging_component_if(state().window_id, this);
        if (const auto at = map_point(e.x, e.y))
            send_input({InputEvent{input::MouseButton{b->button, false, static_cast<std::int32_t>(at->first),
                                                      static_cast<std::int32_t>(at->second)}}});
        return EventResult::Consume;
    }
    if (over_title_bar(e.x, e.y)) {
        if (e.button == fw::MouseButton::right())
            show_context_menu(e.x, e.y);
        else
            title_bar_.on_mouse_up(e);
    }
    return EventResult::Consume;
}

EventResult HostPanel::on_mouse_move(const MouseEvent& e) {
    last_pointer_ = {e.x, e.y};
    pointer_inside_ = true;
    cursor_dirty_ = true;
    const bool over_button = over_fs_button(e.x, e.y);
    const auto video = video_rect();
    const bool in_video = !over_button && video && video->contains(e.x, e.y);
    if (fullscreen_) {
        if (over_button || fullscreen_button_.pressing())
            fullscreen_button_.on_mouse_move(e);
        else
            fullscreen_button_.on_mouse_leave();
    }
    if (over_title_bar(e.x, e.y))
        title_bar_.on_mouse_move(e);
    else
        title_bar_.on_mouse_leave();
    if (fullscreen_button_.pressing()) return EventResult::Handled;
    if (cursor_known_ == 2 && stream_source_) {
        if (auto c = streams_->cursor(*stream_source_)) {
            cursor_known_ = 1;
            cursor_visible_ = c->pos.visible;
        }
    }
    update_cursor(in_video);
    if (held_buttons_ == 0 && !in_video) return EventResult::Handled;
    const auto at = map_point(e.x, e.y);
    if (!at) return EventResult::Handled;
    const bool native =
        cursor_known_ == 1 && stream_source_ &&
        !fw::platform::CursorShapeRegistry::global().cursor_has_invert(cursor_shape_key(*stream_source_));
    if (!native && stream_source_) {
        if (const auto size = frame_size()) {
            streams_->local_cursor_moved(*stream_source_, at->first, at->second, size->first, size->second);
            invalidate();
        }
    }
    send_input({InputEvent{
        input::MouseMove{static_cast<std::int32_t>(at->first), static_cast<std::int32_t>(at->second)}}});
    return EventResult::Handled;
}

void HostPanel::on_mouse_leave() {
    pointer_inside_ = false;
    title_bar_.on_mouse_leave();
    fullscreen_button_.on_mouse_leave();
    update_cursor(false);
}

EventResult HostPanel::on_mouse_wheel(const WheelEvent& e) {
    if (over_fs_button(e.x, e.y)) return EventResult::Consume;
    const auto video = video_rect();
    if (!video || !video->contains(e.x, e.y)) return EventResult::Consume;
    std::int64_t dx = e.delta_x, dy = e.delta_y;
    if (e.precise_x != 0.0f || e.precise_y != 0.0f) {
        // Trackpads: ten pixels make a step; the rest waits for the next event.
        wheel_carry_x_ += e.precise_x / 10.0f;
        wheel_carry_y_ += e.precise_y / 10.0f;
        dx = static_cast<std::int64_t>(std::trunc(wheel_carry_x_));
        dy = static_cast<std::int64_t>(std::trunc(wheel_carry_y_));
        wheel_carry_x_ -= float(dx);
        wheel_carry_y_ -= float(dy);
        if (dx == 0 && dy == 0) return EventResult::Consume;
    }
    auto clamp16 = [](std::int64_t v) {
        return static_cast<std::int16_t>(std::clamp<std::int64_t>(v, -32768, 32767));
    };
    send_input({InputEvent{input::MouseScroll{clamp16(dx), clamp16(dy)}}});
    return EventResult::Consume;
}

EventResult HostPanel::on_key_down(const fw::KeyEvent& e) {
    if (!stream_source_) return EventResult::Bubble;
    forward_key_event(e, true);
    return EventResult::Consume;
}

EventResult HostPanel::on_key_up(const fw::KeyEvent& e) {
    if (!stream_source_) return EventResult::Bubble;
    forward_key_event(e, false);
    return EventResult::Consume;
}

void HostPanel::send_chord(const std::vector<fw::KeyCode>& keys) {
    if (!stream_source_ || keys.empty()) return;
    std::vector<std::uint32_t> usages;
    for (const auto& k : keys)
        if (auto u = k.to_hid()) usages.push_back(*u);
    // Keys the user really holds stay held after the chord.
    const auto before = held_keys_;
    for (auto u : usages)
        update_key_state(u, true);
    send_key_state({});
    for (auto u : usages)
        if (!before.contains(u)) update_key_state(u, false);
    send_key_state({});
}

void HostPanel::choose_menu_item(const std::string& id) {
    if (id == "fullscreen") {
        if (on_fullscreen) on_fullscreen();
    } else if (id.starts_with("bandwidth:")) {
        const std::string_view rest = std::string_view(id).substr(10);
        unsigned value = 0;
        const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
        if (ec != std::errc{} || end != rest.data() + rest.size() || value > 255) return;
        if (std::find(kBandwidthChoices.begin(), kBandwidthChoices.end(), value) == kBandwidthChoices.end())
            return;
        bandwidth_mbps_ = static_cast<std::uint8_t>(value);
        if (stream_source_) streams_->set_quality(*stream_source_, bandwidth_mbps_);
    } else if (id.starts_with("sendkey:")) {
        send_chord(chord_for(std::string_view(id).substr(8)));
    }
}

void HostPanel::show_context_menu(std::int32_t x, std::int32_t y) {
    close_popup();
    context_menu_ = std::make_unique<widgets::ContextMenu>();
    auto& m = *context_menu_;
    widgets::MenuItem full("fullscreen", std::string(i18n::t(fullscreen_ ? "host_menu.exit_fullscreen"
                                                                         : "host_menu.fullscreen")));
    full.icon = kFullscreenIcon;
    m.add_item(std::move(full));
    m.add_separator();
    std::vector<widgets::MenuEntry> keys;
    keys.emplace_back(widgets::MenuItem("sendkey:cad", "Ctrl+Alt+Del"));
    keys.emplace_back(widgets::MenuItem("sendkey:saa", "Shift+Alt+A"));
    keys.emplace_back(widgets::MenuItem("sendkey:win", "Win (Command)"));
    for (int n = 1; n <= 6; ++n)
        keys.emplace_back(
            widgets::MenuItem("sendkey:caf" + std::to_string(n), "Ctrl+Alt+F" + std::to_string(n)));
    keys.emplace_back(widgets::MenuItem("sendkey:af7", "Alt+F7"));
    auto send_keys = widgets::MenuItem::with_submenu("send_keys", std::string(i18n::t("host_menu.send_keys")),
                                                     std::move(keys));
    send_keys.icon = kKeyboardIcon;
    m.add_item(std::move(send_keys));
    m.add_separator();
    std::vector<widgets::MenuEntry> rates;
    for (const auto v : kBandwidthChoices) {
        std::string label =
            v == 0 ? std::string(i18n::t("host_menu.bandwidth_auto")) : std::to_string(v) + " Mbps";
        if (v == bandwidth_mbps_) label = "\u2713 " + label;
        rates.emplace_back(widgets::MenuItem("bandwidth:" + std::to_string(v), std::move(label)));
    }
    auto bandwidth = widgets::MenuItem::with_submenu("bandwidth", std::string(i18n::t("host_menu.bandwidth")),
                                                     std::move(rates));
    bandwidth.icon = kGaugeIcon;
    m.add_item(std::move(bandwidth));
    m.set_selection_callback([this](const std::string& id) { choose_menu_item(id); });
    m.show(state().window_id, x, y);
}

void HostPanel::close_popup() {
    if (context_menu_ && context_menu_->is_open()) context_menu_->dismiss();
}

void HostPanel::paint_permission_state(DrawContext& ctx, Rect rect) {
    paint_notice(ctx, rect, kPermissionNotices[std::min<std::size_t>(notice_index_, 2)], kLockIcon);
}

void HostPanel::paint_notice_line(DrawContext& ctx, Rect screen, const std::string& text) {
    constexpr std::int32_t kLineH = 24;
    if (screen.h < kLineH) return;
    const Rect bar{screen.x, screen.y + screen.h - kLineH, screen.w, kLineH};
    const Color bg = style_.colors().bg;
    ctx.fill_rect(bar, Color::rgba(bg.r(), bg.g(), bg.b(), 230));
    ctx.set_font(fw::FontFamily{}, widgets::metrics().small_font_size, false);
    ctx.set_text_color(style_.colors().text);
    ctx.draw_text_centered(text, Rect{bar.x + 12, bar.y, std::max(bar.w - 24, 0), bar.h});
}

void HostPanel::paint_notice(DrawContext& ctx, Rect rect, const PermissionNotice& notice,
                             std::string_view icon) {
    const std::int32_t cx = rect.x + rect.w / 2, cy = rect.y + rect.h / 2;
    ctx.draw_svg_tint(icon, Rect{cx - 16, cy - 60, 32, 32}, style_.colors().text_muted);
    ctx.set_font(fw::FontFamily{}, widgets::metrics().font_size, true);
    ctx.set_text_color(style_.colors().text);
    auto centred = [&](const char* text, std::int32_t baseline) {
        const auto w = static_cast<std::int32_t>(ctx.measure_text(text).width);
        ctx.draw_text(text, cx - w / 2, baseline);
    };
    centred(notice.title, cy - 4);
    ctx.set_font(fw::FontFamily{}, widgets::metrics().small_font_size, false);
    ctx.set_text_color(style_.colors().text_muted);
    centred(notice.lines[0], cy + 17);
    centred(notice.lines[1], cy + 35);
    centred(notice.lines[2], cy + 53);
}

void HostPanel::paint(DrawContext& ctx) {
    const Rect f = frame();
    if (f.w <= 0 || f.h <= 0) return;
    const Color black = Color::rgba(0, 0, 0);
    ctx.push_clip(f);
    ctx.fill_rect(f, fullscreen_ ? black : style_.colors().bg);
    const Rect screen = screen_frame();
    ctx.fill_rect(screen, fullscreen_ ? black : style_.colors().bg_secondary);
    ctx.push_clip(screen);
    if (stream_source_) {
        if (auto code = streams_->platform(*stream_source_))
            if (auto index = notice_for_platform(*code)) notice_index_ = *index;
        if (!stream_seen_active_ && streams_->active(*stream_source_)) {
            stream_seen_active_ = true;
            preparing_since_.reset();
        }
    }
    ctx.cursor_overlay.reset();
    if (const auto size = stream_source_ ? streams_->frame_size(*stream_source_) : std::nullopt) {
        video_cache_ = {true, fit_rect(screen, size->first, size->second), size->first, size->second};
        const auto cursor = streams_->cursor(*stream_source_);
        cursor_known_ = cursor ? 1 : 0;
        cursor_visible_ = cursor && cursor->pos.visible;
        const auto key = cursor_shape_key(*stream_source_);
        auto& registry = fw::platform::CursorShapeRegistry::global();
        if (!cursor || registry.cursor_has_invert(key)) {
            ctx.cursor_overlay = fw::CursorOverlayTarget{key, static_cast<std::int32_t>(size->first),
                                                         static_cast<std::int32_t>(size->second)};
        } else {
            const float s = ctx.scale();
            const std::uint32_t space_w = cursor->pos.display_width ? cursor->pos.display_width : size->first;
            const std::uint32_t space_h =
                cursor->pos.display_height ? cursor->pos.display_height : size->second;
            const float sx = s * float(video_cache_.rect.w) / float(space_w);
            const float sy = s * float(video_cache_.rect.h) / float(space_h);
            const float s_ok = std::isnormal(s) && s > 0 ? s : 1.0f;
            const float factor = std::min(s_ok / std::max(float(cursor->pos.scale) / 100.0f, 1.0f), 1.0f);
            if (std::isfinite(sx * factor) && std::isfinite(sy * factor) && sx * factor > 0 &&
                sy * factor > 0)
                registry.store_scale(key, sx * factor, sy * factor);
        }
    } else {
        video_cache_ = {};
        cursor_known_ = 2;
    }
    // Moved since the last frame: applied again, whatever set the window's cursor meanwhile; otherwise
    // only when the host's cursor changed under a still pointer.
    if (pointer_inside_) {
        if (cursor_dirty_) applied_cursor_.reset();
        const auto video = video_rect();
        update_cursor(!over_fs_button(last_pointer_.first, last_pointer_.second) && video &&
                      video->contains(last_pointer_.first, last_pointer_.second));
        cursor_dirty_ = false;
    }
    const auto painted = stream_source_ ? streams_->paint_frame(ctx, screen, *stream_source_) : std::nullopt;
    ctx.cursor_overlay.reset();
    if (painted) {
        preparing_since_.reset();
        streams_->frame_rendered(*stream_source_);
        if (const auto notice = streams_->notice(*stream_source_)) paint_notice_line(ctx, screen, *notice);
    } else if (stream_source_ && streams_->refused(*stream_source_)) {
        paint_permission_state(ctx, screen);
    } else {
        if (!preparing_since_) preparing_since_ = clock();
        const auto limit = std::chrono::seconds(stream_source_ && cursor_known_ == 1 ? 25 : 8);
        if (clock() - *preparing_since_ < limit) {
            const std::int32_t cx = screen.x + screen.w / 2, cy = screen.y + screen.h / 2;
            ctx.draw_svg_tint(kDesktopIcon, Rect{cx - 16, cy - 40, 32, 32}, style_.colors().text_muted);
            ctx.set_font(fw::FontFamily{}, widgets::metrics().font_size, true);
            ctx.set_text_color(style_.colors().text);
            const char* text = "Preparing desktop\u2026";
            const auto w = static_cast<std::int32_t>(ctx.measure_text(text).width);
            ctx.draw_text(text, cx - w / 2, cy + 16);
            request_redraw();
        } else if (stream_source_ && streams_->active(*stream_source_)) {
            paint_notice(ctx, screen, kNoPictureNotice, kDesktopIcon);
        } else {
            paint_notice(ctx, screen, kServerGoneNotice, kDesktopIcon);
        }
    }
    ctx.pop_clip();
    if (fullscreen_)
        fullscreen_button_.paint(ctx);
    else
        title_bar_.paint(ctx);
    ctx.pop_clip();
}

}  // namespace quarn::app::ui::debug::remote::host
