#pragma once
// Characters with the zero-width characters that follow them (combining marks, joiners, variation
// selectors), for the cells that hold more than one character. A cell's 21-bit character field holds
// either a character (up to U+10FFFF) or, from `cluster_base` on, a reference to one of these: the
// common cell keeps its packed form and only cells with marks cost a table entry. Entries are interned
// per Terminal, so equal clusters get equal references and cells compare as before.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "emulator/types.hpp"

namespace quarn::emulator {

class Clusters {
public:
    // A base character and at most this many characters in all; further zero-width ones are dropped.
    static constexpr std::size_t max_chars = 8;
    // Distinct clusters one Terminal keeps (about 700 KB); once full, new combinations are dropped.
    static constexpr std::size_t max_clusters = 1 << 14;
    static_assert(cluster_base + 2 * max_clusters <= 0x200000, "references fit the cell's 21 bits");

    // The cell character for `ch` (a character or a reference) followed by `mark`; nothing when the
    // cluster already holds max_chars characters or the table is full.
    std::optional<char32_t> extend(char32_t ch, char32_t mark);
    // The characters of a cluster reference (is_cluster_char); U+FFFD for one this table never gave.
    std::u32string_view chars(char32_t ref) const;
    // Appends a cell character as UTF-8, a cluster with all its characters.
    void append_utf8(std::string& out, char32_t ch) const;
    std::size_t size() const { return entries_.size(); }
    void clear();

private:
    struct Entry {
        std::array<char32_t, max_chars> chars{};
        std::uint32_t size = 0;
    };
    static std::uint64_t hash(const Entry& e);

    std::vector<Entry> entries_;
    std::vector<std::uint32_t> slots_;  // open addressing: entry index + 1, 0 when free; made on first use
};

}  // namespace quarn::emulator
