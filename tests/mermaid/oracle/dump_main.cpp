// Prints the record the grammar reads from a file as JSON, for the comparison with the reference parser:
// {"kind": ..., ...} with the fields of that kind's record, or {"error": ...}.

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "mermaid/parser/parse.hpp"

namespace {

namespace model = quarn::mermaid::model;

// Turns a diagram file into one line of JSON. main parses the text and prints either the parser's
// error or a record, with a visit over the parsed variant choosing the dump overload for the
// diagram's type. An overload returns a fragment without outer braces that starts with the quoted
// kind and goes on with the fields; main adds the "kind" key and the braces. The helpers at the
// top hold the rules for strings, lists, absent values and numbers. The JSON is joined by hand, so
// commas and brackets sit in the literals and must stay balanced when a field is added.
std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (const char ch : text) {
        // Where char is signed, bytes of multi-byte UTF-8 characters are negative and would pass
        // the control character test below. As unsigned values they are 0x80 or more and are
        // copied unchanged.
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += ch;
        }
    }
    out += '"';
    return out;
}

std::string list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        // The comma goes before every item but the first, so an empty list gives [] and nothing
        // trails.
        if (i) out += ',';
        out += quoted(items[i]);
    }
    out += ']';
    return out;
}

// Absent text and text with no lines both come out as [], so the output does not tell them apart.
// text_or_null below does keep absent and empty distinct.
std::string lines(const std::optional<model::Lines>& text) {
    return list(text.value_or(model::Lines{}));
}

// Absent gives a bare null, while an empty string gives a pair of quotes.
std::string text_or_null(const std::optional<std::string>& text) {
    return text ? quoted(*text) : "null";
}

// Shortest form that reads back as the same float, so both sides' numbers compare as written.
std::string number(float value) {
    // JSON has no notation for infinity or NaN.
    if (!std::isfinite(value)) return "null";
    char buf[32];
    // Tries one more significant digit until the text reads back as the same float. Nine digits
    // are enough for any float, so the last try always fits. 12.5 fails with one and two digits
    // and stops at three, while 100 stops at once as 1e+02, which is valid JSON.
    for (int digits = 1; digits <= 9; ++digits) {
        std::snprintf(buf, sizeof buf, "%.*g", digits, static_cast<double>(value));
        if (std::strtof(buf, nullptr) == value) break;
    }
    return buf;
}

// Writes `[f(items[0]),f(items[1]),...]`.
template <typename List, typename F>
std::string each(const List& items, F f) {
    std::string out = "[";
    bool first = true;
    for (const auto& item : items) {
        if (!first) out += ',';
        first = false;
        out += f(item);
    }
    return out + "]";
}

// The shape is written as the enumerator's number, so reordering that enumeration changes the
// output. Labels are arrays of lines, and an edge without a label gets an empty array.
std::string dump(const model::Flowchart& chart) {
    return "\"flowchart\",\"nodes\":" +
           each(chart.nodes,
                [](const model::Node& n) {
                    return "{\"id\":" + quoted(n.id) + ",\"lines\":" + list(n.label) +
                           ",\"shape\":" + std::to_string(int(n.shape)) + ",\"classes\":" + list(n.classes) +
                           "}";
                }) +
           ",\"edges\":" +
           each(chart.edges,
                [](const model::Edge& e) {
                    return "{\"from\":" + quoted(e.from) + ",\"to\":" + quoted(e.to) +
                           ",\"start\":" + std::to_string(e.start) + ",\"end\":" + std::to_string(e.end) +
                           ",\"line\":" + std::to_string(e.line) +
                           ",\"extra\":" + std::to_string(e.extra_len) + ",\"label\":" + lines(e.label) + "}";
                }) +
           ",\"subgraphs\":" + each(chart.subgraphs, [](const model::Subgraph& s) {
               return "{\"id\":" + quoted(s.id) + ",\"title\":" + list(s.title) +
                      ",\"members\":" + list(s.members) + "}";
           });
}

