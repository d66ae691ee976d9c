#include "app/ui/menu/menus.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>

#include "app/ui/post.hpp"
#include "app/widgets/paint_util.hpp"
#include "ui/utf8.hpp"

namespace quarn::app::ui::menu {

namespace {

constexpr std::string_view kChevronRight =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 10 10"><path d="M3.5 2L6.5 5 3.5 8" fill="none" stroke="currentColor" stroke-width="1.5" stroke-linecap="round" stroke-linejoin="round"/></svg>)";
constexpr std::string_view kChevronDown =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 10 10"><path d="M2 3.5L5 6.5 8 3.5" fill="none" stroke="currentColor" stroke-width="1.5" stroke-linecap="round" stroke-linejoin="round"/></svg>)";
constexpr std::string_view kServersIcon =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 14 14" fill="none" stroke="currentColor" stroke-width="1.2"><rect x="1.5" y="1.5" width="11" height="4.5" rx="1"/><rect x="1.5" y="8" width="11" height="4.5" rx="1"/></svg>)";
constexpr std::string_view kGearIcon =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 14 14" fill="none" stroke="currentColor" stroke-width="1.2"><circle cx="7" cy="7" r="2"/><path d="M7 1v2M7 11v2M1 7h2M11 7h2M2.8 2.8l1.4 1.4M9.8 9.8l1.4 1.4M2.8 11.2l1.4-1.4M9.8 4.2l1.4-1.4" stroke-linecap="round"/></svg>)";

std::int32_t ceil_width(const DrawContext& ctx, std::string_view text) {
    return static_cast<std::int32_t>(std::ceil(ctx.measure_text(text).width));
}

DrawContext measuring_at_12() {
    auto ctx = DrawContext::new_measuring();
    ctx.set_font(std::nullopt, widgets::metrics().font_size, false);
    return ctx;
}

void paint_frame(DrawContext& ctx, Size size) {
    ctx.fill_rounded_rect(Rect{-1, -1, size.w + 2, size.h + 2}, widgets::metrics().card_radius + 1,
                          colors().border);
    ctx.fill_rounded_rect(Rect{0, 0, size.w, size.h}, widgets::metrics().card_radius, colors().bg_elevated);
}

}  // namespace

std::string shorten_from_front(const DrawContext& ctx, std::string_view text, std::int32_t width) {
    if (ceil_width(ctx, text) <= width) return std::string(text);
    static constexpr std::string_view kEllipsis = "…";
    if (ceil_width(ctx, kEllipsis) > width) return {};
    // Character starts, so that the tail always begins on one.
    std::vector<std::size_t> starts;
    for (std::size_t pos = 0; pos < text.size();) {
        starts.push_back(pos);
        (void)fw::next_code_point(text, pos);
    }
    std::string best(kEllipsis);
    for (auto it = starts.rbegin(); it != starts.rend(); ++it) {
        std::string candidate = std::string(kEllipsis) + std::string(text.substr(*it));
        if (ceil_width(ctx, candidate) > width) break;
        best = std::move(candidate);
    }
    return best;
}

// ---- PopupMenu --------------------------------------------------------------------------------------

PopupMenu::PopupMenu(WindowId window) : window_(window) {
    popup_.set_on_dismiss([this] { hide(); });
}

void PopupMenu::layout() {
    size_ = compute_menu_size();
    const Rect rect{0, 0, size_.w, size_.h};
    // The popup's root clips what its children paint to its own frame.
    popup_.root().arrange(rect);
    arrange(rect);
}

void PopupMenu::show(std::int32_t x, std::int32_t y) {
    popup_.ensure_window(&ThemeColors::bg_elevated);
    if (!registered_) {
        popup_.root().register_child(this);
        registered_ = true;
    }
    layout();
    popup_.show(window_, x, y, static_cast<std::uint32_t>(size_.w), static_cast<std::uint32_t>(size_.h));
}

void PopupMenu::hide() {
    hovered_.reset();
    popup_.hide();
}

Size PopupMenu::measure(const Constraints& c) {
    const Size s = compute_menu_size();
    return c.clamp(s.w, s.h);
}

void PopupMenu::paint(DrawContext& ctx) {
    if (is_open()) paint_content(ctx);
}

bool PopupMenu::hit_test(std::int32_t x, std::int32_t y) const {
    return is_open() && frame().contains(x, y);
}

EventResult PopupMenu::on_mouse_move(const MouseEvent& e) {
    const auto over = row_at(e.x, e.y);
    if (over != hovered_) {
        hovered_ = over;
        invalidate();
    }
    widgets::set_pointer_shape(over ? widgets::CursorKind::Hand : widgets::CursorKind::Arrow);
    return EventResult::Handled;
}

EventResult PopupMenu::on_mouse_up(const MouseEvent& e) {
    click_at(e.x, e.y);
    return EventResult::Consume;
}

void PopupMenu::on_mouse_leave() {
    if (hovered_) invalidate();
    hovered_.reset();
}

// ---- ProfileMenu ------------------------------------------------------------------------------------

ProfileMenu::ProfileMenu(WindowId window) : PopupMenu(window) {}

void ProfileMenu::set_groups(std::vector<ProfileGroup> groups) {
    groups_ = std::move(groups);
    expand_for_remembered();
    if (is_open()) relayout_open();
}

void ProfileMenu::expand_for_remembered() {
    expanded_.reset();
    if (groups_.empty()) return;
    std::size_t index = 0;
    const auto& remembered = *remembered_;
    auto it = remembered ? std::find_if(groups_.begin(), groups_.end(),
                                        [&](const ProfileGroup& g) { return g.server == remembered; })
                         : std::find_if(groups_.begin(), groups_.end(),
                                        [](const ProfileGroup& g) { return !g.server; });
    if (it != groups_.end()) index = static_cast<std::size_t>(it - groups_.begin());
    expanded_ = index;
}

Size ProfileMenu::compute_menu_size() const {
    if (groups_.empty()) return Size{120, 32};
    std::int32_t h = 8;
    std::int32_t w = 0;
    const auto ctx = measuring_at_12();
    for (std::size_t i = 0; i < groups_.size(); ++i) {
        h += 24;
        if (is_expanded(i)) h += 28 * static_cast<std::int32_t>(groups_[i].entries.size());
        if (i + 1 < groups_.size()) h += 1;
        w = std::max(w, ceil_width(ctx, groups_[i].name) + 44);
        for (const auto& e : groups_[i].entries)
            w = std::max(w, ceil_width(ctx, e.name) + 44);
    }
    return Size{std::clamp(w, 120, 360), h};
}

std::vector<ProfileMenu::Row> ProfileMenu::compute_item_rects(std::int32_t width) const {
    std::vector<Row> rows;
    std::int32_t y = 4;
    for (std::size_t g = 0; g < groups_.size(); ++g) {
        rows.push_back(Row{Row::Kind::Header, g, 0, Rect{0, y, width, 24}});
        y += 24;
        if (is_expanded(g)) {
            for (std::size_t e = 0; e < groups_[g].entries.size(); ++e) {
                rows.push_back(Row{Row::Kind::Entry, g, e, Rect{0, y, width, 28}});
                y += 28;
            }
        }
        if (g + 1 < groups_.size()) {
            rows.push_back(Row{Row::Kind::Separator, g, 0, Rect{12, y, width - 24, 1}});
            y += 1;
        }
    }
    return rows;
}

void ProfileMenu::relayout_open() {
    layout();
    popup_.resize(static_cast<std::uint32_t>(size_.w), static_cast<std::uint32_t>(size_.h));
    popup_.request_repaint();
}

void ProfileMenu::arrange(const Rect& rect) {
    set_frame(rect);
    rows_ = compute_item_rects(rect.w);
}

void ProfileMenu::paint_content(DrawContext& ctx) {
    const Size size{frame().w, frame().h};
    paint_frame(ctx, size);
    ctx.set_font(std::nullopt, widgets::metrics().font_size, false);
    if (groups_.empty()) {
        ctx.set_text_color(colors().text_secondary);
        ctx.draw_text_ex(std::string(i18n::t("profile_menu.no_profiles")), Rect{0, 4, size.w, 24}, 1);
        return;
    }
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        const Row& row = rows_[i];
        const Rect r = row.rect;
        if (row.kind == Row::Kind::Separator) {
            ctx.fill_rect(r, colors().border);
            continue;
        }
        if (hovered_ == i)
            ctx.fill_rounded_rect(Rect{2, r.y, size.w - 4, r.h}, widgets::metrics().field_radius,
                                  colors().hover);
        const Rect text{32, r.y, size.w - 44, r.h};
        std::string_view label;
        if (row.kind == Row::Kind::Header) {
            ctx.draw_svg_tint(is_expanded(row.group) ? kChevronDown : kChevronRight,
                              Rect{15, r.y + (r.h - 10) / 2, 10, 10}, colors().text_secondary);
            label = groups_[row.group].name;
        } else {
            label = groups_[row.group].entries[row.entry].name;
        }
        ctx.set_text_color(colors().text);
        ctx.push_clip(text);
        ctx.draw_text_ex(label, text, 0);
        ctx.pop_clip();
    }
}

