/*
 * Draws the voice dialog's moving parts: the waveform, the particle stream, the rotating caption
 * and the two-way mode pill. The waveform is computed at paint time from the elapsed time and the
 * level, while particles and captions also change state in advance(), which has to be called
 * repeatedly. start() sets the time origin that paint() measures from. Times come from
 * visuals_clock and random numbers from one per-thread generator, so a fixed clock and a reset
 * seed make the drawing repeatable. Colours are picked from the theme by position.
 */
#include "app/ui/voice_input/visuals.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "app/widgets/paint_util.hpp"
#include "app/widgets/theme/style.hpp"

namespace quarn::app::ui::voice_input {

namespace qui = quarn::ui;

// Replaceable, but start times and elapsed times are both read through it, so swapping it during
// an animation makes the phase jump.
std::function<Clock::time_point()> visuals_clock = [] { return Clock::now(); };

namespace {

constexpr float kPi = std::numbers::pi_v<float>;

// No start time counts as zero elapsed, which draws the first moment of an animation.
float seconds_since(const std::optional<Clock::time_point>& t) {
    if (!t) return 0.0f;
    return std::chrono::duration<float>(visuals_clock() - *t).count();
}

// Empty until the thread's first draw; each thread has its own sequence.
thread_local std::optional<std::uint32_t> g_seed;

}  // namespace

// The order of this list is a contract with the callers below, which pass bare numbers: 3 is
// bg_sunken, 6 border, 10 text_secondary, 12 text_on_accent, 13 accent and 16 accent_strong.
// Inserting an entry shifts them. A position out of range gives a default Color.
Color theme_color(const widgets::ThemeColors& c, int position) {
    const Color* list[] = {&c.bg,
                           &c.bg_secondary,
                           &c.bg_elevated,
                           &c.bg_sunken,
                           &c.hover,
                           &c.active,
                           &c.border,
                           &c.border_subtle,
                           &c.border_strong,
                           &c.text,
                           &c.text_secondary,
                           &c.text_muted,
                           &c.text_on_accent,
                           &c.accent,
                           &c.accent_hover,
                           &c.accent_subtle,
                           &c.accent_strong,
                           &c.error,
                           &c.success,
                           &c.warning,
                           &c.info};
    if (position < 0 || position >= static_cast<int>(std::size(list))) return Color{};
    return *list[position];
}

// Alpha is the top byte of the value; the lower three bytes are kept.
Color with_alpha_byte(Color c, std::uint8_t alpha) {
    return Color{(c.value & 0x00FFFFFFu) | (std::uint32_t{alpha} << 24)};
}

Color with_alpha(Color c, float alpha) {
    // NaN is caught first because clamp would pass it on, and converting it to an integer is
    // undefined. An alpha of 0.5 gives 127.5, rounded to 128.
    const float a = std::isnan(alpha) ? 0.0f : std::clamp(alpha, 0.0f, 1.0f);
    const auto byte = static_cast<std::uint32_t>(std::min(std::round(a * 255.0f), 255.0f));
    return with_alpha_byte(c, static_cast<std::uint8_t>(byte));
}

// A linear congruential generator modulo 2^32; the first call returns the seed itself, about
// 0.744. Only the upper 24 bits are used, which a float holds exactly, so the result stays below
// 1.
float rand_f01() {
    if (!g_seed)
        g_seed = 0xBE7EB196u;
    else
        g_seed = *g_seed * 1103515245u + 12345u;
    return static_cast<float>(*g_seed >> 8) / 16777216.0f;
}

// Affects the calling thread only; its next draw starts the sequence again.
void reset_random_seed() {
    g_seed.reset();
}

// Rounds up with a chance equal to the fraction, so the average is kept: 2.25 becomes 3 a quarter
// of the time, and -1.25 becomes -1 three quarters of the time. Each call uses up one random
// number.
std::int32_t stochastic_roundi(float x) {
    const float f = std::floor(x);
    const auto base = static_cast<std::int32_t>(f);
    return rand_f01() < x - f ? base + 1 : base;
}

// Starts a particle at the centre in a random direction, with speed 0.5 to 1.6 and size 1 to 2.2.
// The draws are separate statements to fix their order; reordering them changes what a given seed
// produces.
Particle spawn(float life) {
    const float a = rand_f01();
    const float b = rand_f01();
    // Written as a negation so that NaN, like zero or less, gets a life of 50 to 100 steps.
    if (!(life > 0.0f)) life = 50.0f + 50.0f * rand_f01();
    const float c = rand_f01();
    const float theta = 2.0f * kPi * a;
    const float speed = 0.5f + 1.1f * b;
    return Particle{0, 0, std::cos(theta) * speed, std::sin(theta) * speed, 0, life, 1.0f + 1.2f * c};
}

// ---- waveform ----

const VoiceWaveform::Wave VoiceWaveform::kWaves[3] = {
    {34, 83.333328f, 7, 0.12f, 0.22f, false},
    {22, 62.5f, 2.5f, 0.25f, 0.20f, false},
    {28, 111.111115f, 2, 0.85f, 0.15f, true},  // line width grows with the level
};

void VoiceWaveform::start() {
    started_ = visuals_clock();
    level_ = 0;
    active_ = true;
    invalidate();
}

void VoiceWaveform::stop() {
    active_ = false;
    invalidate();
}

void VoiceWaveform::arrange(const Rect& r) {
    // While hidden the old frame is kept, so the widget needs arranging again once it is shown.
    if (visible()) set_frame(r);
}

void VoiceWaveform::paint(qui::DrawContext& ctx) {
    widgets::finish_paint(*this);
    const Rect f = frame();
    if (!visible() || f.w <= 0 || f.h <= 0) return;
    const auto& colors = widgets::colors();
    const Color accent = theme_color(colors, 13);
    ctx.push_clip(f);
    const float t = seconds_since(started_);
    const float level = std::isnan(level_) ? 0.0f : std::clamp(level_, 0.0f, 1.0f);
    // The waves use a centred band of at most 140: in a frame 200 high it starts 30 below the top.
    const std::int32_t band = std::min(f.h, 140);
    const std::int32_t top = f.y + (f.h - band) / 2;
    const float w = static_cast<float>(f.w);
    const float bandf = static_cast<float>(band);
    // The glow is skipped when either radius would be under 2. In a 448 by 200 frame it measures
    // 269 by 98.
    if (0.35f * bandf >= 2.0f && 0.3f * w >= 2.0f) {
        const Rect glow{
            static_cast<std::int32_t>(std::round(static_cast<float>(f.x) + w / 2 - 0.3f * w)),
            static_cast<std::int32_t>(std::round(static_cast<float>(top) + bandf / 2 - 0.35f * bandf)),
            static_cast<std::int32_t>(std::round(0.6f * w)),
            static_cast<std::int32_t>(std::round(0.7f * bandf))};
        const qui::GradientStop stops[] = {{0.0f, with_alpha(accent, 0.08f + 0.32f * level)},
                                           {0.7f, with_alpha_byte(accent, 0)},
                                           {1.0f, with_alpha_byte(accent, 0)}};
        ctx.fill_radial_gradient(glow, stops);
    }
    // The curves are laid out for a width of 480 and scaled by g, both across and down.
    const float g = w / 480.0f;
    const float loud = 0.55f + 0.9f * level;
    if (g > 0.0f) {
        std::vector<qui::PointF> points(91);
        for (const auto& wave : kWaves) {
            for (int k = 0; k <= 90; ++k) {
                const float u = static_cast<float>(k) / 90.0f;
                const float dx = 480.0f * u;
                // sin(kPi * u) pins both ends to the centre line, and the second sine runs 3.2
                // cycles across. At full level the tallest wave reaches 34 * 1.45 = 49.3, within
                // the 70 on either side.
                const float dy =
                    70.0f - wave.amplitude * loud * std::sin(kPi * u) * std::sin(2.0f * kPi * 3.2f * u);
                points[static_cast<std::size_t>(k)] = {static_cast<float>(f.x) + g * dx,
                                                       static_cast<float>(top) + g * dy};
            }
            // The dash pattern repeats every 6 + 14 = 20, so the offset is wrapped there. fmod
            // keeps the sign, hence the correction: the reversed wave after one second gives
            // -11.1, which becomes 8.9.
            float p = std::fmod((wave.reversed ? -t : t) * wave.speed, 20.0f);
            if (p < 0) p += 20.0f;
            // The address comparison works only because the loop binds by reference; a copy would
            // never match.
            const float line = &wave == &kWaves[2] ? 2.0f + 2.0f * level : wave.line_width;
            ctx.stroke_polyline(points, with_alpha(accent, wave.alpha_base + level * wave.alpha_gain),
                                g * line, qui::LineDash{g * 6.0f, g * 14.0f, g * p});
        }
    }
    ctx.pop_clip();
}

// ---- particles ----

void VoiceParticleStream::start() {
    particles_.clear();
    // The random lives, all under 60 steps, keep the first particles from expiring together; the
    // first advance() fills the stream up to 60.
    for (int i = 0; i < 24; ++i) {
        const float r = rand_f01();
        particles_.push_back(spawn(60.0f * r));
    }
    started_ = visuals_clock();
    active_ = true;
    invalidate();
}

void VoiceParticleStream::stop() {
    active_ = false;
    particles_.clear();
    invalidate();
}

// Moves by a fixed step per call, not by elapsed time, so the call rate sets the apparent speed.
// Velocity grows 1.2% a step and roughly doubles in 60 steps.
void VoiceParticleStream::advance() {
    std::size_t i = 0;
    while (i < particles_.size()) {
        Particle& p = particles_[i];
        p.vx *= 1.012f;
        p.vy *= 1.012f;
        p.x += p.vx;
        p.y += p.vy;
        p.age += 1.0f;
        if (p.age >= p.life) {
            // Swap-remove, and look at the moved particle next.
            particles_[i] = particles_.back();
            particles_.pop_back();
            continue;
        }
        ++i;
    }
    // Replaces expired particles at once, so at least 60 exist after each step.
    while (particles_.size() <= 59)
        particles_.push_back(spawn(50.0f + 50.0f * rand_f01()));
    invalidate();
}

void VoiceParticleStream::arrange(const Rect& r) {
    if (visible()) set_frame(r);
}

void VoiceParticleStream::draw_ring(qui::DrawContext& ctx, std::int32_t cx, std::int32_t cy,
                                    std::int32_t radius, Color color, float start_deg) {
    // The arc covers 252 degrees and leaves a gap of 108, which makes the turning visible.
    ctx.stroke_arc(cx, cy, radius, start_deg, start_deg + 252.0f, color);
}

void VoiceParticleStream::paint(qui::DrawContext& ctx) {
    widgets::finish_paint(*this);
    const Rect f = frame();
    if (!visible() || f.w <= 0 || f.h <= 0) return;
    const auto& colors = widgets::colors();
    const Color accent = theme_color(colors, 13);
    ctx.push_clip(f);
    const float t = seconds_since(started_);
    const std::int32_t cx = f.x + f.w / 2;
    const std::int32_t cy = f.y + f.h / 2;
    constexpr float kDeg = 180.0f / kPi;
    // The rings turn in opposite directions, about 63 and 92 degrees a second.
    draw_ring(ctx, cx, cy, 26, with_alpha_byte(accent, 0xD9), t * 1.1f * kDeg);
    draw_ring(ctx, cx, cy, 16, with_alpha_byte(theme_color(colors, 16), 0xD9), t * -1.6f * kDeg);
    const qui::GradientStop core[] = {{0.0f, with_alpha_byte(accent, 0x8C)},
                                      {1.0f, with_alpha_byte(accent, 0)}};
    ctx.fill_radial_gradient(Rect{cx - 14, cy - 14, 28, 28}, core);
    for (const auto& p : particles_) {
        const float s = p.life > 0 ? std::clamp(p.age / p.life, 0.0f, 1.0f) : 1.0f;
        const float alpha = (1.0f - s) * 0.9f;
        if (!(alpha > 0.0f)) continue;
        // Particles shrink to 60% over their life: size 2 at half life gives 3 * 0.8 * 2 = 4.8, so
        // radius 5.
        const auto r = std::max(
            static_cast<std::int32_t>(std::round(3.0f * std::max((1.0f - 0.4f * s) * p.size, 0.5f))), 1);
        // Random rounding spreads slow movement over whole points. It draws numbers during
        // painting, so every repaint also advances the sequence that spawn() uses.
        const std::int32_t px = cx + stochastic_roundi(p.x);
        const std::int32_t py = cy + stochastic_roundi(p.y);
        const qui::GradientStop stops[] = {{0.0f, with_alpha(accent, alpha)},
                                           {1.0f, with_alpha_byte(accent, 0)}};
        ctx.fill_radial_gradient(Rect{px - r, py - r, 2 * r, 2 * r}, stops);
    }
    ctx.pop_clip();
}

// ---- caption ----

void VoiceProcessingCaption::set_captions(std::vector<std::string> captions) {
    captions_ = std::move(captions);
    index_ = 0;
    // Without a start time paint() shows the caption at full strength, so captions set while
    // inactive do not fade in.
    started_ = active_ ? std::optional(visuals_clock()) : std::nullopt;
    invalidate();
}

void VoiceProcessingCaption::start(std::vector<std::string> captions) {
    set_captions(std::move(captions));
    index_ = 0;
    started_ = visuals_clock();
    active_ = true;
    invalidate();
}

void VoiceProcessingCaption::stop() {
    active_ = false;
}

void VoiceProcessingCaption::advance() {
    // A single caption stays put and never restarts its fade.
    if (captions_.size() >= 2) {
        const auto now = visuals_clock();
        if (!started_) started_ = now;
        // Moves on by one caption at most per call, and the next 1150 ms count from now, so a late
        // call does not skip captions.
        if (now - *started_ >= std::chrono::milliseconds(1150)) {
            index_ = (index_ + 1) % captions_.size();
            started_ = now;
        }
    }
    invalidate();
}

void VoiceProcessingCaption::arrange(const Rect& r) {
    if (visible()) set_frame(r);
}

void VoiceProcessingCaption::paint(qui::DrawContext& ctx) {
    widgets::finish_paint(*this);
    const Rect f = frame();
    // The index check also covers an empty caption list.
    if (!visible() || f.w <= 0 || f.h <= 0 || index_ >= captions_.size() || captions_[index_].empty()) return;
    // Fades in over 0.23 s with an ease-out: halfway, r is 0.75, so alpha is about 0.84 and the
    // text sits 1 above its final place, having started 4 above.
    const float d = started_ ? std::min(seconds_since(started_) / 0.23f, 1.0f) : 1.0f;
    const float r = 1.0f - (1.0f - d) * (1.0f - d);
    ctx.set_font(std::nullopt, widgets::metrics().font_size, false);
    ctx.set_text_color(with_alpha(theme_color(widgets::colors(), 10), 0.35f + 0.65f * r));
    const auto lift = static_cast<std::int32_t>(std::round(4.0f * (1.0f - r)));
    ctx.draw_text_ex(captions_[index_], Rect{f.x, f.y - lift, f.w, f.h}, 1);
}

// ---- mode pill ----

std::int32_t VoiceModePill::label_width(std::string_view text) {
    return widgets::measure_text_width(text, widgets::metrics().font_size, false);
}
std::int32_t VoiceModePill::left_btn_w() {
    return label_width("Original") + 24;
}
std::int32_t VoiceModePill::right_btn_w() {
    return label_width("Polished") + 24;
}
std::int32_t VoiceModePill::natural_width() {
    return left_btn_w() + right_btn_w();
}

// Both halves are sized from their labels, not from the frame, so they fill it exactly only at
// natural_width().
Rect VoiceModePill::left_btn_frame() const {
    const Rect f = frame();
    return Rect{f.x, f.y, left_btn_w(), f.h};
}

Rect VoiceModePill::right_btn_frame() const {
    const Rect f = frame();
    return Rect{f.x + left_btn_w(), f.y, right_btn_w(), f.h};
}

// Does not call on_change, which reports only the user's choices.
void VoiceModePill::set_polished(bool polished) {
    polished_ = polished;
    invalidate();
}

bool VoiceModePill::hit_test(std::int32_t x, std::int32_t y) const {
    const Rect f = frame();
    return x >= f.x && x < f.x + f.w && y >= f.y && y < f.y + f.h;
}

qui::EventResult VoiceModePill::on_mouse_up(const qui::MouseEvent& e) {
    std::optional<bool> chosen;
    if (left_btn_frame().contains(e.x, e.y))
        chosen = false;
    else if (right_btn_frame().contains(e.x, e.y))
        chosen = true;
    // Releasing on the half already chosen reports nothing. The callback runs after the new value
    // is stored and before invalidate(), so it must not destroy the widget.
    if (chosen && *chosen != polished_) {
        const bool old = polished_;
        polished_ = *chosen;
        if (on_change) on_change(old, polished_);
        invalidate();
    }
    return qui::EventResult::Consume;
}

void VoiceModePill::paint(qui::DrawContext& ctx) {
    widgets::finish_paint(*this);
    const Rect f = frame();
    if (f.w <= 0 || f.h <= 0) return;
    const auto& colors = widgets::colors();
    ctx.fill_rounded_rect(f, widgets::metrics().panel_radius, theme_color(colors, 3));
    ctx.stroke_rounded_rect(f, widgets::metrics().panel_radius, theme_color(colors, 6));
    const Rect left = left_btn_frame();
    const Rect right = right_btn_frame();
    ctx.fill_rounded_rect(polished_ ? right : left, widgets::metrics().panel_radius, theme_color(colors, 13));
    ctx.set_font(std::nullopt, widgets::metrics().font_size, false);
    // The chosen half is filled with the accent, so its label takes text_on_accent and the other
    // text_secondary.
    ctx.set_text_color(theme_color(colors, polished_ ? 10 : 12));
    ctx.draw_text_ex("Original", left, 1);
    ctx.set_text_color(theme_color(colors, polished_ ? 12 : 10));
    ctx.draw_text_ex("Polished", right, 1);
}

}  // namespace quarn::app::ui::voice_input
