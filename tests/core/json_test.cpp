// The JSON reader, writer and generic record codec below the message form: paths, positions, numbers,
// the pretty style and arbitrary values.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <cmath>
#include <limits>
#include <string>

#include "core/json/codec.hpp"
#include "core/json/value.hpp"
#include "core/records/records.hpp"

namespace quarn::core::json {
namespace {

template <class T>
std::string read_error(std::string_view text, ReadOptions options = {}) {
    Reader r(text, options);
    T value{};
    if (read_value(r, value)) return "no error";
    return r.error().message() + (r.error().path.empty() ? "" : " [" + r.error().path + "]");
}

template <class T>
std::string write(const T& value, Style style = Style::Compact) {
    std::string out;
    Writer w(out, style);
    write_value(w, value);
    return out;
}

TEST(Json, ErrorsNameTheirPathAndPosition) {
    const ReadOptions paths{.track_path = true};
    EXPECT_EQ(read_error<FsWatchConfig>("{\n  \"directories\": [\"a\",\n  7]\n}", paths),
              "invalid type: integer `7`, expected a string at line 3 column 3 [directories[1]]");
    EXPECT_EQ(read_error<FsWatchConfig>(R"({"file_content":{"path":"p","max_size":-1}})", paths),
              "invalid value: integer `-1`, expected u64 at line 1 column 41 [file_content.max_size]");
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
    auto read_i32 = [](std::string_view text) {
        Reader r(text);
        std::int32_t v = 0;
        return read_value(r, v) ? std::to_string(v) : r.error().description;
    };
    EXPECT_EQ(read_i32("-2147483648"), "-2147483648");
    EXPECT_EQ(read_i32("2147483647"), "2147483647");
    EXPECT_EQ(read_i32("2147483648"), "invalid value: integer `2147483648`, expected i32");
    EXPECT_EQ(read_i32("-2147483649"), "invalid value: integer `-2147483649`, expected i32");
    Reader r("-9223372036854775808");
    std::int64_t v = 0;
    ASSERT_TRUE(read_value(r, v));
    EXPECT_EQ(v, std::numeric_limits<std::int64_t>::min());
    Reader z("-0");
    std::uint8_t u = 1;
    ASSERT_TRUE(read_value(z, u));
    EXPECT_EQ(u, 0);
}

TEST(Json, FloatsReadBackExactly) {
    for (double d : {0.1, 50.0, 1e300, 5e-324, -2.5e-8, 123456789.125, 1e21}) {
        const std::string text = write(d);
        Reader r(text);
        double back = 0;
        ASSERT_TRUE(read_value(r, back)) << text;
        EXPECT_EQ(back, d) << text;
    }
    for (float f : {0.1f, 50.0f, 3.4e38f, 1e-45f, 0.333333343f}) {
        const std::string text = write(f);
        Reader r(text);
        float back = 0;
        ASSERT_TRUE(read_value(r, back)) << text;
        EXPECT_EQ(back, f) << text;
    }
    EXPECT_EQ(write(50.0), "50.0");
    EXPECT_EQ(write(50.0f), "50.0");
    EXPECT_EQ(write(0.1f), "0.1");
    EXPECT_EQ(write(1e300), "1e+300");
    EXPECT_EQ(write(-0.0), "-0.0");
    EXPECT_EQ(write(std::nan("")), "null");
    EXPECT_EQ(write(-INFINITY), "null");
    Reader big("1e400");
    double d = 0;
    EXPECT_FALSE(read_value(big, d));
    EXPECT_EQ(big.error().description, "number out of range");
}

TEST(Json, PrettyStyle) {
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
    const std::string pretty = write(config, Style::Pretty);
    Reader r(pretty);
    FsWatchConfig back;
    ASSERT_TRUE(read_value(r, back));
    EXPECT_EQ(back, config);
}

TEST(Json, ArbitraryValues) {
    Reader r(R"({"b":1,"a":{"y":[true,null,"s"],"x":-1},"b":2.5})");
    Value v;
    ASSERT_TRUE(read_value(r, v));
    EXPECT_EQ(v.to_text(), R"({"a":{"x":-1,"y":[true,null,"s"]},"b":2.5})");  // sorted; the last "b" kept
    EXPECT_TRUE(v == Value(boost::json::parse(R"({"a":{"x":-1,"y":[true,null,"s"]},"b":2.5})")));
    EXPECT_TRUE(Value().is_null());
    EXPECT_EQ(Value().to_text(), "null");
    Value copy = v;
    copy.get().as_object()["c"] = 1;
    EXPECT_FALSE(copy == v);
}

TEST(Json, SkippingChecksSyntax) {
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

}  // namespace
}  // namespace quarn::core::json

namespace quarn::core {
namespace {

TEST(SessionIdText, ParsesTheStandardForms) {
    const std::string canonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";
    for (std::string form :
         {"67e55044-10b1-426f-9247-bb680e5fe0c8", "67E55044-10B1-426F-9247-BB680E5FE0C8",
          "67e5504410b1426f9247bb680e5fe0c8", "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
          "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8", "URN:UUID:67E55044-10b1-426f-9247-bb680e5fe0c8"}) {
        auto id = SessionId::parse(form);
        ASSERT_TRUE(id) << form;
        EXPECT_EQ(id->to_string(), canonical);
    }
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
    EXPECT_EQ(a.to_string()[14], '4');
    EXPECT_NE(std::string("89ab").find(a.to_string()[19]), std::string::npos);
    EXPECT_EQ(a.short_string(), a.to_string().substr(0, 8));
    EXPECT_EQ(std::hash<SessionId>{}(a), std::hash<SessionId>{}(*SessionId::parse(a.to_string())));
    EXPECT_TRUE(SessionId().is_nil());
}

}  // namespace
}  // namespace quarn::core
