#include "app/ui/screen_viewer/device_dropdown.hpp"

#include <algorithm>
#include <cctype>

namespace quarn::app::ui::debug::remote {

namespace {

constexpr std::string_view kChevron =
    R"(<svg viewBox="0 0 8 5"><path d="M1 1l3 3 3-3" fill="none" stroke="currentColor" stroke-width="1.3" stroke-linecap="round" stroke-linejoin="round"/></svg>)";

std::string upper(std::string s) {
    for (auto& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

std::size_t last_index(std::size_t count) {
    return count == 0 ? 0 : count - 1;
}

}  // namespace

std::string DeviceEntry::label() const {
    return os.empty() ? name : name + " \u2014 " + os;
}

void DeviceList::update(const std::vector<DeviceEntry>& entries, std::size_t selected, std::int32_t width) {
    devices_ = entries;
    selected_ = selected;
    width_ = width;
    rows_.clear();
    for (bool running : {true, false}) {
        bool header = false;
        for (std::size_t i = 0; i < devices_.size(); ++i) {
            if (devices_[i].booted != running) continue;
            if (!header) rows_.push_back(PopupRow{std::string(running ? "Running" : "Not Booted")});
            header = true;
            rows_.push_back(PopupRow{i});
        }
    }
    height_ = 0;
    for (const auto& r : rows_)
        height_ += std::holds_alternative<std::string>(r.what) ? kHeaderH : kItemH;
    hover_.reset();
}

std::optional<std::size_t> DeviceList::item_at_pos(std::int32_t x, std::int32_t y) const {
    if (x < 0 || x > width_ || y < 0 || y > height_) return std::nullopt;
    std::int32_t top = 0;
    for (const auto& r : rows_) {
        const bool header = std::holds_alternative<std::string>(r.what);
        const std::int32_t h = header ? kHeaderH : kItemH;
        if (y >= top && y < top + h) {
            if (header) return std::nullopt;
            return std::get<std::size_t>(r.what);
        }
        top += h;
    }
    return std::nullopt;
}

void DeviceList::paint(DrawContext& ctx) {
    const ThemeColors& colors = owner_->style().colors();
    ctx.fill_rect(Rect{0, 0, width_ + 2, height_ + 2}, colors.border);
    ctx.fill_rect(Rect{1, 1, width_, height_}, colors.bg);
    std::int32_t top = 0;
    for (const auto& r : rows_) {
        if (const auto* text = std::get_if<std::string>(&r.what)) {
            ctx.set_font(std::nullopt, widgets::metrics().badge_font_size, false);
            ctx.set_text_color(colors.text_muted);
            ctx.draw_text(upper(*text), 9, top + 14);
            top += kHeaderH;
            continue;
        }
        const std::size_t i = std::get<std::size_t>(r.what);
        const bool hovered = hover_ == i;
        if (hovered) ctx.fill_rect(Rect{3, top + 2, width_ - 4, 24}, colors.hover);
        ctx.set_font(std::nullopt, widgets::metrics().small_font_size, false);
        const bool chosen = i == selected_;
        ctx.set_text_color(chosen ? colors.accent : hovered ? colors.text_secondary : colors.text);
        ctx.draw_text((chosen ? "\u2713 " : "") + devices_[i].label(), 11, top + 19);
        top += kItemH;
    }
}

EventResult DeviceList::on_mouse_down(const MouseEvent& e) {
    const auto f = frame();
    if (auto item = item_at_pos(e.x - f.x, e.y - f.y)) owner_->choose(*item);
    return EventResult::Consume;
}

EventResult DeviceList::on_mouse_move(const MouseEvent& e) {
    const auto f = frame();
    const auto item = item_at_pos(e.x - f.x, e.y - f.y);
    if (item != hover_) {
        hover_ = item;
        invalidate();
    }
    return EventResult::Handled;
}

void DeviceList::on_mouse_leave() {
    hover_.reset();
    invalidate();
}

DeviceDropdown::DeviceDropdown(RemoteStyle style) : style_(style) {}

DeviceDropdown::~DeviceDropdown() {
    popup_.close();
}

void DeviceDropdown::set_devices(std::vector<DeviceEntry> entries) {
    devices_ = std::move(entries);
    if (selected_ > last_index(devices_.size())) selected_ = 0;
    refresh_open_popup();
    invalidate();
}

void DeviceDropdown::set_selected(std::size_t index) {
    selected_ = std::min(index, last_index(devices_.size()));
    refresh_open_popup();
    invalidate();
}

std::optional<DeviceEntry> DeviceDropdown::selected_device() const {
    if (selected_ >= devices_.size()) return std::nullopt;
    return devices_[selected_];
}

void DeviceDropdown::set_booted(std::size_t index, bool booted) {
    if (index < devices_.size()) devices_[index].booted = booted;
    refresh_open_popup();
    invalidate();
}

void DeviceDropdown::close_popup() {
    popup_open_ = false;
    popup_.hide();
    invalidate();
}

void DeviceDropdown::choose(std::size_t index) {
    selected_ = std::min(index, last_index(devices_.size()));
    if (on_select) on_select(selected_);
    close_popup();
}

void DeviceDropdown::layout_list() {
    const std::int32_t w = frame().w;
    list_.update(devices_, selected_, w);
    const Rect r{0, 0, w + 2, list_.list_height() + 2};
    list_.arrange(r);
    popup_.root().arrange(r);
}

void DeviceDropdown::refresh_open_popup() {
    if (!popup_open_) return;
    layout_list();
    popup_.resize(static_cast<std::uint32_t>(frame().w + 2),
                  static_cast<std::uint32_t>(list_.list_height() + 2));
    popup_.request_repaint();
}

bool DeviceDropdown::hit_test(std::int32_t x, std::int32_t y) const {
    const Rect f = frame();
    return x >= f.x && x < f.x + f.w && y >= f.y && y < f.y + kBoxH;
}

EventResult DeviceDropdown::on_mouse_down(const MouseEvent& e) {
    if (!hit_test(e.x, e.y)) return EventResult::Bubble;
    if (popup_open_) {
        close_popup();
        return EventResult::Consume;
    }
    invalidate();
    const WindowId window = state().window_id;
    if (window == WindowId::none()) return EventResult::Consume;
    if (!fw::platform::Window::by_id(window)) {
        close_popup();
        return EventResult::Consume;
    }
    popup_.ensure_window(&ThemeColors::bg);
    if (popup_.root().state().child_count() == 0) popup_.root().register_child(&list_);
    layout_list();
    popup_.set_on_dismiss([this] { close_popup(); });
    const Rect f = frame();
    popup_open_ = true;
    popup_.show(window, f.x - 1, f.y + kBoxH + 1, static_cast<std::uint32_t>(f.w + 2),
                static_cast<std::uint32_t>(list_.list_height() + 2));
    return EventResult::Consume;
}

void DeviceDropdown::paint(DrawContext& ctx) {
    const Rect f = frame();
    if (f.is_empty()) return;
    const Rect box{f.x, f.y, f.w, kBoxH};
    ctx.fill_rounded_rect(box, widgets::metrics().field_radius, style_.colors().bg_secondary);
    ctx.stroke_rounded_rect(box, widgets::metrics().field_radius,
                            popup_open_ ? style_.colors().accent : style_.colors().border);
    if (auto d = selected_device()) {
        ctx.fill_circle(f.x + 11, f.y + 13, 3,
                        d->booted ? style_.colors().success : style_.colors().text_muted);
        ctx.set_font(std::nullopt, widgets::metrics().small_font_size, false);
        ctx.set_text_color(style_.colors().text_secondary);
        ctx.push_clip(Rect{f.x, f.y, std::max(f.w - 20, 0), kBoxH});
        ctx.draw_text(d->label(), f.x + 20, f.y + 18);
        ctx.pop_clip();
    }
    ctx.draw_svg_tint(kChevron, Rect{f.x + f.w - 16, f.y + 10, 8, 5}, style_.colors().text_muted);
}

}  // namespace quarn::app::ui::debug::remote
