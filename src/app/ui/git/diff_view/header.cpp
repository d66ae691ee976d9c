/*
 * Draws the bar of icon buttons above a diff, fits the file name and folder between them, and
 * turns clicks into calls of the callbacks its owner has set. arrange() fixes save at the left and
 * close, split, encoding and preview at the right. The previous, next and AI buttons are placed
 * apart from these, because they follow the title, whose drawn width is known only in paint().
 * That width is kept as title_end_; setters that change the title's text or start reset it, which
 * parks the three buttons at their rightmost place until the next paint.
 */
#include "app/ui/git/diff_view/header.hpp"

#include <algorithm>

#include "app/i18n/i18n.hpp"
#include "app/ui/editor/editor_title.hpp"
#include "app/ui/editor/header_icons.hpp"
#include "app/widgets/paint_util.hpp"
#include "app/widgets/theme/style.hpp"
#include "ui/draw_context.hpp"

namespace quarn::app::ui::git::diff_view {

namespace {

constexpr std::string_view kPrevChange =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="14" height="14" viewBox="0 0 14 14" fill="none" stroke="currentColor" stroke-width="1.3" stroke-linecap="round" stroke-linejoin="round"><path d="M3.5 8.5l3.5-3.5 3.5 3.5"/></svg>)";
constexpr std::string_view kNextChange =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="14" height="14" viewBox="0 0 14 14" fill="none" stroke="currentColor" stroke-width="1.3" stroke-linecap="round" stroke-linejoin="round"><path d="M3.5 5.5l3.5 3.5 3.5-3.5"/></svg>)";
constexpr std::string_view kAi =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="16" height="16" viewBox="0 0 16 16" fill="none" stroke="currentColor" stroke-width="1.3" stroke-linecap="round"><circle cx="8" cy="8" r="2.2"/><path d="M8 1.5v2.2M8 12.3v2.2M1.5 8h2.2M12.3 8h2.2M3.4 3.4l1.5 1.5M11.1 11.1l1.5 1.5M3.4 12.6l1.5-1.5M11.1 4.9l1.5-1.5"/></svg>)";
constexpr std::string_view kCopyIcon =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="14" height="14" viewBox="0 0 14 14" fill="none" stroke="currentColor" stroke-width="1.2"><rect x="4.5" y="4.5" width="7" height="8" rx="1"/><path d="M9.5 4.5v-2a1 1 0 0 0-1-1h-5a1 1 0 0 0-1 1v6a1 1 0 0 0 1 1h1"/></svg>)";

constexpr std::string_view kSeparator = " \xC2\xB7 ";  // " · "

}  // namespace

// ---- the AI button ----------------------------------------------------------------------------------

void DiffAiButton::set_analysis_state(AnalysisState state) {
    if (state == state_) return;
    state_ = state;
    invalidate();
}

void DiffAiButton::paint(fw::DrawContext& ctx) {
    const fw::Rect f = frame();
    // finish_paint runs on this early way out too, so a hidden or empty button ends its paint like
    // a drawn one.
    if (!visible() || f.is_empty()) {
        widgets::finish_paint(*this);
        return;
    }
    const auto& c = widgets::colors();
    if (hovered()) ctx.fill_rounded_rect(f, widgets::metrics().field_radius, c.hover);
    // Centres the icon: in a 20-pixel-wide frame at x = 100 the 14-pixel icon starts at 103.
    const fw::Rect icon{f.x + (f.w - kIconSize) / 2, f.y + (f.h - kIconSize) / 2, kIconSize, kIconSize};
    // None and Complete look the same; only Arriving changes the tint.
    ctx.draw_svg_tint(kAi, icon, state_ == AnalysisState::Arriving ? c.warning : c.accent);
    widgets::finish_paint(*this);
}

fw::EventResult DiffAiButton::on_mouse_down(const fw::MouseEvent& e) {
    UIComponent::on_mouse_down(e);
    return fw::EventResult::Consume;
}

