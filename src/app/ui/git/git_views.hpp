#pragma once
// The git panes the content panel shows beside the terminal: the diff view, the rebase view and the
// merge-conflict view.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "app/ui/framework.hpp"
#include "app/ui/git/diff_view/diff_view.hpp"
#include "app/ui/git/git_conflict_view.hpp"
#include "app/ui/git/rebase/rebase_view.hpp"
#include "core/records/git.hpp"

namespace quarn::app::ui::git {

using rebase::RebaseView;

}  // namespace quarn::app::ui::git
