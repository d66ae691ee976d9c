#include "app/ui/sidebar/file_list_rows.hpp"

#include <algorithm>
#include <cctype>

#include "app/platform/desktop.hpp"
#include "common/shell_quote.hpp"
#include "common/unicode_trim.hpp"
#include "ui/utf8.hpp"

namespace quarn::app::ui::sidebar {

namespace {

bool is_separator(char c) {
    return c == '/' || c == '\\';
}

std::string_view trim_trailing_separators(std::string_view path) {
    while (!path.empty() && is_separator(path.back()))
        path.remove_suffix(1);
    return path;
}

// Byte offset after the first `count` characters.
std::size_t prefix_bytes(std::string_view text, std::size_t count) {
    std::size_t pos = 0;
    for (std::size_t n = 0; n < count && pos < text.size(); ++n)
        (void)::quarn::ui::next_code_point(text, pos);
    return pos;
}

bool expandable(const Listings& listings, const std::string& path) {
    const auto it = listings.find(path);
    return it == listings.end() || !it->second.empty();
}

TreeRow row_of(const core::FileListItem& item, std::string path, std::uint32_t depth,
               const Listings& listings, const ExpandedSet& expanded) {
    TreeRow row{std::move(path), item.name, depth, item.is_dir, item.git_modified, item.git_ignored};
    if (row.folder()) {
        row.may_have_children = expandable(listings, row.path);
        row.expanded = expanded.contains(row.path);
    }
    return row;
}

void push_cached_search_rows(const Listings& listings, const ExpandedSet& expanded, const std::string& folder,
                             std::string_view query, bool windows, std::vector<TreeRow>& rows,
                             std::set<std::string>& seen) {
    const auto it = listings.find(folder);
    if (it == listings.end()) return;
    const auto items = sorted_listing(it->second);
    for (const auto& item : items) {
        std::string path = join_explorer_path(folder, item.name, windows);
        if (lower_ascii(item.name).find(query) == std::string::npos || seen.contains(path)) continue;
        seen.insert(path);
        TreeRow row = row_of(item, path, 0, listings, expanded);
        const bool open = row.folder() && row.expanded;
        rows.push_back(std::move(row));
        if (open) walk_tree(listings, expanded, path, 1, windows, rows);
    }
    for (const auto& item : items) {
        if (!item.is_dir.value_or(false)) continue;
        const std::string path = join_explorer_path(folder, item.name, windows);
        if (listings.contains(path))
            push_cached_search_rows(listings, expanded, path, query, windows, rows, seen);
    }
}

}  // namespace

std::string join_explorer_path(std::string_view base, std::string_view name, bool windows) {
    if (!windows) {
        if (base == "/") return "/" + std::string(name);
        std::string out(trim_trailing_separators(base));
        out += '/';
        out += name;
        return out;
    }
    std::string b = trimmed_name(base);
    std::replace(b.begin(), b.end(), '/', '\\');
    if (b.empty()) return std::string(name);
    if (b.back() != '\\') b += '\\';
    return b + std::string(name);
}

std::string resolve_path(std::string_view current, std::string_view name, bool windows) {
    if (name == "..") {
        if (current.empty()) return {};
        const std::string_view bare = trim_trailing_separators(current);
        const auto at = bare.find_last_of("/\\");
        if (at == std::string_view::npos) return windows ? std::string() : std::string("/");
        if (at == 0) return "/";
        return std::string(bare.substr(0, at));
    }
    if (current.empty()) return std::string(name);
    if (current == "/") return "/" + std::string(name);
    std::string joined(trim_trailing_separators(current));
    joined += windows ? '\\' : '/';
    joined += name;
    return utils::normalize_path_for_os(joined, !windows);
}

std::string parent_of_path(bool windows, std::string_view path) {
    const std::string p = utils::normalize_path_for_os(path, !windows);
    const auto at = p.rfind(windows ? '\\' : '/');
    if (at == std::string::npos) return {};
    if (at == 0) return "/";
    return p.substr(0, at);
}

std::optional<std::string> parent_hint_for_path(std::string_view path, bool windows) {
    const std::string p = utils::normalize_path_for_os(path, !windows);
    if (p.empty() || p == "/") return std::nullopt;
    if (windows) {
        const auto at = p.rfind('\\');
        if (at == std::string::npos || at == 0) return std::nullopt;
        return p.substr(0, at);
    }
    std::string_view bare(p);
    while (!bare.empty() && bare.back() == '/')
        bare.remove_suffix(1);
    const auto at = bare.rfind('/');
    if (at == std::string_view::npos) return std::nullopt;
    if (at == 0) return std::string("/");
    return std::string(bare.substr(0, at));
}

std::string truncate_ellipsis(std::string_view text, std::int32_t width) {
    const std::size_t limit = static_cast<std::size_t>(std::max(width / 7, 3));
    std::size_t count = 0;
    for (std::size_t pos = 0; pos < text.size() && count <= limit; ++count)
        (void)::quarn::ui::next_code_point(text, pos);
    if (count <= limit) return std::string(text);
    return std::string(text.substr(0, prefix_bytes(text, limit - 1))) + "\u2026";
}

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string trimmed_name(std::string_view text) {
    return std::string(common::trim_unicode_whitespace(text));
}

std::string display_name(std::string_view name) {
    if (!common::find_unsafe_name_character(name)) return std::string(name);
    return common::escape_unsafe_characters(name);
}

std::vector<core::FileListItem> sorted_listing(const std::vector<core::FileListItem>& items) {
    std::vector<core::FileListItem> out = items;
    std::stable_sort(out.begin(), out.end(), [](const core::FileListItem& a, const core::FileListItem& b) {
        const bool ad = a.is_dir.value_or(false), bd = b.is_dir.value_or(false);
        if (ad != bd) return ad;
        return a.name < b.name;
    });
    return out;
}

void walk_tree(const Listings& listings, const ExpandedSet& expanded, const std::string& folder,
               std::uint32_t depth, bool windows, std::vector<TreeRow>& rows) {
    const auto it = listings.find(folder);
    if (it == listings.end()) return;
    for (const auto& item : sorted_listing(it->second)) {
        TreeRow row = row_of(item, join_explorer_path(folder, item.name, windows), depth, listings, expanded);
        const bool open = row.folder() && row.expanded;
        std::string path = open ? row.path : std::string();
        rows.push_back(std::move(row));
        if (open) walk_tree(listings, expanded, path, depth + 1, windows, rows);
    }
}

std::vector<TreeRow> compute_tree_rows(const std::string& root, const Listings& listings,
                                       const ExpandedSet& expanded, bool windows) {
    std::vector<TreeRow> rows;
    walk_tree(listings, expanded, root, 0, windows, rows);
    return rows;
}

std::vector<TreeRow> compute_search_rows(const std::string& root, const Listings& listings,
                                         const ExpandedSet& expanded, std::string_view query_lower,
                                         const std::vector<core::PathNameMatch>& matches, bool windows) {
    std::vector<TreeRow> rows;
    std::set<std::string> seen;
    if (!query_lower.empty())
        push_cached_search_rows(listings, expanded, root, query_lower, windows, rows, seen);
    for (const auto& match : matches) {
        if (!seen.insert(match.path).second) continue;
        TreeRow row{match.path, match.name, 0, match.is_dir};
        if (match.is_dir) {
            row.may_have_children = expandable(listings, match.path);
            row.expanded = expanded.contains(match.path);
        }
        const bool open = row.expanded;
        rows.push_back(std::move(row));
        if (open) walk_tree(listings, expanded, match.path, 1, windows, rows);
    }
    return rows;
}

bool RowGeometry::on_scrollbar(std::int32_t x, std::int32_t y) const {
    const std::int32_t right = list.x + list.w;
    return x >= right - kScrollbarWidth && x < right && y >= list.y + 4 && y < list.y + list.h - 4;
}

std::optional<std::size_t> hit_item(const RowGeometry& g, std::int32_t x, std::int32_t y) {
    if (!g.list.contains(x, y)) return std::nullopt;
    if (g.scrollbar_visible() && g.on_scrollbar(x, y)) return std::nullopt;
    std::int32_t row = (y + g.scroll_offset - g.list.y) / kRowHeight;
    if (g.inline_slot) {
        if (row == g.inline_slot->slot) return std::nullopt;
        if (g.inline_slot->own_slot && row > g.inline_slot->slot) --row;
    }
    if (row < 0 || static_cast<std::size_t>(row) >= g.item_count) return std::nullopt;
    return static_cast<std::size_t>(row);
}

}  // namespace quarn::app::ui::sidebar
