// FileDocument, RenderedLine and LineGeometry as the editor and the diff view rely on them.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "app/text/file_document.hpp"
#include "ui/draw_context.hpp"

namespace quarn::app::text {
namespace {

using Range = std::pair<std::size_t, std::size_t>;

TEST(FileDocument, LineIndexAndRanges) {
    const FileDocument empty("");
    EXPECT_EQ(empty.line_count(), 1u);
    EXPECT_EQ(empty.line_text(0), "");
    EXPECT_EQ(empty.byte_to_line_col(5), Range(0, 0));

    const FileDocument crlf("a\r\nb");
    EXPECT_EQ(crlf.line_count(), 2u);
    EXPECT_EQ(crlf.line_display_range(0), Range(0, 1));
    EXPECT_EQ(crlf.line_text(1), "b");
    EXPECT_EQ(crlf.byte_to_line_col(2), Range(0, 1));  // the line feed: end of line 0
    EXPECT_EQ(crlf.line_byte_range(0), Range(0, 3));
    EXPECT_EQ(crlf.line_display_range(9), Range(4, 4));

    const FileDocument trailing("a\n");
    EXPECT_EQ(trailing.line_count(), 2u);
    EXPECT_EQ(trailing.line_index_for_byte(2), 1u);
    EXPECT_EQ(trailing.line_text(1), "");

    // A lone carriage return is text, not a line end.
    const FileDocument cr_only("a\rb\rc");
    EXPECT_EQ(cr_only.line_count(), 1u);
    EXPECT_EQ(cr_only.line_text(0), "a\rb\rc");
}

TEST(FileDocument, ColumnsCountCharacters) {
    const FileDocument doc("h\xC3\xA9llo\nx");  // "héllo"
    EXPECT_EQ(doc.line_col_to_byte(0, 99), 6u);
    EXPECT_EQ(doc.line_col_to_byte(0, 2), 3u);
    EXPECT_EQ(doc.line_col_to_byte(7, 0), doc.text().size());
    EXPECT_EQ(doc.byte_to_line_col(3), Range(0, 2));
    // Inside "é": moved down to its start.
    EXPECT_EQ(doc.byte_to_point(2), (TextPoint{0, 1}));
    EXPECT_EQ(doc.byte_to_point(100), (TextPoint{1, 1}));
}

TEST(FileDocument, ApplyReplacesAndReportsTheEdit) {
    FileDocument doc("ab\ncd");
    const AppliedEdit a = doc.apply(Edit{1, 4, "X\nY\n"});
    EXPECT_EQ(a.removed, "b\nc");
    EXPECT_EQ(a.record, (EditRecord{1, 4, 5, {0, 1}, {1, 1}, {2, 0}}));
    EXPECT_EQ(doc.text(), "aX\nY\nd");
    EXPECT_EQ(doc.line_count(), 3u);
    EXPECT_EQ(doc.line_text(2), "d");
    // Offsets are clamped and moved down to character boundaries: the edit never splits a character.
    FileDocument e("\xC3\xA9t\xC3\xA9");  // "été"
    EXPECT_EQ(e.apply(Edit{3, 99, "x"}).removed, "\xC3\xA9");
    EXPECT_EQ(e.apply(Edit{1, 2, "y"}).removed, "\xC3\xA9");
    EXPECT_EQ(e.text(), "ytx");
}

// The character boundaries and the plain-string form of the change, which the text fields use: offsets
// past the end and inside a character are taken down, an empty text included.
TEST(FileDocument, BoundariesAndTheChangeOnAPlainString) {
    const std::string s = "a\xc3\xa9" "b";  // a, é (two bytes), b
    EXPECT_EQ(floor_char_boundary(s, 2), 1u);
    EXPECT_EQ(floor_char_boundary(s, 9), 4u);
    EXPECT_EQ(prev_char_boundary(s, 3), 1u);
    EXPECT_EQ(prev_char_boundary(s, 9), 3u);
    EXPECT_EQ(prev_char_boundary("", 3), 0u);
    EXPECT_EQ(next_char_boundary(s, 1), 3u);
    EXPECT_EQ(next_char_boundary(s, 9), 4u);

    std::string text = s;
    EXPECT_EQ(apply_edit(text, Edit{2, 9, "Z"}),
              "\xc3\xa9"
              "b");  // from the start of é to the end
    EXPECT_EQ(text, "aZ");
    EXPECT_EQ(apply_edit(text, Edit{2, 1, "y"}), "");  // an end before the start inserts
    EXPECT_EQ(text, "aZy");
}

TEST(FileDocument, CopiesAreSnapshots) {
    // A reader on another thread keeps the text it was given while the document is edited, and a copy
    // costs no copy of the text: the chunks the edit did not touch are the same memory.
    std::string big;
    for (int i = 0; i < 5000; ++i)
        big += "line " + std::to_string(i) + "\n";
    FileDocument doc(big);
    const FileDocument before = doc;
    const std::size_t middle = doc.line_start(2500);
    doc.apply(Edit{middle, middle, "typed"});
    EXPECT_EQ(before.text(), big);
    EXPECT_EQ(doc.line_text(2500), "typedline 2500");
    EXPECT_EQ(doc.rope().chunk_at(0).text.data(), before.rope().chunk_at(0).text.data());
    EXPECT_EQ(doc.rope().chunk_at(doc.size() - 1).text.data(),
              before.rope().chunk_at(before.size() - 1).text.data());
    EXPECT_NE(doc.rope().chunk_at(middle).text.data(), before.rope().chunk_at(middle).text.data());
}

// The rope against a plain string under random edits: text, line starts, line lookups, views and the
// tree's own invariants after each one.
TEST(FileDocument, RandomEditsMatchAPlainString) {
    std::mt19937 rng(11);
    const auto random_text = [&](std::size_t max) {
        static const char kAlphabet[] = "ab\n\n\r xyz\xC3\xA9";
        std::string s;
        const std::size_t n = rng() % (max + 1);
        for (std::size_t i = 0; i < n; ++i)
            s += kAlphabet[rng() % (sizeof(kAlphabet) - 1)];
        return s;
    };
    const auto floor = [](const std::string& s, std::size_t b) { return floor_char_boundary(s, b); };
    for (int round = 0; round < 20; ++round) {
        std::string model = random_text(rng() % 2 ? 40 : 9000);
        FileDocument doc(model);
        // Copies taken now and then keep their text while the document changes after them.
        std::optional<std::pair<FileDocument, std::string>> snapshot;
        for (int step = 0; step < 150; ++step) {
            if (rng() % 10 == 0) snapshot.emplace(doc, model);
            const std::size_t a = floor(model, rng() % (model.size() + 1));
            const std::size_t len = rng() % 4 == 0 ? rng() % 3000 : rng() % 5;
            const std::size_t b = floor(model, std::min(model.size(), a + len));
            const std::string text = random_text(rng() % 5 == 0 ? 4000 : 6);
            const AppliedEdit applied = doc.apply(Edit{a, b, text});
            ASSERT_EQ(applied.removed, model.substr(a, b - a));
            model.replace(a, b - a, text);
            ASSERT_TRUE(doc.rope().check_invariants());
            if (snapshot) {
                ASSERT_TRUE(snapshot->first.rope().check_invariants());
                ASSERT_EQ(snapshot->first.rope().flatten(), snapshot->second);
            }
            ASSERT_EQ(doc.size(), model.size());
            ASSERT_EQ(doc.rope().flatten(), model);
            std::vector<std::size_t> starts{0};
            for (std::size_t i = 0; i < model.size(); ++i)
                if (model[i] == '\n') starts.push_back(i + 1);
            ASSERT_EQ(doc.line_count(), starts.size());
            for (std::size_t l = 0; l < starts.size(); l += 1 + rng() % 7) {
                ASSERT_EQ(doc.line_start(l), starts[l]);
                const std::size_t next = l + 1 < starts.size() ? starts[l + 1] : model.size();
                ASSERT_EQ(doc.rope().line_view(l),
                          std::string_view(model).substr(starts[l], next - starts[l]));
            }
            for (int k = 0; k < 20; ++k) {
                const std::size_t byte = rng() % (model.size() + 2);
                const auto line = std::upper_bound(starts.begin(), starts.end(), byte) - starts.begin() - 1;
                ASSERT_EQ(doc.line_index_for_byte(byte), static_cast<std::size_t>(line));
                const std::size_t end = std::min(model.size(), byte + rng() % 3000);
                std::string scratch;
                if (byte <= model.size()) {
                    ASSERT_EQ(doc.view(byte, end, scratch), std::string_view(model).substr(byte, end - byte));
                }
            }
            // Equal text compares equal however it is cut into chunks, and a snapshot only while the
            // edits since it left the text as it was.
            ASSERT_TRUE(doc.rope().same_text(FileDocument(model).rope()));
            if (snapshot) {
                ASSERT_EQ(doc.rope().same_text(snapshot->first.rope()), snapshot->second == model);
            }
        }
    }
}

TEST(RenderedLine, TabsAndColumnLimit) {
    struct Case {
        std::string_view text;
        std::size_t max_columns;
        std::size_t tab_width;
        std::string_view display;
    };
    const Case cases[] = {
        {"\tx", 512, 4, "    x"},   {"\tx", 512, 0, " x"},   {"\tx", 512, 12, "        x"},
        {"ab\tc", 512, 4, "ab  c"}, {"abcdef", 3, 4, "abc"}, {"a\tb", 3, 8, "a  "},
    };
    for (const Case& c : cases) {
        const RenderedLine line(c.text, c.max_columns, c.tab_width);
        EXPECT_EQ(line.display, c.display) << c.text;
        for (const std::size_t entry : line.display_byte_for_original_byte)
            EXPECT_LE(entry, line.display.size()) << c.text;
    }
    const RenderedLine tab("\tx", 512, 4);
    EXPECT_EQ(tab.display_byte_for_original_byte[1], 4u);
    const RenderedLine cut("abcdef", 3, 4);
    for (std::size_t b = 3; b <= 6; ++b)
        EXPECT_EQ(cut.display_byte_for_original_byte[b], 3u);
    EXPECT_EQ(tab.display_byte_for_original_char_col("\tx", 1), 4u);
    EXPECT_EQ(tab.display_byte_for_original_char_col("\tx", 9), 5u);
    EXPECT_EQ(tab.display_byte_range_for_original_range(2, 0), Range(0, 5));
}

// Every character 10 wide, but whole lines measured 2 narrower (as kerning would).
class KerningMeasurer final : public ui::TextMeasurer {
public:
    ui::TextMetrics measure(std::string_view text, const ui::FontSpec&) override {
        std::size_t chars = 0;
        for (const char c : text)
            chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
        const float w =
            chars <= 1 ? 10.0f * static_cast<float>(chars) : 10.0f * static_cast<float>(chars) - 2.0f;
        return {w, 15.0f, 3.0f};
    }
};

TEST(LineGeometry, MeasuresOncePerCharacterAndEndsAtTheLineWidth) {
    const auto ctx = ui::DrawContext::new_measuring(std::make_shared<KerningMeasurer>());
    CharWidthMap widths;
    const auto g = LineGeometry::build(ctx,
                                       "a\xC3\xA9"
                                       "a",
                                       widths);  // "aéa"
    EXPECT_EQ(widths.size(), 2u);
    EXPECT_EQ(g.byte_starts, (std::vector<std::size_t>{0, 1, 3, 4}));
    EXPECT_EQ(g.xs.back(), 28.0f);
    EXPECT_EQ(g.x_at_byte(4), 28);
    EXPECT_EQ(g.x_at_byte(2), 10);  // inside "é": its start
    EXPECT_EQ(g.x_at_byte(0), 0);
    EXPECT_EQ(g.text,
              "a\xC3\xA9"
              "a");
}

}  // namespace
}  // namespace quarn::app::text
