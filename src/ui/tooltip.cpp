/*
 * Wraps, places and shows tooltip text in one pop-up window per owner window. TooltipState::show
 * does the layout, stores the result in a table keyed by owner and drives the installed
 * TooltipWindows; the paint callback later looks the state up in that table and records a frame
 * from it. Hiding keeps the window and its state for reuse, while closing drops both. The table is
 * thread-local, so show, paint and close must run on the same thread to see the same state.
 */
#include "ui/tooltip.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "ui/draw_context.hpp"
#include "ui/utf8.hpp"

namespace quarn::ui {

namespace {

std::shared_ptr<TooltipWindows>& windows_slot() {
    static std::shared_ptr<TooltipWindows> windows;
    return windows;
}

using Table = std::unordered_map<WindowId, std::unique_ptr<TooltipState>>;

// States are held through unique_ptr, so a pointer from find_state stays valid when the map
// rehashes; it dies only when close_for_window drops the entry.
Table& table() {
    thread_local Table t;
    return t;
}

TooltipState* find_state(WindowId owner) {
    auto& t = table();
    const auto it = t.find(owner);
    return it == t.end() ? nullptr : it->second.get();
}

// Rounds up so that a fractional width still gets a whole point: 100.2 becomes 101.
std::int32_t ceil_width(const DrawContext& ctx, std::string_view s) {
    return static_cast<std::int32_t>(std::ceil(ctx.measure_text(s).width));
}

// White space for word breaking; U+00A0 (no-break space) belongs to words.
bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

struct Token {
    std::string text;
    bool space = false;
    bool wide = false;  // a CJK or full-width character: always a token of its own
};

// Cuts a paragraph into runs of spaces, runs of other characters and single wide characters; "ab
// cd" gives "ab", two spaces, "cd". The wide test comes before the space test, so a character that
// passes both is kept as text.
std::vector<Token> tokenize(std::string_view paragraph) {
    std::vector<Token> tokens;
    for (std::size_t pos = 0; pos < paragraph.size();) {
        const std::size_t start = pos;
        const char32_t c = next_code_point(paragraph, pos);
        const std::string_view piece = paragraph.substr(start, pos - start);
        const bool wide = is_wide_cjk(c);
        const bool space = !wide && is_space(c);
        // Wide tokens are never extended: without the check on the previous token, Latin letters
        // after a CJK character would join it, as both have space == false, and the line could not
        // break between them.
        if (!wide && !tokens.empty() && !tokens.back().wide && tokens.back().space == space) {
            tokens.back().text.append(piece);
        } else {
            tokens.push_back({std::string(piece), space, wide});
        }
    }
    return tokens;
}

// Fills lines greedily. A paragraph that fits is copied untouched, leading and trailing spaces
// included, and an empty one gives an empty line, which keeps blank lines in the text. Only a
// paragraph that must be broken loses the spaces at its line edges.
void wrap_paragraph(std::string_view paragraph, const DrawContext& ctx, std::vector<std::string>& lines) {
    constexpr std::int32_t max = kTooltipMaxLineWidth;
    if (ceil_width(ctx, paragraph) <= max) {
        lines.emplace_back(paragraph);
        return;
    }
    std::string line;
    float line_w = 0.0f;
    std::optional<std::string> pending_space;
    float space_w = 0.0f;
    auto finish = [&] {
        lines.push_back(std::move(line));
        // A moved-from string has an unspecified value, so it must be cleared before the next line
        // is built in it.
        line.clear();
        line_w = 0.0f;
    };
    for (const auto& token : tokenize(paragraph)) {
        if (token.space) {
            // Spaces never start a line, and only the first run after a word counts.
            if (!line.empty() && !pending_space) {
                pending_space = token.text;
                space_w = ctx.measure_text(token.text).width;
            }
            // Skips the reset at the end of the loop, so the pending space lasts until the next
            // word decides whether it is written or dropped.
            continue;
        }
        const float word_w = ctx.measure_text(token.text).width;
        if (std::ceil(word_w) > max) {
            // Too wide for any line: break it character by character.
            bool first = true;
            for (std::size_t pos = 0; pos < token.text.size();) {
                const std::size_t start = pos;
                next_code_point(token.text, pos);
                const std::string_view ch(token.text.data() + start, pos - start);
                const float ch_w = ctx.measure_text(ch).width;
                const float lead = first && pending_space ? space_w : 0.0f;
                // An over-wide word starts in the room left on the current line. With 300 points
                // used, a space of 4 and a character of 10, the sum 314 exceeds 312: the line
                // ends, the space is dropped and the character opens the next line. The test for a
                // non-empty line lets a single character wider than the limit still be placed.
                if (!line.empty() && std::ceil(line_w + lead + ch_w) > max) {
                    finish();
                } else if (lead > 0.0f) {
                    line += *pending_space;
                    line_w += lead;
                }
                first = false;
                line.append(ch);
                line_w += ch_w;
            }
        } else if (line.empty()) {
            line = token.text;
            line_w = word_w;
        } else {
            const float with_space = pending_space ? space_w : 0.0f;
            // The space counts towards the width: 200 used, a space of 3 and a word of 109 make
            // 312 and fit, while a word of 110 moves to a new line without the space.
            if (std::ceil(line_w + with_space + word_w) > max) {
                finish();
                line = token.text;
                line_w = word_w;
            } else {
                if (pending_space) line += *pending_space;
                line += token.text;
                line_w += with_space + word_w;
            }
        }
        // The space is used up whether it was written or dropped. Left set, it would also be
        // inserted before a following CJK token that had no space in front of it.
        pending_space.reset();
    }
    if (!line.empty()) finish();
}

}  // namespace

void set_tooltip_windows(std::shared_ptr<TooltipWindows> windows) {
    windows_slot() = std::move(windows);
}

std::vector<std::string> wrap_tooltip_lines(std::string_view text, const DrawContext& ctx) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (;;) {
        const auto nl = text.find('\n', start);
        // Each newline ends a paragraph that is wrapped on its own, so "a\n\nb" gives three lines
        // and a trailing newline gives an empty last one.
        wrap_paragraph(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start),
                       ctx, lines);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    // An over-wide paragraph made only of spaces adds no line; callers still get at least one.
    if (lines.empty()) lines.emplace_back();
    return lines;
}