std::optional<std::size_t> ProfileMenu::row_at(std::int32_t x, std::int32_t y) const {
    for (std::size_t i = 0; i < rows_.size(); ++i)
        if (rows_[i].kind != Row::Kind::Separator && rows_[i].rect.contains(x, y)) return i;
    return std::nullopt;
}

void ProfileMenu::click_at(std::int32_t x, std::int32_t y) {
    for (const auto& row : rows_) {
        if (row.kind == Row::Kind::Separator || !row.rect.contains(x, y)) continue;
        if (row.kind == Row::Kind::Header) {
            if (is_expanded(row.group)) return;
            expanded_ = row.group;
            *remembered_ = groups_[row.group].server;
            if (is_open())
                relayout_open();
            else
                layout();
            return;
        }
        const auto profile = groups_[row.group].entries[row.entry].id;
        const auto server = groups_[row.group].server;
        hide();
        post_ui(app_state::ui_message::NewSessionFromProfile{profile, server});
        return;
    }
}

// ---- ServerMenu -------------------------------------------------------------------------------------

ServerMenuRows server_menu_rows(const app_state::AppState& s) {
    ServerMenuRows rows;
    rows.entries.push_back(ServerEntry{std::string(i18n::t("server_menu.local")), std::string("localhost")});
    rows.server_indices.push_back(-1);
    for (std::size_t i = 0; i < s.servers.size(); ++i) {
        const auto& server = s.servers[i];
        if (server.id == "local") continue;
        rows.entries.push_back(
            ServerEntry{server.name, server.host.empty() ? std::nullopt : std::optional(server.host)});
        rows.server_indices.push_back(static_cast<std::int32_t>(i));
    }
    if (s.server_index >= 0) {
        const auto it = std::find(rows.server_indices.begin(), rows.server_indices.end(), s.server_index);
        if (it != rows.server_indices.end())
            rows.selected = static_cast<std::size_t>(it - rows.server_indices.begin());
    }
    rows.server_settings = s.client != nullptr && s.connection_state == app_state::ConnectionState::Connected;
    return rows;
}

