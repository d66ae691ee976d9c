#include "app/widgets/dropdown/select_dropdown.hpp"

#include <algorithm>

#include "app/widgets/paint_util.hpp"
#include "ui/draw_context.hpp"

namespace quarn::app::widgets {

namespace {

constexpr std::string_view kChevron =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 8 5" fill="none" stroke="currentColor" stroke-width="1.3" stroke-linecap="round" stroke-linejoin="round"><path d="M1 1l3 3 3-3"/></svg>)";

bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

std::string_view trim(std::string_view s) {
    const auto space = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    while (!s.empty() && space(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && space(s.back()))
        s.remove_suffix(1);
    return s;
}

std::optional<std::size_t> find_ci(const std::vector<std::string>& list, std::string_view text) {
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (ascii_iequal(list[i], text)) return i;
    }
    return std::nullopt;
}

}  // namespace

// ---- List ------------------------------------------------------------------------------------------

DropdownList::DropdownList(SelectDropdown& owner) : owner_(&owner) {}

ui::Size DropdownList::measure(const ui::Constraints& constraints) {
    return constraints.clamp(list_width_ + 2, list_height_ + 2);
}

std::size_t DropdownList::initial_scroll(std::size_t count, std::size_t selected) {
    const std::size_t rows = std::min(count, kMaxRows);
    return selected < rows || count <= rows ? 0 : std::min(count - rows, selected);
}

std::optional<std::size_t> DropdownList::row_at(std::int32_t x, std::int32_t y) const {
    if (x < 0 || y < 0 || x >= list_width_ || y >= list_height_) return std::nullopt;
    const auto row = static_cast<std::size_t>(y / kRowHeight);
    if (row >= visible_rows_ || scroll_ + row >= options_.size()) return std::nullopt;
    return scroll_ + row;
}

void DropdownList::scroll_to_y(std::int32_t y) {
    if (!has_scrollbar()) return;
    const auto count = static_cast<std::int64_t>(options_.size());
    const auto rows = static_cast<std::int64_t>(visible_rows_);
    const std::int64_t track = list_height_ - 8;
    const std::int64_t thumb = std::max<std::int64_t>(rows * track / count, 18);
    const std::int64_t v = (count - rows) * (y - thumb / 2 - 4) / std::max<std::int64_t>(track - thumb, 1);
    scroll_ = static_cast<std::size_t>(std::clamp<std::int64_t>(v, 0, count - rows));
}

void DropdownList::paint(ui::DrawContext& ctx) {
    const ui::Rect f = frame();
    ctx.push_clip(f);
    const std::int32_t w = list_width_, h = list_height_;
    ctx.fill_rounded_rect(ui::Rect{f.x, f.y, w + 2, h + 2}, 6, colors().border);
    ctx.fill_rounded_rect(ui::Rect{f.x + 1, f.y + 1, w, h}, 6, colors().bg_elevated);
    ctx.set_font(std::nullopt, 12.0f, false);
    for (std::size_t i = 0; i < visible_rows_ && scroll_ + i < options_.size(); ++i) {
        const std::size_t option = scroll_ + i;
        const std::int32_t y = f.y + 1 + kRowHeight * static_cast<std::int32_t>(i);
        const bool hot = hovered_ == option;
        if (hot) ctx.fill_rounded_rect(ui::Rect{f.x + 3, y, w - 4, kRowHeight}, 4, colors().hover);
        const ui::Rect text_rect{f.x + 11, y, w - 20, kRowHeight};
        if (option == selected_) {
            ctx.set_text_color(colors().accent);
            ctx.draw_text_centered("\u2713 " + options_[option], text_rect);
        } else {
            ctx.set_text_color(hot ? colors().text : colors().text_secondary);
            ctx.draw_text_centered(options_[option], text_rect);
        }
    }
    if (has_scrollbar()) {
        const auto count = static_cast<std::int32_t>(options_.size());
        const auto rows = static_cast<std::int32_t>(visible_rows_);
        const std::int32_t track = h - 8;
        const std::int32_t thumb = std::max(rows * track / count, 18);
        ctx.fill_rounded_rect(ui::Rect{f.x + w - 6, f.y + 5, 3, track}, 2, colors().hover);
        const std::int32_t thumb_y =
            5 + static_cast<std::int32_t>(scroll_) * std::max(track - thumb, 0) / (count - rows);
        ctx.fill_rounded_rect(ui::Rect{f.x + w - 6, f.y + thumb_y, 3, thumb}, 2, colors().border_strong);
    }
    ctx.pop_clip();
    finish_paint(*this);
}

ui::EventResult DropdownList::on_mouse_down(const ui::MouseEvent& e) {
    const std::int32_t x = e.x - frame().x - 1, y = e.y - frame().y - 1;
    if (has_scrollbar() && x >= list_width_ - 14 && x < list_width_ && y >= 4 && y <= list_height_ - 4) {
        scrollbar_dragging_ = true;
        set_dragged(true);
        scroll_to_y(y);
        invalidate();
        return ui::EventResult::Consume;
    }
    if (auto row = row_at(x, y)) owner_->pick(*row);  // closes the popup
    return ui::EventResult::Consume;
}

ui::EventResult DropdownList::on_mouse_move(const ui::MouseEvent& e) {
    const std::int32_t x = e.x - frame().x - 1, y = e.y - frame().y - 1;
    if (scrollbar_dragging_) {
        scroll_to_y(y);
        invalidate();
        return ui::EventResult::Consume;
    }
    const auto row = row_at(x, y);
    if (row != hovered_) {
        hovered_ = row;
        invalidate();
    }
    return ui::EventResult::Consume;
}

ui::EventResult DropdownList::on_mouse_up(const ui::MouseEvent&) {
    if (!scrollbar_dragging_) return ui::EventResult::Bubble;
    scrollbar_dragging_ = false;
    set_dragged(false);
    return ui::EventResult::Consume;
}

void DropdownList::on_mouse_leave() {
    hovered_.reset();
    invalidate();
}

ui::EventResult DropdownList::on_mouse_wheel(const ui::WheelEvent& e) {
    const std::int32_t lines = e.vertical_lines(static_cast<float>(kRowHeight), 1, wheel_remainder_);
    const std::size_t max_scroll = options_.size() > visible_rows_ ? options_.size() - visible_rows_ : 0;
    if (lines > 0 && scroll_ > 0) --scroll_;
    if (lines < 0 && scroll_ < max_scroll) ++scroll_;
    hovered_ = row_at(e.x - frame().x - 1, e.y - frame().y - 1);
    invalidate();
    return ui::EventResult::Consume;
}

// ---- Drop-down -------------------------------------------------------------------------------------

SelectDropdown::SelectDropdown(std::string label, std::vector<std::string> options, std::size_t selected)
    : text_input_(), label_(std::move(label)), options_(std::move(options)), list_(*this) {
    selected_ = options_.empty() ? 0 : std::min(selected, options_.size() - 1);
    text_input_.set_padding(8, 3, 28, 3);
    if (selected_ < options_.size()) text_input_.set_value(options_[selected_]);
}

SelectDropdown::~SelectDropdown() = default;

void SelectDropdown::set_label(std::string label) {
    label_ = std::move(label);
    invalidate();
}

void SelectDropdown::sync_input() {
    if (editable_ && selected_ < options_.size()) text_input_.set_value(options_[selected_]);
}

void SelectDropdown::set_selected_index(std::size_t index) {
    if (index >= options_.size()) return;
    selected_ = index;
    sync_input();
    invalidate();
}

std::string SelectDropdown::value() const {
    if (editable_) return text_input_.value();
    return selected_ < options_.size() ? options_[selected_] : std::string();
}

std::optional<std::string> SelectDropdown::option_text(std::size_t index) const {
    if (index >= options_.size()) return std::nullopt;
    return options_[index];
}

std::optional<std::size_t> SelectDropdown::option_index(std::string_view text) const {
    return find_ci(options_, text);
}

std::optional<std::size_t> SelectDropdown::take_pending_change() {
    auto p = pending_change_;
    pending_change_.reset();
    return p;
}

void SelectDropdown::ensure_option(std::string_view text) {
    const std::string_view t = trim(text);
    if (t.empty()) return;
    auto index = find_ci(options_, t);
    if (!index) {
        options_.insert(options_.begin(), std::string(t));
        index = 0;
    }
    selected_ = *index;
    sync_input();
    invalidate();
}

void SelectDropdown::set_option_texts(std::vector<std::string> texts) {
    if (texts.size() != options_.size()) return;
    options_ = std::move(texts);
    sync_input();
    invalidate();
}

void SelectDropdown::set_options_preserving_selection(std::vector<std::string> options,
                                                      std::string_view preferred) {
    std::string keep(trim(preferred));
    if (keep.empty() && selected_ < options_.size()) keep = std::string(trim(options_[selected_]));
    if (!keep.empty() && !find_ci(options, keep)) options.insert(options.begin(), keep);
    selected_ = keep.empty() ? 0 : find_ci(options, keep).value_or(0);
    options_ = std::move(options);
    if (options_.empty()) selected_ = 0;
    sync_input();
    invalidate();
}

void SelectDropdown::set_editable() {
    if (editable_) return;
    editable_ = true;
    sync_input();
    if (!children_registered_) {
        children_registered_ = true;
        register_child(&text_input_);
        text_input_.register_children();
    }
    text_input_.on_submit = [this] {
        const std::string typed = text_input_.value();
        if (auto index = find_ci(options_, typed)) {
            set_selected_index(*index);
        } else if (!trim(typed).empty()) {
            pending_change_.reset();
        }
        if (popup_open_) close_popup();
    };
    invalidate();
}

void SelectDropdown::set_compact(bool compact) {
    compact_ = compact;
    invalidate();
}

ui::Rect SelectDropdown::field_rect() const {
    const ui::Rect f = frame();
    if (compact_) return ui::Rect{f.x, f.y + std::max(f.h - 22, 0) / 2, f.w, 22};
    return ui::Rect{f.x, f.y + 20, f.w, 30};
}

ui::Rect SelectDropdown::chevron_rect() const {
    const ui::Rect field = field_rect();
    return ui::Rect{field.right() - 28, field.y, 28, field.h};
}

ui::Size SelectDropdown::measure(const ui::Constraints& constraints) {
    return constraints.clamp(constraints.max_w, compact_ ? 22 : 50);
}

void SelectDropdown::arrange(const ui::Rect& rect) {
    set_frame(rect);
    if (editable_) text_input_.arrange(field_rect());
}

bool SelectDropdown::hit_test(std::int32_t x, std::int32_t y) const {
    return visible() && field_rect().contains(x, y);
}

ui::EventResult SelectDropdown::on_mouse_down(const ui::MouseEvent& e) {
    if (!enabled()) return ui::EventResult::Bubble;
    const ui::Rect field = field_rect();
    auto toggle = [&] {
        if (popup_open_) {
            close_popup();
        } else {
            popup_open_ = true;
            invalidate();
            open_popup();
        }
        return ui::EventResult::Consume;
    };
    if (editable_) {
        if (chevron_rect().contains(e.x, e.y)) return toggle();
        if (!field.contains(e.x, e.y)) return ui::EventResult::Bubble;
        if (popup_open_) close_popup();
        return text_input_.on_mouse_down(e);
    }
    if (!field.contains(e.x, e.y)) return ui::EventResult::Bubble;
    return toggle();
}

void SelectDropdown::open_popup() {
    if (options_.empty()) {
        popup_open_ = false;
        return;
    }
    popup_.ensure_window(&ThemeColors::bg_elevated);
    if (popup_.root().state().child_count() == 0) popup_.root().register_child(&list_);
    const ui::Rect field = field_rect();
    list_.options_ = options_;
    list_.selected_ = selected_;
    list_.visible_rows_ = std::min(options_.size(), DropdownList::kMaxRows);
    list_.list_width_ = field.w;
    list_.list_height_ = DropdownList::kRowHeight * static_cast<std::int32_t>(list_.visible_rows_);
    list_.hovered_.reset();
    list_.scroll_ = DropdownList::initial_scroll(options_.size(), selected_);
    popup_.root().arrange(ui::Rect{0, 0, field.w + 2, list_.list_height_ + 2});
    popup_.set_on_dismiss([this] {
        sync_input();
        close_popup();
    });
    if (on_popup_change_) {
        auto cb = on_popup_change_;
        cb(true);
    }
    popup_open_ = true;
    popup_.modal = true;
    popup_.show(state().window_id, field.x - 1, field.y + field.h - 1,
                static_cast<std::uint32_t>(field.w + 2), static_cast<std::uint32_t>(list_.list_height_ + 2));
}

void SelectDropdown::pick(std::size_t row) {
    if (row >= options_.size()) return;
    selected_ = row;
    pending_change_ = row;
    sync_input();
    close_popup();
}

void SelectDropdown::hide_popup(bool close_window) {
    if (close_window) {
        popup_.close();
    } else {
        popup_.hide();
    }
    if (popup_open_) {
        popup_open_ = false;
        if (on_popup_change_) {
            auto cb = on_popup_change_;
            cb(false);
        }
    }
    invalidate();
}

void SelectDropdown::close_popup() {
    hide_popup(false);
}

void SelectDropdown::destroy_popup() {
    hide_popup(true);
}

void SelectDropdown::paint(ui::DrawContext& ctx) {
    const ui::Rect f = frame();
    if (f.is_empty()) return;
    ctx.push_clip(f);
    const ui::Rect field = field_rect();
    const bool disabled = !enabled();
    const std::string current = selected_ < options_.size() ? options_[selected_] : std::string();
    if (compact_) {
        if (popup_open_) {
            ctx.fill_rect(field, colors().active);
        } else if (hovered()) {
            ctx.fill_rect(field, colors().hover);
        }
        ctx.set_font(std::nullopt, 11.0f, false);
        ctx.set_text_color(colors().text_secondary);
        ctx.draw_text(current, field.x + 12, field.y + (field.h - 11) / 2 + 11);
        ctx.draw_svg_tint(kChevron, ui::Rect{field.right() - 15, field.y + (field.h - 5) / 2, 8, 5},
                          colors().text_muted);
        if (disabled) ctx.fill_rect(f, with_alpha(colors().bg_elevated, 0x99));
    } else {
        ctx.set_font(std::nullopt, 12.0f, false);
        ctx.set_text_color(colors().text_secondary);
        ctx.draw_text_centered(label_, ui::Rect{f.x, f.y, f.w, 16});
        if (!editable_) {
            ctx.fill_rounded_rect(field, 6, colors().bg_sunken);
            const Color stroke = disabled      ? colors().border
                                 : popup_open_ ? colors().accent
                                 : hovered()   ? colors().border_strong
                                               : colors().border;
            ctx.stroke_rounded_rect(field, 6, stroke);
            ctx.set_text_color(disabled ? colors().text_muted : colors().text);
            ctx.draw_text_centered(current, ui::Rect{field.x + 8, field.y, field.w - 16, field.h});
        } else {
            ctx.pop_clip();
            text_input_.paint(ctx);
            ctx.push_clip(f);
        }
        ctx.draw_svg_tint(kChevron, ui::Rect{field.right() - 16, field.y + (field.h - 5) / 2, 8, 5},
                          disabled ? colors().text_muted : colors().text_secondary);
        if (disabled) {
            const Color veil = with_alpha(colors().bg_elevated, 0x99);
            if (editable_) {
                ctx.fill_rect(ui::Rect{f.x, f.y, f.w, 20}, veil);
                ctx.fill_rect(chevron_rect(), veil);
            } else {
                ctx.fill_rect(f, veil);
            }
        }
    }
    ctx.pop_clip();
    finish_paint(*this);
}

}  // namespace quarn::app::widgets