Size tooltip_size(const std::vector<std::string>& lines, const DrawContext& ctx) {
    std::int32_t widest = 0;
    for (const auto& line : lines)
        widest = std::max(widest, ceil_width(ctx, line));
    // Two lines with a widest of 100 give 108 × 42. The cap is needed because lines are filled by
    // summed token widths, and a whole line may measure slightly wider than that sum.
    return Size{std::min(widest, kTooltipMaxLineWidth) + 2 * kTooltipMargin,
                kTooltipLineHeight * static_cast<std::int32_t>(lines.size()) + 2 * kTooltipMargin};
}

std::pair<std::int32_t, std::int32_t> place_tooltip(std::int32_t sx, std::int32_t sy, std::int32_t anchor_w,
                                                    std::int32_t anchor_h, std::int32_t w, std::int32_t h,
                                                    Size screen) {
    // Tries below the anchor, then above, then beside it, with a gap of 2 to the anchor and 4 to
    // the screen edge. On a 600-point-high screen, an anchor at y 570 of height 20 and a tooltip
    // of height 25 would end at 617 below, past 596, so it goes above at 570 - 25 - 2 = 543.
    const bool below = sy + anchor_h + 2 + h <= screen.h - 4;
    const bool above = sy - h - 2 >= 4;
    std::int32_t y;
    if (below) {
        y = sy + anchor_h + 2;
    } else if (above) {
        y = sy - h - 2;
    } else {
        // The inner max keeps the upper bound from falling under 4, which std::clamp requires; a
        // tooltip taller than the screen is pinned at 4.
        y = std::clamp(sy + (anchor_h - h) / 2, 4, std::max(screen.h - h - 4, 4));
    }
    std::int32_t x;
    if (below || above) {
        x = std::clamp(sx + (anchor_w - w) / 2, 4, std::max(screen.w - w - 4, 4));
    } else {
        x = sx - w - 2 >= 4 ? sx - w - 2 : sx + anchor_w + 2;  // beside the anchor, left when there is room
    }
    return {x, y};
}

void paint_tooltip(const TooltipState& state, DrawContext& ctx) {
    if (state.width >= 1 && state.height >= 1) {
        // The border is a filled shape one point larger on every side, so it must be drawn before
        // the background that covers its middle.
        ctx.fill_rounded_rect({-1, -1, state.width + 2, state.height + 2}, 3, state.border);
        ctx.fill_rounded_rect({0, 0, state.width, state.height}, 2, state.background);
        ctx.set_font(std::nullopt, kTooltipFontSize, false);
        ctx.set_text_color(state.text_color);
    }
    for (std::size_t i = 0; i < state.lines.size(); ++i) {
        const std::int32_t m = ceil_width(ctx, state.lines[i]);
        // In a window 108 wide, a line of 60 starts at 24. A line wider than the text area would
        // get a smaller or negative start and is held at the margin instead.
        std::int32_t x = (state.width - m) / 2;
        if (x <= kTooltipMargin) x = kTooltipMargin;
        ctx.draw_text_centered(state.lines[i],
                               Rect{x, kTooltipMargin + kTooltipLineHeight * static_cast<std::int32_t>(i), m,
                                    kTooltipLineHeight});
    }
}

