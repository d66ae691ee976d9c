#include "ui/platform/bidi.hpp"

#include <fribidi/fribidi.h>

#include <algorithm>

namespace quarn::ui::platform {

bool has_rtl(std::u32string_view text) {
    for (char32_t c : text) {
        if (c < 0x0590) continue;
        // Hebrew, Arabic, Syriac, Thaana, NKo, Samaritan, Mandaic and Arabic extensions; their
        // presentation forms; the right-to-left mark and the embeddings, overrides and isolates that
        // open right-to-left text; the historic right-to-left blocks of the supplementary planes.
        if ((c >= 0x0590 && c <= 0x08FF) || (c >= 0xFB1D && c <= 0xFDFF) || (c >= 0xFE70 && c <= 0xFEFF) ||
            c == 0x200F || c == 0x202B || c == 0x202E || c == 0x2067 || c == 0x061C ||
            (c >= 0x10800 && c <= 0x10FFF) || (c >= 0x1E800 && c <= 0x1EFFF))
            return true;
    }
    return false;
}

std::vector<BidiRun> visual_runs(std::u32string_view text) {
    const std::size_t n = text.size();
    if (n == 0) return {};
    if (!has_rtl(text)) return {{0, n, 0}};

    const auto* chars = reinterpret_cast<const FriBidiChar*>(text.data());
    const auto len = static_cast<FriBidiStrIndex>(n);
    std::vector<FriBidiCharType> types(n);
    std::vector<FriBidiBracketType> brackets(n);
    std::vector<FriBidiLevel> levels(n);
    fribidi_get_bidi_types(chars, len, types.data());
    fribidi_get_bracket_types(chars, len, types.data(), brackets.data());
    FriBidiParType direction = FRIBIDI_PAR_ON;  // from the first strong character
    if (fribidi_get_par_embedding_levels_ex(types.data(), brackets.data(), len, &direction, levels.data()) ==
        0)
        return {{0, n, 0}};

    // Logical runs of one level, then rule L2: from the highest level down to the lowest odd one,
    // reverse every sequence of runs at that level or above.
    std::vector<BidiRun> runs;
    for (std::size_t i = 0; i < n;) {
        std::size_t end = i + 1;
        while (end < n && levels[end] == levels[i])
            ++end;
        runs.push_back({i, end, static_cast<std::uint8_t>(levels[i])});
        i = end;
    }
    std::uint8_t highest = 0, lowest_odd = 0xFF;
    for (const auto& run : runs) {
        highest = std::max(highest, run.level);
        if (run.rtl()) lowest_odd = std::min(lowest_odd, run.level);
    }
    for (int level = highest; level >= lowest_odd && level > 0; --level) {
        for (auto it = runs.begin(); it != runs.end();) {
            if (it->level < level) {
                ++it;
                continue;
            }
            auto end = std::find_if(it, runs.end(), [&](const BidiRun& run) { return run.level < level; });
            std::reverse(it, end);
            it = end;
        }
    }
    return runs;
}

}  // namespace quarn::ui::platform
