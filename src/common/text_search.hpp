#pragma once
// Text search shared by the server's find in files and the application's highlighting of its results:
// the patterns built from a query and its switches, Unicode lower-casing for literal search, what
// counts as a word character, and regular expressions (PCRE2 with Unicode properties, JIT-compiled,
// with match limits so that no pattern can hang a search).

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/expected.hpp"

namespace quarn::common {

// Letters, marks, numbers and "_": the characters whole-word search counts as part of a word.
bool is_word_char(char32_t c);

// `text` lower-cased character by character (Unicode's simple mapping, with U+0130 becoming "i" and
// U+0307), for case-insensitive literal search. Line breaks stay where they are. Invalid UTF-8 bytes
// are kept as they are.
std::string lowercase_for_search(std::string_view text);

// `text` with every regular-expression metacharacter escaped.
std::string escape_regex(std::string_view text);

// The expression find in files compiles for a query: the query itself, or with `use_regex` false the
// escaped query; with `whole_word` wrapped as "\b(?:" ... ")\b".
std::string find_pattern(std::string_view query, bool whole_word, bool use_regex);

// The expression that highlights the matches in result lines: the escaped query (whole words: between
// two "\b"), or the query itself (whole words: "\b(?:" ... ")\b"). Nothing for a blank query.
std::optional<std::string> highlight_pattern(std::string_view query, bool whole_word, bool use_regex);

struct RegexOptions {
    bool case_sensitive = false;
    // "^" and "$" also at line starts and ends, a line ending at LF or CR LF.
    bool lines = false;
};

// A compiled expression. Matching uses scratch space of its own: one thread at a time per object.
class Regex {
public:
    struct Match {
        std::size_t start = 0;
        std::size_t end = 0;
    };
    // A match stopped by the match or depth limit (a pattern that backtracks without end).
    struct LimitExceeded {};

    // PCRE2's message when the pattern does not compile.
    static expected<Regex, std::string> compile(std::string_view pattern, RegexOptions options = {});

    Regex(Regex&&) noexcept;
    Regex& operator=(Regex&&) noexcept;
    ~Regex();

    // The first match in `subject` starting at or after `from` (a character boundary). `subject` must be
    // valid UTF-8; it is not checked again.
    expected<std::optional<Match>, LimitExceeded> find(std::string_view subject, std::size_t from = 0) const;

private:
    struct Impl;
    explicit Regex(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace quarn::common
