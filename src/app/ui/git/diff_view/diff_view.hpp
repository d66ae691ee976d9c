#pragma once
// The diff view: one file's diff as a single scrollable column of rows with old and new line numbers,
// soft-wrapped to the view's width, change markers beside the scrollbar. On a working-tree diff whose
// rows are the whole new file, the new side takes dropped text and saves back through the host.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/ui/framework.hpp"
#include "app/ui/git/diff_view/diff_edit.hpp"
#include "app/ui/git/diff_view/diff_layout.hpp"
#include "app/ui/git/diff_view/diff_pane.hpp"
#include "app/ui/git/diff_view/diff_parser.hpp"
#include "app/ui/git/diff_view/diff_selection.hpp"
#include "app/widgets/text/text_wrap.hpp"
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
    // The session that keys the two sides' documents at the highlight worker.
    void set_highlight_session(core::SessionId session) { highlight_session_ = session; }
    // Repaints when the highlight worker has sent something since the last paint.
    void poll_highlight_results();
    const diff_view::DiffPane& left_pane() const { return left_pane_; }
    const diff_view::DiffPane& right_pane() const { return right_pane_; }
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
    // Inserts text at the drop cursor, else at the caret (replacing the selection).
    bool insert_text_for_edit(const std::string& text);
    // The new file's bytes: every new-side line with its own ending, a final line break exactly when
    // the file had one.
    std::string new_side_text_from_rows() const;
    // Hands the new side to `save_file` under the shown path; false when there is nothing to save.
    bool request_save(bool close_after);

    // Caret and selections.
    diff_view::DiffPos caret() const { return cursor_.caret; }
    const std::optional<diff_view::DiffPos>& selection_anchor() const { return cursor_.anchor; }
    bool has_selection() const { return cursor_.selection().has_value(); }
    std::optional<diff_view::SelectionRange> selection_range() const { return cursor_.selection(); }
    const std::optional<diff_view::BlockSelection>& block_selection() const { return block_; }
    void move_caret(std::size_t row, std::size_t col, bool extend);
    void move_to_doc_start(bool extend);
    void move_to_doc_end(bool extend);
    void select_all();
    void clear_selection();
    void start_block_selection(std::size_t row, std::size_t vcol);
    void move_block_caret(std::size_t row, std::size_t vcol);
    void clear_block_selection();
    std::optional<std::string> selected_text() const;
    std::optional<std::string> block_selection_text() const;
    std::optional<std::string> selected_single_line_text() const;
    // The selection with its file and new-side line numbers, for pasting into a chat.
    std::optional<std::string> selection_context() const;
    void copy_selection_to_clipboard() const;
    // Whether the point lies on a selected row.
    bool selection_hit_test(std::int32_t x, std::int32_t y) const;
    // The caret's position in the view, for a window to bring into sight.
    void ensure_caret_visible();
    // (row, column) under the point; none left of the text column or off the rows.
    std::optional<diff_view::DiffPos> point_to_pos(std::int32_t x, std::int32_t y, bool after_char);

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

    // The drop position shown while text is dragged in.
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
    void on_mouse_leave() override;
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
    // One visual line measured for hit tests and painting.
    struct MeasuredLine {
        diff_view::VisualLine line;
        std::string_view text;  // the row's whole displayed text
        std::string_view part;  // this visual line's share of it
        std::shared_ptr<const text::RenderedLine> rendered;
        text::SharedLineGeometry geometry;
        // x of a byte of the row (within this line) from the text origin.
        std::int32_t x_of(std::size_t row_byte) const;
    };

    void update_editable();
    void flush_scroll_to_history();
    std::optional<MeasuredLine> measure_line(std::size_t visual);
    std::size_t x_to_col(const MeasuredLine& line, std::int32_t x, bool after_char) const;
    std::size_t x_to_virtual_col(const MeasuredLine& line, std::int32_t x) const;
    std::size_t caret_visual_index() const;
    bool move_visual_vertical(bool down, bool extend);
    void move_vertical_by_rows(bool down, bool extend);
    std::size_t row_length(std::size_t row) const;
    void reset_goal() {
        goal_column_.reset();
        preferred_x_.reset();
    }
    // Runs an edit of the rows; on a change does what follows every edit.
    bool edit(const std::function<bool(std::vector<diff_view::SideBySideLine>&, diff_view::EditCursor&)>& op);
    void after_edit();
    ::quarn::ui::EventResult handle_editing_key(const ::quarn::ui::KeyEvent& e);
    ::quarn::ui::EventResult handle_navigation_key(const ::quarn::ui::KeyEvent& e);
    void press_in_text(const ::quarn::ui::MouseEvent& e);
    ::quarn::ui::DrawContext& measuring();

    void sync_right_pane_from_rows();
    void drain_highlight_results();

    diff_view::DiffPane left_pane_;
    diff_view::DiffPane right_pane_;
    core::SessionId highlight_session_{};
    std::uint64_t highlight_results_seen_ = 0;
    diff_view::EditCursor cursor_;
    std::optional<std::size_t> goal_column_;
    std::optional<float> preferred_x_;
    std::optional<diff_view::BlockSelection> block_;
    bool selecting_ = false;
    bool block_dragging_ = false;
    std::optional<diff_view::DiffPos> pending_press_;
    std::optional<widgets::multi_click::Click> last_click_;
    std::uint32_t click_streak_ = 0;
    // Where the user was in each (path, label) another diff replaced.
    struct UiState {
        diff_view::EditCursor cursor;
        std::optional<diff_view::BlockSelection> block;
    };
    std::map<std::pair<std::string, std::string>, UiState> ui_states_;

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
