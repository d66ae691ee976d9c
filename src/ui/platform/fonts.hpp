#pragma once
// Fonts and text measurement on FreeType, HarfBuzz and fontconfig.
//
// A family name chooses a font through a fixed candidate list; characters the chosen font lacks are
// taken, one by one, from the font fontconfig names for them (CJK through the installed CJK faces).
// FreeType faces are not thread-safe, so every thread that measures or draws text has its own
// `TextShaper` (the UI thread measures, the render thread draws); both choose fonts by the same rules,
// so a text measured while painting is drawn at the same size.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "ui/text_measurer.hpp"

struct FT_LibraryRec_;
struct FT_FaceRec_;
struct hb_font_t;

namespace quarn::ui::platform {

// The names tried, in order, for a family (none = the interface font) and bold flag. A bold try of a
// name comes first as "<name>-Bold".
std::vector<std::string> font_candidates(std::optional<std::string_view> family, bool bold);

// Family (none: the interface font, ui_font()), size in points, bold flag.
using TextStyle = quarn::ui::FontSpec;

// The DrawContext's measuring service: each calling thread measures with its own shaper.
class FreeTypeTextMeasurer final : public quarn::ui::TextMeasurer {
public:
    quarn::ui::TextMetrics measure(std::string_view text, const quarn::ui::FontSpec& font) override;
};
// Makes FreeTypeTextMeasurer the process-wide measurer.
void install_text_measurer();

// A font file chosen for one name try.
struct FontFile {
    std::string path;
    int index = 0;
    std::string family;
    bool bold = false;
    bool italic = false;   // the face itself slants (italic or oblique)
    bool oblique = false;  // an upright face asked for italic: slanted when rasterised
};

// The font text of `family` (none: the interface font) is drawn in: the first installed candidate,
// else fontconfig's generic face; none only on a machine without fonts. Italic asks fontconfig for the
// slanted face of that font's family, and falls back to the upright face marked `oblique`.
std::optional<FontFile> resolve_font(std::optional<std::string_view> family, bool bold, bool italic = false);
// The family name of that font for regular text, as a settings list shows it; empty without fonts.
std::string drawn_family(std::optional<std::string_view> family);

// Resolves one candidate name ("Name" or "Name-Bold") to an installed font of that family, or none.
std::optional<FontFile> find_font_file(std::string_view name);

// One FreeType face at one pixel size, with its HarfBuzz font.
class FontFace {
public:
    FontFace(FT_LibraryRec_* lib, const FontFile& file, float pixel_size);
    ~FontFace();
    FontFace(const FontFace&) = delete;
    FontFace& operator=(const FontFace&) = delete;

    bool ok() const { return face_ != nullptr && hb_ != nullptr; }
    bool has_char(char32_t c) const;
    float ascent() const { return ascent_; }    // pixels, positive
    float descent() const { return descent_; }  // pixels, positive
    float pixel_size() const { return pixel_size_; }
    // Below 1 for a face of fixed bitmap strikes (a colour emoji font) larger than the wanted size:
    // its advances, metrics and bitmaps are scaled by this into the text's size.
    float bitmap_scale() const { return bitmap_scale_; }
    FT_FaceRec_* ft() const { return face_; }
    // FreeType's glyph load flags for this face (colour bitmaps where it has them).
    int load_flags() const;
    hb_font_t* hb() const { return hb_; }
    std::uint32_t id() const { return id_; }
    const FontFile& file() const { return file_; }

private:
    FT_FaceRec_* face_ = nullptr;
    hb_font_t* hb_ = nullptr;
    float ascent_ = 0, descent_ = 0, pixel_size_ = 0, bitmap_scale_ = 1.0f;
    std::uint32_t id_ = 0;
    FontFile file_;
};

struct ShapedGlyph {
    FontFace* face = nullptr;
    std::uint32_t glyph = 0;
    float x = 0;                // pen position of the glyph origin, in the units the line was shaped in
    float y = 0;                // baseline offset, y down
    std::uint32_t cluster = 0;  // index of the character (code point) the glyph belongs to
};

struct ShapedLine {
    std::vector<ShapedGlyph> glyphs;
    float width = 0, ascent = 0, descent = 0;
    std::size_t char_count = 0;
};

// A rasterised glyph: 8-bit coverage, `left`/`top` from the pen position (top is up from the baseline).
struct GlyphBitmap {
    int width = 0, height = 0, left = 0, top = 0;
    std::vector<std::uint8_t> coverage;
};

class TextShaper {
public:
    TextShaper();
    ~TextShaper();
    TextShaper(const TextShaper&) = delete;
    TextShaper& operator=(const TextShaper&) = delete;

    // The calling thread's shaper.
    static TextShaper& for_thread();

    // The primary font for a style at `scale` device pixels per point; null when no candidate exists.
    FontFace* primary(const TextStyle& style, float scale = 1.0f);

    // Shapes one line. Positions and metrics are in device pixels (points × scale). Characters the
    // primary font lacks come from fallback fonts. `ligatures` false switches ligatures off (terminal
    // cell runs).
    ShapedLine shape(std::string_view utf8, const TextStyle& style, float scale = 1.0f,
                     bool ligatures = true);

    // (width, ascent + descent, descent) in points; zeros for an empty text or when no font exists.
    std::tuple<float, float, float> measure(std::string_view utf8, const TextStyle& style);

    // Coverage of one glyph, its origin shifted right by `subpixel_x` pixels (0 ≤ x < 1).
    GlyphBitmap rasterize(FontFace* face, std::uint32_t glyph, float subpixel_x);

private:
    FontFace* face_for(const FontFile& file, float pixel_size);
    // primary() past its memory of recent calls; `key_` holds the family's key.
    FontFace* primary_for_key(const TextStyle& style, float scale);
    FontFace* fallback_for(char32_t c, FontFace* primary, const TextStyle& style, float pixel_size);

    FT_LibraryRec_* lib_ = nullptr;
    std::unordered_map<std::string, std::unique_ptr<FontFace>> faces_;           // path|index|px
    std::unordered_map<std::string, std::optional<FontFile>> primary_files_;     // family|style
    std::unordered_map<std::uint64_t, std::optional<FontFile>> fallback_files_;  // char|style
    struct RecentFace {
        std::string key;
        float size = 0, scale = 0;
        bool bold = false, italic = false;
        FontFace* face = nullptr;
    };
    std::string key_;
    std::array<RecentFace, 8> recent_;
    std::size_t next_recent_ = 0;
};

// Decodes UTF-8 into code points; invalid sequences become U+FFFD.
std::u32string decode_utf8(std::string_view s);

}  // namespace quarn::ui::platform
