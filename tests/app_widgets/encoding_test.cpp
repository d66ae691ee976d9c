/*
 * Holds the decoders to fixed answers, asking an EncodingKind in three ways: for the decoded text,
 * for the number of invalid sequences, and whether the bytes already are the text. Small helpers
 * wrap these calls so that the tests can pass string literals. The UTF-8 tables check the answers
 * against one another as well as against the expected text. The last test covers the encoding
 * button, whose width depends on the text measurer installed when it is first measured.
 */
#include "app/widgets/encoding/encoding.hpp"

#include <set>

#include "app/widgets/encoding/encoding_button.hpp"
#include "app_widgets/support/fixed_measurer.hpp"

namespace quarn::app::widgets {
namespace {

using W = WhatwgEncoding;

// A literal that contains a zero byte must come as a string_view with its length; converted from a
// plain literal, "A\0" would arrive as one byte.
std::string decode(EncodingKind kind, std::string_view bytes) {
    return kind.decode(bytes);
}

std::size_t invalid_count(EncodingKind kind, std::string_view bytes) {
    return kind.decode_counted(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()))
        .invalid;
}

bool unchanged(EncodingKind kind, std::string_view bytes) {
    return kind.decodes_unchanged(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Searching on from at + 1 starts inside the three bytes EF BF BD, which cannot match again before
// the next whole character.
std::size_t replacement_count(std::string_view text) {
    std::size_t n = 0;
    for (std::size_t at = text.find("\uFFFD"); at != std::string_view::npos; at = text.find("\uFFFD", at + 1))
        ++n;
    return n;
}

TEST(Encoding, TableHas48RowsWithUniqueIdsAndUtf8First) {
    const auto rows = encodings();
    ASSERT_EQ(rows.size(), 48u);
    EXPECT_EQ(rows[0].kind, EncodingKind::utf8());
    EXPECT_EQ(rows[0].id, "utf8");
    std::set<std::string_view> ids;
    for (const auto& r : rows)
        EXPECT_TRUE(ids.insert(r.id).second) << r.id;
    ASSERT_NE(encoding_by_id("gb2312"), nullptr);
    // Ids are unique but decoders can be shared under a wider name: gb2312 is read as GB18030, and
    // iso885911 below as windows-874.
    EXPECT_EQ(encoding_by_id("gb2312")->kind, EncodingKind::of(W::Gb18030));
    EXPECT_EQ(encoding_by_id("iso885911")->kind, EncodingKind::of(W::Windows874));
    EXPECT_EQ(encoding_by_id("cp850")->short_name, "CP850");
    EXPECT_EQ(encoding_by_id("UTF8"), nullptr) << "ids are lower case";
}

TEST(Encoding, UnicodeFormsAndByteOrderMarks) {
    // The literal is split because A is a hex digit and would join the \xFE escape. The bytes are
    // FF FE 41 00.
    EXPECT_EQ(decode(EncodingKind::utf16le(), std::string_view("\xFF\xFE"
                                                               "A\0",
                                                               4)),
              "A");
    EXPECT_EQ(decode(EncodingKind::utf16le(), std::string_view("A\0", 2)), "A");
    EXPECT_EQ(decode(EncodingKind::utf16be(), std::string_view("\xFE\xFF\0A", 4)), "A");
    EXPECT_EQ(decode(EncodingKind::utf16be(), std::string_view("\xFF\xFE\0A", 4)),
              "\uFFFE"
              "A")
        << "only the encoding's own mark is dropped";
    // A byte-order mark overrides a standard encoding and is removed.
    EXPECT_EQ(decode(EncodingKind::of(W::Gbk), "\xEF\xBB\xBF\xE4\xB8\xAD"), "中");
    // 2D 4E after a little-endian mark is U+4E2D; the next check has the same character as 4E 2D
    // after a big-endian mark.
    EXPECT_EQ(decode(EncodingKind::of(W::ShiftJis), std::string_view("\xFF\xFE\x2D\x4E", 4)), "中");
    EXPECT_EQ(decode(EncodingKind::of(W::Windows1252), std::string_view("\xFE\xFF\x4E\x2D", 4)), "中");
    // The UTF-8 row keeps a mark as U+FEFF.
    EXPECT_EQ(decode(EncodingKind::utf8(), "\xEF\xBB\xBFx"), "\uFEFFx");
}

TEST(Encoding, MalformedInputBecomesReplacementCharacters) {
    const std::pair<std::string_view, std::string_view> utf8[] = {
        {"a\x80"
         "b",
         "a\uFFFD"
         "b"},
        {"\xC0\xAF", "\uFFFD\uFFFD"},            // overlong lead bytes are refused alone
        {"\xE2\x82", "\uFFFD"},                  // a cut sequence is one error
        {"\xE2\x82x", "\uFFFDx"},                // and the byte that broke it starts over
        {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},  // surrogates
        {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"\xF0\x9F\x98\x80", "\U0001F600"},
    };
    // No input in the table holds U+FFFD itself, so the replacement characters in the expected
    // text must equal the invalid count, and input equal to output must mean unchanged.
    for (const auto& [in, out] : utf8) {
        EXPECT_EQ(decode(EncodingKind::utf8(), in), out);
        EXPECT_EQ(invalid_count(EncodingKind::utf8(), in), replacement_count(out)) << in;
        EXPECT_EQ(unchanged(EncodingKind::utf8(), in), in == out) << in;
    }
    // The first row is D83D DE00 in little-endian order: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    // A lone surrogate costs one replacement character, and the unit after it is still decoded.
    const std::pair<std::string_view, std::string_view> utf16[] = {
        {std::string_view("\x3D\xD8\x00\xDE", 4), "\U0001F600"},
        {std::string_view("\x3D\xD8"
                          "a\0",
                          4),
         "\uFFFD"
         "a"},  // a lead surrogate without its trail
        {std::string_view("\x00\xDE"
                          "a\0",
                          4),
         "\uFFFD"
         "a"},
        {std::string_view("a\0b", 3), "a\uFFFD"},  // an odd byte at the end
        {std::string_view("\x3D\xD8", 2), "\uFFFD"},
    };
    for (const auto& [in, out] : utf16) {
        EXPECT_EQ(decode(EncodingKind::utf16le(), in), out);
        EXPECT_EQ(invalid_count(EncodingKind::utf16le(), in), replacement_count(out));
    }
    // A U+FFFD the file really holds is no loss; undefined single bytes and broken GBK are.
    EXPECT_EQ(invalid_count(EncodingKind::utf8(), "a\xEF\xBF\xBD"), 0u);
    EXPECT_EQ(invalid_count(EncodingKind::of(CodePage::Cp437), "a\xE9"), 0u);
    EXPECT_EQ(invalid_count(EncodingKind::of(W::Windows1252), "\x81\x8D"), 0u);  // mapped to C1 controls
    EXPECT_EQ(invalid_count(EncodingKind::of(W::Windows874), "\xDB\xDC"), 2u);
    // C4 E3 is a whole character; the 81 after it is a lead without a trail, hence one error.
    EXPECT_EQ(invalid_count(EncodingKind::of(W::Gbk), "\xC4\xE3\x81"), 1u);
}

// Seven letters before E2 82 AC put its bytes at offsets 7 to 9, across the first eight-byte
// boundary; sixteen letters put the next sequence right after two full blocks. The failing rows
// break at similar places, so a run of ASCII must not hide the error behind it.
TEST(Encoding, ExactUtf8IsUsedAsItsOwnText) {
    // Breaks and sequences before, across and after an eight-byte block of ASCII.
    const std::pair<std::string_view, bool> cases[] = {
        {"", true},
        {"plain ascii text, longer than a block", true},
        {"abcdefg\xE2\x82\xAC tail", true},
        {"abcdefghijklmnop\xF0\x9F\x98\x80", true},
        {"\xEF\xBB\xBFx", true},  // the mark stays as U+FEFF
        {"abcdefghijklmnop\x80", false},
        {"abcdefghijklmno\xE2\x82", false},
        {"abcdefgh\xED\xA0\x80 surrogate", false},
        {"abcdefgh\xC0\xAF overlong", false},
    };
    for (const auto& [in, exact] : cases) {
        EXPECT_EQ(unchanged(EncodingKind::utf8(), in), exact) << in;
        EXPECT_EQ(invalid_count(EncodingKind::utf8(), in) == 0, exact) << in;
    }
    // Other rows decode even ASCII-only bytes.
    EXPECT_FALSE(unchanged(EncodingKind::of(W::Gbk), "ascii"));
    EXPECT_FALSE(unchanged(EncodingKind::utf16le(), "ascii"));
}

TEST(Encoding, SingleByteRows) {
    EXPECT_EQ(decode(EncodingKind::of(CodePage::Cp437), "\x80"), "Ç");
    // A5 is undefined in this code page and is replaced, while 85 in the C1 range passes through
    // as U+0085.
    EXPECT_EQ(decode(EncodingKind::of(CodePage::Iso8859_3), "\xA5"), "\uFFFD");
    EXPECT_EQ(decode(EncodingKind::of(CodePage::Iso8859_3), "\x85"), "\u0085");
    EXPECT_EQ(decode(EncodingKind::of(CodePage::Koi8Ru), "\xAE\x93"), "ў“");
    EXPECT_EQ(decode(EncodingKind::of(W::Windows1252), "\x81\x80"), "\u0081€")
        << "0x81 is U+0081, not an error";
    EXPECT_EQ(decode(EncodingKind::of(W::Windows1251), "\xCF\xF0\xE8\xE2\xE5\xF2"), "Привет");
}

TEST(Encoding, CjkRowsDecodeTextAndRecoverFromBrokenSequences) {
    EXPECT_EQ(decode(EncodingKind::of(W::Gbk), "\xD6\xD0\xCE\xC4 ok"), "中文 ok");
    // Pointers 0 and 189000 of the four-byte form, the first of the BMP and of the supplementary
    // range.
    EXPECT_EQ(decode(EncodingKind::of(W::Gb18030), "\x81\x30\x81\x30\x90\x30\x81\x30"), "\u0080\U00010000");
    // B1 alone is a half-width katakana here; EUC-JP below needs two bytes, 8E B1, for the same
    // character.
    EXPECT_EQ(decode(EncodingKind::of(W::ShiftJis), "\x93\xfa\x96\x7b\xb1"), "日本ｱ");
    EXPECT_EQ(decode(EncodingKind::of(W::EucJp), "\xC6\xFC\xCB\xDC\x8E\xB1"), "日本ｱ");
    EXPECT_EQ(decode(EncodingKind::of(W::EucKr), "\xC7\xD1\xB1\xDB"), "한글");
    EXPECT_EQ(decode(EncodingKind::of(W::Big5), "\xA4\xA4\xA4\xE5"), "中文");
    // A refused ASCII trail is given back; a cut tail is one error.
    EXPECT_EQ(decode(EncodingKind::of(W::Gbk), "\xD6 a"), "\uFFFD a");
    EXPECT_EQ(decode(EncodingKind::of(W::ShiftJis), "x\x93"), "x\uFFFD");
    EXPECT_EQ(decode(EncodingKind::of(W::Gb18030), "\x81\x30\x81"), "\uFFFD");
    // The letter breaks the sequence at its third byte, so only the lead 81 is lost, and 30 and
    // the letter are read again as ASCII. The literal is split to keep the letter out of the hex
    // escape.
    EXPECT_EQ(decode(EncodingKind::of(W::Gb18030),
                     "\x81\x30"
                     "a"),
              "\uFFFD0a");
}

class EncodingButtonTest : public testing::FixedMeasurerTest {};

// The measurer is replaced halfway so that a second measurement would show: "UTF-8" would then be
// 5 * 10 + 16 = 66, and a width still at 41 proves that the cached one was used.
TEST_F(EncodingButtonTest, WidthIsMeasuredOncePerEncoding) {
    EncodingButton b;
    EXPECT_EQ(b.encoding().id, "utf8");
    EXPECT_EQ(b.width(), 5 * 5 + 16) << "\"UTF-8\" at 10 points";
    // The measurer changes, but the same encoding keeps its cached width.
    ui::set_text_measurer(std::make_shared<ui::FixedAdvanceTextMeasurer>(1.0f));
    b.set_encoding(encodings()[0]);
    EXPECT_EQ(b.width(), 41);
    // A different encoding makes the cached width stale, so the new measurer counts only from
    // here: 46 for three characters.
    b.set_encoding(*encoding_by_id("gbk"));
    EXPECT_EQ(b.width(), 3 * 10 + 16);
}

}  // namespace
}  // namespace quarn::app::widgets
