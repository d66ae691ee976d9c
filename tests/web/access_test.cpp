// Tickets, grants and session cookies with an injected monotonic clock, and the query helpers.

#include "server/web/access.hpp"

#include <gtest/gtest.h>

namespace quarn::server::web {
namespace {

using namespace std::chrono_literals;

// Each test gets its own table, whose clock reads now_ through the captured this. Adding to now_
// moves time on at once, with no sleeping. now_ has to stay declared before table_, so that it is
// initialised before the clock that reads it.
class AccessTest : public ::testing::Test {
protected:
    HttpAccess::TimePoint now_ = HttpAccess::TimePoint() + 1000h;
    HttpAccess table_{"quarn_settings_session", 43200, [this] { return now_; }};

    std::string cookie(const std::string& token) { return "quarn_settings_session=" + token; }
    bool valid(const std::string& token) {
        // has_valid_cookie takes a pointer, because a request may have no Cookie header at all;
        // the named string gives it an address that lives through the call.
        const std::string header = cookie(token);
        return table_.has_valid_cookie(&header);
    }
};

TEST_F(AccessTest, TicketIsValidForSixtySecondsAndOnlyOnce) {
    // Both tickets are issued at the same instant. One is spent at 59 s, the other tried at
    // exactly 60 s, when it has already expired: the end of the lifetime is exclusive.
    const std::string early = table_.issue_grant("local-tray", 60s, true);
    const std::string late = table_.issue_grant("local-tray", 60s, true);
    EXPECT_EQ(early.size(), 48u);
    EXPECT_EQ(early.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"),
              std::string::npos);
    now_ += 59s;
    auto session = table_.exchange_grant(early);
    ASSERT_TRUE(session);
    EXPECT_FALSE(table_.exchange_grant(early)) << "a used ticket";
    now_ += 1s;
    EXPECT_FALSE(table_.exchange_grant(late)) << "an expired ticket";
    EXPECT_FALSE(table_.exchange_grant("unknown"));
    EXPECT_FALSE(table_.exchange_grant(session->substr(0, 47) + "x"));
}

TEST_F(AccessTest, ShareTokenIsReusableAndNeverExpires) {
    // No lifetime means no expiry, and the false makes the grant reusable.
    const std::string share = table_.issue_grant("/srv/site", std::nullopt, false);
    now_ += 24h * 365;
    auto first = table_.exchange_grant(share);
    auto second = table_.exchange_grant(share);
    ASSERT_TRUE(first && second);
    // Each exchange opens a session of its own, even from the same grant.
    EXPECT_NE(*first, *second);
    EXPECT_TRUE(valid(*first));
}

TEST_F(AccessTest, SessionLastsTwelveHoursHoweverOftenItIsUsed) {
    auto session = table_.exchange_grant(table_.issue_grant("o", 60s, true));
    ASSERT_TRUE(session);
    const std::string header = cookie(*session);
    for (int i = 0; i < 12; ++i) {
        // Twelve steps of 3599 s make 43188 s, which leaves 12 s of the 43200. The step after the
        // loop lands exactly on the limit, so a use that extended the session would show up there.
        now_ += 1h - 1s;
        EXPECT_TRUE(table_.has_valid_cookie(&header)) << i;
    }
    now_ += 12s;
    EXPECT_FALSE(table_.has_valid_cookie(&header));
    EXPECT_EQ(table_.session_count(), 0u) << "an expired cookie removes its session";
}

TEST_F(AccessTest, CookieHeaderForms) {
    auto session = table_.exchange_grant(table_.issue_grant("o", 60s, true));
    ASSERT_TRUE(session);
    const std::string token = *session;
    struct Case {
        std::string header;
        bool valid;
    };
    // The first cookie of the right name decides, even when a later one would be valid. Names are
    // compared with case, and blanks around a pair are ignored.
    const Case cases[] = {
        {"quarn_settings_session=" + token, true},
        {"theme=dark; quarn_settings_session=" + token, true},
        {"  quarn_settings_session=" + token + " ;other=1", true},
        {"quarn_settings_session=nope; quarn_settings_session=" + token, false},
        {"quarn_settings_session=" + token + "; quarn_settings_session=nope", true},
        {"Quarn_Settings_Session=" + token, false},
        {"other_session=" + token, false},
        {"quarn_settings_session", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(table_.has_valid_cookie(&c.header), c.valid) << c.header;
    EXPECT_FALSE(table_.has_valid_cookie(nullptr));
}

TEST_F(AccessTest, SessionCookieAttributes) {
    EXPECT_EQ(table_.session_cookie("T", false),
              "quarn_settings_session=T; HttpOnly; SameSite=Strict; Path=/; Max-Age=43200");
    EXPECT_EQ(table_.session_cookie("T", true),
              "quarn_settings_session=T; Secure; HttpOnly; SameSite=Strict; Path=/; Max-Age=43200");
}

TEST_F(AccessTest, RevokingAnOwnerDropsItsTicketsAndSessionsOnly) {
    auto mine = table_.exchange_grant(table_.issue_grant("token-a", 60s, true));
    auto theirs = table_.exchange_grant(table_.issue_grant("token-b", 60s, true));
    // A ticket not yet exchanged when its owner is revoked has to go as well, or it could still
    // open a session afterwards.
    const std::string pending = table_.issue_grant("token-a", 60s, true);
    table_.revoke_owner("token-a");
    EXPECT_FALSE(valid(*mine));
    EXPECT_TRUE(valid(*theirs));
    EXPECT_FALSE(table_.exchange_grant(pending));
}

TEST_F(AccessTest, TablesAreBoundedOldestFirst) {
    // This grant never expires and is never used up, so only the size limit can remove it. The
    // kMaxGrants tickets that follow bring the total to one too many, and the oldest goes.
    const std::string first = table_.issue_grant("o", std::nullopt, false);
    for (std::size_t i = 0; i < HttpAccess::kMaxGrants; ++i)
        table_.issue_grant("o", 60s, true);
    EXPECT_EQ(table_.grant_count(), HttpAccess::kMaxGrants);
    EXPECT_FALSE(table_.exchange_grant(first));

    // A fresh grant is needed, since the first was pushed out. Being reusable, it opens
    // kMaxSessions + 1 sessions by itself.
    const std::string share = table_.issue_grant("o", std::nullopt, false);
    auto oldest = table_.exchange_grant(share);
    for (std::size_t i = 0; i < HttpAccess::kMaxSessions; ++i)
        ASSERT_TRUE(table_.exchange_grant(share));
    EXPECT_EQ(table_.session_count(), HttpAccess::kMaxSessions);
    EXPECT_FALSE(valid(*oldest));
}

TEST(QueryHelpers, QueryParam) {
    struct Case {
        const char* target;
        std::optional<std::string> value;
    };
    // Names are decoded before the comparison, so %74icket matches, but case counts. The first of
    // several values wins. A bare name yields an empty string, which differs from an absent
    // parameter.
    const Case cases[] = {
        {"/?ticket=a%2Bb", "a+b"},        {"/?ticket=a+b", "a b"}, {"/?ticket", ""},
        {"/?x=1&ticket=T&ticket=U", "T"}, {"/?%74icket=T", "T"},   {"/?Ticket=T", std::nullopt},
        {"/ticket=T", std::nullopt},      {"/", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(query_param(c.target, "ticket"), c.value) << c.target;
}

TEST(QueryHelpers, WithoutQueryParam) {
    // Every occurrence is removed and the rest keeps its order. The question mark goes when
    // nothing is left; in "/?ticket=X&" an empty piece remains after the ampersand, so it stays.
    const std::pair<const char*, const char*> cases[] = {
        {"/?ticket=X", "/"},
        {"/?ticket=X&", "/?"},
        {"/index.html?a=1&ticket=X", "/index.html?a=1"},
        {"/index.html?a=1&ticket=X&b=2", "/index.html?a=1&b=2"},
        {"/?section=help&lang=de_DE&ticket=X", "/?section=help&lang=de_DE"},
        {"/?ticket=X&ticket=Y&a", "/?a"},
        {"/plain", "/plain"},
    };
    for (const auto& [target, expected] : cases)
        EXPECT_EQ(without_query_param(target, "ticket"), expected) << target;
}

TEST(QueryHelpers, PercentDecode) {
    // A malformed or cut-off escape stays as written. %FF decodes to a byte that is not valid
    // UTF-8 and becomes the replacement character U+FFFD.
    EXPECT_EQ(percent_decode("%zz%"), "%zz%");
    EXPECT_EQ(percent_decode("%C3%A9"), "\xC3\xA9");
    EXPECT_EQ(percent_decode("%FF"), "\xEF\xBF\xBD");
    EXPECT_EQ(percent_decode("a+b%20c%2"), "a b c%2");
}

}  // namespace
}  // namespace quarn::server::web
