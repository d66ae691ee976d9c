/*
 * Picks the tooltip for one pointer position by walking from the component hit up through its
 * parents, then tells the tooltip layer to show, hide or close. A drag in the window hides the
 * tooltip before any lookup. Text, anchor and component id are taken from the same component, so
 * the three belong together.
 */
#include "app/widgets/tooltip_host.hpp"

#include "app/widgets/theme/draw_utils.hpp"
#include "app/widgets/theme/style.hpp"
#include "ui/focus_manager.hpp"
#include "ui/platform/window.hpp"
#include "ui/tooltip.hpp"

namespace quarn::app::widgets {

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
    // In the colours of the window it shows in (a dialog's are the fallback's, which follow the theme).
    const ThemeColors colors = window_style(window).base().colors;
    // An id that no longer resolves to a window ends in a close, and this test comes before the
    // text is looked at, so nothing is shown for it.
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