ServerMenu::ServerMenu(WindowId window) : PopupMenu(window) {}

void ServerMenu::set_rows(ServerMenuRows rows) {
    rows_data_ = std::move(rows);
    hovered_.reset();
}

Size ServerMenu::compute_menu_size() const {
    const auto& entries = rows_data_.entries;
    const std::int32_t h =
        28 * static_cast<std::int32_t>(entries.size()) + 65 + (rows_data_.server_settings ? 28 : 0);
    if (entries.empty()) return Size{180, h};
    const auto ctx = measuring_at_12();
    std::int32_t w = 0;
    for (const auto& e : entries)
        w = std::max(w, ceil_width(ctx, e.name) + (e.address ? ceil_width(ctx, *e.address) : 0) + 60);
    return Size{std::clamp(w, 180, 280), h};
}

std::vector<ServerMenu::Row> ServerMenu::compute_item_rects(std::int32_t width) const {
    std::vector<Row> rows;
    std::int32_t y = 4;
    rows.push_back(Row{Row::Kind::Header, 0, Rect{0, y, width, 28}});
    y += 28;
    for (std::size_t i = 0; i < rows_data_.entries.size(); ++i) {
        rows.push_back(Row{Row::Kind::Server, i, Rect{0, y, width, 28}});
        y += 28;
    }
    rows.push_back(Row{Row::Kind::Separator, 0, Rect{8, y, width - 16, 1}});
    y += 1;
    if (rows_data_.server_settings) {
        rows.push_back(Row{Row::Kind::ServerSettings, 0, Rect{0, y, width, 28}});
        y += 28;
    }
    rows.push_back(Row{Row::Kind::Settings, 0, Rect{0, y, width, 28}});
    return rows;
}

