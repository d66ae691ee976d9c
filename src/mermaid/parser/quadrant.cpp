/*
 * Reads a quadrant chart: a title, two axes with a name for each end, four quadrant captions and
 * named points. parse tries each line against the keywords first and takes it as a point only when
 * none fits. Lines it cannot use are skipped without an error, so a chart with no points is still
 * a result.
 */
#include "mermaid/parser/common.hpp"
#include "mermaid/parser/kinds.hpp"

namespace quarn::mermaid::parser::quadrant {

using namespace common;

namespace {

// The value of "K value", also when the keyword stands alone.
std::optional<std::string_view> bare_or_value(std::string_view line, std::string_view keyword) {
    // A bare keyword yields an empty value rather than nothing, so the line counts as handled and
    // cannot go on to be tried as a point.
    if (iequals(line, keyword)) return std::string_view{};
    return keyword_value(line, keyword);
}

std::string_view strip_brackets(std::string_view text) {
    text = trim(text);
    while (text.starts_with('['))
        text.remove_prefix(1);
    while (text.ends_with(']'))
        text.remove_suffix(1);
    return text;
}

// Without an arrow the text names the low end, and high keeps whatever an earlier line gave it.
void axis(std::string_view value, std::optional<model::Lines>& low, std::optional<model::Lines>& high) {
    if (const std::size_t arrow = value.find("-->"); arrow != std::string_view::npos) {
        low = split_label_lines(trim(value.substr(0, arrow)));
        high = split_label_lines(trim(value.substr(arrow + 3)));
    } else {
        low = split_label_lines(value);
    }
}

}  // namespace

Parsed<model::QuadrantChart> parse(std::string_view text) {
    static constexpr std::string_view quadrants[] = {"quadrant-1", "quadrant-2", "quadrant-3", "quadrant-4"};
    model::QuadrantChart chart;
    const auto lines = clean_lines(text);
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        if (const auto v = keyword_value(line, "title")) {
            chart.title = split_label_lines(*v);
            continue;
        }
        if (const auto v = keyword_value(line, "x-axis")) {
            axis(*v, chart.x_left, chart.x_right);
            continue;
        }
        if (const auto v = keyword_value(line, "y-axis")) {
            axis(*v, chart.y_bottom, chart.y_top);
            continue;
        }
        bool quadrant = false;
        for (std::size_t q = 0; q < 4 && !quadrant; ++q)
            if (const auto v = bare_or_value(line, quadrants[q])) {
                chart.quadrants[q] = split_label_lines(*v);
                quadrant = true;
            }
        if (quadrant) continue;
        // "Item A: [0.3, 0.6]" gives the name "Item A", then "0.3, 0.6" once the brackets are off,
        // hence x 0.3 and y 0.6.
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view name = trim(line.substr(0, colon));
        if (name.empty()) continue;
        const std::string_view coords = strip_brackets(line.substr(colon + 1));
        const std::size_t comma = coords.find(',');
        if (comma == std::string_view::npos) continue;
        std::string_view second = coords.substr(comma + 1);
        // Anything after a second comma is cut off before the number is read.
        second = second.substr(0, second.find(','));
        const auto x = parse_f32(coords.substr(0, comma)), y = parse_f32(second);
        // Coordinates are fractions of the axis; 0 and 1 themselves are accepted.
        if (!x || !y || *x < 0 || *x > 1 || *y < 0 || *y > 1) continue;
        chart.points.push_back({split_label_lines(name), *x, *y});
    }
    return chart;
}

}  // namespace quarn::mermaid::parser::quadrant
