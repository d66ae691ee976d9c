/*
 * Reads git graph text into a flat list of commands in source order, without working out branches
 * or the current head. parse splits off the first word of a line to choose the command, and
 * extract_kw_value finds the optional id and tag of a commit.
 */
#include "mermaid/parser/common.hpp"
#include "mermaid/parser/kinds.hpp"

namespace quarn::mermaid::parser::gitgraph {

using namespace common;

std::optional<std::string> extract_kw_value(std::string_view rest, std::string_view key) {
    // The search runs on a lowered copy, so key must be given in lower case. Its offset is then
    // used on rest, which keeps the value's own case and relies on both having equal length.
    const std::string lower = lower_ascii(rest);
    const std::size_t at = lower.find(std::string(key) + ":");
    if (at == std::string::npos) return std::nullopt;
    std::size_t pos = at + key.size() + 1;
    skip_ws(rest, pos);
    std::string_view value;
    if (pos < rest.size() && rest[pos] == '"') {
        const std::size_t close = rest.find('"', pos + 1);
        // For ' id: "v 1"' at is 1, pos moves from 4 to the quote at 5, and the value is "v 1".
        // Without a closing quote the value runs to the end of the line.
        value =
            rest.substr(pos + 1, close == std::string_view::npos ? std::string_view::npos : close - pos - 1);
    } else {
        value = split_word(rest.substr(pos)).first;
    }
    if (value.empty()) return std::nullopt;
    return std::string(value);
}

Parsed<model::GitGraph> parse(std::string_view text) {
    model::GitGraph graph;
    const auto lines = clean_lines(text);
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const auto [word, rest] = split_word(lines[i]);
        const std::string_view next = split_word(trim(rest)).first;
        const std::string name(strip_quotes(next));
        // Command words are case-sensitive here. Unknown words and commands without a name are
        // skipped, while a commit needs neither id nor tag.
        if (word == "commit") {
            graph.commands.emplace_back(
                model::GitCommit{extract_kw_value(rest, "id"), extract_kw_value(rest, "tag")});
        } else if (word == "branch" && !name.empty()) {
            graph.commands.emplace_back(model::GitBranch{name});
        } else if (word == "checkout" && !name.empty()) {
            graph.commands.emplace_back(model::GitCheckout{name});
        } else if (word == "merge" && !name.empty()) {
            graph.commands.emplace_back(model::GitMerge{name});
        } else if ((word == "cherry-pick" || word == "cherrypick") && !next.empty()) {
            graph.commands.emplace_back(model::GitCherryPick{std::string(next)});
        }
    }
    if (graph.commands.empty()) return quarn::unexpected(std::string("gitGraph without commands"));
    return graph;
}

}  // namespace quarn::mermaid::parser::gitgraph