// Participants, messages, notes and frames go out as four separate arrays. Their order relative to
// each other survives only in the numbers `at`, `start` and `end`.
std::string dump(const model::Sequence& seq) {
    return "\"sequence\",\"participants\":" +
           each(seq.participants,
                [](const model::Participant& p) {
                    return "{\"id\":" + quoted(p.id) + ",\"label\":" + list(p.label) +
                           ",\"actor\":" + (p.actor ? "true" : "false") + "}";
                }) +
           ",\"messages\":" +
           each(seq.messages,
                [](const model::Message& m) {
                    return "{\"from\":" + quoted(m.from) + ",\"to\":" + quoted(m.to) +
                           ",\"label\":" + lines(m.label) + ",\"dashed\":" + (m.dashed ? "true" : "false") +
                           ",\"activate\":" + (m.activate ? "true" : "false") +
                           ",\"deactivate\":" + (m.deactivate ? "true" : "false") + "}";
                }) +
           ",\"notes\":" +
           each(seq.notes,
                [](const model::Note& n) {
                    return "{\"participants\":" + list(n.participants) + ",\"lines\":" + list(n.lines) +
                           ",\"at\":" + std::to_string(n.at) +
                           ",\"placement\":" + std::to_string(n.placement) + "}";
                }) +
           ",\"frames\":" + each(seq.frames, [](const model::SequenceFrame& f) {
               return "{\"kind\":" + std::to_string(f.kind) + ",\"label\":" + list(f.label) +
                      ",\"sections\":" +
                      each(f.sections,
                           [](const auto& s) {
                               // A section is a two-element array, its text first and its number
                               // second, not an object with keys.
                               return "[" + quoted(s.first) + "," + std::to_string(s.second) + "]";
                           }) +
                      ",\"start\":" + std::to_string(f.start) + ",\"end\":" + std::to_string(f.end) + "}";
           });
}

// Annotation and multiplicities are null when absent, but a missing relation label is an empty
// array, because it goes through lines(). Members are reduced to their text.
std::string dump(const model::ClassDiagram& chart) {
    return "\"class\",\"classes\":" +
           each(chart.classes,
                [](const model::ClassDef& c) {
                    return "{\"id\":" + quoted(c.id) + ",\"label\":" + list(c.label) +
                           ",\"annotation\":" + text_or_null(c.annotation) + ",\"members\":" +
                           each(c.members, [](const model::ClassMember& m) { return quoted(m.text); }) + "}";
                }) +
           ",\"relations\":" + each(chart.relations, [](const model::ClassRelEdge& r) {
               return "{\"from\":" + quoted(r.from) + ",\"to\":" + quoted(r.to) +
                      ",\"from_mult\":" + text_or_null(r.from_mult) +
                      ",\"to_mult\":" + text_or_null(r.to_mult) + ",\"label\":" + lines(r.label) +
                      ",\"kind\":" + std::to_string(int(r.kind)) + "}";
           });
}

// Passes itself to each() for the children, so nested states become nested objects to any depth; a
// state without children ends the recursion with an empty array. It is a named function because a
// plain lambda cannot refer to itself.
std::string state(const model::StateDef& s) {
    return "{\"id\":" + quoted(s.id) + ",\"label\":" + list(s.label) + ",\"kind\":" + std::to_string(s.kind) +
           ",\"children\":" + each(s.children, state) + "}";
}

std::string dump(const model::StateDiagram& chart) {
    return "\"state\",\"states\":" + each(chart.states, state) +
           ",\"transitions\":" + each(chart.transitions, [](const model::StateTransition& t) {
               return "{\"from\":" + quoted(t.from) + ",\"to\":" + quoted(t.to) +
                      ",\"label\":" + lines(t.label) + "}";
           });
}

