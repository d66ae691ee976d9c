#include "app/widgets/tooltip_host.hpp"

#include "app/widgets/theme/draw_utils.hpp"
#include "ui/focus_manager.hpp"
#include "ui/platform/window.hpp"
#include "ui/tooltip.hpp"

namespace quarn::app::widgets {

namespace {
std::function<ThemeColors()>& theme_source() {
    thread_local std::function<ThemeColors()> source;
    return source;
}
}  // namespace

void set_tooltip_theme_source(std::function<ThemeColors()> source) {
    theme_source() = std::move(source);
}

void update_tooltip(ui::UIComponent& root, ui::WindowId window, std::int32_t x, std::int32_t y) {
    if (ui::dragging_component(window) != nullptr) {
        ui::tooltip::hide_for_window(window);
        return;
    }
    std::string text;
    ui::Rect anchor;
    ui::ComponentId component = 0;
    for (ui::UIComponent* c = ui::component_at(&root, x, y); c != nullptr; c = c->parent_ptr()) {
        text = c->tooltip_text();
        if (!text.empty()) {
            anchor = c->tooltip_anchor();
            component = c->state().id;
            break;
        }
    }
    const ThemeColors colors = theme_source()
                                   ? theme_source()()
                                   : ThemeColors::for_mode(ThemeModeConfig::Light, WindowThemeConfig::Amber);
    if (!ui::platform::Window::by_id(window)) {
        ui::tooltip::close_for_window(window);
        return;
    }
    if (text.empty()) {
        ui::tooltip::pointer_left(window);
        return;
    }
    ui::TooltipState::show(window, component, text, anchor, colors.bg_elevated,
                           draw_utils::blend_colors(colors.bg_elevated, colors.border, 0.5f),
                           colors.text_secondary);
}

}  // namespace quarn::app::widgets
