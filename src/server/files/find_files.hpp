#pragma once
// Find in files: the lines of the text files below a folder that hold a literal text or match a regular
// expression, reported file by file in walk order. The walk enters every folder but a few build and
// tool folders (".git", "node_modules", "target", ...), follows no link, reads at most 50,000 files
// of at most 2 MiB each, and skips files that are not UTF-8. A query holding a line break is searched
// across lines. Blocking: run it on the blocking pool.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/text_search.hpp"
#include "core/expected.hpp"
#include "core/records/files.hpp"
#include "server/files/literal_search.hpp"

namespace quarn::server::files {

inline constexpr std::size_t kFindMaxFiles = 50000;
inline constexpr std::uint64_t kFindMaxFileSize = 2097152;
inline constexpr std::uint64_t kFindDefaultResults = 10000;
inline constexpr std::uint64_t kFindMostResults = 100000;
// Why a file whose text the regular expression could not decide on within its match limit is skipped.
inline constexpr std::string_view kRegexLimitSkipped = "Regex match limit exceeded";
// A hit's text longer than this goes out as a window around its first match.
inline constexpr std::size_t kHitTextLimit = 1024;
inline constexpr std::size_t kHitTextBefore = 256;

// "a, b,,c\d" -> {"a", "b", "c/d"}: split at ",", trimmed, empty pieces dropped, "\" made "/".
std::vector<std::string> parse_patterns(std::string_view text);
// Every CR LF, then every remaining CR, becomes LF.
std::string normalize_newlines(std::string_view text);
// `path` without the `root` folder in front (compared by components); the whole path when it does not
// lie under `root`. Invalid UTF-8 is replaced.
std::string relative_path(std::string_view root, std::string_view path);
// The whole `text` against `pattern`: "*" any run of bytes ("/" too), "?" any one byte.
bool wildcard_match(std::string_view pattern, std::string_view text);
// A pattern hits the path relative to `root`, or (without "/") its file name, or is a plain prefix of
// the relative path ("src" hits "srcfoo.txt").
bool matches_any_pattern(std::string_view path, std::string_view root,
                         const std::vector<std::string>& patterns);
// The folders the walk never enters.
bool is_never_entered(std::string_view folder_name);
// A hit's text: the line itself up to 1,024 bytes, else a window of at most 1,024 bytes that starts at
// most 256 bytes before `first_match`, cut at character boundaries, with "…" at each cut end.
std::string bounded_hit_text(std::string_view line, std::size_t first_match);

struct FindQuery {
    std::string query;  // normalized and trimmed, not empty
    bool case_sensitive = false;
    bool whole_word = false;
    bool use_regex = false;
};

// How a query meets a text.
class TextMatcher {
public:
    using LimitExceeded = common::Regex::LimitExceeded;

    // "Invalid regex: {message}" for a pattern that does not compile; "Invalid literal matcher:
    // {message}" for a literal searched across lines.
    static expected<TextMatcher, std::string> create(FindQuery query);

    bool multiline() const { return multiline_; }

    // One line (without its line break): the offset of the first match, nothing when it has none.
    // A literal matches where the line holds it (both lower-cased unless case-sensitive); as a whole
    // word at the first occurrence, from the left and without overlaps, whose neighbours are not word
    // characters. A regular expression matches where it finds a match.
    expected<std::optional<std::size_t>, LimitExceeded> match_line(std::string_view line) const;

    // Every hit of a valid UTF-8 text, at most `limit`: matching lines (split at LF, a trailing CR
    // removed) with their numbers, or, across lines, every match with the line it starts on and its
    // line breaks shown as "\n". The same hits as match_line() on every line, found faster.
    expected<std::vector<core::FileSearchMatch>, LimitExceeded> search(std::string_view text,
                                                                       std::size_t limit) const;
    // Whether `text`, valid UTF-8 or not, surely holds no hit: the literal (of a regex: the text every
    // match holds; across lines: its longest line) is nowhere in it. False when that cannot be told so
    // quickly.
    bool surely_without_hits(std::string_view text) const;
    // The same without the fast paths: match_line() on every line (line mode only). The reference the
    // fast paths are held against, and what a text they cannot take goes through.
    expected<std::vector<core::FileSearchMatch>, LimitExceeded> search_line_by_line(std::string_view text,
                                                                                    std::size_t limit) const;

private:
    TextMatcher() = default;
    template <class Candidates, class Direct>
    expected<std::vector<core::FileSearchMatch>, LimitExceeded> confirm(std::string_view text,
                                                                        std::string_view hay,
                                                                        std::size_t limit,
                                                                        Candidates next_candidate,
                                                                        Direct direct) const;
    expected<std::vector<core::FileSearchMatch>, LimitExceeded> across_lines(std::string_view text,
                                                                             std::size_t limit) const;

    FindQuery query_;
    std::string
        lowered_;  // the literal (of a regex: the text its matches hold), lower-cased unless case-sensitive
    bool ascii_ = false;
    // The literal in a text (without case: ASCII ones only); across lines, its longest line.
    std::optional<LiteralFinder> finder_;
    // A regex's other literals that every match holds (lower-cased without case): a text without one of
    // them has no hit.
    std::vector<std::pair<std::string, LiteralFinder>> other_literals_;
    bool multiline_ = false;
    std::optional<common::Regex> line_regex_;
    std::optional<common::Regex> buffer_regex_;  // the same, run over a whole text to find candidate lines
    std::optional<common::Regex> multiline_regex_;
};

// A text every match of the regular expression `pattern` holds, the longest found without looking into
// groups; empty when there is none or the pattern is beyond this simple reading (alternatives, inline
// options, quoting).
std::string required_literal(std::string_view pattern);
// Every such text, in the pattern's order (required_literal() is the longest, the first of equal ones).
std::vector<std::string> required_literals(std::string_view pattern);

// Whether a pattern run over a whole text with "^" and "$" at line edges finds at least the lines that
// match it alone: not when it holds \A, \z, \Z, \G or \K, lookaround, inline options or verbs.
bool line_prefilter_safe(std::string_view pattern);

struct FindRequest {
    std::string root;  // resolved
    std::string query;
    std::string include;
    std::string exclude;
    bool case_sensitive = false;
    bool whole_word = false;
    bool use_regex = false;
    std::uint64_t max_results = 0;  // 0: 10,000; at most 100,000
    unsigned threads = 0;           // 0: one per core
};

struct FindOutcome {
    std::optional<std::string> error;
    bool stopped = false;  // `should_stop` said so
};

// Searches as the request says; each file with hits goes to `sink` in walk order, whatever the number
// of threads: folders are listed and files searched ahead on a pool, and the outcomes are taken in
// order on the calling thread, which alone calls `sink` and `should_stop`. `should_stop` is asked
// before every folder, entry and file. Ends early, without error, at the limits. A file the regex
// cannot decide on within its match limit goes to `sink` as skipped, without matches. Errors: "Search
// root is not a directory", "Invalid regex: ...", or the system's text for a folder below the root
// that cannot be read.
FindOutcome find_in_files(const FindRequest& request, const std::function<void(core::FileSearchResult)>& sink,
                          const std::function<bool()>& should_stop);

}  // namespace quarn::server::files
