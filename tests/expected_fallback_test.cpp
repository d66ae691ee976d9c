/*
 * Checks the project's expected type in its value, error and void forms, through a helper that
 * gives either a vector or a text error. Copies, moves and assignments run between the two states.
 */
#include "core/expected.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

struct Failure {
    std::string text;
};

quarn::expected<std::vector<int>, Failure> numbers(int n) {
    if (n < 0) return quarn::unexpected(Failure{"negative"});
    return std::vector<int>(static_cast<size_t>(n), 7);
}

TEST(ExpectedFallback, ValueAndErrorPaths) {
    auto ok = numbers(3);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->size(), 3u);
    EXPECT_EQ((*ok)[0], 7);

    auto bad = numbers(-1);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().text, "negative");
    EXPECT_THROW(bad.value(), quarn::bad_expected_access);
    EXPECT_EQ(bad.value_or(std::vector<int>{1}).size(), 1u);
}

TEST(ExpectedFallback, CopiesMovesAndAssignsAcrossStates) {
    auto a = numbers(2);
    auto b = numbers(-1);
    auto c = a;
    // c holds a vector and b an error, so this assignment must end the value's life before the
    // error takes its place.
    c = b;
    EXPECT_FALSE(c);
    EXPECT_EQ(c.error().text, "negative");
    c = std::move(a);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->size(), 2u);

    // A unique_ptr cannot be copied, so these lines compile only while moving needs no copy.
    quarn::expected<std::unique_ptr<int>, std::string> owned = std::make_unique<int>(5);
    auto moved = std::move(owned);
    EXPECT_EQ(**moved, 5);
}

TEST(ExpectedFallback, VoidValue) {
    quarn::expected<void, std::string> fine;
    EXPECT_TRUE(fine);
    quarn::expected<void, std::string> failed = quarn::unexpected(std::string("broken"));
    EXPECT_FALSE(failed);
    EXPECT_EQ(failed.error(), "broken");
    fine = failed;
    EXPECT_FALSE(fine);
}

}  // namespace
