/*
 * Keeps one process-wide text measurer behind a mutex and supplies a deterministic fixed-advance
 * one. Callers get a non-null measurer in any case, because an empty slot is answered with a
 * shared one that returns zeros.
 */
#include "ui/text_measurer.hpp"

#include <mutex>

#include "ui/utf8.hpp"

namespace quarn::ui {

namespace {

class ZeroTextMeasurer final : public TextMeasurer {
public:
    TextMetrics measure(std::string_view, const FontSpec&) override { return {}; }
};

struct MeasurerSlot {
    std::mutex mutex;
    std::shared_ptr<TextMeasurer> measurer;
};

MeasurerSlot& slot() {
    static MeasurerSlot s;
    return s;
}

std::shared_ptr<TextMeasurer> zero_measurer() {
    static const auto zero = std::make_shared<ZeroTextMeasurer>();
    return zero;
}

}  // namespace

void set_text_measurer(std::shared_ptr<TextMeasurer> measurer) {
    auto& s = slot();
    std::lock_guard lock(s.mutex);
    s.measurer = std::move(measurer);
}

std::shared_ptr<TextMeasurer> text_measurer() {
    auto& s = slot();
    std::lock_guard lock(s.mutex);
    // The pointer is copied under the lock, so a caller keeps its measurer alive even if another
    // thread installs a new one meanwhile.
    return s.measurer ? s.measurer : zero_measurer();
}

TextMetrics FixedAdvanceTextMeasurer::measure(std::string_view text, const FontSpec& font) {
    if (text.empty()) return {};
    float width = 0.0f;
    const float narrow = narrow_em_ * font.size * (font.bold ? 1.1f : 1.0f);
    for (std::size_t pos = 0; pos < text.size();) {
        const char32_t c = next_code_point(text, pos);
        // With narrow_em 0.5 and size 12, "a" adds 6 and a CJK character 12; bold makes that 6.6
        // and 13.2.
        width += is_wide_cjk(c) ? 2.0f * narrow : narrow;
    }
    return TextMetrics{width, 1.25f * font.size, 0.25f * font.size};
}

}  // namespace quarn::ui
