/*
 * Turns a text style into font faces, shaped glyph positions and coverage bitmaps, using
 * fontconfig to find files, HarfBuzz to shape and FreeType to load and draw. A request passes from
 * the shaper's primary face lookup through resolve_font to match, and characters the primary face
 * lacks go through a second, per-character fontconfig search. Shaping returns glyphs that point at
 * cached faces, and rasterize later draws them from those same faces, so glyph and face must stay
 * paired. Each thread has its own shaper with its own FreeType library and caches, while the face
 * id counter and the fontconfig start-up are shared between threads. Lookups are cached together
 * with their failures, so a missing font is not searched for again on every run of text.
 */
#include "ui/platform/fonts.hpp"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_SYNTHESIS_H
#include <harfbuzz/hb-ft.h>
#include <harfbuzz/hb.h>
#include <utf8proc.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_set>

#include "ui/draw_context.hpp"
#include "ui/platform/bidi.hpp"

namespace quarn::ui::platform {

using quarn::ui::ui_font;

namespace {

// Folds only ASCII A-Z, independent of locale. Bytes of non-ASCII family names must be identical
// to count as equal.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// Both users of fontconfig, match() and fallback_for(), call this first. call_once makes other
// threads wait until the first FcInit has finished.
void fc_init_once() {
    static std::once_flag once;
    std::call_once(once, [] { FcInit(); });
}

// Copies what is needed out of the pattern, whose strings stay owned by fontconfig, so the result
// outlives FcPatternDestroy. A pattern without a file name gives no result, while the other
// properties are optional.
std::optional<FontFile> file_from_pattern(FcPattern* p) {
    FcChar8* file = nullptr;
    if (FcPatternGetString(p, FC_FILE, 0, &file) != FcResultMatch || file == nullptr) return std::nullopt;
    FontFile f;
    f.path = reinterpret_cast<const char*>(file);
    int index = 0;
    if (FcPatternGetInteger(p, FC_INDEX, 0, &index) == FcResultMatch) f.index = index;
    FcChar8* fam = nullptr;
    if (FcPatternGetString(p, FC_FAMILY, 0, &fam) == FcResultMatch && fam)
        f.family = reinterpret_cast<const char*>(fam);
    int weight = FC_WEIGHT_REGULAR;
    // Demibold and heavier count as bold; a medium face does not.
    if (FcPatternGetInteger(p, FC_WEIGHT, 0, &weight) == FcResultMatch) f.bold = weight >= FC_WEIGHT_DEMIBOLD;
    int slant = FC_SLANT_ROMAN;
    // Oblique faces count as italic too, since anything other than roman passes.
    if (FcPatternGetInteger(p, FC_SLANT, 0, &slant) == FcResultMatch) f.italic = slant != FC_SLANT_ROMAN;
    // fontconfig's synthetic rules mark an upright face italic and hand a shear matrix along: that face
    // is not slanted itself.
    FcMatrix* matrix = nullptr;
    if (FcPatternGetMatrix(p, FC_MATRIX, 0, &matrix) == FcResultMatch && matrix && matrix->xy != 0)
        f.italic = false;
    return f;
}

// The faces the setup installs, standing in for the platform's own fonts. They come before the generic
// names, which follow whatever other fonts the machine has (another package can change every text).
constexpr std::string_view kMonoStandIn = "DejaVu Sans Mono";
constexpr std::string_view kSansStandIn = "DejaVu Sans";
// Generic fontconfig names used after every named candidate failed: the machine always has one.
constexpr std::string_view kMonoFallback = "monospace";
constexpr std::string_view kSansFallback = "sans-serif";

// Fontconfig answers nearly every request with some font, so a missing family shows only in the
// name of the font it returns. With exact_family the result is dropped unless one of its names
// equals the request; without it, whatever was found is accepted. The slant is only a wish here,
// which resolve_font() checks afterwards.
std::optional<FontFile> match(std::string_view family, bool bold, bool exact_family, bool italic = false) {
    fc_init_once();
    FcPattern* pat = FcPatternCreate();
    std::string fam(family);
    FcPatternAddString(pat, FC_FAMILY, reinterpret_cast<const FcChar8*>(fam.c_str()));
    FcPatternAddInteger(pat, FC_WEIGHT, bold ? FC_WEIGHT_BOLD : FC_WEIGHT_REGULAR);
    if (italic) FcPatternAddInteger(pat, FC_SLANT, FC_SLANT_ITALIC);
    FcPatternAddBool(pat, FC_SCALABLE, FcTrue);
    // FcFontMatch expects a pattern that has been through both substitutions, so these two calls
    // must precede it.
    FcConfigSubstitute(nullptr, pat, FcMatchPattern);
    FcDefaultSubstitute(pat);
    FcResult res = FcResultNoMatch;
    FcPattern* found = FcFontMatch(nullptr, pat, &res);
    FcPatternDestroy(pat);
    if (!found) return std::nullopt;
    std::optional<FontFile> out;
    bool family_ok = !exact_family;
    std::string matched;
    if (exact_family) {
        FcChar8* f = nullptr;
        // A font can carry several family names, for example one per language, so each is tried
        // until one equals the request.
        for (int i = 0; !family_ok && FcPatternGetString(found, FC_FAMILY, i, &f) == FcResultMatch; ++i) {
            if (iequals(reinterpret_cast<const char*>(f), family)) {
                family_ok = true;
                matched = reinterpret_cast<const char*>(f);
            }
        }
    }
    if (family_ok) {
        out = file_from_pattern(found);
        // The name that matched, as the font spells it: fontconfig may list it after another.
        if (out && exact_family) out->family = matched;
        // A bold try only counts when the font really is bold, as a "-Bold" face name would.
        if (out && exact_family && bold && !out->bold) out.reset();
    }
    // The found pattern belongs to this function. It is released only after file_from_pattern()
    // and the name loop have copied their strings.
    FcPatternDestroy(found);
    return out;
}

// Atomic because shapers on different threads create faces at the same time. The first id handed
// out is 1, and a face that fails to open uses one up as well.
std::atomic<std::uint32_t> g_next_face_id{1};

}  // namespace

// Lists names in order of preference, with the bold name directly before the plain one. For family
// "X" in bold the list starts X-Bold, X, Menlo-Bold, Menlo, so a regular face of the wanted family
// beats a bold face of a later one. Without a family the interface font leads.
std::vector<std::string> font_candidates(std::optional<std::string_view> family, bool bold) {
    std::vector<std::string> names;
    if (family) {
        names = {std::string(*family), "Menlo", "SF Mono", "Monaco", "Courier New", "Helvetica"};
    } else {
        names = {std::string(ui_font()), "Helvetica"};
    }
    std::vector<std::string> tries;
    for (auto& n : names) {
        if (bold) tries.push_back(n + "-Bold");
        tries.push_back(n);
    }
    return tries;
}

namespace {

std::optional<FontFile> resolve_upright(std::optional<std::string_view> family, bool bold) {
    for (const auto& name : font_candidates(family, bold)) {
        if (auto file = find_font_file(name)) return file;
    }
    const std::string stand_in(family ? kMonoStandIn : kSansStandIn);
    if (bold) {
        if (auto file = find_font_file(stand_in + "-Bold")) return file;
    }
    if (auto file = find_font_file(stand_in)) return file;
    // None of the named candidates is installed here: take fontconfig's generic face.
    return match(family ? kMonoFallback : kSansFallback, bold, false);
}

}  // namespace

// Starts from the upright face and looks for its slanted sibling. The sibling counts only if it is
// really italic, has the same boldness and is a different face, meaning another path or another
// index within one collection file. Otherwise the upright face is returned marked oblique, and
// rasterize() slants its outlines.
std::optional<FontFile> resolve_font(std::optional<std::string_view> family, bool bold, bool italic) {
    auto upright = resolve_upright(family, bold);
    if (!italic || !upright) return upright;
    // The slanted face of the very family chosen for upright text, so that both styles share metrics.
    auto slanted = match(upright->family, bold, true, true);
    if (slanted && slanted->italic && slanted->bold == upright->bold &&
        (slanted->path != upright->path || slanted->index != upright->index))
        return slanted;
    upright->oblique = true;
    return upright;
}

// Resolves the regular upright face and returns its family as the font spells it, which can differ
// from the name asked for when a fallback was taken. Empty when no font was found.
std::string drawn_family(std::optional<std::string_view> family) {
    auto file = resolve_font(family, false);
    return file ? file->family : std::string();
}

// Splits a trailing "-Bold" into a weight request: "DejaVu Sans-Bold" looks up the family "DejaVu
// Sans" in bold. The suffix is case-sensitive, and a name consisting of nothing else is taken as a
// family. Other style suffixes remain part of the family name.
std::optional<FontFile> find_font_file(std::string_view name) {
    constexpr std::string_view suffix = "-Bold";
    if (name.size() > suffix.size() && name.substr(name.size() - suffix.size()) == suffix) {
        return match(name.substr(0, name.size() - suffix.size()), true, true);
    }
    return match(name, false, true);
}

// Uses the calling thread's shaper, so concurrent calls from different threads do not share
// FreeType faces.
quarn::ui::TextMetrics FreeTypeTextMeasurer::measure(std::string_view text, const quarn::ui::FontSpec& font) {
    auto [w, h, d] = TextShaper::for_thread().measure(text, font);
    return {w, h, d};
}

void install_text_measurer() {
    quarn::ui::set_text_measurer(std::make_shared<FreeTypeTextMeasurer>());
}

// Decodes without ever failing: a byte that starts no valid sequence becomes U+FFFD and decoding
// resumes at the next byte. The bytes 61 FF 62 give three characters. Positions in the result
// count characters, not bytes, and the glyph clusters of shape() use the same counting.
std::u32string decode_utf8(std::string_view s) {
    std::u32string out;
    // Each character takes at least one byte, so the byte count is an upper bound and the string
    // does not grow again.
    out.reserve(s.size());
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
    utf8proc_ssize_t len = static_cast<utf8proc_ssize_t>(s.size());
    while (len > 0) {
        utf8proc_int32_t c = 0;
        utf8proc_ssize_t n = utf8proc_iterate(p, len, &c);
        // A failed decode still moves on by one byte; otherwise the loop would never end.
        if (n <= 0) {
            out.push_back(U'\uFFFD');
            n = 1;
        } else {
            out.push_back(static_cast<char32_t>(c));
        }
        p += n;
        len -= n;
    }
    return out;
}

namespace {

// A bitmap glyph shrunk by `k` (0 < k < 1), each pixel the mean of the source area it covers.
GlyphBitmap scaled(const GlyphBitmap& in, float k) {
    GlyphBitmap out;
    // At least one pixel each way, so a thin glyph does not vanish. An empty glyph becomes a
    // single transparent pixel.
    out.width = std::max(1, static_cast<int>(std::lround(static_cast<float>(in.width) * k)));
    out.height = std::max(1, static_cast<int>(std::lround(static_cast<float>(in.height) * k)));
    // The offsets shrink with the bitmap, which keeps the glyph in place relative to the pen and
    // the baseline.
    out.left = static_cast<int>(std::lround(static_cast<float>(in.left) * k));
    out.top = static_cast<int>(std::lround(static_cast<float>(in.top) * k));
    out.coverage.assign(static_cast<std::size_t>(out.width) * out.height, 0);
    if (in.width == 0 || in.height == 0) return out;
    for (int y = 0; y < out.height; ++y) {
        const int y0 = y * in.height / out.height, y1 = std::max(y0 + 1, (y + 1) * in.height / out.height);
        for (int x = 0; x < out.width; ++x) {
            // The source range of each target column. From 10 columns to 4, column 0 averages
            // source columns 0-1 and column 1 averages 2-4. The max() keeps at least one source
            // pixel in the range, so the divisor below is never zero.
            const int x0 = x * in.width / out.width, x1 = std::max(x0 + 1, (x + 1) * in.width / out.width);
            unsigned sum = 0;
            for (int sy = y0; sy < y1; ++sy)
                for (int sx = x0; sx < x1; ++sx)
                    sum += in.coverage[static_cast<std::size_t>(sy) * in.width + sx];
            out.coverage[static_cast<std::size_t>(y) * out.width + x] =
                static_cast<std::uint8_t>(sum / static_cast<unsigned>((y1 - y0) * (x1 - x0)));
        }
    }
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------

FontFace::FontFace(FT_LibraryRec_* lib, const FontFile& file, float pixel_size)
    : pixel_size_(pixel_size), id_(g_next_face_id.fetch_add(1)), file_(file) {
    // On failure the constructor returns before face_ is set, and face_for() then stores a null
    // pointer in place of the face.
    FT_Face face = nullptr;
    if (FT_New_Face(lib, file.path.c_str(), file.index, &face) != 0) return;
    if (FT_IS_SCALABLE(face)) {
        // FreeType takes sizes in 1/64 point, and at 72 dpi a point is a pixel: 13.5 pixels become
        // 864.
        FT_Set_Char_Size(face, 0, static_cast<FT_F26Dot6>(std::lround(pixel_size * 64.0f)), 72, 72);
    } else if (face->num_fixed_sizes > 0) {
        // The smallest strike at least as large as the text, else the largest; its bitmaps are scaled
        // down to the text's size so that a glyph stays inside its cells.
        int best = 0;
        const auto extent = [&](int i) {
            return static_cast<float>(
                std::max(face->available_sizes[i].height, face->available_sizes[i].width));
        };
        // With strikes of 20, 32 and 64 and text of 24 pixels, 20 is replaced by 32 because it is
        // too small, and 64 loses to 32 because it is larger than needed. The scale is then 24 /
        // 32 = 0.75. For text of 100 pixels the strike of 64 is chosen and is not enlarged.
        for (int i = 1; i < face->num_fixed_sizes; ++i) {
            const bool fits = extent(i) >= pixel_size, best_fits = extent(best) >= pixel_size;
            if ((fits && (!best_fits || extent(i) < extent(best))) ||
                (!fits && !best_fits && extent(i) > extent(best)))
                best = i;
        }
        FT_Select_Size(face, best);
        if (extent(best) > pixel_size && pixel_size > 0) bitmap_scale_ = pixel_size / extent(best);
    }
    // Must be set before load_flags() is called below, which reads face_ to decide on colour
    // loading.
    face_ = face;
    // The HarfBuzz font takes its scale from the face's current size, so the size has to be
    // selected first. It also holds its own reference to the face, which is why the destructor
    // releases both.
    hb_ = hb_ft_font_create_referenced(face);
    // rasterize() loads glyphs with the same flags, so the advances used for shaping belong to the
    // glyphs that get drawn.
    hb_ft_font_set_load_flags(hb_, load_flags());
    ascent_ = static_cast<float>(face->size->metrics.ascender) / 64.0f * bitmap_scale_;
    // FreeType gives the descender as negative below the baseline; it is stored as a positive
    // distance, so -192 becomes 3 pixels at scale 1.
    descent_ = -static_cast<float>(face->size->metrics.descender) / 64.0f * bitmap_scale_;
}

int FontFace::load_flags() const {
    // Colour bitmaps load only when asked for; without the flag such a face has no glyph to draw.
    return FT_LOAD_DEFAULT | FT_LOAD_TARGET_LIGHT | (face_ && FT_HAS_COLOR(face_) ? FT_LOAD_COLOR : 0);
}

FontFace::~FontFace() {
    if (hb_) hb_font_destroy(hb_);
    if (face_) FT_Done_Face(face_);
}

// Index 0 is the missing-glyph slot, so it means the face does not cover the character.
bool FontFace::has_char(char32_t c) const {
    return face_ && FT_Get_Char_Index(face_, c) != 0;
}

TextShaper::TextShaper() {
    FT_Init_FreeType(&lib_);
}

TextShaper::~TextShaper() {
    // Faces must be released before their library: FT_Done_FreeType destroys whatever faces
    // remain, and their own destructors would then release them a second time.
    faces_.clear();
    if (lib_) FT_Done_FreeType(lib_);
}

// FreeType faces must not be used by two threads at once, hence one shaper per thread. The
// FontFace pointers it hands out belong to that thread and become invalid when it ends.
TextShaper& TextShaper::for_thread() {
    thread_local TextShaper shaper;
    return shaper;
}

// Opens each combination of file, index and size once. An oblique request gets its own entry
// because rasterize() reads the flag from the face. A face that could not be opened is kept as
// null, so later calls return null without touching the file. The map owns the faces, and returned
// pointers stay valid as it grows.
FontFace* TextShaper::face_for(const FontFile& file, float pixel_size) {
    std::string key = file.path + '|' + std::to_string(file.index) + '|' + std::to_string(pixel_size);
    if (file.oblique) key.append("|o");
    auto it = faces_.find(key);
    if (it == faces_.end()) {
        auto face = std::make_unique<FontFace>(lib_, file, pixel_size);
        if (!face->ok()) face.reset();
        it = faces_.emplace(key, std::move(face)).first;
    }
    return it->second.get();
}

FontFace* TextShaper::primary(const TextStyle& style, float scale) {
    // Written as a negated comparison so that NaN is refused along with zero and negative sizes.
    if (!lib_ || !(style.size > 0) || !std::isfinite(style.size)) return nullptr;
    // The interface font is keyed by its current name, marked so it never equals a family name.
    key_.clear();
    if (style.family) {
        key_.assign(*style.family);
    } else {
        key_.push_back('\x01');
        key_.append(ui_font());
    }
    // Text is measured run after run in a few styles: their recent answers are taken again without
    // looking the file and the face up.
    for (const RecentFace& r : recent_)
        if (r.face && r.key == key_ && r.bold == style.bold && r.italic == style.italic &&
            r.size == style.size && r.scale == scale)
            return r.face;
    // Reads key_, which therefore has to be filled in before this call.
    FontFace* face = primary_for_key(style, scale);
    // The slots are reused in turn, the oldest first. A null face is stored too but never matches
    // above, so such a style goes through the file cache again.
    RecentFace& r = recent_[next_recent_];
    next_recent_ = (next_recent_ + 1) % recent_.size();
    r = RecentFace{key_, style.size, scale, style.bold, style.italic, face};
    return face;
}

// The chosen file does not depend on size or scale, so one entry such as "Menlo|bi" serves every
// size, and only the face is looked up per size. A style for which no font was found is cached as
// empty.
FontFace* TextShaper::primary_for_key(const TextStyle& style, float scale) {
    std::string key = key_;
    key.append(style.bold ? "|b" : "|r");
    if (style.italic) key.push_back('i');
    auto it = primary_files_.find(key);
    if (it == primary_files_.end()) {
        it = primary_files_.emplace(key, resolve_font(style.family, style.bold, style.italic)).first;
    }
    if (!it->second) return nullptr;
    // A zero, negative or non-finite scale counts as 1, so the face size stays usable.
    float scale_ok = (scale > 0 && std::isfinite(scale)) ? scale : 1.0f;
    return face_for(*it->second, style.size * scale_ok);
}

// Finds a face for a character the primary one lacks. Returns the primary face when no font covers
// the character or the font found cannot be opened, so the caller always gets a face to shape
// with.
FontFace* TextShaper::fallback_for(char32_t c, FontFace* primary, const TextStyle& style, float pixel_size) {
    std::uint64_t key =
        (static_cast<std::uint64_t>(c) << 2) | (style.italic ? 2u : 0u) | (style.bold ? 1u : 0u);
    auto it = fallback_files_.find(key);
    if (it == fallback_files_.end()) {
        fc_init_once();
        std::optional<FontFile> file;
        FcPattern* pat = FcPatternCreate();
        FcCharSet* cs = FcCharSetCreate();
        FcCharSetAddChar(cs, c);
        FcPatternAddCharSet(pat, FC_CHARSET, cs);
        std::string fam = style.family ? std::string(kMonoFallback) : std::string(kSansFallback);
        FcPatternAddString(pat, FC_FAMILY, reinterpret_cast<const FcChar8*>(fam.c_str()));
        FcPatternAddInteger(pat, FC_WEIGHT, style.bold ? FC_WEIGHT_BOLD : FC_WEIGHT_REGULAR);
        if (style.italic) FcPatternAddInteger(pat, FC_SLANT, FC_SLANT_ITALIC);
        FcPatternAddBool(pat, FC_SCALABLE, FcTrue);
        FcConfigSubstitute(nullptr, pat, FcMatchPattern);
        FcDefaultSubstitute(pat);
        FcResult res = FcResultNoMatch;
        // The sorted list is ordered by closeness to the request, which does not guarantee that
        // its first font has the character. The loop therefore checks each font's own character
        // set and takes the first one that covers it and names a file.
        FcFontSet* set = FcFontSort(nullptr, pat, FcFalse, nullptr, &res);
        if (set) {
            for (int i = 0; i < set->nfont && !file; ++i) {
                FcCharSet* fcs = nullptr;
                if (FcPatternGetCharSet(set->fonts[i], FC_CHARSET, 0, &fcs) == FcResultMatch && fcs &&
                    FcCharSetHasChar(fcs, c)) {
                    file = file_from_pattern(set->fonts[i]);
                }
            }
            FcFontSetDestroy(set);
        }
        FcCharSetDestroy(cs);
        FcPatternDestroy(pat);
        // An upright fallback in italic text is slanted when drawn, like a primary family without
        // an italic face.
        if (file && style.italic && !file->italic) file->oblique = true;
        it = fallback_files_.emplace(key, file).first;
    }
    if (!it->second) return primary;
    FontFace* f = face_for(*it->second, pixel_size);
    return f ? f : primary;
}

// Decodes the text, assigns a face to each character, splits every direction run where the face
// changes and shapes the pieces from left to right along one pen. Empty text or a missing primary
// face gives an empty line. The clusters of the glyphs are indices into the decoded characters.
ShapedLine TextShaper::shape(std::string_view utf8, const TextStyle& style, float scale, bool ligatures) {
    ShapedLine line;
    FontFace* prim = primary(style, scale);
    if (!prim || utf8.empty()) return line;
    std::u32string text = decode_utf8(utf8);
    line.char_count = text.size();

    // Font of each character: the primary when it has the glyph; combining marks and joiners stay
    // with the character before them so that clusters are shaped in one font.
    std::vector<FontFace*> font_of(text.size(), prim);
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
        // U+200D is the zero-width joiner and U+FE00 to U+FE0F are the variation selectors. An "e"
        // followed by U+0301 thus stays in one face even if another face has to supply both. At
        // the start of the text there is nothing to join, so the character is looked up on its
        // own.
        bool joins = cat == UTF8PROC_CATEGORY_MN || cat == UTF8PROC_CATEGORY_ME || c == 0x200D ||
                     (c >= 0xFE00 && c <= 0xFE0F);
        if (i > 0 && joins) {
            font_of[i] = font_of[i - 1];
        } else if (c < 0x20 || prim->has_char(c)) {
            font_of[i] = prim;
        } else {
            font_of[i] = fallback_for(c, prim, style, prim->pixel_size());
        }
    }

    hb_feature_t features[2];
    unsigned nfeatures = 0;
    // Turns off standard and contextual ligatures; the font's other default features still apply.
    if (!ligatures) {
        hb_feature_from_string("liga=0", -1, &features[nfeatures++]);
        hb_feature_from_string("clig=0", -1, &features[nfeatures++]);
    }

    float pen = 0;
    float ascent = 0, descent = 0;
    hb_buffer_t* buf = hb_buffer_create();
    // One shaping call per stretch of one font within one direction run; the runs come in visual order,
    // and the font stretches of a right-to-left run are laid out last to first.
    const auto shape_part = [&](std::size_t start, std::size_t end, bool rtl) {
        FontFace* face = font_of[start];
        ascent = std::max(ascent, face->ascent());
        descent = std::max(descent, face->descent());

        hb_buffer_clear_contents(buf);
        // The whole text is passed with only a part of it selected. HarfBuzz then sees the
        // neighbouring characters, which matters for scripts whose letters join, and numbers
        // clusters from the start of the text rather than of the part.
        hb_buffer_add_utf32(buf, reinterpret_cast<const std::uint32_t*>(text.data()),
                            static_cast<int>(text.size()), static_cast<unsigned>(start),
                            static_cast<int>(end - start));
        // Clearing the buffer also resets its direction, so it is set for every part. The guess
        // that follows fills in only what is unset, here script and language, and keeps this
        // direction.
        hb_buffer_set_direction(buf, rtl ? HB_DIRECTION_RTL : HB_DIRECTION_LTR);
        hb_buffer_guess_segment_properties(buf);
        hb_shape(face->hb(), buf, nfeatures ? features : nullptr, nfeatures);
        unsigned n = 0;
        hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buf, &n);
        hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(buf, &n);
        for (unsigned g = 0; g < n; ++g) {
            ShapedGlyph sg;
            sg.face = face;
            sg.glyph = info[g].codepoint;
            sg.cluster = info[g].cluster;
            // Positions come in 1/64 pixel at the strike's size. An advance of 640 is 10 pixels,
            // or 7.5 with a strike scaled by 0.75.
            const float k = face->bitmap_scale() / 64.0f;
            sg.x = pen + static_cast<float>(pos[g].x_offset) * k;
            // HarfBuzz measures y upwards, the shaped line downwards. Offsets move this glyph
            // only; the advance alone moves the pen.
            sg.y = -static_cast<float>(pos[g].y_offset) * k;
            pen += static_cast<float>(pos[g].x_advance) * k;
            line.glyphs.push_back(sg);
        }
    };
    std::vector<std::pair<std::size_t, std::size_t>> parts;
    for (const BidiRun& run : visual_runs(text)) {
        parts.clear();
        for (std::size_t start = run.start; start < run.end;) {
            std::size_t end = start + 1;
            while (end < run.end && font_of[end] == font_of[start])
                ++end;
            parts.emplace_back(start, end);
            start = end;
        }
        // If a right-to-left run 0-5 uses faces A A B A A, its parts are 0-2, 2-3 and 3-5, and 3-5
        // is placed first at the left. HarfBuzz already returns the glyphs inside each part in
        // visual order.
        if (run.rtl()) std::reverse(parts.begin(), parts.end());
        for (const auto& [start, end] : parts)
            shape_part(start, end, run.rtl());
    }
    hb_buffer_destroy(buf);
    // The width is the sum of the advances, not the extent of the ink. Ascent and descent are the
    // largest among the faces used, so one tall fallback face raises the whole line.
    line.width = pen;
    line.ascent = ascent;
    line.descent = descent;
    return line;
}

// Measures at scale 1 with ligatures on, and returns width, total height and descent. As empty
// text has already been handled, a character count of 0 here means that no face was found, and all
// three values are zero.
std::tuple<float, float, float> TextShaper::measure(std::string_view utf8, const TextStyle& style) {
    if (utf8.empty()) return {0.0f, 0.0f, 0.0f};
    ShapedLine line = shape(utf8, style, 1.0f, true);
    if (line.char_count == 0) return {0.0f, 0.0f, 0.0f};
    return {line.width, line.ascent + line.descent, line.descent};
}

// Draws one glyph into tightly packed 8-bit coverage. A null face or a failed load or render gives
// an empty bitmap. The pixels live in the face's single glyph slot, which the next load
// overwrites, so they are copied out before returning.
GlyphBitmap TextShaper::rasterize(FontFace* face, std::uint32_t glyph, float subpixel_x) {
    GlyphBitmap out;
    if (!face || !face->ft()) return out;
    FT_Face ft = face->ft();
    FT_Vector delta{static_cast<FT_Pos>(std::lround(subpixel_x * 64.0f)), 0};
    // The shift takes effect while the glyph is loaded, so it must be set first: 0.25 pixel is 16
    // units. It is reset below even after an error, because the face is cached and later loads
    // would inherit it.
    FT_Set_Transform(ft, nullptr, &delta);
    FT_Error err = FT_Load_Glyph(ft, glyph, face->load_flags());
    // A family without an italic face is slanted here; advances stay those of the upright face.
    if (err == 0 && face->file().oblique && ft->glyph->format == FT_GLYPH_FORMAT_OUTLINE)
        FT_GlyphSlot_Oblique(ft->glyph);
    // Embedded strikes arrive as bitmaps already; only outlines need rendering.
    if (err == 0 && ft->glyph->format != FT_GLYPH_FORMAT_BITMAP)
        err = FT_Render_Glyph(ft->glyph, FT_RENDER_MODE_NORMAL);
    FT_Set_Transform(ft, nullptr, nullptr);
    if (err != 0) return out;
    const FT_Bitmap& bm = ft->glyph->bitmap;
    const int width = static_cast<int>(bm.width), height = static_cast<int>(bm.rows);
    std::vector<std::uint8_t> coverage(static_cast<std::size_t>(width) * height, 0);
    for (int y = 0; y < height; ++y) {
        // Rows are stepped by the pitch, since they may be padded beyond the visible width.
        const unsigned char* row = bm.buffer + static_cast<std::ptrdiff_t>(y) * bm.pitch;
        for (int x = 0; x < width; ++x) {
            std::uint8_t v = 0;
            switch (bm.pixel_mode) {
                case FT_PIXEL_MODE_GRAY:
                    v = row[x];
                    break;
                case FT_PIXEL_MODE_MONO:
                    // Eight pixels per byte with the leftmost in the highest bit: pixel 10 is in
                    // byte 1 under mask 0x20.
                    v = (row[x >> 3] & (0x80 >> (x & 7))) ? 255 : 0;
                    break;
                case FT_PIXEL_MODE_BGRA: {
                    // A colour glyph drawn in the text's colour: its shape, with its darker strokes
                    // (a face's eyes and mouth) stronger than its fills. Premultiplied BGRA.
                    const unsigned char* p = row + x * 4;
                    const unsigned a = p[3];
                    // Transparent pixels keep coverage 0, and the division by alpha below is
                    // avoided.
                    if (a == 0) break;
                    const unsigned luma = (p[2] * 299u + p[1] * 587u + p[0] * 114u) / 1000u;  // of a
                    // Dividing by alpha undoes the premultiplication, so darkness does not depend
                    // on transparency. The min() stops the subtraction from wrapping below zero.
                    const unsigned dark = 255u - std::min(255u, luma * 255u / a);
                    // Coverage runs from 40% of alpha for white to all of it for black: at full
                    // opacity white gives 102, mid grey 128 gives 178 and black gives 255.
                    v = static_cast<std::uint8_t>(a * (102u + dark * 153u / 255u) / 255u);
                    break;
                }
                default:
                    v = 0;
            }
            coverage[static_cast<std::size_t>(y) * width + x] = v;
        }
    }
    out.left = ft->glyph->bitmap_left;
    out.top = ft->glyph->bitmap_top;
    out.width = width;
    out.height = height;
    out.coverage = std::move(coverage);
    // Applies the same factor that shape() used for the advances, so an oversized strike fits the
    // space laid out for it.
    if (face->bitmap_scale() < 1.0f) out = scaled(out, face->bitmap_scale());
    return out;
}

}  // namespace quarn::ui::platform
