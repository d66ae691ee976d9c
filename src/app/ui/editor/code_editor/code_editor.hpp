#pragma once
// The code editor view: one EditorBuffer with a line-number gutter, soft wrapping, search-match
// backgrounds, the caret, stream and block selections, modified-line markers, translation badges
// and a slim scrollbar. Files: code_editor.cpp (content, layout, wrapping, hit-testing, search,
// translations), code_editor_paint.cpp, code_editor_input.cpp (keys, mouse, context menu).

// The widget kit and the model are read before quarn::app::ui opens (see framework.hpp).
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/syntax/highlight_worker.hpp"
#include "app/text/editor_buffer.hpp"
#include "app/text/file_document.hpp"
#include "app/text/wrap_rows.hpp"
#include "app/ui/editor/translation_entry.hpp"
#include "app/ui/framework.hpp"
#include "app/widgets/encoding/encoding.hpp"
#include "app/widgets/menu/context_menu.hpp"
#include "app/widgets/text/text_wrap.hpp"
#include "app/widgets/translation_tip.hpp"
#include "ui/draw_context.hpp"
#include "ui/uicomponent.hpp"

namespace quarn::app::ui::editor {

namespace fw = ::quarn::ui;

// One soft-wrapped row: bytes relative to its physical line's start.
using VisualLine = text::WrapRow;

struct EditorFileState {
    std::optional<std::pair<std::size_t, std::size_t>> selection;
    std::size_t top_line = 0;
    std::size_t caret_byte = 0;
};

// Display columns (tabs expanded); they may lie beyond a line's end.
struct BlockSelection {
    std::size_t anchor_line = 0;
    std::size_t anchor_col = 0;
    std::size_t caret_line = 0;
    std::size_t caret_col = 0;
};

struct SearchMatch {
    std::size_t line = 0;
    std::size_t column = 0;  // bytes into the line
    friend bool operator==(const SearchMatch&, const SearchMatch&) = default;
};

class CodeEditor : public fw::UIComponent {
public:
    static constexpr std::size_t kDrawColumns = 512;
    static constexpr std::int32_t kTextInset = 8;
    static constexpr std::int32_t kScrollbarWidth = 14;

    CodeEditor();
    ~CodeEditor() override;

    // ---- content -----------------------------------------------------------------------------------
    void set_content(std::string path, std::vector<std::uint8_t> bytes,
                     std::vector<std::pair<std::size_t, std::size_t>> modified_line_ranges);
    // The file's bytes decoded again in its path's encoding; edits are dropped.
    void decode_again();
    void clear();
    void mark_saved_as_utf8();
    std::string text() const { return buffer_.document().text(); }
    const std::string& path() const { return path_; }
    std::span<const std::uint8_t> raw_bytes() const {
        return {reinterpret_cast<const std::uint8_t*>(raw_bytes_->data()), raw_bytes_->size()};
    }
    const std::vector<std::pair<std::size_t, std::size_t>>& modified_line_ranges() const {
        return modified_ranges_;
    }
    // Pieces of the file that did not decode in the current encoding (0: the text is exact).
    std::size_t undecoded_count() const { return undecoded_; }
    const widgets::EncodingInfo& encoding() const { return *encoding_; }
    const widgets::EncodingInfo& encoding_for_path(const std::string& path) const;
    void set_encoding_for_path(const std::string& path, const widgets::EncodingInfo& info);
    text::EditorBuffer& buffer() { return buffer_; }
    const text::EditorBuffer& buffer() const { return buffer_; }
    bool is_modified() const { return buffer_.modified; }

    // ---- appearance --------------------------------------------------------------------------------
    void set_font(std::string family);
    void set_font_size(float size);
    void set_tab_width(std::uint32_t width);
    std::uint32_t tab_width() const { return tab_width_; }
    std::int32_t line_height();