fw::EventResult DiffAiButton::on_mouse_up(const fw::MouseEvent& e) {
    // Read before the base handler runs, since that call may clear the pressed state. A click
    // needs the press to have begun here and the left button to be released inside the frame, so
    // dragging off the button cancels it.
    const bool was_pressed = pressed();
    UIComponent::on_mouse_up(e);
    if (was_pressed && frame().contains(e.x, e.y) && e.button == fw::MouseButton::left() && on_click_)
        on_click_();
    return fw::EventResult::Consume;
}

// ---- the header -------------------------------------------------------------------------------------

std::pair<std::string, std::string> header_title(const std::string& path, std::int32_t width) {
    auto [name, folder] = editor::split_path(path);
    // The name is measured bold and the rest regular, the same weights paint() draws them with;
    // different weights here would make the folder overrun or fall short of its room.
    const float name_w =
        static_cast<float>(widgets::measure_text_width(name, widgets::metrics().font_size, true));
    const auto regular = [](std::string_view s) {
        return static_cast<float>(widgets::measure_text_width(s, widgets::metrics().font_size));
    };
    // The name is not shortened; the folder gets what is left. With a width of 300, a name of 80
    // and a separator of 12, the folder has 208 pixels.
    const float room = static_cast<float>(width) - name_w - regular(kSeparator);
    return {std::move(name), editor::fit_folder(folder, room, regular)};
}

// The click handlers capture this, so the header must stay at one address. They look up the public
// on_* members at click time, so the owner can set or replace those after construction, and an
// unset one makes the click do nothing.
DiffHeader::DiffHeader()
    : save_(editor::icons::kSave, 14),
      prev_(kPrevChange, 14),
      next_(kNextChange, 14),
      split_(editor::icons::kSplit, 14),
      preview_(editor::icons::kPreview, 14),
      close_(editor::icons::kClose, 12) {
    save_.set_visible(false);
    preview_.set_visible(false);
    save_.set_click_callback([this] {
        // Nothing to save until something was edited.
        if (modified_ && on_save) on_save();
    });
    prev_.set_click_callback([this] {
        if (on_prev_change) on_prev_change();
    });
    next_.set_click_callback([this] {
        if (on_next_change) on_next_change();
    });
    ai_.set_click_callback([this] {
        if (on_analyse) on_analyse();
    });
    split_.set_click_callback([this] {
        if (on_split) on_split();
    });
    preview_.set_click_callback([this] {
        if (preview_available_ && on_preview) on_preview();
    });
    encoding_.set_click_callback([this] {
        if (on_encoding) on_encoding();
    });
    close_.set_click_callback([this] {
        if (on_close) on_close();
    });
    // The ids compared here must match the ones given to the menu items in on_mouse_down().
    title_menu_.set_selection_callback([this](const std::string& id) {
        if (id == "copy_path" && on_copy_path) on_copy_path();
        if (id == "reveal" && on_reveal) on_reveal();
    });
}

void DiffHeader::register_children() {
    for (fw::UIComponent* child : std::initializer_list<fw::UIComponent*>{
             &save_, &prev_, &next_, &ai_, &preview_, &encoding_, &split_, &close_})
        register_child(child);
}

void DiffHeader::set_file_name(std::string path) {
    if (path == path_) return;
    path_ = std::move(path);
    // The old end belongs to the old name. Without it place_change_buttons() uses the rightmost
    // position, until paint() has measured the new title.
    title_end_.reset();
    place_change_buttons();
    invalidate();
}

void DiffHeader::set_editable(bool editable) {
    if (editable == editable_) return;
    editable_ = editable;
    // The title starts at 36 pixels with a save button and at 12 without, so the measured end no
    // longer holds.
    title_end_.reset();
    save_.set_visible(editable_);
    if (!editable_) save_.set_hovered(false);
    update_save_icon_color();
    // Gives save its frame or an empty one, and moves the change buttons back to the right.
    arrange(frame());
    invalidate();
}

