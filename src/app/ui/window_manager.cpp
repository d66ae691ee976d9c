/*
 * Runs one top-level window: it owns the native window, the panel tree and the notification cards,
 * passes platform events into that tree, and posts the user's intents to the model as messages.
 * The model answers with events, which handle_ui_event() hands to the panels one at a time before
 * sync_after_events() applies what the batch as a whole calls for. Some button clicks only set a
 * request, which on_mouse_up() carries out once the tree is done with the release. The native
 * window keeps its own list of interactive title bar rectangles, so a layout change there has to
 * be followed by sync_interactive_regions().
 */
#include "app/ui/window_manager.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdlib>
#include <set>

#include "app/platform/desktop.hpp"
#include "app/ui/content_panel/container_area.hpp"
#include "app/ui/drag_out.hpp"
#include "app/ui/post.hpp"
#include "app/ui/terminal/terminal_container.hpp"
#include "app/ui/ticking.hpp"
#include "app/ui/voice_input/speech_upload.hpp"
#include "app/ui/voice_input/voice_requests.hpp"
#include "app/widgets/menu/context_menu.hpp"
#include "app/widgets/tooltip_host.hpp"
#include "common/shell_quote.hpp"
#include "core/records/records.hpp"
#include "ui/app.hpp"
#include "ui/focus_manager.hpp"
#include "ui/platform/app.hpp"
#include "ui/platform/fonts.hpp"
#include "ui/platform/window.hpp"

