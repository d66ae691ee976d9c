// The JSON reader, writer and generic record codec below the message form: paths, positions, numbers,
// the pretty style and arbitrary values.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <cmath>
#include <limits>
#include <random>
#include <string>

#include "core/json/codec.hpp"
#include "core/json/document.hpp"
#include "core/json/string_literal.hpp"
#include "core/json/value.hpp"
#include "core/records/records.hpp"

namespace quarn::core::json {
namespace {

// Gives the message with its position, followed by the path in brackets when there is one. A
// successful read returns "no error", so an unexpected success shows up as a plain text mismatch.
template <class T>
std::string read_error(std::string_view text, ReadOptions options = {}) {
    Reader r(text, options);
    T value{};
    if (read_value(r, value)) return "no error";
    return r.error().message() + (r.error().path.empty() ? "" : " [" + r.error().path + "]");
}

// Does not look at the writer's failure state, so it suits values that can be written. Refusals
// are tested on a Writer directly or through write_document.
template <class T>
std::string write(const T& value, Style style = Style::Compact) {
    std::string out;
    Writer w(out, style);
    write_value(w, value);
    return out;
}

TEST(Json, ErrorsNameTheirPathAndPosition) {
    const ReadOptions paths{.track_path = true};
    // Lines and columns count from 1 while list indices in the path count from 0: the 7 is the
    // third character of the third line and the second element, directories[1].
    EXPECT_EQ(read_error<FsWatchConfig>("{\n  \"directories\": [\"a\",\n  7]\n}", paths),
              "invalid type: integer `7`, expected a string at line 3 column 3 [directories[1]]");
    // For a number the column is that of its last character. The minus sign stands at column 40
    // and the digit at 41.
    EXPECT_EQ(read_error<FsWatchConfig>(R"({"file_content":{"path":"p","max_size":-1}})", paths),
              "invalid value: integer `-1`, expected u64 at line 1 column 41 [file_content.max_size]");
    // Map entries add their key to the path in the same way as struct fields, so the variable A
    // appears as env.A.
    EXPECT_EQ(read_error<DebugLaunchConfig>(R"({"name":"n","env":{"A":1}})", paths),
              "invalid type: integer `1`, expected a string at line 1 column 24 [env.A]");
    // Without path tracking the path stays empty.
    EXPECT_EQ(read_error<FsWatchConfig>(R"({"directories":[7]})"),
              "invalid type: integer `7`, expected a string at line 1 column 17");
    // The nesting limit is an option.
    EXPECT_EQ(read_error<FsWatchConfig>(R"({"git":{}})", ReadOptions{.max_depth = 1}),
              "recursion limit exceeded at line 1 column 8");
}

TEST(Json, IntegerRanges) {
    // Returns the description without line and column, so the expectations below concern the range
    // check alone.
    auto read_i32 = [](std::string_view text) {
        Reader r(text);
        std::int32_t v = 0;
        return read_value(r, v) ? std::to_string(v) : r.error().description;
    };
    EXPECT_EQ(read_i32("-2147483648"), "-2147483648");
    EXPECT_EQ(read_i32("2147483647"), "2147483647");
    // One past either end of the range is refused instead of wrapping, and the message quotes the
    // number as it was given.
    EXPECT_EQ(read_i32("2147483648"), "invalid value: integer `2147483648`, expected i32");
    EXPECT_EQ(read_i32("-2147483649"), "invalid value: integer `-2147483649`, expected i32");
    // The magnitude 9223372036854775808 does not fit a signed 64-bit integer, so reading the
    // digits as a positive value and negating it afterwards would overflow.
    Reader r("-9223372036854775808");
    std::int64_t v = 0;
    ASSERT_TRUE(read_value(r, v));
    EXPECT_EQ(v, std::numeric_limits<std::int64_t>::min());
    Reader z("-0");
    // Starts at 1 so that the 0 read from "-0" is seen to be stored. A minus sign alone does not
    // make the number invalid for an unsigned type.
    std::uint8_t u = 1;
    ASSERT_TRUE(read_value(z, u));
    EXPECT_EQ(u, 0);
}

TEST(Json, FloatsReadBackExactly) {
    // The set reaches from the smallest positive double, 5e-324, to very large values. The
    // comparison is exact, so the writer has to emit enough digits to identify the value.
    for (double d : {0.1, 50.0, 1e300, 5e-324, -2.5e-8, 123456789.125, 1e21}) {
        const std::string text = write(d);
        Reader r(text);
        double back = 0;
        ASSERT_TRUE(read_value(r, back)) << text;
        EXPECT_EQ(back, d) << text;
    }
    // Floats take their own path: 1e-45f is the smallest positive float, 3.4e38f lies close to the
    // largest, and 0.333333343f is one third at float precision.
    for (float f : {0.1f, 50.0f, 3.4e38f, 1e-45f, 0.333333343f}) {
        const std::string text = write(f);
        Reader r(text);
        float back = 0;
        ASSERT_TRUE(read_value(r, back)) << text;
        EXPECT_EQ(back, f) << text;
    }
    // The trailing ".0" keeps a whole number recognisable as a floating-point value.
    EXPECT_EQ(write(50.0), "50.0");
    EXPECT_EQ(write(50.0f), "50.0");
    // The digits are chosen for float precision. Widened to double first, 0.1f would come out as
    // roughly 0.10000000149.
    EXPECT_EQ(write(0.1f), "0.1");
    EXPECT_EQ(write(1e300), "1e+300");
    // Needs a check on the text, because -0.0 == 0.0 and a lost sign would pass the comparison
    // used in the loops above.
    EXPECT_EQ(write(-0.0), "-0.0");
    // JSON has no form for NaN or an infinity, so both are written as null instead of making the
    // writer fail.
    EXPECT_EQ(write(std::nan("")), "null");
    EXPECT_EQ(write(-INFINITY), "null");
    // The largest double is about 1.8e308, so this is reported as an error and not rounded to
    // infinity.
    Reader big("1e400");
    double d = 0;
    EXPECT_FALSE(read_value(big, d));
    EXPECT_EQ(big.error().description, "number out of range");
    // Beyond the float range a value would turn into an infinity that cannot be written back.
    Reader big_float("3.5e38");
    float f = 0;
    EXPECT_FALSE(read_value(big_float, f));
    EXPECT_EQ(big_float.error().description, "number out of range");
}

TEST(Json, PrettyStyle) {
    // The FsWatchGit holds no commit. The absent field is left out, and an object without members
    // stays on one line as {}.
    FsWatchConfig config{
        .file_content = FsWatchFileContent{"a", 1}, .git = FsWatchGit{}, .directories = {"x", "y"}};
    EXPECT_EQ(write(config, Style::Pretty),
              "{\n"
              "  \"file_content\": {\n"
              "    \"path\": \"a\",\n"
              "    \"max_size\": 1\n"
              "  },\n"
              "  \"git\": {},\n"
              "  \"directories\": [\n"
              "    \"x\",\n"
              "    \"y\"\n"
              "  ]\n"
              "}");
    // Reads the indented text back, which shows that the added whitespace and the omitted commit
    // do not change the value.
    const std::string pretty = write(config, Style::Pretty);
    Reader r(pretty);
    FsWatchConfig back;
    ASSERT_TRUE(read_value(r, back));
    EXPECT_EQ(back, config);
}

TEST(Json, Documents) {
    // Whitespace on either side of the value belongs to a valid document and is not taken for
    // trailing characters.
    auto config = read_document<FsWatchConfig>(" {\"git\":{}} \n");
    ASSERT_TRUE(config);
    EXPECT_TRUE(config->git.has_value());
    // The first object ends at column 10 and a space follows, so the second brace at column 12 is
    // the first character that does not belong.
    auto trailing = read_document<FsWatchConfig>(R"({"git":{}} {})");
    ASSERT_FALSE(trailing);
    EXPECT_EQ(trailing.error().message(), "trailing characters at line 1 column 12");
    auto nested = read_document<FsWatchConfig>(R"({"file_content":{"path":7}})", {.track_path = true});
    ASSERT_FALSE(nested);
    EXPECT_EQ(nested.error().path, "file_content.path");
    // Absent file_content and empty directories are both left out, which leaves git as the one
    // member.
    EXPECT_EQ(*write_document(*config, Style::Pretty), "{\n  \"git\": {}\n}");
    // The byte FF cannot occur in UTF-8, so writing fails instead of producing a document that is
    // not valid JSON.
    EXPECT_FALSE(write_document(FsWatchGit{std::string("\xFF")}));
}

TEST(Json, DiagnosticForms) {
    std::string out;
    debug_value(out, std::vector<std::uint8_t>{1, 2});  // a byte list that holds no content prints its bytes
    EXPECT_EQ(out, "[1, 2]");
    out.clear();
    // Unlike the JSON writer, this form names the types and prints an absent field as null.
    // Strings are still escaped, so the quotation mark in the commit appears with a backslash.
    debug_value(out, FsWatchConfig{.git = FsWatchGit{"c\"1"}, .directories = {"a"}});
    EXPECT_EQ(
        out,
        "FsWatchConfig { file_content: null, git: FsWatchGit { commit: \"c\\\"1\" }, directories: [\"a\"] }");
}

TEST(Json, ArbitraryValues) {
    // The key b comes twice and the keys are out of order, which exercises both the duplicate rule
    // and the sorting of the written text, also inside the nested object.
    Reader r(R"({"b":1,"a":{"y":[true,null,"s"],"x":-1},"b":2.5})");
    Value v;
    ASSERT_TRUE(read_value(r, v));
    EXPECT_EQ(v.to_text(), R"({"a":{"x":-1,"y":[true,null,"s"]},"b":2.5})");  // sorted; the last "b" kept
    EXPECT_TRUE(v == Value(boost::json::parse(R"({"a":{"x":-1,"y":[true,null,"s"]},"b":2.5})")));
    EXPECT_TRUE(Value().is_null());
    EXPECT_EQ(Value().to_text(), "null");
    // The copy must own its contents: adding a key through get() changes the copy and leaves v as
    // it was, so the two stop being equal.
    Value copy = v;
    copy.get().as_object()["c"] = 1;
    EXPECT_FALSE(copy == v);
}

TEST(Json, SkippingChecksSyntax) {
    // The member x is not a field of FsWatchGit, so its value is skipped, but skipping still has
    // to parse it. For a wrong character the column is that of the character, as with the 1 at
    // column 11 in the first case. When the input ends it is the last column, and the message
    // names the innermost open construct, here the list under y.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"x":{"a" 1}})", "expected `:` at line 1 column 11"},
        {R"({"x":{"a":1 "b":2}})", "expected `,` or `}` at line 1 column 13"},
        {R"({"x":[1 2]})", "expected `,` or `]` at line 1 column 9"},
        {R"({"x":{1:2}})", "key must be a string at line 1 column 7"},
        {R"({"x":"a)", "EOF while parsing a string at line 1 column 7"},
        {R"({"x":-})", "invalid number at line 1 column 7"},
        {R"({"x":1.})", "invalid number at line 1 column 8"},
        {R"({"x":[{"y":[)", "EOF while parsing a list at line 1 column 12"},
    };
    for (const auto& [text, error] : cases)
        EXPECT_EQ(read_error<FsWatchGit>(text), error) << text;
}

// The escaping of one byte at a time, as the JSON form has it: the writer must agree with it wherever
// a byte falls against its word and block steps.
std::string reference_escape(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "\"";
    // The byte is read as unsigned on purpose. Where char is signed, the bytes of a multi-byte
    // character would be negative and would pass the test for control characters.
    for (const unsigned char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                // For byte 1f the high half gives 1 and the low half gives f. Byte 7f and the
                // bytes of multi-byte characters are not below 0x20 and are copied unchanged.
                if (c < 0x20) {
                    out += "\\u00";
                    out += kHex[c >> 4];
                    out += kHex[c & 0xF];
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

// Returns either the decoded text or the error message, so a failed read shows up in a comparison.
// The optional flag tells the two apart where that matters.
std::string read_text(std::string_view json, bool* ok = nullptr) {
    Reader r(json);
    std::string value;
    const bool read = read_value(r, value);
    if (ok) *ok = read;
    return read ? value : r.error().message();
}

TEST(JsonStrings, EveryKindOfByteAtEveryOffsetRoundTrips) {
    // Each piece at each offset of texts around the word and block sizes, alone and repeated.
    const std::vector<std::string> pieces = {
        "\"",   "\\", "\n",       "\r\n",         std::string(1, '\0'), "\x1f",
        "\x7f", "/",  "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80"};
    // The sizes lie on and beside 8, 16, 64 and 4096, so a piece can end just before, on, or just
    // after such a boundary.
    for (const std::size_t size : {1, 7, 8, 9, 15, 16, 17, 63, 64, 65, 4095, 4096, 4097, 8200}) {
        for (const auto& piece : pieces) {
            // Sizes up to 70 try every offset. Longer texts try 0 to 21, then jump by 509 until at
            // most 20 bytes remain, and go one by one again. Size 4095 gives 0 to 21, then 530 and
            // so on up to 4093 and 4094. The jump is odd, so the alignment within a word or block
            // changes with each one.
            for (std::size_t at = 0; at < size; at += (size > 70 && at > 20 && at + 20 < size) ? 509 : 1) {
                std::string text(size, 'x');
                text.insert(at, piece);
                std::string every;
                // Puts the piece into every seventh slot, with the phase taken from the offset, so
                // that many escapes fall into one text at changing alignments.
                for (std::size_t i = 0; i < size; ++i)
                    every += (i % 7 == at % 7) ? piece : std::string("y");
                for (const auto& t : {text, every}) {
                    std::string out;
                    Writer w(out);
                    w.string(t);
                    ASSERT_FALSE(w.failed());
                    // The reference fixes the exact bytes. Parsing with boost::json and with the
                    // Reader then confirms that they mean the original text, so a mistake shared
                    // by writer and reader would still be noticed.
                    ASSERT_EQ(out, reference_escape(t)) << "size " << size << " at " << at;
                    ASSERT_EQ(boost::json::parse(out).as_string(), t);
                    bool ok = false;
                    ASSERT_EQ(read_text(out, &ok), t) << "size " << size << " at " << at;
                }
            }
        }
    }
}

TEST(JsonStrings, TextsDenseWithStopsRoundTrip) {
    // Random texts in which most bytes need an escape or a check, so that several fall in one step of
    // the writer and the reader and next to each other: escaped quotes and backslashes beside others.
    // The second set has only the short escapes and a rare other stop: whole blocks of those take the
    // writer's and reader's shuffle path, and the rare stop ends such a run at every place in a block.
    const std::vector<std::string> dense = {
        "\"", "\\", "\n", "\r", "\t", "\x01", "\x1f", "a", "/", "\xc3\xa9", "\xf0\x9f\x98\x80"};
    const std::vector<std::string> short_only = {"\n", "\n", "\t",    "\r",     "\b", "\f", "\"",
                                                 "\\", "/",  "12345", "abcdef", "b",  "n",  "u"};
    const std::vector<std::string> rare = {"\x01", "\xc3\xa9", "\x1b"};
    // The fixed seed gives the same texts on every run, so a round number in a failure message can
    // be reproduced.
    std::mt19937 rng(55);
    for (int round = 0; round < 6000; ++round) {
        std::string text;
        const bool shorts = round % 2 == 1;
        const std::size_t size = rng() % (shorts ? 400 : 200);
        // Pieces are added whole and a character is never cut, so the text may pass the drawn size
        // by a few bytes. A drawn size of 0 leaves it empty.
        while (text.size() < size) {
            if (!shorts)
                text += dense[rng() % dense.size()];
            else if (rng() % 64 == 0)
                text += rare[rng() % rare.size()];
            else
                text += short_only[rng() % short_only.size()];
        }
        std::string out;
        Writer w(out);
        w.string(text);
        ASSERT_FALSE(w.failed());
        ASSERT_EQ(out, reference_escape(text)) << "round " << round;
        bool ok = false;
        ASSERT_EQ(read_text(out, &ok), text) << "round " << round;
        // The same text with escapes the writer does not use: "\/" and "\u0061".
        std::string other;
        // Replacing single characters in the escaped text works because no slash or letter a in it
        // belongs to an escape: the control bytes drawn are 01, 1f and 1b, and the short escapes
        // use other letters.
        for (const char c : out)
            other += c == '/' ? std::string("\\/") : c == 'a' ? std::string("\\u0061") : std::string(1, c);
        ASSERT_EQ(read_text(other, &ok), text) << "round " << round;
    }
}

TEST(JsonStrings, ReaderDecodesEveryEscapeAcrossItsSteps) {
    // Escapes of every form after plain runs of many lengths, so that they straddle the reader's steps;
    // boost::json decodes the same text as the peer to agree with.
    const std::vector<std::string> escapes = {
        "\\n",     "\\\"",           "\\\\",    "\\/",      "\\b\\f",          "\\u00e9",
        "\\u20AC", "\\ud83d\\ude00", "\\u0000", "\xc3\xa9", "\xf0\x9f\x98\x80"};
    // Runs of 0 to 20 are all tried, then every thirteenth length up to 293.
    for (std::size_t run = 0; run < 300; run += (run < 20 ? 1 : 13)) {
        // The escape right after the opening quotation mark means that even the text with the
        // longest runs has one at its very beginning.
        std::string json = "\"\\t";
        for (int round = 0; round < 40; ++round)
            for (const auto& e : escapes)
                json += std::string(run, 'a') + e;
        json += "\"";
        ASSERT_EQ(read_text(json), std::string(boost::json::parse(json).as_string())) << "run " << run;
    }
}

TEST(JsonStrings, ReaderFindsTheEndAfterBackslashRuns) {
    // Escaped quotation marks and backslash runs of both parities just before the end, with more
    // strings after it that must not be taken for its end.
    for (const std::string inner : {R"(a\\)", R"(a\\\\)", R"(a\"b)", R"(\\\"\\)", R"(\n\"\"\\)",
                                    R"(x\\\\\\\"y\\)", R"(\"\\\"\\\\\")"}) {
        const std::string json = "[\"" + inner + "\",\"t\\n\\\"\",\"" + inner + "\"]";
        const auto expected = boost::json::parse(json).as_array();
        Reader r(json);
        std::vector<std::string> values;
        ASSERT_TRUE(read_value(r, values)) << json << ": " << r.error().message();
        ASSERT_EQ(values.size(), 3u);
        for (std::size_t i = 0; i < 3; ++i)
            EXPECT_EQ(values[i], std::string(expected[i].as_string())) << json;
    }
    // A quotation mark that is escaped does not end it: the input does.
    bool ok = true;
    // The input has six characters and the last is an escaped quotation mark, so the end of input
    // is reported at column 6.
    EXPECT_EQ(read_text(R"("a\n\")", &ok), "EOF while parsing a string at line 1 column 6");
    EXPECT_FALSE(ok);
}

TEST(JsonStrings, ReaderFaultsKeepTheirPositions) {
    // Long enough that the fault lies far behind the first escape, where a column kept wrongly
    // over many steps would show.
    const std::string far(300, 'a');
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"("ab\q")", "invalid escape at line 1 column 5"},
        {R"("a\u12g4")", "invalid escape at line 1 column 7"},
        {R"("a\ud800x")", "lone leading surrogate in hex escape at line 1 column 8"},
        {R"("a\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 14"},
        {R"("\udc00")", "lone trailing surrogate in hex escape at line 1 column 7"},
        {"\"\\n\x01\"",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 4"},
        {"\"\\n\xff\"", "invalid unicode code point at line 1 column 4"},
        {"\"\\n\xed\xa0\x80\"", "invalid unicode code point at line 1 column 4"},
        {R"("\n)", "EOF while parsing a string at line 1 column 3"},
        {R"("\)", "EOF while parsing a string at line 1 column 2"},
        {R"("\u12)", "EOF while parsing a string at line 1 column 5"},
        {"\"\\n" + far + "\\q\"", "invalid escape at line 1 column 305"},
        {"\"\\n" + far + "\x02\"",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 "
         "column 304"},
        {"\"\\n" + far, "EOF while parsing a string at line 1 column 303"},
    };
    for (const auto& [json, error] : cases) {
        bool ok = true;
        EXPECT_EQ(read_text(json, &ok), error) << json;
        EXPECT_FALSE(ok);
    }
}

TEST(JsonStrings, WriterRefusesInvalidUtf8AnywhereInALongText) {
    // The offsets include the first byte, both sides of 4096 and a place well beyond it, so the
    // check has to cover the whole text and not just its first block.
    for (const std::size_t at : {0, 5, 8, 4095, 4096, 9000}) {
        std::string text(10000, 'x');
        text[at] = '\xff';
        std::string out;
        Writer w(out);
        w.string(text);
        EXPECT_TRUE(w.failed()) << at;
    }
    // A character cut at the very end is as invalid as one cut in the middle.
    std::string out;
    Writer w(out);
    // E2 82 are the first two bytes of a three-byte character. They sit at offsets 4095 and 4096,
    // so the incomplete character also spans a block boundary.
    w.string(std::string(4095, 'x') + "\xe2\x82");
    EXPECT_TRUE(w.failed());
}

TEST(JsonStrings, StringLiteralEscapesWhatJsonNeedsAndKeepsEveryOtherByte) {
    // The last case shows the difference from Writer: an invalid byte is copied through, where
    // Writer would fail. Its literal is therefore not valid JSON and is left out of the parse
    // below.
    const struct {
        std::string_view text;
        std::string_view literal;
    } cases[] = {
        {"", R"("")"},
        {"plain ls -la", R"("plain ls -la")"},
        {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
        {"a\nb\tc\x01", R"("a\nb\tc\u0001")"},
        {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
        {"cut \xff", "\"cut \xff\""},
    };
    for (const auto& c : cases) {
        const std::string literal = string_literal(c.text);
        EXPECT_EQ(literal, c.literal) << c.text;
        // Valid UTF-8 reads back as the same text.
        if (c.text.find('\xff') == std::string_view::npos)
            EXPECT_EQ(boost::json::parse(literal).as_string(), c.text) << c.text;
    }
}

}  // namespace
}  // namespace quarn::core::json

namespace quarn::core {
namespace {

TEST(SessionIdText, ParsesTheStandardForms) {
    const std::string canonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";
    // Accepts 32 digits with or without hyphens, braces around the hyphenated form, and the urn
    // prefix, with letters in either case.
    for (std::string form :
         {"67e55044-10b1-426f-9247-bb680e5fe0c8", "67E55044-10B1-426F-9247-BB680E5FE0C8",
          "67e5504410b1426f9247bb680e5fe0c8", "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
          "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8", "URN:UUID:67E55044-10b1-426f-9247-bb680e5fe0c8"}) {
        auto id = SessionId::parse(form);
        ASSERT_TRUE(id) << form;
        // Whatever form was parsed, the output is lower case with hyphens, so texts of equal ids
        // can be compared directly.
        EXPECT_EQ(id->to_string(), canonical);
    }
    // Refused are a digit too few or too many, a wrong separator, a missing closing brace, a
    // character that is not hexadecimal, and a hyphen in the wrong place, even where the digits
    // themselves are right.
    for (std::string bad :
         {"", "67e55044-10b1-426f-9247-bb680e5fe0c", "67e55044-10b1-426f-9247-bb680e5fe0c8a",
          "67e55044_10b1-426f-9247-bb680e5fe0c8", "{67e55044-10b1-426f-9247-bb680e5fe0c8",
          "67e5504410b1426f9247bb680e5fe0cg", "urn:uuid:67e5504410b1426f9247bb680e5fe0c8000000000",
          "6-7e55044-10b1-426f-9247-bb680e5fe0c8"}) {
        EXPECT_FALSE(SessionId::parse(bad)) << bad;
    }
}

TEST(SessionIdText, RandomIdentitiesAreVersion4) {
    const SessionId a = SessionId::new_random(), b = SessionId::new_random();
    EXPECT_NE(a, b);
    // In the 8-4-4-4-12 layout, index 14 is the first digit of the third group, which holds the
    // version.
    EXPECT_EQ(a.to_string()[14], '4');
    // Index 19 starts the fourth group. Its top two bits are fixed to 10, which leaves 8, 9, a and
    // b as possible digits.
    EXPECT_NE(std::string("89ab").find(a.to_string()[19]), std::string::npos);
    EXPECT_EQ(a.short_string(), a.to_string().substr(0, 8));
    // Equal ids must hash alike however they were made, here one random and one parsed from its
    // text, or lookups in hashed containers would miss.
    EXPECT_EQ(std::hash<SessionId>{}(a), std::hash<SessionId>{}(*SessionId::parse(a.to_string())));
    EXPECT_TRUE(SessionId().is_nil());
}

}  // namespace
}  // namespace quarn::core
