/*
 * Node j of tree_ holds the sum of the j & -j heights that end at item j - 1, so a sum walks down
 * by clearing low bits and a change walks up by adding them. heights_ keeps the plain values,
 * which set_height needs to turn a new height into a difference.
 */
#include "app/ui/chat/fenwick_tree.hpp"

#include <algorithm>

namespace quarn::app::ui::chat {

FenwickTree::FenwickTree(std::vector<std::uint32_t> heights) : heights_(std::move(heights)), tree_() {
    // Each entry starts as its own height and passes its sum on to its parent once: O(n), the same
    // sums as adding item by item, without zeroing the tree first.
    const std::size_t n = heights_.size();
    tree_.reserve(n + 1);
    tree_.push_back(0);
    tree_.insert(tree_.end(), heights_.begin(), heights_.end());
    for (std::size_t j = 1; j <= n; ++j) {
        const std::size_t parent = j + (j & (~j + 1));
        if (parent <= n) tree_[parent] += tree_[j];
    }
}

std::uint32_t FenwickTree::prefix_sum(std::size_t i) const {
    std::size_t c = std::min(i, heights_.size());
    std::uint32_t sum = 0;
    while (c != 0) {
        sum += tree_[c];
        c &= c - 1;
    }
    return sum;
}

void FenwickTree::add_internal(std::size_t i, std::uint32_t delta) {
    const std::size_t n = heights_.size();
    for (std::size_t j = i + 1; j < n + 1; j += j & (~j + 1))
        tree_[j] += delta;
}

void FenwickTree::set_height(std::size_t i, std::uint32_t height) {
    if (i >= heights_.size()) return;
    // Unsigned wrap-around makes shrinking work: from 50 to 20 the delta is 2^32 - 30, and adding
    // it takes 30 off. This has to run before heights_[i] is overwritten.
    add_internal(i, height - heights_[i]);
    heights_[i] = height;
}

std::size_t FenwickTree::index_at_offset(std::int32_t offset) const {
    const std::size_t n = heights_.size();
    if (n == 0) return 0;
    std::size_t c = 1;
    while (c < n + 1)
        c <<= 1;
    std::size_t pos = 0;
    std::int64_t sum = 0;
    for (;;) {
        const std::size_t e = pos + c;
        // pos counts whole items passed: with heights 10, 20, 30 and offset 30, e = 2 fits (30 >=
        // 30) and e = 3 (60) does not, giving item 2.
        if (e < n + 1 && std::int64_t{offset} >= sum + std::int64_t{static_cast<std::int32_t>(tree_[e])}) {
            pos = e;
            sum += static_cast<std::int32_t>(tree_[e]);
        }
        if (c == 1) break;
        c >>= 1;
    }
    return std::min(pos, n - 1);
}

}  // namespace quarn::app::ui::chat
