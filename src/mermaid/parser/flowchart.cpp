/*
 * Parses flowchart text into a model::Flowchart and stops at the first statement that fails.
 * Parser::run cuts lines into statements, statement handles the keywords, and what remains goes to
 * chain, which alternates node_token and link over one shared position. index_ and subgraph_index_
 * map ids to positions in chart_.nodes and chart_.subgraphs, and open_ is the stack of subgraphs
 * that still wait for their "end". Statements act in source order, so an id resolves only to what
 * earlier text has declared. Inside the parser an empty error string means success.
 */
#include "mermaid/parser/flowchart.hpp"

#include <algorithm>

#include "mermaid/parser/common.hpp"
#include "mermaid/parser/parse.hpp"

namespace quarn::mermaid::parser::flowchart {

using namespace common;
using model::Edge;
using model::Lines;

namespace {

std::vector<std::string_view> split_statements(std::string_view line) {
    std::vector<std::string_view> out;
    bool quoted = false;
    std::size_t start = 0;
    // The loop runs one step past the end so that the last piece is flushed without a ";". "A;
    // B[";"]" gives two pieces, since the quoted semicolon does not split.
    for (std::size_t i = 0; i <= line.size(); ++i) {
        if (i < line.size() && line[i] == '"') quoted = !quoted;
        if (i == line.size() || (!quoted && line[i] == ';')) {
            const std::string_view piece = trim(line.substr(start, i - start));
            if (!piece.empty()) out.push_back(piece);
            start = i + 1;
        }
    }
    return out;
}

// The first whitespace-separated word and the rest after it.
std::pair<std::string_view, std::string_view> split_word(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && !is_space(text[i]))
        ++i;
    return {text.substr(0, i), text.substr(i)};
}

// Replaces the style of a known name in place, so the last definition wins while the list keeps
// the order of first mention.
void set_style(std::vector<std::pair<std::string, model::NodeStyle>>& list, std::string_view name,
               model::NodeStyle style) {
    for (auto& [key, value] : list) {
        if (key == name) {
            value = std::move(style);
            return;
        }
    }
    list.emplace_back(std::string(name), std::move(style));
}

struct Closing {
    std::size_t at = 0;      // start of the closing segment
    std::size_t after = 0;   // first byte after it, end marker included
    std::size_t length = 0;  // its link characters
    // Marker code with the same values as Edge::end: 0 for none, 1 for ">", 2 for "o" and 3 for
    // "x".
    std::uint8_t end = 0;
};

// The closing segment of text on a link, searched outside double quotes from `pos`.
std::optional<Closing> find_closing(std::string_view s, std::size_t pos, std::uint8_t line) {
    // Line codes are 0 for solid, 1 for dotted and 2 for thick. A dotted link closes at the first
    // ".->" outside quotes; failing that, a bare ".-" counts only at the very end of the text.
    if (line == 1) {
        bool quoted = false;
        for (std::size_t i = pos; i < s.size(); ++i) {
            if (s[i] == '"')
                quoted = !quoted;
            else if (!quoted && s.substr(i).starts_with(".->"))
                return Closing{i, i + 3, 1, 1};
        }
        const std::string_view body = trim(s.substr(pos));
        if (body.ends_with(".-")) {
            // body is a trimmed view into s, so the pointer difference turns its end back into an
            // offset in s.
            const std::size_t at = static_cast<std::size_t>(body.data() - s.data()) + body.size() - 2;
            return Closing{at, at + 2, 1, 0};
        }
        return std::nullopt;
    }
    const char run_char = line == 2 ? '=' : '-';
    bool quoted = false;
    for (std::size_t i = pos; i < s.size();) {
        if (s[i] == '"') {
            quoted = !quoted;
            ++i;
            continue;
        }
        if (quoted || s[i] != run_char) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < s.size() && s[j] == run_char)
            ++j;
        const std::size_t run = j - i;
        // A single "-" as in "e-mail", or a run followed by other text as in "a--b", belongs to
        // the label and is passed over whole.
        if (run >= 2) {
            if (j == s.size() || is_space(s[j])) return Closing{i, j, run, 0};
            if (s[j] == '>') return Closing{i, j + 1, run, 1};
            if (line == 0 && s[j] == 'o') return Closing{i, j + 1, run, 2};
            if (line == 0 && s[j] == 'x') return Closing{i, j + 1, run, 3};
        }
        i = j;
    }
    return std::nullopt;
}