std::string dump(const model::ErDiagram& chart) {
    return "\"er\",\"entities\":" +
           each(chart.entities,
                [](const model::ErEntity& e) {
                    return "{\"name\":" + quoted(e.name) + ",\"attributes\":" +
                           each(e.attributes,
                                [](const model::ErAttribute& a) {
                                    // The keys need a small lambda, since std::to_string is
                                    // overloaded and its bare name would not tell each() which
                                    // version to take.
                                    return "{\"type\":" + quoted(a.type) + ",\"name\":" + quoted(a.name) +
                                           ",\"keys\":" +
                                           each(a.keys, [](int k) { return std::to_string(k); }) +
                                           ",\"comment\":" + text_or_null(a.comment) + "}";
                                }) +
                           "}";
                }) +
           ",\"relations\":" + each(chart.relations, [](const model::ErRelation& r) {
               return "{\"from\":" + quoted(r.from) + ",\"to\":" + quoted(r.to) +
                      ",\"from_card\":" + std::to_string(r.from_card) +
                      ",\"to_card\":" + std::to_string(r.to_card) +
                      ",\"identifying\":" + (r.identifying ? "true" : "false") +
                      ",\"label\":" + lines(r.label) + "}";
           });
}

// A slice is a pair of label lines and value. The value goes through number(), which picks the
// shortest digits that read back exactly, where std::to_string would print six decimals.
std::string dump(const model::PieChart& chart) {
    return "\"pie\",\"title\":" + lines(chart.title) + ",\"slices\":" + each(chart.slices, [](const auto& s) {
               return "{\"label\":" + list(s.first) + ",\"value\":" + number(s.second) + "}";
           });
}

// `section` is written as a plain number next to the array of section titles, while start and
// duration are floats and go through number().
std::string dump(const model::Gantt& chart) {
    return "\"gantt\",\"title\":" + lines(chart.title) +
           ",\"sections\":" + each(chart.sections, [](const model::Lines& s) { return list(s); }) +
           ",\"tasks\":" + each(chart.tasks, [](const model::GanttTask& t) {
               return "{\"label\":" + list(t.label) + ",\"section\":" + std::to_string(t.section) +
                      ",\"start\":" + number(t.start) + ",\"duration\":" + number(t.duration) +
                      ",\"done\":" + (t.done ? "true" : "false") +
                      ",\"active\":" + (t.active ? "true" : "false") +
                      ",\"crit\":" + (t.crit ? "true" : "false") + "}";
           });
}

std::string dump(const model::Timeline& chart) {
    return "\"timeline\",\"title\":" + lines(chart.title) +
           ",\"periods\":" + each(chart.periods, [](const auto& p) {
               // Events nest one level deeper than labels: each event is itself an array of lines,
               // inside the array of the period.
               return "{\"label\":" + list(p.first) +
                      ",\"events\":" + each(p.second, [](const model::Lines& e) { return list(e); }) + "}";
           });
}

// Sections and task labels are single strings here, not arrays of lines as in the Gantt and
// timeline records.
std::string dump(const model::Journey& chart) {
    return "\"journey\",\"title\":" + lines(chart.title) + ",\"sections\":" + list(chart.sections) +
           ",\"tasks\":" + each(chart.tasks, [](const model::JourneyTask& t) {
               return "{\"label\":" + quoted(t.label) + ",\"actors\":" + list(t.actors) +
                      ",\"section\":" + std::to_string(t.section) + ",\"score\":" + number(t.score) + "}";
           });
}

// Commands stay in one array in their stored order, whatever their type. The first key of each
// object tells the type: commit, branch, checkout, merge or cherry_pick.
std::string dump(const model::GitGraph& chart) {
    return "\"gitgraph\",\"commands\":" + each(chart.commands, [](const model::GitCommand& command) {
               return std::visit(
                   [](const auto& c) -> std::string {
                       using T = std::decay_t<decltype(c)>;
                       // The branches must be `if constexpr`, because each reads members that the
                       // other command types need not have. T is decayed first, as the const
                       // reference would match none of the types. The final else takes whatever
                       // type is left, so a new command needs its own branch before it.
                       if constexpr (std::is_same_v<T, model::GitCommit>)
                           return "{\"commit\":true,\"id\":" + text_or_null(c.id) +
                                  ",\"tag\":" + text_or_null(c.tag) + "}";
                       else if constexpr (std::is_same_v<T, model::GitBranch>)
                           return "{\"branch\":" + quoted(c.name) + "}";
                       else if constexpr (std::is_same_v<T, model::GitCheckout>)
                           return "{\"checkout\":" + quoted(c.name) + "}";
                       else if constexpr (std::is_same_v<T, model::GitMerge>)
                           return "{\"merge\":" + quoted(c.branch) + "}";
                       else
                           return "{\"cherry_pick\":" + quoted(c.text) + "}";
                   },
                   command);
           });
}

