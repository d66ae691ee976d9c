#pragma once
// One file's group in the find-in-files results: a header (chevron, icon, name, dimmed path, match
// badge) and one row per matching line with every match highlighted. The layout arithmetic, the
// highlighting and the path helpers are plain functions so that they can be checked without a window.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/ui/framework.hpp"
#include "app/ui/sidebar/file_list.hpp"
#include "common/text_search.hpp"

namespace quarn::app::ui::search {

using app_state::SearchConditions;

inline constexpr std::int32_t kRowHeight = 22;
// Result lines longer than this are shown cut (at a character boundary): a sidebar row shows a few
// hundred characters at most, and painting and highlighting stay bounded however long a line is.
inline constexpr std::size_t kMaxShownLineBytes = 4096;

using OpenResultFn =
    std::function<void(const std::string& path, std::uint32_t line, const std::string& query)>;
using SharedOpenResult = std::shared_ptr<OpenResultFn>;

// One file's results as the list takes them.
struct SearchFileResult {
    std::string file;
    std::string path;
    std::vector<std::pair<std::uint32_t, std::string>> matches;
};

struct HighlightSegment {
    std::string text;
    bool highlighted = false;
    friend bool operator==(const HighlightSegment&, const HighlightSegment&) = default;
};

// The expression that finds the query's matches again in a result line; none for a blank query or a
// pattern that does not compile. Caseless unless the conditions match case.
std::optional<common::Regex> highlight_regex(const SearchConditions& conditions);

// The shown text of a result line: the markers "<search>" and "</search>" removed, invalid UTF-8
// bytes replaced, cut at kMaxShownLineBytes.
std::string shown_line_text(std::string_view line);

// `text` (valid UTF-8) split at every non-overlapping match into plain and highlighted pieces; empty
// pieces are skipped. An empty match advances one character, so the split always ends. Without an
// expression, without a match, or when the match limit stops the expression: one plain piece.
std::vector<HighlightSegment> split_highlights(std::string_view text, const common::Regex* regex);

// shown_line_text, then split_highlights with the conditions' expression.
std::vector<HighlightSegment> highlight_segments(std::string_view line, const SearchConditions& conditions);

// Whether a path is absolute on the session's system: "/..." on Unix-like systems; "\\..." or a drive
// letter, ":" and a slash or backslash on Windows.
bool is_absolute_session_path(std::string_view path, bool windows);

// A result's path joined to the search's base folder with the session's separator; an absolute path,
// or any path without a base, stays as it is.
std::string resolve_full_path(std::string_view path, std::string_view base, bool windows);

// The widths the header's path is cut with.
struct PathWidths {
    std::vector<std::pair<std::size_t, std::int32_t>> prefix;  // (byte index of a char boundary, width)
    std::int32_t whole = 0;
    std::int32_t ellipsis = 0;
};

// The path shown in `space` pixels: the whole path when it fits, else "…" and the shortest tail that
// fits after it ("…" alone when none does), else nothing. Never cuts inside a character.
std::string truncate_path(std::string_view path, const PathWidths& widths, std::int32_t space);

// The match badge's width for the measured width of its digits: digits + 8, at least 16.
inline std::int32_t badge_width_for(std::int32_t digits_width) {
    const std::int32_t w = digits_width + 8;
    return digits_width < 9 ? 16 : w;
}

// Group height: the header, plus one row per match line when expanded.
inline std::int32_t group_height(bool expanded, std::size_t lines) {
    return kRowHeight + (expanded ? kRowHeight * static_cast<std::int32_t>(lines) : 0);
}

class SearchResultFile : public UIComponent {
public:
    SearchResultFile(WindowId window);
    ~SearchResultFile() override;

    // Takes a result record (keeps expanded and hover state) and marks the layout stale.
    void update(const SearchFileResult& result, const SearchConditions& conditions, SharedOpenResult open);

    const std::string& file() const { return file_; }
    const std::string& file_path() const { return path_; }
    const std::vector<std::pair<std::uint32_t, std::string>>& matches() const { return matches_; }
    std::uint64_t match_count() const { return match_count_; }
    bool expanded() const { return expanded_; }
    void set_expanded(bool expanded) { expanded_ = expanded; }
    std::int32_t content_height() const { return group_height(expanded_, matches_.size()); }
    bool header_hovered() const { return header_hovered_; }
    std::optional<std::size_t> hovered_line() const { return hovered_line_; }
    const std::optional<sidebar::FileDragInfo>& pending_drag() const { return pending_drag_; }
    std::optional<sidebar::FileDragInfo> take_pending_drag() {
        return std::exchange(pending_drag_, std::nullopt);
    }
    bool context_menu_open() const { return context_target_.has_value(); }
    widgets::ContextMenu* context_menu() { return context_menu_.get(); }

    bool hit_test_header(std::int32_t x, std::int32_t y) const;
    std::optional<std::size_t> hit_test_line_idx(std::int32_t x, std::int32_t y) const;
    // The path joined to the search folder of the window's active tab (else its session's folder).
    std::string resolve_full_path() const;
    void show_file_context_menu(std::int32_t x, std::int32_t y);
    // Runs a context-menu choice by its id, while the menu's target is set.
    void run_menu_action(std::string_view id);
    void close_context_menu();

    using MeasuredSegments = std::vector<std::pair<HighlightSegment, std::int32_t>>;
    // Layout cache: reset at paint when the content or the interface font changed. A line's segments
    // are split and measured the first time the line is painted, so that a group of many lines costs
    // only the rows in view.
    void rebuild_layout();
    const MeasuredSegments& line_segments(std::size_t line);
    std::int32_t badge_width() const { return badge_width_; }
    // The path as shown in `space` pixels (cached per width).
    const std::string& shown_path(std::int32_t space);

    // Painting of the rows that meet [clip_top, clip_bottom).
    void paint_rows(DrawContext& ctx, std::int32_t clip_top, std::int32_t clip_bottom);

    Size measure(const Constraints& c) override { return c.clamp(c.max_w, content_height()); }
    void arrange(const Rect& rect) override { set_frame(rect); }
    void paint(DrawContext& ctx) override;
    EventResult on_mouse_down(const MouseEvent& e) override;
    EventResult on_mouse_up(const MouseEvent& e) override;
    EventResult on_mouse_move(const MouseEvent& e) override;
    void on_mouse_leave() override;

private:
    std::string file_;
    std::string path_;
    std::vector<std::pair<std::uint32_t, std::string>> matches_;
    std::uint64_t match_count_ = 0;
    SearchConditions conditions_;
    SharedOpenResult on_open_result_;
    WindowId window_;

    std::unique_ptr<widgets::ContextMenu> context_menu_;
    std::optional<std::string> context_target_;

    std::string layout_font_;
    bool layout_dirty_ = true;
    std::optional<common::Regex> regex_;
    std::vector<std::optional<MeasuredSegments>> line_segments_;
    PathWidths path_widths_;
    std::pair<std::int32_t, std::string> truncated_path_{-1, {}};
    std::string shown_name_;
    std::int32_t name_width_ = 0;
    std::int32_t badge_width_ = 16;

    std::optional<std::size_t> hovered_line_;
    bool header_hovered_ = false;
    std::optional<sidebar::FileDragInfo> pending_drag_;
    std::optional<std::pair<std::int32_t, std::int32_t>> press_;
    bool expanded_ = true;
};

}  // namespace quarn::app::ui::search
