#pragma once
// Two sine waves drifting while the AI search view listens.

#include <chrono>
#include <optional>

#include "app/ui/framework.hpp"

namespace quarn::app::ui::search {

class AiWaveform : public UIComponent {
public:
    void start() { started_ = std::chrono::steady_clock::now(); }
    void stop() { started_.reset(); }
    bool running() const { return started_.has_value(); }

    Size measure(const Constraints& c) override { return c.clamp(c.max_w, 56); }
    void arrange(const Rect& rect) override { set_frame(rect); }
    void paint(DrawContext& ctx) override;

private:
    std::optional<std::chrono::steady_clock::time_point> started_;
};

}  // namespace quarn::app::ui::search
