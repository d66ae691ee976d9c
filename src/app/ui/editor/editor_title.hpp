#pragma once
// The file title of the editor header: the file name in bold and its folder, shortened from the left
// when the room runs out; a click opens the recent files, a right click the file's menu.

// The widget kit and the model are read before quarn::app::ui opens (see framework.hpp).
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app/ui/framework.hpp"
#include "ui/uicomponent.hpp"

namespace quarn::app::ui::editor {

namespace fw = ::quarn::ui;

// (file name, folder parts) of a path written with "/" or "\".
std::pair<std::string, std::vector<std::string>> split_path(std::string_view path);
// The longest tail of the folder that fits `room` pixels: "…/" and its last parts; the last part
// alone when none fits; empty when the room is under a pixel.
std::string fit_folder(const std::vector<std::string>& parts, float room,
                       const std::function<float(std::string_view)>& width);

class EditorTitle : public fw::UIComponent {
public:
    EditorTitle() = default;

    void set_path(std::string path);
    const std::string& path() const { return path_; }
    void set_modified(bool modified);
    // Width of what was drawn last (name, and separator and folder when drawn).
    std::int32_t drawn_width() const { return drawn_width_; }
    fw::Rect hover_bg_rect() const;
    // What paint shows for a frame width: (file name, folder text or empty).
    std::pair<std::string, std::string> layout(std::int32_t width);

    std::function<void()> on_click;
    std::function<void(std::int32_t, std::int32_t)> on_context_menu;

    fw::Size measure(const fw::Constraints& c) override { return c.clamp(c.max_w, c.max_h); }
    void arrange(const fw::Rect& rect) override { set_frame(rect); }
    void paint(fw::DrawContext& ctx) override;
    fw::EventResult on_mouse_down(const fw::MouseEvent& e) override;
    fw::EventResult on_mouse_up(const fw::MouseEvent& e) override;
    void on_mouse_enter() override;
    void on_mouse_leave() override;

private:
    std::string path_;
    bool modified_ = false;
    std::int32_t drawn_width_ = 0;
};

}  // namespace quarn::app::ui::editor
