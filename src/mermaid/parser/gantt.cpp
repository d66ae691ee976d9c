/*
 * Parses gantt text into a model::Gantt whose task starts are day offsets from the earliest
 * explicit date. A first pass reads titles, sections and tasks, keeping start and duration as text
 * in Pending. A second resolves the dates with day_number and finds the origin, a third places the
 * "after" tasks behind their predecessors, and the last subtracts the origin and moves the tasks
 * into the chart.
 */
#include <cmath>

#include "mermaid/parser/common.hpp"
#include "mermaid/parser/kinds.hpp"

namespace quarn::mermaid::parser::gantt {

using namespace common;

namespace {

// Holds a task with its raw start and duration texts until the whole input is read, since the
// origin depends on every dated task.
struct Pending {
    model::GanttTask task;
    std::optional<std::string> start;
    std::optional<std::string> duration;
    bool after = false;
};

bool starts_with_ci(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && iequals(text.substr(0, prefix.size()), prefix);
}

}  // namespace

std::optional<float> day_number(std::string_view text) {
    std::int64_t parts[3];
    for (int i = 0; i < 3; ++i) {
        const std::size_t dash = i < 2 ? text.find('-') : std::string_view::npos;
        if (i < 2 && dash == std::string_view::npos) return std::nullopt;
        const auto v = parse_f32(text.substr(0, dash));
        // Date parts far outside any calendar would overflow the integer arithmetic below.
        if (!v || std::fabs(*v) > 100000) return std::nullopt;
        parts[i] = static_cast<std::int64_t>(*v);
        if (dash != std::string_view::npos) text = text.substr(dash + 1);
    }
    const std::int64_t y = parts[0], m = parts[1], d = parts[2];
    // Years are counted from March, so January and February belong to the year before and the leap
    // day falls at the year's end, where it needs no special case. 2024-02-29 gives 739250 and
    // 2024-03-01 gives 739251.
    const std::int64_t yp = m < 3 ? y - 1 : y;
    // Rounds down for negative years too, which keeps yoe within 0 to 399. A block of 400 years
    // has 146097 days.
    const std::int64_t era = (yp < 0 ? yp - 399 : yp) / 400;
    const std::int64_t yoe = yp - 400 * era;
    // The quotients are whole days: fractional ones would put 2023-12-31 and 2024-01-01 0.6 days apart.
    const std::int64_t month_days = (153 * ((m + 9) % 12) + 2) / 5;
    // Day 0 is 0000-03-01. For 2024-01-01 era is 5, yoe 23 and month_days 306: 730485 + 8395 + 5 -
    // 0 + 306 + 1 - 1 = 739191.
    return 146097.0f * static_cast<float>(era) + 365.0f * static_cast<float>(yoe) +
           static_cast<float>(yoe / 4) - static_cast<float>(yoe / 100) + static_cast<float>(month_days) +
           static_cast<float>(d) - 1.0f;
}

Parsed<model::Gantt> parse(std::string_view text) {
    static constexpr std::string_view ignored[] = {"dateformat", "axisformat",  "excludes",
                                                   "includes",   "todaymarker", "weekinterval"};
    model::Gantt chart;
    std::vector<Pending> tasks;
    const auto lines = clean_lines(text);
    // Starts at 1 because the first cleaned line is taken as the diagram header, without a check.
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        if (const auto title = keyword_value(line, "title")) {
            chart.title = split_label_lines(*title);
            continue;
        }
        bool skip = false;
        // These words match as prefixes, and before the search for a colon, so that such a setting
        // cannot turn into a task.
        for (const auto word : ignored)
            skip = skip || starts_with_ci(line, word);
        if (skip) continue;
        if (const auto section = keyword_value(line, "section")) {
            chart.sections.push_back(split_label_lines(*section));
            continue;
        }
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        Pending p;
        p.task.label = split_label_lines(trim(line.substr(0, colon)));
        if (p.task.label.empty()) continue;
        std::vector<std::string_view> fields;
        std::string_view rest = line.substr(colon + 1);
        while (true) {
            const std::size_t comma = rest.find(',');
            const std::string_view field = trim(rest.substr(0, comma));
            if (iequals(field, "done"))
                p.task.done = true;
            else if (iequals(field, "active"))
                p.task.active = true;
            else if (iequals(field, "crit") || iequals(field, "critical"))
                p.task.crit = true;
            else if (!field.empty())
                fields.push_back(field);
            if (comma == std::string_view::npos) break;
            rest = rest.substr(comma + 1);
        }
        if (!fields.empty()) {
            const std::string_view first = fields.front();
            const bool digit = first.front() >= '0' && first.front() <= '9';
            // Drops a leading task id: in "a1, 2024-01-06, 3d" the "a1" goes, and the date and
            // duration remain. The letters d, w and h mark a possible duration, so a field with
            // one of them is kept.
            if (!digit && !starts_with_ci(first, "after") &&
                first.find_first_of("dwh") == std::string_view::npos)
                fields.erase(fields.begin());
        }
        for (const std::string_view field : fields) {
            // "after" is kept as a flag; the later pass puts such a task at the end of the one
            // listed just before it. Other fields fill start and duration, and the first readable
            // duration wins wherever it stands.
            if (starts_with_ci(field, "after")) {
                p.after = true;
            } else if (duration_days(field) && !p.duration) {
                p.duration = std::string(field);
            } else if (!p.start) {
                p.start = std::string(field);
            } else if (!p.duration) {
                p.duration = std::string(field);
            }
        }
        p.task.section = chart.sections.empty() ? 0 : chart.sections.size() - 1;
        // A missing or unreadable duration counts as one day.
        p.task.duration = p.duration ? duration_days(*p.duration).value_or(1.0f) : 1.0f;
        tasks.push_back(std::move(p));
    }
    if (tasks.empty()) return quarn::unexpected(std::string("gantt without tasks"));

    std::vector<std::optional<float>> day(tasks.size());
    std::optional<float> origin;
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        if (!tasks[i].start) continue;
        day[i] = day_number(*tasks[i].start);
        if (day[i]) origin = origin ? std::min(*origin, *day[i]) : *day[i];
    }
    // A round repeats only if it set a new day, and days are never cleared, so the loop ends. An
    // "after" task behind an unscheduled one stays unscheduled as well.
    for (bool changed = true; changed;) {
        changed = false;
        for (std::size_t i = 1; i < tasks.size(); ++i)
            if (!day[i] && tasks[i].after && day[i - 1]) {
                // A chain of huge durations can run past the float range: such a task stays unscheduled.
                const float at = *day[i - 1] + tasks[i - 1].task.duration;
                if (!std::isfinite(at)) continue;
                day[i] = at;
                changed = true;
            }
    }
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        // With a first task on day 739191 lasting 3 days, an "after" task lands on 739194 and gets
        // start 3. Unscheduled tasks get 0, the same as the origin.
        tasks[i].task.start = day[i] ? *day[i] - origin.value_or(0.0f) : 0.0f;
        chart.tasks.push_back(std::move(tasks[i].task));
    }
    return chart;
}

}  // namespace quarn::mermaid::parser::gantt
