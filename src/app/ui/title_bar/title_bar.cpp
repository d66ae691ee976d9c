#include "app/ui/title_bar/title_bar.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>

#include "app/ui/post.hpp"
#include "app/widgets/menu/context_menu.hpp"
#include "app/widgets/theme/draw_utils.hpp"

namespace quarn::app::ui::title_bar {

namespace {

constexpr std::string_view kServerIcon =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 14 14" fill="none" stroke="currentColor" stroke-width="1.2"><rect x="1.5" y="1.5" width="11" height="4.5" rx="1"/><rect x="1.5" y="8" width="11" height="4.5" rx="1"/><path d="M4 3.75h.01M4 10.25h.01" stroke-linecap="round" stroke-width="1.6"/></svg>)";
constexpr std::string_view kChevronDown =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 10 10"><path d="M2 3.5L5 6.5 8 3.5" fill="none" stroke="currentColor" stroke-width="1.5" stroke-linecap="round" stroke-linejoin="round"/></svg>)";
constexpr std::string_view kGroupIcon =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 14 14" fill="none" stroke="currentColor" stroke-width="1.2"><rect x="1.5" y="3" width="8" height="8" rx="1.5"/><path d="M4.5 1.5h6.5a1.5 1.5 0 011.5 1.5v6.5"/></svg>)";
constexpr std::string_view kMoveToWindowIcon =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 14 14" fill="none" stroke="currentColor" stroke-width="1.2"><rect x="1.5" y="3.5" width="9" height="9" rx="1.5"/><path d="M7 1.5h5.5V7M12.5 1.5L7 7"/></svg>)";
constexpr std::string_view kSidePanelIcon =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16" fill="none" stroke="#ffffff" stroke-width="1.3"><rect x="1.5" y="2.5" width="13" height="11" rx="2"/><path d="M6 2.5v11"/></svg>)";
constexpr std::string_view kChatIcon =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16" fill="none" stroke="currentColor" stroke-width="1.3"><path d="M2.5 3.5a1 1 0 011-1h9a1 1 0 011 1v6.5a1 1 0 01-1 1H7l-3 2.5v-2.5h-.5a1 1 0 01-1-1z" stroke-linejoin="round"/></svg>)";
constexpr std::string_view kMinimizeIcon =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 12 12"><path d="M2 10h8" stroke="currentColor" stroke-width="1.2"/></svg>)";
constexpr std::string_view kMaximizeIcon =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 12 12"><rect x="2" y="2" width="8" height="8" fill="none" stroke="currentColor" stroke-width="1.2"/></svg>)";
constexpr std::string_view kRestoreIcon =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 12 12" fill="none" stroke="currentColor" stroke-width="1.2"><rect x="1.5" y="3.5" width="7" height="7"/><path d="M3.5 3.5V1.5h7v7h-2"/></svg>)";
constexpr std::string_view kCloseIcon =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 12 12"><path d="M2 2l8 8M10 2l-8 8" stroke="currentColor" stroke-width="1.2"/></svg>)";

std::int32_t text_width(std::string_view text, float size) {
    auto ctx = DrawContext::new_measuring();
    ctx.set_font(std::nullopt, size, false);
    return static_cast<std::int32_t>(std::ceil(ctx.measure_text(text).width));
}

std::optional<std::uint32_t> parse_u32(std::string_view text) {
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<std::string> server_field(std::string_view text) {
    if (text.empty()) return std::nullopt;
    return std::string(text);
}

}  // namespace

// ---- the model's tabs and groups for a window -------------------------------------------------------

WindowTabs window_tabs(const app_state::AppState& s, WindowId window) {
    WindowTabs out;
    const auto* w = s.find_window(window);
    if (!w) return out;
    const auto groups = s.groups_for_window(window);
    out.active = w->active_tab_id;
    out.active_group = static_cast<std::uint32_t>(w->active_group_id);
    out.active_group_server = w->active_group_server_id;

    std::vector<std::string> names;
    for (const auto& server : s.servers)
        names.push_back(server.name);
    for (const auto& relay : s.relay_servers)
        names.push_back(relay.name);
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());

