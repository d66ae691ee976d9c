#include "app/i18n/chat_time.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>

#include "app/i18n/i18n.hpp"

namespace quarn::app::i18n {
namespace {

constexpr std::int64_t kMarch5 = 1709596800;  // 2024-03-05T00:00:00Z
constexpr std::int64_t kNoon = 12 * 3600;
constexpr std::int64_t kMarch6 = kMarch5 + 86400;

class ChatTime : public ::testing::Test {
protected:
    void TearDown() override { set_current_locale(Locale::En); }

    static std::string format(Locale locale, std::string_view stamp, std::int64_t now) {
        set_current_locale(locale);
        return format_chat_time(stamp, now);
    }
};

TEST_F(ChatTime, FormsByLanguageAndDay) {
    struct Case {
        Locale locale;
        std::string_view stamp;
        std::int64_t now;
        std::string_view expected;
    };
    const Case cases[] = {
        // The worked examples: today, and any other day.
        {Locale::ZhCn, "2024-03-05T14:07:12Z", kMarch5 + kNoon, "14:07"},
        {Locale::ZhCn, "2024-03-05T14:07:12Z", kMarch6, "3月5日 14:07"},
        {Locale::En, "2024-03-05T14:07:12Z", kMarch5 + kNoon, "2:07 PM"},
        {Locale::En, "2024-03-05T14:07:12Z", kMarch6, "Mar 5, 2:07 PM"},
        {Locale::De, "2024-03-05T14:07:12Z", kMarch5, "14:07"},
        {Locale::De, "2024-03-05T14:07:12Z", kMarch6, "2024-03-05 14:07"},
        {Locale::ZhTw, "2024-03-05 14:07:12", kMarch6, "2024-03-05 14:07"},
        {Locale::Ar, "2024-03-05 14:07:12", kMarch5 + 86399, "14:07"},
        // No date and time, or no full date: the input, the time cut to hours and minutes.
        {Locale::En, "", kMarch6, ""},
        {Locale::En, "yesterday", kMarch6, "yesterday"},
        {Locale::En, "2024-03", kMarch6, "2024-03"},
        {Locale::De, "2024-03 14:07:12", kMarch6, "2024-03 14:07"},
        // The 12-hour clock and the month names.
        {Locale::En, "2024-03-05T00:30", kMarch6, "Mar 5, 12:30 AM"},
        {Locale::En, "2024-03-05T12:00", kMarch6, "Mar 5, 12 PM"},
        {Locale::En, "2024-03-05T11:59", kMarch6, "Mar 5, 11:59 AM"},
        {Locale::En, "2024-12-31T23:05", kMarch6, "Dec 31, 11:05 PM"},
        {Locale::En, "2024-13-05T09:00", kMarch6, "??? 5, 9 AM"},
        {Locale::En, "2024-00-05T09", kMarch6, "??? 5, 9 AM"},
        // Unreadable fields take their defaults: year 0, month and day 1, hour and minute 0.
        {Locale::De, "x-y-zTa:b", kMarch6, "0000-01-01 00:00"},
        {Locale::De, "+2024-3-5T7:5", kMarch5, "07:05"},
        {Locale::De, "2024-03-05-99T09:15", kMarch5, "09:15"},
        {Locale::ZhCn, "99999999999-03-05T09:15", kMarch6, "3月5日 09:15"},
        // A value above the last language counts as English.
        {static_cast<Locale>(200), "2024-03-05T14:07:12Z", kMarch6, "Mar 5, 2:07 PM"},
        // A clock before 1970 counts as 1 January 1970.
        {Locale::De, "1970-01-01T08:05", -1, "08:05"},
        {Locale::De, "1970-01-01T08:05", std::numeric_limits<std::int64_t>::min(), "08:05"},
        {Locale::De, "1969-12-31T23:59", -60, "1969-12-31 23:59"},
        // Leap days in the calendar of today.
        {Locale::De, "2000-02-29T10:00", 951818400, "10:00"},
        {Locale::De, "2100-03-01T10:00", 4107542400, "10:00"},
        {Locale::De, "2400-02-29T10:00", 13574599200, "10:00"},
        // A cut that would split a UTF-8 character falls before it.
        {Locale::De, "2024-03 12:0\u20ac9", kMarch6, "2024-03 12:0"},
        {Locale::De, "2024-03 1\u20ac:00", kMarch6, "2024-03 1\u20ac:"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format(c.locale, c.stamp, c.now), c.expected)
            << locale_code(c.locale) << " " << c.stamp << " at " << c.now;
    }
}

TEST_F(ChatTime, TheStampsZoneAndTheLocalZoneAreNotApplied) {
    const char* saved = std::getenv("TZ");
    const std::optional<std::string> old_zone = saved ? std::optional<std::string>(saved) : std::nullopt;
    for (const char* zone : {"UTC", "Europe/Berlin", "America/Los_Angeles"}) {
        ::setenv("TZ", zone, 1);
        ::tzset();
        EXPECT_EQ(format(Locale::En, "2024-03-05T23:30:00-08:00", kMarch5), "11:30 PM") << zone;
        EXPECT_EQ(format(Locale::De, "2024-03-05T23:30:00-08:00", kMarch6), "2024-03-05 23:30") << zone;
    }
    if (old_zone) {
        ::setenv("TZ", old_zone->c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
    ::tzset();
}

TEST_F(ChatTime, FarFutureClockStillAnswers) {
    EXPECT_EQ(format(Locale::De, "2024-03-05T09:15", std::numeric_limits<std::int64_t>::max()),
              "2024-03-05 09:15");
    set_current_locale(Locale::En);
    EXPECT_FALSE(format_chat_time("2024-03-05T09:15").empty());  // the system clock
}

}  // namespace
}  // namespace quarn::app::i18n
