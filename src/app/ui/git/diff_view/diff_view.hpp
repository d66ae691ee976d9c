#pragma once
// The diff view: one file's diff as a single scrollable column of rows with old and new line numbers,
// soft-wrapped to the view's width, change markers beside the scrollbar. On a working-tree diff whose
// rows are the whole new file, the new side takes typed and dropped text and saves back through the
// host. A header carries the file's buttons; find and go-to bars float over the rows; Markdown and
// Mermaid files preview; selected lines can be translated and every hunk explained by the AI.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/text/text_buffer.hpp"
#include "app/ui/editor/encoding_dropdown.hpp"
#include "app/ui/editor/search_bar.hpp"
#include "app/ui/framework.hpp"
#include "app/ui/git/diff_view/diff_edit.hpp"
#include "app/ui/git/diff_view/diff_find.hpp"
#include "app/ui/git/diff_view/diff_layout.hpp"
#include "app/ui/git/diff_view/diff_pane.hpp"
#include "app/ui/git/diff_view/diff_parser.hpp"
#include "app/ui/git/diff_view/diff_selection.hpp"
#include "app/ui/git/diff_view/header.hpp"
#include "app/ui/markdown/markdown_preview.hpp"
#include "app/ui/ticking.hpp"
#include "app/widgets/dialogs/confirm_dialog.hpp"
#include "app/widgets/menu/context_menu.hpp"
#include "app/widgets/text/text_wrap.hpp"
#include "app/widgets/translation_tip.hpp"
#include "core/records/git.hpp"
#include "ui/draw_context.hpp"
#include "ui/session_persist_state.hpp"
#include "ui/uicomponent.hpp"

namespace quarn::app::ui::git {

class GitDiffView : public ::quarn::ui::UIComponent, public Ticking {
public:
    using Rect = ::quarn::ui::Rect;
    static constexpr std::int32_t kHeaderHeight = diff_view::kHeaderHeight;
    static constexpr std::string_view kScrollHistoryKey = "git_diff_view.scroll_history";

    GitDiffView();
    ~GitDiffView() override;

    // The text of a diff's bytes in an encoding, and how many of its new-side characters stand for
    // bytes that did not decode.
    struct DecodedDiff {
        std::string text;
        std::size_t undecoded = 0;
    };
    static DecodedDiff decode_diff(std::string_view bytes, const widgets::EncodingInfo& encoding);

    // True for a working-tree diff (no commit, not the index). The new side is editable only when the
    // shown rows are also the whole new file.
    void set_mode(bool working_tree);
    // The repository the next diffs' paths are relative to (none: the paths are shown as they are).
    void set_repo_root(std::optional<std::string> root) { repo_root_ = std::move(root); }
    // The session that keys the two sides' documents at the highlight worker.
    void set_highlight_session(core::SessionId session) { highlight_session_ = session; }
    // Repaints when the highlight worker has sent something since the last paint.
    void poll_highlight_results();
    // Takes what the highlight and diagram workers answered since the last turn.
    std::optional<TimePoint> tick(TimePoint) override {
        poll_highlight_results();
        preview_.poll_diagram_results();
        return std::nullopt;
    }
    const diff_view::DiffPane& left_pane() const { return left_pane_; }
    const diff_view::DiffPane& right_pane() const { return right_pane_; }
    void set_diff(diff_view::ParsedSideBySideDiff parsed, std::string label);
    void set_raw_diff(std::string bytes, std::string path, std::string label);
    // Decodes the bytes in the shown encoding, parses and shows them, and keeps them for re-decoding.
    void show_raw_diff(std::string bytes, std::string path, std::string label);
    void clear();
    // The encoding the tab remembers for its diff (none: UTF-8).
    void set_diff_encoding(const std::optional<std::string>& id);
    const widgets::EncodingInfo& diff_encoding() const { return *encoding_; }
    // Shows the kept bytes again in another encoding.
    void choose_encoding(const widgets::EncodingInfo& info);
    // The encoding last chosen for a diff path until it was saved (as UTF-8).
    std::optional<std::string> remembered_encoding(const std::string& path) const;
    void set_visible(bool visible) override;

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
    // The server's answer to a save of `path`: true when it was this view's save in flight.
    bool finish_save(const std::string& path, const std::optional<std::string>& error);
    bool modified() const { return header_.modified(); }
    // The edits of the new side, in steps (a typing run, a paste, one command over many rows); both
    // put the caret back and are false when there is nothing to take back or do again.
    bool undo();
    bool redo();
    const text::TextBuffer& history() const { return new_side_; }
    // The edits are let go: a new copy of the file replaces them (a reload the user chose).
    void discard_edits() { set_modified(false); }
    // The header's close button: asks first when there are unsaved edits.
    void request_close();
    void close_now();
    // The question the view waits on and its answer (the dialog's confirm or cancel button).
    enum class Question : std::uint8_t { None, CloseModified, SaveLossy, ReopenModified };
    Question question() const { return question_; }
    void answer(bool confirm);

