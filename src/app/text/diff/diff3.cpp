/*
 * Finds matching lines or characters between two sequences and builds a three-way merge on top of
 * them. Lines are first turned into integer ids, so the matching engine compares integers; small
 * inputs get an exact table, while larger ones are cut at common ends and unique symbols, or split
 * in linear space. For a merge, the matches become changed flags per line, compact moves the runs
 * of changed lines to steadier places, and merge walks the base lines kept by both sides to emit
 * chunks. Ids and flags are only meaningful together with the lists they were made from.
 */
#include "app/text/diff/diff3.hpp"

#include <algorithm>
#include <limits>
#include <string_view>
#include <unordered_map>

namespace quarn::app::text::diff3 {

namespace {

constexpr std::size_t kNone = kUnmatched;

// Tests n * m <= kTableCells by division, so the product cannot overflow; the check for zero comes
// first to keep the division valid.
bool fits_table(std::size_t n, std::size_t m) {
    return n == 0 || m <= kTableCells / n;
}

// The engine runs over symbols: lines are interned to ids first, so equal lines compare as equal
// integers and are hashed once; characters are their own symbols.
template <class T>
void dp_into(std::span<const T> a, std::span<const T> b, std::size_t oa, std::size_t ob, Matches& out,
             LcsStats* stats) {
    // Cell (i, j) holds the LCS length of a from i on and b from j on, which is why the table is
    // filled from the end and read from the start: matches come out in ascending order. The table
    // takes (n + 1) * (m + 1) cells, so bounding the sizes is up to the caller.
    const std::size_t n = a.size();
    const std::size_t m = b.size();
    if (stats) {
        ++stats->tables;
        stats->largest_table = std::max(stats->largest_table, (n + 1) * (m + 1));
    }
    if (n == 0 || m == 0) return;
    const std::size_t w = m + 1;
    std::vector<std::uint32_t> table((n + 1) * w, 0);
    for (std::size_t i = n; i-- > 0;) {
        std::uint32_t* row = table.data() + i * w;
        const std::uint32_t* below = row + w;
        for (std::size_t j = m; j-- > 0;)
            row[j] = a[i] == b[j] ? below[j + 1] + 1 : std::max(below[j], row[j + 1]);
    }
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < n && j < m) {
        if (a[i] == b[j]) {
            out.emplace_back(oa + i, ob + j);
            ++i;
            ++j;
        } else if (table[(i + 1) * w + j] >= table[i * w + j + 1]) {
            ++i;
        } else {
            ++j;
        }
    }
}

// LCS lengths of a against every prefix of b (forward) or every suffix of b (backward), in O(m) space.
template <class T>
std::vector<std::uint32_t> lcs_row(std::span<const T> a, std::span<const T> b, bool backward) {
    const std::size_t m = b.size();
    std::vector<std::uint32_t> prev(m + 1, 0);
    std::vector<std::uint32_t> cur(m + 1, 0);
    for (std::size_t k = 0; k < a.size(); ++k) {
        const T& x = backward ? a[a.size() - 1 - k] : a[k];
        cur[0] = 0;
        for (std::size_t j = 0; j < m; ++j) {
            const T& y = backward ? b[m - 1 - j] : b[j];
            cur[j + 1] = x == y ? prev[j] + 1 : std::max(prev[j + 1], cur[j]);
        }
        std::swap(prev, cur);
    }
    // Going backward, cell k counts the last k symbols of b. Reversed, cell k describes b from k
    // on, so the caller can add it to the forward cell with the same index.
    if (backward) std::reverse(prev.begin(), prev.end());
    return prev;
}

// Hirschberg's split: memory linear in the slices, tables only once a piece is small enough.
template <class T>
void linear_into(std::span<const T> a, std::span<const T> b, std::size_t oa, std::size_t ob, Matches& out,
                 LcsStats* stats) {
    const std::size_t n = a.size();
    const std::size_t m = b.size();
    if (fits_table(n, m)) {
        dp_into(a, b, oa, ob, out, stats);
        return;
    }
    // Has to come before the split: half of 1 is 0, and the second half would be the same single
    // symbol again, so the recursion might not end.
    if (n == 1) {
        for (std::size_t j = 0; j < m; ++j) {
            if (b[j] == a[0]) {
                out.emplace_back(oa, ob + j);
                return;
            }
        }
        return;
    }
    const std::size_t mid = n / 2;
    const auto forward = lcs_row(a.first(mid), b, false);
    const auto backward = lcs_row(a.subspan(mid), b, true);
    std::size_t split = 0;
    std::uint32_t best = 0;
    // Tries each cut of b: the first half of a is matched before k, the second half from k on. The
    // first k with the highest total wins, and the two halves then run in order, which keeps `out`
    // ascending.
    for (std::size_t k = 0; k <= m; ++k) {
        const std::uint32_t total = forward[k] + backward[k];
        if (k == 0 || total > best) {
            best = total;
            split = k;
        }
    }
    linear_into(a.first(mid), b.first(split), oa, ob, out, stats);
    linear_into(a.subspan(mid), b.subspan(split), oa + mid, ob + split, out, stats);
}

// Appends matches of a and b, shifted by `oa` and `ob`, in ascending order on both sides. An input
// that fits the table gets a longest match. A larger one is trimmed at both ends and cut at
// symbols that occur once on each side, which is quicker but may find fewer matches than the
// longest.
template <class T>
void lcs_run(std::span<const T> a, std::span<const T> b, std::size_t oa, std::size_t ob, Matches& out,
             LcsStats* stats) {
    const std::size_t n = a.size();
    const std::size_t m = b.size();
    if (fits_table(n, m)) {
        dp_into(a, b, oa, ob, out, stats);
        return;
    }
    std::size_t p = 0;
    while (p < std::min(n, m) && a[p] == b[p]) {
        out.emplace_back(oa + p, ob + p);
        ++p;
    }
    std::size_t s = 0;
    // Stops at the end of the common prefix, so no symbol is matched twice. If `a` is the whole
    // start of `b`, p equals n and the suffix stays empty.
    while (n - s > p && m - s > p && a[n - 1 - s] == b[m - 1 - s])
        ++s;
    const auto a_mid = a.subspan(p, n - s - p);
    const auto b_mid = b.subspan(p, m - s - p);

    struct Count {
        std::uint32_t in_a = 0;
        std::uint32_t in_b = 0;
        std::size_t pos_b = 0;
    };
    std::unordered_map<T, Count> counts;
    counts.reserve(a_mid.size() + b_mid.size());
    for (const T& x : a_mid)
        ++counts[x].in_a;
    for (std::size_t j = 0; j < b_mid.size(); ++j) {
        Count& c = counts[b_mid[j]];
        ++c.in_b;
        c.pos_b = j;
    }
    Matches candidates;
    for (std::size_t i = 0; i < a_mid.size(); ++i) {
        // The lookup cannot miss, since each symbol of `a_mid` was counted above. Candidates are
        // collected in ascending order of `a`, which lis_by_second relies on.
        const Count& c = counts.find(a_mid[i])->second;
        if (c.in_a == 1 && c.in_b == 1) candidates.emplace_back(i, c.pos_b);
    }
    // Empties the map before the recursion below; otherwise each level would hold its entries
    // until the deepest one returned.
    counts = {};

    const std::size_t mid_a = oa + p;
    const std::size_t mid_b = ob + p;
    if (candidates.empty()) {
        if (fits_table(a_mid.size(), b_mid.size())) {
            dp_into(a_mid, b_mid, mid_a, mid_b, out, stats);
        } else {
            if (stats) ++stats->linear_space;
            linear_into(a_mid, b_mid, mid_a, mid_b, out, stats);
        }
    } else {
        if (stats) ++stats->anchored;
        const Matches anchors = lis_by_second(candidates);
        std::size_t from_a = 0;
        std::size_t from_b = 0;
        // Anchors rise strictly on both sides, so the gap in front of each has valid bounds. The
        // gap is matched first and the anchor added after it, which keeps `out` in order; leaving
        // the anchor out of both neighbouring gaps makes the pieces smaller and ends the
        // recursion.
        for (const auto& [c, e] : anchors) {
            lcs_run(a_mid.subspan(from_a, c - from_a), b_mid.subspan(from_b, e - from_b), mid_a + from_a,
                    mid_b + from_b, out, stats);
            out.emplace_back(mid_a + c, mid_b + e);
            from_a = c + 1;
            from_b = e + 1;
        }
        lcs_run(a_mid.subspan(from_a), b_mid.subspan(from_b), mid_a + from_a, mid_b + from_b, out, stats);
    }
    // The common suffix was measured early but is written last, to keep the order. With n = 10 and
    // s = 2 it adds positions 8 and 9 of `a`.
    for (std::size_t k = 0; k < s; ++k)
        out.emplace_back(oa + n - s + k, ob + m - s + k);
}

// Equal lines get equal ids, across every list interned into the same table.
class Interner {
public:
    // A new line gets the number of distinct lines seen so far: x, y, x give 0, 1, 0, and the next
    // list goes on from 2. The keys are views of the caller's strings, which must stay alive and
    // unmoved while the interner is in use.
    std::vector<std::uint32_t> ids(std::span<const std::string> lines) {
        std::vector<std::uint32_t> out;
        out.reserve(lines.size());
        for (const std::string& line : lines) {
            const auto [it, inserted] =
                ids_.try_emplace(std::string_view(line), static_cast<std::uint32_t>(ids_.size()));
            out.push_back(it->second);
        }
        return out;
    }

private:
    std::unordered_map<std::string_view, std::uint32_t> ids_;
};

Lines slice(const Lines& lines, std::size_t from, std::size_t to) {
    return Lines(lines.begin() + static_cast<std::ptrdiff_t>(from),
                 lines.begin() + static_cast<std::ptrdiff_t>(to));
}

// Joins the lines to a Stable chunk at the end of the list, so two Stable chunks never stand side
// by side and an empty one is never added here.
void append_stable(std::vector<Chunk>& chunks, Lines lines) {
    if (lines.empty()) return;
    if (!chunks.empty()) {
        if (auto* last = std::get_if<Stable>(&chunks.back())) {
            last->lines.insert(last->lines.end(), std::make_move_iterator(lines.begin()),
                               std::make_move_iterator(lines.end()));
            return;
        }
    }
    chunks.emplace_back(Stable{std::move(lines)});
}

// One decoded unit of a line: a scalar value, or a stray byte mapped above the Unicode range.
struct Units {
    std::vector<char32_t> codes;
    std::vector<std::size_t> starts;  // byte offset of each unit, plus the end
};

Units decode(std::string_view text) {
    Units u;
    std::size_t i = 0;
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    while (i < text.size()) {
        u.starts.push_back(i);
        const unsigned char b0 = byte(i);
        std::size_t len = 0;
        char32_t cp = 0;
        char32_t min = 0;
        if (b0 < 0x80) {
            len = 1;
            cp = b0;
        } else if ((b0 & 0xE0) == 0xC0) {
            len = 2;
            cp = b0 & 0x1F;
            min = 0x80;
        } else if ((b0 & 0xF0) == 0xE0) {
            len = 3;
            cp = b0 & 0x0F;
            min = 0x800;
        } else if ((b0 & 0xF8) == 0xF0) {
            len = 4;
            cp = b0 & 0x07;
            min = 0x10000;
        }
        // The length check comes first, so a sequence cut off by the end of the text is not read
        // past it.
        bool ok = len != 0 && i + len <= text.size();
        for (std::size_t k = 1; ok && k < len; ++k) {
            if ((byte(i + k) & 0xC0) != 0x80) ok = false;
            cp = (cp << 6) | (byte(i + k) & 0x3F);
        }
        // Rejects overlong forms, values past the Unicode range and surrogates. The lead byte then
        // becomes a unit of its own and decoding resumes at the next byte: C0 AF would decode to
        // 2F, below the minimum of 80, so it gives the two units 1100C0 and 1100AF.
        if (ok && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
        if (!ok) {
            len = 1;
            cp = 0x110000 + b0;
        }
        u.codes.push_back(cp);
        i += len;
    }
    // The extra end offset lets segments_of take starts[k + 1] for the last unit too.
    u.starts.push_back(text.size());
    return u;
}

// Neighbouring units with the same flag share a segment, so `changed` alternates along the list
// and the texts joined together give back the whole line. `matched` needs one flag per unit.
Segments segments_of(std::string_view text, const Units& units, const std::vector<bool>& matched) {
    Segments out;
    for (std::size_t k = 0; k < units.codes.size(); ++k) {
        const bool changed = !matched[k];
        const std::string_view piece = text.substr(units.starts[k], units.starts[k + 1] - units.starts[k]);
        if (out.empty() || out.back().changed != changed)
            out.push_back(Segment{std::string(piece), changed});
        else
            out.back().text.append(piece);
    }
    return out;
}

}  // namespace

// A final newline adds no empty line, so `a` and `a` with a newline both give one line. A carriage
// return is dropped only in front of a newline; on an unterminated last line it stays. Missing
// text gives the same empty list as empty text.
Lines split_lines(std::optional<std::string_view> text) {
    Lines out;
    if (!text) return out;
    std::string_view rest = *text;
    while (!rest.empty()) {
        const std::size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.emplace_back(line);
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    return out;
}

Matches lcs_matches(const Lines& a, const Lines& b, LcsStats* stats) {
    Matches out;
    lcs_into(a, b, 0, 0, out, stats);
    return out;
}

void lcs_into(std::span<const std::string> a, std::span<const std::string> b, std::size_t offset_a,
              std::size_t offset_b, Matches& out, LcsStats* stats) {
    Interner interner;
    const auto ia = interner.ids(a);
    const auto ib = interner.ids(b);
    lcs_run<std::uint32_t>(ia, ib, offset_a, offset_b, out, stats);
}

void lcs_into(std::span<const char32_t> a, std::span<const char32_t> b, std::size_t offset_a,
              std::size_t offset_b, Matches& out, LcsStats* stats) {
    lcs_run<char32_t>(a, b, offset_a, offset_b, out, stats);
}

// Goes to the table whatever the size, unlike lcs_into, so memory grows with the product of the
// two lengths.
Matches lcs_dp(std::span<const std::string> a, std::span<const std::string> b) {
    Interner interner;
    const auto ia = interner.ids(a);
    const auto ib = interner.ids(b);
    Matches out;
    dp_into<std::uint32_t>(ia, ib, 0, 0, out, nullptr);
    return out;
}

Matches lcs_dp(std::span<const char32_t> a, std::span<const char32_t> b) {
    Matches out;
    dp_into<char32_t>(a, b, 0, 0, out, nullptr);
    return out;
}

// Picks a longest run of pairs whose second members rise strictly. `tails[t]` is the pair with the
// smallest second member that ends a run of t + 1, and `pred` links back to the pair before it.
// Seconds 3, 1, 2 leave pairs 1 and 2 in `tails`, and following the links from the last one gives
// 1, 2.
Matches lis_by_second(std::span<const Match> pairs) {
    std::vector<std::size_t> tails;
    std::vector<std::size_t> pred(pairs.size(), kNone);
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        const std::size_t v = pairs[i].second;
        const auto it =
            std::lower_bound(tails.begin(), tails.end(), v,
                             [&](std::size_t t, std::size_t value) { return pairs[t].second < value; });
        const auto t = static_cast<std::size_t>(it - tails.begin());
        if (t > 0) pred[i] = tails[t - 1];
        if (t == tails.size())
            tails.push_back(i);
        else
            tails[t] = i;
    }
    Matches out;
    if (tails.empty()) return out;
    for (std::size_t k = tails.back(); k != kNone; k = pred[k])
        out.push_back(pairs[k]);
    std::reverse(out.begin(), out.end());
    return out;
}

// One interner serves all three lists, so an id means the same line in each of them.
Prepared prepare(const Lines& base, const Lines& ours, const Lines& theirs) {
    Interner interner;
    Prepared p;
    p.base = interner.ids(base);
    p.ours = interner.ids(ours);
    p.theirs = interner.ids(theirs);
    return p;
}

// Everything starts as changed and each match clears one flag on either side. Both sides therefore
// have the same number of unchanged lines, the n-th of one equal to the n-th of the other; the
// group walk and base_to_side depend on this.
Changes diff(std::span<const std::uint32_t> base, std::span<const std::uint32_t> side) {
    Changes c{std::vector<bool>(base.size(), true), std::vector<bool>(side.size(), true)};
    Matches matches;
    lcs_run<std::uint32_t>(base, side, 0, 0, matches, nullptr);
    for (const auto& [i, j] : matches) {
        c.base[i] = false;
        c.side[j] = false;
    }
    return c;
}

namespace {

// A run [start, end) of changed lines of one file, possibly empty; consecutive groups of a file are
// one unchanged line apart, and the n-th group of one file faces the n-th group of the other.
struct Group {
    std::size_t start = 0;
    std::size_t end = 0;
};

Group first_group(const std::vector<bool>& changed) {
    Group g;
    while (g.end < changed.size() && changed[g.end])
        ++g.end;
    return g;
}

// Steps over the one unchanged line at `g.end`. The new group may be empty, when two unchanged
// lines are adjacent; false means the file ended.
bool next_group(const std::vector<bool>& changed, Group& g) {
    if (g.end == changed.size()) return false;
    g.start = g.end = g.end + 1;
    while (g.end < changed.size() && changed[g.end])
        ++g.end;
    return true;
}

bool previous_group(const std::vector<bool>& changed, Group& g) {
    if (g.start == 0) return false;
    g.start = g.end = g.start - 1;
    while (g.start > 0 && changed[g.start - 1])
        --g.start;
    return true;
}

// Moves a non-empty group one line down when the line after it equals its first line, joining the
// group that then touches it.
bool slide_down(std::span<const std::uint32_t> lines, std::vector<bool>& changed, Group& g) {
    if (g.end == lines.size() || lines[g.start] != lines[g.end]) return false;
    changed[g.start++] = false;
    changed[g.end++] = true;
    while (g.end < lines.size() && changed[g.end])
        ++g.end;
    return true;
}

// The mirror of slide_down. The group must not be empty: `start - 1` and `end - 1` would be the
// same line and compare equal, so the callers check the size first.
bool slide_up(std::span<const std::uint32_t> lines, std::vector<bool>& changed, Group& g) {
    if (g.start == 0 || lines[g.start - 1] != lines[g.end - 1]) return false;
    changed[--g.start] = true;
    changed[--g.end] = false;
    while (g.start > 0 && changed[g.start - 1])
        --g.start;
    return true;
}

// Slides the groups of `file` (the other file's facing groups kept in step) as far down as they go,
// joining the groups they meet, then back up to the lowest place where they face a change of the
// other file, if they passed one.
void compact_file(std::span<const std::uint32_t> file, std::vector<bool>& changed,
                  const std::vector<bool>& other_changed) {
    Group g = first_group(changed);
    Group o = first_group(other_changed);
    while (true) {
        if (g.end > g.start) {
            std::size_t size = 0;
            std::optional<std::size_t> facing_end;
            std::size_t earliest_end = 0;
            // Joining a neighbour makes the group larger and may open the way for more slides, so
            // both directions are repeated until the size holds. Each slide crosses one unchanged
            // line, hence the single step of `o` each time.
            do {
                size = g.end - g.start;
                facing_end.reset();
                while (slide_up(file, changed, g))
                    previous_group(other_changed, o);
                earliest_end = g.end;
                if (o.end > o.start) facing_end = g.end;
                while (slide_down(file, changed, g)) {
                    next_group(other_changed, o);
                    if (o.end > o.start) facing_end = g.end;
                }
            } while (size != g.end - g.start);
            // `facing_end` tells that some position of the last pass faced a change, so the loop
            // below is sure to reach one. It retraces slides just made, which is why slide_up
            // cannot fail there.
            if (g.end != earliest_end && facing_end) {
                while (o.end == o.start) {
                    slide_up(file, changed, g);
                    previous_group(other_changed, o);
                }
            }
        }
        if (!next_group(changed, g)) break;
        next_group(other_changed, o);
    }
}

// For each base line, the line of the side it is kept as.
std::vector<std::size_t> base_to_side(const Changes& c) {
    std::vector<std::size_t> out(c.base.size(), kUnmatched);
    std::size_t j = 0;
    for (std::size_t i = 0; i < c.base.size(); ++i) {
        if (c.base[i]) continue;
        // Needs no bounds check as long as both sides have equally many unchanged lines. Base
        // flags kept, changed, kept against side flags kept, changed, changed, kept give 0,
        // kUnmatched, 3.
        while (c.side[j])
            ++j;
        out[i] = j++;
    }
    return out;
}

}  // namespace

// Each file of a pair is moved in turn, with the other one's flags only read. The two pairs have
// separate base flags, so a base line may count as changed against one side and not the other.
void compact(const Prepared& p, Changes& to_ours, Changes& to_theirs) {
    const auto both = [](std::span<const std::uint32_t> base, std::span<const std::uint32_t> side,
                         Changes& c) {
        compact_file(base, c.base, c.side);
        compact_file(side, c.side, c.base);
    };
    both(p.base, p.ours, to_ours);
    both(p.base, p.theirs, to_theirs);
}

// A base line kept by both sides is a meeting point: whatever lies between two of them is compared
// as one region. For base A B C, ours A X C and theirs A B C, the points are A and C, and the
// region between them gives a OneSided chunk with X. The flags must belong to these same lists.
std::vector<Chunk> merge(const Lines& base, const Lines& ours, const Lines& theirs, const Changes& to_ours,
                         const Changes& to_theirs) {
    const std::vector<std::size_t> mo = base_to_side(to_ours);
    const std::vector<std::size_t> mt = base_to_side(to_theirs);
    std::vector<Chunk> chunks;
    std::size_t base_from = 0;
    std::size_t ours_from = 0;
    std::size_t theirs_from = 0;
    // Runs one step past the last base line, so the region after the final meeting point is
    // emitted too.
    for (std::size_t g = 0; g <= base.size(); ++g) {
        const bool end = g == base.size();
        if (!end && (mo[g] == kUnmatched || mt[g] == kUnmatched)) continue;
        const std::size_t ours_to = end ? ours.size() : mo[g];
        const std::size_t theirs_to = end ? theirs.size() : mt[g];
        Lines b = slice(base, base_from, g);
        Lines o = slice(ours, ours_from, ours_to);
        Lines t = slice(theirs, theirs_from, theirs_to);
        // Tested first, so the same change made on both sides is no conflict and merges into the
        // stable text. Below, a deletion by one side alone adds no chunk.
        if (o == t) {
            append_stable(chunks, std::move(o));
        } else if (o == b) {
            if (!t.empty()) chunks.emplace_back(OneSided{std::move(t), kSideTheirs});
        } else if (t == b) {
            if (!o.empty()) chunks.emplace_back(OneSided{std::move(o), kSideOurs});
        } else {
            chunks.emplace_back(Conflict{std::move(b), std::move(o), std::move(t)});
        }
        if (!end) {
            append_stable(chunks, Lines{base[g]});
            base_from = g + 1;
            ours_from = mo[g] + 1;
            theirs_from = mt[g] + 1;
        }
    }
    return chunks;
}

std::vector<Chunk> diff3_merge(const Lines& base, const Lines& ours, const Lines& theirs) {
    const Prepared p = prepare(base, ours, theirs);
    Changes to_ours = diff(p.base, p.ours);
    Changes to_theirs = diff(p.base, p.theirs);
    compact(p, to_ours, to_theirs);
    return merge(base, ours, theirs, to_ours, to_theirs);
}

// Compares decoded characters instead of bytes, so a multi-byte character is never cut between two
// segments.
std::pair<Segments, Segments> char_diff(std::string_view left, std::string_view right) {
    const Units l = decode(left);
    const Units r = decode(right);
    Matches matches;
    lcs_into(std::span<const char32_t>(l.codes), std::span<const char32_t>(r.codes), 0, 0, matches);
    std::vector<bool> in_left(l.codes.size(), false);
    std::vector<bool> in_right(r.codes.size(), false);
    for (const auto& [i, j] : matches) {
        in_left[i] = true;
        in_right[j] = true;
    }
    return {segments_of(left, l, in_left), segments_of(right, r, in_right)};
}

std::vector<std::size_t> conflict_indexes(const std::vector<Chunk>& chunks) {
    std::vector<std::size_t> out;
    for (std::size_t k = 0; k < chunks.size(); ++k)
        if (std::holds_alternative<Conflict>(chunks[k])) out.push_back(k);
    return out;
}

}  // namespace quarn::app::text::diff3