namespace quarn::app::ui {

namespace um = app_state::ui_message;

namespace {

constexpr std::int32_t kTitleHeight = title_bar::TitleBar::kHeight;
constexpr std::int32_t kDragThreshold = 12;

// The platform's window behind the manager.
class PlatformWindow final : public NativeWindow {
public:
    explicit PlatformWindow(platform::Window w) : w_(std::move(w)) {}
    WindowId id() const override { return w_.id(); }
    std::pair<std::int32_t, std::int32_t> position() const override { return w_.position(); }
    Size size() const override { return w_.size(); }
    float scale() const override { return w_.scale(); }
    bool is_maximized() const override { return w_.is_maximized(); }
    bool is_fullscreen() const override { return w_.is_fullscreen(); }
    void set_fullscreen(bool on) override { w_.set_fullscreen(on); }
    void show() override { w_.show(); }
    void hide() override { w_.hide(); }
    void close() override { w_.close(); }
    void redraw() override { w_.redraw(); }
    void start_move(std::int32_t x, std::int32_t y) override { w_.start_move(x, y); }
    void perform_caption_action(title_bar::CaptionButtonAction a) override { w_.perform_caption_action(a); }
    void sync_title_bar_height(std::int32_t h) override { w_.sync_title_bar_height(h); }
    void clear_interactive_regions() override { w_.clear_interactive_regions(); }
    void add_interactive_region(Rect r) override { w_.add_interactive_region(r); }
    void submit_frame(std::vector<fw::DrawCommand> commands, std::int32_t w, std::int32_t h) override {
        w_.submit_frame(std::move(commands), w, h);
    }
    platform::Window& platform_window() { return w_; }

private:
    platform::Window w_;
};

std::vector<server_manager::ManagedServer> managed_servers_of(const app_state::AppState& s) {
    std::vector<server_manager::ManagedServer> out;
    out.reserve(s.servers.size());
    for (const auto& entry : s.servers)
        out.push_back(server_manager::managed_server_from_config(entry));
    return out;
}

// Either of the two configured keys counts and nothing records which one it was, so a tap on the
// left key followed by one on the right is also a double tap.
bool is_tap_key(const fw::KeyEvent& e) {
    const auto& tap = input::window_double_tap();
    return e.key == fw::KeyCode::of(tap.left) || e.key == fw::KeyCode::of(tap.right);
}

std::string placement_name(core::TabSplitPlacement p) {
    switch (p) {
        case core::TabSplitPlacement::Left:
            return "left";
        case core::TabSplitPlacement::Right:
            return "right";
        case core::TabSplitPlacement::Top:
            return "top";
        case core::TabSplitPlacement::Bottom:
            return "bottom";
    }
    // Reached only by a value outside the four placements; the name serves the drop's log line.
    return "none";
}

}  // namespace

// Lets a tab drag in one window clear the dock highlight in the others. The pointers are weak
// because each manager owns its panel, so a reader has to lock() an entry and skip it when that
// gives nothing. Being thread_local, the map is a separate, empty one on any other thread.
std::map<WindowId, std::weak_ptr<RootPanel>>& roots_by_window() {
    thread_local std::map<WindowId, std::weak_ptr<RootPanel>> roots;
    return roots;
}

// ---- Control double tap -----------------------------------------------------------------------------

bool CtrlTap::key(const fw::KeyEvent& e, bool down, const fw::KeyTime& now) {
    // Steps through Idle, Pressed, Released and SecondPress, and returns true only on the second
    // release. Both the second press and the second release are measured from the first release.
    // If the limit were 300 ms and the first release came at 1000, a press at 1200 and a release
    // at 1280 would fire, while a release at 1300 would not, since the comparison is strict.
    const auto kWindow = input::window_double_tap().within;
    // Any other key in between, pressed or released, cancels the sequence, so holding the tap key
    // for a shortcut does not count as a tap.
    if (!is_tap_key(e)) {
        state_ = State::Idle;
        return false;
    }
    if (down) {
        // Repeated presses while the key is held find the state at Pressed or SecondPress and
        // change nothing. A press that comes too late after the first release is not lost: it
        // starts a new pair as its first press.
        if (state_ == State::Idle)
            state_ = State::Pressed;
        else if (state_ == State::Released)
            state_ = now.since(released_at_) < kWindow ? State::SecondPress : State::Pressed;
        return false;
    }
    const auto mods = e.modifiers.bits;
    // Shift or Alt held at the release, or text that comes with it, marks the key as part of a
    // combination and not a bare tap.
    if (!e.text.empty() || (mods & (fw::Modifiers::kShift | fw::Modifiers::kAlt)) != 0) {
        state_ = State::Idle;
        return false;
    }
    if (state_ == State::Pressed) {
        state_ = State::Released;
        released_at_ = now;
        return false;
    }
    if (state_ == State::SecondPress) {
        // Reset before the time check, so the second tap is used up whether or not it was quick
        // enough, and three quick taps fire once, not twice.
        state_ = State::Idle;
        return now.since(released_at_) < kWindow;
    }
    return false;
}

// ---- profile groups ---------------------------------------------------------------------------------

std::vector<menu::ProfileGroup> build_profile_groups(const app_state::AppState& s, WindowId window) {
    // The local group comes first, then one group for each relay server in the model's order;
    // groups without profiles are left out. The result is then narrowed to the server of the
    // window's active group, if it has one.
    std::vector<menu::ProfileGroup> groups;
    const auto is_shared = [&](const std::optional<std::string>& server) {
        return server && std::any_of(s.relay_servers.begin(), s.relay_servers.end(),
                                     [&](const core::RelayServerInfo& r) { return r.id == *server; });
    };
    menu::ProfileGroup local{s.current_server_name(), {}, std::nullopt};
    // A profile whose server id names no known relay also lands in the local group, so it stays
    // reachable when its relay is missing from the list.
    for (const auto& p : s.profiles)
        if (!p.server_id || p.server_id->empty() || !is_shared(p.server_id))
            local.entries.push_back({p.id, p.title});
    if (!local.entries.empty()) groups.push_back(std::move(local));
    for (const auto& relay : s.relay_servers) {
        menu::ProfileGroup g{relay.name, {}, relay.id};
        for (const auto& p : s.profiles)
            if (p.server_id == relay.id) g.entries.push_back({p.id, p.title});
        if (!g.entries.empty()) groups.push_back(std::move(g));
    }
    const auto* w = s.find_window(window);
    // With no such window, or with an active_group_id of -1, the filter is skipped and the groups
    // of all servers are returned.
    if (w && w->active_group_id != -1) {
        // The connected server counts as no server under either of its ids.
        const auto norm = [&](const std::optional<std::string>& server) -> std::optional<std::string> {
            // With a connected server "a", both a group without a server and a relay group "a"
            // come out as none, so both stay when the window's active group belongs to "a". A
            // relay "b" keeps its id and is removed.
            if (!server || server == s.connected_server_id || server == s.local_server_id)
                return std::nullopt;
            return server;
        };
        const auto selected = norm(w->active_group_server_id);
        std::erase_if(groups, [&](const menu::ProfileGroup& g) { return norm(g.server) != selected; });
    }
    return groups;
}

// ---- creation ---------------------------------------------------------------------------------------

settings::SettingsValues settings_values_of(const app_state::AppState& s) {
    // The fonts as drawn: a stored family this machine lacks stays stored (client.json may travel to
    // one that has it) but is shown as the family that stands in for it. An empty family is the
    // interface font.
    const auto drawn = [](const std::string& family) {
        return platform::drawn_family(family.empty() ? std::nullopt
                                                     : std::optional<std::string_view>(family));
    };
    settings::SettingsValues v;
    v.locale = s.locale;
    v.theme_mode = s.theme_mode;
    v.window_theme = window_theme_to_config(s.window_theme);
    // Not read from the stored settings: this is the family drawn when none is named.
    v.ui_font = platform::drawn_family(std::nullopt);
    v.terminal_font = drawn(s.terminal_font);
    v.terminal_font_size = s.terminal_font_size;
    v.terminal_theme = s.terminal_theme;
    v.editor_font = drawn(s.editor_font);
    v.editor_font_size = s.editor_font_size;
    v.editor_tab_width = s.editor_tab_width;
    return v;
}

// Shifts the drop point so that the new window's corner lies up and to the left of the pointer: a
// drop at (500, 300) opens at (340, 284). The result is not clamped and can be negative, as for a
// drop near the left edge of the screen.
std::pair<std::int32_t, std::int32_t> WindowManager::initial_position(
    std::optional<std::pair<std::int32_t, std::int32_t>> drop_point) {
    if (!drop_point) return {100, 100};
    return {drop_point->first - 160, drop_point->second - 16};
}

quarn::expected<std::unique_ptr<WindowManager>, std::string> WindowManager::open(
    std::optional<std::pair<std::int32_t, std::int32_t>> drop_point,
    const std::function<void(WindowId)>& on_window) {
    platform::WindowBuilder builder;
    builder.title = kTitle;
    builder.style = platform::WindowStyle::Standard;
    builder.title_bar_height = kTitleHeight;
    builder.position = initial_position(drop_point);
    builder.width = kInitialWidth;
    builder.height = kInitialHeight;
    builder.resizable = true;
    auto built = builder.build();
    if (!built) {
        spdlog::critical("failed to create window: {}", built.error());
        return quarn::unexpected(built.error());
    }
    built->set_title_presses_delivered(true);
    // The handle is copied, not moved, because the callbacks below are still installed through the
    // builder's one.
    auto native = std::make_unique<PlatformWindow>(*built);
    // Called before the manager exists, so whatever the caller sets up for this id is in place
    // when the constructor reads the model.
    if (on_window) on_window(native->id());
    auto manager = std::make_unique<WindowManager>(std::move(native));
    WindowManager* self = manager.get();
    // The callbacks hold a plain pointer to the manager. Returning the unique_ptr does not move
    // the object, so the pointer stays good, but none of them may run after the manager is
    // destroyed. They are installed before show(), so the first events and the first paint already
    // find them.
    built->set_on_paint([self](const platform::PaintRequest& r) { self->paint(r.width, r.height, r.scale); });
    built->set_on_event([self](const fw::WindowEvent& e) { return self->handle_event(e); });
    built->set_hit_test([self](std::int32_t x, std::int32_t y) { return self->hit_test(x, y); });
    self->window().show();
    self->window().redraw();
    return manager;
}

// window_id_ is read through window_, not through the parameter, which has been moved from by
// then; window_ therefore has to be the member initialised first.
WindowManager::WindowManager(std::unique_ptr<NativeWindow> window, Clock clock,
                             std::unique_ptr<notification::CardHost> cards)
    : window_(std::move(window)), window_id_(window_->id()), clock_(std::move(clock)) {
    std::string server_name;
    {
        const auto& s = model();
        apply_theme(window_id_, theme_colors_of(s));
        server_name = s.current_server_name();
    }
    root_ = std::make_shared<RootPanel>(window_id_, server_name,
                                        std::make_unique<content_panel::ContainerArea>(window_id_), clock_);
    // Makes the panel visible to the drags of other windows on this thread; the destructor takes
    // the entry out again.
    roots_by_window()[window_id_] = root_;
    notifications_ = std::make_unique<notification::NotificationManager>(window_id_, std::move(cards));
    // Needs both the root panel and the notification manager, so it follows their creation. The
    // window id goes down the tree before the children register, and the interactive regions come
    // last because they are read from the arranged title bar.
    wire_callbacks();
    root_->propagate_window_id(window_id_);
    root_->register_children();
    root_->arrange(Rect{0, 0, kInitialWidth, kInitialHeight});
    sync_interactive_regions();
}

// Takes the window out of the shared tables first, so a drag in another window no longer finds its
// panel, then releases the native window ahead of the panels it shows. The regions must be cleared
// before window_ is reset, as no window is left to call afterwards.
WindowManager::~WindowManager() {
    spdlog::info("WindowManager::drop window_id={} handle={}", window_id_.value, window_id_.value);
    widgets::force_hide_active_menu();
    roots_by_window().erase(window_id_);
    widgets::drop_window_style(window_id_);
    window_->clear_interactive_regions();
    window_.reset();
    root_.reset();
    notifications_.reset();
}

void WindowManager::wire_callbacks() {
    root_->content_panel().set_drag_out_hooks(drag_out::content_panel_hooks());
    auto& bar = root_->title_bar();
    // Copied so that callbacks which only post a message capture the id and not the manager. Those
    // that capture `this` need the manager to be alive when they run.
    const WindowId window = window_id_;
    // Only noted here: on_mouse_up() opens the menu after the tree has returned from the release.
    // The profile menu below works the same way.
    bar.left_menu().server_button().set_click_callback([this] { server_menu_requested = true; });
    bar.launcher().plus().set_click_callback([window] { post_ui(um::NewSessionInWindow{window}); });
    bar.launcher().menu().set_click_callback([this] { profile_menu_requested = true; });
    auto& groups = bar.group_selector();
    groups.on_select_group = [window](std::optional<std::string> server, std::uint32_t group) {
        post_ui(um::SelectGroup{std::move(server), window, static_cast<std::int32_t>(group)});
    };
    groups.on_move_group_to_new_window = [window](std::optional<std::string> server, std::uint32_t group) {
        post_ui(um::OpenGroupInNewWindow{std::move(server), window, static_cast<std::int32_t>(group)});
    };
    groups.on_select_tab = [window](std::optional<std::string> server, std::uint32_t group,
                                    core::SessionId tab) {
        post_ui(um::SelectGroupAndTab{std::move(server), window, static_cast<std::int32_t>(group), tab});
    };
    // Kept for on_mouse_up(), so that a close does not run inside the callback of the very button
    // being handled.
    bar.caption_buttons().set_action_callback(
        [this](title_bar::CaptionButtonAction a) { pending_caption_action = a; });
    // Wakes the main loop as well, so a change made while it sleeps is painted without waiting for
    // the next input.
    root_->set_redraw_callback([this] {
        window_->redraw();
        fw::awake();
    });
    auto& servers = root_->server_menu();
    servers.on_server = [](std::int32_t index) { post_ui(um::SwitchServer{index}); };
    servers.on_header = [this] { open_server_manager(); };
    servers.on_settings = [this] { open_settings_dialog(); };
    // The connected server's settings, the local server's included, through its forwarding page.
    servers.on_server_settings = [] { post_ui(um::OpenServerSettings{}); };
    {
        const auto& s = model();
        server_manager::post_changes_to_model(root_->server_manager(), s.ui_sender.clone());
        settings::post_settings_to_model(root_->settings_dialog(), s.ui_sender.clone());
        root_->server_manager().set_servers(managed_servers_of(s));
    }
    // A card knows only its session. The window and tab are looked up at the click, since the tab
    // may have moved to another window after the card appeared. The first window that shows the
    // session in a tab with an id wins; if there is none, nothing is posted.
    notifications_->on_go_to_terminal = [](const core::SessionId& session) {
        std::optional<std::pair<WindowId, core::SessionId>> target;
        {
            const auto& s = model();
            for (const auto& [id, w] : s.windows) {
                if (const auto* tab = w->tab_info_for_session(session); tab && tab->tab_id) {
                    target = std::pair{id, *tab->tab_id};
                    break;
                }
            }
        }
        if (target) post_ui(um::ActivateTab{target->second, target->first});
    };
    notifications_->on_confirm = [](const core::SessionId& session) { post_ui(um::ConfirmAgent{session}); };
    notifications_->on_close = [](const core::SessionId& session) { post_ui(um::DismissAttention{session}); };
    auto& voice = root_->voice_input_dialog();
    voice.on_device_selected = [](const std::string& key) { post_ui(um::SetMicrophoneDevice{key}); };
    voice.on_submit = [this](const std::string& text) {
        root_->content_panel().terminal_container().send_text(text);
    };
    voice.on_transcribe = [this](std::vector<float> samples) {
        send_voice_transcription(std::move(samples));
    };
    voice.on_polish = [this](const std::string& text, const std::string& request_id,
                             std::uint64_t component) {
        return send_voice_polish(text, request_id, component);
    };
}

// None unless the server is connected, the model knows this window and the window has an active
// tab. It is read when a request is sent, so the speech refers to the tab active at that moment,
// not to the one that was active when recording began.
std::optional<core::VoiceInputOptimizationContext> WindowManager::voice_context() const {
    const auto& s = model();
    if (s.connection_state != app_state::ConnectionState::Connected) return std::nullopt;
    const auto w = s.windows.find(window_id_);
    if (w == s.windows.end()) return std::nullopt;
    const auto* tab = w->second->active_tab_info();
    if (!tab) return std::nullopt;
    return voice_input::tab_voice_context(*tab);
}

void WindowManager::send_voice_transcription(std::vector<float> samples) {
    auto context = voice_context();
    if (!context) {
        spdlog::warn("[voice] cannot transcribe audio: no streaming client or active terminal context");
        return;
    }
    // t0 to t1 is the compression, which runs on the calling thread. The upload time is measured
    // from t1 until the request has been posted; the model thread sends it later, so the network
    // transfer is not included.
    const auto t0 = std::chrono::steady_clock::now();
    auto packed = voice_input::gzip_samples(samples);
    const auto t1 = std::chrono::steady_clock::now();
    const double encode_ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
    spdlog::info("[voice] sending {} samples ({:.1f}KB compressed, {:.1f}ms compress) for transcription",
                 samples.size(), static_cast<double>(packed.size()) / 1024.0, encode_ms);
    // The model thread sends it; a send that fails shows in the window's status line.
    post_ui(voice_input::transcription_request(window_id_, std::move(*context), std::move(packed)));
    const double upload_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t1).count();
    root_->voice_input_dialog().set_send_timings(encode_ms, upload_ms);
}

