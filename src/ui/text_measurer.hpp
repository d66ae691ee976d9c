#pragma once
// Text measurement is a platform service: the platform layer installs its font engine here, and
// every DrawContext measures through it. Tests and headless tools use FixedAdvanceTextMeasurer.

#include <cstdint>
#include <memory>
#include <string_view>

#include "ui/draw_command.hpp"

namespace quarn::ui {

// The four faces of a family. Italic is asked of the font system; a family without an italic face is
// slanted when drawn.
enum class FontStyle : std::uint8_t { Regular = 0, Bold = 1, Italic = 2, BoldItalic = 3 };

struct FontSpec {
    FontFamily family;  // none: the interface font, ui_font()
    float size = 12.0f;
    bool bold = false;
    bool italic = false;

    FontStyle style() const { return static_cast<FontStyle>((bold ? 1 : 0) | (italic ? 2 : 0)); }
    void set_style(FontStyle s) {
        bold = (static_cast<unsigned>(s) & 1u) != 0;
        italic = (static_cast<unsigned>(s) & 2u) != 0;
    }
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
// 0.25 × size. Italic measures as upright.
class FixedAdvanceTextMeasurer final : public TextMeasurer {
public:
    explicit FixedAdvanceTextMeasurer(float narrow_em = 0.5f) : narrow_em_(narrow_em) {}
    TextMetrics measure(std::string_view text, const FontSpec& font) override;

private:
    float narrow_em_;
};

}  // namespace quarn::ui