void DiffHeader::set_modified(bool modified) {
    if (modified == modified_) return;
    modified_ = modified;
    // An unmodified file makes save a no-op, so a hover highlight left from before is dropped.
    if (!modified_) save_.set_hovered(false);
    update_save_icon_color();
    invalidate();
}

void DiffHeader::update_save_icon_color() {
    const auto& c = widgets::colors();
    // Accent means that a click would save; a read-only or unmodified file gets the muted colour.
    save_.set_icon_color(editable_ && modified_ ? c.accent : c.text_muted);
}

void DiffHeader::set_preview_available(bool available) {
    if (available == preview_available_) return;
    preview_available_ = available;
    preview_.set_visible(available);
    if (!available) preview_.set_active(false);
    // Showing or hiding preview moves the limit for the change buttons by the 26 pixels of its
    // slot, so they are placed again.
    arrange(frame());
}

std::int32_t DiffHeader::rightmost_prev_diff_x() const {
    // The preview frame is arranged even while the button is hidden, so the flag, not the frame,
    // decides which button is the right-hand limit.
    const std::int32_t anchor = preview_available_ ? preview_.frame().x : encoding_.frame().x;
    // The AI button follows the two change buttons.
    return anchor - 52 - 26;
}

fw::Rect DiffHeader::draggable_title_rect() const {
    const fw::Rect f = frame();
    const std::int32_t start = title_start();
    // Ends 6 pixels before the previous-change button, wherever that now stands, so the area grows
    // and shrinks with the title; a negative width becomes 0.
    return fw::Rect{start, f.y, std::max(prev_.frame().x - 6 - start, 0), f.h};
}

void DiffHeader::place_change_buttons() {
    const fw::Rect f = frame();
    const std::int32_t rightmost = rightmost_prev_diff_x();
    // The buttons sit 6 pixels after the title but never beyond the limit. A title ending at 200
    // with a limit of 578 puts previous at 206.
    const std::int32_t x = title_end_ ? std::min(*title_end_ + 6, rightmost) : rightmost;
    const std::int32_t y = f.y + (f.h - 20) / 2;
    prev_.arrange(fw::Rect{x, y, 20, 20});
    next_.arrange(fw::Rect{x + 26, y, 20, 20});
    ai_.arrange(fw::Rect{x + 52, y, 20, 20});
}

void DiffHeader::arrange(const fw::Rect& f) {
    set_frame(f);
    const std::int32_t x = f.x, y = f.y, w = f.w, h = f.h;
    save_.arrange(editable_ ? fw::Rect{x + 8, y + (h - 22) / 2, 22, 22} : fw::Rect{});
    close_.arrange(fw::Rect{x + w - 26, y + (h - 20) / 2, 20, 20});
    split_.arrange(fw::Rect{x + w - 52, y + (h - 22) / 2, 22, 22});
    const std::int32_t ew = encoding_.width();
    // Laid out from the right edge inwards. For x = 0, w = 800 and an encoding button 60 wide,
    // split starts at 748, encoding at 682 and preview at 656.
    const std::int32_t ex = x + w - 52 - ew - 6;
    encoding_.arrange(fw::Rect{ex, y + 2, ew, h - 4});
    preview_.arrange(fw::Rect{ex - 26, y + (h - 22) / 2, 22, 22});
    // Must come last, as the limit is read from the preview and encoding frames set just above.
    place_change_buttons();
}

