/*
 * Reads a state diagram into states and transitions. Parser::run acts on the first word of each
 * cleaned line: state lines go to declaration, and lines with an arrow go to transition, which
 * registers both of its ends. A state is held once in chart_.states, found through index_. open_
 * follows the braces, while pending_ holds composite records apart from the chart. A Parser serves
 * one run, since run moves the chart out.
 */
#include <unordered_map>

#include "mermaid/parser/common.hpp"
#include "mermaid/parser/kinds.hpp"
#include "mermaid/parser/parse.hpp"

namespace quarn::mermaid::parser::state {

using namespace common;
using model::Lines;
using model::StateDef;

namespace {

class Parser {
public:
    Parsed<model::StateDiagram> run(std::string_view text);

private:
    // Leaves a known state as it is, so a mention in a transition cannot overwrite a declared
    // label.
    void ensure_state(const std::string& id) {
        if (index_.contains(id)) return;
        const std::uint8_t kind = trim(id).starts_with("[*]") ? 0 : 2;
        add_state({id, Lines{id}, kind, {}});
    }
    void add_state(StateDef s) {
        // A known id gets just the new label and keeps its position. After "s1 --> s2", a
        // declaration that names s1 gives it its text without moving it.
        if (const auto it = index_.find(s.id); it != index_.end()) {
            chart_.states[it->second].label = std::move(s.label);
            return;
        }
        index_.emplace(s.id, chart_.states.size());
        chart_.states.push_back(std::move(s));
    }
    // Children naming another pending composite become that composite, resolved the same way. A
    // record leaves the pending list before its own children are resolved, so a cycle cannot recur.
    void absorb_children(StateDef& s) {
        for (auto& child : s.children) {
            const auto it = pending_.find(child.id);
            if (it == pending_.end()) continue;
            StateDef taken = std::move(it->second);
            pending_.erase(it);
            absorb_children(taken);
            child = std::move(taken);
        }
    }
    bool declaration(std::string_view rest);
    void transition(std::string_view line);

    model::StateDiagram chart_;
    // Maps a state id to its position in chart_.states, so entries there must not be reordered or
    // removed.
    std::unordered_map<std::string, std::size_t> index_;
    // Ids of the composites whose closing brace is still to come, innermost last; its size is the
    // nesting depth.
    std::vector<std::string> open_;
    std::unordered_map<std::string, StateDef> pending_;
};

// False when the composite states nest too deeply.
bool Parser::declaration(std::string_view rest) {
    if (const auto kw = find_kw(rest)) {
        // find_kw gives the start of a two-letter keyword, so + 2 lands just after it. The id
        // follows the keyword and the label precedes it, the reverse of a participant line in a
        // sequence diagram.
        std::size_t pos = *kw + 2;
        skip_ws(rest, pos);
        const auto id = read_id(rest, pos);
        // True here means the line is ignored, not that it was understood; false is kept for the
        // depth error.
        if (!id) return true;
        add_state({*id, split_label_lines(strip_quotes(trim(rest.substr(0, *kw)))), 2, {}});
        return true;
    }
    const std::string_view end_trimmed = trim(rest);
    if (!end_trimmed.ends_with('{')) return true;
    std::size_t pos = 0;
    const auto id = read_id(rest, pos);
    if (!id) return true;
    // With kMaxNesting at 64, the 64th open composite is accepted and the 65th ends the parse.
    if (open_.size() >= kMaxNesting) return false;
    open_.push_back(*id);
    pending_.insert_or_assign(*id, StateDef{*id, Lines{*id}, 2, {}});
    return true;
}

// The line must contain "-->", which run checks before calling: if find failed, arrow + 3 would
// wrap around to a small offset.
void Parser::transition(std::string_view line) {
    const std::size_t arrow = line.find("-->");
    std::string from(trim(line.substr(0, arrow)));
    std::string_view rest = line.substr(arrow + 3);
    std::optional<Lines> label;
    if (const std::size_t colon = rest.find(':'); colon != std::string_view::npos) {
        label = split_label_lines(trim(rest.substr(colon + 1)));
        rest = rest.substr(0, colon);
    }
    std::string to(trim(rest));
    if (from.empty() || to.empty()) return;
    // The closing marker gets an id of its own. Otherwise "[*] --> A" and "A --> [*]" would share
    // one state and draw a loop through it.
    if (to == "[*]") to = "[*]end";
    ensure_state(from);
    ensure_state(to);
    if (!open_.empty()) {
        if (const auto it = index_.find(open_.back()); it != index_.end()) {
            // This reference points into chart_.states, so no state may be added while it is in
            // use; both ends are registered beforehand for that reason.
            StateDef& composite = chart_.states[it->second];
            for (const std::string* id : {&from, &to}) {
                // A composite is not its own child, and an id already among the children is not
                // added again.
                if (*id == composite.id) continue;
                bool known = false;
                for (const auto& child : composite.children)
                    known = known || child.id == *id;
                if (!known) composite.children.push_back({*id, Lines{*id}, 2, {}});
            }
        }
    }
    // The ids are moved away here, so this has to stay the last use of them.
    chart_.transitions.push_back({std::move(from), std::move(to), std::move(label)});
}

Parsed<model::StateDiagram> Parser::run(std::string_view text) {
    const auto lines = clean_lines(text);
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        const auto [word, rest] = split_word(line);
        // Notes are dropped before the arrow test; a note whose text contains "-->" would
        // otherwise become a transition.
        if (iequals(word, "stateDiagram") || iequals(word, "stateDiagram-v2") || iequals(word, "note"))
            continue;
        if (iequals(word, "direction")) {
            chart_.direction = model::Direction::parse(rest);
            continue;
        }
        if (iequals(word, "state")) {
            if (!declaration(trim(rest))) return quarn::unexpected(std::string(kTooDeep));
            continue;
        }
        // Only a brace alone on its line closes a composite, and one with nothing open is ignored.
        if (line == "}") {
            if (open_.empty()) continue;
            const std::string id = std::move(open_.back());
            open_.pop_back();
            if (!open_.empty()) continue;
            const auto it = pending_.find(id);
            if (it == pending_.end()) continue;
            StateDef s = std::move(it->second);
            pending_.erase(it);
            absorb_children(s);
            add_state(std::move(s));
            continue;
        }
        if (line.find("-->") != std::string_view::npos) transition(line);
    }
    if (chart_.states.empty() && chart_.transitions.empty())
        return quarn::unexpected(std::string("empty state diagram"));
    return std::move(chart_);
}

}  // namespace

Parsed<model::StateDiagram> parse(std::string_view text) {
    return Parser().run(text);
}

}  // namespace quarn::mermaid::parser::state
