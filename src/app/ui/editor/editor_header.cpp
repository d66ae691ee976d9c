/*
 * Places and paints the row of controls above the text and hands state on to them. Save and close
 * sit at fixed distances from the two ends, while the title gets the width left once the encoding
 * button has reported its own. Positions are computed in arrange and not in paint, so a caller
 * that changes the encoding label has to run arrange again, as FileEditor does.
 */
#include "app/ui/editor/editor_header.hpp"

#include <algorithm>

#include "app/ui/editor/header_icons.hpp"
#include "app/widgets/paint_util.hpp"
#include "app/widgets/theme/style.hpp"
#include "ui/draw_context.hpp"

namespace quarn::app::ui::editor {

using namespace icons;

EditorHeader::EditorHeader()
    : save_(kSave, 14), preview_(kPreview, 14), split_(kSplit, 14), close_(kClose, 12) {
    // Matches the initial preview_available_ of false: set_preview_available(false) returns early
    // at that point and would leave the button showing.
    preview_.set_visible(false);
}

void EditorHeader::register_children() {
    register_child(&save_);
    register_child(&title_);
    register_child(&preview_);
    register_child(&encoding_);
    register_child(&split_);
    register_child(&close_);
}

void EditorHeader::set_file_name(std::string path) {
    title_.set_path(std::move(path));
}

void EditorHeader::set_modified(bool modified) {
    if (modified == modified_) return;
    modified_ = modified;
    title_.set_modified(modified);
    update_save_icon_color();
    invalidate();
}

void EditorHeader::update_save_icon_color() {
    const auto& c = widgets::colors();
    save_.set_icon_color(modified_ ? c.accent : c.text_secondary);
}

void EditorHeader::set_preview_available(bool available) {
    if (available == preview_available_) return;
    preview_available_ = available;
    preview_.set_visible(available);
    // The title's right edge depends on this flag, so the same frame is laid out again.
    arrange(frame());
}

void EditorHeader::arrange(const fw::Rect& f) {
    set_frame(f);
    const std::int32_t x = f.x, y = f.y, w = f.w, h = f.h;
    save_.arrange(fw::Rect{x + 8, y + (h - 22) / 2, 22, 22});
    close_.arrange(fw::Rect{x + w - 26, y + (h - 20) / 2, 20, 20});
    split_.arrange(fw::Rect{x + w - 52, y + (h - 22) / 2, 22, 22});
    const std::int32_t ew = encoding_.width();
    encoding_.arrange(fw::Rect{x + w - 52 - ew - 6, y + 2, ew, h - 4});
    const std::int32_t ex = x + w - 52 - ew - 6;
    preview_.arrange(fw::Rect{ex - 26, y + (h - 22) / 2, 22, 22});
    // With x 0, w 600 and an encoding width of 60, encoding starts at 482 and preview at 456; the
    // title ends at 452, or at 479 without a preview.
    const std::int32_t right = preview_available_ ? ex - 26 - 4 : ex - 3;
    title_.arrange(fw::Rect{x + 36, y, std::max(right - (x + 36), 0), h});
}

void EditorHeader::paint(fw::DrawContext& ctx) {
    const fw::Rect f = frame();
    if (f.w <= 0 || f.h <= 0) {
        widgets::finish_paint(*this);
        return;
    }
    const auto& c = widgets::colors();
    ctx.fill_rect(f, c.bg_secondary);
    ctx.fill_rect(fw::Rect{f.x, f.y + f.h - 1, f.w, 1}, c.border);
    // Reads the palette again, so the icon follows colours that changed since set_modified.
    update_save_icon_color();
    save_.paint(ctx);
    title_.paint(ctx);
    if (preview_available_) preview_.paint(ctx);
    encoding_.paint(ctx);
    split_.paint(ctx);
    close_.paint(ctx);
    widgets::finish_paint(*this);
}

}  // namespace quarn::app::ui::editor
