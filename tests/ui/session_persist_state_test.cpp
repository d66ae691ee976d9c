/*
 * Session values are stored by key, read back by type and carried through JSON here. A typed
 * getter gives nullopt both for a missing key and for a value of another type, so readers need no
 * separate check. The exact JSON text is pinned, as is which input parse() turns away.
 */
#include "ui/session_persist_state.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace quarn::ui {
namespace {

namespace json = boost::json;

TEST(SessionPersistState, TypedReads) {
    SessionPersistState s;
    s.set("file_list.scroll_offset", 42);
    // The largest 64-bit value does not fit a signed integer, so it is stored as unsigned
    // explicitly.
    s.set("big", json::value(std::uint64_t{18446744073709551615u}));
    s.set("negative", -3);
    s.set("fraction", 2.5);
    s.set("whole_double", 7.0);
    s.set("text", "12");
    s.set("left_panel.visible", true);
    s.set("nested", json::parse(R"({"a": [1, 2]})"));

    struct Case {
        const char* key;
        std::optional<std::uint64_t> u64;
    };
    // Numbers count by value rather than by stored type: 7.0 reads as 7, but 2.5 and -3 have no
    // unsigned equivalent. The text 12 is not converted.
    const Case cases[] = {
        {"file_list.scroll_offset", 42},
        {"big", 18446744073709551615u},
        {"negative", std::nullopt},
        {"fraction", std::nullopt},
        {"whole_double", 7},
        {"text", std::nullopt},
        {"left_panel.visible", std::nullopt},
        {"missing", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(s.get_u64(c.key), c.u64) << c.key;
    EXPECT_EQ(s.get_str("text"), "12");
    EXPECT_EQ(s.get_str("file_list.scroll_offset"), std::nullopt);
    EXPECT_EQ(s.get_bool("left_panel.visible"), true);
    EXPECT_EQ(s.get_bool("text"), std::nullopt);
    ASSERT_NE(s.get("nested"), nullptr);
    EXPECT_EQ(s.get("nested")->at("a").as_array().size(), 2u);

    s.set("text", "replaced");
    EXPECT_EQ(s.get_str("text"), "replaced");
}

TEST(SessionPersistState, JsonRoundTrip) {
    SessionPersistState s;
    s.set("search_box.query", "needle");
    s.set("chat_panel.visible", false);
    s.set("file_editor.open_files", json::parse(R"([{"path": "/a", "cursor": 3}, {}])"));
    const std::string text = s.to_pretty_json();
    // Top-level keys are sorted: chat_panel.visible was set second but is written first. Objects
    // inside a value keep their own order, so path stays ahead of cursor. The dots in keys don't
    // create nesting.
    EXPECT_EQ(text,
              "{\n"
              "  \"data\": {\n"
              "    \"chat_panel.visible\": false,\n"
              "    \"file_editor.open_files\": [\n"
              "      {\n"
              "        \"path\": \"/a\",\n"
              "        \"cursor\": 3\n"
              "      },\n"
              "      {}\n"
              "    ],\n"
              "    \"search_box.query\": \"needle\"\n"
              "  }\n"
              "}");
    const auto back = SessionPersistState::parse(text);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, s);
}

TEST(SessionPersistState, RejectsOtherShapes) {
    // An object without data is refused just like one whose data is not an object.
    for (const char* bad : {"[]", "{}", R"({"data": [1]})", R"({"data": "x"})", "not json", ""}) {
        const auto r = SessionPersistState::parse(bad);
        EXPECT_FALSE(r.has_value()) << bad;
    }
    // Further members beside data are accepted.
    EXPECT_TRUE(SessionPersistState::parse(R"({"data": {}, "version": 2})").has_value());
}

}  // namespace
}  // namespace quarn::ui