std::optional<std::vector<DrawCommand>> record_tooltip_frame(const TooltipState& state, std::int32_t width,
                                                             std::int32_t height, float scale) {
    if (width <= 0 || height <= 0) return std::nullopt;
    auto ctx = DrawContext::begin_recording(scale);
    if (!ctx) return std::nullopt;
    paint_tooltip(state, *ctx);
    return std::move(*ctx).finish_recording();
}

void TooltipState::show(WindowId owner, ComponentId component, std::string_view text, const Rect& anchor,
                        Color background, Color border, Color text_color) {
    const auto windows = windows_slot();
    if (!windows) return;
    if (!windows->window_alive(owner)) {
        tooltip::close_for_window(owner);
        return;
    }
    auto& slot = table()[owner];
    if (!slot) slot = std::make_unique<TooltipState>(owner);
    TooltipState& s = *slot;
    // The suppressed component stays suppressed on repeated calls; a request for another component
    // falls through and lifts the suppression.
    if (s.suppressed_for == component) {
        s.hide();
        return;
    }
    s.suppressed_for.reset();
    // A repeated request costs nothing while the tooltip is up. Anchor and colours are not
    // compared, so a change in those alone does not refresh it.
    if (s.shown_for == component && s.text == text && s.window && windows->is_shown(*s.window)) return;
    // The pop-up may have been closed elsewhere; forgetting its id makes the next step create a
    // new one.
    if (s.window && !windows->window_alive(*s.window)) s.window.reset();
    if (!s.window) {
        // The paint callback finds the state through the table: it may be gone by paint time.
        s.window =
            windows->create_tooltip_window(owner, [owner](std::int32_t w, std::int32_t h, float scale) {
                const TooltipState* state = find_state(owner);
                return state ? record_tooltip_frame(*state, w, h, scale) : std::nullopt;
            });
        if (!s.window) {
            // A missing tooltip is not worth ending the application for.
            spdlog::error("[tooltip] failed to create tooltip window for owner {}.", debug_string(owner));
            return;
        }
    }
    auto measure = DrawContext::new_measuring();
    // Must be the font that paint_tooltip sets, or the wrapping and window size would not match
    // the drawn text.
    measure.set_font(std::nullopt, kTooltipFontSize, false);
    auto lines = wrap_tooltip_lines(text, measure);
    const Size size = tooltip_size(lines, measure);
    const auto [sx, sy] = windows->client_to_screen(owner, anchor.x, anchor.y);
    const auto [x, y] =
        place_tooltip(sx, sy, anchor.w, anchor.h, size.w, size.h, windows->screen_size(owner));

    // The state is filled in before the window calls below, because a paint they trigger reads
    // lines, colours and size from the table.
    s.shown_for = component;
    s.text = std::string(text);
    s.lines = std::move(lines);
    s.background = background;
    s.border = border;
    s.text_color = text_color;
    s.width = size.w;
    s.height = size.h;
    windows->set_frame(*s.window, Rect{x, y, size.w, size.h});
    windows->show(*s.window);
    windows->redraw(*s.window);
}

void TooltipState::hide() {
    // Cleared even when no window exists or no window layer is installed. The text, lines and
    // window stay for the next show.
    shown_for.reset();
    const auto windows = windows_slot();
    if (windows && window && windows->is_shown(*window)) windows->hide(*window);
}

namespace tooltip {

void pointer_left(WindowId owner) {
    if (TooltipState* s = find_state(owner)) {
        s->hide();
        s->suppressed_for.reset();
    }
}

void suppress_for_window(WindowId owner) {
    if (TooltipState* s = find_state(owner)) {
        // Must be copied before hide() clears shown_for. If nothing is shown, this leaves no
        // suppression.
        s->suppressed_for = s->shown_for;
        s->hide();
    }
}

void close_for_window(WindowId owner) {
    auto& t = table();
    const auto it = t.find(owner);
    if (it == t.end()) return;
    std::unique_ptr<TooltipState> state = std::move(it->second);
    // The entry leaves the table before the window is closed, so a paint callback or nested call
    // during the close finds no state; the local unique_ptr keeps the object alive until the end.
    t.erase(it);
    spdlog::info("TooltipState::close owner={}", debug_string(owner));
    const auto windows = windows_slot();
    if (state->window && windows) windows->close(*state->window);
    state->shown_for.reset();
    state->lines.clear();
    state->text.clear();
}

void hide_for_window(WindowId owner) {
    if (TooltipState* s = find_state(owner)) s->hide();
}

const TooltipState* state_for(WindowId owner) {
    return find_state(owner);
}

}  // namespace tooltip

}  // namespace quarn::ui
