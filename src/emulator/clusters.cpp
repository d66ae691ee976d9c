/*
 * Interns a character with its marks as an entry and hands out a cell character that refers to it.
 * Entries are only appended until clear, so an index keeps its meaning, and a hash table of
 * indices finds equal ones.
 */
#include "emulator/clusters.hpp"

#include <algorithm>

#include "emulator/encoding.hpp"

namespace quarn::emulator {

std::uint64_t Clusters::hash(const Entry& e) {
    std::uint64_t h = e.size;
    for (std::uint32_t i = 0; i < e.size; ++i)
        h = (h ^ e.chars[i]) * 0x9E3779B97F4A7C15ull;
    return h ^ (h >> 29);
}

std::optional<char32_t> Clusters::extend(char32_t ch, char32_t mark) {
    Entry e;
    if (is_cluster_char(ch) && cluster_index(ch) < entries_.size()) {
        e = entries_[cluster_index(ch)];
    } else {
        e.chars[0] = is_cluster_char(ch) ? U'\uFFFD' : ch;
        e.size = 1;
    }
    if (e.size >= max_chars) return std::nullopt;
    e.chars[e.size++] = mark;
    const bool wide = display_width_for_char(e.chars[0]) == 2;
    // Twice max_clusters is 32768, a power of two, so the mask works; at most half the slots fill,
    // so probing ends at a free one.
    if (slots_.empty()) slots_.assign(2 * max_clusters, 0);
    const std::size_t mask = slots_.size() - 1;
    std::size_t slot = hash(e) & mask;
    for (; slots_[slot] != 0; slot = (slot + 1) & mask) {
        const Entry& known = entries_[slots_[slot] - 1];
        if (known.size == e.size &&
            std::equal(e.chars.begin(), e.chars.begin() + e.size, known.chars.begin()))
            return cluster_char(slots_[slot] - 1, wide);
    }
    // Checked after the search, so a full table still returns the clusters it already holds.
    if (entries_.size() >= max_clusters) return std::nullopt;
    entries_.push_back(e);
    slots_[slot] = static_cast<std::uint32_t>(entries_.size());
    return cluster_char(static_cast<std::uint32_t>(entries_.size() - 1), wide);
}

std::u32string_view Clusters::chars(char32_t ref) const {
    const std::size_t index = cluster_index(ref);
    if (index >= entries_.size()) return U"\uFFFD";
    // The view points into entries_, so a later extend or clear can invalidate it.
    return {entries_[index].chars.data(), entries_[index].size};
}

void Clusters::append_utf8(std::string& out, char32_t ch) const {
    if (!is_cluster_char(ch)) {
        emulator::append_utf8(out, ch);
        return;
    }
    for (const char32_t c : chars(ch))
        emulator::append_utf8(out, c);
}

void Clusters::clear() {
    entries_.clear();
    slots_.clear();
}

}  // namespace quarn::emulator
