#pragma once
// Lexical helpers shared by the diagram grammars. Positions are byte offsets into UTF-8 text and every
// advance steps over whole characters.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mermaid/model/diagram.hpp"

namespace quarn::mermaid::parser::common {

struct ShapedLabel {
    model::Lines lines;
    model::NodeShape shape = model::NodeShape::Rectangle;
    std::size_t consumed = 0;  // bytes from the starting position, leading whitespace included
};

std::string_view trim(std::string_view text);
bool is_space(char c);
// The text before the first "%%" outside double quotes.
std::string_view strip_comment(std::string_view line);
bool is_id_char(char32_t ch);
// The code point at `pos` and its length in bytes (a malformed byte counts as U+FFFD of length 1).
char32_t decode_at(std::string_view text, std::size_t pos, std::size_t& len);
std::optional<std::string> read_id(std::string_view text, std::size_t& pos);
void skip_ws(std::string_view text, std::size_t& pos);
std::optional<std::size_t> find_kw(std::string_view text);
model::Lines split_label_lines(std::string_view text);
std::optional<ShapedLabel> parse_shaped_label(std::string_view text, std::size_t pos);
std::vector<std::string_view> close_candidates(std::string_view opener);
model::NodeStyle parse_style_props(std::string_view text);
std::optional<float> duration_days(std::string_view text);
// `text` in double quotes, with quotes and backslashes escaped and control characters as escapes.
std::string debug_quote(std::string_view text);
bool iequals(std::string_view a, std::string_view b);
std::string lower_ascii(std::string_view text);

// A finite 32-bit float written in the whole text ("+" allowed); "inf", "nan" and values beyond the
// float range are not numbers, so no layout ever sees a non-finite coordinate.
std::optional<float> parse_f32(std::string_view text);
// The text without any leading or trailing double quotes.
std::string_view strip_quotes(std::string_view text);
// The first whitespace-separated word and the rest after it (untrimmed).
std::pair<std::string_view, std::string_view> split_word(std::string_view text);
// "K value": the line, lower-cased, starts with `keyword` (lower case) followed by whitespace; the value
// as written after it, trimmed.
std::optional<std::string_view> keyword_value(std::string_view line, std::string_view keyword);
// The lines of a diagram text, each trimmed and comment-stripped, empty ones left out.
std::vector<std::string_view> clean_lines(std::string_view text);
// Values with no decimals, halfway cases to even.
std::string no_decimals(float value);

}  // namespace quarn::mermaid::parser::common