// The nodes are written as a flat list with a depth number each, unlike the states, whose children
// are nested.
std::string dump(const model::Mindmap& chart) {
    return "\"mindmap\",\"nodes\":" + each(chart.nodes, [](const model::MindmapNode& n) {
               return "{\"label\":" + list(n.label) + ",\"depth\":" + std::to_string(n.depth) +
                      ",\"shape\":" + std::to_string(int(n.shape)) + "}";
           });
}

// Axis titles have no keys and are told apart by position: x left, x right, y bottom, y top. A
// missing one still fills its place with an empty array, so the others do not shift. The four
// quadrants follow index order in the same way.
std::string dump(const model::QuadrantChart& chart) {
    return "\"quadrant\",\"title\":" + lines(chart.title) + ",\"axes\":[" + lines(chart.x_left) + "," +
           lines(chart.x_right) + "," + lines(chart.y_bottom) + "," + lines(chart.y_top) +
           "],\"quadrants\":[" + lines(chart.quadrants[0]) + "," + lines(chart.quadrants[1]) + "," +
           lines(chart.quadrants[2]) + "," + lines(chart.quadrants[3]) +
           "],\"points\":" + each(chart.points, [](const model::QuadrantPoint& p) {
               return "{\"label\":" + list(p.label) + ",\"x\":" + number(p.x) + ",\"y\":" + number(p.y) + "}";
           });
}

std::string dump(const model::XyChart& chart) {
    // An absent bound gives null, and so does a bound that is not finite, by way of number().
    const auto optional_number = [](const std::optional<float>& v) { return v ? number(*v) : "null"; };
    return "\"xychart\",\"title\":" + lines(chart.title) + ",\"x_title\":" + lines(chart.x_title) +
           ",\"y_title\":" + lines(chart.y_title) + ",\"categories\":" + list(chart.x_categories) +
           ",\"y_min\":" + optional_number(chart.y_min) + ",\"y_max\":" + optional_number(chart.y_max) +
           ",\"series\":" + each(chart.series, [](const model::XySeries& s) {
               // The std::string wrapper is needed because the choice yields a plain character
               // pointer, which cannot be added to the literal before it. Any kind other than Bar
               // is written as a line.
               return "{\"kind\":" + std::string(s.kind == model::XySeries::Bar ? "\"bar\"" : "\"line\"") +
                      ",\"values\":" + each(s.values, number) + "}";
           });
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: mermaid_oracle_dump FILE\n";
        return 2;
    }
    // Binary mode hands the parser the bytes as stored, without the line ending conversion that
    // text mode does on some platforms.
    std::ifstream in(argv[1], std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const auto parsed = quarn::mermaid::parser::parse(text.str());
    // A chart that does not parse is still a valid result: it goes to standard output as JSON with
    // exit code 0, and callers recognise it by the "error" key. Exit code 2 is for a wrong
    // argument count.
    if (!parsed) {
        std::cout << "{\"error\":" << quoted(parsed.error()) << "}\n";
        return 0;
    }
    // The generic lambda lets overload resolution pick the dump function for the type held, so a
    // new diagram type in the variant needs an overload of its own before this compiles.
    std::cout << "{\"kind\":" << std::visit([](const auto& diagram) { return dump(diagram); }, *parsed)
              << "}\n";
}
