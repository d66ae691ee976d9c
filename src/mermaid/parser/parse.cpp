#include "mermaid/parser/parse.hpp"

#include "mermaid/parser/common.hpp"
#include "mermaid/parser/flowchart.hpp"

namespace quarn::mermaid::parser {

quarn::expected<model::Diagram, std::string> parse(std::string_view text) {
    std::string_view rest = text;
    while (!rest.empty()) {
        const std::size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        line = common::trim(common::strip_comment(common::trim(line)));
        if (line.empty()) continue;
        std::size_t end = 0;
        while (end < line.size() && !common::is_space(line[end]))
            ++end;
        std::string_view word = line.substr(0, end);
        while (word.ends_with(';'))
            word.remove_suffix(1);
        if (common::iequals(word, "flowchart") || common::iequals(word, "graph")) {
            auto chart = flowchart::parse(text);
            if (!chart) return quarn::unexpected(std::move(chart.error()));
            return model::Diagram(std::in_place_index<0>, std::move(*chart));
        }
        // The other kinds' grammars are not part of this engine yet: their blocks stay code.
        break;
    }
    return quarn::unexpected(std::string("unsupported diagram kind"));
}

}  // namespace quarn::mermaid::parser