// False means nothing was posted, so no answer will come under request_id. voice_context() checks
// the connection too; the separate check here only lets the log tell a missing connection from a
// missing terminal.
bool WindowManager::send_voice_polish(const std::string& text, const std::string& request_id,
                                      std::uint64_t component) {
    if (model().connection_state != app_state::ConnectionState::Connected) {
        spdlog::warn("[voice] cannot polish text: no streaming client");
        return false;
    }
    auto context = voice_context();
    if (!context) {
        spdlog::warn("[voice] cannot polish text: no active terminal context");
        return false;
    }
    post_ui(voice_input::polish_request(window_id_, component, request_id, text, std::move(*context)));
    return true;
}

// ---- syncs ------------------------------------------------------------------------------------------

void WindowManager::initial_sync() {
    bool known = false;
    ThemeColors colors;
    std::string server_name;
    bool main_window = false, connected = false;
    std::string editor_font;
    std::uint16_t editor_font_size = 12, editor_tab_width = 4;
    std::vector<menu::ProfileGroup> profiles;
    {
        const auto& s = model();
        // The values are copied out in this block and applied to the panels afterwards. For a
        // window the model does not know they keep their defaults and are not used.
        known = s.windows.contains(window_id_);
        if (known) {
            colors = theme_colors_of(s);
            server_name = s.current_server_name();
            main_window = s.main_window_id == window_id_;
            connected = s.connection_state == app_state::ConnectionState::Connected;
            editor_font = s.editor_font;
            editor_font_size = s.editor_font_size;
            editor_tab_width = s.editor_tab_width;
            profiles = build_profile_groups(s, window_id_);
        }
    }
    if (!known) {
        // Without a record in the model there is nothing to show, so the window is hidden and its
        // panels are left as they are.
        window_->hide();
        return;
    }
    // A changed theme is one record: the whole window and its cards repaint from it below.
    const bool restyled = apply_theme(window_id_, colors);
    // Opened after apply_theme(), so the panels updated below work with the new style and not the
    // previous one.
    widgets::StyleScope scope(widgets::window_style(window_id_));
    auto& bar = root_->title_bar();
    bar.left_menu().set_server_name(server_name);
    root_->set_left_menu_visible(main_window);
    root_->set_connected(connected);
    // The model's whole state for the window, through the components' own event handling.
    for (const auto& e : app_state::full_sync_events(window_id_))
        app_state::handle_model_event(*root_, e.what);
    bar.refresh_tabs();
    bar.caption_buttons().set_maximized(window_->is_maximized());
    root_->profile_menu().set_groups(std::move(profiles));
    // The cards belong to the notification manager and not to the panel tree, so invalidating the
    // root below would not reach them.
    if (restyled) notifications_->repaint();
    auto& content = root_->content_panel();
    content.set_editor_font(editor_font);
    content.set_editor_font_size(editor_font_size);
    content.set_editor_tab_width(editor_tab_width);
    sync_notifications();
    // The frame is the same, but a new server name or other tabs change the widths inside it. The
    // regions are read from this layout and so have to be sent after it.
    root_->arrange(root_->frame());
    root_->force_invalidate();
    sync_interactive_regions();
    window_->redraw();
}

