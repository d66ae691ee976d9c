#pragma once
// Item heights of the conversation view in a binary indexed tree: the top of any item and the item
// under any scroll offset in O(log n), one height changed in O(log n). Sums wrap modulo 2^32.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quarn::app::ui::chat {

class FenwickTree {
public:
    FenwickTree() = default;
    explicit FenwickTree(std::vector<std::uint32_t> heights);

    std::size_t size() const { return heights_.size(); }
    std::uint32_t height(std::size_t i) const { return heights_[i]; }
    // Sum of the first min(i, n) heights.
    std::uint32_t prefix_sum(std::size_t i) const;
    // Sets item i's height (i < size()).
    void set_height(std::size_t i, std::uint32_t height);
    // The item containing `offset`; the last item for offsets past the end, 0 for an empty tree.
    std::size_t index_at_offset(std::int32_t offset) const;

private:
    void add_internal(std::size_t i, std::uint32_t delta);

    std::vector<std::uint32_t> heights_;
    std::vector<std::uint32_t> tree_{0};  // 1-based; entry 0 unused
};

}  // namespace quarn::app::ui::chat
