#include "mermaid/parser/common.hpp"
#include "mermaid/parser/kinds.hpp"
#include "mermaid/parser/parse.hpp"

namespace quarn::mermaid::parser::mindmap {

using namespace common;

Parsed<model::Mindmap> parse(std::string_view text) {
    model::Mindmap map;
    // Depths count from the first node's indentation, so that the usual indented root is at depth 0.
    std::vector<std::size_t> stack;
    // The node last seen at each depth: the parent of the next node one deeper.
    std::vector<std::size_t> owners;
    bool first = true;
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        std::string_view raw = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        if (raw.ends_with('\r')) raw.remove_suffix(1);
        const std::string_view stripped = strip_comment(raw);
        const std::string_view content = trim(stripped);
        if (content.empty()) continue;
        std::size_t indent = 0;
        while (indent < stripped.size() && is_space(stripped[indent]))
            ++indent;
        if (first) {
            first = false;
            if (iequals(split_word(content).first, "mindmap")) continue;
        }
        if (stack.empty()) stack.push_back(indent);
        while (stack.size() >= 2 && stack.back() > indent)
            stack.pop_back();
        if (indent > stack.back()) stack.push_back(indent);
        // The layout's rows come from depth; nesting this deep is hostile rather than a mind map.
        if (stack.size() - 1 > kMaxNesting) return quarn::unexpected(std::string(kTooDeep));
        model::MindmapNode node;
        node.depth = stack.size() - 1;
        if (node.depth > 0) node.parent = owners[node.depth - 1];
        owners.resize(node.depth + 1);
        owners[node.depth] = map.nodes.size();
        const std::size_t open = content.find('(');
        std::size_t pos = 0;
        if (content.starts_with(')') && open != std::string_view::npos) {
            node.label = split_label_lines(content.substr(1, open - 1));
            node.shape = model::NodeShape::Circle;
        } else if (const auto id = read_id(content, pos)) {
            skip_ws(content, pos);
            node.label = {*id};
            if (const auto shaped = parse_shaped_label(content, pos)) {
                if (!shaped->lines.empty()) node.label = shaped->lines;
                node.shape = shaped->shape;
            }
        } else {
            node.label = split_label_lines(content);
        }
        map.nodes.push_back(std::move(node));
    }
    if (map.nodes.empty()) return quarn::unexpected(std::string("mindmap without nodes"));
    return map;
}

}  // namespace quarn::mermaid::parser::mindmap