// Brings the cards in line with the window's attention list: adds the wanted ones, then removes
// those whose attention is gone or whose session has notifications turned off. With attention for
// A and B, B silenced, and cards showing for B and C, A is added and both B and C are closed.
void WindowManager::sync_notifications() {
    std::vector<core::TerminalAttention> attentions;
    std::set<core::SessionId> silenced;
    {
        const auto& s = model();
        const auto* w = s.find_window(window_id_);
        if (!w) return;
        for (const auto& [id, attention] : w->attention) {
            attentions.push_back(attention);
            // A session the model has no information on is not silenced, so its card still
            // appears.
            if (const auto* info = s.session_info(id); info && !info->notification_enabled)
                silenced.insert(id);
        }
    }
    for (const auto& a : attentions)
        if (!silenced.contains(a.session_id)) notifications_->add(a);
    const auto unwanted = [&](const core::SessionId& id) {
        return silenced.contains(id) || std::none_of(attentions.begin(), attentions.end(),
                                                     [&](const auto& a) { return a.session_id == id; });
    };
    // The queue is cleaned before visible cards are closed, so a place that becomes free below
    // cannot go to a waiting card that is no longer wanted.
    notifications_->drop_queued_if(unwanted);
    // The ids are collected first because closing a card may change the list that is being walked.
    std::vector<core::SessionId> to_close;
    for (const auto& card : notifications_->visible())
        if (unwanted(card->id())) to_close.push_back(card->id());
    for (const auto& id : to_close)
        notifications_->close_notification(id);
    auto& bell = root_->title_bar().right_menu().bell();
    // The bell stays lit while a card is showing or still waiting for its turn.
    bell.set_active(!notifications_->visible().empty() || !notifications_->queue().empty());
    bell.invalidate();
}

std::vector<Rect> WindowManager::interactive_regions() const {
    return root_->title_bar().interactive_regions();
}

// Replaces the whole set, so rectangles of tabs that are gone do not linger. Has to run after each
// layout that moves parts of the title bar; otherwise the native window goes on using the old
// places.
void WindowManager::sync_interactive_regions() {
    window_->clear_interactive_regions();
    for (const auto& r : interactive_regions())
        window_->add_interactive_region(r);
    window_->sync_title_bar_height(kTitleHeight);
}

std::optional<std::chrono::steady_clock::time_point> WindowManager::tick(
    std::chrono::steady_clock::time_point now) {
    return root_->tick(now);
}

namespace {

// True when at least one event of the batch is of one of the listed types; an empty batch gives
// false. The callers therefore update once for a batch, however many events of a type it holds.
template <class... T>
bool any_of_type(const std::vector<const app_state::ModelEvent*>& events) {
    return std::any_of(events.begin(), events.end(),
                       [](const app_state::ModelEvent* e) { return (app_state::holds<T>(*e) || ...); });
}

}  // namespace

void WindowManager::handle_ui_event(const app_state::ModelEvent& event) {
    widgets::StyleScope scope(widgets::window_style(window_id_));
    // The two voice answers go straight to the dialog, past the panel tree; other events enter at
    // the root.
    if (holds<model_event::VoiceTranscriptionResult>(event) || holds<model_event::VoicePolishResult>(event))
        app_state::handle_model_event(root_->voice_input_dialog(), event);
    else
        app_state::handle_model_event(*root_, event);
}

