#include "mermaid/parser/parse.hpp"

#include "mermaid/parser/common.hpp"
#include "mermaid/parser/flowchart.hpp"
#include "mermaid/parser/kinds.hpp"

namespace quarn::mermaid::parser {

namespace {

template <std::size_t Tag, typename T>
quarn::expected<model::Diagram, std::string> wrap(quarn::expected<T, std::string> parsed) {
    if (!parsed) return quarn::unexpected(std::move(parsed.error()));
    return model::Diagram(std::in_place_index<Tag>, std::move(*parsed));
}

}  // namespace

quarn::expected<model::Diagram, std::string> parse(std::string_view text) {
    std::string_view rest = text;
    while (!rest.empty()) {
        const std::size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        line = common::trim(common::strip_comment(common::trim(line)));
        if (line.empty()) continue;
        std::string_view word = common::split_word(line).first;
        while (word.ends_with(';'))
            word.remove_suffix(1);
        using common::iequals;
        if (iequals(word, "flowchart") || iequals(word, "graph")) return wrap<0>(flowchart::parse(text));
        if (iequals(word, "sequenceDiagram")) return wrap<1>(sequence::parse(text));
        if (iequals(word, "classDiagram")) return wrap<2>(classes::parse(text));
        if (iequals(word, "stateDiagram") || iequals(word, "stateDiagram-v2"))
            return wrap<3>(state::parse(text));
        if (iequals(word, "erDiagram")) return wrap<4>(er::parse(text));
        if (iequals(word, "pie")) return wrap<5>(pie::parse(text));
        if (iequals(word, "gantt")) return wrap<6>(gantt::parse(text));
        if (iequals(word, "gitGraph")) return wrap<9>(gitgraph::parse(text));
        if (iequals(word, "mindmap")) return wrap<10>(mindmap::parse(text));
        if (iequals(word, "timeline")) return wrap<7>(timeline::parse(text));
        if (iequals(word, "journey")) return wrap<8>(journey::parse(text));
        if (iequals(word, "quadrantChart")) return wrap<11>(quadrant::parse(text));
        if (iequals(word, "xychart") || iequals(word, "xychart-beta")) return wrap<12>(xychart::parse(text));
        break;
    }
    return quarn::unexpected(std::string("unsupported diagram kind"));
}

}  // namespace quarn::mermaid::parser
