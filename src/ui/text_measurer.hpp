#pragma once
// Text measurement is a platform service: the platform layer installs its font engine here, and
// every DrawContext measures through it. Tests and headless tools use FixedAdvanceTextMeasurer.

#include <memory>
#include <string_view>

#include "ui/draw_command.hpp"

namespace quarn::ui {

struct FontSpec {
    FontFamily family;  // none: the interface font, ui_font()
    float size = 12.0f;
    bool bold = false;
    friend bool operator==(const FontSpec&, const FontSpec&) = default;
};

// Typographic bounds of one line: height = ascent + descent.
struct TextMetrics {
    float width = 0.0f;
    float height = 0.0f;
    float descent = 0.0f;
    friend constexpr bool operator==(const TextMetrics&, const TextMetrics&) = default;
};

class TextMeasurer {
public:
    virtual ~TextMeasurer() = default;
    // Bounds of `text` set as one line in `font`; zeros for an empty text or when no font can be
    // made. Called from the UI thread and from layout workers, so implementations must be safe to
    // call from several threads at once.
    virtual TextMetrics measure(std::string_view text, const FontSpec& font) = 0;
};

// Installs the process-wide measurer (replacing an earlier one); null restores the default, which
// measures everything as zero.
void set_text_measurer(std::shared_ptr<TextMeasurer> measurer);
std::shared_ptr<TextMeasurer> text_measurer();

// Deterministic stand-in for a font engine: every character advances `narrow_em` × size points,
// CJK and full-width characters twice that; bold adds 10 %. Height is 1.25 × size with a descent of
// 0.25 × size.
class FixedAdvanceTextMeasurer final : public TextMeasurer {
public:
    explicit FixedAdvanceTextMeasurer(float narrow_em = 0.5f) : narrow_em_(narrow_em) {}
    TextMetrics measure(std::string_view text, const FontSpec& font) override;

private:
    float narrow_em_;
};

}  // namespace quarn::ui
