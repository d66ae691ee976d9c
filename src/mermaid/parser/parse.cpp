/*
 * Picks a diagram's grammar from the first word of its text and returns what that grammar read as
 * one variant type. parse skips blank and comment lines, looks the word up in a constant table and
 * calls the matching entry through a plain function pointer. as_diagram gives the grammars,
 * whatever their record types, that common signature.
 */
#include "mermaid/parser/parse.hpp"

#include <array>

#include "mermaid/parser/common.hpp"
#include "mermaid/parser/flowchart.hpp"
#include "mermaid/parser/kinds.hpp"

namespace quarn::mermaid::parser {

namespace {

using Result = quarn::expected<model::Diagram, std::string>;

// A kind's grammar with its record turned into the diagram variant.
template <auto Grammar>
Result as_diagram(std::string_view text) {
    auto parsed = Grammar(text);
    if (!parsed) return quarn::unexpected(std::move(parsed.error()));
    return model::Diagram(std::move(*parsed));
}

// The words that open each kind (any ASCII case), and its grammar.
struct Kind {
    std::array<std::string_view, 2> keywords;
    Result (*parse)(std::string_view);
};

// Kinds with a single keyword leave the second slot empty, and the lookup has to skip it.
constexpr Kind kKinds[] = {
    {{"flowchart", "graph"}, &as_diagram<flowchart::parse>},
    {{"sequenceDiagram"}, &as_diagram<sequence::parse>},
    {{"classDiagram"}, &as_diagram<classes::parse>},
    {{"stateDiagram", "stateDiagram-v2"}, &as_diagram<state::parse>},
    {{"erDiagram"}, &as_diagram<er::parse>},
    {{"pie"}, &as_diagram<pie::parse>},
    {{"gantt"}, &as_diagram<gantt::parse>},
    {{"gitGraph"}, &as_diagram<gitgraph::parse>},
    {{"mindmap"}, &as_diagram<mindmap::parse>},
    {{"timeline"}, &as_diagram<timeline::parse>},
    {{"journey"}, &as_diagram<journey::parse>},
    {{"quadrantChart"}, &as_diagram<quadrant::parse>},
    {{"xychart", "xychart-beta"}, &as_diagram<xychart::parse>},
};

}  // namespace

Result parse(std::string_view text) {
    std::string_view rest = text;
    while (!rest.empty()) {
        const std::size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        line = common::trim(common::strip_comment(common::trim(line)));
        if (line.empty()) continue;
        std::string_view word = common::split_word(line).first;
        // "graph;" reads as "graph". A word made of semicolons alone becomes empty here, and
        // without the empty check below it would match the unused slot of sequenceDiagram.
        while (word.ends_with(';'))
            word.remove_suffix(1);
        for (const Kind& kind : kKinds)
            for (const std::string_view keyword : kind.keywords)
                if (!keyword.empty() && common::iequals(word, keyword)) return kind.parse(text);
        // The first meaningful line decides: an unknown word there is an error even if a known one
        // follows.
        break;
    }
    return quarn::unexpected(std::string("unsupported diagram kind"));
}

}  // namespace quarn::mermaid::parser
