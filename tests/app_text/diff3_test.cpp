// The three-way merge against git merge-file, the LCS engine's paths and the character diff.

#include "app/text/diff/diff3.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "common/test_process.hpp"

namespace {

using namespace quarn::app::text::diff3;

Lines L(std::initializer_list<const char*> lines) {
    return Lines(lines.begin(), lines.end());
}

// A common subsequence: pairs strictly increasing, each pair naming equal elements.
template <class T>
void expect_valid(const Matches& m, const std::vector<T>& a, const std::vector<T>& b) {
    for (std::size_t k = 0; k < m.size(); ++k) {
        ASSERT_LT(m[k].first, a.size());
        ASSERT_LT(m[k].second, b.size());
        ASSERT_EQ(a[m[k].first], b[m[k].second]);
        if (k > 0) {
            ASSERT_LT(m[k - 1].first, m[k].first);
            ASSERT_LT(m[k - 1].second, m[k].second);
        }
    }
}

TEST(Diff3, MergeCases) {
    struct Case {
        const char* name;
        Lines base, ours, theirs;
        std::vector<Chunk> expected;
    };
    const std::vector<Case> cases = {
        {"identical sides whatever the base",
         L({"a", "b"}),
         L({"x", "y"}),
         L({"x", "y"}),
         {Stable{L({"x", "y"})}}},
        {"only theirs changed one line",
         L({"a", "b", "c"}),
         L({"a", "b", "c"}),
         L({"a", "B", "c"}),
         {Stable{L({"a"})}, OneSided{L({"B"}), kSideTheirs}, Stable{L({"c"})}}},
        {"only ours changed one line",
         L({"a", "b", "c"}),
         L({"a", "O", "c"}),
         L({"a", "b", "c"}),
         {Stable{L({"a"})}, OneSided{L({"O"}), kSideOurs}, Stable{L({"c"})}}},
        {"one side deletes an untouched block",
         L({"a", "b", "c", "d"}),
         L({"a", "d"}),
         L({"a", "b", "c", "d"}),
         {Stable{L({"a", "d"})}}},
        {"different inserts at one place",
         L({"a", "b"}),
         L({"a", "o", "b"}),
         L({"a", "t", "b"}),
         {Stable{L({"a"})}, Conflict{{}, L({"o"}), L({"t"})}, Stable{L({"b"})}}},
        {"both change the same line",
         L({"a", "b", "c"}),
         L({"a", "o", "c"}),
         L({"a", "t", "c"}),
         {Stable{L({"a"})}, Conflict{L({"b"}), L({"o"}), L({"t"})}, Stable{L({"c"})}}},
        {"delete against change",
         L({"a", "b", "c"}),
         L({"a", "c"}),
         L({"a", "t", "c"}),
         {Stable{L({"a"})}, Conflict{L({"b"}), {}, L({"t"})}, Stable{L({"c"})}}},
        {"two conflicts stay two chunks",
         L({"a", "b", "c"}),
         L({"o1", "b", "o2"}),
         L({"t1", "b", "t2"}),
         {Conflict{L({"a"}), L({"o1"}), L({"t1"})}, Stable{L({"b"})},
          Conflict{L({"c"}), L({"o2"}), L({"t2"})}}},
        {"absent base, same text", {}, L({"x"}), L({"x"}), {Stable{L({"x"})}}},
        {"absent base, one side empty", {}, {}, L({"x", "y"}), {OneSided{L({"x", "y"}), kSideTheirs}}},
        {"absent base, different texts", {}, L({"x"}), L({"y"}), {Conflict{{}, L({"x"}), L({"y"})}}},
        {"all empty", {}, {}, {}, {}},
    };
    for (const Case& c : cases) {
        const auto chunks = diff3_merge(c.base, c.ours, c.theirs);
        EXPECT_EQ(chunks, c.expected) << c.name;
    }
    EXPECT_EQ(conflict_indexes(diff3_merge(L({"a", "b", "c"}), L({"o1", "b", "o2"}), L({"t1", "b", "t2"}))),
              (std::vector<std::size_t>{0, 2}));
}

TEST(Diff3, SplitLines) {
    EXPECT_EQ(split_lines("a\r\nb\r\n"), L({"a", "b"}));
    EXPECT_EQ(split_lines("a\nb"), L({"a", "b"}));
    EXPECT_EQ(split_lines("a\n\n"), L({"a", ""}));
    EXPECT_EQ(split_lines("a\r\r\nb"), L({"a\r", "b"}));  // only one CR goes
    EXPECT_EQ(split_lines("a\rb"), L({"a\rb"}));          // a CR alone does not end a line
    EXPECT_TRUE(split_lines("").empty());
    EXPECT_TRUE(split_lines(std::nullopt).empty());
    EXPECT_EQ(split_lines("\n"), L({""}));
}

TEST(Diff3, TableTieBreakAndIncreasingRun) {
    EXPECT_EQ(lcs_dp(L({"x", "y"}), L({"y", "x"})), (Matches{{1, 0}}));
    const Matches pairs = {{0, 3}, {1, 1}, {2, 2}};
    EXPECT_EQ(lis_by_second(pairs), (Matches{{1, 1}, {2, 2}}));
    EXPECT_TRUE(lis_by_second({}).empty());
}

// Lines that mostly differ, so the table and the anchored path both find the whole common run.
Lines numbered(std::size_t n, const char* prefix) {
    Lines out;
    for (std::size_t k = 0; k < n; ++k)
        out.push_back(prefix + std::to_string(k));
    return out;
}

TEST(Diff3, TableUpToFourMillionCellsThenAnchors) {
    for (const std::size_t n : {std::size_t{2000}, std::size_t{2001}}) {
        Lines a = numbered(n, "l");
        Lines b = a;
        // Changed ends leave no common prefix or suffix to strip.
        b.front() = "first";
        b.back() = "last";
        LcsStats stats;
        const Matches m = lcs_matches(a, b, &stats);
        expect_valid(m, a, b);
        EXPECT_EQ(m.size(), n - 2);
        if (n == 2000) {
            EXPECT_EQ(stats.anchored, 0u);
            EXPECT_EQ(stats.largest_table, 2001u * 2001u);
        } else {
            EXPECT_EQ(stats.anchored, 1u);
            EXPECT_LT(stats.largest_table, kTableCells);
        }
    }
}

TEST(Diff3, LargeMiddleWithoutUniqueLinesStaysInLinearSpace) {
    // Two repeated lines in different orders: nothing is unique, the prefix and suffix differ.
    std::mt19937 rng(7);
    Lines a, b;
    for (int k = 0; k < 2001; ++k) {
        a.push_back(rng() % 2 ? "x" : "y");
        b.push_back(rng() % 2 ? "x" : "y");
    }
    a.front() = "x", b.front() = "y", a.back() = "x", b.back() = "y";
    LcsStats stats;
    const Matches m = lcs_matches(a, b, &stats);
    expect_valid(m, a, b);
    EXPECT_EQ(stats.linear_space, 1u);
    EXPECT_LE(stats.largest_table, kTableCells);
    // Still a longest one: the full table agrees on the length.
    EXPECT_EQ(m.size(), lcs_dp(a, b).size());
}

TEST(Diff3, CharDiff) {
    const auto [l, r] = char_diff("abc", "axc");
    EXPECT_EQ(l, (Segments{{"a", false}, {"b", true}, {"c", false}}));
    EXPECT_EQ(r, (Segments{{"a", false}, {"x", true}, {"c", false}}));

    const auto [el, er] = char_diff("", "ab");
    EXPECT_TRUE(el.empty());
    EXPECT_EQ(er, (Segments{{"ab", true}}));

    // Multi-byte characters are compared whole, and stray bytes come back unchanged.
    const auto [ml, mr] = char_diff("h\xc3\xa9llo \xff", "h\xc3\xa8llo \xff");
    EXPECT_EQ(ml, (Segments{{"h", false}, {"\xc3\xa9", true}, {"llo \xff", false}}));
    EXPECT_EQ(mr, (Segments{{"h", false}, {"\xc3\xa8", true}, {"llo \xff", false}}));
}

// ---- git merge-file as the oracle ----

struct Generated {
    std::string base, ours, theirs;
    std::size_t conflicts = 0;
};

// A base of unique lines with a change every `gap_min`..`gap_max` lines; each change is one side's,
// the same on both, or a conflict.
Generated generate(std::mt19937& rng, std::size_t n, std::size_t gap_min, std::size_t gap_max) {
    Generated g;
    std::size_t next = std::uniform_int_distribution<std::size_t>(0, gap_max)(rng);
    int id = 0;
    const auto line = [&](const char* side) { return std::string(side) + " " + std::to_string(id++) + "\n"; };
    for (std::size_t k = 0; k < n; ++k) {
        const std::string b = "base " + std::to_string(k) + "\n";
        g.base += b;
        if (k != next) {
            g.ours += b;
            g.theirs += b;
            continue;
        }
        next = k + 1 + std::uniform_int_distribution<std::size_t>(gap_min, gap_max)(rng);
        switch (rng() % 7) {
            case 0:  // ours edits
                g.ours += line("ours"), g.theirs += b;
                break;
            case 1:  // theirs edits
                g.ours += b, g.theirs += line("theirs");
                break;
            case 2:  // the same edit on both sides
                g.ours += "both " + std::to_string(k) + "\n", g.theirs += "both " + std::to_string(k) + "\n";
                break;
            case 3:  // one side deletes
                g.theirs += b;
                break;
            case 4:  // conflicting edits
                g.ours += line("ours"), g.theirs += line("theirs"), ++g.conflicts;
                break;
            case 5:  // delete against edit
                g.theirs += line("theirs"), ++g.conflicts;
                break;
            default:  // different inserts before the line, which both keep
                g.ours += line("ours") + b, g.theirs += line("theirs") + b, ++g.conflicts;
                break;
        }
    }
    return g;
}

// Source-like text: calls between blank lines and closing braces, which repeat throughout, so that
// an inserted block that ends as the lines after it do can be aligned at more than one place. Each
// change is followed by a call both sides keep.
Generated generate_repeated(std::mt19937& rng, std::size_t n) {
    Generated g;
    int id = 0;
    const auto call = [&](const char* name) {
        return "    " + std::string(name) + "(" + std::to_string(id++) + ");\n";
    };
    const auto both = [&](const std::string& line) { g.base += line, g.ours += line, g.theirs += line; };
    for (std::size_t k = 0; k < n; ++k) {
        switch (rng() % 4) {
            case 0:
                both("\n");
                break;
            case 1:
                both("}\n");
                break;
            case 2:
                both("    }\n");
                break;
            default:
                both(call("call"));
                break;
        }
        if (rng() % 4 != 0) continue;
        switch (rng() % 4) {
            case 0:  // ours inserts a function, its braces and blank line like those around it
                g.ours += call("ours") + "}\n\n";
                break;
            case 1:  // theirs inserts a block
                g.theirs += "\n" + call("theirs") + "    }\n";
                break;
            case 2: {  // one side deletes a blank line and a brace
                const std::string lines = "\n}\n";
                g.base += lines, g.theirs += lines;
                break;
            }
            default: {  // both insert, differently
                g.ours += call("ours") + "}\n";
                g.theirs += "}\n" + call("theirs");
                break;
            }
        }
        both(call("call"));
    }
    return g;
}

std::string resolved(const std::vector<Chunk>& chunks, bool theirs) {
    std::string out;
    const auto add = [&](const Lines& lines) {
        for (const auto& l : lines)
            out += l + "\n";
    };
    for (const Chunk& c : chunks) {
        if (const auto* s = std::get_if<Stable>(&c)) add(s->lines);
        if (const auto* o = std::get_if<OneSided>(&c)) add(o->lines);
        if (const auto* x = std::get_if<Conflict>(&c)) add(theirs ? x->theirs : x->ours);
    }
    return out;
}

TEST(Diff3, AgreesWithGitMergeFile) {
    quarn::test::TempDir dir;
    const auto write = [&](const char* name, const std::string& bytes) {
        std::ofstream(dir.path() / name, std::ios::binary) << bytes;
        return (dir.path() / name).string();
    };
    const auto merge_file = [&](const Generated& g, const char* flag) {
        std::vector<std::string> argv = {"git", "merge-file", "-p"};
        if (*flag) argv.push_back(flag);
        argv.push_back(write("ours", g.ours));
        argv.push_back(write("base", g.base));
        argv.push_back(write("theirs", g.theirs));
        return quarn::test::run_process(argv).out;
    };
    std::mt19937 rng(91);
    for (int round = 0; round < 24; ++round) {
        const std::size_t n = std::uniform_int_distribution<std::size_t>(20, 2000)(rng);
        const bool apart = round % 2 == 1;
        const Generated g = generate(rng, n, apart ? 6 : 1, 10);
        const auto chunks = diff3_merge(split_lines(g.base), split_lines(g.ours), split_lines(g.theirs));
        SCOPED_TRACE("round " + std::to_string(round) + ", " + std::to_string(n) + " lines");
        EXPECT_EQ(resolved(chunks, false), merge_file(g, "--ours"));
        EXPECT_EQ(resolved(chunks, true), merge_file(g, "--theirs"));
        if (apart) {
            const std::string marked = merge_file(g, "");
            std::size_t markers = 0;
            for (std::size_t at = 0; (at = marked.find("<<<<<<<", at)) != std::string::npos; ++at)
                if (at == 0 || marked[at - 1] == '\n') ++markers;
            EXPECT_EQ(conflict_indexes(chunks).size(), markers);
            EXPECT_EQ(conflict_indexes(chunks).size(), g.conflicts);
        }
    }
    // An insertion that ends as the lines after it do may sit higher or lower; next to the other
    // side's change it decides between a conflict and two clean changes.
    const std::vector<Generated> slid = {
        {"a\n}\n\nb\n", "a\n}\n\nx\n}\n\nb\n", "a\n}\n\nB\n", 1},
        {"a\n}\n\nb\n", "a\n}\n\nB\n", "a\n}\n\nx\n}\n\nb\n", 1},
        {"a\n\n\nb\n", "a\n\n\n\nb\n", "a\n\n\nB\n", 1},
        {"{\n}\n{\n}\nend\n", "{\n}\n{\n}\n{\n}\nend\n", "{\n}\n{\n}\nEND\n", 1},
        {"a\n}\nb\n}\nc\n", "a\n}\nc\n", "a\n}\nb\n}\nC\n", 1},
        {"\n}\n\n\n}\n", "x0\n\na\n}\n\n}\n", "\n}\nZ\n\nZ\n", 1},
        {"\na\n\na\na\n", "\na\n\na\n", "\na\ny0\na\nZ\na\na\n", 1},
    };
    for (const Generated& g : slid) {
        const auto chunks = diff3_merge(split_lines(g.base), split_lines(g.ours), split_lines(g.theirs));
        SCOPED_TRACE("ours " + g.ours + " theirs " + g.theirs);
        EXPECT_EQ(resolved(chunks, false), merge_file(g, "--ours"));
        EXPECT_EQ(resolved(chunks, true), merge_file(g, "--theirs"));
        const std::string marked = merge_file(g, "");
        EXPECT_EQ(conflict_indexes(chunks).size(), marked.find("<<<<<<<") == std::string::npos ? 0u : 1u);
    }
    for (int round = 0; round < 24; ++round) {
        const std::size_t n = std::uniform_int_distribution<std::size_t>(10, 600)(rng);
        const Generated g = generate_repeated(rng, n);
        const auto chunks = diff3_merge(split_lines(g.base), split_lines(g.ours), split_lines(g.theirs));
        SCOPED_TRACE("repeated lines, round " + std::to_string(round) + ", " + std::to_string(n) + " lines");
        EXPECT_EQ(resolved(chunks, false), merge_file(g, "--ours"));
        EXPECT_EQ(resolved(chunks, true), merge_file(g, "--theirs"));
    }
}

}  // namespace
