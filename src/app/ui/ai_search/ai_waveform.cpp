#include "app/ui/ai_search/ai_waveform.hpp"

#include <cmath>
#include <numbers>
#include <vector>

namespace quarn::app::ui::search {

void AiWaveform::paint(DrawContext& ctx) {
    const Rect f = frame();
    if (visible() && f.w > 0) {
        const auto& c = colors();
        const float t =
            started_ ? std::chrono::duration<float>(std::chrono::steady_clock::now() - *started_).count()
                     : 0.0f;
        const float w = static_cast<float>(f.w);
        const float band_y = static_cast<float>(f.y + (f.h - 56) / 2);
        auto wave = [&](float amplitude, float phase, Color color) {
            std::vector<fw::PointF> points;
            points.reserve(61);
            for (int i = 0; i <= 60; ++i) {
                const float u = static_cast<float>(i) / 60.0f;
                const float x = static_cast<float>(f.x) + u * w;
                const float y =
                    band_y + 28.0f +
                    amplitude * std::sin(-2.0f * std::numbers::pi_v<float> * 3.0f * (u * w + phase) / w);
                points.push_back(fw::PointF{x, y});
            }
            ctx.stroke_polyline(points, color, 2.0f, std::nullopt);
        };
        wave(11.2f, -std::fmod(46.153847f * t, w), widgets::with_alpha(c.accent, 0x4d));
        wave(16.0f, std::fmod(66.66667f * t, w), c.accent);
    }
    widgets::finish_paint(*this);
}

}  // namespace quarn::app::ui::search
