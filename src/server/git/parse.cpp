/*
 * Turns the bytes git prints into plain records, one reader per command format, with no state kept
 * between calls. A reader cuts its input with split() or split_n(), which return views into the
 * text rather than copies, so a reader that first repairs invalid UTF-8 keeps the repaired string
 * in a local for as long as it uses the pieces. The two status readers collect through
 * ChangedFiles, which holds the one-entry-per-side rule, and share the letter and conflict tables
 * with other readers. Malformed records are normally passed over; parse_unmerged_index() instead
 * stops and reports the first one. decode_blob() and encode_utf16() are the two directions of the
 * blob text conversion.
 */
#include "server/git/parse.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <iterator>
#include <set>

#include "common/unicode_trim.hpp"
#include "core/json/debug_quote.hpp"
#include "core/utf8.hpp"

namespace quarn::server::git {

namespace {

using common::trim_ascii_whitespace;

// The changed-file list with at most one entry per (path, staged): a later report of the same pair
// replaces the status and adds its submodule flags.
struct ChangedFiles {
    // Entries in the order their path and side were first seen; this is what the readers return.
    std::vector<core::GitChangedFile> items;
    std::map<std::pair<std::string, bool>, std::size_t> index;

    void push(std::string path, core::GitFileStatus status, bool staged, bool submodule, bool dirty) {
        // The map stores a position, not a pointer, because `items` may reallocate as it grows.
        // The key copies `path`, so the string can still be moved into the new item below, which
        // lands at exactly the position just recorded.
        auto [it, inserted] = index.try_emplace({path, staged}, items.size());
        if (!inserted) {
            auto& item = items[it->second];
            item.status = status;
            // Flags are only ever switched on: a repeated report without submodule information
            // does not erase what an earlier one said.
            item.is_submodule = item.is_submodule || submodule;
            item.submodule_dirty = item.submodule_dirty || dirty;
            return;
        }
        items.push_back(core::GitChangedFile{std::move(path), status, staged, submodule, dirty});
    }
};

// Both letters have to be judged together: "AA" and "DD" are conflicts, although each letter alone
// would read as an ordinary add or delete. Callers therefore test this before they look at the
// sides separately.
bool is_unmerged(char x, char y) {
    static constexpr std::string_view kPairs[] = {"UU", "AA", "DD", "AU", "UA", "UD", "DU"};
    // The array has no terminating zero, hence the explicit length of 2 when it is viewed as a
    // string.
    const char pair[2] = {x, y};
    return std::find(std::begin(kPairs), std::end(kPairs), std::string_view(pair, 2)) != std::end(kPairs);
}

// Accepts the text only when the whole of it is a number that fits the type: "12x", an empty text,
// leading white space, and "256" read as std::uint8_t all give nothing.
template <class Number>
std::optional<Number> parse_number(std::string_view text) {
    Number value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

// The start line of the new side in "@@ -a,b +c,d @@".
std::optional<std::uint32_t> hunk_start(std::string_view header) {
    const auto plus = header.find('+');
    if (plus == std::string_view::npos) return std::nullopt;
    // Cuts in two steps, first at the space and then at the comma: "@@ -3 +5,2 @@" becomes "5,2"
    // and then 5. A header without a count, such as "+5 @@", works too, since a failed find keeps
    // the whole piece.
    auto numbers = header.substr(plus + 1);
    numbers = numbers.substr(0, numbers.find(' '));
    return parse_number<std::uint32_t>(numbers.substr(0, numbers.find(',')));
}

// One code point of UTF-8 at `pos` (advanced past it); a malformed byte is U+FFFD.
char32_t next_code_point(std::string_view text, std::size_t& pos) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + pos;
    if (p[0] < 0x80) {
        ++pos;
        return p[0];
    }
    const auto length = core::utf8_sequence_length(p, text.size() - pos);
    // Only the one bad byte is consumed, so decoding resumes at the very next byte and `pos`
    // always advances.
    if (length == 0) {
        ++pos;
        return U'\uFFFD';
    }
    // The mask drops the length bits of the lead byte: for length 2 it is 0x1F, so C3 A9 gives 3,
    // then (3 << 6) | 0x29 = 0xE9.
    char32_t c = p[0] & (0xFF >> (length + 1));
    for (std::size_t i = 1; i < length; ++i)
        c = (c << 6) | (p[i] & 0x3F);
    pos += length;
    return c;
}

}  // namespace

// Gives one part more than there are separators, empty ones included: "a,b," yields "a", "b" and
// "". Even an empty text yields one empty part, so callers may use front() and back() without a
// check, but must skip the empty part after a final separator.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const auto end = text.find(separator, start);
        parts.push_back(
            text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) return parts;
        start = end + 1;
    }
}