void ServerMenu::arrange(const Rect& rect) {
    set_frame(rect);
    size_ = compute_menu_size();
    rows_ = compute_item_rects(rect.w);
}

void ServerMenu::paint_content(DrawContext& ctx) {
    const std::int32_t w = frame().w;
    paint_frame(ctx, Size{w, frame().h});
    ctx.set_font(std::nullopt, widgets::metrics().font_size, false);
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        const Row& row = rows_[i];
        const Rect r = row.rect;
        if (row.kind == Row::Kind::Separator) {
            ctx.fill_rect(r, colors().border);
            continue;
        }
        if (hovered_ == i)
            ctx.fill_rounded_rect(Rect{2, r.y, w - 4, r.h}, widgets::metrics().field_radius, colors().hover);
        if (row.kind == Row::Kind::Header || row.kind == Row::Kind::Settings ||
            row.kind == Row::Kind::ServerSettings) {
            const bool header = row.kind == Row::Kind::Header;
            const std::string_view label = header ? "server_menu.servers"
                                           : row.kind == Row::Kind::ServerSettings
                                               ? "server_menu.server_settings"
                                               : "server_menu.settings";
            ctx.draw_svg_tint(header ? kServersIcon : kGearIcon, Rect{12, r.y + (r.h - 14) / 2, 14, 14},
                              colors().text_secondary);
            ctx.set_text_color(colors().text_secondary);
            ctx.draw_text_ex(std::string(i18n::t(label)), Rect{32, r.y, w - 44, r.h}, 0);
            continue;
        }
        const auto& entry = rows_data_.entries[row.entry];
        if (row.entry == rows_data_.selected) {
            ctx.set_text_color(colors().accent);
            ctx.draw_text_ex("✓", Rect{12, r.y, 16, r.h}, 0);
        }
        const std::int32_t room = std::max(0, w - 44);
        const std::int32_t name_w = ceil_width(ctx, entry.name);
        const Rect name{32, r.y, std::min(name_w, room), r.h};
        ctx.set_text_color(colors().text);
        ctx.push_clip(Rect{32, r.y, room, r.h});
        ctx.draw_text_ex(entry.name, name, 0);
        ctx.pop_clip();
        if (entry.address && room - name_w - 17 >= 0) {
            const std::int32_t space = std::max(0, w - 44 - name_w - 16);
            const std::string shown = shorten_from_front(ctx, *entry.address, space);
            if (!shown.empty()) {
                const std::int32_t shown_w = ceil_width(ctx, shown);
                ctx.set_text_color(colors().text_muted);
                ctx.draw_text_ex(shown, Rect{w - 12 - shown_w, r.y, shown_w, r.h}, 2);
            }
        }
    }
}

std::optional<std::size_t> ServerMenu::row_at(std::int32_t x, std::int32_t y) const {
    for (std::size_t i = 0; i < rows_.size(); ++i)
        if (rows_[i].kind != Row::Kind::Separator && rows_[i].rect.contains(x, y)) return i;
    return std::nullopt;
}

void ServerMenu::click_at(std::int32_t x, std::int32_t y) {
    for (const auto& row : rows_) {
        if (row.kind == Row::Kind::Separator || !row.rect.contains(x, y)) continue;
        hide();
        switch (row.kind) {
            case Row::Kind::Header:
                if (on_header) on_header();
                break;
            case Row::Kind::Server:
                if (on_server) on_server(rows_data_.server_indices[row.entry]);
                break;
            case Row::Kind::Settings:
                if (on_settings) on_settings();
                break;
            case Row::Kind::ServerSettings:
                if (on_server_settings) on_server_settings();
                break;
            case Row::Kind::Separator:
                break;
        }
        return;
    }
}

}  // namespace quarn::app::ui::menu
