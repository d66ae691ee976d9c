/*
 * Turns the predicate steps of a compiled query into ready-to-run tests, then judges matches by
 * the text of their captured nodes. The constructor walks each pattern once and fills patterns_,
 * indexed by the pattern number that matches carry, with tests and #set! properties as copied
 * strings. satisfied() looks up that entry and runs its tests until one fails; the string overload
 * wraps its text in a callback and goes on to the other one. After construction only the regexes
 * are shared mutable state, each used under its own mutex.
 */
#include "app/syntax/query_predicates.hpp"

#include <spdlog/spdlog.h>
#include <tree_sitter/api.h>

#include <algorithm>
#include <set>
#include <span>

namespace quarn::app::syntax {

namespace {

enum class Kind { Eq, Match, AnyOf };

}  // namespace

struct QueryPredicates::Predicate {
    Kind kind = Kind::Eq;
    // Flips the result for each node, not the verdict on the whole capture: #not-eq? over two
    // nodes wants both to differ, #any-not-eq? just one.
    bool negated = false;
    bool any = false;  // one node of a quantified capture is enough
    std::uint32_t capture = 0;
    std::optional<std::uint32_t> other_capture;  // #eq? between two captures
    std::vector<std::string> values;
    // Regex matching keeps scratch space per object: one caller at a time.
    std::shared_ptr<common::Regex> regex;
    // Held by pointer because a mutex cannot move, while a Predicate is moved into its pattern's
    // vector. Both pointers are set only for a #match? whose regex compiled.
    std::shared_ptr<std::mutex> regex_mutex;
    bool broken = false;  // a regex that did not compile: the pattern never matches
};

struct QueryPredicates::Pattern {
    std::vector<Predicate> predicates;
    std::vector<std::pair<std::string, std::string>> properties;
};

QueryPredicates::QueryPredicates(const TSQuery* query, std::string_view what) {
    const std::uint32_t count = ts_query_pattern_count(query);
    patterns_.resize(count);
    std::set<std::string> unknown;
    const auto string_of = [query](std::uint32_t id) {
        std::uint32_t len = 0;
        const char* s = ts_query_string_value_for_id(query, id, &len);
        return std::string(s, len);
    };
    for (std::uint32_t p = 0; p < count; ++p) {
        std::uint32_t steps = 0;
        const TSQueryPredicateStep* step = ts_query_predicates_for_pattern(query, p, &steps);
        std::size_t i = 0;
        // (#eq? @a "x") arrives as String, Capture, String, Done: with i at 0, end becomes 3, args
        // covers steps 1 and 2, and i moves to 4.
        while (i < steps) {
            // One predicate: a name string, arguments, Done.
            std::size_t end = i;
            while (end < steps && step[end].type != TSQueryPredicateStepTypeDone)
                ++end;
            if (end == i || step[i].type != TSQueryPredicateStepTypeString) {
                i = end + 1;
                continue;
            }
            const std::string name = string_of(step[i].value_id);
            const auto args = std::span(step + i + 1, step + end);
            // Moved on before any branch below can continue, or the loop would read the same
            // predicate forever.
            i = end + 1;
            if (name == "set!") {
                // A key without a value is kept with an empty one; a #set! whose first argument is
                // a capture is not kept.
                if (!args.empty() && args[0].type == TSQueryPredicateStepTypeString) {
                    std::string value;
                    if (args.size() > 1 && args[1].type == TSQueryPredicateStepTypeString) {
                        value = string_of(args[1].value_id);
                    }
                    patterns_[p].properties.emplace_back(string_of(args[0].value_id), std::move(value));
                }
                continue;
            }
            Predicate pred;
            std::string base = name;
            // any- comes off before not-, so any-not-eq? becomes any, negated and eq?. any-of? is
            // a name of its own and keeps its prefix; not-any-of? loses only not-.
            if (base.starts_with("any-") && base != "any-of?") {
                pred.any = true;
                base = base.substr(4);
            }
            if (base.starts_with("not-")) {
                pred.negated = true;
                base = base.substr(4);
            }
            if (base == "eq?") {
                pred.kind = Kind::Eq;
            } else if (base == "match?") {
                pred.kind = Kind::Match;
            } else if (base == "any-of?") {
                pred.kind = Kind::AnyOf;
            } else {
                unknown.insert(name);
                continue;
            }
            if (args.size() < 2 || args[0].type != TSQueryPredicateStepTypeCapture) {
                unknown.insert(name + " (malformed)");
                continue;
            }
            pred.capture = args[0].value_id;
            for (const auto& arg : args.subspan(1)) {
                if (arg.type == TSQueryPredicateStepTypeCapture && pred.kind == Kind::Eq) {
                    pred.other_capture = arg.value_id;
                } else if (arg.type == TSQueryPredicateStepTypeString) {
                    pred.values.push_back(string_of(arg.value_id));
                }
            }
            if (pred.kind == Kind::Match) {
                if (pred.values.empty()) {
                    pred.broken = true;
                } else {
                    // Compiled once per query.
                    auto regex = common::Regex::compile(pred.values.front(), {.case_sensitive = true});
                    if (regex) {
                        pred.regex = std::make_shared<common::Regex>(std::move(*regex));
                        pred.regex_mutex = std::make_shared<std::mutex>();
                    } else {
                        spdlog::warn("[syntax] {}: #match? pattern '{}' does not compile: {}", what,
                                     pred.values.front(), regex.error());
                        pred.broken = true;
                    }
                }
            }
            patterns_[p].predicates.push_back(std::move(pred));
        }
    }
    if (!unknown.empty()) {
        std::string names;
        for (const auto& n : unknown)
            names += (names.empty() ? "" : ", ") + n;
        spdlog::info("[syntax] {}: ignoring unknown predicates: {}", what, names);
    }
}

// Defined here, where Predicate and Pattern are complete types: the vector cannot destroy its
// elements from the header's declarations alone.
QueryPredicates::~QueryPredicates() = default;
QueryPredicates::QueryPredicates(QueryPredicates&&) noexcept = default;
QueryPredicates& QueryPredicates::operator=(QueryPredicates&&) noexcept = default;

namespace {

// PCRE2 is handed only valid UTF-8; a file's bytes may be anything.
bool valid_utf8(std::string_view s) {
    // n is the number of continuation bytes the lead byte announces, cp the code point gathered so
    // far. C3 A9 gives n = 1 and cp = 3, then 3 << 6 | 0x29 = 0xE9.
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t n = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            n = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            n = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            n = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + n >= s.size()) return false;
        for (std::size_t k = 1; k <= n; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Smallest code point for each length, which rules out overlong forms: C0 80 decodes to 0,
        // below 0x80. Surrogates and values past 0x10FFFF are refused too.
        static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
        if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += n + 1;
    }
    return true;
}

std::string_view node_text(TSNode node, const QueryPredicates::NodeText& text_of) {
    const std::size_t start = ts_node_start_byte(node);
    return text_of(start, std::max<std::size_t>(ts_node_end_byte(node), start));
}

}  // namespace