// Runs once after a batch, when the panels have already seen its events one by one, and updates
// what they depend on beyond a single event: editor settings, profile groups, cards, menu
// visibility, connection and chat.
void WindowManager::sync_after_events(const std::vector<const app_state::ModelEvent*>& events) {
    auto& bar = root_->title_bar();
    // Taken before the updates, since they can show or hide either part of the bar. The comparison
    // near the end lays the window out again only when one of them really changed.
    const bool left_before = bar.left_part_shown(), tabs_before = bar.tabs_shown();
    if (any_of_type<model_event::SettingsChanged>(events)) {
        std::string font, server_name;
        std::uint16_t font_size = 12, tab_width = 4;
        {
            const auto& s = model();
            font = s.editor_font;
            font_size = s.editor_font_size;
            tab_width = s.editor_tab_width;
            server_name = s.current_server_name();
        }
        auto& content = root_->content_panel();
        content.set_editor_font(font);
        content.set_editor_font_size(font_size);
        content.set_editor_tab_width(tab_width);
        bar.left_menu().set_server_name(server_name);
        // Another language or server name changes the labels' widths: the bar is laid out again.
        root_->arrange(root_->frame());
        root_->invalidate();
        window_->redraw();
    }
    if (any_of_type<model_event::TerminalProfilesChanged>(events))
        root_->profile_menu().set_groups(build_profile_groups(model(), window_id_));
    if (any_of_type<model_event::AttentionChanged>(events)) sync_notifications();
    if (any_of_type<model_event::ActiveSessionChanged, model_event::TabGroupsChanged>(events))
        root_->set_left_menu_visible(model().main_window_id == window_id_);
    if (any_of_type<model_event::ConnectionStateChanged>(events))
        root_->set_connected(model().connection_state == app_state::ConnectionState::Connected);
    // Called for each batch whatever it holds, because which conversation to watch depends on the
    // visible panel and the active tab, not only on the event types tested inside.
    sync_chat_panel(events);
    if (bar.left_part_shown() != left_before || bar.tabs_shown() != tabs_before) {
        root_->arrange(root_->frame());
        root_->invalidate();
        window_->redraw();
    }
    // Done even without a new layout here, as the batch may have changed the tabs and with them
    // the regions.
    sync_interactive_regions();
}

// Does two separate things: it ends the watch on a conversation that is no longer shown, and on
// certain events it brings the panel up to date and asks the model for the lists again.
void WindowManager::sync_chat_panel(const std::vector<const app_state::ModelEvent*>& events) {
    auto& chat = root_->content_panel().chat_panel();
    const auto& state = model();
    const auto session = state.active_session_id_for_window(window_id_);
    const auto* w = state.find_window(window_id_);
    const auto* tab = w ? w->active_tab_info() : nullptr;
    const std::optional<std::string> selected = tab ? tab->ai_conversation_id : std::nullopt;

    // The watch: the panel's session and its open conversation while the panel shows.
    std::optional<std::pair<core::SessionId, std::string>> wanted;
    // Stays empty when the panel is hidden, or when there is no session or no selected
    // conversation, so hiding the panel also ends the watch.
    if (chat.visible() && session && selected) wanted.emplace(*session, *selected);
    // Session and conversation are compared as a pair: going from (s1, c1) to (s1, c2) stops c1
    // even though the session is the same. An unchanged pair leaves the watch alone.
    if (wanted != watched_conversation_) {
        if (watched_conversation_)
            state.stop_watching_ai_conversation(watched_conversation_->first, watched_conversation_->second);
        watched_conversation_ = std::move(wanted);
    }

    // A session list (the tool's start shows there), a new layout or the panel shown: the list and the
    // open conversation are asked for again, which is how a tool started under an open panel shows.
    const bool refresh =
        any_of_type<model_event::ActiveSessionChanged>(events) ||
        (chat.visible() && any_of_type<model_event::ChatPanelShown, model_event::TabGroupsChanged,
                                       model_event::TerminalLayoutChanged>(events));
    // A change of the active session refreshes the panel even while it is hidden, so it holds the
    // right conversation when shown; the requests to the model further down still need it visible.
    if (!refresh) return;
    // Asked before the two syncs, because they can change what the view displays and the answer
    // would then no longer tell whether the messages have to be fetched.
    const bool displayed = chat.view().displays_conversation(session, selected);
    chat.sync_conversations();
    chat.sync_messages();
    if (!chat.visible() || !session) return;
    state.request_ai_conversations(*session);
    // The list is requested at each refresh, the messages only when the view was not already on
    // this conversation.
    if (selected && !displayed) state.request_ai_conversation_messages(*session, *selected);
}

void WindowManager::paint(std::int32_t width, std::int32_t height, float scale) {
    // A window without an area has no frame to record.
    if (width < 1 || height < 1) return;
    widgets::StyleScope scope(widgets::window_style(window_id_));
    auto ctx = DrawContext::begin_recording(scale);
    if (!ctx) {
        spdlog::warn("[window] no frame painted: the renderer could not begin a recording");
        return;
    }
    root_->paint(*ctx);
    // Finishing the recording consumes the context, hence the move; ctx must not be used after
    // this line.
    window_->submit_frame(std::move(*ctx).finish_recording(), width, height);
}

// ---- events -----------------------------------------------------------------------------------------

bool WindowManager::dismiss_transients(std::int32_t sx, std::int32_t sy) {
    // The result tells on_mouse_down() whether the press was spent on closing something and must
    // go no further. Dismissing the active menu does not count, so that press still reaches what
    // lies under it. At most one of the four panels below is closed by a press, in the order they
    // are tested.
    widgets::dismiss_active_menu(sx, sy);
    // The two dialogs close on any press in this window, wherever it lands, while the menus
    // further down close only when the press is outside their popup.
    if (auto& manager = root_->server_manager(); manager.is_open()) {
        manager.hide();
        return true;
    }
    if (auto& settings = root_->settings_dialog(); settings.is_open()) {
        settings.hide();
        return true;
    }
    auto& servers = root_->server_menu();
    if (servers.is_open() && !servers.popup().contains_screen_point(sx, sy)) {
        servers.hide();
        return true;
    }
    auto& profiles = root_->profile_menu();
    if (profiles.is_open() && !profiles.popup().contains_screen_point(sx, sy)) {
        profiles.hide();
        return true;
    }
    return false;
}

