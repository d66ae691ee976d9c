#include "app/i18n/i18n.hpp"

#include <gtest/gtest.h>

namespace quarn::app::i18n {
namespace {

class I18n : public ::testing::Test {
protected:
    void TearDown() override { set_current_locale(Locale::En); }
};

TEST_F(I18n, LookupFallsBackToEnglishThenToTheKey) {
    EXPECT_EQ(t("status.copied"), "Selection copied");
    set_current_locale(Locale::De);  // no German table yet: English is shown
    EXPECT_EQ(t("status.copied"), "Selection copied");
    EXPECT_EQ(t("Status.Copied"), "Status.Copied");  // exact comparison, no case folding
    EXPECT_EQ(t(""), "");
    // The same unknown key twice gives one retained copy that outlives the argument.
    std::string key = "no.such.key";
    std::string_view first = t(key);
    key.assign("overwritten");
    EXPECT_EQ(first, "no.such.key");
    EXPECT_EQ(t("no.such.key").data(), first.data());
}

TEST_F(I18n, ValuesAboveTheLastLocaleCountAsEnglish) {
    set_current_locale_value(200);
    EXPECT_EQ(current_locale(), Locale::En);
    EXPECT_EQ(t("server_menu.local"), "Local");
}

TEST_F(I18n, Placeholders) {
    EXPECT_EQ(t_fmt1("status.connected", "wss://h:1"), "Connected to wss://h:1");
    // The first value's "{1}" is filled by the second pass; the second value's "{0}" stays.
    EXPECT_EQ(t_fmt2("status.request_failed", "{1}", "7"), "Request 7 failed: 7");
    EXPECT_EQ(t_fmt2("status.request_failed", "3", "{0}"), "Request 3 failed: {0}");
    EXPECT_EQ(t_fmt2("status.connection_error", "wss://h:1", ""),
              "Unable to connect to wss://h:1. Start quarn-server first. ");
    EXPECT_EQ(replace_marker("{0} and {0}", "{0}", "x"), "x and x");
    EXPECT_EQ(replace_marker("stash@{{0}}", "{0}", "3"), "stash@{3}");
    EXPECT_EQ(replace_marker("{0}", "{0}", "{0}{0}"), "{0}{0}");  // inserted text is not searched again
}

TEST_F(I18n, LocaleFromName) {
    struct Case {
        std::string_view name;
        Locale expected;
    };
    const Case cases[] = {
        {"Deutsch", Locale::De}, {"繁體中文", Locale::ZhTw}, {"العربية", Locale::Ar},
        {"deutsch", Locale::En}, {"Deutsch ", Locale::En},   {"", Locale::En},
        {"System", Locale::En},
    };
    for (const auto& c : cases)
        EXPECT_EQ(locale_from_name(c.name), c.expected) << c.name;
    for (std::size_t i = 0; i < kLocaleCount; ++i) {
        auto locale = static_cast<Locale>(i);
        EXPECT_EQ(locale_from_name(kLocaleNames[i]), locale);
        EXPECT_EQ(locale_from_code(locale_code(locale)), locale);
    }
    EXPECT_EQ(locale_from_code("en"), std::nullopt);
}

}  // namespace
}  // namespace quarn::app::i18n
