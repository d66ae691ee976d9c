#pragma once
// Readers of git's machine-readable output: pure functions over the bytes git printed, so that what a
// repository holds (file names, commit messages, blob content) can be fuzzed without git. None of them
// fails: a record that does not have the expected shape is skipped.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/file_ops.hpp"
#include "core/records/git.hpp"

namespace quarn::server::git {

// The parts are views into `text`, which must outlive them (a temporary string does not).
std::vector<std::string_view> split(std::string_view text, char separator);
std::vector<std::string_view> split(std::string&& text, char separator) = delete;
// At most `limit` fields; the last one keeps the rest of the text.
std::vector<std::string_view> split_n(std::string_view text, char separator, std::size_t limit);
std::vector<std::string_view> split_n(std::string&& text, char separator, std::size_t limit) = delete;
// Removes carriage returns and line feeds at the end (and at the front with `front`).
std::string_view trim_line_breaks(std::string_view text, bool front = true);
// Invalid UTF-8 replaced, ASCII white space trimmed.
std::string trimmed(std::string_view bytes);
// The text (invalid UTF-8 replaced) in double quotes with quotes, backslashes and control characters
// escaped, for messages that show a value exactly.
std::string debug_quote(std::string_view text);

// The git letter of one side of a change: M and R modified, A and C added, D deleted, nothing else.
std::optional<core::GitFileStatus> status_from_letter(char letter);

// `git status --porcelain=v2 -z`: submodule path -> whether its content changed (modified tracked
// content or untracked files), not only its recorded commit.
std::map<std::string, bool> parse_status_v2_submodules(std::string_view out);
// `git status --porcelain=v1 -z`: at most one entry per path and side (staged or not); a rename gives
// one entry under its new name; a conflict one unstaged Conflict entry.
std::vector<core::GitChangedFile> parse_status_v1(std::string_view out,
                                                  const std::map<std::string, bool>& submodules);
// `git status --porcelain=v2 -z`, read as parse_status_v1() reads the v1 listing of the same status with
// the submodule states of this one: the same entries in the same order.
std::vector<core::GitChangedFile> parse_status_v2(std::string_view out);
// The paths of `git status --porcelain=v1 -z` with an unmerged status (UU, AA, DD, AU, UA, UD, DU).
std::vector<std::string> parse_unmerged_paths(std::string_view out);
// `git diff-tree --name-status -r -m`: each path once (the first parent's line wins), under its new name.
std::vector<core::GitChangedFile> parse_name_status(std::string_view out);

// The log format "%H%x00%P%x00%B%x00%an%x00%cr%x00%ci%x1e".
inline constexpr std::string_view kLogFormat = "--format=%H%x00%P%x00%B%x00%an%x00%cr%x00%ci%x1e";
std::vector<core::GitCommitInfo> parse_log_records(std::string_view out);

// `git diff --unified=0` of one file: the zero-based, end-exclusive line ranges of the new side that
// were added or changed. Nothing for a file new since the base ("--- /dev/null").
std::vector<core::FileDiffRange> parse_diff_ranges(std::string_view diff);

// `git worktree list --porcelain`: branch reference -> worktree folder, in listing order (a later
// worktree with the same branch wins).
std::vector<std::pair<std::string, std::string>> parse_worktree_list(std::string_view out);

// One ref of `git for-each-ref` with kRefFormat.
struct RefRecord {
    bool head = false;     // HEAD is this branch
    std::string name;      // "refs/heads/main"
    std::string object;    // the object it names
    std::string symref;    // what a symbolic ref points to
    std::string worktree;  // the worktree that has the branch checked out
    std::string upstream;  // the branch's upstream ref as configured, whether it exists or not
};
inline constexpr std::string_view kRefFormat =
    "--format=%(HEAD)%00%(refname)%00%(objectname)%00%(symref)%00%(worktreepath)%00%(upstream)%00";
// The same records with the upstream left empty: asking for it makes git look every branch up again.
inline constexpr std::string_view kRefFormatWithoutUpstream =
    "--format=%(HEAD)%00%(refname)%00%(objectname)%00%(symref)%00%(worktreepath)%00%00";
// Every field ends with a NUL byte, so a worktree folder's name may hold a line break.
std::vector<RefRecord> parse_ref_listing(std::string_view out);

// "%gd%x00%gs%x00%cr%x1e" of `git stash list`: index, branch, message and date of each stash (no files).
std::vector<core::GitStashEntry> parse_stash_list(std::string_view out);
// `git stash show --name-status`: each path once per line, a rename or copy as Modified under its
// new name, anything but A, C, M, R, D as Untracked.
std::vector<core::GitChangedFile> parse_stash_files(std::string_view out);

// One line of `git submodule status`.
struct SubmoduleStatusLine {
    char flag = ' ';  // ' ', '-' (not initialised), '+' (other commit checked out), 'U' (conflicts)
    std::string commit;
    std::string path;  // with "/" separators
};
std::vector<SubmoduleStatusLine> parse_submodule_status(std::string_view out);

// The commits a `git rebase -i` todo list replays: the abbreviated ids of its pick-like lines.
std::vector<std::string> parse_todo_commits(std::string_view todo);

// `git ls-files -u -z`: stage -> object id of the records of `path` (of every record without one).
// Records without a tab, without an object id or with stage 0 are skipped.
std::map<std::uint8_t, std::string> parse_unmerged_stages(
    std::string_view out, std::optional<std::string_view> path = std::nullopt);
// The same records read strictly: the set of conflicted paths, or the text of the first bad record.
struct UnmergedIndex {
    std::vector<std::string> paths;
    std::optional<std::string> error;
};
UnmergedIndex parse_unmerged_index(std::string_view out);

// The text of a blob: UTF-16 when it starts with a byte-order mark or when more than a quarter of its
// first 200 bytes are zero (little-endian then), else UTF-8; invalid sequences become U+FFFD.
enum class BlobEncoding { Utf8, Utf16Le, Utf16Be };
struct BlobText {
    std::string text;
    BlobEncoding encoding = BlobEncoding::Utf8;
    bool bom = false;
};
BlobText decode_blob(std::string_view bytes);
// UTF-8 text as UTF-16 in the given byte order, with a byte-order mark when asked; invalid UTF-8 is
// written as U+FFFD.
std::string encode_utf16(std::string_view text, BlobEncoding order, bool bom);

// Whether a line of the text (leading white space ignored) is a conflict marker line: "<<<<<<< ",
// ">>>>>>> ", "||||||| " or exactly "=======".
bool has_conflict_markers(std::string_view content);

// The filter names among NUL-separated config keys ("filter.<name>.<key>"), each once, in the order of
// first mention.
std::vector<std::string> filter_names(std::string_view keys);
// What `git config -z --show-scope --show-origin --name-only --list` printed: the filter names, each
// once in order of first mention; the files the keys came from (a relative origin as git gave it);
// whether any key includes further files or asks for per-worktree configuration; the branches that have
// a "branch.<name>.merge" key (only those can have an upstream).
struct ConfigListing {
    std::vector<std::string> filters;
    std::vector<std::string> files;
    std::vector<std::string> merge_branches;
    bool includes = false;
    bool worktree_config = false;
};
ConfigListing parse_config_listing(std::string_view out);

}  // namespace quarn::server::git
