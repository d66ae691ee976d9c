#pragma once
// The text predicates of a tree-sitter query, which the C runtime leaves to its caller: #eq?,
// #not-eq?, #any-eq?, #any-not-eq?, #match?, #not-match?, #any-match?, #any-not-match?, #any-of?,
// #not-any-of?, and the properties of #set! (injection.language). Unknown predicates are ignored and
// logged once per query.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/text_search.hpp"

struct TSQuery;
struct TSQueryMatch;

namespace quarn::app::syntax {

class QueryPredicates {
public:
    // Reads every pattern's predicates; `what` names the query in log lines.
    QueryPredicates(const TSQuery* query, std::string_view what);
    ~QueryPredicates();
    QueryPredicates(QueryPredicates&&) noexcept;
    QueryPredicates& operator=(QueryPredicates&&) noexcept;

    // Whether the match's captured text (out of `source`, the text its tree was parsed from) satisfies
    // every predicate of its pattern. Safe to call from several threads.
    bool satisfied(const TSQueryMatch& match, std::string_view source) const;
    // The same with the text of each captured node (its start and end byte) from `text_of`.
    using NodeText = std::function<std::string_view(std::size_t start, std::size_t end)>;
    bool satisfied(const TSQueryMatch& match, const NodeText& text_of) const;
    // The value of `#set! key value` on the pattern.
    std::optional<std::string_view> property(std::uint32_t pattern, std::string_view key) const;

private:
    struct Predicate;
    struct Pattern;
    std::vector<Pattern> patterns_;
};

}  // namespace quarn::app::syntax
