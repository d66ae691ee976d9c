#pragma once
// Fetch, pull and push: the git runs that talk to remotes. Each runs with a time limit (120 s unless a
// caller passes its own): git and everything it started (ssh, credential helpers) are killed when it
// passes, and the run fails with "git operation timed out after 120s". Credential prompts are off, so
// a remote that needs a password fails at once. Blocking: call from the blocking pool.

#include <chrono>
#include <string>

#include "server/git/repo.hpp"

namespace quarn::server::git {

Result<void> git_do_fetch(const std::string& dir, std::chrono::milliseconds limit = kRemoteTimeout);
// git's configured upstream and pull strategy.
Result<void> git_do_pull(const std::string& dir, std::chrono::milliseconds limit = kRemoteTimeout);

struct PushRequest {
    bool push_all = false;
    bool force = false;
    bool force_with_lease = false;  // ignored with force
    bool set_upstream = false;
    bool tags = false;
    bool dry_run = false;
    // Empty: git's default. `branch` counts only with a remote; it is a branch name, or two of them as
    // "local:remote" (force is a flag of its own, never a "+").
    std::string remote;
    std::string branch;
};
// The push's argument list (without "git"): "push", the flags, then "--all", or the remote and branch.
std::vector<std::string> push_arguments(const PushRequest& request);
Result<void> git_do_push(const std::string& dir, const PushRequest& request,
                         std::chrono::milliseconds limit = kRemoteTimeout);

}  // namespace quarn::server::git
