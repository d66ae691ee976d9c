/*
 * Turns the text of a class diagram into a ClassDiagram. parse() creates a fresh Parser, whose
 * run() walks the cleaned lines and hands them to declaration(), to the open class body or to
 * relation(). chart_ collects the result, index_ maps ids to positions in its class list, and
 * pending_ holds a class whose body is still open and which is not yet in either. Unrecognised
 * lines are skipped silently; an error is returned when the text yields neither a class nor a
 * relation.
 */
#include <unordered_map>

#include "mermaid/parser/common.hpp"
#include "mermaid/parser/kinds.hpp"

namespace quarn::mermaid::parser::classes {

using namespace common;
using model::ClassRelKind;
using model::Lines;

namespace {

// Tests bytes, so multi-byte characters pass because their bytes are 0x80 or above. Unlike
// read_id, it accepts a hyphen in any position, even first or last.
bool valid_class_id(std::string_view id) {
    if (id.empty()) return false;
    for (const char ch : id) {
        const auto c = static_cast<unsigned char>(ch);
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
              c == '-' || c >= 0x80))
            return false;
    }
    return true;
}

// The first occurrence of `token` outside double quotes: a multiplicity such as "0..1" holds ".." and must
// not be read as the relation.
std::size_t find_unquoted(std::string_view line, std::string_view token) {
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '"')
            quoted = !quoted;
        else if (!quoted && line.substr(i).starts_with(token))
            return i;
    }
    return std::string_view::npos;
}

class Parser {
public:
    Parsed<model::ClassDiagram> run(std::string_view text);

private:
    // Lists an id once. The first declaration fixes position and label; a later one can supply a
    // missing annotation, and its members replace the listed ones if it has any. A bare `class A`
    // after a full body therefore leaves that body intact.
    void push_class(model::ClassDef c) {
        if (const auto it = index_.find(c.id); it != index_.end()) {
            auto& listed = chart_.classes[it->second];
            if (!listed.annotation) listed.annotation = std::move(c.annotation);
            if (!c.members.empty()) listed.members = std::move(c.members);
            return;
        }
        // Must precede the push_back: size() is still the position the class is about to take, and
        // c.id is copied before c is moved from.
        index_.emplace(c.id, chart_.classes.size());
        chart_.classes.push_back(std::move(c));
    }
    void declaration(std::string_view rest);
    void relation(std::string_view line);

    model::ClassDiagram chart_;
    std::unordered_map<std::string, std::size_t> index_;
    // Engaged from a `class X {` line until its `}`; the class enters chart_ when the body closes
    // or the text ends.
    std::optional<model::ClassDef> pending_;
};

// For `class Foo "Order line" {` the id is Foo, the trailing brace opens a body, and the quoted
// remainder becomes the label. Without that remainder the label is the id itself.
void Parser::declaration(std::string_view rest) {
    std::size_t pos = 0;
    const auto id = read_id(rest, pos);
    if (!id) return;
    std::string_view tail = trim(rest.substr(pos));
    const bool body = tail.ends_with('{');
    if (body) tail = trim(tail.substr(0, tail.size() - 1));
    model::ClassDef c;
    c.id = *id;
    c.label = tail.empty() ? Lines{*id} : split_label_lines(strip_quotes(tail));
    if (body)
        pending_ = std::move(c);
    else
        push_class(std::move(c));
}

