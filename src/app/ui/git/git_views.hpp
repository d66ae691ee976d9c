#pragma once
// The git panes the content panel shows beside the terminal: the diff view, the rebase view and the
// merge-conflict view. The conflict view is a stand-in body: the state and operations the panel uses,
// and its callbacks.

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
#include "app/ui/git/rebase/rebase_view.hpp"
#include "app/ui/stand_in_pane.hpp"
#include "core/records/git.hpp"

namespace quarn::app::ui::git {

using rebase::RebaseView;

class GitConflictView : public StandInPane {
public:
    GitConflictView() : StandInPane("Conflict") {}

    std::function<void()> on_close;
    std::function<void()> on_split_toggle;
    std::optional<std::string> file_path;
    bool split = true;
};

}  // namespace quarn::app::ui::git