    // ---- layout and scrolling ----------------------------------------------------------------------
    fw::Rect gutter_rect() const;
    fw::Rect text_rect() const;
    std::int32_t wrap_available_width() const;
    std::size_t visible_line_capacity() const;
    std::size_t line_count() const;
    std::size_t physical_line_count() const { return buffer_.document().line_count(); }
    std::size_t max_top_line() const;
    bool is_scrollbar_visible() const { return line_count() > visible_line_capacity(); }
    std::pair<std::size_t, std::size_t> visible_range() const;
    std::size_t top_line() const { return top_line_; }
    void set_top_line(std::size_t n);
    std::size_t physical_to_visual_line(std::size_t line) const;
    std::pair<std::size_t, std::size_t> physical_range_for_visual(std::size_t first, std::size_t end) const;
    void set_scroll_offset_from_y(std::int32_t y);
    bool scrollbar_hit_test(std::int32_t x, std::int32_t y) const;
    // Wraps for the current width (twice when the scrollbar appears or goes).
    void ensure_wrapped();

    // ---- caret, hit-testing, selections ------------------------------------------------------------
    std::pair<std::size_t, std::size_t> point_to_cursor(std::int32_t x, std::int32_t y);
    std::pair<std::size_t, std::size_t> point_to_selection_cursor(std::int32_t x, std::int32_t y);
    std::size_t caret_visual_line() const;
    void ensure_cursor_visible();
    void reveal_physical_line_with_context(std::size_t line, std::size_t context);
    std::optional<std::pair<std::size_t, std::size_t>> selection_byte_range() const {
        return buffer_.selection_range();
    }
    std::optional<std::string> selected_single_line_text() const;
    bool selection_hit_test(std::int32_t x, std::int32_t y);
    void start_block_selection(std::size_t line, std::size_t col);
    void move_block_caret(std::size_t line, std::size_t col);
    bool has_block_selection() const { return block_.has_value(); }
    const std::optional<BlockSelection>& block_selection() const { return block_; }
    void clear_block_selection();
    std::string block_selection_text() const;
    std::pair<std::size_t, std::size_t> block_pos_for_point(std::int32_t x, std::int32_t y,
                                                            std::string_view reference);
    std::string block_ref_text() const;
    void set_drop_cursor(std::optional<std::pair<std::size_t, std::size_t>> at);
    void clear_drop_cursor() { set_drop_cursor(std::nullopt); }
    const std::optional<std::pair<std::size_t, std::size_t>>& drop_cursor() const { return drop_cursor_; }

    // ---- clipboard and context ---------------------------------------------------------------------
    void copy_selection_to_clipboard();
    void cut_selection_to_clipboard();
    std::optional<std::string> selection_context() const;
    // After every text change: wrap and search upkeep, caret kept visible, repaint.
    void edit_follow_up();
    void sync_modified_state();

    // ---- syntax colours ----------------------------------------------------------------------------
    // The session whose project the next file belongs to: part of the highlight worker's key.
    void set_highlight_session(::quarn::core::SessionId session) { highlight_session_ = session; }
    const std::optional<syntax::HighlightKey>& highlight_key() const { return highlight_key_; }
    // Takes this editor's results from the worker; repaints when they change the colours.
    void drain_highlight_results();
    // At every loop turn: repaints when the worker answered since the last look.
    void poll_highlight_results();
    bool parse_pending() const { return parse_pending_; }
    bool no_language() const { return no_language_; }
    // The spans of a physical line in the current result (nothing outside it).
    const std::vector<syntax::StyledSpan>* spans_for_line(std::size_t line) const;

    // ---- search and go-to --------------------------------------------------------------------------
    void set_search_text(std::string query);
    const std::string& search_text() const { return search_query_; }
    const std::vector<SearchMatch>& matches() const { return matches_; }
    std::size_t current_match() const { return current_match_; }
    void set_current_match(std::size_t index);
    // (1-based current, total); current 0 without matches.
    std::pair<std::size_t, std::size_t> match_count() const;
    void goto_search_result(std::uint32_t line_1_based, std::string query);
    void goto_line(std::uint32_t line_1_based);
    // The go-to bar's line: goto_line, with the caret at the line's start and no selection.
    void move_caret_to_line(std::uint32_t line_1_based);

