#pragma once
// The flowchart grammar: statements of nodes and links, subgraphs, class definitions and styles.

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/expected.hpp"
#include "mermaid/model/diagram.hpp"

namespace quarn::mermaid::parser::flowchart {

struct LinkChars {
    std::size_t dashes = 0;
    std::size_t equals = 0;
    std::size_t dots = 0;
    std::size_t length = 0;  // bytes counted
};

// Counts "-", "=" and "." from `pos`; a dot counts only after a dash, while the dots do not outnumber
// the dashes.
LinkChars count_link_chars(std::string_view text, std::size_t pos);

class Parser {
public:
    quarn::expected<model::Flowchart, std::string> run(std::string_view text);

private:
    // An empty string on success, else the error text.
    std::string statement(std::string_view stmt);
    std::string subgraph(std::string_view rest);
    std::string chain(std::string_view stmt);
    std::string link(std::string_view stmt, std::size_t& pos, model::Edge& edge);
    quarn::expected<std::string, std::string> node_token(std::string_view stmt, std::size_t& pos);

    model::Flowchart chart_;
    std::unordered_map<std::string, std::size_t> index_;
    std::unordered_map<std::string, std::size_t> subgraph_index_;
    std::vector<std::size_t> open_;
    bool first_seen_ = false;
};

quarn::expected<model::Flowchart, std::string> parse(std::string_view text);

}  // namespace quarn::mermaid::parser::flowchart
