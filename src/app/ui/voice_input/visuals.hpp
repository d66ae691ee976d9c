#pragma once
// The voice dialog's moving parts: a waveform that follows the microphone level while recording, a
// particle spinner and a cycling caption while the server works, and the Original/Polished switch.
// None owns a timer: the dialog's per-turn tick advances them, and they paint from their state and
// the time since they started.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/widgets/paint_util.hpp"
#include "app/widgets/theme/style.hpp"
#include "app/widgets/theme/theme.hpp"
#include "ui/draw_context.hpp"
#include "ui/uicomponent.hpp"

namespace quarn::app::ui::voice_input {

using Clock = std::chrono::steady_clock;
using quarn::ui::Color;
using quarn::ui::Rect;

// The clock every visual reads (tests pin it).
extern std::function<Clock::time_point()> visuals_clock;

// The colour at `position` in the theme's colour list (bg = 0, bg_secondary = 1, ...).
Color theme_color(const widgets::ThemeColors& colors, int position);
// The colour with its alpha replaced by clamp(alpha, 0, 1) × 255, rounded half away from zero.
Color with_alpha(Color c, float alpha);
// The colour with its alpha byte replaced.
Color with_alpha_byte(Color c, std::uint8_t alpha);

// The particle module's random source: one LCG state per thread.
float rand_f01();
// Restarts this thread's sequence (tests and reference screenshots).
void reset_random_seed();
std::int32_t stochastic_roundi(float x);

struct Particle {
    float x = 0, y = 0, vx = 0, vy = 0, age = 0, life = 0, size = 0;
};
Particle spawn(float life);

class VoiceWaveform : public quarn::ui::UIComponent {
public:
    struct Wave {
        float amplitude, speed, line_width, alpha_base, alpha_gain;
        bool reversed;
    };
    static const Wave kWaves[3];

    void start();
    void stop();
    bool active() const { return active_; }
    void set_level(float level) { level_ = level; }
    float level() const { return level_; }

    quarn::ui::Size measure(const quarn::ui::Constraints& c) override { return c.clamp(c.max_w, 140); }
    void arrange(const Rect& r) override;
    void paint(quarn::ui::DrawContext& ctx) override;

private:
    std::optional<Clock::time_point> started_;
    float level_ = 0;
    bool active_ = false;
};

class VoiceParticleStream : public quarn::ui::UIComponent {
public:
    // 24 particles of 0 to 60 ticks (a zero draw lives 50 to 100).
    void start();
    void stop();
    // One turn: move, age and replace the dead, then refill to 60.
    void advance();
    bool active() const { return active_; }
    const std::vector<Particle>& particles() const { return particles_; }
    std::vector<Particle>& particles() { return particles_; }

    void draw_ring(quarn::ui::DrawContext& ctx, std::int32_t cx, std::int32_t cy, std::int32_t radius,
                   Color color, float start_deg);
    quarn::ui::Size measure(const quarn::ui::Constraints& c) override { return c.clamp(c.max_w, c.max_h); }
    void arrange(const Rect& r) override;
    void paint(quarn::ui::DrawContext& ctx) override;

private:
    std::vector<Particle> particles_;
    std::optional<Clock::time_point> started_;
    bool active_ = false;
};

class VoiceProcessingCaption : public quarn::ui::UIComponent {
public:
    void set_captions(std::vector<std::string> captions);
    void start(std::vector<std::string> captions);
    void stop();
    void advance();
    bool active() const { return active_; }
    std::size_t index() const { return index_; }

    quarn::ui::Size measure(const quarn::ui::Constraints& c) override { return c.clamp(c.max_w, 20); }
    void arrange(const Rect& r) override;
    void paint(quarn::ui::DrawContext& ctx) override;

private:
    std::vector<std::string> captions_;
    std::size_t index_ = 0;
    std::optional<Clock::time_point> started_;
    bool active_ = false;
};

class VoiceModePill : public quarn::ui::UIComponent {
public:
    static std::int32_t label_width(std::string_view text);
    static std::int32_t left_btn_w();
    static std::int32_t right_btn_w();
    static std::int32_t natural_width();
    Rect left_btn_frame() const;
    Rect right_btn_frame() const;

    bool polished() const { return polished_; }
    // Sets the mode without calling the change handler.
    void set_polished(bool polished);
    // Called with the old and the new mode when a click changes it.
    std::function<void(bool, bool)> on_change;

    quarn::ui::Size measure(const quarn::ui::Constraints& c) override { return c.clamp(natural_width(), 20); }
    void arrange(const Rect& r) override { set_frame(r); }
    void paint(quarn::ui::DrawContext& ctx) override;
    bool hit_test(std::int32_t x, std::int32_t y) const override;
    quarn::ui::EventResult on_mouse_down(const quarn::ui::MouseEvent&) override {
        return quarn::ui::EventResult::Bubble;
    }
    quarn::ui::EventResult on_mouse_up(const quarn::ui::MouseEvent& e) override;

private:
    bool polished_ = false;
};

}  // namespace quarn::app::ui::voice_input
