// The three versions of a conflicted file come from the repository through the server: any bytes merge,
// and the chunks keep what the conflict views rely on. The input is base, ours and theirs separated by
// NUL bytes. Chunks are never empty where they must not be, a conflict's sides differ, identical sides
// merge to one stable run, the merge taken all-ours reproduces ours when theirs is the base, and the
// character diff of two lines gives each line back with alternating runs over a common subsequence.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "app/text/diff/diff3.hpp"

namespace d3 = quarn::app::text::diff3;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

d3::Lines taken(const std::vector<d3::Chunk>& chunks) {
    d3::Lines out;
    for (const d3::Chunk& c : chunks) {
        if (const auto* s = std::get_if<d3::Stable>(&c)) {
            check(!s->lines.empty());
            out.insert(out.end(), s->lines.begin(), s->lines.end());
        } else if (const auto* o = std::get_if<d3::OneSided>(&c)) {
            check(!o->lines.empty() && o->side <= d3::kSideTheirs);
            out.insert(out.end(), o->lines.begin(), o->lines.end());
        } else {
            const auto& x = std::get<d3::Conflict>(c);
            check(x.ours != x.theirs && x.ours != x.base && x.theirs != x.base);
            out.insert(out.end(), x.ours.begin(), x.ours.end());
        }
    }
    return out;
}

void check_char_diff(std::string_view left, std::string_view right) {
    const auto [l, r] = d3::char_diff(left, right);
    std::string joined_left, joined_right, kept_left, kept_right;
    for (std::size_t k = 0; k < l.size(); ++k) {
        check(!l[k].text.empty() && (k == 0 || l[k].changed != l[k - 1].changed));
        joined_left += l[k].text;
        if (!l[k].changed) kept_left += l[k].text;
    }
    for (std::size_t k = 0; k < r.size(); ++k) {
        check(!r[k].text.empty() && (k == 0 || r[k].changed != r[k - 1].changed));
        joined_right += r[k].text;
        if (!r[k].changed) kept_right += r[k].text;
    }
    check(joined_left == left && joined_right == right && kept_left == kept_right);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string_view> parts;
    std::size_t from = 0;
    while (parts.size() < 2) {
        const std::size_t nul = input.find('\0', from);
        if (nul == std::string_view::npos) break;
        parts.push_back(input.substr(from, nul - from));
        from = nul + 1;
    }
    parts.push_back(input.substr(from));
    while (parts.size() < 3)
        parts.push_back({});
    const d3::Lines base = d3::split_lines(parts[0]);
    const d3::Lines ours = d3::split_lines(parts[1]);
    const d3::Lines theirs = d3::split_lines(parts[2]);

    const auto chunks = d3::diff3_merge(base, ours, theirs);
    taken(chunks);
    if (ours == theirs) check(chunks.empty() ? ours.empty() : chunks.size() == 1 && taken(chunks) == ours);
    check(taken(d3::diff3_merge(base, ours, base)) == ours);

    const d3::Matches m = d3::lcs_matches(ours, theirs);
    for (std::size_t k = 0; k < m.size(); ++k) {
        check(m[k].first < ours.size() && m[k].second < theirs.size());
        check(ours[m[k].first] == theirs[m[k].second]);
        check(k == 0 || (m[k - 1].first < m[k].first && m[k - 1].second < m[k].second));
    }
    if (!ours.empty() && !theirs.empty()) check_char_diff(ours.front(), theirs.front());
    check_char_diff(parts[1].substr(0, 256), parts[2].substr(0, 256));
    return 0;
}
