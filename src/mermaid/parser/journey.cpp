/*
 * Reads journey text into titles, sections and scored tasks, in one pass over the cleaned lines
 * after the first, which is taken as the header. A task line has the form label, score and actors,
 * split at its first two colons, and refers to its section by index.
 */
#include "mermaid/parser/common.hpp"
#include "mermaid/parser/kinds.hpp"

namespace quarn::mermaid::parser::journey {

using namespace common;

Parsed<model::Journey> parse(std::string_view text) {
    model::Journey chart;
    const auto lines = clean_lines(text);
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        if (const auto title = keyword_value(line, "title")) {
            chart.title = split_label_lines(*title);
            continue;
        }
        if (const auto section = keyword_value(line, "section")) {
            chart.sections.emplace_back(*section);
            continue;
        }
        const std::size_t first = line.find(':');
        if (first == std::string_view::npos) continue;
        const std::string_view label = trim(line.substr(0, first));
        if (label.empty()) continue;
        std::string_view rest = line.substr(first + 1);
        const std::size_t second = rest.find(':');
        model::JourneyTask task;
        task.label = std::string(label);
        // "Make tea: 5: Me, Cat" gives score 5 and two actors. A score that cannot be read becomes
        // 3, and without a second colon the whole rest is the score.
        task.score = parse_f32(rest.substr(0, second)).value_or(3.0f);
        if (second != std::string_view::npos) {
            rest = rest.substr(second + 1);
            while (true) {
                const std::size_t comma = rest.find(',');
                const std::string_view actor = trim(rest.substr(0, comma));
                if (!actor.empty()) task.actors.emplace_back(actor);
                if (comma == std::string_view::npos) break;
                rest = rest.substr(comma + 1);
            }
        }
        // The latest section owns the task. Index 0 is also used before any section exists, so it
        // is valid only if sections is not empty.
        task.section = chart.sections.empty() ? 0 : chart.sections.size() - 1;
        chart.tasks.push_back(std::move(task));
    }
    if (chart.tasks.empty()) return quarn::unexpected(std::string("journey without tasks"));
    return chart;
}

}  // namespace quarn::mermaid::parser::journey