std::string near(std::string_view what, std::string_view s, std::size_t pos) {
    // substr throws when its start lies past the end, hence the clamp for errors found at the end
    // of a statement.
    return std::string(what) + " near " + debug_quote(s.substr(std::min(pos, s.size())));
}

}  // namespace

// For "-.->" this gives 2 dashes, 1 dot and length 3; the ">" ends the count and is left for the
// caller.
LinkChars count_link_chars(std::string_view text, std::size_t pos) {
    LinkChars c;
    std::size_t i = pos;
    while (i < text.size()) {
        const char ch = text[i];
        if (ch == '=') {
            ++c.equals;
        } else if (ch == '-') {
            ++c.dashes;
        } else if (ch == '.' && c.dashes > 0 && c.dots <= c.dashes) {
            ++c.dots;
        } else {
            break;
        }
        ++i;
    }
    c.length = i - pos;
    return c;
}

quarn::expected<model::Flowchart, std::string> Parser::run(std::string_view text) {
    std::size_t statements = 0;
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        line = trim(strip_comment(trim(line)));
        for (const std::string_view stmt : split_statements(line)) {
            // The header counts as a statement too, so a lone "flowchart TD" is accepted as an
            // empty chart, while blank or comment-only text is an error.
            ++statements;
            std::string error = statement(stmt);
            if (!error.empty()) return quarn::unexpected(std::move(error));
        }
    }
    if (statements == 0 && chart_.nodes.empty() && chart_.edges.empty())
        return quarn::unexpected(std::string("not a mermaid flowchart"));
    return std::move(chart_);
}

std::string Parser::statement(std::string_view stmt) {
    const auto [word, rest_raw] = split_word(stmt);
    const std::string_view rest = trim(rest_raw);
    // Only the first statement can be the header, and it is optional: any other first statement
    // falls through and is parsed normally.
    if (!first_seen_) {
        first_seen_ = true;
        if (iequals(word, "flowchart") || iequals(word, "graph")) {
            std::string_view dir = rest;
            while (dir.ends_with(';'))
                dir.remove_suffix(1);
            dir = trim(dir);
            if (!dir.empty()) {
                const model::Direction d = model::Direction::parse(dir);
                if (d == model::Direction::NotGiven) return "unknown direction " + debug_quote(dir);
                chart_.direction = d;
            }
            return {};
        }
    }
    // Keywords are matched as whole words without regard to case and before nodes, so "end --> B"
    // closes a subgraph, whereas "end-->B" is a different first word and reaches chain.
    if (iequals(word, "subgraph")) return subgraph(rest);
    if (iequals(word, "end")) {
        if (!open_.empty()) open_.pop_back();
        return {};
    }
    if (iequals(word, "direction")) {
        // Outside a subgraph the statement has no effect; the chart's own direction comes from the
        // header.
        if (!open_.empty()) chart_.subgraphs[open_.back()].direction = model::Direction::parse(rest);
        return {};
    }
    if (iequals(word, "classDef")) {
        const auto [name, props] = split_word(rest);
        if (name.empty()) return "classDef without a name";
        set_style(chart_.class_defs, name, parse_style_props(trim(props)));
        return {};
    }
    if (iequals(word, "class")) {
        const auto [ids, name_raw] = split_word(rest);
        const std::string_view name = trim(name_raw);
        if (name.empty()) return {};
        std::size_t at = 0;
        while (at <= ids.size()) {
            std::size_t comma = ids.find(',', at);
            if (comma == std::string_view::npos) comma = ids.size();
            const std::string_view id = trim(ids.substr(at, comma - at));
            // Moves on before the checks below, so that continue cannot repeat an id. For "a,b"
            // the start goes 0, 2, 4 and the loop ends as 4 exceeds the length 3.
            at = comma + 1;
            const auto found = index_.find(std::string(id));
            // Only nodes that exist by now get the class; the statement creates none and reports
            // no error for unknown ids.
            if (id.empty() || found == index_.end()) continue;
            auto& classes = chart_.nodes[found->second].classes;
            if (std::find(classes.begin(), classes.end(), name) == classes.end()) classes.emplace_back(name);
        }
        return {};
    }
    if (iequals(word, "style")) {
        const auto [id, props_raw] = split_word(rest);
        const std::string_view props = trim(props_raw);
        if (!props.empty()) set_style(chart_.node_styles, id, parse_style_props(props));
        return {};
    }
    // Accepted without effect; falling through to chain would read these words as node ids.
    if (iequals(word, "click") || iequals(word, "linkStyle") || iequals(word, "accTitle") ||
        iequals(word, "accDescr"))
        return {};
    return chain(stmt);
}

