#pragma once
// The AI search view that replaces the find-in-files view: a question field and a microphone button,
// then animated listening and thinking stages. Its question flow runs locally: nothing is sent, no
// audio is recorded and no answer arrives, so the thinking stage lasts until the user goes back.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/ui/ai_search/ai_hero_button.hpp"
#include "app/ui/ai_search/ai_results_view.hpp"
#include "app/ui/ai_search/ai_search_header.hpp"
#include "app/ui/ai_search/ai_spinner.hpp"
#include "app/ui/ai_search/ai_types.hpp"
#include "app/ui/ai_search/ai_waveform.hpp"
#include "app/ui/ticking.hpp"
#include "app/widgets/text_input/text_input.hpp"

namespace quarn::app::ui::search {

class AiSearchPanel : public UIComponent, public Ticking {
public:
    AiSearchPanel();
    ~AiSearchPanel() override;

    AiPhase phase() const { return phase_; }
    void set_phase(AiPhase phase);
    const std::string& question() const { return question_; }
    void set_on_back(std::function<void()> fn) { on_back_ = std::move(fn); }
    // Question cleared (the sample question when blank), then thinking.
    void run_search();
    // What entering the view from the search panel does: idle and empty.
    void reset();
    // The back button's flow.
    void go_back();
    // Listening and thinking animate: the view asks for a frame every kFramePeriod.
    bool animating() const { return phase_ == AiPhase::Listening || phase_ == AiPhase::Thinking; }
    static constexpr std::chrono::milliseconds kFramePeriod{16};
    std::optional<TimePoint> tick(TimePoint now) override;

    widgets::TextInput& question_input() { return question_input_; }
    AiSearchHeader& header() { return header_; }
    AiHeroButton& hero() { return hero_; }
    AiResultsView& results() { return results_; }
    AiSpinner& spinner() { return spinner_; }
    AiWaveform& waveform() { return waveform_; }
    Rect stage_frame() const;
    void layout_stage();

    void register_children() override;
    Size measure(const Constraints& c) override { return c.clamp(c.max_w, c.max_h); }
    void arrange(const Rect& rect) override;
    void paint(DrawContext& ctx) override;
    EventResult on_mouse_down(const MouseEvent& e) override;
    EventResult on_mouse_up(const MouseEvent& e) override;
    EventResult on_mouse_move(const MouseEvent& e) override;
    void on_mouse_leave() override;
    EventResult on_mouse_wheel(const WheelEvent& e) override;

private:
    // Draws a centred caption line; returns the y under it.
    std::int32_t draw_centered_caption(DrawContext& ctx, std::string_view text, std::int32_t y,
                                       std::int32_t width, Color color, bool bold, std::int32_t center_x);

    widgets::TextInput question_input_;
    std::string question_;
    std::vector<std::string> answers_;
    std::chrono::steady_clock::time_point listening_since_{};
    std::chrono::steady_clock::time_point thinking_since_{};
    AiSearchHeader header_;
    AiHeroButton hero_;
    AiWaveform waveform_;
    AiSpinner spinner_;
    AiResultsView results_;
    std::function<void()> on_back_;
    AiPhase phase_ = AiPhase::Idle;
};

}  // namespace quarn::app::ui::search
