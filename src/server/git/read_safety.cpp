#include "server/git/read_safety.hpp"

#include <algorithm>
#include <array>

#include "server/git/filter_lookup.hpp"

namespace quarn::server::git {

namespace {

using namespace std::string_view_literals;

// Global options of git that take their value as the next argument.
constexpr std::array kGlobalsWithValue = {
    "-C"sv, "-c"sv, "--git-dir"sv, "--work-tree"sv, "--namespace"sv, "--config-env"sv, "--super-prefix"sv};

// What the user starts on purpose; these write, and may run hooks and filters.
constexpr std::array kOperations = {"add"sv,   "am"sv,     "apply"sv,        "checkout"sv,  "cherry-pick"sv,
                                    "clean"sv, "clone"sv,  "commit"sv,       "fetch"sv,     "gc"sv,
                                    "init"sv,  "merge"sv,  "mv"sv,           "notes"sv,     "pull"sv,
                                    "push"sv,  "rebase"sv, "reset"sv,        "restore"sv,   "revert"sv,
                                    "rm"sv,    "switch"sv, "update-index"sv, "update-ref"sv};

// Reads of what git stores, which never pass work-tree files through a filter.
constexpr std::array kStoreReads = {
    "branch"sv,     "cat-file"sv,      "check-ignore"sv, "check-ref-format"sv, "cherry"sv,
    "config"sv,     "count-objects"sv, "diff-tree"sv,    "for-each-ref"sv,     "format-patch"sv,
    "log"sv,        "ls-tree"sv,       "merge-base"sv,   "merge-tree"sv,       "name-rev"sv,
    "range-diff"sv, "reflog"sv,        "remote"sv,       "rev-list"sv,         "rev-parse"sv,
    "shortlog"sv,   "show"sv,          "show-ref"sv,     "symbolic-ref"sv,     "tag"sv,
    "var"sv,        "version"sv,       "whatchanged"sv};

// Subcommands that take the diff options.
constexpr std::array kDiffing = {"diff"sv, "diff-files"sv, "diff-index"sv, "diff-tree"sv,  "format-patch"sv,
                                 "log"sv,  "range-diff"sv, "show"sv,       "whatchanged"sv};
// Subcommands that apply textconv drivers but take no other diff option.
constexpr std::array kTextconvOnly = {"annotate"sv, "blame"sv, "grep"sv};
// Options by which a caller would ask for what a read may not run.
constexpr std::array kRunningOptions = {"--textconv"sv, "--ext-diff"sv, "--filters"sv};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// The index of the subcommand in `args`: the first argument that is no global option or its value.
std::size_t subcommand_index(const std::vector<std::string>& args) {
    std::size_t i = 0;
    while (i < args.size()) {
        if (contains(kGlobalsWithValue, args[i])) {
            i += 2;
        } else if (args[i].starts_with('-')) {
            ++i;
        } else {
            break;
        }
    }
    return i;
}

}  // namespace

GitRunKind git_run_kind(const std::vector<std::string>& args) {
    const std::size_t at = subcommand_index(args);
    if (at >= args.size()) return GitRunKind::Read;  // "git --version" and the like
    const std::string_view sub = args[at];
    const std::string_view next = at + 1 < args.size() ? std::string_view(args[at + 1]) : std::string_view();
    if (sub == "stash") return next == "list" || next == "show" ? GitRunKind::Read : GitRunKind::Operation;
    if (sub == "worktree") return next == "list" ? GitRunKind::Read : GitRunKind::Operation;
    if (sub == "submodule")
        return next.empty() || next == "status" || next == "summary" ? GitRunKind::ContentRead
                                                                     : GitRunKind::Operation;
    if (contains(kOperations, sub)) return GitRunKind::Operation;
    if (contains(kStoreReads, sub)) return GitRunKind::Read;
    return GitRunKind::ContentRead;
}

quarn::expected<std::vector<std::string>, std::string> read_arguments(
    const std::vector<std::string>& args, const std::vector<std::string>& filters) {
    // No hook either: a status that refreshes the index would run post-index-change.
    std::vector<std::string> out{"-c", "core.fsmonitor=false",   "-c", "core.hooksPath=/dev/null",
                                 "-c", "log.showSignature=false"};
    for (const auto& name : filters) {
        // "-c" splits its text at the first "=", and a key holds no line break.
        if (name.find_first_of(std::string_view("=\n\0", 3)) != std::string::npos)
            return quarn::unexpected("git cannot read this repository without running its filter '" + name +
                                     "'");
        for (const std::string_view key : {"clean="sv, "smudge="sv, "process="sv, "required=false"sv}) {
            out.push_back("-c");
            out.push_back("filter." + name + "." + std::string(key));
        }
    }

    std::size_t at = subcommand_index(args);
    out.insert(out.end(), args.begin(),
               args.begin() + static_cast<std::ptrdiff_t>(std::min(at, args.size())));
    if (at >= args.size()) return out;
    std::string_view sub = args[at];
    out.push_back(args[at]);
    // "stash show" diffs too: its options follow "show".
    if (sub == "stash" && at + 1 < args.size() && args[at + 1] == "show") {
        out.push_back(args[++at]);
        sub = "show";
    }
    if (contains(kDiffing, sub)) {
        out.emplace_back("--no-ext-diff");
        out.emplace_back("--no-textconv");
    } else if (contains(kTextconvOnly, sub)) {
        out.emplace_back("--no-textconv");
    }
    bool options = true;
    for (std::size_t i = at + 1; i < args.size(); ++i) {
        if (args[i] == "--" || args[i] == "--end-of-options") options = false;
        if (options && contains(kRunningOptions, args[i])) continue;
        out.push_back(args[i]);
    }
    return out;
}

std::vector<std::string> filter_lookup_arguments(const std::vector<std::string>& args) {
    const std::size_t at = std::min(subcommand_index(args), args.size());
    std::vector<std::string> out(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(at));
    for (const char* arg : {"config", "-z", "--show-scope", "--show-origin", "--name-only", "--list"})
        out.emplace_back(arg);
    return out;
}

quarn::expected<std::vector<std::string>, std::string> run_arguments(const std::string& program,
                                                                     const std::vector<std::string>& args,
                                                                     const session::ProcessOptions& options) {
    const GitRunKind kind = git_run_kind(args);
    if (kind == GitRunKind::Operation) return args;
    std::vector<std::string> filters;
    if (kind == GitRunKind::ContentRead) {
        // Anything worse than no filter fails the read itself with git's own message.
        auto found = content_read_filters(program, args, options);
        if (!found) return quarn::unexpected(found.error());
        filters = std::move(found->names);
    }
    return read_arguments(args, filters);
}

}  // namespace quarn::server::git
