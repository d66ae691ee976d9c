/*
 * Reads an XY chart: a title, x categories, a y range, and bar or line series. parse matches each
 * line by keyword and ignores the rest. split_axis_label takes a quoted title off an axis line,
 * and bracket_list cuts up what follows as well as the series values. A chart needs at least one
 * category or one series with a number in it.
 */
#include "mermaid/parser/common.hpp"
#include "mermaid/parser/kinds.hpp"

namespace quarn::mermaid::parser::xychart {

using namespace common;

namespace {

// The pieces are views into text, which must outlive them. "[jan, feb]" gives "jan" and "feb".
// Empty text gives one empty piece, not an empty list, so callers filter the pieces.
std::vector<std::string_view> bracket_list(std::string_view text) {
    text = trim(text);
    while (text.starts_with('['))
        text.remove_prefix(1);
    while (text.ends_with(']'))
        text.remove_suffix(1);
    std::vector<std::string_view> out;
    while (true) {
        const std::size_t comma = text.find(',');
        out.push_back(trim(text.substr(0, comma)));
        if (comma == std::string_view::npos) break;
        text = text.substr(comma + 1);
    }
    return out;
}

}  // namespace

std::pair<std::optional<model::Lines>, std::string_view> split_axis_label(std::string_view text) {
    if (text.starts_with('"')) {
        // Without a closing quote the text comes back whole and untitled.
        if (const std::size_t close = text.find('"', 1); close != std::string_view::npos) {
            model::Lines title = split_label_lines(text.substr(1, close - 1));
            std::optional<model::Lines> out;
            // An empty pair of quotes counts as no title but is still removed from the rest.
            if (!title.empty()) out = std::move(title);
            return {std::move(out), trim(text.substr(close + 1))};
        }
    }
    return {std::nullopt, text};
}

Parsed<model::XyChart> parse(std::string_view text) {
    model::XyChart chart;
    const auto lines = clean_lines(text);
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        const std::string lower = lower_ascii(line.substr(0, 8));
        // The prefix test guarantees seven characters, and the size test comes before line[7] is
        // read, so a line of just "xychart" is not overrun.
        if (lower.starts_with("xychart") && (line.size() == 7 || line[7] == '-' || is_space(line[7])))
            continue;
        if (const auto v = keyword_value(line, "title")) {
            chart.title = split_label_lines(strip_quotes(*v));
            continue;
        }
        if (const auto v = keyword_value(line, "x-axis")) {
            auto [title, rest] = split_axis_label(*v);
            chart.x_title = std::move(title);
            // Categories add up over several x-axis lines, while the title is replaced by each of
            // them.
            for (const auto piece : bracket_list(rest))
                if (!piece.empty()) chart.x_categories.emplace_back(piece);
            continue;
        }
        if (const auto v = keyword_value(line, "y-axis")) {
            auto [title, rest] = split_axis_label(*v);
            chart.y_title = std::move(title);
            if (const std::size_t arrow = rest.find("-->"); arrow != std::string_view::npos) {
                // "0 --> 100" sets both bounds. Each is set on its own, so one that is not a
                // number leaves the earlier value in place.
                if (const auto lo = parse_f32(rest.substr(0, arrow))) chart.y_min = *lo;
                if (const auto hi = parse_f32(rest.substr(arrow + 3))) chart.y_max = *hi;
            }
            continue;
        }
        const auto bar = keyword_value(line, "bar");
        const auto series_line = bar ? bar : keyword_value(line, "line");
        if (!series_line) continue;
        model::XySeries series;
        series.kind = bar ? model::XySeries::Bar : model::XySeries::Line;
        // Pieces that are not numbers are left out and later values move up: "[1, x, 3]" becomes
        // 1, 3.
        for (const auto piece : bracket_list(*series_line))
            if (const auto value = parse_f32(piece)) series.values.push_back(*value);
        if (!series.values.empty()) chart.series.push_back(std::move(series));
    }
    if (chart.x_categories.empty() && chart.series.empty())
        return quarn::unexpected(std::string("xychart without data"));
    return chart;
}

}  // namespace quarn::mermaid::parser::xychart
