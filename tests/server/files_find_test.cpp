// Find in files: its pattern helpers, the per-line rules, the fast paths against a plain per-line
// reference on random text, the walk's edge cases on real folders, and the hits held against ripgrep
// on a generated corpus.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <random>
#include <set>

#include "common/test_process.hpp"
#include "core/utf8.hpp"
#include "files_test_support.hpp"
#include "server/files/find_files.hpp"
#include "server/files/literal_search.hpp"

namespace quarn::server::files {
namespace {

namespace fs = std::filesystem;
using core::FileSearchResult;
using quarn::test::TempDir;

// Creates missing parent folders and replaces an existing file. Binary mode keeps CR LF and
// invalid bytes as given, and the temporary stream closes at the end of the statement, so the
// content is on file before a search starts.
void write(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// For queries that must compile; tests of refused patterns call create themselves and look at the
// error.
TextMatcher matcher(std::string query, bool case_sensitive = false, bool whole_word = false,
                    bool use_regex = false) {
    auto created = TextMatcher::create(FindQuery{std::move(query), case_sensitive, whole_word, use_regex});
    EXPECT_TRUE(created) << created.error();
    return std::move(*created);
}

TEST(FindPatterns, SplitNormalizeAndWildcards) {
    // Entries are split at commas and trimmed, empty ones are dropped, and a backslash becomes a
    // slash, so c\d turns into c/d.
    EXPECT_EQ(parse_patterns(" a, b ,,c\\d ,"), (std::vector<std::string>{"a", "b", "c/d"}));
    // CR LF counts as one line break and a lone CR as another, which keeps line counts right in
    // files with mixed endings.
    EXPECT_EQ(normalize_newlines("a\r\nb\rc\n"), "a\nb\nc\n");
    EXPECT_EQ(relative_path("/r/", "/r/a/b"), "a/b");
    // The root has to end at a path separator: /rr/a begins with the characters /r but does not
    // lie below it, so it comes back unchanged.
    EXPECT_EQ(relative_path("/r", "/rr/a"), "/rr/a");
    struct Case {
        std::string pattern, text;
        bool match;
    };
    for (const auto& c : std::vector<Case>{{"*.rs", "src/a.rs", true},
                                           {"a?c", "abc", true},
                                           {"a?c", "ac", false},
                                           {"docs/*.md", "docs/x/y.md", true},
                                           {"*", "", true},
                                           {"a*b*c", "aXbYbc", true},
                                           {"a*b", "aXbY", false},
                                           {"abc", "ABC", false}})
        EXPECT_EQ(wildcard_match(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
    const std::vector<std::string> tests{"tests"};
    EXPECT_TRUE(matches_any_pattern("/r/tests/a.c", "/r", tests));
    EXPECT_TRUE(matches_any_pattern("/r/testsuite.txt", "/r", tests));  // a plain prefix
    // The relative path src/tests.c does not start with tests, and its file name is tests.c, not
    // tests, so neither way of matching applies.
    EXPECT_FALSE(matches_any_pattern("/r/src/tests.c", "/r", tests));
    EXPECT_TRUE(matches_any_pattern("/r/deep/x.rs", "/r", {"*.rs"}));
    // An empty list matches nothing. The walk must therefore treat an empty include field
    // separately, since there it lets files through.
    EXPECT_FALSE(matches_any_pattern("/r/a", "/r", {}));
}

TEST(FindPatterns, LongLinesGoOutAsAWindow) {
    // The line is 4006 bytes with the hit at 2000. The window starts 256 bytes before the hit and
    // spans 1024 bytes: 256 of a, 6 of needle and 762 of b. An ellipsis of three bytes marks each
    // cut end.
    const std::string line = std::string(2000, 'a') + "needle" + std::string(2000, 'b');
    const auto text = bounded_hit_text(line, 2000);
    EXPECT_EQ(text, "\xE2\x80\xA6" + std::string(256, 'a') + "needle" + std::string(1024 - 262, 'b') +
                        "\xE2\x80\xA6");
    // Exactly 1024 bytes still go out whole and unmarked; only a longer line is cut.
    EXPECT_EQ(bounded_hit_text(std::string(1024, 'x'), 5), std::string(1024, 'x'));
    // Never a cut inside a character.
    std::string wide;
    // Each of these characters takes two bytes, so the line is 1400 bytes long and every odd
    // offset falls inside a character.
    for (int i = 0; i < 700; ++i)
        wide += "é";
    const auto cut = bounded_hit_text(wide, 700);
    EXPECT_TRUE(core::valid_utf8(cut));
    // The extra 6 bytes are the two ellipses of three bytes each, which do not count towards the
    // window.
    EXPECT_LE(cut.size(), 1024u + 6);
}

TEST(FindMatching, LinesAsTheRulesSay) {
    struct Case {
        std::string query;
        bool case_sensitive, whole_word, use_regex;
        std::string line;
        // Where the first accepted hit starts, or nothing. For foo|bar as a whole word in "xbar
        // bar", the bar at 1 is refused because a letter comes before it, so the answer is 5. An
        // underscore counts as part of a word, a hyphen does not.
        std::optional<std::size_t> at;
    };
    for (const auto& c : std::vector<Case>{
             {"foo", false, true, false, "Foo_bar foo", 8},  // the first occurrence is inside a word
             {"foo", false, true, false, "Foo_bar", std::nullopt},
             {"foo", false, false, false, "xFOOy", 1},
             {"foo", true, false, false, "xFOOy", std::nullopt},
             {"über", false, true, false, "Ein Über-Ich", 4},
             {"über", false, true, false, "drüber", std::nullopt},
             {"aa", false, true, false, "aaa aa", 4},  // occurrences do not overlap
             {"i\xCC\x87", false, false, false, "İ", 0},
             {"a.b", false, false, false, "axb", std::nullopt},
             {"a.b", false, false, true, "axb", 0},
             {"foo|bar", false, true, true, "xbar bar", 5},
             {"^\\s*$", false, false, true, "   ", 0},
         }) {
        auto m = matcher(c.query, c.case_sensitive, c.whole_word, c.use_regex);
        EXPECT_EQ(m.match_line(c.line).value(), c.at) << c.query << " in " << c.line;
    }
    // The expression library's message is passed on behind a fixed prefix. The pattern is one
    // character long, so the parenthesis is missed at offset 1.
    EXPECT_EQ(TextMatcher::create(FindQuery{"(", false, false, true}).error(),
              "Invalid regex: missing closing parenthesis at offset 1");
}

TEST(FindMatching, AcrossLines) {
    auto m = matcher("end\nstart", false, false, false);
    ASSERT_TRUE(m.multiline());
    const auto hits = m.search("a\nthe END\r\nStart here\nend\nstart\n", 100).value();
    // The line number is the one where the hit begins, counted from 1. The text keeps the file's
    // own case, and the break inside it, CR LF or LF, is shown as a backslash and an n, so a hit
    // stays on one line of output.
    EXPECT_EQ(hits, (std::vector<core::FileSearchMatch>{{2, "END\\nStart"}, {4, "end\\nstart"}}));
    auto regex = matcher("a\\nb", false, false, true);
    EXPECT_FALSE(regex.multiline());  // an escape is no line break: never across lines
    EXPECT_TRUE(regex.search("a\nb\n", 10).value().empty());
}

// Random lines of ASCII and UTF-8, some ending in CR LF and some holding a lone CR.
std::string random_text(std::mt19937& rng) {
    static const std::vector<std::string> pieces = {
        "foo", "Foo",  "FOO",  "bar",     "_",   " ",  "  ",     "\t",      "x",      "ab",
        "aab", "über", "Über", "İ",       "i̇",   "é",  "λόγος",  "中文",    "\u212A", "a.b",
        "(",   ")",    "-",    "foo_bar", "123", "\r", "struct", "net_ops", "end"};
    std::string text;
    // Zero lines are possible, so the empty text is among the cases.
    const int lines = std::uniform_int_distribution<int>(0, 12)(rng);
    for (int l = 0; l < lines; ++l) {
        const int words = std::uniform_int_distribution<int>(0, 8)(rng);
        for (int w = 0; w < words; ++w)
            text += pieces[std::uniform_int_distribution<std::size_t>(0, pieces.size() - 1)(rng)];
        text += std::uniform_int_distribution<int>(0, 3)(rng) == 0 ? "\r\n" : "\n";
    }
    // Half of the texts end in a line without a line break that holds a hit, which a scan that
    // looks only for complete lines would lose.
    if (std::uniform_int_distribution<int>(0, 1)(rng)) text += "foo tail";
    return text;
}

TEST(FindMatching, FastPathsAgreeWithEveryLineAlone) {
    struct Query {
        std::string query;
        bool case_sensitive, whole_word, use_regex;
    };
    // These are the queries for which scanning a whole text could differ from testing one line at
    // a time. Anchors and empty matches depend on where a line begins and ends, a\sb could reach
    // across a line break, and \r or .$ could see the CR of a CR LF ending. Others need case
    // matching beyond ASCII or look behind the hit.
    const std::vector<Query> queries = {{"foo", false, false, false},
                                        {"foo", true, false, false},
                                        {"foo", false, true, false},
                                        {"foo", true, true, false},
                                        {"über", false, true, false},
                                        {"İ", false, false, false},
                                        {"a.b", false, false, false},
                                        {"a.b", false, false, true},
                                        {"k", false, false, false},
                                        {"i", false, false, false},
                                        {"K", true, true, false},
                                        {"^foo", false, false, true},
                                        {"foo$", false, false, true},
                                        {"^$", false, false, true},
                                        {"^\\s*$", false, false, true},
                                        {"b.r", true, false, true},
                                        {"\\bstruct\\s+\\w+_ops\\b", false, false, true},
                                        {"x*", false, false, true},
                                        {"(foo|bar)\\s", false, true, true},
                                        {"[^a]$", false, false, true},
                                        {"end$", false, false, true},
                                        {"\\r", false, false, true},
                                        {".$", false, false, true},
                                        {"a\\sb", false, false, true},
                                        {"(?i)FOO", true, false, true},
                                        {"(?<=a)b", false, false, true},
                                        {"net_\\w+", false, false, true},
                                        {"fo+_bar\\b", false, false, true},
                                        {"Über", true, false, true},
                                        {"aab|foo", false, false, true}};
    // The fixed seed gives the same texts on each run with the same library, so a failure can be
    // repeated.
    std::mt19937 rng(1234);
    for (int round = 0; round < 400; ++round) {
        const auto text = random_text(rng);
        for (const auto& q : queries) {
            auto m = matcher(q.query, q.case_sensitive, q.whole_word, q.use_regex);
            // The texts are far too short to reach 1000 hits, so that limit compares complete
            // results, while 2 checks that both ways stop after the same hits.
            for (const std::size_t limit : {std::size_t{1000}, std::size_t{2}}) {
                ASSERT_EQ(m.search(text, limit).value(), m.search_line_by_line(text, limit).value())
                    << q.query << " in [" << text << "]";
            }
            // The promise runs one way only. False may be returned for a text without hits and
            // costs just a search, but true for a text with a hit would drop that file from the
            // results.
            if (m.surely_without_hits(text))
                ASSERT_TRUE(m.search_line_by_line(text, 1000).value().empty())
                    << q.query << " in [" << text << "]";
        }
    }
}

TEST(FindMatching, ALiteralAcrossLinesIsPassedOverOnlyWhereItHasNoHit) {
    struct Query {
        std::string query;
        bool case_sensitive, whole_word;
    };
    // Each query holds a line break, which makes the matcher search across lines. They include an
    // empty middle line, letters that non-ASCII characters match when case is ignored, and a first
    // line that is not ASCII.
    const std::vector<Query> queries = {{"end\nfoo", false, false}, {"end\nfoo", true, false},
                                        {"end\nfoo", false, true},  {"k\ns", false, false},
                                        {"ab\n\nx", false, false},  {"über\nfoo", false, false}};
    std::mt19937 rng(77);
    for (int round = 0; round < 400; ++round) {
        auto text = random_text(rng);
        // Every other round has no CR at all, so texts that need newline normalisation and texts
        // that do not are both covered.
        if (round % 2 == 0) std::erase(text, '\r');
        for (const auto& q : queries) {
            auto m = matcher(q.query, q.case_sensitive, q.whole_word, false);
            ASSERT_TRUE(m.multiline());
            // Only a claim of no hits is checked, against a full search; a text that is not passed
            // over needs no check here.
            if (m.surely_without_hits(text)) {
                ASSERT_TRUE(m.search(text, 1000).value().empty()) << q.query << " in [" << text << "]";
            }
        }
    }
    // Passed over where its longest line is missing, with CR or without; kept where that line is.
    auto m = matcher("end\nstart", false, false, false);
    EXPECT_TRUE(m.surely_without_hits("the end\nof it\n"));
    EXPECT_TRUE(m.surely_without_hits("the end\r\nof it\r\n"));
    EXPECT_FALSE(m.surely_without_hits("the END\r\nStart\n"));
    EXPECT_FALSE(m.surely_without_hits("the END\rStart\n"));
    EXPECT_FALSE(m.surely_without_hits("the END\nStart\n"));
}

TEST(FindLiteral, TheFilterFindsWhatAPlainScanFinds) {
    // Letters, whose cases differ in bit 0x20, and bytes that differ in it without being letters.
    const std::string alphabet = "aAbBzZ@`_[{\n\x80\xc0";
    // Only A to Z change. The characters @ and ` also differ in just bit 0x20, so a filter that
    // merely sets that bit would take one for the other; the finder must still tell them apart.
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    std::mt19937 rng(99);
    const auto pick = [&] {
        return alphabet[std::uniform_int_distribution<std::size_t>(0, alphabet.size() - 1)(rng)];
    };
    for (int round = 0; round < 3000; ++round) {
        // Even rounds ignore case. The needle is then put in lower case before the finder gets it,
        // while the haystack keeps its mixed case.
        const bool caseless = round % 2 == 0;
        // Lengths start at 0, so some haystacks are empty or shorter than the needle.
        std::string hay(std::uniform_int_distribution<std::size_t>(0, 150)(rng), ' ');
        for (auto& c : hay)
            c = pick();
        std::string needle(std::uniform_int_distribution<std::size_t>(1, 5)(rng), ' ');
        for (auto& c : needle)
            c = caseless ? lower(pick()) : pick();
        const LiteralFinder finder(needle, caseless);
        // Each start offset is tried, including the one just past the last byte, where the finder
        // has to return nothing.
        for (std::size_t from = 0; from <= hay.size(); ++from) {
            std::optional<std::size_t> expected;
            // Written as a sum because hay.size() - needle.size() would wrap round to a huge value
            // when the haystack is the shorter one.
            for (std::size_t at = from; !expected && at + needle.size() <= hay.size(); ++at) {
                bool same = true;
                for (std::size_t i = 0; same && i < needle.size(); ++i)
                    same = (caseless ? lower(hay[at + i]) : hay[at + i]) == needle[i];
                if (same) expected = at;
            }
            ASSERT_EQ(finder.find(hay, from), expected)
                << "[" << needle << "] in [" << hay << "] from " << from;
        }
    }
}

TEST(FindLiteral, AnchorsOnTheRarestBytes) {
    // "_" is common in source code; two rare letters lead the filter instead.
    const std::string needle = "zanzibar_marker";
    const LiteralFinder finder(needle, true);
    EXPECT_EQ(needle[finder.first_anchor()], 'z');
    // The letter z also stands at offset 3, but the second anchor goes to a different byte: b is
    // the next rarest, and two different bytes rule out more places than one byte twice.
    EXPECT_EQ(needle[finder.second_anchor()], 'b');
    // Across lines, the line break and the indentation after it are in every text: never anchors while
    // the needle has other bytes.
    const std::string lines = "final_pass();\n\tcleanup_all();";
    const LiteralFinder across(lines, true);
    // Compares the anchor bytes, not their offsets, since both characters occur twice in the
    // needle.
    EXPECT_EQ(lines.substr(across.first_anchor(), 1) + lines.substr(across.second_anchor(), 1), ";(");
    const LiteralFinder blank("\n\t", false);
    // With nothing but a break and a tab to choose from, these become anchors after all, and they
    // must still be two different positions.
    EXPECT_NE(blank.first_anchor(), blank.second_anchor());
}

TEST(FindMatching, TheLiteralEveryRegexMatchHolds) {
    // The second of each pair has to occur in every match of the first. Too short a literal only
    // costs speed, but one that is too long loses hits: abc+d matches abccd, which holds abc but
    // not abcd. A quantifier that allows zero repeats therefore takes its character out of the
    // run.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"\\bstruct\\s+\\w+_ops\\b", "struct"},
        {"abc*", "ab"},         // a quantifier takes its character back
        {"abc+d", "abc"},       // but "+" keeps one
        {"ab?cde", "cde"},      // the longest run
        {"a{2}bcd", "bcd"},     // braces count as none
        {"(abc)defg", "defg"},  // groups are not looked into
        {"[a-z]+\\.x\\(y", ".x(y"},
        {"\\x41bcd\\p{L}\\d", "bcd"},
        {"naïv?e", "naï"},
        {"a\\\\bc", "a\\bc"},
        {"foo|barbaz", ""},  // alternatives
        {"(?i)hello", ""},   // inline options
        {"(*UCP)hello", ""},
        {"\\Qa.b\\E", ""},
        {"abc)", ""},
    };
    for (const auto& [pattern, literal] : cases)
        EXPECT_EQ(required_literal(pattern), literal) << pattern;
    // Without case "k" also matches the Kelvin sign, and "s" the long s: those lines are not passed over.
    EXPECT_EQ(matcher("kab", false, false, true)
                  .search("x\n\xE2\x84\xAA"
                          "ab\n",
                          10)
                  .value()
                  .size(),
              1u);
    EXPECT_EQ(matcher("ast", false, false, true).search("a\xC5\xBFt\n", 10).value().size(), 1u);
}

TEST(FindMatching, AFileWithoutOneOfARegexsLiteralsIsPassedOver) {
    // Here all the runs are returned in pattern order, where required_literal picks just the
    // longest.
    EXPECT_EQ(required_literals("\\bstruct\\s+\\w+_ops\\b"), (std::vector<std::string>{"struct", "_ops"}));
    // The optional u leaves colo and r, the class ends that run, and the counted b is left out,
    // which makes a and cdefg runs of their own.
    EXPECT_EQ(required_literals("colou?r[0-9]ab{2}cdefg"),
              (std::vector<std::string>{"colo", "r", "a", "cdefg"}));
    // A match needs only one of the alternatives, so no run is certain to occur.
    EXPECT_TRUE(required_literals("foo|barbaz").empty());
    const auto ops = matcher("\\bstruct\\s+\\w+_ops\\b", false, false, true);
    // The text holds struct but not _ops, and a single missing run is enough to rule it out.
    EXPECT_TRUE(ops.surely_without_hits("struct a;\nstruct b;\n"));
    // Case is ignored by this query, so _OPS has to count as _ops when the runs are looked for.
    EXPECT_FALSE(ops.surely_without_hits("struct a;\nstruct b_OPS {\n"));
    EXPECT_EQ(ops.search("x\nSTRUCT b_ops {\n", 10).value().size(), 1u);
    // A literal a quantifier shortens is looked for without its last character.
    const auto colour = matcher("colou?r_values?", false, false, true);
    // The runs are colo and r_value, and color_value holds both although it has neither the u nor
    // the final s.
    EXPECT_FALSE(colour.surely_without_hits("color_value\n"));
    EXPECT_EQ(colour.search("color_value\n", 10).value().size(), 1u);
    // Without case "k" also matches the Kelvin sign: that literal cannot rule a text out.
    const auto kelvin = matcher("abcdef\\s+kab", false, false, true);
    EXPECT_FALSE(
        kelvin.surely_without_hits("abcdef \xE2\x84\xAA"
                                   "ab\n"));
    EXPECT_EQ(kelvin
                  .search("abcdef \xE2\x84\xAA"
                          "ab\n",
                          10)
                  .value()
                  .size(),
              1u);
}

TEST(FindMatching, RunawayPatternsEndWithTheLimit) {
    auto m = matcher("(a+)+$", false, false, true);
    // The nested quantifiers can split a run of n letters in 2 to the power n-1 ways, and the
    // final b makes each of them fail. The result must be an error and not an empty list, so that
    // a caller can tell an undecided text from one without hits.
    EXPECT_FALSE(m.search(std::string(5000, 'a') + "b\n", 10));
}

// Searches a folder tree that each test builds for itself; the root does not exist until the first
// file is written into it.
class FindWalkTest : public ::testing::Test {
protected:
    // Runs a request against the test's root, whatever root it carried, and gathers line numbers
    // by relative path. The map sorts by path, so tests do not depend on the order in which files
    // are reported.
    std::map<std::string, std::vector<std::uint32_t>> find(FindRequest request,
                                                           FindOutcome* outcome = nullptr) {
        request.root = root.string();
        // Filled from the callback without a lock, so results have to be handed over one at a
        // time.
        std::map<std::string, std::vector<std::uint32_t>> hits;
        auto done = find_in_files(
            request,
            [&](FileSearchResult result) {
                for (const auto& match : result.matches)
                    hits[result.path].push_back(match.line);
            },
            [] { return false; });
        // The message is evaluated only when the check fails, and then the error holds a value to
        // dereference.
        EXPECT_EQ(done.error, std::nullopt) << *done.error;
        if (outcome) *outcome = done;
        return hits;
    }
    TempDir temp;
    // Built from temp, so it has to be declared after it.
    fs::path root = temp / "root";
};

TEST_F(FindWalkTest, IncludesExcludesAndNeverEnteredFolders) {
    write(root / "src/a.rs", "needle\n");
    write(root / "src/docs/x.md", "needle\n");
    write(root / "docs/guide.md", "needle\n");
    write(root / "docs/deep/more.md", "needle\n");
    write(root / "lib/b.rs", "needle\n");
    write(root / "tests/t.c", "needle\n");
    write(root / "testsuite.txt", "needle\n");
    write(root / "node_modules/m.js", "needle\n");
    write(root / "build/out.txt", "needle\n");
    write(root / "x/build", "needle\n");  // a file named like a skipped folder is searched
    const auto names = [](const auto& hits) {
        std::set<std::string> out;
        for (const auto& [path, lines] : hits)
            out.insert(path);
        return out;
    };
    // Without an include pattern, node_modules and the folder build are not entered.
    EXPECT_EQ(names(find({.query = "needle"})),
              (std::set<std::string>{"src/a.rs", "src/docs/x.md", "docs/guide.md", "docs/deep/more.md",
                                     "lib/b.rs", "tests/t.c", "testsuite.txt", "x/build"}));
    EXPECT_EQ(names(find({.query = "needle", .include = "src, docs/*.md"})), std::set<std::string>{});
    EXPECT_EQ(names(find({.query = "needle", .include = "*.rs"})),
              (std::set<std::string>{"src/a.rs", "lib/b.rs"}));
    // A pattern without "/" also hits file names: the file x/build goes too.
    EXPECT_EQ(names(find({.query = "needle", .exclude = "tests, build"})),
              (std::set<std::string>{"src/a.rs", "src/docs/x.md", "docs/guide.md", "docs/deep/more.md",
                                     "lib/b.rs"}));
    // Naming a folder that is normally skipped opens it for this search.
    EXPECT_EQ(names(find({.query = "needle", .include = "node_modules"})),
              std::set<std::string>{"node_modules/m.js"});
    EXPECT_EQ(names(find({.query = "needle", .include = "docs/guide.md"})),
              std::set<std::string>{"docs/guide.md"});
    FindOutcome outcome;
    // A query of nothing but whitespace ends without hits, and find itself checks that no error is
    // set.
    EXPECT_TRUE(find({.query = " \r\n "}, &outcome).empty());
}

TEST_F(FindWalkTest, LimitsOfSizeResultsAndLinks) {
    // The first line takes 7 bytes, so the file is exactly 2097152 bytes, or 2 MiB. That size is
    // still searched; one more byte, as in over.txt, and the file is left out.
    const std::string exact = "needle\n" + std::string(2097152 - 7, 'x');
    write(root / "exact.txt", exact);
    write(root / "over.txt", exact + "x");
    write(root / "many.txt", "needle\nneedle\nneedle\nneedle\n");
    // Has no zero byte, so it is the invalid UTF-8 after the word that keeps this file out of the
    // hits.
    write(root / "binary.bin", std::string("needle\xff\xfe", 8));
    fs::create_directories(temp / "elsewhere");
    write(temp / "elsewhere/far.txt", "needle\n");
    // Neither a link to a file nor a link to a folder is followed, so far.txt must not turn up
    // under either name.
    fs::create_symlink(temp / "elsewhere/far.txt", root / "file-link");
    fs::create_directory_symlink(temp / "elsewhere", root / "dir-link");
    auto hits = find({.query = "needle"});
    EXPECT_EQ(hits, (std::map<std::string, std::vector<std::uint32_t>>{{"exact.txt", {1}},
                                                                       {"many.txt", {1, 2, 3, 4}}}));
    // The limit stops inside a file, at that line.
    FindOutcome outcome;
    // Only the sum is checked: which file is searched first, and so which lines make up the two
    // hits, is left open.
    std::size_t total = 0;
    for (const auto& [path, lines] : find({.query = "needle", .max_results = 2}, &outcome))
        total += lines.size();
    EXPECT_EQ(total, 2u);
    // Reaching the result limit is a normal end; stopped is set when the caller cancels.
    EXPECT_FALSE(outcome.stopped);
}

TEST(FindWalk, TheFileLimitLeavesTheRestUnsearched) {
    // 50,001 files are quicker to make in memory.
    quarn::test::MemoryDir memory;
    TempDir temp;
    // An empty path means there is no folder in memory, and the test then uses an ordinary
    // temporary one.
    const fs::path root = memory.path().empty() ? temp.path() : memory.path();
    // One file more than the limit, so exactly one has to stay unsearched.
    for (std::size_t i = 0; i < kFindMaxFiles + 1; ++i) {
        const int fd =
            ::open((root / ("f" + std::to_string(i))).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        // The leading colons pick the system call over the write helper of this file. A failed
        // open is caught here too, since writing to -1 returns -1.
        ASSERT_EQ(::write(fd, "needle\n", 7), 7);
        ::close(fd);
    }
    std::size_t searched = 0;
    // The result limit lies well above the number of files, so only the file limit can end this
    // search.
    const auto outcome = find_in_files(
        {.root = root.string(), .query = "needle", .max_results = 100000},
        [&](FileSearchResult result) { searched += result.matches.size(); }, [] { return false; });
    EXPECT_EQ(outcome.error, std::nullopt);
    // Each file holds one hit, so the number of hits equals the number of files searched. Stopping
    // at the limit is not an error, as the check above shows.
    EXPECT_EQ(searched, kFindMaxFiles);
}

TEST_F(FindWalkTest, ErrorsAndCancellation) {
    write(root / "a.txt", "hello\n");
    auto outcome = find_in_files(
        {.root = (root / "none").string(), .query = "x"}, [](auto) {}, [] { return false; });
    // A bad root is reported in the outcome, not thrown, and so is a pattern that does not
    // compile.
    EXPECT_EQ(outcome.error, "Search root is not a directory");
    outcome = find_in_files(
        {.root = root.string(), .query = "(", .use_regex = true}, [](auto) {}, [] { return false; });
    EXPECT_EQ(outcome.error, "Invalid regex: missing closing parenthesis at offset 1");
    // A file the expression cannot decide on is skipped and reported; the others' hits stay.
    write(root / "sub/long.txt", std::string(100000, 'a') + "b\n");
    write(root / "sub/short.txt", "aaa\n");
    std::vector<FileSearchResult> results;
    outcome = find_in_files(
        {.root = root.string(), .query = "(a+)+$", .use_regex = true},
        [&](FileSearchResult result) { results.push_back(std::move(result)); }, [] { return false; });
    EXPECT_EQ(outcome.error, std::nullopt);
    // Files may be reported in any order, so the results are sorted before they are checked by
    // index.
    std::sort(results.begin(), results.end(), [](auto& a, auto& b) { return a.path < b.path; });
    ASSERT_EQ(results.size(), 2U);
    EXPECT_EQ(results[0].path, "sub/long.txt");
    // An undecided file is still delivered, without matches and with a reason, so the user can
    // learn that it was not fully searched. The search as a whole has no error.
    EXPECT_TRUE(results[0].matches.empty());
    EXPECT_EQ(results[0].skipped, "Regex match limit exceeded");
    EXPECT_EQ(results[1].path, "sub/short.txt");
    EXPECT_EQ(results[1].matches.size(), 1U);
    EXPECT_EQ(results[1].skipped, std::nullopt);
    // The last argument is asked whether to stop and says yes from the start. Cancelling sets
    // stopped and leaves the error empty.
    outcome = find_in_files(
        {.root = root.string(), .query = "a"}, [](auto) {}, [] { return true; });
    EXPECT_EQ(outcome.error, std::nullopt);
    EXPECT_TRUE(outcome.stopped);
}

// ---- against ripgrep ------------------------------------------------------------------------------

std::set<std::pair<std::string, std::uint32_t>> rg_hits(const fs::path& root,
                                                        const std::vector<std::string>& flags,
                                                        const std::string& query) {
    // The flags give ripgrep the same rules as the walk: hidden files are searched, ignore files
    // have no effect, links are not followed, and 2M is the same 2 MiB limit. With --crlf a $ also
    // matches before CR LF, and --null ends each path with a zero byte for the parsing below.
    std::vector<std::string> argv{"rg", "-j1", "--no-ignore", "--hidden", "--no-follow",  "--max-filesize",
                                  "2M", "-n",  "--crlf",      "--null",   "--no-heading", "--with-filename"};
    for (const char* name :
         {".git", ".hg", ".svn", "node_modules", "target", "dist", "build", ".next", ".cache"})
        argv.push_back(std::string("-g!") + name);
    argv.insert(argv.end(), flags.begin(), flags.end());
    // Marks the next argument as the pattern, so a query that starts with a hyphen would not be
    // read as a flag.
    argv.push_back("-e");
    argv.push_back(query);
    argv.push_back(root.string());
    const auto result = quarn::test::run_process(argv);
    std::set<std::pair<std::string, std::uint32_t>> hits;
    std::size_t start = 0;
    // Each record is the path, a zero byte, the line number, a colon, the line's text and a line
    // break. Searching for the colon only after the zero byte keeps a colon in a path from
    // splitting it. For root /r, the record "/r/a.txt", zero byte, "12:foo" gives a.txt and 12.
    while (start < result.out.size()) {
        const auto nul = result.out.find('\0', start);
        const auto colon = result.out.find(':', nul);
        const auto end = result.out.find('\n', colon);
        const std::string path = relative_path(root.string(), result.out.substr(start, nul - start));
        hits.emplace(path,
                     static_cast<std::uint32_t>(std::stoul(result.out.substr(nul + 1, colon - nul - 1))));
        start = end + 1;
    }
    return hits;
}

TEST(FindOracle, TheSameLinesAsRipgrep) {
    TempDir temp;
    const fs::path root = temp / "corpus";
    std::mt19937 rng(42);
    const std::vector<std::string> words = {"alpha", "Beta",  "GAMMA", "struct", "net_ops", "file_ops",
                                            "über",  "Ärger", "naïve", "café",   "foo_bar", "foo",
                                            "bar",   "x1",    "{",     "}",      "(",       ")",
                                            ";",     "->",    "λόγος", "日本"};
    // Up to ten words, with a space after about four in five. The others run into the next word,
    // which gives whole-word queries both hits and near misses.
    auto line = [&] {
        std::string text;
        const int n = std::uniform_int_distribution<int>(0, 10)(rng);
        for (int i = 0; i < n; ++i)
            text += words[std::uniform_int_distribution<std::size_t>(0, words.size() - 1)(rng)] +
                    (std::uniform_int_distribution<int>(0, 4)(rng) ? " " : "");
        return text;
    };
    for (int f = 0; f < 120; ++f) {
        std::string text;
        // Every third file uses CR LF, so patterns ending in $ are tried against both line
        // endings.
        const bool crlf = f % 3 == 0;
        for (int l = 0; l < 40; ++l)
            text += line() + (crlf ? "\r\n" : "\n");
        // Of the 120 files, 12 go to node_modules and 12 to deep/target, which neither side
        // enters, the second one below an ordinary folder. The rest are spread over d0 to d6.
        const std::string folder = f % 10 == 0   ? "node_modules"
                                   : f % 10 == 1 ? "deep/target"
                                                 : "d" + std::to_string(f % 7);
        write(root / folder / ("file" + std::to_string(f) + ".txt"), text);
    }
    const std::string exact = std::string(2097152 - 5, 'z') + "\nfoo\n";
    write(root / "big/exact.txt", exact);
    write(root / "big/over.txt", exact + "x");
    write(root / ".hidden/h.txt", "foo in a hidden folder\n");
    // The folder d1 exists by now, as file 8 went there. If either side followed the links, the
    // same lines would appear under a second path.
    fs::create_symlink(root / "d1", root / "dir-link");
    fs::create_symlink(root / "big/exact.txt", root / "file-link");

    struct Query {
        std::string query;
        bool case_sensitive, whole_word, use_regex;
    };
    for (const auto& q : std::vector<Query>{{"foo", false, false, false},
                                            {"foo", true, true, false},
                                            {"Beta", true, false, false},
                                            {"beta", false, false, false},
                                            {"über", false, true, false},
                                            {"ärger", false, false, false},
                                            {"net_ops", false, true, false},
                                            {"\\bstruct\\s+\\w+_ops\\b", false, false, true},
                                            {"^foo", false, false, true},
                                            {"bar$", false, false, true},
                                            {"[A-Z]{5}", true, false, true},
                                            {"f.o_", false, false, true},
                                            {"λόγος", false, true, false},
                                            {"(foo|bar) \\{", false, false, true}}) {
        // A set of path and line, since ripgrep prints a line once however many hits it holds.
        std::set<std::pair<std::string, std::uint32_t>> ours;
        const auto outcome = find_in_files(
            {.root = root.string(),
             .query = q.query,
             .case_sensitive = q.case_sensitive,
             .whole_word = q.whole_word,
             .use_regex = q.use_regex,
             .max_results = 100000},
            [&](FileSearchResult result) {
                for (const auto& match : result.matches)
                    ours.emplace(result.path, match.line);
            },
            [] { return false; });
        ASSERT_EQ(outcome.error, std::nullopt) << q.query;
        // The matcher's three switches are translated one by one; without -F ripgrep would read a
        // plain query as an expression.
        std::vector<std::string> flags{q.case_sensitive ? "-s" : "-i"};
        if (q.whole_word) flags.push_back("-w");
        if (!q.use_regex) flags.push_back("-F");
        EXPECT_EQ(ours, rg_hits(root, flags, q.query)) << q.query;
        // Two empty sets would agree as well, so each query must find something for the comparison
        // to count.
        EXPECT_FALSE(ours.empty()) << q.query;
    }
}

}  // namespace
}  // namespace quarn::server::files