std::string Parser::subgraph(std::string_view rest) {
    std::size_t pos = 0;
    const auto id = rest.empty() ? std::nullopt : read_id(rest, pos);
    if (!id) return "subgraph without an id";
    // Bounds the depth of open_, and with it the length of the parent chains in the chart.
    if (open_.size() >= kMaxNesting) return kTooDeep;
    const std::string_view after = trim(rest.substr(pos));
    model::Subgraph sg;
    sg.id = *id;
    if (after.empty()) {
        sg.title = {*id};
    } else {
        const auto shaped = parse_shaped_label(after, 0);
        // The shaped label must use up the whole rest to serve as the title; otherwise the rest is
        // taken as plain text with its outer quotes removed.
        if (shaped && shaped->consumed == after.size()) {
            sg.title = shaped->lines;
        } else {
            std::string_view bare = after;
            while (bare.starts_with('"'))
                bare.remove_prefix(1);
            while (bare.ends_with('"'))
                bare.remove_suffix(1);
            sg.title = split_label_lines(bare);
        }
    }
    if (!open_.empty()) sg.parent = open_.back();
    const std::size_t index = chart_.subgraphs.size();
    // emplace keeps the first index when an id is repeated, although each subgraph still gets its
    // own entry in the chart. It has to run before sg is moved from.
    subgraph_index_.emplace(sg.id, index);
    chart_.subgraphs.push_back(std::move(sg));
    open_.push_back(index);
    return {};
}

// Reads one node at pos, leaves pos behind it and returns the id. The node is created on first
// mention and updated on later ones.
quarn::expected<std::string, std::string> Parser::node_token(std::string_view s, std::size_t& pos) {
    auto id = read_id(s, pos);
    if (!id) return quarn::unexpected(near("expected a node", s, pos));
    const auto existing = index_.find(*id);
    // An id that names an earlier subgraph, and no node, becomes an edge endpoint by itself; no
    // node is created for it.
    if (existing == index_.end() && subgraph_index_.contains(*id)) return std::move(*id);
    skip_ws(s, pos);
    const auto shaped = parse_shaped_label(s, pos);
    if (shaped) pos += shaped->consumed;
    std::vector<std::string> classes;
    while (s.substr(pos).starts_with(":::")) {
        // Stepping over the colons even when no id follows guarantees that the loop ends.
        pos += 3;
        if (auto cls = read_id(s, pos)) {
            if (std::find(classes.begin(), classes.end(), *cls) == classes.end()) classes.push_back(*cls);
        }
    }
    if (existing != index_.end()) {
        model::Node& node = chart_.nodes[existing->second];
        // A bare mention keeps the label and shape given before; only a new shaped label replaces
        // them. Classes are merged without duplicates.
        if (shaped) {
            node.label = shaped->lines;
            node.shape = shaped->shape;
        }
        for (auto& cls : classes)
            if (std::find(node.classes.begin(), node.classes.end(), cls) == node.classes.end())
                node.classes.push_back(std::move(cls));
        return std::move(*id);
    }
    model::Node node;
    node.id = *id;
    node.label = shaped ? shaped->lines : Lines{*id};
    node.shape = shaped ? shaped->shape : model::NodeShape::Rectangle;
    node.classes = std::move(classes);
    // The index is taken before the push below, so it is the position the node is about to get.
    index_.emplace(node.id, chart_.nodes.size());
    // Membership is settled at the first mention: a node first seen outside a subgraph does not
    // join one that mentions it later.
    if (!open_.empty()) chart_.subgraphs[open_.back()].members.push_back(node.id);
    chart_.nodes.push_back(std::move(node));
    return std::move(*id);
}