    for (const auto i : w->filtered_tab_indices(groups)) {
        const auto& tab = w->tabs[i];
        if (!tab.tab_id) continue;
        tab::TabItem item;
        item.id = tab.tab_id;
        item.title = tab.title;
        item.status = tab.app_status_marker <= 3 ? static_cast<widgets::TabStatus>(tab.app_status_marker)
                                                 : widgets::TabStatus::Idle;
        if (tab.server_id && tab.server_id != s.local_server_id && tab.server_id != s.connected_server_id) {
            item.badge =
                widgets::draw_utils::server_palette_color_ranked(s.server_display_name(tab.server_id), names);
            for (const auto& session : tab.sessions) {
                if (const auto os = session.terminal_os ? session.terminal_os : session.runtime_os) {
                    item.platform = os;
                    break;
                }
            }
        }
        out.items.push_back(std::move(item));
    }

    for (const auto& g : groups) {
        GroupInfo info{g.id == 0 && g.builtin ? std::string() : g.name,
                       g.server_id,
                       static_cast<std::uint32_t>(g.id),
                       {}};
        for (const auto& tab : w->tabs) {
            if (!tab.tab_id) continue;
            const bool member =
                g.id == -1 || (tab.server_id == g.server_id &&
                               std::find(g.tab_ids.begin(), g.tab_ids.end(), *tab.tab_id) != g.tab_ids.end());
            if (member) info.tabs.push_back(GroupTab{tab.title, tab.tab_id});
        }
        out.groups.push_back(std::move(info));
    }
    return out;
}

// ---- ServerButton -----------------------------------------------------------------------------------

void ServerButton::set_name(std::string name) {
    if (name == name_) return;
    name_ = std::move(name);
    invalidate();
}

Size ServerButton::measure(const Constraints& c) {
    (void)c;
    return Size{text_width(name_, widgets::metrics().font_size) + 50, 28};
}

void ServerButton::paint(DrawContext& ctx) {
    const Rect f = frame();
    if (f.is_empty()) return;
    const bool hover = hovered();
    const std::int32_t h = std::min(f.h, 28);
    ctx.fill_rounded_rect(Rect{f.x, f.y + (f.h - h) / 2, f.w, h}, widgets::metrics().radius,
                          hover ? colors().hover : colors().bg_secondary);
    const Color ink = hover ? colors().text : colors().text_secondary;
    const std::int32_t cy = f.y + f.h / 2;
    ctx.draw_svg_tint(kServerIcon, Rect{f.x + 8, cy - 7, 14, 14}, ink);
    ctx.set_font(std::nullopt, widgets::metrics().font_size, false);
    ctx.set_text_color(ink);
    const std::int32_t name_w =
        std::max(0, std::min(f.w - 50, text_width(name_, widgets::metrics().font_size)));
    const Rect name{f.x + 26, f.y, name_w, f.h};
    ctx.push_clip(name);
    ctx.draw_text_ex(name_, name, 0);
    ctx.pop_clip();
    ctx.draw_svg_tint(kChevronDown, Rect{f.x + name_w + 32, cy - 5, 10, 10}, ink);
}

EventResult ServerButton::on_mouse_down(const MouseEvent&) {
    pressed_ = true;
    return EventResult::Consume;
}

EventResult ServerButton::on_mouse_up(const MouseEvent&) {
    if (!pressed_) return EventResult::Bubble;
    pressed_ = false;
    if (on_click_) on_click_();
    return EventResult::Consume;
}

void ServerButton::on_mouse_leave() {
    set_hovered(false);
    pressed_ = false;
}

// ---- LeftMenu ---------------------------------------------------------------------------------------

void LeftMenu::set_server_name(std::string name) {
    server_button_.set_name(std::move(name));
}

Size LeftMenu::measure(const Constraints& c) {
    return Size{server_button_.measure(c).w + 8, TitleBar::kHeight};
}

void LeftMenu::arrange(const Rect& f) {
    set_frame(f);
    const std::int32_t h = std::min(f.h, 28);
    server_button_.arrange(Rect{f.x + 4, f.y + (f.h - h) / 2, std::max(0, f.w - 8), h});
}

void LeftMenu::register_children() {
    state().clear_children();
    register_child(&server_button_);
}

// ---- GroupSelector ----------------------------------------------------------------------------------

GroupSelector::GroupSelector(WindowId window)
    : window_(window), menu_(std::make_unique<widgets::ContextMenu>()) {
    menu_->set_selection_callback([this](const std::string& id) { select(id); });
}

GroupSelector::~GroupSelector() = default;

void GroupSelector::set_groups(std::vector<GroupInfo> groups, std::uint32_t active,
                               std::optional<std::string> active_server) {
    groups_ = std::move(groups);
    active_ = active;
    active_server_ = std::move(active_server);
}

std::vector<widgets::MenuEntry> GroupSelector::menu_entries() const {
    std::vector<widgets::MenuEntry> entries;
    for (const auto& g : groups_) {
        std::string label = g.name.empty() ? std::string(i18n::t("group.ungrouped")) : g.name;
        if (g.number == active_ && g.server == active_server_) label = "✓ " + label;
        const std::string server = g.server.value_or("");
        widgets::MenuItem item(fmt::format("group:{}:{}", g.number, server), std::move(label));
        item.icon = std::string(kGroupIcon);
        if (!g.tabs.empty()) {
            std::vector<widgets::MenuEntry> sub;
            for (const auto& t : g.tabs) {
                if (!t.id) continue;
                sub.emplace_back(widgets::MenuItem(
                    fmt::format("tab:{}:{}:{}", g.number, server, t.id->to_string()), t.title));
            }
            widgets::MenuItem move(fmt::format("move_group_to_new_window:{}:{}", g.number, server),
                                   std::string(i18n::t("group.move_to_new_window")));
            move.icon = std::string(kMoveToWindowIcon);
            sub.emplace_back(std::move(move));
            item.submenu = std::move(sub);
        }
        entries.emplace_back(std::move(item));
    }
    return entries;
}

void GroupSelector::select(const std::string& id) {
    const std::string_view v = id;
    // "<prefix><group>:<server>", the server possibly holding ':' itself.
    const auto group_and_server =
        [](std::string_view rest) -> std::optional<std::pair<std::uint32_t, std::optional<std::string>>> {
        const auto colon = rest.find(':');
        const auto group = parse_u32(rest.substr(0, colon));
        if (!group) return std::nullopt;
        return std::pair{
            *group, colon == std::string_view::npos ? std::nullopt : server_field(rest.substr(colon + 1))};
    };
    if (v.starts_with("group:")) {
        if (const auto gs = group_and_server(v.substr(6)); gs && on_select_group)
            on_select_group(gs->second, gs->first);
    } else if (v.starts_with("move_group_to_new_window:")) {
        if (const auto gs = group_and_server(v.substr(25)); gs && on_move_group_to_new_window)
            on_move_group_to_new_window(gs->second, gs->first);
    } else if (v.starts_with("tab:")) {
        // The group before the first ':', the tab after the last; the server between them.
        const std::string_view rest = v.substr(4);
        const auto first = rest.find(':');
        const auto last = rest.rfind(':');
        if (first == std::string_view::npos || first == last) return;
        const auto group = parse_u32(rest.substr(0, first));
        const auto tab = core::SessionId::parse(rest.substr(last + 1));
        if (!group || !tab || !on_select_tab) return;
        on_select_tab(server_field(rest.substr(first + 1, last - first - 1)), *group, *tab);
    }
}

void GroupSelector::paint(DrawContext& ctx) {
    const Rect f = frame();
    if (f.is_empty()) return;
    const bool hover = hovered();
    ctx.fill_rounded_rect(f, widgets::metrics().radius, hover ? colors().hover : colors().bg_secondary);
    const Color ink = hover ? colors().text : colors().text_secondary;
    const std::int32_t ix = f.x + (f.w - 27) / 2;
    const std::int32_t iy = f.y + (f.h - 14) / 2;
    ctx.draw_svg_tint(kGroupIcon, Rect{ix, iy, 14, 14}, ink);
    ctx.draw_svg_tint(kChevronDown, Rect{ix + 17, f.y + (f.h - 10) / 2, 10, 10}, ink);
}

EventResult GroupSelector::on_mouse_up(const MouseEvent& e) {
    menu_->clear_items();
    for (auto& entry : menu_entries())
        menu_->add_item(std::move(*entry.item));
    menu_->show(window_, e.x, e.y);
    return EventResult::Consume;
}

// ---- RightMenu --------------------------------------------------------------------------------------

RightMenu::RightMenu() : left_panel_(kSidePanelIcon, 16), bell_(16), chat_(kChatIcon, 16) {
    left_panel_.set_active(true);
    left_panel_.set_click_callback(
        [this] { raise_model_event(*this, model_event::LeftPanelShown{!left_panel_active_}); });
    chat_.set_click_callback(
        [this] { raise_model_event(*this, model_event::ChatPanelShown{!chat_active_}); });
}

void RightMenu::set_left_panel_active(bool active) {
    left_panel_active_ = active;
    left_panel_.set_active(active);
}

void RightMenu::set_copilot_active(bool active) {
    chat_active_ = active;
    chat_.set_active(active);
}

void RightMenu::arrange(const Rect& f) {
    set_frame(f);
    if (f.is_empty()) {
        left_panel_.arrange(Rect{});
        bell_.arrange(Rect{});
        chat_.arrange(Rect{});
        return;
    }
    const std::int32_t x0 = f.x + (f.w - 98) / 2;
    const std::int32_t y0 = f.y + (f.h - 30) / 2;
    left_panel_.arrange(Rect{x0, y0, 30, 30});
    bell_.arrange(Rect{x0 + 34, y0, 30, 30});
    chat_.arrange(Rect{x0 + 68, y0, 30, 30});
}

void RightMenu::paint(DrawContext& ctx) {
    left_panel_.paint(ctx);
    bell_.paint(ctx);
    chat_.paint(ctx);
}

void RightMenu::register_children() {
    state().clear_children();
    register_child(&left_panel_);
    register_child(&bell_);
    register_child(&chat_);
}

void RightMenu::handle_event(UIEvent& e) {
    if (const auto* left = get_if<model_event::LeftPanelShown>(e); left && left->shown) {
        set_left_panel_active(*left->shown);
    } else if (const auto* chat = get_if<model_event::ChatPanelShown>(e); chat && chat->shown) {
        set_copilot_active(*chat->shown);
    }
    UIComponent::handle_event(e);
}

// ---- caption buttons --------------------------------------------------------------------------------

void CaptionButton::paint(DrawContext& ctx) {
    const Rect f = frame();
    if (f.is_empty()) return;
    const bool hover = hovered();
    const bool close = kind_ == Kind::Close;
    ctx.fill_rect(f, hover ? (close ? colors().error : colors().hover) : colors().bg_secondary);
    const std::string_view icon = kind_ == Kind::Minimize   ? kMinimizeIcon
                                  : kind_ == Kind::Maximize ? kMaximizeIcon
                                  : kind_ == Kind::Restore  ? kRestoreIcon
                                                            : kCloseIcon;
    const Color ink = !hover ? colors().text_secondary : close ? Color::rgba(255, 255, 255) : colors().text;
    ctx.draw_svg_tint(icon, Rect{f.x + (f.w - 12) / 2, f.y + (f.h - 12) / 2, 12, 12}, ink);
}

CaptionButtons::CaptionButtons()
    : minimize_(CaptionButton::Kind::Minimize),
      maximize_(CaptionButton::Kind::Maximize),
      restore_(CaptionButton::Kind::Restore),
      close_(CaptionButton::Kind::Close) {}

std::optional<CaptionButtonAction> CaptionButtons::hit_action(std::int32_t x, std::int32_t y) const {
    const Rect f = frame();
    if (!f.contains(x, y)) return std::nullopt;
    const std::int32_t rx = x - f.x;
    if (rx < 36) return CaptionButtonAction::Minimize;
    if (rx < 72) return CaptionButtonAction::ToggleMaximize;
    if (rx < 108) return CaptionButtonAction::Close;
    return std::nullopt;
}

void CaptionButtons::set_maximized(bool maximized) {
    if (maximized == maximized_) return;
    maximized_ = maximized;
    register_children();
    invalidate();
}

std::vector<const CaptionButton*> CaptionButtons::shown() const {
    return {&minimize_, maximized_ ? &restore_ : &maximize_, &close_};
}

void CaptionButtons::arrange(const Rect& f) {
    set_frame(f);
    minimize_.arrange(Rect{f.x, f.y, 36, f.h});
    maximize_.arrange(Rect{f.x + 36, f.y, 36, f.h});
    restore_.arrange(Rect{f.x + 36, f.y, 36, f.h});
    close_.arrange(Rect{f.x + 72, f.y, 36, f.h});
}

void CaptionButtons::paint(DrawContext& ctx) {
    if (frame().is_empty()) return;
    minimize_.paint(ctx);
    (maximized_ ? restore_ : maximize_).paint(ctx);
    close_.paint(ctx);
}

void CaptionButtons::register_children() {
    state().clear_children();
    register_child(&minimize_);
    register_child(maximized_ ? &restore_ : &maximize_);
    register_child(&close_);
}

EventResult CaptionButtons::on_mouse_down(const MouseEvent& e) {
    pressed_ = hit_action(e.x, e.y);
    return pressed_ ? EventResult::Consume : EventResult::Bubble;
}

EventResult CaptionButtons::on_mouse_up(const MouseEvent& e) {
    const auto pressed = std::exchange(pressed_, std::nullopt);
    if (!pressed) return EventResult::Bubble;
    if (hit_action(e.x, e.y) == pressed) {
        spdlog::debug("caption button action {}", static_cast<int>(*pressed));
        if (on_action_) on_action_(*pressed);
    }
    return EventResult::Consume;
}

void CaptionButtons::on_mouse_leave() {
    pressed_.reset();
    // The pointer-over marks go too: a button still marked gets no enter, and no light, when the
    // pointer comes back to it.
    for (CaptionButton* b : {&minimize_, &maximize_, &restore_, &close_}) {
        b->set_mouse_over(false);
        b->set_hovered(false);
    }
}

// ---- TitleBar ---------------------------------------------------------------------------------------

TitleBar::TitleBar(WindowId window, Clock clock)
    : window_(window), group_selector_(window), tab_strip_(window, std::move(clock)), right_menu_() {}

TitleBar::~TitleBar() = default;

void TitleBar::set_left_part_shown(bool shown) {
    if (shown == left_part_shown_) return;
    left_part_shown_ = shown;
    invalidate();
}

void TitleBar::set_tabs_shown(bool shown) {
    if (shown == tabs_shown_) return;
    tabs_shown_ = shown;
    invalidate();
}

void TitleBar::set_tabs_empty(bool empty) {
    if (empty == tabs_empty_) return;
    tabs_empty_ = empty;
    invalidate();
}

void TitleBar::set_no_native_button_gap(bool no_gap) {
    if (no_gap == no_gap_) return;
    no_gap_ = no_gap;
    invalidate();
}

void TitleBar::arrange(const Rect& f) {
    set_frame(f);
    const Constraints loose{0, 0, 100000, 100000};
    std::int32_t left_w = 4, group_w = 4;
    if (left_part_shown_) {
        left_w = left_menu_.measure(loose).w;
        group_w = tabs_shown_ ? 35 : 0;
    }
    std::int32_t launcher_w = 0, right_w = 0;
    if (tabs_shown_) {
        launcher_w = 40;
        right_w = tabs_empty_ ? 0 : 98;
    }
    std::int32_t x = no_gap_ ? f.x : f.x + 78;
    left_menu_.arrange(Rect{x, f.y, left_w, f.h});
    x += left_w;
    if (left_part_shown_) {
        group_selector_.arrange(Rect{x + 6, f.y + 6, group_w, 28});
        x += group_w + 12;
    } else {
        group_selector_.arrange(Rect{x, f.y, 0, 0});
    }
    const std::int32_t caption_x = f.x + f.w - CaptionButtons::kWidth;
    const std::int32_t strip_w =
        left_part_shown_ || tabs_shown_ ? std::max(0, caption_x - launcher_w - right_w - x) : 0;
    tab_strip_.arrange(Rect{x, f.y, strip_w, f.h});
    launcher_.arrange(Rect{x + strip_w, f.y, launcher_w, f.h});
    right_menu_.arrange(Rect{x + strip_w + launcher_w, f.y, right_w, f.h});
    caption_buttons_.arrange(Rect{caption_x, f.y, CaptionButtons::kWidth, f.h});
}

void TitleBar::paint(DrawContext& ctx) {
    const Rect f = frame();
    if (f.is_empty()) return;
    ctx.fill_rect(f, colors().bg_secondary);
    if (left_part_shown_) {
        left_menu_.paint(ctx);
        if (tabs_shown_) group_selector_.paint(ctx);
    }
    if (tabs_shown_) {
        tab_strip_.paint(ctx);
        launcher_.paint(ctx);
        if (!tabs_empty_) right_menu_.paint(ctx);
    }
    caption_buttons_.paint(ctx);
}

void TitleBar::register_children() {
    state().clear_children();
    register_child(&left_menu_);
    register_child(&group_selector_);
    register_child(&tab_strip_);
    register_child(&launcher_);
    register_child(&right_menu_);
    register_child(&caption_buttons_);
    left_menu_.register_children();
    tab_strip_.register_children();
    launcher_.register_children();
    right_menu_.register_children();
    caption_buttons_.register_children();
}

std::vector<Rect> TitleBar::interactive_regions() {
    std::vector<Rect> out;
    const bool left = left_part_shown_;
    if (left) out.push_back(left_menu_.server_button().frame());
    out.push_back(launcher_.plus().frame());
    out.push_back(launcher_.menu().frame());
    out.push_back(right_menu_.left_panel_button().frame());
    out.push_back(right_menu_.bell().frame());
    out.push_back(right_menu_.chat_button().frame());
    for (const auto* b : caption_buttons_.shown())
        out.push_back(b->frame());
    if (left) out.push_back(group_selector_.frame());
    if (tab_strip_.left_button().shown()) out.push_back(tab_strip_.left_button().frame());
    if (tab_strip_.right_button().shown()) out.push_back(tab_strip_.right_button().frame());
    for (const auto& r : tab_strip_.visible_tab_frames())
        out.push_back(r);
    return out;
}

bool TitleBar::on_interactive_part(std::int32_t x, std::int32_t y) {
    if (!frame().contains(x, y)) return false;
    const auto regions = interactive_regions();
    return std::any_of(regions.begin(), regions.end(), [&](const Rect& r) { return r.contains(x, y); }) ||
           (!left_part_shown_ &&
            (left_menu_.server_button().frame().contains(x, y) || group_selector_.frame().contains(x, y)));
}

void TitleBar::refresh_tabs() {
    WindowTabs tabs;
    { tabs = window_tabs(model(), window_); }
    group_selector_.set_groups(std::move(tabs.groups), tabs.active_group,
                               std::move(tabs.active_group_server));
    set_tabs_empty(tabs.items.empty());
    tab_strip_.set_tabs(tabs.items, tabs.active);
    arrange(frame());
    invalidate();
}

void TitleBar::handle_event(UIEvent& e) {
    if (holds<model_event::TabsChanged>(e) || holds<model_event::TabGroupsChanged>(e)) {
        refresh_tabs();
        e.consumed = true;
        return;
    }
    UIComponent::handle_event(e);
}

std::optional<std::string> TitleBar::dropped_local_directory(const fw::DndInfo& info) const {
    const auto path = info.content.first_file();
    if (!path) return std::nullopt;
    bool local = false;
    { local = model().server_index < 0; }
    if (!local) {
        spdlog::info("title-bar drop rejected: selected server is not the local server");
        return std::nullopt;
    }
    std::error_code ec;
    if (!std::filesystem::is_directory(*path, ec)) {
        spdlog::info("title-bar drop rejected: not a directory");
        return std::nullopt;
    }
    return path;
}

EventResult TitleBar::on_dnd_enter(const fw::DndInfo& info) {
    return dropped_local_directory(info) ? EventResult::Consume : EventResult::Bubble;
}

EventResult TitleBar::on_dnd_move(const fw::DndInfo& info) {
    return dropped_local_directory(info) ? EventResult::Consume : EventResult::Bubble;
}

EventResult TitleBar::on_dnd_drop(const fw::DndInfo& info) {
    const auto folder = dropped_local_directory(info);
    if (!folder) return EventResult::Bubble;
    spdlog::info("title-bar drop: creating tab with dropped directory {}", *folder);
    post_ui(app_state::ui_message::NewSessionInFolder{window_, *folder});
    return EventResult::Consume;
}

}  // namespace quarn::app::ui::title_bar