platform::HitTestResult WindowManager::hit_test(std::int32_t x, std::int32_t y) const {
    using R = platform::HitTestResult;
    // A window that fills the screen has no edges to resize, so its outermost pixels belong to the
    // content.
    if (window_->is_maximized() || window_->is_fullscreen()) return R::Client;
    const Size size = window_->size();
    const bool left = x < kResizeBand, right = x >= size.w - kResizeBand;
    const bool top = y < kResizeBand, bottom = y >= size.h - kResizeBand;
    // Top and bottom are tested before the sides, so the corners come out as corners. In an 800 by
    // 600 window with a band of 6, (3, 3) is the top left corner, (3, 300) the left edge and (400,
    // 594) the bottom edge.
    if (top) return left ? R::ResizeTopLeft : right ? R::ResizeTopRight : R::ResizeTop;
    if (bottom) return left ? R::ResizeBottomLeft : right ? R::ResizeBottomRight : R::ResizeBottom;
    if (left) return R::ResizeLeft;
    if (right) return R::ResizeRight;
    return R::Client;
}

bool WindowManager::on_title_interactive_part(std::int32_t x, std::int32_t y) const {
    return root_->title_bar().on_interactive_part(x, y);
}

void WindowManager::on_mouse_down(const MouseEvent& e) {
    // Posted before the early return, so a press that only closes a menu still makes this the
    // focused window.
    post_ui(um::FocusWindow{window_id_});
    if (dismiss_transients(e.screen_x, e.screen_y)) return;
    root_->on_mouse_down(e);
    record_tab_press(e);
    // Unless the title bar reports that it leaves no gap for native buttons, a press left of 78
    // does not start a window move.
    const std::int32_t min_x = root_->title_bar().no_native_button_gap() ? 0 : 78;
    if (e.button == MouseButton::left() && e.y >= 0 && e.y < kTitleHeight && e.x >= min_x) {
        const auto regions = interactive_regions();
        // Inside an interactive region the press belongs to a tab or button and was handled by the
        // tree above; only the bare part of the bar moves the window.
        if (std::none_of(regions.begin(), regions.end(), [&](const Rect& r) { return r.contains(e.x, e.y); }))
            window_->start_move(e.screen_x, e.screen_y);
    }
}

// Prepares a possible tab drag. A press that is not on a tab clears the state instead, so a drag
// whose release never arrived cannot continue from an old press.
void WindowManager::record_tab_press(const MouseEvent& e) {
    auto& strip = root_->title_bar().tab_strip();
    const auto& tabs = strip.tabs();
    // Without a single tab that has an id there is nothing the model could move, so no drag is
    // prepared.
    const bool real =
        std::any_of(tabs.begin(), tabs.end(), [](const auto& t) { return t->id().has_value(); });
    std::optional<std::size_t> pressed;
    if (real && e.button == MouseButton::left() && strip.viewport().contains(e.x, e.y)) {
        // A press on a tab's close button is left out, so that moving the pointer slightly while
        // closing does not drag the tab.
        for (std::size_t i = 0; i < tabs.size(); ++i)
            if (tabs[i]->frame().contains(e.x, e.y) && !tabs[i]->hit_close(e.x, e.y)) pressed = i;
    }
    if (pressed) {
        // The index and the point are set together, and dragged_index stays empty: until
        // track_tab_drag() sees enough movement this is still an ordinary click.
        strip.pressed_index = pressed;
        strip.press_point = std::pair{e.x, e.y};
        strip.dragged_index.reset();
        root_->set_dragged(true);
    } else {
        strip.clear_drag_state();
        root_->set_dragged(false);
    }
}

// Goes through the windows of this thread, so a highlight left in a window the pointer has passed
// goes away too. `except` spares one window; none clears them all, the caller's own included.
void WindowManager::clear_all_dock_targets(std::optional<WindowId> except) {
    for (auto& [id, weak] : roots_by_window()) {
        if (except && id == *except) continue;
        if (auto root = weak.lock()) root->content_panel().clear_tab_dock_target();
    }
}

void WindowManager::track_tab_drag(const MouseEvent& e) {
    auto& strip = root_->title_bar().tab_strip();
    if (strip.pressed_index && !strip.dragged_index && strip.press_point) {
        const auto [px, py] = *strip.press_point;
        // The larger of the two distances decides. After a press at (100, 10), a move to (111, 20)
        // is still a click with 11, and (112, 10) starts the drag with 12. Moving back does not
        // undo it, because dragged_index is only written while empty.
        if (std::max(std::abs(e.x - px), std::abs(e.y - py)) >= kDragThreshold)
            strip.dragged_index = strip.pressed_index;
    }
    const auto tab = strip.dragging_tab_id();
    if (!tab) {
        clear_all_dock_targets(std::nullopt);
        return;
    }
    const Size size = window_->size();
    // The right and bottom limits are exclusive: in a window 800 wide, x 800 is already outside.
    // There is nothing to dock to out there, so the highlights go, but the drag goes on and can
    // still end in a new window.
    if (e.x < 0 || e.y < 0 || e.x >= size.w || e.y >= size.h) {
        clear_all_dock_targets(std::nullopt);
        return;
    }
    auto& content = root_->content_panel();
    content.update_tab_dock_target(e.x, e.y);
    const auto& target = content.tab_dock_target();
    // The highlight is set first and checked afterwards. When the model would refuse the merge,
    // the call with none removes it from this window as well, so a highlight that stays stands for
    // a drop that is possible.
    if (target.placement) {
        clear_all_dock_targets(window_id_);
        const bool allowed =
            model().can_merge_tab_into_active_tab(window_id_, window_id_, *tab, target.session_id);
        if (!allowed) clear_all_dock_targets(std::nullopt);
    }
}

