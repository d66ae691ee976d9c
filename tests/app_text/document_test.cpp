// FileDocument, RenderedLine and LineGeometry as the editor and the diff view rely on them.

#include <gtest/gtest.h>

#include <memory>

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

TEST(FileDocument, ReplaceRebuildsLines) {
    FileDocument doc("ab\ncd");
    EXPECT_EQ(doc.replace_range(1, 4, "X\nY\n"), "b\nc");
    EXPECT_EQ(doc.text(), "aX\nY\nd");
    EXPECT_EQ(doc.line_count(), 3u);
    EXPECT_EQ(doc.line_text(2), "d");
}

TEST(FileDocument, EditsLeaveHandedOutTextAsItWas) {
    // A reader on another thread keeps the text it was given while the document is edited.
    FileDocument doc("one\ntwo");
    const SharedText before = doc.shared_text();
    doc.replace_range(0, 3, "ONE");
    EXPECT_EQ(*before, "one\ntwo");
    EXPECT_EQ(doc.text(), "ONE\ntwo");
    const SharedText after = doc.shared_text();
    doc.replace_range(4, 7, "2");
    EXPECT_EQ(*after, "ONE\ntwo");
    EXPECT_EQ(doc.text(), "ONE\n2");

    // An adopted text is copied by the first edit, and the copy is then edited in place.
    const auto adopted = std::make_shared<const std::string>("a\nb");
    FileDocument shared(adopted);
    EXPECT_EQ(shared.shared_text(), adopted);
    EXPECT_EQ(shared.line_count(), 2u);
    shared.replace_range(0, 1, "x");
    EXPECT_EQ(*adopted, "a\nb");
    EXPECT_EQ(shared.text(), "x\nb");
    const std::string* own = &shared.text();
    shared.replace_range(2, 3, "y");
    EXPECT_EQ(&shared.text(), own);
    EXPECT_EQ(shared.text(), "x\ny");

    // A copy of the document is edited apart from it.
    FileDocument copy = shared;
    copy.replace_range(0, 1, "z");
    EXPECT_EQ(shared.text(), "x\ny");
    EXPECT_EQ(copy.text(), "z\ny");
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