void Parser::relation(std::string_view line) {
    // Order matters where tokens share an offset: in `A --> B` both "-->" and "--" are found at 2,
    // and the strict comparison below keeps the one listed first. Otherwise the earliest offset
    // wins: in `A <|-- B`, "<|--" at 2 beats "--" at 4.
    static constexpr std::pair<std::string_view, ClassRelKind> tokens[] = {
        {"<|--", ClassRelKind::Inheritance}, {"<|..", ClassRelKind::Realization},
        {"..>", ClassRelKind::Dependency},   {"-->", ClassRelKind::Association},
        {"*--", ClassRelKind::Composition},  {"o--", ClassRelKind::Aggregation},
        {"--", ClassRelKind::Link},          {"..", ClassRelKind::DashedLink},
    };
    std::size_t best = std::string_view::npos, length = 0;
    ClassRelKind kind = ClassRelKind::Link;
    for (const auto& [token, k] : tokens) {
        const std::size_t at = find_unquoted(line, token);
        // npos is the largest size_t, so a token that was not found cannot win.
        if (at < best) best = at, length = token.size(), kind = k;
    }
    if (best == std::string_view::npos) return;
    std::string_view right = line.substr(best + length);
    std::optional<Lines> label;
    // The label must be cut off before the endpoint is read, because parse_endpoint takes the last
    // unquoted word as the id.
    if (const std::size_t colon = right.find(':'); colon != std::string_view::npos) {
        label = split_label_lines(trim(right.substr(colon + 1)));
        right = right.substr(0, colon);
    }
    const auto from = parse_endpoint(trim(line.substr(0, best)));
    const auto to = parse_endpoint(trim(right));
    if (!from || !to) return;
    model::ClassRelEdge e;
    e.from_mult = from->first;
    e.from = from->second;
    e.to_mult = to->first;
    e.to = to->second;
    e.label = std::move(label);
    e.kind = kind;
    chart_.relations.push_back(std::move(e));
}

Parsed<model::ClassDiagram> Parser::run(std::string_view text) {
    const auto lines = clean_lines(text);
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        const auto [word, rest] = split_word(line);
        if (iequals(word, "classDiagram") || iequals(word, "note")) continue;
        if (iequals(word, "direction")) {
            chart_.direction = model::Direction::parse(rest);
            continue;
        }
        if (iequals(word, "class")) {
            declaration(trim(rest));
            continue;
        }
        if (pending_) {
            if (line == "}") {
                push_class(std::move(*pending_));
                pending_.reset();
            } else if (line.starts_with("<<") && line.ends_with(">>") && line.size() >= 4) {
                // Drops two characters at each end: "<<interface>>" has 13, so 9 are taken from
                // offset 2.
                pending_->annotation = std::string(trim(line.substr(2, line.size() - 4)));
            } else {
                pending_->members.push_back({std::string(line)});
            }
            continue;
        }
        relation(line);
    }
    // A body still open at the end of the text counts as closed.
    if (pending_) push_class(std::move(*pending_));
    if (chart_.classes.empty() && chart_.relations.empty())
        return quarn::unexpected(std::string("empty class diagram"));
    // Moves the chart out, so a Parser serves for a single run.
    return std::move(chart_);
}

}  // namespace

// Accepts id and multiplicity in either order: `A "1"` and `"1" A` both give "1" and A. Whitespace
// inside quotes does not end a token, and the last token of each kind wins. Without a valid id the
// result is nullopt, and relation() then drops the whole line.
std::optional<std::pair<std::optional<std::string>, std::string>> parse_endpoint(std::string_view text) {
    std::optional<std::string> mult;
    std::optional<std::string_view> id;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && is_space(text[i]))
            ++i;
        if (i >= text.size()) break;
        const std::size_t start = i;
        bool quoted = false, any_quote = false;
        while (i < text.size() && (quoted || !is_space(text[i]))) {
            if (text[i] == '"') quoted = !quoted, any_quote = true;
            ++i;
        }
        const std::string_view token = text.substr(start, i - start);
        if (any_quote) {
            std::string plain;
            for (const char c : token)
                if (c != '"') plain += c;
            mult = std::move(plain);
        } else {
            id = token;
        }
    }
    if (!id || !valid_class_id(*id)) return std::nullopt;
    return std::pair{std::move(mult), std::string(*id)};
}

Parsed<model::ClassDiagram> parse(std::string_view text) {
    return Parser().run(text);
}

}  // namespace quarn::mermaid::parser::classes