std::vector<std::string_view> split_n(std::string_view text, char separator, std::size_t limit) {
    std::vector<std::string_view> parts;
    // Stops one short of the limit so that the remainder becomes the last part, separators and
    // all. That keeps paths with spaces whole. A limit of 0 or 1 returns the text uncut.
    while (parts.size() + 1 < limit) {
        const auto end = text.find(separator);
        if (end == std::string_view::npos) break;
        parts.push_back(text.substr(0, end));
        text.remove_prefix(end + 1);
    }
    parts.push_back(text);
    return parts;
}

std::string_view trim_line_breaks(std::string_view text, bool front) {
    while (front && !text.empty() && (text.front() == '\r' || text.front() == '\n'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

std::string trimmed(std::string_view bytes) {
    return core::lossy_utf8(trim_ascii_whitespace(bytes));
}

std::string debug_quote(std::string_view text) {
    std::string out;
    core::json::debug_quoted(out, core::lossy_utf8(text));
    return out;
}

// A space, meaning an unchanged side, gives nothing, which lets the status readers try both sides
// of a record and add only those that changed.
std::optional<core::GitFileStatus> status_from_letter(char letter) {
    switch (letter) {
        case 'M':
        case 'R':
            return core::GitFileStatus::Modified;
        case 'A':
        case 'C':
            return core::GitFileStatus::Added;
        case 'D':
            return core::GitFileStatus::Deleted;
        default:
            return std::nullopt;
    }
}

// Only submodules get a key, so presence in the map says "is a submodule" and the value says "has
// changed content". parse_status_v1() relies on both, because the v1 format has no submodule
// field.
std::map<std::string, bool> parse_status_v2_submodules(std::string_view out) {
    std::map<std::string, bool> submodules;
    const auto records = split(out, '\0');
    for (std::size_t i = 0; i < records.size(); ++i) {
        const auto record = records[i];
        if (record.empty()) continue;
        // The number of space-separated fields per record type, with the path last: ordinary
        // changes have 9, renames add a score for 10, unmerged records have 11 because they list
        // three stages. Headers, untracked and ignored records get 0 and are skipped.
        const std::size_t limit = record[0] == '1' ? 9 : record[0] == '2' ? 10 : record[0] == 'u' ? 11 : 0;
        if (limit == 0) continue;
        // A rename or copy record is followed by its original path, which is no record of its own.
        if (record[0] == '2') ++i;
        const auto fields = split_n(record, ' ', limit);
        // The third field is "N..." for ordinary files and "S" plus three marks for submodules.
        if (fields.size() < 3 || !fields[2].starts_with('S')) continue;
        const auto state = fields[2];
        // The marks are commit, modified, untracked: "S.M." and "S..U" give true, while "SC.."
        // (only another commit checked out) gives false. The size checks guard against a shortened
        // field.
        submodules[core::lossy_utf8(fields.back())] =
            (state.size() > 2 && state[2] == 'M') || (state.size() > 3 && state[3] == 'U');
    }
    return submodules;
}

std::vector<core::GitChangedFile> parse_status_v1(std::string_view out,
                                                  const std::map<std::string, bool>& submodules) {
    ChangedFiles files;
    const auto records = split(out, '\0');
    for (std::size_t i = 0; i < records.size(); ++i) {
        const auto record = records[i];
        // The shortest record is two status letters, a space and a one-byte path; this also drops
        // the empty piece after the last NUL.
        if (record.size() < 4) continue;
        const char x = record[0];
        const char y = record[1];
        auto path = core::lossy_utf8(record.substr(3));
        if (path.empty()) continue;
        if (x == '?' && y == '?') {
            files.push(std::move(path), core::GitFileStatus::Untracked, false, false, false);
            continue;
        }
        // Works because the map's keys went through the same UTF-8 repair as `path`; a lookup with
        // the raw bytes could miss.
        const auto sub = submodules.find(path);
        const bool is_submodule = sub != submodules.end();
        const bool dirty = is_submodule && sub->second;
        if (is_unmerged(x, y)) {
            files.push(std::move(path), core::GitFileStatus::Conflict, false, is_submodule, dirty);
            continue;
        }
        // Must run before the next round of the loop, or the old path would be read as a status
        // record with its first two bytes as letters.
        if (x == 'R' || x == 'C' || y == 'R' || y == 'C') ++i;  // the old path follows
        // A file changed on both sides gives two entries, staged first: "MM a.txt" is one staged
        // and one unstaged Modified. `path` is copied here because the second call may need it as
        // well.
        if (auto status = status_from_letter(x)) files.push(path, *status, true, is_submodule, dirty);
        if (auto status = status_from_letter(y)) files.push(path, *status, false, is_submodule, dirty);
    }
    // `items` is a member of a local, which a plain return would copy; the move avoids that.
    return std::move(files.items);
}

// Works in two passes: records are first sorted into changed, unmerged and untracked, then the
// first two are merged by path and turned into entries, with untracked files added last.
std::vector<core::GitChangedFile> parse_status_v2(std::string_view out) {
    // v2 lists unmerged paths after the other changes; the answer keeps git's one path order, as v1 has it.
    struct Tracked {
        // Both members are views into `out`, so moving a Tracked between the lists never
        // invalidates them.
        std::string_view path;
        std::vector<std::string_view> fields;
    };
    std::vector<Tracked> changed, unmerged;
    std::vector<std::string_view> untracked;
    const auto records = split(out, '\0');
    for (std::size_t i = 0; i < records.size(); ++i) {
        const auto record = records[i];
        if (record.size() < 3) continue;
        if (record[0] == '?') {
            untracked.push_back(record.substr(2));
            continue;
        }
        const std::size_t limit = record[0] == '1' ? 9 : record[0] == '2' ? 10 : record[0] == 'u' ? 11 : 0;
        if (limit == 0) continue;
        // A rename or copy record is followed by its original path, which is no record of its own.
        if (record[0] == '2') ++i;
        auto fields = split_n(record, ' ', limit);
        // Everything after this line indexes fields[1][0], fields[1][1] and fields[2] without
        // further checks, so incomplete records must not get past it.
        if (fields.size() < limit || fields[1].size() != 2) continue;
        const auto path = fields.back();
        (record[0] == 'u' ? unmerged : changed).push_back({path, std::move(fields)});
    }
    std::vector<Tracked> tracked;
    tracked.reserve(changed.size() + unmerged.size());
    // A merge suffices because git prints each group already sorted by path; it would give a wrong
    // order on unsorted input. The comparison uses the raw bytes, before invalid UTF-8 is
    // replaced, since replacement could change the order.
    std::merge(std::make_move_iterator(changed.begin()), std::make_move_iterator(changed.end()),
               std::make_move_iterator(unmerged.begin()), std::make_move_iterator(unmerged.end()),
               std::back_inserter(tracked),
               [](const Tracked& a, const Tracked& b) { return a.path < b.path; });

    ChangedFiles files;
    for (const auto& [raw_path, fields] : tracked) {
        // v1 shows an unchanged side as a space, v2 as a dot.
        const char x = fields[1][0] == '.' ? ' ' : fields[1][0];
        const char y = fields[1][1] == '.' ? ' ' : fields[1][1];
        const auto state = fields[2];
        const bool is_submodule = state.starts_with('S');
        const bool dirty =
            is_submodule && ((state.size() > 2 && state[2] == 'M') || (state.size() > 3 && state[3] == 'U'));
        auto path = core::lossy_utf8(raw_path);
        if (path.empty()) continue;
        if (is_unmerged(x, y)) {
            files.push(std::move(path), core::GitFileStatus::Conflict, false, is_submodule, dirty);
            continue;
        }
        if (auto status = status_from_letter(x)) files.push(path, *status, true, is_submodule, dirty);
        if (auto status = status_from_letter(y)) files.push(path, *status, false, is_submodule, dirty);
    }
    for (const auto raw_path : untracked)
        files.push(core::lossy_utf8(raw_path), core::GitFileStatus::Untracked, false, false, false);
    return std::move(files.items);
}

std::vector<RefRecord> parse_ref_listing(std::string_view out) {
    std::vector<RefRecord> refs;
    const auto fields = split(out, '\0');
    // Six fields per ref, each closed by a NUL. The line break after the last record forms a lone
    // seventh piece, which the bound leaves out, as it does a truncated record.
    for (std::size_t i = 0; i + 6 <= fields.size(); i += 6) {
        // Each record after the first starts with the line break that ended the one before.
        const auto head = trim_line_breaks(fields[i]);
        if (fields[i + 1].empty()) continue;
        refs.push_back(RefRecord{head == "*", std::string(fields[i + 1]), std::string(fields[i + 2]),
                                 std::string(fields[i + 3]), std::string(fields[i + 4]),
                                 std::string(fields[i + 5])});
    }
    return refs;
}

std::vector<std::string> parse_unmerged_paths(std::string_view out) {
    std::vector<std::string> paths;
    for (auto piece : split(out, '\0')) {
        if (piece.size() < 4 || !is_unmerged(piece[0], piece[1])) continue;
        paths.push_back(core::lossy_utf8(piece.substr(3)));
    }
    return paths;
}

// With several parents git prints one list per parent, so the same path can come up again; `seen`
// keeps the first. In "R100", tab, old name, tab, new name, the first field gives the status and
// the last one the path.
std::vector<core::GitChangedFile> parse_name_status(std::string_view out) {
    std::vector<core::GitChangedFile> files;
    std::set<std::string> seen;
    for (auto line : split(out, '\n')) {
        line = trim_ascii_whitespace(line);
        if (line.empty()) continue;
        const auto fields = split(line, '\t');
        const auto code = trim_ascii_whitespace(fields.front());
        auto path = core::lossy_utf8(trim_ascii_whitespace(fields.back()));
        if (path.empty() || code.empty()) continue;
        const auto status = status_from_letter(code.front());
        // The letter is checked before the path is recorded, so a line with an unknown letter does
        // not block a later valid line for the same path. It also drops a bare commit id line,
        // whose hexadecimal digits are lower case and match no status letter.
        if (!status || !seen.insert(path).second) continue;
        files.push_back(core::GitChangedFile{std::move(path), *status, false, false, false});
    }
    return files;
}

std::vector<core::GitCommitInfo> parse_log_records(std::string_view out) {
    std::vector<core::GitCommitInfo> commits;
    // Must be a named string: the pieces below point into it until the loop ends.
    const auto text = core::lossy_utf8(out);
    for (auto piece : split(text, '\x1e')) {
        // The log puts a line break between records, so every record after the first begins with
        // one; without the trim it would become part of the hash.
        piece = trim_line_breaks(piece);
        if (piece.empty()) continue;
        const auto fields = split_n(piece, '\0', 6);
        if (fields.size() < 6 || fields[0].empty()) continue;
        core::GitCommitInfo info;
        info.hash = std::string(fields[0]);
        // Splitting the empty parent field of a root commit still gives one empty part, which the
        // check below discards, leaving `parents` empty.
        for (auto parent : split(fields[1], ' ')) {
            parent = trim_ascii_whitespace(parent);
            if (!parent.empty()) info.parents.emplace_back(parent);
        }
        // Only the end is trimmed, since git closes the message body with a line break of its own.
        info.message = std::string(trim_line_breaks(fields[2], false));
        info.author = std::string(fields[3]);
        info.date = std::string(fields[4]);
        info.exact_time = std::string(trim_line_breaks(fields[5], false));
        commits.push_back(std::move(info));
    }
    return commits;
}

// Walks the hunks with `line` as the zero-based position on the new side and `pending` as the
// start of the current run of added lines. "@@ -3 +5,2 @@" sets `line` to 4; two "+" lines raise
// it to 6, and the flush yields the range 4 to 6, end excluded.
std::vector<core::FileDiffRange> parse_diff_ranges(std::string_view diff) {
    if (trim_ascii_whitespace(diff).empty()) return {};
    const auto lines = split(diff, '\n');
    if (std::any_of(lines.begin(), lines.end(), [](auto line) { return line == "--- /dev/null"; })) return {};
    std::vector<core::FileDiffRange> ranges;
    std::uint32_t line = 0;
    bool in_hunk = false;
    std::optional<std::uint32_t> pending;
    // Closes the open run, if any, with `end` as the first line after it. It has to be called
    // before `line` is reset for a new hunk, or the run would end at the wrong place.
    const auto flush = [&](std::uint32_t end) {
        if (pending && *pending < end) ranges.push_back(core::FileDiffRange{*pending, end});
        pending.reset();
    };
    for (auto text : lines) {
        if (text.starts_with("@@ ")) {
            if (auto start = hunk_start(text)) {
                flush(line);
                line = *start == 0 ? 0 : *start - 1;
                in_hunk = true;
                continue;
            }
        }
        // Skips the file header, which comes before the first hunk.
        if (!in_hunk) continue;
        if (text.starts_with("+++") || text.starts_with("---") || text.starts_with("diff --git ")) continue;
        if (text.starts_with('+')) {
            if (!pending) pending = line;
            ++line;
            continue;
        }
        flush(line);
        if (text.empty() || text.starts_with(' ')) ++line;
    }
    flush(line);
    return ranges;
}

// Each block starts with a "worktree" line and ends with an empty one. `current` carries the
// folder from that line to the block's "branch" line; a worktree with a detached HEAD has no such
// line and so gives no entry.
std::vector<std::pair<std::string, std::string>> parse_worktree_list(std::string_view out) {
    std::vector<std::pair<std::string, std::string>> worktrees;
    std::string current;
    for (auto line : split(out, '\n')) {
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
            line.remove_suffix(1);
        // Forgetting the folder here keeps a branch line from being paired with the worktree of an
        // earlier block.
        if (line.empty()) {
            current.clear();
        } else if (line.starts_with("worktree ")) {
            current = core::lossy_utf8(trim_ascii_whitespace(line.substr(9)));
        } else if (line.starts_with("branch ") && !current.empty()) {
            worktrees.emplace_back(core::lossy_utf8(trim_ascii_whitespace(line.substr(7))), current);
        }
    }
    return worktrees;
}

std::vector<core::GitStashEntry> parse_stash_list(std::string_view out) {
    std::vector<core::GitStashEntry> entries;
    const auto text = core::lossy_utf8(out);
    for (auto piece : split(text, '\x1e')) {
        piece = trim_line_breaks(piece);
        if (piece.empty()) continue;
        const auto parts = split_n(piece, '\0', 3);
        if (parts.size() != 3) continue;
        const auto selector = parts[0];
        const auto open = selector.find('{');
        const auto close = selector.rfind('}');
        if (open == std::string_view::npos || close == std::string_view::npos || close <= open) continue;
        // Takes the number between the braces, so "stash@{2}" gives 2. A selector that shows a
        // date instead of a number fails to parse and the entry is skipped.
        const auto index = parse_number<std::uint32_t>(selector.substr(open + 1, close - open - 1));
        if (!index) continue;
        core::GitStashEntry entry;
        entry.index = *index;
        const std::string_view subject = parts[1];
        entry.message = std::string(subject);
        // Git's automatic subject, "WIP on main: 1a2b3c4 Fix typo", names the branch "main" and
        // stays whole as the message. A subject with the user's own text, "On main: try cache", is
        // split into branch "main" and message "try cache".
        if (subject.starts_with("WIP on ")) {
            const auto rest = subject.substr(7);
            entry.branch = std::string(rest.substr(0, rest.find(": ")));
        } else if (subject.starts_with("On ")) {
            const auto rest = subject.substr(3);
            // Branch names cannot contain a colon, so the first ": " ends the branch even when the
            // message has more of them.
            if (const auto colon = rest.find(": "); colon != std::string_view::npos) {
                entry.branch = std::string(rest.substr(0, colon));
                entry.message = std::string(rest.substr(colon + 2));
            } else {
                entry.branch = std::string(rest);
            }
        }
        entry.date = std::string(parts[2]);
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::vector<core::GitChangedFile> parse_stash_files(std::string_view out) {
    std::vector<core::GitChangedFile> files;
    const auto text = core::lossy_utf8(out);
    for (auto line : split(text, '\n')) {
        line = trim_ascii_whitespace(line);
        if (line.empty()) continue;
        const auto parts = split(line, '\t');
        const auto path = trim_ascii_whitespace(parts.back());
        if (path.empty()) continue;
        const auto code = trim_ascii_whitespace(parts.front());
        auto status = core::GitFileStatus::Untracked;
        // An empty field is switched on as a zero character and takes the default, so the entry
        // stays Untracked instead of being dropped.
        switch (code.empty() ? '\0' : code.front()) {
            case 'A':
                status = core::GitFileStatus::Added;
                break;
            case 'C':
            case 'M':
            case 'R':
                status = core::GitFileStatus::Modified;
                break;
            case 'D':
                status = core::GitFileStatus::Deleted;
                break;
            default:
                break;
        }
        files.push_back(core::GitChangedFile{std::string(path), status, false, false, false});
    }
    return files;
}

std::vector<SubmoduleStatusLine> parse_submodule_status(std::string_view out) {
    std::vector<SubmoduleStatusLine> lines;
    const auto text = core::lossy_utf8(out);
    for (auto line : split(text, '\n')) {
        // Only carriage returns are removed here. A general trim would also take a leading space,
        // which is the flag of an unchanged submodule, and the commit's first character would then
        // be read as the flag.
        while (!line.empty() && line.front() == '\r')
            line.remove_prefix(1);
        while (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (line.size() < 2) continue;
        std::vector<std::string_view> words;
        for (auto word : split(line.substr(1), ' ')) {
            for (auto part : split(word, '\t'))
                if (!part.empty()) words.push_back(part);
        }
        // The words are commit and path; a description in parentheses after them is ignored.
        if (words.size() < 2) continue;
        SubmoduleStatusLine entry{line.front(), std::string(words[0]), std::string(words[1])};
        std::replace(entry.path.begin(), entry.path.end(), '\\', '/');
        lines.push_back(std::move(entry));
    }
    return lines;
}

std::vector<std::string> parse_todo_commits(std::string_view todo) {
    static constexpr std::string_view kSkipped[] = {"merge", "label", "reset", "exec", "break", "update-ref"};
    std::vector<std::string> ids;
    for (auto line : split(todo, '\n')) {
        line = trim_ascii_whitespace(line);
        if (line.empty() || line.starts_with('#')) continue;
        std::vector<std::string_view> words;
        for (auto word : split(line, ' ')) {
            for (auto part : split(word, '\t'))
                if (!part.empty()) words.push_back(part);
            // Two words are enough, the command and its argument: "pick 1a2b3c4 Fix typo" needs no
            // split of the subject.
            if (words.size() >= 2) break;
        }
        if (words.size() < 2) continue;
        // These commands take a label, a ref or a shell command, or nothing at all, so their
        // second word is not the id of a commit to replay.
        if (std::find(std::begin(kSkipped), std::end(kSkipped), words[0]) != std::end(kSkipped)) continue;
        ids.emplace_back(words[1]);
    }
    return ids;
}

// A record reads as mode, object id and stage, then a tab and the path. A repeated stage
// overwrites the earlier id, so without `path` the result mixes the records of several files, and
// the last one listed wins for each stage.
std::map<std::uint8_t, std::string> parse_unmerged_stages(std::string_view out,
                                                          std::optional<std::string_view> path) {
    std::map<std::uint8_t, std::string> stages;
    const auto text = core::lossy_utf8(out);
    for (auto record : split(text, '\0')) {
        if (record.empty()) continue;
        const auto tab = record.find('\t');
        // The record has already had its invalid UTF-8 replaced, so `path` has to be given in that
        // same form to match.
        if (tab == std::string_view::npos || (path && record.substr(tab + 1) != *path)) continue;
        std::vector<std::string_view> words;
        for (auto word : split(record.substr(0, tab), ' '))
            if (!word.empty()) words.push_back(word);
        if (words.size() < 3) continue;
        const auto stage = parse_number<std::uint8_t>(words[2]);
        if (!stage || *stage == 0) continue;
        stages[*stage] = std::string(words[1]);
    }
    return stages;
}

UnmergedIndex parse_unmerged_index(std::string_view out) {
    UnmergedIndex index;
    for (auto record : split(out, '\0')) {
        if (record.empty()) continue;
        const auto tab = record.find('\t');
        if (tab == std::string_view::npos) {
            // Returns at once; paths read before the bad record remain in the result, so `error`
            // has to be checked before `paths` is used.
            index.error = "invalid git ls-files record: " + debug_quote(record);
            return index;
        }
        const auto meta = record.substr(0, tab);
        std::vector<std::string_view> words;
        for (auto word : split(meta, ' '))
            if (!word.empty()) words.push_back(word);
        // Unlike parse_unmerged_stages(), this demands exactly three words, and the check below
        // admits only stages 1 to 3, the ones a conflict can have.
        const auto stage = words.size() == 3 ? parse_number<std::uint8_t>(words[2]) : std::nullopt;
        if (!stage || *stage < 1 || *stage > 3) {
            index.error = "invalid unmerged index metadata: " + debug_quote(meta);
            return index;
        }
        // The path is kept as git's raw bytes, without UTF-8 repair, unlike in
        // parse_unmerged_paths().
        index.paths.emplace_back(record.substr(tab + 1));
    }
    return index;
}

BlobText decode_blob(std::string_view bytes) {
    BlobText blob;
    // Fewer than two bytes hold neither a mark nor a UTF-16 unit, and the code below reads
    // bytes[1].
    if (bytes.size() <= 1) {
        blob.text = core::lossy_utf8(bytes);
        return blob;
    }
    const auto b0 = static_cast<unsigned char>(bytes[0]);
    const auto b1 = static_cast<unsigned char>(bytes[1]);
    if (b0 == 0xFE && b1 == 0xFF) {
        blob.encoding = BlobEncoding::Utf16Be;
        blob.bom = true;
    } else if (b0 == 0xFF && b1 == 0xFE) {
        blob.encoding = BlobEncoding::Utf16Le;
        blob.bom = true;
    } else {
        const auto head = bytes.substr(0, std::min<std::size_t>(bytes.size(), 200));
        const auto zeros = static_cast<std::size_t>(std::count(head.begin(), head.end(), '\0'));
        // Latin text in UTF-16 has a zero in about every second byte. In a full 200-byte sample 51
        // zeros are needed; exactly 50 still count as UTF-8.
        if (zeros * 4 > head.size()) blob.encoding = BlobEncoding::Utf16Le;
    }
    if (blob.encoding == BlobEncoding::Utf8) {
        blob.text = core::lossy_utf8(bytes);
        return blob;
    }
    const bool big = blob.encoding == BlobEncoding::Utf16Be;
    // The mark is left out of the text and remembered in `bom`, so that encode_utf16() can be told
    // to write it again.
    std::string_view units = bytes.substr(blob.bom ? 2 : 0);
    std::string& text = blob.text;
    text.reserve(units.size());
    const auto unit_at = [&](std::size_t i) -> char32_t {
        const auto a = static_cast<unsigned char>(units[i]);
        const auto b = static_cast<unsigned char>(units[i + 1]);
        return big ? (a << 8) | b : (b << 8) | a;
    };
    // Rounds down, so an odd last byte is dropped and unit_at() never reads past the end.
    const std::size_t count = units.size() / 2;
    for (std::size_t i = 0; i < count; ++i) {
        const char32_t unit = unit_at(i * 2);
        // Joins a surrogate pair: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. If the
        // second unit is not a low surrogate, it is not consumed but decoded by itself in the next
        // round.
        if (unit >= 0xD800 && unit < 0xDC00 && i + 1 < count) {
            const char32_t low = unit_at((i + 1) * 2);
            if (low >= 0xDC00 && low < 0xE000) {
                core::append_utf8(text, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
                ++i;
                continue;
            }
        }
        core::append_utf8(text, unit >= 0xD800 && unit < 0xE000 ? U'\uFFFD' : unit);
    }
    return blob;
}

// Any `order` other than Utf16Be, Utf8 included, writes little-endian.
std::string encode_utf16(std::string_view text, BlobEncoding order, bool bom) {
    const bool big = order == BlobEncoding::Utf16Be;
    std::string out;
    // An upper bound: no UTF-8 byte leads to more than two bytes of output, and the mark takes two
    // more.
    out.reserve(text.size() * 2 + 2);
    const auto put = [&](char32_t unit) {
        const auto hi = static_cast<char>((unit >> 8) & 0xFF);
        const auto lo = static_cast<char>(unit & 0xFF);
        out.push_back(big ? hi : lo);
        out.push_back(big ? lo : hi);
    };
    if (bom) put(0xFEFF);
    for (std::size_t pos = 0; pos < text.size();) {
        const char32_t c = next_code_point(text, pos);
        // Code points beyond 16 bits need two units: 0x1F600 less 0x10000 is 0xF600, whose upper
        // bits give D83D and lower ten bits DE00.
        if (c >= 0x10000) {
            put(0xD800 + ((c - 0x10000) >> 10));
            put(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            put(c);
        }
    }
    return out;
}

bool has_conflict_markers(std::string_view content) {
    for (auto line : split(content, '\n')) {
        // Without this, "=======" in a file with CRLF line ends would fail the exact comparison
        // below.
        if (line.ends_with('\r')) line.remove_suffix(1);
        // The cast matters: std::isspace is undefined for the negative values a plain char can
        // have for non-ASCII bytes.
        while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front())))
            line.remove_prefix(1);
        // The separator has to match exactly, so a longer row of equals signs, such as a heading's
        // underline, is no marker.
        if (line.starts_with("<<<<<<< ") || line.starts_with(">>>>>>> ") || line.starts_with("||||||| ") ||
            line == "=======")
            return true;
    }
    return false;
}

std::vector<std::string> filter_names(std::string_view keys) {
    std::vector<std::string> names;
    while (!keys.empty()) {
        const std::size_t end = keys.find('\0');
        const std::string_view key = keys.substr(0, end);
        keys = end == std::string_view::npos ? std::string_view() : keys.substr(end + 1);
        // "filter.<name>.<variable>": the name is everything between the first and the last dot.
        const std::size_t first = key.find('.');
        const std::size_t last = key.rfind('.');
        // A key with fewer than two dots has no name part. Cutting at the outer dots keeps dots
        // inside the name: "filter.a.b.clean" gives "a.b".
        if (first == std::string_view::npos || last == first) continue;
        std::string name(key.substr(first + 1, last - first - 1));
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
    }
    return names;
}

// Cuts the output into fields, then reads them in threes; an incomplete last group is ignored. For
// merge branches the 13 is the length of "branch." plus ".merge", so "branch.main.merge" gives the
// 4 characters from position 7, "main", and keys with no name between the two are left out.
ConfigListing parse_config_listing(std::string_view out) {
    ConfigListing listing;
    std::vector<std::string_view> fields;
    while (!out.empty()) {
        const auto end = out.find('\0');
        fields.push_back(out.substr(0, end));
        out = end == std::string_view::npos ? std::string_view() : out.substr(end + 1);
    }
    std::string keys;
    // Each key as scope, origin and name.
    for (std::size_t i = 0; i + 2 < fields.size(); i += 3) {
        const std::string_view origin = fields[i + 1];
        const std::string_view key = fields[i + 2];
        // Other origins, such as the command line, have no file behind them and are not listed.
        if (origin.starts_with("file:")) {
            std::string file(origin.substr(5));
            if (std::find(listing.files.begin(), listing.files.end(), file) == listing.files.end())
                listing.files.push_back(std::move(file));
        }
        if (key.starts_with("include.") || key.starts_with("includeif.")) listing.includes = true;
        if (key == "extensions.worktreeconfig") listing.worktree_config = true;
        // Section and variable come lower-cased; the branch name between them as it is.
        if (key.size() > 13 && key.starts_with("branch.") && key.ends_with(".merge"))
            listing.merge_branches.emplace_back(key.substr(7, key.size() - 13));
        if (key.starts_with("filter.")) {
            // Collects the filter keys with a NUL after each, the form filter_names() expects, so
            // that names are cut and duplicates removed in one place.
            keys += key;
            keys += '\0';
        }
    }
    listing.filters = filter_names(keys);
    return listing;
}

}  // namespace quarn::server::git
