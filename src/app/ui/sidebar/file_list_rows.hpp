#pragma once
// The explorer's rows without a window: its path helpers, the pinned tree and the name-search rows
// built from the cached listings, and the row under a point. Paths are texts in the style of the
// session's shell: backslashes when `windows`, slashes otherwise.

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

// Read before this namespace exists (framework.hpp says why).
#include "app/ui/framework.hpp"
#include "core/records/files.hpp"
#include "ui/types.hpp"

namespace quarn::app::ui::sidebar {

inline constexpr std::int32_t kRowHeight = 28;
inline constexpr std::int32_t kIndentStep = 12;
inline constexpr std::int32_t kMinListHeight = 84;
inline constexpr std::int32_t kScrollbarWidth = 14;

// One row of the pinned tree or of the search results.
struct TreeRow {
    std::string path;
    std::string name;
    std::uint32_t depth = 0;
    std::optional<bool> is_dir;
    bool git_modified = false;
    bool git_ignored = false;
    bool may_have_children = false;
    bool expanded = false;

    bool folder() const { return is_dir.value_or(false); }
    bool operator==(const TreeRow&) const = default;
};

using Listings = std::map<std::string, std::vector<core::FileListItem>>;
using ExpandedSet = std::set<std::string>;

// Unix: "/" + name at the root, else base without trailing slashes, "/", name. Windows: the base
// trimmed with backslashes; empty gives the name, a trailing backslash is not doubled.
std::string join_explorer_path(std::string_view base, std::string_view name, bool windows);
// `name` of the folder `current` as a full path; ".." is the folder's parent.
std::string resolve_path(std::string_view current, std::string_view name, bool windows);
// The text before the normalised path's last separator; "/" when that is the first character, ""
// when there is none.
std::string parent_of_path(bool windows, std::string_view path);
// The dimmed folder shown after a search result's name; none for the root or a bare name.
std::optional<std::string> parent_hint_for_path(std::string_view path, bool windows);
// At most max(width / 7, 3) characters: a longer text keeps limit - 1 of them and "…".
std::string truncate_ellipsis(std::string_view text, std::int32_t width);
// ASCII letters lowered, every other byte kept: the name search's case folding.
std::string lower_ascii(std::string_view text);
// The text without the white space around it.
std::string trimmed_name(std::string_view text);
// A name as one row shows it: control characters and bidirectional controls written as \u{XX}, so
// a newline cannot break the row and an override cannot re-order it.
std::string display_name(std::string_view name);

// Folders first, then by name byte by byte; stable.
std::vector<core::FileListItem> sorted_listing(const std::vector<core::FileListItem>& items);

// The cached listing of `folder` as rows at `depth`, each expanded folder followed by its own rows.
void walk_tree(const Listings& listings, const ExpandedSet& expanded, const std::string& folder,
               std::uint32_t depth, bool windows, std::vector<TreeRow>& rows);
// The pinned tree below `root` (the root itself has no row).
std::vector<TreeRow> compute_tree_rows(const std::string& root, const Listings& listings,
                                       const ExpandedSet& expanded, bool windows);
// Name-search rows: the cached tree's matches of `query_lower` first (depth first, in tree order),
// then the server's matches not already shown; expanded folders are followed by their subtree.
std::vector<TreeRow> compute_search_rows(const std::string& root, const Listings& listings,
                                         const ExpandedSet& expanded, std::string_view query_lower,
                                         const std::vector<core::PathNameMatch>& matches, bool windows);

// Where an inline name input sits: its slot (a row index on screen) and whether it occupies a slot of
// its own (a new item) or covers a row (a rename).
struct InlineSlot {
    std::int32_t slot = 0;
    std::uint32_t depth = 0;
    bool own_slot = false;
};

// What the row under a point depends on.
struct RowGeometry {
    ::quarn::ui::Rect list;
    std::int32_t scroll_offset = 0;
    std::size_t item_count = 0;
    std::optional<InlineSlot> inline_slot;

    std::int32_t content_height() const { return static_cast<std::int32_t>(item_count) * kRowHeight; }
    bool scrollbar_visible() const { return content_height() > list.h; }
    std::int32_t scrollbar_reserved_width() const { return scrollbar_visible() ? kScrollbarWidth : 0; }
    std::int32_t max_scroll_offset() const { return std::max(0, content_height() - list.h); }
    bool on_scrollbar(std::int32_t x, std::int32_t y) const;
};

// The row index under a point: none outside the list, on the visible scrollbar, on an inline input's
// slot or below the last row. A new item's slot pushes the rows below it down by one.
std::optional<std::size_t> hit_item(const RowGeometry& g, std::int32_t x, std::int32_t y);

}  // namespace quarn::app::ui::sidebar
