/*
 * Groups the header's child widgets by value and exposes them, so that the owning editor can
 * attach callbacks and anchor its popups. The header itself reacts to no clicks; it keeps two
 * flags, modified and preview available, and passes them on to the children concerned.
 */
#pragma once
// The editor's 32-pixel header: save, the file title, preview (only while a preview is available),
// encoding, split and close.

// The widget kit and the model are read before quarn::app::ui opens (see framework.hpp).
#include <functional>

#include "app/ui/editor/editor_title.hpp"
#include "app/ui/framework.hpp"
#include "app/widgets/encoding/encoding_button.hpp"
#include "app/widgets/icon_button.hpp"

namespace quarn::app::ui::editor {

class EditorHeader : public fw::UIComponent {
public:
    EditorHeader();

    void set_file_name(std::string path);
    void set_modified(bool modified);
    bool modified() const { return modified_; }
    void set_preview_available(bool available);
    bool preview_available() const { return preview_available_; }
    void update_save_icon_color();

    // These rectangles are the children's current frames, so they are meaningful after arrange has
    // run and go stale until it runs again.
    fw::Rect title_rect() const { return title_.frame(); }
    fw::Rect save_btn_rect() const { return save_.frame(); }
    fw::Rect close_btn_rect() const { return close_.frame(); }
    fw::Rect split_btn_rect() const { return split_.frame(); }
    fw::Rect preview_btn_rect() const { return preview_.frame(); }
    fw::Rect encoding_btn_rect_private() const { return encoding_.frame(); }

    EditorTitle& title() { return title_; }
    widgets::IconButton& save_button() { return save_; }
    widgets::IconButton& preview_button() { return preview_; }
    widgets::IconButton& split_button() { return split_; }
    widgets::IconButton& close_button() { return close_; }
    widgets::EncodingButton& encoding_button() { return encoding_; }

    // Asks for the full width offered and a fixed height, both within the constraints.
    fw::Size measure(const fw::Constraints& c) override { return c.clamp(c.max_w, 32); }
    void arrange(const fw::Rect& rect) override;
    void paint(fw::DrawContext& ctx) override;
    void register_children() override;

private:
    widgets::IconButton save_;
    EditorTitle title_;
    widgets::IconButton preview_;
    widgets::EncodingButton encoding_;
    widgets::IconButton split_;
    widgets::IconButton close_;
    bool modified_ = false;
    // Kept equal to the visibility of preview_; arrange and paint read this flag and not the
    // widget.
    bool preview_available_ = false;
};

}  // namespace quarn::app::ui::editor
