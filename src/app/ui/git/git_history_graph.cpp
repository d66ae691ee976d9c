/*
 * Computes the history list's lane flags, row positions and path matches from plain data.
 * HistoryGraph keeps one flag set per row and a hash-to-row index, and extend grows both as rows
 * are appended. It settles the main line first, because side-line walks end at the first row
 * flagged as main; then it resumes walks that waited for the new rows, and last starts walks for
 * the new merges. A page that would alter rows already taken in makes it clear everything and
 * compute again.
 */
#include "app/ui/git/git_history_graph.hpp"

#include <algorithm>
#include <cctype>

namespace quarn::app::ui::git {

// Files, translation and the lane flag keep their defaults; extend writes the flag later.
GitHistoryItem GitHistoryItem::from(const core::GitCommitInfo& c) {
    GitHistoryItem item;
    item.hash = c.hash;
    item.parents = c.parents;
    item.message = c.message;
    item.author = c.author;
    item.date = c.date;
    item.exact_time = c.exact_time;
    return item;
}

const std::string& GitHistoryItem::shown_text() const {
    return showing_translation && translation ? *translation : message;
}

std::vector<GraphMeta> compute_graph_meta(std::vector<GitHistoryItem>& items) {
    HistoryGraph graph;
    graph.extend(items);
    return graph.meta();
}

void HistoryGraph::clear() {
    meta_.clear();
    index_.clear();
    main_waits_for_.reset();
    waiting_.clear();
}

std::optional<std::size_t> HistoryGraph::listed(const std::string& hash) const {
    const auto it = index_.find(hash);
    if (it == index_.end()) return std::nullopt;
    return it->second;
}

void HistoryGraph::extend(std::vector<GitHistoryItem>& items) {
    const std::size_t old = meta_.size();
    const std::size_t n = items.size();
    // A list that has not grown is ignored, so replacing or shortening the rows needs clear()
    // first.
    if (n <= old) return;
    if (old == 0) index_.reserve(n);
    for (std::size_t i = old; i < n; ++i) {
        // In a first fill a repeated hash points at its last row. In a later page a repeat leads
        // to a rebuild, which takes this branch and so cannot recurse again.
        if (old == 0) {
            index_.insert_or_assign(items[i].hash, i);
        } else if (!index_.try_emplace(items[i].hash, i).second) {
            // A commit listed again would change what earlier rows' parents point at.
            clear();
            extend(items);
            return;
        }
    }
    meta_.resize(n);
    for (std::size_t i = old; i < n; ++i)
        meta_[i].off_main_line = true;

    // The first-parent line of the newest commit, from the top or from the parent it waited for.
    bool kept = true;
    // With nothing taken in before, `fresh` is 0, so walk_main cannot return false and the rebuild
    // below ends after one round.
    if (old == 0) {
        meta_[0].off_main_line = false;
        kept = walk_main(items, 0, 0);
    } else if (main_waits_for_) {
        // The wait is cleared before the walk, since walk_main may set it again for a parent on a
        // still later page.
        if (const auto next = listed(*main_waits_for_)) {
            main_waits_for_.reset();
            meta_[*next].off_main_line = false;
            kept = walk_main(items, *next, old);
        }
    }
    if (!kept) {
        // The line went back into rows taken in before, whose flags change with it.
        clear();
        extend(items);
        return;
    }
    for (std::size_t i = old; i < n; ++i)
        items[i].off_main_line = meta_[i].off_main_line;
    // The former bottom row is no longer last once rows follow it.
    if (old > 0) meta_[old - 1].is_last = false;
    meta_[0].is_first = true;
    meta_[n - 1].is_last = true;

    // Earlier merges' walks that waited for a commit of these rows go on, then these rows' merges.
    std::vector<Waiting> resumed;
    for (std::size_t i = old; i < n && !waiting_.empty(); ++i) {
        const auto range = waiting_.equal_range(items[i].hash);
        if (range.first == range.second) continue;
        // The walks are copied out and erased before they run: reach_side_row may add to waiting_,
        // and a rehash would invalidate the range's iterators.
        resumed.clear();
        for (auto it = range.first; it != range.second; ++it)
            resumed.push_back(it->second);
        waiting_.erase(range.first, range.second);
        for (const auto& walk : resumed)
            reach_side_row(items, walk, i);
    }
    // Merges off the main line start no walk; everything beside the main line shares one lane.
    for (std::size_t m = old; m < n; ++m)
        if (!meta_[m].off_main_line) take_merge(items, m);
}

bool HistoryGraph::walk_main(const std::vector<GitHistoryItem>& items, std::size_t at, std::size_t fresh) {
    // A row is entered once, so parents that loop back end the walk instead of going round.
    for (;;) {
        if (items[at].parents.empty()) return true;
        const auto next = listed(items[at].parents.front());
        if (!next) {
            main_waits_for_ = items[at].parents.front();
            return true;
        }
        // Already on the main line means the parents loop back; this is checked before `fresh` so
        // that a loop does not cause a rebuild.
        if (!meta_[*next].off_main_line) return true;
        if (*next < fresh) return false;
        meta_[*next].off_main_line = false;
        at = *next;
    }
}

void HistoryGraph::take_merge(const std::vector<GitHistoryItem>& items, std::size_t merge) {
    const auto& parents = items[merge].parents;
    // Parent 0 continues the merge's own line; each further parent gets a walk of its own, so a
    // merge of three parents starts two.
    for (std::size_t p = 1; p < parents.size(); ++p) {
        const Waiting walk{merge, true, 0};
        if (const auto side = listed(parents[p]))
            reach_side_row(items, walk, *side);
        else
            waiting_.emplace(parents[p], walk);
    }
}

// The walk of `walk.merge` has come to `row`: the merged commit, or the next row of its side line.
void HistoryGraph::reach_side_row(const std::vector<GitHistoryItem>& items, const Waiting& walk,
                                  std::size_t row) {
    if (walk.second_parent) {
        // A second parent on the main line draws no side lane.
        if (!meta_[row].off_main_line) return;
        meta_[walk.merge].merges_side_line = true;
        walk_side(items, walk.merge, row, 0);
        return;
    }
    if (!meta_[row].off_main_line) {
        // The side line forks from the main line here, and passes the main rows between.
        meta_[row].side_line_starts = true;
        // For a merge at row 2 and a fork at row 6, the main-line rows among 3 to 5 are marked.
        // Min and max cover a parent listed above its child.
        for (std::size_t i = std::min(walk.merge, row) + 1; i < std::max(walk.merge, row); ++i)
            if (!meta_[i].off_main_line) meta_[i].side_line_passes = true;
        return;
    }
    // Counts the step onto this row, as walk_side's loop would have done had the row been listed
    // at the time.
    walk_side(items, walk.merge, row, walk.steps + 1);
}

void HistoryGraph::walk_side(const std::vector<GitHistoryItem>& items, std::size_t merge, std::size_t at,
                             std::size_t steps) {
    // Down the side line's first parents, at most one step per row.
    for (; steps < items.size(); ++steps) {
        // A side line that ends in a root commit has no fork point, so no start or passing rows
        // are marked for it.
        if (items[at].parents.empty()) return;
        const auto& parent = items[at].parents.front();
        const auto next = listed(parent);
        if (!next) {
            // Stores the steps used so far, so that the resumed walk keeps the same limit against
            // looping parents.
            waiting_.emplace(parent, Waiting{merge, false, steps});
            return;
        }
        if (!meta_[*next].off_main_line) {
            reach_side_row(items, Waiting{merge, false, steps}, *next);
            return;
        }
        at = *next;
    }
}

std::vector<std::int32_t> history_row_tops(const std::vector<GitHistoryItem>& items,
                                           const std::optional<std::string>& expanded_hash) {
    std::vector<std::int32_t> tops;
    extend_history_row_tops(tops, items, expanded_hash);
    return tops;
}

// Rows already in `tops` are not measured again; after the expanded commit or its files change,
// start from an empty vector.
void extend_history_row_tops(std::vector<std::int32_t>& tops, const std::vector<GitHistoryItem>& items,
                             const std::optional<std::string>& expanded_hash) {
    if (tops.empty()) {
        tops.reserve(items.size() + 1);
        tops.push_back(0);
    }
    std::int32_t y = tops.back();
    // `tops` holds one entry more than rows: {0, 28, 56} covers rows 0 and 1, so the loop goes on
    // at row 2 from y = 56. An expanded row with 3 files adds 28 + 3 * 22 = 94.
    for (std::size_t i = tops.size() - 1; i < items.size(); ++i) {
        std::int32_t h = kHistoryRowHeight;
        if (expanded_hash && items[i].hash == *expanded_hash)
            h += kHistoryFileRowHeight * static_cast<std::int32_t>(items[i].files.size());
        y += h;
        tops.push_back(y);
    }
}

std::optional<std::size_t> history_row_at(const std::vector<std::int32_t>& tops, std::int32_t content_y) {
    if (tops.size() < 2 || content_y < 0 || content_y >= tops.back()) return std::nullopt;
    // With tops {0, 28, 122}, y = 28 finds 122 at index 2 and gives row 1, while y = 27 gives row
    // 0.
    const auto it = std::upper_bound(tops.begin(), tops.end(), content_y);
    return static_cast<std::size_t>(it - tops.begin()) - 1;
}

std::int32_t history_thumb_length(std::int32_t h, std::int32_t content) {
    if (content <= 0) return 18;
    // The product is taken in 64 bits before dividing: h = 400 over 4000 pixels gives 400 * 392 /
    // 4000 = 39.
    const auto l = static_cast<std::int32_t>(std::int64_t{h} * (h - 8) / content);
    return l < 19 ? 18 : l;
}

std::string normalize_git_history_path(std::string_view path) {
    // The cast matters for bytes above 127, since isspace is undefined for negative values other
    // than EOF.
    while (!path.empty() && std::isspace(static_cast<unsigned char>(path.front())))
        path.remove_prefix(1);
    while (!path.empty() && std::isspace(static_cast<unsigned char>(path.back())))
        path.remove_suffix(1);
    std::string p(path);
    std::replace(p.begin(), p.end(), '\\', '/');
    while (p.starts_with("./"))
        p.erase(0, 2);
    // The size check lets a lone "/" stand.
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    return p;
}

namespace {

// Empty parts are dropped, so "/repo//src" gives "repo" and "src". The parts are views into `p`,
// whose text must outlive them.
std::vector<std::string_view> path_parts(std::string_view p) {
    std::vector<std::string_view> parts;
    while (!p.empty()) {
        const auto at = p.find('/');
        const auto part = p.substr(0, at);
        if (!part.empty()) parts.push_back(part);
        if (at == std::string_view::npos) break;
        p.remove_prefix(at + 1);
    }
    return parts;
}

}  // namespace

bool history_path_matches(std::string_view history, std::string_view file) {
    const std::string h = normalize_git_history_path(history);
    const std::string f = normalize_git_history_path(file);
    if (h.empty() || f.empty()) return false;
    // The added slash makes names match whole: "src" covers "src/a.cpp" but not "src2/a.cpp".
    if (h == f || h.ends_with("/" + f) || f.starts_with(h + "/")) return true;
    // A history path from another checkout of the repository: its last parts name the file's first.
    const auto hp = path_parts(h);
    const auto fp = path_parts(f);
    const std::size_t n = hp.size(), m = fp.size();
    if (n < 1 || n > m) return false;
    // Paths of equal depth must agree in every part. Otherwise two shared parts are enough, or one
    // if the history path has just one: "repo/src/ui" matches "src/ui/git/a.cpp" at k = 2, but
    // "repo/src" does not match "src/a/b.cpp", as k = 1 is not tried.
    const std::size_t k0 = n == m ? n : std::min<std::size_t>(n, 2);
    for (std::size_t k = n; k >= k0 && k > 0; --k)
        if (std::equal(hp.end() - static_cast<std::ptrdiff_t>(k), hp.end(), fp.begin())) return true;
    return false;
}

}  // namespace quarn::app::ui::git