// Merges the tab when it is released over an allowed dock place, moves it to a new window when
// released outside and the model agrees, and otherwise does nothing. True whenever a tab was being
// dragged, even without an effect, so on_mouse_up() does not pass the release to the tree as a
// click.
bool WindowManager::end_tab_drag(const MouseEvent& e) {
    auto& strip = root_->title_bar().tab_strip();
    const auto tab = strip.dragging_tab_id();
    if (!tab) return false;
    const Size size = window_->size();
    const bool inside = e.x >= 0 && e.y >= 0 && e.x < size.w && e.y < size.h;
    auto& content = root_->content_panel();
    std::optional<std::pair<core::SessionId, core::TabSplitPlacement>> placement;
    if (inside) {
        // Worked out again at the release point, since the last move event may have come from
        // another place, and the model is asked again as well.
        content.update_tab_dock_target(e.x, e.y);
        const auto& target = content.tab_dock_target();
        if (target.placement &&
            model().can_merge_tab_into_active_tab(window_id_, window_id_, *tab, target.session_id))
            placement = std::pair{target.session_id, *target.placement};
        spdlog::info("tab drop: source_window={} target_window={} tab={} local=({}, {}) screen=({}, {})",
                     window_id_.value, window_id_.value, tab->to_string(), e.x, e.y, e.screen_x, e.screen_y);
    } else {
        spdlog::info("tab drop: source_window={} tab={} no target window at screen=({}, {})",
                     window_id_.value, tab->to_string(), e.screen_x, e.screen_y);
    }
    // All that is needed from the drag has been copied into `tab` and `placement` by now. Clearing
    // before the posts means each of the ways out below leaves the strip and the panel without
    // drag state.
    strip.clear_drag_state();
    content.clear_tab_dock_target();
    root_->set_dragged(false);
    if (placement) {
        spdlog::info("tab drop: merging tab={} from window={} into window={} session={} placement={}",
                     tab->to_string(), window_id_.value, window_id_.value, placement->first.to_string(),
                     placement_name(placement->second));
        post_ui(um::MergeTabIntoActiveTab{window_id_, window_id_, *tab, placement->first, placement->second});
        return true;
    }
    if (!inside && model().can_detach_tab_to_new_window(window_id_, *tab)) {
        spdlog::info("tab drop: detaching tab={} from window={} into a new window", tab->to_string(),
                     window_id_.value);
        // The drop point goes along in screen coordinates, since the new window is placed on the
        // screen and not inside this one.
        post_ui(um::DetachTabToNewWindow{window_id_, *tab, std::pair{e.screen_x, e.screen_y}});
        return true;
    }
    spdlog::info("tab drop: no action for tab={} from window={} target_window={}", tab->to_string(),
                 window_id_.value, inside ? std::to_string(window_id_.value) : std::string("none"));
    return true;
}

void WindowManager::on_mouse_move(const MouseEvent& e) {
    // A component that is being dragged gets the moves directly, even when the pointer has left
    // its rectangle, where the tree would hand them to whatever lies underneath.
    if (UIComponent* captured = fw::dragging_component(window_id_))
        captured->on_mouse_move(e);
    else
        root_->on_mouse_move(e);
    track_tab_drag(e);
    widgets::update_tooltip(*root_, window_id_, e.x, e.y);
}

void WindowManager::on_mouse_up(const MouseEvent& e) {
    // Taken and cleared before the first return, so a double click that ends as a tab drop does
    // not mark the next, unrelated release.
    const bool double_click = std::exchange(title_double_click, false);
    if (end_tab_drag(e)) return;
    auto& strip = root_->title_bar().tab_strip();
    strip.clear_drag_state();
    root_->content_panel().clear_tab_dock_target();
    root_->set_dragged(false);
    // The release can close or reorder tabs. Comparing the frames from before and after sends the
    // regions again only when the strip really changed.
    const auto before = strip.visible_tab_frames();
    MouseEvent up = e;
    if (double_click) up.is_double_click = true;
    root_->on_mouse_up(up);
    if (strip.visible_tab_frames() != before) sync_interactive_regions();
    // Carries out what the click callbacks noted during root_->on_mouse_up(). The exchange resets
    // each request as it is read, so one click opens a menu once.
    if (std::exchange(server_menu_requested, false)) open_server_menu();
    if (std::exchange(profile_menu_requested, false)) open_profile_menu();
    if (const auto action = std::exchange(pending_caption_action, std::nullopt)) {
        // The session state is saved while the panels still exist. CloseWindow is posted only when
        // the sessions can go to another window, but the native window is closed either way.
        if (*action == title_bar::CaptionButtonAction::Close) {
            root_->content_panel().on_save_session_state();
            if (model().can_reassign_window_sessions(window_id_)) post_ui(um::CloseWindow{window_id_});
            window_->close();
        } else {
            window_->perform_caption_action(*action);
        }
    }
}

void WindowManager::open_server_menu() {
    auto& menu = root_->server_menu();
    if (menu.is_open()) {
        menu.hide();
        return;
    }
    // Built anew at each opening, so the rows follow the servers the model holds now; a second
    // call while the menu is open only closes it.
    menu.set_rows(menu::server_menu_rows(model()));
    const Rect b = root_->title_bar().left_menu().server_button().frame();
    menu.show(b.x, b.y + b.h);
}

void WindowManager::open_profile_menu() {
    auto& menu = root_->profile_menu();
    if (menu.is_open()) {
        menu.hide();
        return;
    }
    menu.set_groups(build_profile_groups(model(), window_id_));
    const Rect l = root_->title_bar().launcher().frame();
    menu.show(l.x, l.y + l.h);
}

void WindowManager::open_server_manager() {
    auto& manager = root_->server_manager();
    {
        const auto& s = model();
        // Filled before show(), so the dialog appears with the current servers and the connected
        // one marked.
        manager.set_servers(managed_servers_of(s));
        manager.set_connected_server(s.settings_server_id());
    }
    // The dialog takes its owner's rectangle on the screen, hence the window's position and size
    // instead of the root panel's frame, which starts at 0, 0.
    const auto [x, y] = window_->position();
    const Size size = window_->size();
    manager.show(window_id_, x, y, size.w, size.h);
}

void WindowManager::open_settings_dialog() {
    auto& dialog = root_->settings_dialog();
    // Filled at each opening, so it starts from the model's present settings and not from what it
    // held when last closed.
    dialog.fill(settings_values_of(model()), utils::system_terminal_fonts(), utils::system_fonts());
    const auto [x, y] = window_->position();
    const Size size = window_->size();
    dialog.show(window_id_, x, y, size.w, size.h);
}

// Handles only the voice toggle; any other action returns false and changes nothing.
bool WindowManager::run_action(input::Action action) {
    if (action != input::Action::ToggleVoiceInput) return false;
    toggle_voice_dialog();
    return true;
}

