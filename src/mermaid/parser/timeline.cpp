/*
 * Reads a timeline into a single list of periods, each a label with its events. A section line
 * joins the same list as a period with no events, so sections and periods keep their order in the
 * text.
 */
#include "mermaid/parser/common.hpp"
#include "mermaid/parser/kinds.hpp"

namespace quarn::mermaid::parser::timeline {

using namespace common;

Parsed<model::Timeline> parse(std::string_view text) {
    model::Timeline chart;
    const auto lines = clean_lines(text);
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        // The keywords are tried before the colon, so a title or section may contain one.
        if (const auto title = keyword_value(line, "title")) {
            chart.title = split_label_lines(*title);
            continue;
        }
        if (const auto section = keyword_value(line, "section")) {
            model::Lines label = split_label_lines(*section);
            if (!label.empty()) chart.periods.emplace_back(std::move(label), std::vector<model::Lines>{});
            continue;
        }
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        model::Lines label = split_label_lines(trim(line.substr(0, colon)));
        if (label.empty()) continue;
        std::vector<model::Lines> events;
        std::string_view rest = line.substr(colon + 1);
        // "2004 : launch : growth" gives the label "2004" and two events. The loop pushes before
        // it tests for the end, so a line with a colon yields at least one event.
        while (true) {
            const std::size_t next = rest.find(':');
            events.push_back(split_label_lines(rest.substr(0, next)));
            if (next == std::string_view::npos) break;
            rest = rest.substr(next + 1);
        }
        chart.periods.emplace_back(std::move(label), std::move(events));
    }
    // A section alone is enough to avoid this error.
    if (chart.periods.empty()) return quarn::unexpected(std::string("timeline without events"));
    return chart;
}

}  // namespace quarn::mermaid::parser::timeline