    // ---- translations ------------------------------------------------------------------------------
    const std::vector<TranslationEntry>& translations() const { return translations_; }
    // Starts a translation of the selection (or shows the entry of the same lines).
    void translate_selection();
    // A translation result for this editor (kind 32): stored by request key.
    void apply_translation(const std::string& key, const std::optional<std::string>& text,
                           const std::optional<std::string>& error);
    void show_translation_tip(std::size_t index);
    void hide_translation_tip();
    void clear_translations();

    // ---- host callbacks ----------------------------------------------------------------------------
    std::function<void(std::size_t)> on_scroll;
    std::function<void(bool)> on_modified_changed;
    std::function<void(std::optional<std::string>)> on_find;
    std::function<void()> on_goto;
    std::function<void()> on_save;
    std::function<void()> on_escape;
    // (request key, text, path): the host sends it when the window has an active session.
    std::function<void(const std::string&, const std::string&, const std::string&)> on_translate;

    // ---- UIComponent -------------------------------------------------------------------------------
    fw::Size measure(const fw::Constraints& c) override { return c.clamp(c.max_w, c.max_h); }
    void arrange(const fw::Rect& rect) override;
    void paint(fw::DrawContext& ctx) override;
    void set_visible(bool v) override;
    void register_children() override;
    fw::EventResult on_key_down(const fw::KeyEvent& e) override;
    fw::EventResult on_mouse_down(const fw::MouseEvent& e) override;
    fw::EventResult on_mouse_move(const fw::MouseEvent& e) override;
    fw::EventResult on_mouse_up(const fw::MouseEvent& e) override;
    void on_mouse_leave() override;
    fw::EventResult on_mouse_wheel(const fw::WheelEvent& e) override;
    void handle_event(fw::UIEvent& event) override;

    widgets::ContextMenu& context_menu() { return *menu_; }
    widgets::TranslationTip& translation_tip() { return *tip_; }
    bool caret_visible() const { return caret_visible_; }
    void run_menu_command(const std::string& id);
    void open_context_menu(std::int32_t x, std::int32_t y);
    std::int32_t margin_hint() const { return margin_hint_; }

private:
    struct WrapCache {
        text::WrapRows rows;
        std::int32_t width = 0;
    };
    struct Mods {
        bool shift = false;
        bool ctrl = false;
        bool alt = false;
        bool cmd = false;
    };

    fw::DrawContext& measuring();
    void measure_and_wrap(std::int32_t width);
    text::LineRows wrap_physical_line(std::size_t line, std::int32_t width);
    void invalidate_line_geometry();
    // A row's text with tabs expanded and its measured geometry, cached per visual line and checked
    // against the row's source text, so that a repaint after a keystroke builds only the rows it changed.
    struct RowShape {
        std::string source;
        text::RenderedLine rendered;
        text::SharedLineGeometry geometry;
    };
    const RowShape& row_shape(std::size_t visual_line, std::string_view source);
    std::size_t column_for_x(std::string_view text, float x, bool caret_mode);
    std::pair<std::size_t, std::size_t> point_to_position(std::int32_t x, std::int32_t y, bool caret_mode);
    float display_width(std::string_view text);
    std::size_t visual_line_for_byte(std::size_t line, std::size_t byte_col) const;
    VisualLine visual_line_at(std::size_t v) const;
    void rebuild_matches(std::size_t first_line, std::size_t end_line);
    void set_up_highlighting();
    void open_bytes(std::string path, std::shared_ptr<const std::string> bytes,
                    std::vector<std::pair<std::size_t, std::size_t>> modified_line_ranges);
    void apply_incremental_edit(const std::vector<text::EditRecord>& edits);
    // The wrap rows of the lines one edit replaced, wrapped again; the rows below move by the lines it
    // added or removed.
    void splice_wrap(const text::EditRecord& edit);
    void request_highlight_window_if_needed();
    static std::uint64_t next_generation(std::uint64_t g) { return g == UINT64_MAX ? 1 : g + 1; }
    void rebuild_modified_set();
    std::optional<fw::Rect> tip_anchor_for_entry(std::size_t index, std::int32_t* anchor_x) const;
    void paint_row(fw::DrawContext& ctx, std::size_t v, std::int32_t y);

