/*
 * Turns entity-relationship text into a model::ErDiagram, one cleaned line at a time. Parser::run
 * sends a line to the entity block that is still open, to block when it holds a "{", or to
 * relationship. Entities sit in chart_ in order of first mention and names_ maps a name to its
 * index there, so blocks and relationships can both introduce an entity. Lines that fit neither
 * form are dropped silently; the error result is for text that yields no entity. The free
 * functions at the end parse single names, cardinalities and attributes and hold no state.
 */
#include <unordered_map>

#include "mermaid/parser/common.hpp"
#include "mermaid/parser/kinds.hpp"

namespace quarn::mermaid::parser::er {

using namespace common;
using model::Lines;

namespace {

class Parser {
public:
    Parsed<model::ErDiagram> run(std::string_view text);

private:
    // The size is read before the push, so the stored index is that of the new entity. A repeated
    // name leaves the existing entity and its attributes untouched.
    void ensure_entity(const std::string& name) {
        if (names_.emplace(name, chart_.entities.size()).second) chart_.entities.push_back({name, {}});
    }
    // Goes through an index because growth of the vector can move the entities. at() throws for an
    // unknown name, so ensure_entity must have run first.
    model::ErEntity& entity(const std::string& name) { return chart_.entities[names_.at(name)]; }
    void add_attribute(const std::string& name, std::string_view text) {
        if (auto a = parse_attribute(trim(text))) entity(name).attributes.push_back(std::move(*a));
    }
    bool block(std::string_view line);
    void relationship(std::string_view line);

