#pragma once
// The three-way line merge behind the conflict views, and the character diff of the split mode. Plain
// computation: every call builds its own tables and returns values.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quarn::app::text::diff3 {

using Lines = std::vector<std::string>;

// Lines every version agrees on, or the same change made on both sides. Never empty.
struct Stable {
    Lines lines;
    bool operator==(const Stable&) const = default;
};
inline constexpr std::uint8_t kSideOurs = 0;
inline constexpr std::uint8_t kSideTheirs = 1;
// One side changed the region, the other kept the base text. `lines` is never empty.
struct OneSided {
    Lines lines;
    std::uint8_t side = kSideOurs;
    bool operator==(const OneSided&) const = default;
};
// Both sides changed the region differently.
struct Conflict {
    Lines base;
    Lines ours;
    Lines theirs;
    bool operator==(const Conflict&) const = default;
};
using Chunk = std::variant<Stable, OneSided, Conflict>;

// Index pairs (i, j) with a[i] == b[j], strictly increasing in both.
using Match = std::pair<std::size_t, std::size_t>;
using Matches = std::vector<Match>;

// Tables above this many cells are not built directly.
inline constexpr std::size_t kTableCells = 4'000'000;
// A base line that a side does not keep.
inline constexpr std::size_t kUnmatched = static_cast<std::size_t>(-1);

// What a longest-common-subsequence run did, for tests and benchmarks.
struct LcsStats {
    std::size_t tables = 0;         // table runs
    std::size_t largest_table = 0;  // cells of the largest table
    std::size_t anchored = 0;       // slices split at unique elements
    std::size_t linear_space = 0;   // slices too large for a table and without unique elements
};

// A side's text as lines: split at "\n", one "\r" before it dropped, no empty line after a final "\n".
// An absent text has no lines.
Lines split_lines(std::optional<std::string_view> text);

// The merge, in its steps: prepare, diff each side against the base, compact, merge.
std::vector<Chunk> diff3_merge(const Lines& base, const Lines& ours, const Lines& theirs);

// The three versions' lines as ids of one table: equal lines are equal integers, hashed once.
struct Prepared {
    std::vector<std::uint32_t> base;
    std::vector<std::uint32_t> ours;
    std::vector<std::uint32_t> theirs;
};
Prepared prepare(const Lines& base, const Lines& ours, const Lines& theirs);

// The lines of the base and of one side that a longest common subsequence leaves out.
struct Changes {
    std::vector<bool> base;
    std::vector<bool> side;
};
Changes diff(std::span<const std::uint32_t> base, std::span<const std::uint32_t> side);

// A run of changed lines that could equally sit lower (the same line before it and after it, as with
// blank lines and braces) is moved as far down as it goes, or to where it faces a change of the other
// file; so both sides' changes land where a reader, and git, expects them, whichever common
// subsequence the diff found.
void compact(const Prepared& p, Changes& to_ours, Changes& to_theirs);

// The chunks between the base lines both sides keep.
std::vector<Chunk> merge(const Lines& base, const Lines& ours, const Lines& theirs, const Changes& to_ours,
                         const Changes& to_theirs);

Matches lcs_matches(const Lines& a, const Lines& b, LcsStats* stats = nullptr);
// Appends the matches of the slices, shifted by the offsets.
void lcs_into(std::span<const std::string> a, std::span<const std::string> b, std::size_t offset_a,
              std::size_t offset_b, Matches& out, LcsStats* stats = nullptr);
void lcs_into(std::span<const char32_t> a, std::span<const char32_t> b, std::size_t offset_a,
              std::size_t offset_b, Matches& out, LcsStats* stats = nullptr);
// The exact table solution; on a tie the element of `a` is skipped first.
Matches lcs_dp(std::span<const std::string> a, std::span<const std::string> b);
Matches lcs_dp(std::span<const char32_t> a, std::span<const char32_t> b);
// The longest run of `pairs` (ordered by first) whose second components strictly increase.
Matches lis_by_second(std::span<const Match> pairs);

struct Segment {
    std::string text;
    bool changed = false;
    bool operator==(const Segment&) const = default;
};
using Segments = std::vector<Segment>;
// Changed and unchanged runs of two lines. Bytes that are not UTF-8 count as characters of their own.
std::pair<Segments, Segments> char_diff(std::string_view left, std::string_view right);

// Positions of the conflict chunks, ascending.
std::vector<std::size_t> conflict_indexes(const std::vector<Chunk>& chunks);

}  // namespace quarn::app::text::diff3
