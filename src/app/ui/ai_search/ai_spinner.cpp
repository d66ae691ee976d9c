#include "app/ui/ai_search/ai_spinner.hpp"

#include <cmath>

namespace quarn::app::ui::search {

void AiSpinner::paint(DrawContext& ctx) {
    const Rect f = frame();
    if (visible() && !f.is_empty()) {
        const auto& c = colors();
        const float t =
            started_ ? std::chrono::duration<float>(std::chrono::steady_clock::now() - *started_).count()
                     : 0.0f;
        const std::int32_t cx = f.x + f.w / 2, cy = f.y + f.h / 2;
        auto ring = [&](std::int32_t radius, Color color, std::uint8_t tail_alpha, float a) {
            ctx.stroke_arc(cx, cy, radius, a, a + 180.0f, color);
            ctx.stroke_arc(cx, cy, radius, a + 180.0f, a + 270.0f, widgets::with_alpha(color, tail_alpha));
        };
        ring(24, c.accent, 0x66, std::fmod(360.0f * t, 360.0f));
        ring(16, c.info, 0x59, std::fmod(360.0f - std::fmod(514.2857f * t, 360.0f), 360.0f));
    }
    widgets::finish_paint(*this);
}

}  // namespace quarn::app::ui::search
