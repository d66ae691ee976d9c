#pragma once
// The git layer lives in server/git; feature code reaches it as features::git.

#include "server/git/repo.hpp"
#include "server/git/stash.hpp"

namespace quarn::server::features {
namespace git = ::quarn::server::git;
}  // namespace quarn::server::features
