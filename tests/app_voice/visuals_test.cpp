// The voice dialog's visuals over recorded drawing, with a pinned clock and the fixed-advance measurer.
// Widget test support first: it says `ui::` for the framework, which quarn::app::ui hides once declared.
// clang-format off
#include "app_widgets/support/fixed_measurer.hpp"
// clang-format on

#include "app/ui/voice_input/visuals.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "ui/draw_command.hpp"

namespace quarn::app::ui::voice_input {
namespace {

namespace qui = quarn::ui;
namespace cmd = quarn::ui::cmd;

class Visuals : public widgets::testing::FixedMeasurerTest {
protected:
    void SetUp() override {
        FixedMeasurerTest::SetUp();
        now_ = Clock::time_point{} + std::chrono::hours(1);
        visuals_clock = [this] { return now_; };
        reset_random_seed();
    }
    void TearDown() override {
        visuals_clock = [] { return Clock::now(); };
        FixedMeasurerTest::TearDown();
    }
    template <class C>
    std::vector<qui::DrawCommand> paint(C& c) {
        auto ctx = qui::DrawContext::begin_recording(1.0f);
        c.paint(*ctx);
        return std::move(*ctx).finish_recording();
    }
    template <class T>
    static std::vector<T> all(const std::vector<qui::DrawCommand>& cmds) {
        std::vector<T> out;
        for (const auto& c : cmds)
            if (const auto* t = std::get_if<T>(&c)) out.push_back(*t);
        return out;
    }
    Clock::time_point now_;
};

TEST_F(Visuals, WithAlphaAndTheRandomSource) {
    const Color c = Color::rgba(10, 20, 30, 40);
    struct Case {
        float alpha;
        std::uint8_t byte;
    };
    for (auto [alpha, byte] :
         {Case{0.5f, 128}, Case{-1.0f, 0}, Case{2.0f, 255}, Case{0.998f, 254}, Case{1.0f, 255}}) {
        EXPECT_EQ(with_alpha(c, alpha).value, (c.value & 0xFFFFFFu) | (std::uint32_t{byte} << 24)) << alpha;
    }
    // The first draw is the seed itself; later ones follow the LCG, modulo 2^32.
    EXPECT_FLOAT_EQ(rand_f01(), static_cast<float>(0xBE7EB196u >> 8) / 16777216.0f);
    const std::uint32_t next = 0xBE7EB196u * 1103515245u + 12345u;
    EXPECT_FLOAT_EQ(rand_f01(), static_cast<float>(next >> 8) / 16777216.0f);
    reset_random_seed();
    const float a = rand_f01(), b = rand_f01(), life = 50 + 50 * rand_f01(), s = rand_f01();
    reset_random_seed();
    const Particle p = spawn(0);  // a life of 0 draws one of 50 to 100
    EXPECT_FLOAT_EQ(p.life, life);
    EXPECT_FLOAT_EQ(p.size, 1 + 1.2f * s);
    EXPECT_NEAR(std::hypot(p.vx, p.vy), 0.5f + 1.1f * b, 1e-5);
    EXPECT_NEAR(std::atan2(p.vy, p.vx),
                std::remainder(2 * std::numbers::pi_v<float> * a, 2 * std::numbers::pi_v<float>), 1e-4);
}

TEST_F(Visuals, WaveformBandGlowAndQuietSwing) {
    VoiceWaveform w;
    w.arrange({16, 148, 448, 200});
    w.start();
    auto cmds = paint(w);
    const auto lines = all<cmd::StrokePolyline>(cmds);
    ASSERT_EQ(lines.size(), 3u);
    const float g = 448.0f / 480.0f;
    const float top = 148 + 30;  // a band of 140 in 200
    for (const auto& l : lines) {
        ASSERT_EQ(l.points.size(), 91u);
        EXPECT_FLOAT_EQ(l.points.front().y, top + g * 70);  // both ends on the centre line
        EXPECT_NEAR(l.points.back().y, top + g * 70, 1e-3);
        EXPECT_FLOAT_EQ(l.points.back().x, 16 + 448.0f);
    }
    // Level 0 still swings at 55 %: the first wave's extreme is 34 × 0.55 × G × the envelope's peak.
    float peak = 0;
    for (const auto& pt : lines[0].points)
        peak = std::max(peak, std::abs(pt.y - (top + g * 70)));
    float envelope = 0;
    for (int k = 0; k <= 90; ++k) {
        const float u = k / 90.0f;
        envelope = std::max(envelope, std::abs(std::sin(std::numbers::pi_v<float> * u) *
                                               std::sin(2 * std::numbers::pi_v<float> * 3.2f * u)));
    }
    EXPECT_NEAR(peak, 34 * 0.55f * g * envelope, 1e-3);
    EXPECT_FLOAT_EQ(lines[2].width, g * 2);
    ASSERT_TRUE(lines[0].dash);
    EXPECT_FLOAT_EQ(lines[0].dash->on, g * 6);
    EXPECT_FLOAT_EQ(lines[0].dash->off, g * 14);
    ASSERT_EQ(all<cmd::FillRadialGradient>(cmds).size(), 1u);

    // Half a second later the forward dashes have crawled one way and the reversed one the other.
    now_ += std::chrono::milliseconds(500);
    w.set_level(1.0f);
    const auto later = all<cmd::StrokePolyline>(paint(w));
    EXPECT_NEAR(later[0].dash->phase, g * std::fmod(0.5f * 83.333328f, 20.0f), 1e-3);
    EXPECT_NEAR(later[2].dash->phase, g * (20.0f - std::fmod(0.5f * 111.111115f, 20.0f)), 1e-3);
    EXPECT_FLOAT_EQ(later[2].width, g * 4);

    // Too small for the glow, still the waves.
    for (Rect small : {Rect{0, 0, 448, 5}, Rect{0, 0, 6, 100}}) {
        VoiceWaveform s;
        s.arrange(small);
        const auto c = paint(s);
        EXPECT_TRUE(all<cmd::FillRadialGradient>(c).empty());
        EXPECT_EQ(all<cmd::StrokePolyline>(c).size(), 3u);
    }
}

TEST_F(Visuals, ParticlesRefillToSixtyAndDieOnTime) {
    VoiceParticleStream s;
    s.arrange({16, 130, 448, 246});
    s.start();
    ASSERT_EQ(s.particles().size(), 24u);
    s.advance();
    EXPECT_EQ(s.particles().size(), 60u);
    // One particle at the end of its life: gone after the next advance, before it is painted again.
    s.particles().assign(60, Particle{0, 0, 0, 0, 9, 10, 1});
    s.particles()[0].age = 0;
    s.advance();
    EXPECT_EQ(s.particles().size(), 60u);
    int old = 0;
    for (const auto& p : s.particles())
        old += p.life == 10 ? 1 : 0;
    EXPECT_EQ(old, 1);  // only the young one survived; 59 new

    const auto cmds = paint(s);
    const auto arcs = all<cmd::StrokeArc>(cmds);
    ASSERT_EQ(arcs.size(), 2u);
    EXPECT_EQ(arcs[0].radius, 26);
    EXPECT_EQ(arcs[1].radius, 16);
    EXPECT_FLOAT_EQ(arcs[0].end_deg - arcs[0].start_deg, 252.0f);
    EXPECT_EQ(arcs[0].cx, 16 + 224);
    EXPECT_EQ(arcs[0].cy, 130 + 123);
    EXPECT_EQ(all<cmd::FillRadialGradient>(cmds).size(), 1u + 60u);  // the core glow and each particle
    s.stop();
    EXPECT_TRUE(s.particles().empty());
}

TEST_F(Visuals, CaptionsCycleFadeAndSlide) {
    VoiceProcessingCaption c;
    c.arrange({16, 376, 448, 24});
    c.start({"Encoding audio…", "Uploading to Server…", "Transcribing…"});
    auto first = paint(c);
    const auto texts = all<cmd::DrawTextEx>(first);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0].rect.y, 376 - 4);  // slides down into place
    now_ += std::chrono::milliseconds(1149);
    c.advance();
    EXPECT_EQ(c.index(), 0u);
    now_ += std::chrono::milliseconds(1);
    c.advance();
    EXPECT_EQ(c.index(), 1u);
    now_ += std::chrono::milliseconds(1150 * 2);
    c.advance();
    c.advance();
    EXPECT_EQ(c.index(), 2u);

