/*
 * Checks the tree of item heights that turns an index into an offset and an offset back into an
 * index. A small tree pins down the edges; a large one is compared with plain running sums after
 * random updates.
 */
#include "app/ui/chat/fenwick_tree.hpp"

#include <gtest/gtest.h>

#include <random>

namespace quarn::app::ui::chat {
namespace {

TEST(FenwickTree, SmallTreeSumsAndLookups) {
    FenwickTree t({100, 50, 200});
    EXPECT_EQ(t.prefix_sum(0), 0u);
    EXPECT_EQ(t.prefix_sum(2), 150u);
    EXPECT_EQ(t.prefix_sum(3), 350u);
    EXPECT_EQ(t.prefix_sum(99), 350u);  // clamped to n
    struct Case {
        std::int32_t offset;
        std::size_t index;
    };
    // An item owns the offsets from its start up to, but not including, the next start: 149 is
    // still item 1, 150 already item 2. Negative offsets give the first item, and those from the
    // total of 350 on give the last.
    for (const Case& c : {Case{-5, 0}, Case{0, 0}, Case{99, 0}, Case{100, 1}, Case{149, 1}, Case{150, 2},
                          Case{349, 2}, Case{350, 2}, Case{100000, 2}})
        EXPECT_EQ(t.index_at_offset(c.offset), c.index) << c.offset;
    EXPECT_EQ(FenwickTree().index_at_offset(10), 0u);
    EXPECT_EQ(FenwickTree().prefix_sum(3), 0u);
}

TEST(FenwickTree, MatchesPlainPrefixSumsOverRandomHeightsAndUpdates) {
    // The fixed seed makes a failure repeatable.
    std::mt19937 rng(86);
    std::uniform_int_distribution<std::uint32_t> h(20, 900);
    std::vector<std::uint32_t> heights(10000);
    for (auto& v : heights)
        v = h(rng);
    FenwickTree t(heights);
    // Shrink and grow some items, as layouts arriving do.
    for (int k = 0; k < 500; ++k) {
        const std::size_t i = rng() % heights.size();
        heights[i] = h(rng);
        t.set_height(i, heights[i]);
    }
    std::vector<std::uint32_t> prefix(heights.size() + 1, 0);
    for (std::size_t i = 0; i < heights.size(); ++i)
        prefix[i + 1] = prefix[i] + heights[i];
    for (std::size_t i = 0; i <= heights.size(); ++i)
        ASSERT_EQ(t.prefix_sum(i), prefix[i]) << i;
    std::uniform_int_distribution<std::int32_t> off(0, static_cast<std::int32_t>(prefix.back()) + 500);
    for (int k = 0; k < 20000; ++k) {
        const std::int32_t o = off(rng);
        // upper_bound finds the first start beyond o, and the item before it contains o. The min
        // covers offsets past the total, which the range drawn from includes.
        const std::size_t expect = std::min<std::size_t>(
            std::upper_bound(prefix.begin(), prefix.end(), static_cast<std::uint32_t>(o)) - prefix.begin() -
                1,
            heights.size() - 1);
        ASSERT_EQ(t.index_at_offset(o), expect) << o;
    }
}

}  // namespace
}  // namespace quarn::app::ui::chat