// Reads one link at pos into edge, including its text or |label|. The caller must have skipped
// whitespace and checked that pos is inside s.
std::string Parser::link(std::string_view s, std::size_t& pos, Edge& edge) {
    const std::size_t link_start = pos;
    std::size_t count = 0;
    std::size_t min = 2;
    // A "<" start is accepted for a solid run of at least two dashes closed by ">", as in "<-->";
    // both ends then get the arrow code 1.
    if (s[pos] == '<') {
        const LinkChars c = count_link_chars(s, pos + 1);
        const std::size_t after = pos + 1 + c.length;
        if (c.dashes < 2 || c.dots > 0 || c.equals > 0 || after >= s.size() || s[after] != '>')
            return near("expected an edge", s, link_start);
        edge.start = 1;
        edge.end = 1;
        count = c.dashes;
        pos = after + 1;
    } else {
        if ((s[pos] == 'o' || s[pos] == 'x') && s.substr(pos + 1).starts_with("--")) {
            edge.start = s[pos] == 'o' ? 2 : 3;
            ++pos;
        }
        const LinkChars c = count_link_chars(s, pos);
        if (c.equals > 0) {
            edge.line = 2;
            count = c.equals;
        } else if (c.dots > 0) {
            edge.line = 1;
            count = c.dashes;
            // The dotted opener "-." before a text holds just one dash, so the usual minimum of
            // two would reject it.
            min = 1;
        } else {
            count = c.dashes;
        }
        if (c.length == 0 || (c.dashes == 0 && c.equals == 0) || count < min)
            return near("expected an edge", s, link_start);
        pos += c.length;
        bool marker = false;
        // A marker must touch the run. In "A --oB" the "o" is therefore taken as the circle end
        // and the target is B; a space before the target keeps its first letter.
        if (pos < s.size() && (s[pos] == '>' || s[pos] == 'o' || s[pos] == 'x')) {
            edge.end = s[pos] == '>' ? 1 : s[pos] == 'o' ? 2 : 3;
            ++pos;
            marker = true;
        }
        // Handles text inside the link: "A -- yes --> B" has a bare run, then the label "yes",
        // then a closing segment that supplies the end marker. When no closing segment is found,
        // as in "A --- B", the run alone is the link and pos stays behind it.
        if (!marker && pos < s.size() && is_space(s[pos])) {
            std::size_t text_at = pos;
            skip_ws(s, text_at);
            if (const auto closing = find_closing(s, text_at, edge.line)) {
                std::string_view text = s.substr(text_at, closing->at - text_at);
                if (!text.empty() && is_space(text.back())) text.remove_suffix(1);
                edge.label = split_label_lines(text);
                edge.end = closing->end;
                count = std::max(count, closing->length);
                pos = closing->after;
            }
        }
    }
    // Two characters are the base length: "-->" gives 0 and "---->" gives 2. The clamp keeps a
    // huge run within 32 bits.
    edge.extra_len = count > 2 ? static_cast<std::uint32_t>(std::min<std::size_t>(count - 2, UINT32_MAX)) : 0;
    skip_ws(s, pos);
    if (pos < s.size() && s[pos] == '|') {
        const std::size_t close = s.find('|', pos + 1);
        if (close == std::string_view::npos) return "unterminated |edge label|";
        // This comes after the inline text, so a |label| replaces a label set there.
        edge.label = split_label_lines(trim(s.substr(pos + 1, close - pos - 1)));
        pos = close + 1;
    }
    return {};
}

std::string Parser::chain(std::string_view s) {
    std::size_t pos = 0;
    auto from = node_token(s, pos);
    if (!from) return from.error();
    std::string previous = std::move(*from);
    while (true) {
        skip_ws(s, pos);
        if (pos >= s.size()) return {};
        Edge edge;
        if (std::string error = link(s, pos, edge); !error.empty()) return error;
        skip_ws(s, pos);
        if (pos >= s.size()) return "edge without a target node";
        auto to = node_token(s, pos);
        if (!to) return to.error();
        edge.from = std::move(previous);
        // Copied, not moved, because the same id becomes the source of the next edge: "A --> B -->
        // C" gives A to B and B to C.
        edge.to = *to;
        previous = std::move(*to);
        chart_.edges.push_back(std::move(edge));
    }
}

quarn::expected<model::Flowchart, std::string> parse(std::string_view text) {
    // run moves the chart out of the parser, so each call needs a fresh one.
    return Parser{}.run(text);
}

}  // namespace quarn::mermaid::parser::flowchart
