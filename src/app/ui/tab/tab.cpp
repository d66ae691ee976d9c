/*
 * Draws one entry of the strip and turns pointer input on it into dialogs, menus and messages to
 * the model. Painting works from the title, status, badge and active flag that the strip hands in
 * through the setters, plus the hover state and the theme. A mouse release is routed by button and
 * position to the context menu, the close question, the rename dialog or selection. None of these
 * changes the model here: they end in post_ui with the tab's id and window. Dialogs and menus go
 * through the presenter, whose default calls back into the tab for widgets the tab owns.
 */
#include "app/ui/tab/tab.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "app/ui/post.hpp"
#include "app/widgets/dialogs/confirm_dialog.hpp"
#include "app/widgets/dialogs/input_dialog.hpp"
#include "app/widgets/menu/context_menu.hpp"
#include "app/widgets/theme/draw_utils.hpp"
#include "core/records/records.hpp"
#include "ui/platform/window.hpp"

namespace quarn::app::ui::tab {

namespace um = app_state::ui_message;
using widgets::draw_utils::blend_colors;

namespace {

constexpr std::string_view kCloseIcon =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 10 10"><path d="M1 1L9 9M9 1L1 9" stroke="currentColor" stroke-width="1.5" stroke-linecap="round"/></svg>)";
constexpr std::string_view kWindowsIcon =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 13 13"><path fill="currentColor" d="M0 0h6v6H0zM7 0h6v6H7zM0 7h6v6H0zM7 7h6v6H7z"/></svg>)";
constexpr std::string_view kLinuxIcon =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 13 13"><path fill="currentColor" d="M6.5 0C4.6 0 4 1.6 4 3.2c0 1-.9 2.1-1.7 3.6C1.5 8.3 1 10 2 11c.6.6 1.6.4 2.3 1 .7.6 1.5 1 2.2 1s1.5-.4 2.2-1c.7-.6 1.7-.4 2.3-1 1-1 .5-2.7-.3-4.2C9.9 5.3 9 4.2 9 3.2 9 1.6 8.4 0 6.5 0z"/></svg>)";
constexpr std::string_view kAppleIcon =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 13 13"><path fill="currentColor" d="M8.6 0c.1.9-.3 1.8-.8 2.4-.6.6-1.4 1-2.2.9-.1-.9.3-1.7.8-2.3C7 .4 7.9 0 8.6 0zM11.3 9.6c-.3.8-.5 1.1-.9 1.8-.6.9-1.4 1.6-2.1 1.6-.7 0-.9-.4-1.8-.4s-1.2.4-1.8.4c-.8 0-1.5-.8-2-1.7C1.3 9.2 1.1 6.6 2 5.2c.6-1 1.6-1.6 2.6-1.6s1.5.5 2.3.5c.8 0 1.2-.5 2.3-.5.9 0 1.8.5 2.4 1.3-2.1 1.1-1.8 4.2.3 4.7z"/></svg>)";
constexpr std::string_view kMenuIcon =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 14 14"><rect x="2" y="2" width="10" height="10" rx="2" fill="none" stroke="currentColor" stroke-width="1.2"/></svg>)";

// Not owned: an installed presenter must stay alive until it is replaced or reset to null.
TabPresenter* g_presenter = nullptr;

// Opens the widget kit's dialogs and menu over the tab's window.
class DefaultPresenter final : public TabPresenter {
public:
    void confirm(Tab& tab, Confirm c, std::function<void()> on_confirm) override {
        const auto [x, y, w, h] = owner_rect(tab.window());
        // The same dialog object serves every question of this tab, so on_result is replaced
        // before show; otherwise an earlier question's action would still be attached. A "no"
        // simply drops the action, and the caller hears nothing.
        auto& dialog = tab.confirm_dialog();
        dialog.on_result = [on_confirm = std::move(on_confirm)](bool yes) {
            if (yes) on_confirm();
        };
        dialog.show(tab.window(), x, y, w, h, std::move(c.title), std::move(c.message), std::move(c.confirm),
                    std::move(c.cancel), false);
    }
    void input(Tab& tab, std::string title, std::string initial,
               std::function<void(const std::string&)> on_confirm) override {
        const auto [x, y, w, h] = owner_rect(tab.window());
        auto& dialog = tab.input_dialog();
        dialog.on_confirm = std::move(on_confirm);
        dialog.show(tab.window(), x, y, w, h, std::move(title), initial);
    }
    void menu(Tab& tab, std::vector<widgets::MenuEntry> entries, std::int32_t x, std::int32_t y,
              std::function<void(const std::string&)> on_select) override {
        auto& menu = tab.context_menu();
        // The menu object is kept between openings, so the entries of the last one have to go
        // before new ones are added.
        menu.clear_items();
        // The entries came in by value, so their items can be moved out. An entry that is no
        // separator must hold an item, as it is dereferenced unchecked.
        for (auto& entry : entries) {
            if (entry.is_separator())
                menu.add_separator();
            else
                menu.add_item(std::move(*entry.item));
        }
        menu.set_selection_callback(std::move(on_select));
        menu.show(tab.window(), x, y);
    }

private:
    // Gives x, y, width and height in the order the callers unpack them. It throws when the window
    // id is unknown, so confirm and input need a registered window; menu passes the id on without
    // this lookup.
    static std::array<std::int32_t, 4> owner_rect(WindowId window) {
        const auto w = ::quarn::ui::platform::Window::by_id(window);
        if (!w) throw std::logic_error("window not registered");
        const auto [x, y] = w->position();
        const auto size = w->size();
        return {x, y, size.w, size.h};
    }
};

TabPresenter& presenter() {
    static DefaultPresenter fallback;
    return g_presenter ? *g_presenter : fallback;
}

// Parses an unsigned 32-bit group number.
std::optional<std::uint32_t> parse_group(std::string_view text) {
    // The whole text must be one number: "12" gives 12, while "12x" stops early and is refused. So
    // are an empty text, "-1" (an unsigned parse takes no sign) and values above 4294967295.
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

}  // namespace

void set_tab_presenter_for_testing(TabPresenter* p) {
    g_presenter = p;
}

// Widened to 64 bits so that a very long title is clamped instead of overflowing. Without a badge,
// 10 bytes give 50 + 70 = 120 and 5 bytes give 85, raised to 100; with badge and platform, 20
// bytes give 207, cut to 200.
std::int32_t tab_width(std::string_view title, bool badge_and_platform) {
    const std::int64_t base = badge_and_platform ? 67 : 50;
    return static_cast<std::int32_t>(
        std::clamp<std::int64_t>(base + 7 * static_cast<std::int64_t>(title.size()), 100, 200));
}

// The id is set here and has no setter: it is the identity by which TabStrip::set_tabs finds a tab
// again. The tab starts inactive, and the strip sets the active flag afterwards.
Tab::Tab(WindowId window, const TabItem& item)
    : window_(window),
      title_(item.title),
      status_(item.status),
      badge_(item.badge),
      platform_(item.platform),
      id_(item.id) {}

// Defined here because the header only forward-declares the dialog and menu classes, and the
// unique_ptr members need the complete types to delete them.
Tab::~Tab() = default;

void Tab::set_title(std::string title) {
    if (title == title_) return;
    title_ = std::move(title);
    invalidate();
}

void Tab::set_status(TabStatus status) {
    if (status == status_) return;
    status_ = status;
    invalidate();
}

void Tab::set_active(bool active) {
    if (active == active_) return;
    active_ = active;
    invalidate();
}

// Badge and platform change together because the icon and the wider base width depend on both
// being present.
void Tab::set_badge(std::optional<Color> badge, std::optional<core::SessionTerminalOs> platform) {
    if (badge == badge_ && platform == platform_) return;
    badge_ = badge;
    platform_ = platform;
    invalidate();
}

// Stores the phase without invalidating; TabStrip::tick_busy_pulse invalidates once after it has
// passed the phase to its busy tabs.
void Tab::set_busy_phase(float phase) {
    busy_phase_ = std::clamp(phase, 0.0f, 1.0f);
}

Color Tab::bg_color(bool hovered) const {
    if (active_)
        return hovered ? blend_colors(colors().accent_subtle, colors().accent, 0.8f) : colors().accent_subtle;
    return hovered ? colors().hover : colors().bg_secondary;
}

// An 18 × 18 square around the centre of the close cross, with the right and bottom edges
// excluded. For a 120 × 32 tab at the origin it covers x 94 to 111 and y 7 to 24.
bool Tab::hit_close(std::int32_t px, std::int32_t py) const {
    const Rect f = frame();
    const std::int32_t cy = f.y + f.h / 2;
    return px >= f.x + f.w - 26 && px < f.x + f.w - 8 && py >= cy - 9 && py < cy + 9;
}

Size Tab::measure(const Constraints& c) {
    (void)c;
    // The constraints are ignored and no text is measured, so the strip can compute its layout
    // without a draw context.
    return Size{tab_width(title_, badge_ && platform_), 32};
}

void Tab::paint(DrawContext& ctx) {
    const Rect f = frame();
    if (f.is_empty()) return;
    const bool hover = hovered();
    const Color bg = bg_color(hover);
    const std::int32_t cy = f.y + f.h / 2;
    const fw::Radii top{6, 6, 0, 0};
    // The badge shows as a 3-wide band on the left: the whole shape is filled with its colour,
    // then the background is laid over everything but that band. The second fill has no left
    // rounding, which keeps the band's inner edge straight.
    if (badge_) {
        ctx.fill_rounded_rect_ex(f, top, *badge_);
        ctx.fill_rounded_rect_ex(Rect{f.x + 3, f.y, f.w - 3, f.h}, fw::Radii{0, 6, 0, 0}, bg);
    } else {
        ctx.fill_rounded_rect_ex(f, top, bg);
    }
    if (active_) {
        ctx.stroke_rounded_rect_ex(f, top, hover ? colors().accent : colors().border);
        // The accent line takes the bottom two rows and is inset by one on both sides, so the
        // border's vertical edges stay visible.
        ctx.fill_rect(Rect{f.x + 1, f.y + f.h - 2, f.w - 2, 2}, colors().accent);
    }

    // Status dot.
    Color dot = colors().text_muted;
    // m weighs the dot's colour against the background, s scales its base radius of 4, halo is the
    // strength of the ring behind it (0 for none) and growth is how far that ring extends past the
    // dot.
    float m = 1.0f, s = 1.0f, halo = 0.0f, growth = 0.0f;
    switch (status_) {
        case TabStatus::Idle:
            m = active_ ? 0.6f : hover ? 0.7f : 0.45f;
            s = hover ? 1.3f : 1.0f;
            break;
        case TabStatus::Done:
            dot = colors().is_dark ? Color::rgba(0x2d, 0xd4, 0xbf) : Color::rgba(0x14, 0xb8, 0xa6);
            m = hover ? 1.0f : active_ ? 0.85f : 0.7f;
            s = hover ? 1.3f : 1.0f;
            break;
        case TabStatus::Busy:
            dot = colors().accent;
            // The phase runs between 0 and 1 and back: at 0 the dot has full weight and radius 4,
            // at 1 it has weight 0.35 and scale 0.8, where 3.2 rounds to 3.
            m = 1.0f - 0.65f * busy_phase_;
            s = 1.0f - 0.2f * busy_phase_;
            halo = hover ? 0.4f : 0.0f;
            growth = 3.0f;
            break;
        case TabStatus::Attention:
            dot = colors().warning;
            s = hover ? 1.4f : 1.0f;
            halo = hover ? 0.5f : 0.35f;
            growth = hover ? 4.0f : 3.0f;
            break;
    }
    const auto r = static_cast<std::int32_t>(std::lround(4.0f * s));
    // The halo goes first so that the dot covers its middle. A hovered Attention dot has radius
    // 5.6, rounded to 6, and a halo of radius 10.
    if (halo > 0.0f)
        ctx.fill_circle(f.x + 12, cy, r + static_cast<std::int32_t>(growth),
                        blend_colors(dot, bg, 0.28f * halo));
    ctx.fill_circle(f.x + 12, cy, r, blend_colors(dot, bg, m));

    std::int32_t text_x = f.x + 20;
    // The icon is 13 wide and followed by a gap of 4, which moves the text by 17, the difference
    // between the bases 67 and 50 in tab_width.
    if (badge_ && platform_) {
        const std::string_view icon = *platform_ == core::SessionTerminalOs::Windows ? kWindowsIcon
                                      : *platform_ == core::SessionTerminalOs::Linux ? kLinuxIcon
                                                                                     : kAppleIcon;
        const float weight = active_ ? 1.0f : hover ? 0.85f : 0.65f;
        ctx.draw_svg_tint(icon, Rect{f.x + 20, f.y + (f.h - 13) / 2, 13, 13},
                          blend_colors(colors().accent, bg, weight));
        text_x = f.x + 37;
    }

    ctx.set_font(std::nullopt, widgets::metrics().font_size, false);
    ctx.set_text_color(hover || active_ ? colors().text : colors().text_secondary);
    // The 30 on the right stay reserved for the close button even while it is hidden, so the title
    // does not shift on hover. A 120-wide tab without an icon leaves 120 - 20 - 30 = 70, the 7 per
    // byte that tab_width counted for 10 bytes. Longer or wider titles are clipped.
    const Rect text{text_x, f.y, f.x + f.w - text_x - 30, f.h};
    ctx.push_clip(text);
    ctx.draw_text_centered(title_, text);
    ctx.pop_clip();

    if (hover) {
        if (close_hovered_) ctx.fill_circle(f.x + f.w - 26 + 9, cy, 9, colors().active);
        ctx.draw_svg_tint(kCloseIcon, Rect{f.x + f.w - 22, cy - 5, 10, 10},
                          close_hovered_ ? colors().text : colors().text_secondary);
    }
}

void Tab::on_mouse_enter() {
    set_hovered(true);
}

void Tab::on_mouse_leave() {
    set_hovered(false);
    // No move event over this tab resets the flag once the pointer has left, so without this the
    // cross would still be highlighted at the next entry.
    close_hovered_ = false;
}

EventResult Tab::on_mouse_move(const MouseEvent& e) {
    const bool over = hit_close(e.x, e.y);
    if (over != close_hovered_) {
        close_hovered_ = over;
        invalidate();
    }
    return EventResult::Handled;
}

EventResult Tab::on_mouse_up(const MouseEvent& e) {
    // A placeholder has no id and takes no clicks. This check also covers select and ask_close,
    // which dereference id_ without testing it.
    if (!id_) return EventResult::Bubble;
    if (e.button == MouseButton::right()) {
        show_context_menu(e.x, e.y);
        return EventResult::Consume;
    }
    // Tested before the double click, so two quick clicks on the cross do not open the rename
    // dialog. The right button is tested earlier still and opens the menu even over the cross.
    if (hit_close(e.x, e.y)) {
        ask_close();
        return EventResult::Consume;
    }
    if (e.is_double_click) {
        show_rename_dialog();
        return EventResult::Consume;
    }
    select();
    return EventResult::Consume;
}

void Tab::select() {
    std::optional<core::SessionId> rebase_session;
    {
        const auto& s = model();
        const auto* w = s.find_window(window_);
        if (!w) return;
        // A click on the tab that is already active asks for nothing, so neither TabLeaving nor a
        // rebase question arises from it.
        if (w->active_tab_id == id_) return;
        if (const auto* active = w->active_tab_info(); active && active->git_rebase_active)
            rebase_session = active->active_session_id;
    }
    // With a rebase running in the active tab, the switch waits for the user's answer. Abort and
    // activation then travel in one message; on cancel nothing is posted and the current tab
    // stays.
    if (rebase_session) {
        presenter().confirm(*this,
                            {"Interrupt rebase?", "Switching tabs will abort the active git rebase.",
                             "Abort and Switch", "Cancel"},
                            [session = *rebase_session, tab = *id_, window = window_] {
                                post_ui(um::AbortRebaseAndActivateTab{session, tab, window});
                            });
        return;
    }
    raise_model_event(*this, model_event::TabLeaving{});
    post_ui(um::ActivateTab{*id_, window_});
}

void Tab::ask_close() {
    presenter().confirm(
        *this, {"Close \"" + title_ + "\"?", "This terminal session will be closed.", "Close", "Cancel"},
        [tab = *id_, window = window_] {
            post_ui(um::CloseTab{tab.to_string(), window});
        });
}

void Tab::show_rename_dialog() {
    if (!id_) return;
    presenter().input(*this, std::string(i18n::t("dialog.rename")), title_,
                      [tab = *id_, window = window_](const std::string& name) {
                          post_ui(um::RenameTab{window, tab, name});
                      });
}

void Tab::show_context_menu(std::int32_t x, std::int32_t y) {
    std::vector<widgets::MenuEntry> groups;
    {
        widgets::MenuItem fresh("new_group_in_menu", std::string(i18n::t("group.new_group")));
        fresh.icon = std::string(kMenuIcon);
        groups.emplace_back(std::move(fresh));
        const auto& s = model();
        const auto* w = s.find_window(window_);
        for (const auto& g : s.groups_for_window(window_)) {
            // The group with id -1 is not offered as a target.
            if (g.id == -1) continue;
            std::string label = g.name.empty() ? std::string(i18n::t("group.ungrouped")) : g.name;
            // A group is identified by its id together with its server id, so both must match
            // before it gets the tick.
            if (w && w->active_group_id == g.id && w->active_group_server_id == g.server_id)
                label = "✓ " + label;
            // The target is encoded in the entry's id for run_menu_action to take apart: group 7
            // on server "a" becomes "move_to_group:7:a", and without a server "move_to_group:7:".
            // A negative id is written as its unsigned value, -2 as 4294967294, because
            // parse_group accepts no sign.
            widgets::MenuItem item(fmt::format("move_to_group:{}:{}", static_cast<std::uint32_t>(g.id),
                                               g.server_id.value_or("")),
                                   std::move(label));
            item.icon = std::string(kMenuIcon);
            groups.emplace_back(std::move(item));
        }
    }
    std::vector<widgets::MenuEntry> entries;
    for (const auto& [id, key] : {std::pair{"duplicate", "tab_menu.duplicate"},
                                  std::pair{"move_to_new_window", "tab_menu.move_to_new_window"},
                                  std::pair{"rename", "tab_menu.rename"}}) {
        widgets::MenuItem item(id, std::string(i18n::t(key)));
        item.icon = std::string(kMenuIcon);
        entries.emplace_back(std::move(item));
    }
    // The parent's id has no colon and therefore matches no branch of run_menu_action; only the
    // entries below it act.
    auto move = widgets::MenuItem::with_submenu(
        "move_to_group", std::string(i18n::t("tab_menu.move_to_group")), std::move(groups));
    move.icon = std::string(kMenuIcon);
    entries.emplace_back(std::move(move));
    // This callback uses the tab itself, so it must not run after the tab is gone. The default
    // presenter stores it in the menu that the tab owns.
    presenter().menu(*this, std::move(entries), x, y, [this](const std::string& id) { run_menu_action(id); });
}

void Tab::run_menu_action(const std::string& id) {
    if (!id_) return;
    if (id == "rename") {
        show_rename_dialog();
    } else if (id == "duplicate") {
        post_ui(um::NewSessionFromTab{*id_, window_});
    } else if (id == "move_to_new_window") {
        post_ui(um::DetachTabToNewWindow{window_, *id_, std::nullopt});
    } else if (id.starts_with("move_to_group:")) {
        // 14 is the length of "move_to_group:". The rest is split at its first colon, so a server
        // id may contain colons: "7:a:b" means group 7 on server "a:b".
        const std::string_view rest = std::string_view(id).substr(14);
        const auto colon = rest.find(':');
        const auto group = parse_group(rest.substr(0, colon));
        if (!group) return;
        std::optional<std::string> server;
        // Nothing after the colon means no server, the counterpart of value_or("") where the entry
        // was built.
        if (colon != std::string_view::npos && colon + 1 < rest.size())
            server = std::string(rest.substr(colon + 1));
        // The cast back to signed restores negative ids: 4294967294 becomes -2 again.
        post_ui(um::MoveTabToGroup{std::move(server), window_, *id_, static_cast<std::int32_t>(*group)});
    } else if (id == "new_group_in_menu") {
        ask_new_group();
    }
}

void Tab::ask_new_group() {
    std::size_t count = 0;
    { count = model().groups_for_window(window_).size(); }
    // The suggested name uses the number of groups the model lists for the window, so three groups
    // give "Group 3". It is not compared with existing names.
    presenter().input(*this, std::string(i18n::t("group.new_group")), fmt::format("Group {}", count),
                      [tab = *id_, window = window_](const std::string& name) {
                          post_ui(um::CreateGroupWithTab{name, window, tab});
                      });
}

// Each is made on first use and takes the tab's colours of the moment at each use: the theme may have
// changed since.
widgets::ConfirmDialog& Tab::confirm_dialog() {
    // The returned reference stays valid for the tab's lifetime, as the dialog is never replaced
    // once made.
    if (!confirm_dialog_) confirm_dialog_ = std::make_unique<widgets::ConfirmDialog>();
    return *confirm_dialog_;
}

widgets::InputDialog& Tab::input_dialog() {
    if (!input_dialog_) input_dialog_ = std::make_unique<widgets::InputDialog>();
    return *input_dialog_;
}

widgets::ContextMenu& Tab::context_menu() {
    if (!context_menu_) context_menu_ = std::make_unique<widgets::ContextMenu>();
    return *context_menu_;
}

}  // namespace quarn::app::ui::tab
