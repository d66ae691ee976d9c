/*
 * Breaks a message into lines of whole words, measured in the context's font. Each paragraph is
 * first cut into views of its words, which are then placed greedily: a word joins the current line
 * if it fits, else it opens the next one. Widths are rounded up before they are compared with
 * max_width.
 */
#include "app/widgets/text/word_lines.hpp"

#include <cmath>

#include "app/widgets/text/text_wrap.hpp"
#include "ui/utf8.hpp"

namespace quarn::app::widgets {

namespace {

float width_of(const ui::DrawContext& ctx, std::string_view s) {
    return std::ceil(ctx.measure_text(s).width);
}

}  // namespace

std::vector<std::string> wrap_words_to_lines(const ui::DrawContext& ctx, std::string_view text,
                                             float max_width) {
    std::vector<std::string> lines;
    if (text.empty()) {
        lines.emplace_back();
        return lines;
    }
    const float space = width_of(ctx, " ");
    std::size_t start = 0;
    for (;;) {
        const std::size_t nl = text.find('\n', start);
        const std::string_view paragraph =
            text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        // Words: runs between white space; U+00A0 belongs to words.
        std::vector<std::string_view> words;
        for (std::size_t pos = 0, word_start = std::string_view::npos; pos <= paragraph.size();) {
            const std::size_t here = pos;
            const char32_t c = pos < paragraph.size() ? ui::next_code_point(paragraph, pos) : U' ';
            // A blank is fed in at the end without moving pos, so a last word with nothing after
            // it is still stored; this step then ends the loop.
            if (pos == here) ++pos;  // the end sentinel
            const bool blank = c != 0xA0 && is_wrap_space(c);
            if (blank) {
                if (word_start != std::string_view::npos)
                    words.push_back(paragraph.substr(word_start, here - word_start));
                word_start = std::string_view::npos;
            } else if (word_start == std::string_view::npos) {
                word_start = here;
            }
        }
        std::string line;
        float line_w = 0.0f;
        auto emit = [&] {
            lines.push_back(std::move(line));
            line.clear();
            line_w = 0.0f;
        };
        for (std::string_view word : words) {
            const float w = width_of(ctx, word);
            // One character wider than max_width cannot be split and takes a line of its own.
            const bool long_word = w > max_width && ui::decode_utf8(word).size() > 1;
            if (long_word) {
                if (!line.empty()) emit();
                for (std::size_t pos = 0; pos < word.size();) {
                    const std::size_t here = pos;
                    ui::next_code_point(word, pos);
                    const std::string_view ch = word.substr(here, pos - here);
                    const float cw = width_of(ctx, ch);
                    if (line_w != 0.0f && line_w + cw > max_width) emit();
                    line.append(ch);
                    // Measured afresh because rounded widths add up too high: ten characters of
                    // 5.2 would count as 60, not 52.
                    line_w = width_of(ctx, line);
                }
            } else if (line.empty()) {
                line = std::string(word);
                line_w = w;
            } else if (space + line_w + w <= max_width) {
                // With a space of 4 and max_width 100, a line of 60 takes a word of 36 but not one
                // of 37.
                line += ' ';
                line.append(word);
                line_w += space + w;
            } else {
                emit();
                line = std::string(word);
                line_w = w;
            }
        }
        // A blank paragraph still gives an empty line, so "a\n" yields two lines.
        if (!line.empty() || words.empty()) emit();
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return lines;
}

}  // namespace quarn::app::widgets
