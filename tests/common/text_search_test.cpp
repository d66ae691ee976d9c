// Search patterns and their matching: the patterns built from a query and its switches, Unicode
// lower-casing and word characters, PCRE2 with Unicode word boundaries, and the limit that stops a
// pattern which backtracks without end.

#include "common/text_search.hpp"

#include <gtest/gtest.h>

namespace quarn::common {
namespace {

// Collects the matches from left to right, passing the whole text with an offset so that `^` and
// `\b` still see what comes before it. A matching error ends the list just as the last match does.
std::vector<std::string> all_matches(const Regex& regex, std::string_view text) {
    std::vector<std::string> out;
    for (std::size_t from = 0; from <= text.size();) {
        auto found = regex.find(text, from);
        if (!found || !*found) break;
        out.emplace_back(text.substr((*found)->start, (*found)->end - (*found)->start));
        // An empty match must move on by one, or it would be found again forever. `x*` on "ab"
        // matches emptily at 0, 1 and 2; then `from` is 3, past the size, and the loop ends.
        from = (*found)->end > (*found)->start ? (*found)->end : (*found)->end + 1;
    }
    return out;
}

// Searching and highlighting build their patterns separately, and the table shows where they
// differ. The group matters for "foo|bar": without it, `\bfoo|bar\b` would tie each boundary to
// one alternative and match the start of "foobar".
TEST(TextSearch, PatternsFollowTheSwitches) {
    struct Case {
        std::string query;
        bool whole_word, use_regex;
        std::string find;
        // No value means there is nothing to highlight, as for a query of blanks, although
        // searching still looks for those blanks.
        std::optional<std::string> highlight;
    };
    for (const auto& c : std::vector<Case>{
             {"a.b", false, false, "a\\.b", "a\\.b"},
             {"a.b", false, true, "a.b", "a.b"},
             {"foo", true, false, "\\b(?:foo)\\b", "\\bfoo\\b"},
             {"foo|bar", true, true, "\\b(?:foo|bar)\\b", "\\b(?:foo|bar)\\b"},
             {"(x)", false, false, "\\(x\\)", "\\(x\\)"},
             {"über ö", false, false, "über ö", "über ö"},
             {"  ", false, false, "  ", std::nullopt},
         }) {
        EXPECT_EQ(find_pattern(c.query, c.whole_word, c.use_regex), c.find) << c.query;
        EXPECT_EQ(highlight_pattern(c.query, c.whole_word, c.use_regex), c.highlight) << c.query;
    }
    // Every escaped query matches itself and only itself.
    const std::string tricky = "a+b*c?(d)[e]{f}|g^h$i.j\\k/l#m-n";
    auto regex = Regex::compile(escape_regex(tricky), {.case_sensitive = true});
    ASSERT_TRUE(regex);
    // The letters around the query show that just the query itself is matched, without its
    // surroundings.
    EXPECT_EQ(all_matches(*regex, "x" + tricky + "y"), std::vector<std::string>{tricky});
    EXPECT_EQ(all_matches(*regex, "aab"), std::vector<std::string>{});
}

TEST(TextSearch, HighlightingFollowsCaseAndWords) {
    auto insensitive = Regex::compile(*highlight_pattern("foo", false, false));
    EXPECT_EQ(all_matches(*insensitive, "Foo fOO"), (std::vector<std::string>{"Foo", "fOO"}));
    auto literal = Regex::compile(*highlight_pattern("a.b", false, false));
    EXPECT_EQ(all_matches(*literal, "axb a.b"), std::vector<std::string>{"a.b"});
    auto words = Regex::compile(*highlight_pattern("foo|bar", true, true));
    // "foobar" gives nothing: its "foo" has no boundary after it and its "bar" none before it.
    EXPECT_EQ(all_matches(*words, "foo foobar bar"), (std::vector<std::string>{"foo", "bar"}));
    EXPECT_FALSE(Regex::compile(*highlight_pattern("(", false, true)));
    // A pattern that does not compile yields a message with the place of the error; offset 1 is
    // the end of "(".
    EXPECT_EQ(Regex::compile("(").error(), "missing closing parenthesis at offset 1");
}

TEST(TextSearch, WordBoundariesKnowEveryScript) {
    auto word = Regex::compile(find_pattern("über", true, false));
    ASSERT_TRUE(word);
    // "drüber" contains the word, but r and ü are both word characters, so no boundary lies
    // between them. The hyphen in "Über-all" does make one.
    EXPECT_EQ(all_matches(*word, "über alles, Über-all, drüber"), (std::vector<std::string>{"über", "Über"}));
    auto greek = Regex::compile(find_pattern("λόγος", true, true));
    EXPECT_EQ(all_matches(*greek, "ο λόγος· λόγοςx"), std::vector<std::string>{"λόγος"});
    struct Case {
        char32_t c;
        bool word;
    };
    for (const auto& c : std::vector<Case>{{'a', true},
                                           {'_', true},
                                           {'7', true},
                                           {'-', false},
                                           {' ', false},
                                           {U'é', true},
                                           {U'λ', true},
                                           {U'中', true},
                                           {0x0301, true} /* a mark */,
                                           {U'٣', true} /* Arabic-Indic three */,
                                           {U'€', false},
                                           {U'。', false}})
        EXPECT_EQ(is_word_char(c.c), c.word) << static_cast<std::uint32_t>(c.c);
}

TEST(TextSearch, LowerCasingForLiterals) {
    struct Case {
        std::string text, lowered;
    };
    // Lowering can change the length: İ goes from two bytes to three and the Kelvin sign from
    // three to one, so an offset in the lowered text need not fit the original. The last Σ of a
    // word becomes σ, not ς, and malformed bytes pass through.
    for (const auto& c : std::vector<Case>{{"Hello, WORLD", "hello, world"},
                                           {"ÜBER Straße", "über straße"},
                                           {"İstanbul", "i\xCC\x87stanbul"},
                                           {"\xE2\x84\xAA", "k"},  // the Kelvin sign
                                           {"ΣΑΣ", "σασ"},
                                           {"line\nLINE\r\n", "line\nline\r\n"},
                                           {"bad\xFF\xC3", "bad\xFF\xC3"}})
        EXPECT_EQ(lowercase_for_search(c.text), c.lowered) << c.text;
}

TEST(TextSearch, LinesModeSeesEveryLineEdge) {
    auto ends = Regex::compile("x$", {.lines = true});
    // In lines mode `$` matches before "\r\n" as well as before "\n" and at the end of the text.
    EXPECT_EQ(all_matches(*ends, "ax\r\nbx\ncx"), (std::vector<std::string>{"x", "x", "x"}));
    auto starts = Regex::compile("^b", {.lines = true});
    // "bb" counts once, since its second b does not start a line even though the search resumes
    // there.
    EXPECT_EQ(all_matches(*starts, "ab\r\nb\nbb"), (std::vector<std::string>{"b", "b"}));
}

TEST(TextSearch, RunawayBacktrackingStopsAtTheLimit) {
    // The nested repeats can split a run of n letters in 2^(n-1) ways, 8 for "aaaa", and a failing
    // end makes the matcher go through them.
    auto runaway = Regex::compile("(a+)+$");
    ASSERT_TRUE(runaway);
    // The result is an error, not "no match", so a caller can tell a search that gave up from one
    // that found nothing.
    EXPECT_FALSE(runaway->find(std::string(5000, 'a') + "b"));
    // The same pattern succeeds where the first greedy attempt reaches the end: the limit stops
    // the backtracking, not the pattern.
    EXPECT_TRUE(runaway->find(std::string(50, 'a')).value());
}

}  // namespace
}  // namespace quarn::common