// Offsets past the end of source are clamped, which gives shorter or empty text instead of an
// exception from substr.
bool QueryPredicates::satisfied(const TSQueryMatch& match, std::string_view source) const {
    return satisfied(match, [source](std::size_t start, std::size_t end) {
        start = std::min(start, source.size());
        return source.substr(start, std::min(end, source.size()) - start);
    });
}

bool QueryPredicates::satisfied(const TSQueryMatch& match, const NodeText& source) const {
    if (match.pattern_index >= patterns_.size()) return true;
    for (const Predicate& pred : patterns_[match.pattern_index].predicates) {
        // Comes before negation is looked at, so a #not-match? with a broken regex fails too; it
        // also keeps the null regex pointers from being used below.
        if (pred.broken) return false;
        std::vector<std::string_view> texts;
        std::vector<std::string_view> others;
        for (std::uint16_t i = 0; i < match.capture_count; ++i) {
            const TSQueryCapture& c = match.captures[i];
            if (c.index == pred.capture) texts.push_back(node_text(c.node, source));
            if (pred.other_capture && c.index == *pred.other_capture)
                others.push_back(node_text(c.node, source));
        }
        // A capture absent from the match (optional) does not constrain it.
        if (texts.empty()) continue;
        const auto test = [&](std::string_view text) -> bool {
            bool hit = false;
            switch (pred.kind) {
                case Kind::Eq:
                    if (pred.other_capture) {
                        // Compared with the first node of the other capture. If that has none, hit
                        // stays false: #eq? fails and #not-eq? holds.
                        hit = !others.empty() && text == others.front();
                    } else {
                        hit = !pred.values.empty() && text == pred.values.front();
                    }
                    break;
                case Kind::Match: {
                    // Text that is not UTF-8 counts as no hit, and so does a failed search;
                    // #not-match? then holds.
                    if (valid_utf8(text)) {
                        std::lock_guard lock(*pred.regex_mutex);
                        const auto found = pred.regex->find(text);
                        hit = found && found->has_value();
                    }
                    break;
                }
                case Kind::AnyOf:
                    hit = std::find(pred.values.begin(), pred.values.end(), text) != pred.values.end();
                    break;
            }
            return hit != pred.negated;
        };
        const bool ok = pred.any ? std::any_of(texts.begin(), texts.end(), test)
                                 : std::all_of(texts.begin(), texts.end(), test);
        if (!ok) return false;
    }
    return true;
}

// For a key set twice the first value wins. An empty view still means that the key was set,
// nullopt that it was not. The view points into this object's own strings.
std::optional<std::string_view> QueryPredicates::property(std::uint32_t pattern, std::string_view key) const {
    if (pattern >= patterns_.size()) return std::nullopt;
    for (const auto& [k, v] : patterns_[pattern].properties) {
        if (k == key) return std::string_view(v);
    }
    return std::nullopt;
}

}  // namespace quarn::app::syntax