void DiffHeader::paint(fw::DrawContext& ctx) {
    const fw::Rect f = frame();
    if (f.is_empty()) {
        widgets::finish_paint(*this);
        return;
    }
    const auto& c = widgets::colors();
    ctx.fill_rect(f, c.bg_secondary);
    ctx.fill_rect(fw::Rect{f.x, f.bottom() - 1, f.w, 1}, c.border);

    const std::int32_t start = title_start();
    // Measured against the rightmost button position, not the current one; otherwise a short
    // earlier title would leave too little room for a longer one.
    const std::int32_t room = std::max(rightmost_prev_diff_x() - 6 - start, 0);
    drawn_title_ = header_title(path_, room);
    const auto& [name, folder] = drawn_title_;
    const std::int32_t name_w = widgets::measure_text_width(name, widgets::metrics().font_size, true);
    std::int32_t drawn = name_w;
    ctx.push_clip(fw::Rect{start, f.y, room, f.h});
    ctx.set_font(std::nullopt, widgets::metrics().font_size, true);
    // The box is at least as wide as the name, so a name too long for the room is cut by the clip
    // and not squeezed into a narrower box.
    ctx.draw_text_run(name, fw::Rect{start, f.y, std::max(room, name_w), f.h}, c.text);
    if (!folder.empty()) {
        const std::string rest = std::string(kSeparator) + folder;
        ctx.set_font(std::nullopt, widgets::metrics().font_size, false);
        ctx.draw_text_run(rest, fw::Rect{start + name_w, f.y, std::max(room - name_w, 1), f.h}, c.text_muted);
        drawn += widgets::measure_text_width(rest, widgets::metrics().font_size);
    }
    ctx.pop_clip();
    // A clipped title ends where its room ends, so the buttons never follow text that isn't
    // visible.
    const std::int32_t end = start + std::min(room, drawn);
    // An empty title_end_ also counts as different, so the first paint after a reset places the
    // buttons. This happens before they are painted below, so they appear in their new place in
    // this same frame.
    if (title_end_ != end) {
        title_end_ = end;
        place_change_buttons();
    }

    // Repeated at each paint because the colours are read from the theme, which may differ from
    // when a setter last ran.
    update_save_icon_color();
    if (editable_) save_.paint(ctx);
    prev_.paint(ctx);
    next_.paint(ctx);
    ai_.paint(ctx);
    split_.paint(ctx);
    if (preview_available_) preview_.paint(ctx);
    encoding_.paint(ctx);
    close_.paint(ctx);
    widgets::finish_paint(*this);
}

fw::EventResult DiffHeader::on_mouse_down(const fw::MouseEvent& e) {
    // Children and base handling go first; the title menu opens only for a press they did not
    // consume.
    if (UIComponent::on_mouse_down(e) == fw::EventResult::Consume) return fw::EventResult::Consume;
    if (e.button == fw::MouseButton::right() && !path_.empty() && draggable_title_rect().contains(e.x, e.y)) {
        // The menu is rebuilt at each opening, so its labels and the enabled state of reveal are
        // those of this moment.
        title_menu_.clear_items();
        widgets::MenuItem copy("copy_path", std::string(i18n::t("file_menu.copy_path")));
        copy.icon = std::string(kCopyIcon);
        title_menu_.add_item(std::move(copy));
        widgets::MenuItem reveal("reveal", std::string(i18n::t("file_menu.reveal")));
        reveal.enabled = reveal_enabled_;
        title_menu_.add_item(std::move(reveal));
        title_menu_.show(state().window_id, e.x, e.y);
        return fw::EventResult::Consume;
    }
    return fw::EventResult::Bubble;
}

fw::EventResult DiffHeader::on_mouse_move(const fw::MouseEvent& e) {
    const fw::EventResult r = UIComponent::on_mouse_move(e);
    bool over_button = false;
    for (const fw::UIComponent* b : std::initializer_list<const fw::UIComponent*>{
             &save_, &prev_, &next_, &ai_, &preview_, &encoding_, &split_, &close_})
        over_button = over_button || (b->visible() && b->frame().contains(e.x, e.y));
    widgets::set_pointer_shape(over_button ? widgets::CursorKind::Hand : widgets::CursorKind::Arrow);
    return r;
}

}  // namespace quarn::app::ui::git::diff_view