    // input (code_editor_input.cpp): a key-down goes through the chord rows of `KeyActions`.
    struct KeyPress;
    struct KeyActions;
    fw::EventResult key_down(const fw::KeyEvent& e);
    fw::EventResult handle_tab(bool outdent);
    void toggle_comments();
    void press_enter();
    bool move_vertically_wrapped(bool down, bool extend);
    void move_physical_line(bool down, bool extend);
    void indent_lines(std::size_t first, std::size_t last, bool outdent, bool keep_selection);
    void select_word_at(std::size_t line, std::size_t col);

    std::string path_;
    std::map<std::string, const widgets::EncodingInfo*> encodings_;
    const widgets::EncodingInfo* encoding_;
    // As read, for decoding again in another encoding.
    std::shared_ptr<const std::string> raw_bytes_;
    std::size_t undecoded_ = 0;
    std::vector<std::pair<std::size_t, std::size_t>> modified_ranges_;
    std::vector<bool> modified_lines_;
    text::EditorBuffer buffer_;
    std::map<std::string, EditorFileState> file_states_;

    std::string font_family_;
    float font_size_ = 12.0f;
    std::uint32_t tab_width_ = 4;
    std::int32_t line_height_ = 20;
    std::optional<std::pair<std::string, float>> line_height_for_;
    std::int32_t fallback_char_width_ = 0;
    std::optional<fw::DrawContext> measuring_;

    std::size_t top_line_ = 0;
    std::optional<std::pair<std::size_t, std::size_t>> pending_reveal_;
    std::int32_t margin_hint_ = 32;
    std::optional<WrapCache> wrap_;
    std::unordered_map<std::size_t, std::pair<std::uint64_t, std::shared_ptr<const RowShape>>> geometry_;
    std::uint64_t geometry_generation_ = 1;
    text::CharWidthMap widths_;

    struct HighlightResultLines {
        std::uint64_t generation = 0;
        std::size_t first = 0;
        std::size_t end = 0;
        std::vector<std::vector<syntax::StyledSpan>> lines;
    };
    ::quarn::core::SessionId highlight_session_;
    std::optional<syntax::HighlightKey> highlight_key_;
    std::uint64_t edit_generation_ = 1;
    std::uint64_t result_generation_ = 1;
    std::optional<syntax::WindowRequest> pending_window_;
    std::optional<HighlightResultLines> highlight_;
    bool parse_pending_ = false;
    bool no_language_ = false;
    std::uint64_t results_seen_ = 0;

    std::string search_query_;
    std::vector<SearchMatch> matches_;
    std::size_t current_match_ = 0;

    std::vector<TranslationEntry> translations_;
    std::string translations_path_;
    std::vector<std::pair<std::size_t, fw::Rect>> badge_rects_;
    std::optional<std::size_t> hovered_badge_;
    std::optional<std::pair<fw::Rect, std::int32_t>> tip_anchor_;
    std::uint64_t translation_counter_ = 0;
    std::unique_ptr<widgets::TranslationTip> tip_;
    std::unique_ptr<widgets::ContextMenu> menu_;

    std::optional<BlockSelection> block_;
    std::optional<std::pair<std::size_t, std::size_t>> drop_cursor_;
    bool caret_visible_ = false;
    bool scrollbar_drag_ = false;
    bool text_drag_ = false;
    bool block_drag_ = false;
    std::optional<std::pair<std::size_t, std::size_t>> pending_click_;
    std::optional<widgets::multi_click::Click> last_click_;
    std::uint32_t click_count_ = 0;
    std::optional<float> sticky_x_;
    float wheel_remainder_ = 0.0f;
    bool reported_modified_ = false;
};

}  // namespace quarn::app::ui::editor