    // Find, go-to and change stepping.
    void set_search_text(const std::string& text);
    std::pair<std::size_t, std::size_t> search_match_count() const;
    const std::vector<std::size_t>& match_rows() const { return matches_.rows; }
    void open_find(std::optional<std::string> initial);
    void close_find();
    void open_goto();
    void close_goto();
    void goto_line(std::uint32_t line);
    void next_match();
    void previous_match();
    void next_change();
    void previous_change();
    std::optional<std::size_t> change_cursor() const { return change_cursor_; }

    // Markdown and Mermaid files.
    bool preview_mode() const { return preview_mode_; }
    void toggle_preview();
    // The preview's text: the new side, or a Mermaid file as one diagram block.
    std::string preview_content() const;

    // The context menu at (x, y) of the window, and what choosing one of its items does.
    void open_context_menu(std::int32_t x, std::int32_t y);
    void choose_menu_item(const std::string& id);

    // Translations of selected lines.
    struct TranslationEntry {
        std::string id;
        std::optional<std::string> text;  // the translation or the error; none while pending
        std::size_t first_row = 0;
        std::size_t last_row = 0;
    };
    void translate_selection();
    const std::vector<TranslationEntry>& translations() const { return translations_; }
    void clear_translations();
    void handle_event(::quarn::ui::UIEvent& event) override;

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

    // The AI's explanation of each hunk, anchored to the hunk's first row.
    void set_hunk_analyses(std::vector<core::HunkAnalysis> list, diff_view::AnalysisState state);
    void clear_analysis();
    const std::vector<core::HunkAnalysis>& analyses() const { return analyses_; }
    const std::vector<std::size_t>& analysis_first_rows() const { return analysis_first_rows_; }
    std::optional<std::size_t> analysis_idx_for_row(std::size_t row) const;
    // The analysis the popup shows, when open.
    std::optional<std::size_t> analysis_popup() const { return analysis_popup_; }

    void set_split_icon(bool split_on) { header_.set_split_active(split_on); }
    void set_reveal_enabled(bool enabled) { header_.set_reveal_enabled(enabled); }
    Rect title_rect() const { return header_.draggable_title_rect(); }
    diff_view::DiffHeader& header() { return header_; }
    editor::SearchBar& search_bar() { return search_; }
    editor::GotoBar& goto_bar() { return goto_; }
    editor::EncodingDropdown& encoding_dropdown() { return encodings_; }
    widgets::ConfirmDialog& confirm_dialog() { return dialog_; }
    widgets::ContextMenu& context_menu() { return menu_; }
    widgets::TranslationTip& translation_tip() { return *tip_; }
    markdown::MarkdownPreview& markdown_preview() { return preview_; }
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
    void register_children() override;
    void save_state(::quarn::ui::SessionPersistState& state) override;
    void restore_state(const ::quarn::ui::SessionPersistState& state) override;

    std::function<void()> on_close;
    std::function<void()> on_analyse;
    std::function<void()> on_split_toggle;
    // Writes `text` to the file at `path`; false when it could not be sent.
    std::function<bool(const std::string& path, const std::string& text)> save_file;
    // Sends `text` for translation under the request key `key`; the answer comes as an event.
    std::function<void(const std::string& key, const std::string& text, const std::string& path)> translate;
    // The tab remembers the encoding its diff is shown in.
    std::function<void(const std::string& encoding_id)> on_encoding_chosen;
    // The new side came to hold unsaved edits, or no longer does.
    std::function<void(bool modified)> on_modified_changed;
    std::optional<std::pair<std::string, std::string>> pending_save;
    std::optional<std::pair<std::int32_t, std::int32_t>> drop_cursor;
    std::string font;
    std::uint16_t font_size = 12;
    std::uint16_t tab_width = 4;
    bool close_after_save = false;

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
    // Runs an edit of the rows, records the edits it made as one undo step of `kind` and does what
    // follows every edit.
    bool edit(const std::function<bool(std::vector<diff_view::SideBySideLine>&, diff_view::EditCursor&,
                                       diff_view::EditLog*)>& op,
              text::EditKind kind = text::EditKind::Whole);
    // Takes the last step back (or makes the last undone one again) on the rows and the text.
    bool replay(bool forward);
    void forget_dropped_steps();
    text::CaretState caret_state(const diff_view::EditCursor& cursor) const;
    void after_edit();
    ::quarn::ui::EventResult handle_editing_key(const ::quarn::ui::KeyEvent& e);
    ::quarn::ui::EventResult handle_navigation_key(const ::quarn::ui::KeyEvent& e);
    void press_in_text(const ::quarn::ui::MouseEvent& e);
    ::quarn::ui::DrawContext& measuring();