void WindowManager::toggle_voice_dialog() {
    auto& voice = root_->voice_input_dialog();
    if (voice.is_open()) {
        voice.hide();
        return;
    }
    {
        const auto& s = model();
        const auto info = s.server_infos.find(s.server_list_key(s.connected_server_id));
        // A server the model has no information on counts as one without polishing. This and the
        // remembered key must be set before open(), which builds the microphone list and starts
        // recording.
        voice.set_polish_available(info != s.server_infos.end() && info->second.voice_polish_enabled);
        // An empty stored key means no choice was made; it is passed as none so that the dialog
        // takes the default device instead of searching for an empty key.
        voice.set_remembered_device_key(
            s.microphone_device_key.empty() ? std::nullopt : std::optional(s.microphone_device_key));
    }
    const auto [x, y] = window_->position();
    const Size size = window_->size();
    voice.open(window_id_, x, y, size.w, size.h);
}

bool WindowManager::close_requested() {
    spdlog::info("WindowEvent::Close window_id={}", window_id_.value);
    // Saved before anything else: the last window closes by the platform's own path below, and the
    // process ends with it.
    root_->content_panel().on_save_session_state();
    // False leaves the closing to the platform, with nothing posted, when the sessions have no
    // other window to go to. True means the window was closed here and the model told to move
    // them.
    if (!model().can_reassign_window_sessions(window_id_)) return false;
    post_ui(um::CloseWindow{window_id_});
    window_->close();
    return true;
}

// True only when the event was used: a key has to be consumed by the focused component, and a
// dropped path has to be accepted by the terminal. Focus events match none of the cases and come
// out as false.
bool WindowManager::handle_terminal_input(const fw::WindowEvent& event) {
    if (const auto* k = std::get_if<fw::window_event::KeyDown>(&event))
        return root_->dispatch_key_to_focused(k->event) == EventResult::Consume;
    if (const auto* k = std::get_if<fw::window_event::KeyUp>(&event))
        return root_->dispatch_key_up_to_focused(k->event) == EventResult::Consume;
    if (const auto* d = std::get_if<fw::window_event::DroppedPath>(&event)) {
        if (d->path.empty()) return false;
        // A path typed into a shell is one quoted word, whatever it holds.
        return root_->content_panel().terminal_container().send_text(common::shell_typed_path(d->path));
    }
    return false;
}

bool WindowManager::handle_event(const fw::WindowEvent& event) {
    namespace we = fw::window_event;
    widgets::StyleScope scope(widgets::window_style(window_id_));
    // One branch is compiled for each event type. The result tells the platform whether the event
    // was handled, and a type without a branch of its own gives false.
    return std::visit(
        [&](const auto& ev) -> bool {
            using T = std::decay_t<decltype(ev)>;
            if constexpr (std::is_same_v<T, we::MouseDown>) {
                on_mouse_down(ev.event);
                return true;
            } else if constexpr (std::is_same_v<T, we::MouseDoubleClick>) {
                const MouseEvent& e = ev.event;
                if (root_->title_bar().frame().contains(e.x, e.y) && !on_title_interactive_part(e.x, e.y)) {
                    // A double click on the bare title bar toggles fullscreen and stops here; on a
                    // tab or button it falls through and reaches the tree as a double click.
                    window_->set_fullscreen(!window_->is_fullscreen());
                    return true;
                }
                // The release that follows arrives as an ordinary MouseUp, so this flag lets
                // on_mouse_up() mark it as part of the double click. The press goes directly to
                // the tree and not through on_mouse_down(), so it neither dismisses menus nor
                // prepares a tab drag.
                title_double_click = true;
                MouseEvent down = e;
                down.is_double_click = true;
                root_->on_mouse_down(down);
                return true;
            } else if constexpr (std::is_same_v<T, we::MouseUp>) {
                on_mouse_up(ev.event);
                return true;
            } else if constexpr (std::is_same_v<T, we::MouseMove>) {
                on_mouse_move(ev.event);
                return true;
            } else if constexpr (std::is_same_v<T, we::MouseLeave>) {
                root_->on_mouse_leave();
                // Only the highlight and the panel's dragged mark go. The strip keeps its drag
                // state, so a release outside the window can still turn the tab into a new window.
                root_->content_panel().clear_tab_dock_target();
                root_->set_dragged(false);
                return true;
            } else if constexpr (std::is_same_v<T, we::Wheel>) {
                root_->on_mouse_wheel(ev.event);
                return true;
            } else if constexpr (std::is_same_v<T, we::KeyDown> || std::is_same_v<T, we::KeyUp>) {
                constexpr bool down = std::is_same_v<T, we::KeyDown>;
                // The detector only watches: whether or not the tap fires, the key still goes on
                // to the focused component below.
                if (ctrl_tap_.key(ev.event, down,
                                  fw::KeyTime{clock_(), quarn::ui::platform::current_key_server_ms()}))
                    run_action(input::window_double_tap().action);
                return handle_terminal_input(event);
            } else if constexpr (std::is_same_v<T, we::Compose>) {
                root_->dispatch_compose_to_focused(ev.event.replaced, ev.event.text);
                window_->redraw();
                return true;
            } else if constexpr (std::is_same_v<T, we::Resize>) {
                const Rect f = root_->frame();
                // A resize to the size already laid out is skipped, but still counts as handled.
                if (ev.width != f.w || ev.height != f.h) {
                    root_->arrange(Rect{0, 0, ev.width, ev.height});
                    sync_interactive_regions();
                }
                return true;
            } else if constexpr (std::is_same_v<T, we::CloseRequested>) {
                return close_requested();
            } else if constexpr (std::is_same_v<T, we::FocusGained>) {
                post_ui(um::FocusWindow{window_id_});
                return handle_terminal_input(event);
            } else if constexpr (std::is_same_v<T, we::FocusLost>) {
                // The release of a held key may go to another window, so a half-finished tap is
                // forgotten and cannot be completed after the focus returns.
                ctrl_tap_.reset();
                return handle_terminal_input(event);
            } else if constexpr (std::is_same_v<T, we::DroppedPath>) {
                return handle_terminal_input(event);
            } else if constexpr (std::is_same_v<T, we::DndEnter>) {
                // Here any answer except Bubble counts as handled, unlike keys, which need
                // Consume.
                return root_->on_dnd_enter(ev.info) != EventResult::Bubble;
            } else if constexpr (std::is_same_v<T, we::DndMove>) {
                return root_->on_dnd_move(ev.info) != EventResult::Bubble;
            } else if constexpr (std::is_same_v<T, we::DndDrop>) {
                return root_->on_dnd_drop(ev.info) != EventResult::Bubble;
            } else if constexpr (std::is_same_v<T, we::DndLeave>) {
                root_->on_dnd_leave();
                return true;
            } else {
                return false;
            }
        },
        event);
}

}  // namespace quarn::app::ui
