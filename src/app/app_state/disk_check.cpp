#include "app/app_state/disk_check.hpp"

#include <charconv>
#include <utility>

namespace quarn::app::app_state {

namespace {

// The new side's start and count of an "@@ -a,b +c,d @@" line (a missing count is 1).
std::optional<std::pair<std::uint32_t, std::uint32_t>> new_range(std::string_view line) {
    const std::size_t plus = line.find(" +");
    if (plus == std::string_view::npos) return std::nullopt;
    std::string_view range = line.substr(plus + 2);
    range = range.substr(0, range.find(' '));
    // Accepts digits only and the whole text: an empty field, trailing characters or a value
    // beyond 32 bits give none. So "+1,2" yields {1, 2}, "+5" yields {5, 1}, and "+1," is refused.
    const auto number = [](std::string_view text) -> std::optional<std::uint32_t> {
        std::uint32_t value = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
        return value;
    };
    const std::size_t comma = range.find(',');
    const auto start = number(range.substr(0, comma));
    const auto count =
        comma == std::string_view::npos ? std::optional<std::uint32_t>(1) : number(range.substr(comma + 1));
    if (!start || !count) return std::nullopt;
    return std::pair{*start, *count};
}

// Reads only the count of the old side, 1 when it is left out; the old start is neither parsed nor
// checked.
std::optional<std::uint32_t> old_count(std::string_view line) {
    if (!line.starts_with("@@ -")) return std::nullopt;
    std::string_view range = line.substr(4);
    range = range.substr(0, range.find(' '));
    const std::size_t comma = range.find(',');
    if (comma == std::string_view::npos) return 1;
    std::uint32_t value = 0;
    const std::string_view text = range.substr(comma + 1);
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

bool is_header(std::string_view line) {
    for (std::string_view prefix :
         {"--- ", "+++ ", "diff --git", "index ", "new file", "deleted file", "old mode", "new mode",
          "similarity index", "rename from", "rename to", "copy from", "copy to"})
        if (line.starts_with(prefix)) return true;
    return false;
}

}  // namespace

// An empty vector is known content and equals another empty one, unlike a missing value, which
// never matches.
bool unchanged_on_disk(const std::optional<std::vector<std::uint8_t>>& known,
                       const std::optional<std::vector<std::uint8_t>>& now) {
    return known && now && *known == *now;
}

std::optional<std::vector<std::uint8_t>> worktree_bytes_from_diff(std::string_view diff) {
    std::vector<std::uint8_t> out;
    std::uint32_t old_left = 0, new_left = 0, new_lines = 0, hunks = 0, sections = 0;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> hunk;
    // The last line read was part of the new side: a missing-newline marker after it ends the file.
    bool last_new = false;
    for (std::size_t at = 0; at < diff.size();) {
        const std::size_t end = diff.find('\n', at);
        const std::string_view line =
            diff.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        at = end == std::string_view::npos ? diff.size() : end + 1;
        const bool in_hunk = old_left > 0 || new_left > 0;
        const bool was_new = std::exchange(last_new, false);
        // Tested before the hunk state, because the marker may follow the last content line, when
        // both counters are already zero. After a removed line was_new is false, so the output
        // keeps its line break.
        if (line.starts_with("\\")) {
            if (was_new && !out.empty() && out.back() == '\n') out.pop_back();
            continue;
        }
        // Header prefixes count only outside the hunk: inside it, a removed line "-- x" appears as
        // "--- x" and must be taken as content.
        if (!in_hunk) {
            if (is_header(line)) {
                if (line.starts_with("diff --git")) ++sections;
                if (line.starts_with("deleted file")) return std::nullopt;
                continue;
            }
            if (!line.starts_with("@@")) return std::nullopt;  // a row outside the hunk
            hunk = new_range(line);
            const auto old = old_count(line);
            if (++hunks > 1 || !hunk || !old) return std::nullopt;
            old_left = *old;
            new_left = hunk->second;
            continue;
        }
        // A removed line is left out of the output and lowers the old count only. For "@@ -1,2
        // +1,2 @@" with " a", "-b", "+c" the counts go 2/2, 1/1, 0/1, 0/0 and the output is
        // "a\nc\n".
        const bool removed = line.starts_with("-");
        if (!removed) {
            // A line with no prefix at all, such as an empty one, is taken whole as context.
            const std::string_view body =
                line.starts_with("+") || line.starts_with(" ") ? line.substr(1) : line;
            out.insert(out.end(), body.begin(), body.end());
            out.push_back('\n');
            ++new_lines;
            last_new = true;
            // Stops at zero to avoid wrapping round; surplus lines still raise new_lines, and the
            // final comparison refuses them.
            if (new_left > 0) --new_left;
        }
        if (!line.starts_with("+") && old_left > 0) --old_left;
    }
    // hunks is tested before hunk is read, so a diff without any hunk never dereferences the empty
    // optional. A "+0,0" range is refused here too, as its start is not 1.
    if (sections > 1 || hunks != 1 || old_left != 0 || new_left != 0 || hunk->first != 1 ||
        hunk->second != new_lines)
        return std::nullopt;
    return out;
}

}  // namespace quarn::app::app_state