    void sync_right_pane_from_rows();
    void drain_highlight_results();
    void set_modified(bool modified);
    void send_save(bool close_after);
    void ask(Question question, std::string title, std::string message, std::string confirm,
             std::string cancel);
    void arrange_overlays();
    void refresh_counter();
    void scroll_to_match();
    void reset_search();
    void enter_preview_mode();
    void exit_preview_mode();
    void toggle_encoding_dropdown();
    // Where a translation's tip points: its first row's first visual line on screen.
    std::optional<std::pair<Rect, std::int32_t>> tip_anchor_for_entry(std::size_t index) const;
    std::optional<std::size_t> translation_entry_for_row(std::size_t row) const;
    void show_translation_tip(std::size_t index);
    void hide_translation_tip();
    void keep_tip_in_place();
    bool press_in_gutter(std::size_t row);
    void paint_analysis_popup(::quarn::ui::DrawContext& ctx);
    // The paint steps of one frame, over the pass state they share.
    struct PaintPass;
    struct LinePass;
    PaintPass begin_paint_pass(::quarn::ui::DrawContext& ctx, const Rect& f, const Rect& content);
    void request_visible_highlights(const PaintPass& pass);
    std::int32_t line_y(const PaintPass& pass, std::size_t v) const;
    void paint_gutter_column(::quarn::ui::DrawContext& ctx, const PaintPass& pass);
    void paint_line(::quarn::ui::DrawContext& ctx, const PaintPass& pass, std::size_t v);
    void paint_line_background(::quarn::ui::DrawContext& ctx, const PaintPass& pass, const LinePass& lp);
    void paint_line_numbers(::quarn::ui::DrawContext& ctx, const PaintPass& pass, const LinePass& lp);
    std::vector<std::pair<std::int32_t, std::int32_t>> selected_spans(const PaintPass& pass,
                                                                      const LinePass& lp,
                                                                      const MeasuredLine& m) const;
    void paint_match_hits(::quarn::ui::DrawContext& ctx, const PaintPass& pass, const LinePass& lp,
                          const MeasuredLine& m);
    void paint_line_text(::quarn::ui::DrawContext& ctx, const PaintPass& pass, const LinePass& lp,
                         const MeasuredLine& m);
    void paint_drop_cursor(::quarn::ui::DrawContext& ctx, const PaintPass& pass);
    void paint_scrollbar(::quarn::ui::DrawContext& ctx, const PaintPass& pass);
    void paint_bars(::quarn::ui::DrawContext& ctx);

    diff_view::DiffHeader header_;
    editor::SearchBar search_;
    editor::GotoBar goto_;
    editor::EncodingDropdown encodings_;
    widgets::ConfirmDialog dialog_;
    widgets::ContextMenu menu_;
    std::unique_ptr<widgets::TranslationTip> tip_;
    markdown::MarkdownPreview preview_;
    const widgets::EncodingInfo* encoding_;
    std::size_t undecoded_ = 0;
    std::map<std::string, std::string> encoding_choices_;
    Question question_ = Question::None;
    bool question_close_after_ = false;
    const widgets::EncodingInfo* question_encoding_ = nullptr;
    bool preview_mode_ = false;
    diff_view::DiffMatches matches_;
    std::size_t current_match_ = 0;
    std::optional<std::size_t> change_cursor_;
    std::vector<TranslationEntry> translations_;
    std::uint64_t translation_counter_ = 0;
    std::optional<std::pair<std::string, std::string>> translation_context_;
    std::vector<std::pair<std::size_t, Rect>> badge_rects_;
    std::optional<std::size_t> hovered_badge_;
    std::optional<std::pair<Rect, std::int32_t>> tip_anchor_;
    std::vector<core::HunkAnalysis> analyses_;
    std::vector<std::size_t> analysis_first_rows_;
    std::optional<std::size_t> analysis_popup_;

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
        std::optional<std::size_t> change_cursor;
    };
    std::map<std::pair<std::string, std::string>, UiState> ui_states_;

    std::vector<diff_view::SideBySideLine> rows_;
    // The new side as one text, with its undo history: it changes by the same edits as the rows.
    text::TextBuffer new_side_;
    // The rows each undo step replaced, by the step's id, and the rows they were made on (a new diff
    // of the file gives new rows). A step made on other rows is taken back on the text, and its
    // lines that match the file's old side again show as unchanged.
    struct RowHistory {
        std::uint64_t rows = 0;
        std::vector<diff_view::RowSplice> splices;
    };
    std::unordered_map<std::uint64_t, RowHistory> row_history_;
    std::uint64_t rows_serial_ = 1;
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