    model::ErDiagram chart_;
    std::unordered_map<std::string, std::size_t> names_;
    // Name of the entity whose block still waits for its "}"; while it is set, run reads lines as
    // attributes.
    std::optional<std::string> open_;
};

// False when the text before "{" is no entity name and the line is a relationship instead.
bool Parser::block(std::string_view line) {
    // The caller must make sure that a "{" exists. In "A ||--o{ B" the text before it is "A
    // ||--o", whose inner space rules it out as a name.
    const std::size_t brace = line.find('{');
    const auto name = parse_entity_name(line.substr(0, brace));
    if (!name) return false;
    ensure_entity(*name);
    const std::string_view rest = trim(line.substr(brace + 1));
    // A block closed on its own line: "A { int id; string n }" gives two attributes and leaves
    // open_ unset. Empty pieces fall away in parse_attribute.
    if (rest.ends_with('}')) {
        std::string_view inner = rest.substr(0, rest.size() - 1);
        while (true) {
            const std::size_t semi = inner.find(';');
            add_attribute(*name, inner.substr(0, semi));
            if (semi == std::string_view::npos) break;
            inner = inner.substr(semi + 1);
        }
    } else {
        add_attribute(*name, rest);
        open_ = *name;
    }
    return true;
}

void Parser::relationship(std::string_view line) {
    const std::size_t solid = line.find("--"), dotted = line.find("..");
    if (solid == std::string_view::npos && dotted == std::string_view::npos) return;
    // npos is the largest size_t, so a missing marker loses the comparison. With both present the
    // earlier one is the link, which keeps a ".." inside the label from counting.
    const bool identifying = solid <= dotted;
    const std::size_t at = identifying ? solid : dotted;
    std::string_view left = line.substr(0, at);
    while (!left.empty() && is_space(left.back()))
        left.remove_suffix(1);
    // Walks back to the last space, so a quoted name with spaces stays whole. "A ||--o{ B : has"
    // gives left "A ||", split 2, cardinality "||" and name A.
    std::size_t split = left.size();
    while (split > 0 && !is_space(left[split - 1]))
        --split;
    if (split == 0) return;
    const std::uint8_t from_card = parse_cardinality(left.substr(split));
    const auto from = parse_entity_name(left.substr(0, split));
    if (from_card == 4 || !from) return;
    const std::string_view right = line.substr(at + 2);
    std::size_t end = 0;
    while (end < right.size() && !is_space(right[end]) && right[end] != ':')
        ++end;
    const std::uint8_t to_card = parse_cardinality(right.substr(0, end));
    if (to_card == 4) return;
    std::string_view rest = trim(right.substr(end));
    std::optional<Lines> label;
    if (const std::size_t colon = rest.find(':'); colon != std::string_view::npos) {
        label = split_label_lines(trim(rest.substr(colon + 1)));
        rest = rest.substr(0, colon);
    }
    const auto to = parse_entity_name(rest);
    if (!to) return;
    // Entities are registered only after both names and cardinalities have parsed, so a rejected
    // line leaves no stray entity behind.
    ensure_entity(*from);
    ensure_entity(*to);
    chart_.relations.push_back({*from, *to, from_card, to_card, identifying, std::move(label)});
}

Parsed<model::ErDiagram> Parser::run(std::string_view text) {
    for (const std::string_view line : clean_lines(text)) {
        if (iequals(split_word(line).first, "erDiagram")) continue;
        if (open_) {
            std::string_view body = line;
            const bool closes = body.ends_with('}');
            if (closes) body.remove_suffix(1);
            add_attribute(*open_, body);
            if (closes) open_.reset();
            continue;
        }
        if (line.find('{') != std::string_view::npos && block(line)) continue;
        relationship(line);
    }
    if (chart_.entities.empty() && chart_.relations.empty())
        return quarn::unexpected(std::string("empty er diagram"));
    return std::move(chart_);
}

}  // namespace

std::optional<std::string> parse_entity_name(std::string_view text) {
    text = trim(text);
    if (text.size() > 1 && text.front() == '"' && text.back() == '"') {
        if (text.size() == 2) return std::nullopt;
        return std::string(text.substr(1, text.size() - 2));
    }
    if (text.empty()) return std::nullopt;
    for (const char c : text)
        if (is_space(c)) return std::nullopt;
    return std::string(text);
}

// Maps both the left-hand and the mirrored right-hand spelling to one code from 0 to 3. 4 means no
// match, and relationship drops the line on it.
std::uint8_t parse_cardinality(std::string_view token) {
    token = trim(token);
    if (token == "||") return 0;
    if (token == "|o" || token == "o|") return 1;
    if (token == "|{" || token == "}|") return 2;
    if (token == "o{" || token == "}o") return 3;
    return 4;
}

std::optional<model::ErAttribute> parse_attribute(std::string_view text) {
    model::ErAttribute a;
    std::optional<std::size_t> open, close;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A backslash hides the next character from the quote search, so an escaped quote does not
        // end the comment. The backslash itself stays in the stored text.
        if (text[i] == '\\') {
            ++i;
            continue;
        }
        if (text[i] != '"') continue;
        if (!open) {
            open = i;
        } else {
            close = i;
            break;
        }
    }
    std::string_view used = text;
    if (open && close) {
        a.comment = std::string(text.substr(*open + 1, *close - *open - 1));
        used = text.substr(0, *open);
    }
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < used.size()) {
        while (i < used.size() && is_space(used[i]))
            ++i;
        const std::size_t start = i;
        while (i < used.size() && !is_space(used[i]))
            ++i;
        if (i > start) words.push_back(used.substr(start, i - start));
    }
    if (words.size() < 2) return std::nullopt;
    a.type = std::string(words[0]);
    a.name = std::string(words[1]);
    for (std::size_t w = 2; w < words.size(); ++w) {
        // Keys may be joined by commas, spaces or both: "PK, FK" arrives as the words "PK," and
        // "FK" and gives keys 0 and 1. Empty and unknown pieces add nothing.
        std::string_view rest = words[w];
        while (true) {
            const std::size_t comma = rest.find(',');
            std::string key(rest.substr(0, comma));
            for (char& c : key)
                if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
            if (key == "PK") a.keys.push_back(0);
            if (key == "FK") a.keys.push_back(1);
            if (key == "UK") a.keys.push_back(2);
            if (comma == std::string_view::npos) break;
            rest = rest.substr(comma + 1);
        }
    }
    return a;
}

Parsed<model::ErDiagram> parse(std::string_view text) {
    return Parser().run(text);
}

}  // namespace quarn::mermaid::parser::er
