#pragma once
// Shared helpers for views that lay out proportional text: where lines may break, the measured
// soft-wrap of the editor and diff view, a cache of label widths, and the multi-click counter.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ui/draw_context.hpp"

namespace quarn::app::widgets {

// CJK ideographs, kana, Hangul, full-width forms and their neighbours: a line may break around each.
bool is_cjk_word_break(char32_t c);
// Characters that hold a word together: "_", digits and numerals, ASCII letters, Latin letters and
// combining marks. Other scripts (Greek, Cyrillic, CJK ...) may break between any two characters.
bool is_wrap_word_char(char32_t c);
// Unicode White_Space.
bool is_wrap_space(char32_t c);
// Neither space nor word character: may start a line on its own.
bool is_single_wrap_word(char32_t c);

// Per-character widths of one font, owned by the caller for as long as the font stays the same.
using CharWidthMap = std::unordered_map<char32_t, float>;

// Byte offsets at which continuation lines of `text` start when it is wrapped to `width` pixels
// (empty for empty text or a width below 1). Tabs advance to the next multiple of `tab_size`
// columns (clamped to 1–16).
std::vector<std::size_t> calc_measured_wrap_breakpoints(std::string_view text, float width,
                                                        std::uint32_t tab_size,
                                                        const ::quarn::ui::DrawContext& ctx,
                                                        CharWidthMap& widths);

// Rounded-up widths of short labels in the interface font, per size and weight. Emptied when the
// interface font changes or when it holds 8192 entries and another is needed.
class TextWidthCache {
public:
    TextWidthCache();
    std::int32_t width(::quarn::ui::DrawContext& ctx, bool bold, std::string_view text, float font_size);
    std::size_t size() const { return map_.size(); }

    static constexpr std::size_t kMaxEntries = 8192;

private:
    struct Key {
        float size = 0.0f;
        bool bold = false;
        std::string text;
        friend bool operator==(const Key&, const Key&) = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& k) const noexcept;
    };
    std::string font_;
    std::unordered_map<Key, std::int32_t, KeyHash> map_;
};

namespace multi_click {

using Clock = std::chrono::steady_clock;

struct Click {
    Clock::time_point at;
    std::int32_t x = 0;
    std::int32_t y = 0;
};

// 1, 2, 3, 4, 1, ...: the count restarts after more than 500 ms, a move of more than 4 pixels on
// either axis, or a fourth click.
std::uint32_t next_click_streak(const std::optional<Click>& previous, std::uint32_t previous_count,
                                Clock::time_point now, std::int32_t x, std::int32_t y);

}  // namespace multi_click

}  // namespace quarn::app::widgets