    VoiceProcessingCaption one;
    one.arrange({16, 376, 448, 24});
    one.start({"Polishing with Server…"});
    now_ += std::chrono::seconds(5);
    one.advance();
    EXPECT_EQ(one.index(), 0u);
    const auto painted = paint(one);
    EXPECT_EQ(all<cmd::DrawTextEx>(painted).at(0).rect.y, 376);
    const auto colors = all<cmd::SetTextColor>(painted);
    ASSERT_FALSE(colors.empty());
    EXPECT_EQ(colors.back().color.value >> 24, 255u);  // full opacity
}

TEST_F(Visuals, PillClicksAndNaturalWidths) {
    VoiceModePill pill;
    pill.arrange({16, 96, 400, 24});  // wider than natural
    EXPECT_EQ(pill.left_btn_frame(), (Rect{16, 96, VoiceModePill::label_width("Original") + 24, 24}));
    EXPECT_EQ(pill.right_btn_frame().x, 16 + VoiceModePill::left_btn_w());
    EXPECT_EQ(pill.right_btn_frame().w, VoiceModePill::label_width("Polished") + 24);
    int calls = 0;
    pill.on_change = [&](bool old, bool now) {
        ++calls;
        EXPECT_FALSE(old);
        EXPECT_TRUE(now);
    };
    const Rect r = pill.right_btn_frame();
    qui::MouseEvent click{};
    click.x = r.x + 2;
    click.y = r.y + 2;
    EXPECT_EQ(pill.on_mouse_up(click), qui::EventResult::Consume);
    EXPECT_EQ(pill.on_mouse_up(click), qui::EventResult::Consume);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(pill.polished());
    click.x = 16 + 399;  // inside the frame, past both segments: nothing
    pill.on_mouse_up(click);
    EXPECT_TRUE(pill.polished());
    EXPECT_TRUE(pill.hit_test(16, 96));
    EXPECT_FALSE(pill.hit_test(16 + 400, 96));
}

}  // namespace
}  // namespace quarn::app::ui::voice_input
