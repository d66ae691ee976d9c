#pragma once
// A repository may come from anyone, and its configuration can name commands for git to run: an
// fsmonitor hook, an external diff, textconv drivers, clean and smudge filters, a signature program, and
// its hooks (a status that writes the index runs post-index-change).
// A read that the server starts on its own or for a client runs none of them; an operation the user
// starts on purpose (commit, merge, rebase, pull, push, checkout, stage, ...) keeps the repository's
// hooks and filters, since running them is what the user asked for.
//
// The kind of a run follows from its subcommand alone, so every git run of the server is covered
// without its caller having to say which it is.

#include <string>
#include <string_view>
#include <vector>

#include "core/expected.hpp"
#include "server/git/parse.hpp"
#include "server/session/shell_integration_process.hpp"

namespace quarn::server::git {

enum class GitRunKind {
    // Reads only what git stores: the safety switches, no filters to look up.
    Read,
    // Reads the work tree's files too, through the filters the configuration names.
    ContentRead,
    // Started by the user on purpose: run as the repository is configured.
    Operation,
};

// The kind of a run with `args` (global options such as "-C" and "-c" may precede the subcommand).
// An unknown subcommand counts as a ContentRead.
GitRunKind git_run_kind(const std::vector<std::string>& args);

// The arguments that run `args` as a read: core.fsmonitor and log.showSignature switched off, hooks
// looked for where there are none (core.hooksPath=/dev/null), each of
// `filters` emptied ("-c filter.<name>.clean=" and the same for smudge and process, and not required),
// "--no-ext-diff" and "--no-textconv" for the subcommands that diff, and "--textconv", "--ext-diff" and
// "--filters" dropped from the caller's options. A filter name that "-c" cannot carry is an error
// naming it.
quarn::expected<std::vector<std::string>, std::string> read_arguments(
    const std::vector<std::string>& args, const std::vector<std::string>& filters);

// The arguments of `git config` that list every key visible where `args` would run, with its scope and
// origin (its global options kept).
std::vector<std::string> filter_lookup_arguments(const std::vector<std::string>& args);

// The arguments that `args` run with: as given for an Operation, else the read_arguments, for a
// ContentRead with the filters that `program` (git) lists where the run would happen (an answer for the
// same folder reused while what it was read from is unchanged). Fails when that lookup cannot run or a
// filter cannot be switched off.
quarn::expected<std::vector<std::string>, std::string> run_arguments(const std::string& program,
                                                                     const std::vector<std::string>& args,
                                                                     const session::ProcessOptions& options);

}  // namespace quarn::server::git
