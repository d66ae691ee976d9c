#pragma once
// What the merge editor shows of each conflicted file's hunks, beside the model's merge: the hunk
// being edited, the focused hunk and the hunks whose context is open. It lasts as long as the model's
// merge of that file: a new stop or a new flow starts it afresh.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "app/ui/git/rebase/flow_ref.hpp"

namespace quarn::app::ui::git::rebase {

struct HunkView {
    std::optional<std::size_t> editing_hunk;
    std::optional<std::size_t> focused_hunk;
    std::set<std::size_t> context_open;
};

class HunkViews {
public:
    HunkView& of(const MergeSession& session, const std::string& path) {
        Entry& e = by_path_[path];
        if (e.serial != session.serial) e = Entry{session.serial, {}};
        return e.view;
    }

private:
    struct Entry {
        std::uint64_t serial = 0;
        HunkView view;
    };
    std::map<std::string, Entry> by_path_;
};

}  // namespace quarn::app::ui::git::rebase
