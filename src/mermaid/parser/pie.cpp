/*
 * Reads a pie chart line by line: a header that may carry the title, separate title lines, and
 * slices written as a label, a colon and a number. Lines of other forms are skipped, but a chart
 * left without slices is an error.
 */
#include "mermaid/parser/common.hpp"
#include "mermaid/parser/kinds.hpp"

namespace quarn::mermaid::parser::pie {

using namespace common;

Parsed<model::PieChart> parse(std::string_view text) {
    model::PieChart chart;
    bool header = false;
    for (const std::string_view line : clean_lines(text)) {
        const auto [word, rest] = split_word(line);
        // Once the header is seen, a line such as "pie : 3" falls through and can become a slice.
        if (!header && iequals(word, "pie")) {
            header = true;
            const std::string_view after = trim(rest);
            if (lower_ascii(after.substr(0, 5)) == "title")
                chart.title = split_label_lines(trim(after.substr(5)));
            continue;
        }
        if (const auto title = keyword_value(line, "title")) {
            chart.title = split_label_lines(*title);
            continue;
        }
        if (iequals(line, "title")) {
            chart.title = model::Lines{};
            continue;
        }
        // The last colon divides, so a label may hold colons itself: "a:b : 5" gives the label
        // "a:b".
        const std::size_t colon = line.rfind(':');
        if (colon == std::string_view::npos) continue;
        model::Lines label = split_label_lines(strip_quotes(trim(line.substr(0, colon))));
        const auto value = parse_f32(line.substr(colon + 1));
        if (value && !label.empty()) chart.slices.emplace_back(std::move(label), *value);
    }
    if (chart.slices.empty()) return quarn::unexpected(std::string("pie chart without slices"));
    return chart;
}

}  // namespace quarn::mermaid::parser::pie
