#include "app/ui/git/git_history_graph.hpp"

#include <algorithm>
#include <cctype>
#include <unordered_map>

namespace quarn::app::ui::git {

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
    const std::size_t n = items.size();
    std::vector<GraphMeta> meta(n);
    if (n == 0) return meta;
    std::unordered_map<std::string_view, std::size_t> index;
    index.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
        index.insert_or_assign(items[i].hash, i);
    const auto listed = [&](const std::string& hash) -> std::optional<std::size_t> {
        const auto it = index.find(hash);
        if (it == index.end()) return std::nullopt;
        return it->second;
    };

    // The first-parent line of the newest commit. A page that lists a commit twice or loops back
    // cannot make the walk go round: a row is entered once.
    std::vector<bool> main(n, false);
    main[0] = true;
    for (std::size_t at = 0;;) {
        if (items[at].parents.empty()) break;
        const auto next = listed(items[at].parents.front());
        if (!next || main[*next]) break;
        main[*next] = true;
        at = *next;
    }
    for (std::size_t i = 0; i < n; ++i) {
        items[i].off_main_line = !main[i];
        meta[i].off_main_line = !main[i];
    }
    meta[0].is_first = true;
    meta[n - 1].is_last = true;

    for (std::size_t m = 0; m < n; ++m) {
        if (!main[m]) continue;
        const auto& parents = items[m].parents;
        for (std::size_t p = 1; p < parents.size(); ++p) {
            const auto side = listed(parents[p]);
            if (!side || main[*side]) continue;
            meta[m].merges_side_line = true;
            // Follow the side line down to where it forks from the main line; at most one step per row.
            std::optional<std::size_t> fork;
            std::size_t at = *side;
            for (std::size_t steps = 0; steps < n; ++steps) {
                if (items[at].parents.empty()) break;
                const auto next = listed(items[at].parents.front());
                if (!next) break;
                if (main[*next]) {
                    fork = *next;
                    break;
                }
                at = *next;
            }
            if (!fork) continue;
            meta[*fork].side_line_starts = true;
            for (std::size_t i = std::min(m, *fork) + 1; i < std::max(m, *fork); ++i)
                if (main[i]) meta[i].side_line_passes = true;
        }
    }
    return meta;
}

std::vector<std::int32_t> history_row_tops(const std::vector<GitHistoryItem>& items,
                                           const std::optional<std::string>& expanded_hash) {
    std::vector<std::int32_t> tops;
    tops.reserve(items.size() + 1);
    std::int32_t y = 0;
    tops.push_back(0);
    for (const auto& item : items) {
        std::int32_t h = kHistoryRowHeight;
        if (expanded_hash && item.hash == *expanded_hash)
            h += kHistoryFileRowHeight * static_cast<std::int32_t>(item.files.size());
        y += h;
        tops.push_back(y);
    }
    return tops;
}

std::optional<std::size_t> history_row_at(const std::vector<std::int32_t>& tops, std::int32_t content_y) {
    if (tops.size() < 2 || content_y < 0 || content_y >= tops.back()) return std::nullopt;
    const auto it = std::upper_bound(tops.begin(), tops.end(), content_y);
    return static_cast<std::size_t>(it - tops.begin()) - 1;
}

std::int32_t history_thumb_length(std::int32_t h, std::int32_t content) {
    if (content <= 0) return 18;
    const auto l = static_cast<std::int32_t>(std::int64_t{h} * (h - 8) / content);
    return l < 19 ? 18 : l;
}

std::string normalize_git_history_path(std::string_view path) {
    while (!path.empty() && std::isspace(static_cast<unsigned char>(path.front())))
        path.remove_prefix(1);
    while (!path.empty() && std::isspace(static_cast<unsigned char>(path.back())))
        path.remove_suffix(1);
    std::string p(path);
    std::replace(p.begin(), p.end(), '\\', '/');
    while (p.starts_with("./"))
        p.erase(0, 2);
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    return p;
}

namespace {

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
    if (h == f || h.ends_with("/" + f) || f.starts_with(h + "/")) return true;
    // A history path from another checkout of the repository: its last parts name the file's first.
    const auto hp = path_parts(h);
    const auto fp = path_parts(f);
    const std::size_t n = hp.size(), m = fp.size();
    if (n < 1 || n > m) return false;
    const std::size_t k0 = n == m ? n : std::min<std::size_t>(n, 2);
    for (std::size_t k = n; k >= k0 && k > 0; --k)
        if (std::equal(hp.end() - static_cast<std::ptrdiff_t>(k), hp.end(), fp.begin())) return true;
    return false;
}

}  // namespace quarn::app::ui::git
