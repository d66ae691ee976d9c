#pragma once
// The diff view: one file's diff as a single scrollable column of rows with old and new line numbers,
// soft-wrapped to the view's width, change markers beside the scrollbar. On a working-tree diff whose
// rows are the whole new file, the new side takes dropped text and saves back through the host.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/ui/framework.hpp"
#include "app/ui/git/diff_view/diff_layout.hpp"
#include "app/ui/git/diff_view/diff_parser.hpp"
#include "core/records/git.hpp"
#include "ui/draw_context.hpp"
#include "ui/session_persist_state.hpp"
#include "ui/uicomponent.hpp"

namespace quarn::app::ui::git {

class GitDiffView : public ::quarn::ui::UIComponent {
public:
    using Rect = ::quarn::ui::Rect;
    static constexpr std::int32_t kHeaderHeight = diff_view::kHeaderHeight;
    static constexpr std::string_view kScrollHistoryKey = "git_diff_view.scroll_history";

    GitDiffView();

    // True for a working-tree diff (no commit, not the index). The new side is editable only when the
    // shown rows are also the whole new file.
    void set_mode(bool working_tree);
    // The repository the next diffs' paths are relative to (none: the paths are shown as they are).
    void set_repo_root(std::optional<std::string> root) { repo_root_ = std::move(root); }
    void set_diff(diff_view::ParsedSideBySideDiff parsed, std::string label);
    void set_raw_diff(std::string bytes, std::string path, std::string label);
    void clear();

    const std::vector<diff_view::SideBySideLine>& rows() const { return rows_; }
    const std::string& label() const { return label_; }
    const std::string& shown_path() const { return shown_path_; }
    diff_view::DiffLayout& layout() { return layout_; }
    const std::optional<std::pair<std::string, std::string>>& raw_diff_path_label() const {
        return raw_path_;
    }
    const std::string& raw_diff() const { return raw_bytes_; }

    bool new_side_editable() const { return editable_; }
    // Whether the row under y takes text.
    bool is_editable_row(std::int32_t y) const;
    // Inserts dropped text where the drop cursor points (or at the top of the new side).
    void insert_text_for_edit(const std::string& text);
    // The new file's bytes: every new-side line with its own ending, a final line break exactly when
    // the file had one.
    std::string new_side_text_from_rows() const;
    // Hands the new side to `save_file` under the shown path; false when there is nothing to save.
    bool request_save(bool close_after);

    void clear_analysis() {
        analyses.clear();
        analysis_status = 0;
    }
    void set_hunk_analyses(std::vector<core::HunkAnalysis> list, std::uint8_t status) {
        analyses = std::move(list);
        analysis_status = status;
        invalidate();
    }
    void set_split_icon(bool split_on) { split_icon_on = split_on; }
    Rect title_rect() const {
        const Rect f = frame();
        return Rect{f.x, f.y, std::max(f.w - 96, 0), std::min(kHeaderHeight, f.h)};
    }
    void set_font(std::string family);
    void set_font_size(std::uint16_t size);
    void set_tab_width(std::uint16_t width);

    // A selection that may be dragged out, and the drop position shown while files are dragged in.
    struct Selection {
        std::string text;
        std::string context;
        Rect rect;
    };
    bool selection_hit_test(std::int32_t x, std::int32_t y) const {
        return selection && selection->rect.contains(x, y);
    }
    void update_drop_cursor(std::int32_t x, std::int32_t y);
    void clear_drop_cursor();

    // UIComponent
    ::quarn::ui::Size measure(const ::quarn::ui::Constraints& c) override {
        return c.clamp(c.max_w, c.max_h);
    }
    void arrange(const Rect& rect) override;
    void paint(::quarn::ui::DrawContext& ctx) override;
    ::quarn::ui::EventResult on_mouse_down(const ::quarn::ui::MouseEvent& e) override;
    ::quarn::ui::EventResult on_mouse_move(const ::quarn::ui::MouseEvent& e) override;
    ::quarn::ui::EventResult on_mouse_up(const ::quarn::ui::MouseEvent& e) override;
    ::quarn::ui::EventResult on_mouse_wheel(const ::quarn::ui::WheelEvent& e) override;
    ::quarn::ui::EventResult on_key_down(const ::quarn::ui::KeyEvent& e) override;
    void save_state(::quarn::ui::SessionPersistState& state) override;
    void restore_state(const ::quarn::ui::SessionPersistState& state) override;

    std::function<void()> on_close;
    std::function<void()> on_analyse;
    std::function<void()> on_split_toggle;
    // Writes `text` to the file at `path`; false when it could not be sent.
    std::function<bool(const std::string& path, const std::string& text)> save_file;
    std::optional<std::pair<std::string, std::string>> pending_save;
    std::vector<core::HunkAnalysis> analyses;
    std::optional<Selection> selection;
    std::optional<std::pair<std::int32_t, std::int32_t>> drop_cursor;
    std::string encoding_label = "UTF-8";
    std::string font;
    std::uint16_t font_size = 12;
    std::uint16_t tab_width = 4;
    std::uint8_t analysis_status = 0;
    bool close_after_save = false;
    bool modified = false;
    bool split_icon_on = true;

    std::map<std::string, std::map<std::string, std::int32_t>> scroll_history;

private:
    void update_editable();
    void flush_scroll_to_history();
    // The byte of the row's displayed text nearest to x, with the row's visual line at y.
    std::optional<std::pair<std::size_t, std::size_t>> text_position_at(std::int32_t x, std::int32_t y);
    void renumber_new_side();
    ::quarn::ui::DrawContext& measuring();

    std::vector<diff_view::SideBySideLine> rows_;
    bool right_missing_final_newline_ = false;
    bool complete_ = false;
    bool working_tree_ = false;
    bool editable_ = false;
    std::string label_;
    std::string shown_path_;
    std::optional<std::string> repo_root_;
    std::string raw_bytes_;
    std::optional<std::pair<std::string, std::string>> raw_path_;
    diff_view::DiffLayout layout_;
    std::optional<::quarn::ui::DrawContext> measuring_;
    std::int32_t measured_line_height_for_size_ = 0;
    std::string measured_font_;
    bool thumb_drag_ = false;
};

}  // namespace quarn::app::ui::git
