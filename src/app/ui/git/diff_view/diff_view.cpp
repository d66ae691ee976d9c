/*
 * Shows one file's diff as a scrolling column of rows and lets the new side be edited in place
 * when the rows hold the whole working-tree file. The rows are what is drawn and saved; a text
 * buffer beside them holds the new side's joined text and the undo steps. An edit changes both,
 * then after_edit renumbers the lines, refreshes the colours and marks the view modified. Painting
 * and hit tests measure lines through the same helper, so a click lands where the text was drawn.
 * A save goes out through a callback and is settled later by finish_save.
 */
#include "app/ui/git/diff_view/diff_view.hpp"

#include <algorithm>
#include <boost/json.hpp>
#include <cmath>
#include <limits>

#include "app/app_state/tab_info.hpp"
#include "app/text/file_document.hpp"
#include "app/ui/markdown/tip_layout.hpp"
#include "app/widgets/clipboard.hpp"
#include "app/widgets/paint_util.hpp"
#include "app/widgets/theme/highlight_style.hpp"
#include "app/widgets/theme/style.hpp"

namespace quarn::app::ui::git {

namespace fw = ::quarn::ui;
namespace dv = diff_view;
using fw::Color;
using fw::EventResult;

namespace {

// Per channel x × b + (1 − x) × a, opaque.
Color blend_color(Color a, Color b, float x) {
    // With x = 0.5, channels 100 and 200 give 150. The cast drops the fraction, and the upper
    // bound keeps the value within a byte.
    auto mix = [&](std::uint8_t ca, std::uint8_t cb) {
        const float v = x * static_cast<float>(cb) + (1.0f - x) * static_cast<float>(ca);
        return static_cast<std::uint8_t>(std::min(255.0f, v));
    };
    return Color::rgba(mix(a.r(), b.r()), mix(a.g(), b.g()), mix(a.b(), b.b()), 255);
}

struct RowColors {
    Color gutter;
    Color background;
    Color text;
};

// Changed rows tint the gutter and the text column with their accent, which is also the colour of
// their text wherever no highlight span covers it.
RowColors row_colors(dv::RowKind kind, const widgets::ThemeColors& c) {
    const Color panel = c.bg_secondary;
    const Color inset = c.bg_sunken;
    if (kind == dv::RowKind::Context) return {panel, inset, c.text_secondary};
    const Color accent = kind == dv::RowKind::Added ? c.success : c.error;
    return {blend_color(panel, accent, 0.16f), blend_color(inset, accent, 0.18f), accent};
}

constexpr std::string_view kTranslateIcon =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="9" height="9" viewBox="0 0 9 9" fill="none" stroke="currentColor" stroke-width="1.1" stroke-linecap="round"><path d="M1 2h4M3 1v1M1.8 2c.4 1.6 1.4 2.8 2.7 3.4M4.2 2c-.4 1.6-1.4 2.8-2.7 3.4M5 8l1.5-4L8 8M5.5 6.8h2"/></svg>)";

fw::FontFamily family_of(const std::string& name) {
    // An empty name is passed on as no family, so just non-empty names are interned.
    if (name.empty()) return std::nullopt;
    return fw::intern_font_family(name);
}

}  // namespace

GitDiffView::GitDiffView()
    : tip_(std::make_unique<widgets::TranslationTip>(markdown::markdown_tip_layout())),
      encoding_(&widgets::encodings()[0]) {
    state().focusable = true;
    layout_.on_repaint = [this] { invalidate(); };
    // The layout is given the address of rows_, not a copy, so a new diff refills this same vector
    // and then hands it over again.
    layout_.set_rows(&rows_, false);
    search_.set_visible(false);
    goto_.set_visible(false);
    preview_.set_visible(false);
}

GitDiffView::~GitDiffView() = default;

// Editing needs both conditions: without the whole new file in the rows, saving them would drop
// the lines the diff left out. The layout gets the rows again on a change because the flag decides
// which side's text a row shows.
void GitDiffView::update_editable() {
    const bool editable = working_tree_ && complete_;
    if (editable == editable_) return;
    editable_ = editable;
    layout_.set_rows(&rows_, editable_);
}

void GitDiffView::set_mode(bool working_tree) {
    // A repeated call with the same mode returns here, so it neither clears the modified mark nor
    // drops a selection.
    if (working_tree == working_tree_) return;
    working_tree_ = working_tree;
    set_modified(false);
    cursor_.anchor.reset();
    block_.reset();
    update_editable();
    header_.set_editable(editable_);
    layout_.invalidate_wrap_layout();
    invalidate();
}

// Works in a fixed order: the outgoing scroll position and carets are stored, then the rows, the
// undo buffer and the layout are replaced, then the preview, caret and scroll are set for the new
// diff. Storing has to come before shown_path_ and label_ change, or the old state would be filed
// under the new key.
void GitDiffView::set_diff(dv::ParsedSideBySideDiff parsed, std::string label) {
    // Forgets a save that still waits for its answer; when that answer arrives, finish_save finds
    // no pending entry for it and leaves the new diff alone.
    pending_save.reset();
    close_after_save = false;
    question_ = Question::None;
    dialog_.hide();
    undecoded_ = 0;
    if (!shown_path_.empty()) {
        scroll_history[shown_path_][label_] = layout_.scroll_y();
        ui_states_[{shown_path_, label_}] = UiState{cursor_, block_, change_cursor_};
    }
    const std::string previous_path = shown_path_;
    const std::string previous_label = label_;

    std::string path = parsed.path;
    if (repo_root_ && !repo_root_->empty() && !path.empty()) {
        // Joins root and path with one slash: "/repo/" and "/src/a.c" give "/repo/src/a.c". A root
        // of nothing but slashes shrinks to an empty string, and the slash added below still makes
        // the path absolute.
        std::string root = *repo_root_;
        while (!root.empty() && root.back() == '/')
            root.pop_back();
        const std::size_t skip = path.find_first_not_of('/');
        path = root + "/" + (skip == std::string::npos ? std::string() : path.substr(skip));
    }
    shown_path_ = std::move(path);
    label_ = std::move(label);
    const std::string diff_path = parsed.path;
    // Translations belong to one pair of path and label, so a refresh of the same diff keeps them
    // and any other diff drops them.
    if (translation_context_ != std::pair{diff_path, label_}) {
        clear_translations();
        translation_context_ = std::pair{diff_path, label_};
    }
    std::string left_text = std::move(parsed.left_text);
    std::string right_text = std::move(parsed.right_text);
    rows_ = std::move(parsed.rows);
    // The same file shown again with the text the edits left keeps its history; any other text starts
    // a new one.
    if (std::string joined = dv::new_side_joined(rows_);
        shown_path_ != previous_path || label_ != previous_label || new_side_.document().text() != joined) {
        // The buffer and the row history are reset together, because the history is keyed by the
        // ids of the buffer's steps.
        new_side_.reset(joined);
        row_history_.clear();
    } else {
        // Ends the running undo step, so typing after the refresh does not flow into a step that
        // was recorded on the old rows.
        new_side_.close_run();
    }
    // Marks these rows as a new set. An undo step notes the serial its row splices were made on,
    // and replay uses the splices only while that serial is still the current one.
    ++rows_serial_;
    right_missing_final_newline_ = parsed.right_missing_final_newline;
    complete_ = parsed.new_side_complete;
    drop_cursor.reset();
    editable_ = working_tree_ && complete_;
    layout_.set_rows(&rows_, editable_);
    header_.set_file_name(shown_path_);
    header_.set_editable(editable_);
    set_modified(false);

    // Markdown and Mermaid files open in their preview the first time they are shown.
    const bool previewable = app_state::TabInfo::file_editor_preview_by_default(diff_path);
    header_.set_preview_available(previewable);
    // An open preview gets the new content, but a closed one opens only when the path changed; a
    // refresh of the same file therefore does not bring back a preview the user has left.
    if (!previewable) {
        exit_preview_mode();
    } else if (preview_mode_) {
        preview_.set_content(preview_content());
    } else if (shown_path_ != previous_path) {
        enter_preview_mode();
    }

    // The goal columns, a drag in progress and a held press all refer to positions in the old
    // rows, so they are dropped before the caret is restored.
    reset_goal();
    selecting_ = block_dragging_ = false;
    pending_press_.reset();
    cursor_ = dv::EditCursor{};
    block_.reset();
    change_cursor_.reset();
    // Empty rows skip the restore, since the clamp below subtracts 1 from their number.
    if (auto it = ui_states_.find({shown_path_, label_}); it != ui_states_.end() && !rows_.empty()) {
        // Rows are clamped to the last one; columns stay as they were.
        auto clamp = [&](std::size_t row) { return std::min(row, rows_.size() - 1); };
        cursor_ = it->second.cursor;
        cursor_.caret.row = clamp(cursor_.caret.row);
        if (cursor_.anchor) cursor_.anchor->row = clamp(cursor_.anchor->row);
        block_ = it->second.block;
        if (block_) {
            block_->anchor_row = clamp(block_->anchor_row);
            block_->caret_row = clamp(block_->caret_row);
        }
        change_cursor_ = it->second.change_cursor;
    }

    // The suffixes give the two sides of one file separate highlight keys.
    // sync_right_pane_from_rows cuts the right one off again to get the path, so the two places
    // must agree on it.
    left_pane_.set_content(syntax::HighlightKey{highlight_session_, diff_path + "#diff-left"},
                           std::move(left_text), diff_path);
    right_pane_.set_content(syntax::HighlightKey{highlight_session_, diff_path + "#diff-right"},
                            std::move(right_text), diff_path);

    std::int32_t scroll = 0;
    if (auto it = scroll_history.find(shown_path_); it != scroll_history.end()) {
        if (auto at = it->second.find(label_); at != it->second.end()) scroll = at->second;
    }
    // Comes after the layout has been given the new rows. A path and label without a remembered
    // offset start at 0.
    layout_.set_scroll_y(scroll);
    reset_search();
    invalidate();
}

void GitDiffView::set_raw_diff(std::string bytes, std::string path, std::string label) {
    raw_bytes_ = std::move(bytes);
    raw_path_ = std::make_pair(std::move(path), std::move(label));
}

void GitDiffView::clear() {
    pending_save.reset();
    close_after_save = false;
    question_ = Question::None;
    dialog_.hide();
    header_.set_file_name(std::string());
    header_.set_editable(false);
    set_modified(false);
    // The first entry of the table is the default encoding, the one finish_save also goes back to
    // once the file has been written as UTF-8.
    encoding_ = &widgets::encodings()[0];
    header_.encoding_button().set_encoding(*encoding_);
    header_.arrange(header_.frame());
    undecoded_ = 0;
    exit_preview_mode();
    header_.set_preview_available(false);
    preview_.clear();
    raw_bytes_.clear();
    raw_path_.reset();
    rows_.clear();
    new_side_.reset({});
    row_history_.clear();
    ++rows_serial_;
    complete_ = false;
    editable_ = false;
    right_missing_final_newline_ = false;
    drop_cursor.reset();
    cursor_ = dv::EditCursor{};
    block_.reset();
    reset_goal();
    selecting_ = block_dragging_ = false;
    pending_press_.reset();
    layout_.set_rows(&rows_, false);
    left_pane_.clear();
    right_pane_.clear();
    clear_translations();
    translation_context_.reset();
    change_cursor_.reset();
    reset_search();
    menu_.hide();
    // The label, the shown path and the scroll history stay, so the next diff can remember this one.
    invalidate();
}

void GitDiffView::set_font(std::string family) {
    font = std::move(family);
    layout_.set_font(font, font_size);
    // The cached context still has the old font set; dropping it makes measuring() build a new one
    // on its next call.
    measuring_.reset();
}

void GitDiffView::set_font_size(std::uint16_t size) {
    // Held to at least 1, so a size of 0 cannot reach the layout or the measuring context.
    font_size = std::max<std::uint16_t>(size, 1);
    layout_.set_font(font, font_size);
    measuring_.reset();
}

void GitDiffView::set_tab_width(std::uint16_t width) {
    // A width outside 1 to 8 moves to the nearer bound: 0 becomes 1 and 12 becomes 8.
    tab_width = std::clamp<std::uint16_t>(width, 1, 8);
    layout_.set_tab_width(tab_width);
}

// Built on first use and kept until the font or its size changes. Mouse and key handling can so
// measure text outside a paint, where no drawing context is at hand.
fw::DrawContext& GitDiffView::measuring() {
    if (!measuring_) {
        measuring_.emplace(fw::DrawContext::new_measuring());
        measuring_->set_font(family_of(font), static_cast<float>(font_size), false);
    }
    return *measuring_;
}

void GitDiffView::arrange(const Rect& rect) {
    set_frame(rect);
    layout_.set_frame(rect);
    header_.arrange(Rect{rect.x, rect.y, rect.w, std::min(kHeaderHeight, rect.h)});
    arrange_overlays();
}

// Goes from a byte of the whole row to a byte of this visual line, then to a byte of the displayed
// text, then to pixels from the text origin. Bytes outside the line fall to its nearer end: on a
// line of bytes 80 to 160, byte 10 gives the x of 80 and byte 200 that of 160.
std::int32_t GitDiffView::MeasuredLine::x_of(std::size_t row_byte) const {
    const std::size_t local = std::min(row_byte, line.end) - std::min(line.start, row_byte);
    // The index is held to the map's last entry, so a byte beyond what was rendered lands at the
    // end of the display instead of outside the vector.
    const std::size_t display = rendered->display_byte_for_original_byte[std::min(
        local, rendered->display_byte_for_original_byte.size() - 1)];
    return geometry->x_at_byte(std::min(display, rendered->display.size()));
}

// Gathers what hit tests and painting need for one visual line: the row's text, this line's part
// of it, the rendered form and its geometry. The text and the part are views into rows_, so the
// result must be used up before the rows change.
std::optional<GitDiffView::MeasuredLine> GitDiffView::measure_line(std::size_t visual) {
    const std::optional<dv::VisualLine> line = layout_.visual_line_at(visual);
    if (!line || line->row >= rows_.size()) return std::nullopt;
    MeasuredLine m;
    m.line = *line;
    m.text = dv::row_text(rows_, line->row, editable_);
    // Holds the byte range to the current text, so a range from a layout older than the text
    // cannot cut outside it. The start goes first because it is the lower bound for the end.
    m.line.start = std::min(m.line.start, m.text.size());
    m.line.end = std::clamp(m.line.end, m.line.start, m.text.size());
    m.part = m.text.substr(m.line.start, m.line.end - m.line.start);
    m.rendered = std::make_shared<const text::RenderedLine>(m.part, dv::kWrapCharLimit, tab_width);
    m.geometry = layout_.line_geometry_for(measuring(), visual, m.rendered->display);
    return m;
}

// Walks the characters from the left until one contains x. Take a character from x 10 to 20:
// without after_char, x up to 14 gives its own column and 15 or more goes on to the next; with
// after_char, each x from 10 to 19 gives the column past it.
std::size_t GitDiffView::x_to_col(const MeasuredLine& m, std::int32_t x, bool after_char) const {
    // Characters of the row before this visual line count first.
    std::size_t col = dv::char_count(m.text.substr(0, m.line.start));
    const std::int32_t local = x - dv::text_origin_x(frame());
    const std::size_t shown = m.rendered->display_byte_for_original_byte.size() - 1;
    for (std::size_t b = 0; b < m.part.size();) {
        std::size_t next = b + 1;
        while (next < m.part.size() && (static_cast<unsigned char>(m.part[next]) & 0xC0) == 0x80)
            ++next;
        // Bytes past the rendered text have no position of their own, so the walk stops at the
        // last character shown.
        if (b >= shown) break;
        const std::int32_t x0 = m.x_of(m.line.start + b);
        // Each character is at least one pixel wide here, so one without a width can still be hit.
        const std::int32_t x1 = std::max(m.x_of(m.line.start + next), x0 + 1);
        // A tab is handled this way in both modes: a press anywhere on it gives the column behind
        // it, not the nearer edge.
        if (after_char || m.part[b] == '\t') {
            // An x left of the character's own start gives the column before it, which happens for
            // a point left of the line's first character.
            if (local < x1) return local >= x0 ? col + 1 : col;
        } else if (local * 2 < x0 + x1) {
            return col;
        }
        ++col;
        b = next;
    }
    return col;
}

// Beyond the line's end the distance is counted in widths of a space: 30 pixels past the end with
// an 8-pixel space are 3.75, rounded to 4 more columns.
std::size_t GitDiffView::x_to_virtual_col(const MeasuredLine& m, std::int32_t x) const {
    const std::size_t col = x_to_col(m, x, false);
    const std::int32_t width = m.x_of(m.line.end);
    const std::int32_t local = x - dv::text_origin_x(frame());
    if (local <= width) return col;
    // measuring() may have to build its context first, so this const method casts the constness
    // away to reach the cache.
    auto& ctx = const_cast<GitDiffView*>(this)->measuring();
    // The lower bound of one pixel keeps the division below from dividing by zero.
    const float space = std::max(ctx.measure_text(" ").width, 1.0f);
    return col + static_cast<std::size_t>(std::lround(static_cast<float>(local - width) / space));
}

// Gives none for a point left of the text's inset and for a y without a visual line, so callers
// can tell a miss from column 0.
std::optional<dv::DiffPos> GitDiffView::point_to_pos(std::int32_t x, std::int32_t y, bool after_char) {
    if (x < dv::text_viewport_rect(frame()).x - dv::kTextInset) return std::nullopt;
    const std::optional<std::size_t> visual = layout_.visual_line_from_y(y);
    if (!visual) return std::nullopt;
    const std::optional<MeasuredLine> m = measure_line(*visual);
    if (!m) return std::nullopt;
    return dv::DiffPos{m->line.row, x_to_col(*m, x, after_char)};
}

std::size_t GitDiffView::row_length(std::size_t row) const {
    return dv::char_count(dv::row_text(rows_, row, editable_));
}

std::size_t GitDiffView::caret_visual_index() const {
    const std::string_view text = dv::row_text(rows_, cursor_.caret.row, editable_);
    return layout_.visual_index_for_pos(cursor_.caret.row, dv::char_to_byte_idx(text, cursor_.caret.col));
}

void GitDiffView::ensure_caret_visible() {
    if (rows_.empty()) return;
    const std::int64_t lh = layout_.line_height();
    const std::int64_t y = static_cast<std::int64_t>(caret_visual_index()) * lh;
    const std::int64_t h = dv::content_rect(frame()).h;
    if (y < layout_.scroll_y())
        layout_.set_scroll_y(y);
    else if (y + lh > layout_.scroll_y() + h)
        layout_.set_scroll_y(y + lh - h);
}

// The row is clamped before the column, whose limit depends on the row. With extend, the first
// move fixes the anchor where the caret stood, and later moves leave it there. The goal columns
// stay untouched: sideways moves reset them in the caller, while Up and Down have to keep them.
void GitDiffView::move_caret(std::size_t row, std::size_t col, bool extend) {
    if (rows_.empty()) return;
    row = std::min(row, rows_.size() - 1);
    col = std::min(col, row_length(row));
    if (extend) {
        if (!cursor_.anchor) cursor_.anchor = cursor_.caret;
    } else {
        cursor_.anchor.reset();
    }
    cursor_.caret = dv::DiffPos{row, col};
    // Ends a run of typing, so that text typed after the move becomes an undo step of its own.
    new_side_.close_run();
    ensure_caret_visible();
    invalidate();
}

// Rows without an old or a new line number are passed over. When no row has one, the caret stays
// where it is; the same holds for move_to_doc_end.
void GitDiffView::move_to_doc_start(bool extend) {
    for (std::size_t r = 0; r < rows_.size(); ++r)
        if (dv::row_has_text(rows_, r)) return move_caret(r, 0, extend);
}

void GitDiffView::move_to_doc_end(bool extend) {
    for (std::size_t r = rows_.size(); r-- > 0;)
        if (dv::row_has_text(rows_, r)) return move_caret(r, row_length(r), extend);
}

// Puts the caret at the very end but does not scroll to it, unlike move_caret, so the view stays
// on what the user was reading.
void GitDiffView::select_all() {
    if (rows_.empty()) return;
    cursor_.anchor = dv::DiffPos{0, 0};
    cursor_.caret = dv::DiffPos{rows_.size() - 1, row_length(rows_.size() - 1)};
    new_side_.close_run();
    reset_goal();
    invalidate();
}

void GitDiffView::clear_selection() {
    cursor_.anchor.reset();
    invalidate();
}

void GitDiffView::start_block_selection(std::size_t row, std::size_t vcol) {
    block_ = dv::BlockSelection{row, vcol, row, vcol};
    invalidate();
}

// Just the row is held to the rows that exist; the virtual column is taken as given, so the block
// can reach past the end of short lines.
void GitDiffView::move_block_caret(std::size_t row, std::size_t vcol) {
    if (!block_ || rows_.empty()) return;
    block_->caret_row = std::min(row, rows_.size() - 1);
    block_->caret_vcol = vcol;
    invalidate();
}

void GitDiffView::clear_block_selection() {
    if (!block_) return;
    block_.reset();
    invalidate();
}

std::optional<std::string> GitDiffView::selected_text() const {
    const std::optional<dv::SelectionRange> range = cursor_.selection();
    if (!range) return std::nullopt;
    return dv::selected_text(rows_, editable_, *range);
}

std::optional<std::string> GitDiffView::block_selection_text() const {
    if (!block_) return std::nullopt;
    return dv::block_selection_text(rows_, editable_, *block_);
}

// Serves as the first search text when the find bar opens, so a block or a selection over several
// rows gives none.
std::optional<std::string> GitDiffView::selected_single_line_text() const {
    const std::optional<dv::SelectionRange> range = cursor_.selection();
    if (block_ || !range || range->start.row != range->end.row) return std::nullopt;
    return selected_text();
}

std::optional<std::string> GitDiffView::selection_context() const {
    std::optional<std::string> text;
    std::size_t first = 0;
    std::size_t last = 0;
    // The block selection goes first when both kinds exist, the same order that copying and
    // selection_hit_test use.
    if (block_) {
        text = block_selection_text();
        first = std::min(block_->anchor_row, block_->caret_row);
        last = std::max(block_->anchor_row, block_->caret_row);
    } else if (const std::optional<dv::SelectionRange> range = cursor_.selection()) {
        text = selected_text();
        first = range->start.row;
        last = range->end.row;
    }
    if (!text) return std::nullopt;
    return dv::selection_context(rows_, first, last, *text, shown_path_, label_);
}

void GitDiffView::copy_selection_to_clipboard() const {
    std::optional<std::string> text = block_ ? block_selection_text() : selected_text();
    if (text) widgets::set_clipboard_text(*text);
}

// Looks at rows alone: a point on any row the selection touches counts as inside, whatever its x.
bool GitDiffView::selection_hit_test(std::int32_t, std::int32_t y) const {
    std::size_t first = 0;
    std::size_t last = 0;
    if (block_) {
        first = std::min(block_->anchor_row, block_->caret_row);
        last = std::max(block_->anchor_row, block_->caret_row);
    } else if (const std::optional<dv::SelectionRange> range = cursor_.selection()) {
        first = range->start.row;
        last = range->end.row;
    } else {
        return false;
    }
    const std::optional<std::size_t> row = layout_.row_from_y(y);
    return row && *row >= first && *row <= last;
}

bool GitDiffView::is_editable_row(std::int32_t y) const {
    const std::optional<std::size_t> row = layout_.row_from_y(y);
    return row && dv::is_editable_row(rows_, *row, editable_);
}

void GitDiffView::update_drop_cursor(std::int32_t x, std::int32_t y) {
    drop_cursor = std::pair{x, y};
    invalidate();
}

void GitDiffView::clear_drop_cursor() {
    if (!drop_cursor) return;
    drop_cursor.reset();
    invalidate();
}

// Translates row positions into offsets in the new side's joined text, which are the coordinates
// of the undo buffer. Without an anchor both ends are the caret.
text::CaretState GitDiffView::caret_state(const dv::EditCursor& cursor) const {
    const std::size_t head = dv::new_side_offset(rows_, cursor.caret);
    return text::CaretState{cursor.anchor ? dv::new_side_offset(rows_, *cursor.anchor) : head, head};
}

// The common path for changes by key, paste and drop. The operation changes rows and cursor and
// logs the change twice, as text edits for the undo buffer and as row splices for putting the rows
// back exactly. When it returns false, only the cursor is restored here, so an operation that
// refuses must have left the rows as they were.
bool GitDiffView::edit(
    const std::function<bool(std::vector<dv::SideBySideLine>&, dv::EditCursor&, dv::EditLog*)>& op,
    text::EditKind kind) {
    if (!editable_) return false;
    const dv::EditCursor cursor_before = cursor_;
    // Has to be taken before the operation runs, because the offsets are computed from the rows as
    // they stand.
    const text::CaretState before = caret_state(cursor_);
    dv::EditLog made;
    if (!op(rows_, cursor_, &made)) {
        cursor_ = cursor_before;
        return false;
    }
    // The splices are filed only when apply reports changes, because the last undo step has to be
    // the one this edit made or extended.
    if (!new_side_.apply(made.edits, kind, before, caret_state(cursor_)).empty()) {
        // try_emplace tells a new step from a continued one. A step continued on another set of
        // rows gets serial 0, the mark that sends replay through the step's text instead of its
        // splices.
        const auto [entry, added] = row_history_.try_emplace(new_side_.undo_steps().back().id);
        // A run that goes on keeps adding to its step; one begun on other rows cannot be put back.
        if (added)
            entry->second.rows = rows_serial_;
        else if (entry->second.rows != rows_serial_)
            entry->second.rows = 0;
        // Added in the order they were made, since replay walks them forwards for a redo and
        // backwards for an undo.
        for (dv::RowSplice& splice : made.splices)
            dv::add_splice(entry->second.splices, std::move(splice));
        forget_dropped_steps();
    }
    after_edit();
    return true;
}

// Removes row history whose step is in neither of the buffer's lists any more. With no more
// entries than steps it returns at once, so the lists are not searched after every edit.
void GitDiffView::forget_dropped_steps() {
    const std::vector<text::UndoStep>& undo = new_side_.undo_steps();
    const std::vector<text::UndoStep>& redo = new_side_.redo_steps();
    if (row_history_.size() <= undo.size() + redo.size()) return;
    std::unordered_map<std::uint64_t, RowHistory> kept;
    for (const auto* steps : {&undo, &redo})
        for (const text::UndoStep& step : *steps)
            if (auto it = row_history_.find(step.id); it != row_history_.end())
                kept.emplace(step.id, std::move(it->second));
    row_history_ = std::move(kept);
}

// Takes one step back or forward on the rows and then on the buffer. Rows recorded under the
// current serial are put back by their splices, any others through the step's text changes. The
// step is a reference into the buffer's own list, so the buffer may move only after the rows are
// done.
bool GitDiffView::replay(bool forward) {
    const std::vector<text::UndoStep>& steps = forward ? new_side_.redo_steps() : new_side_.undo_steps();
    if (!editable_ || steps.empty()) return false;
    const text::UndoStep& step = steps.back();
    const std::uint64_t id = step.id;
    bool done = false;
    if (auto it = row_history_.find(id); it != row_history_.end() && it->second.rows == rows_serial_) {
        // The rows the step replaced go back exactly, kinds and line endings too.
        const std::vector<dv::RowSplice>& splices = it->second.splices;
        // Counts the splices already applied. An undo takes them from the last to the first,
        // because each was recorded on rows that the earlier ones had already changed: of three,
        // the order is 2, 1, 0.
        std::size_t put = 0;
        for (; put < splices.size(); ++put) {
            const dv::RowSplice& splice = forward ? splices[put] : splices[splices.size() - 1 - put];
            if (!(forward ? dv::redo_splice(rows_, splice) : dv::undo_splice(rows_, splice))) break;
        }
        done = put == splices.size();
        // A splice that does not fit stops the loop above, and the ones before it are taken back
        // in reverse: after a failure at 2, first 1 and then 0. The text path below so starts from
        // the rows as they were.
        for (; !done && put-- > 0;) {
            const dv::RowSplice& splice = forward ? splices[put] : splices[splices.size() - 1 - put];
            forward ? dv::undo_splice(rows_, splice) : dv::redo_splice(rows_, splice);
        }
    }
    if (!done) {
        // Made on rows that a new diff of the file replaced: the step goes through the text, the lines it
        // gives back rejoin the old lines they match, and the rows before and after are kept for the way
        // back.
        const std::vector<dv::SideBySideLine> was = rows_;
        // A redo replays the changes in order, an undo runs them backwards with the roles swapped,
        // since later offsets count on the earlier changes. A change at 5 that put "xyz" for "ab"
        // is redone as an edit of 5 to 7 and undone as one of 5 to 8.
        if (forward) {
            for (const text::UndoChange& c : step.changes)
                dv::apply_edit_to_rows(rows_, text::Edit{c.start, c.start + c.removed.size(), c.inserted});
        } else {
            for (auto c = step.changes.rbegin(); c != step.changes.rend(); ++c)
                dv::apply_edit_to_rows(rows_,
                                       text::Edit{c->start, c->start + c->inserted.size(), c->removed});
        }
        // Limits the rejoining to the rows that the text changes touched. The difference is then
        // taken a second time, because rejoining may have changed those rows again.
        const dv::RowSplice touched = dv::splice_between(was, rows_);
        dv::rejoin_unchanged_lines(rows_, touched.at, touched.at + touched.after.size());
        dv::RowSplice splice = dv::splice_between(was, rows_);
        // History is kept in the forward sense, with the rows before the edit in the first half.
        // After an undo the comparison has them the other way round, hence the swap.
        if (!forward) std::swap(splice.before, splice.after);
        RowHistory& entry = row_history_[id];
        entry.rows = rows_serial_;
        // A single splice now stands for the whole step and carries the current serial, so the way
        // back can use the exact path.
        entry.splices.assign(1, std::move(splice));
    }
    // The list was found non-empty at the top and has not changed since, which the use of the
    // result below relies on.
    const std::optional<text::TextBuffer::Replayed> replayed = forward ? new_side_.redo() : new_side_.undo();
    block_.reset();
    // The buffer returns the caret as a text offset. It can become a row and column only now that
    // the rows hold the matching text.
    cursor_.caret = dv::new_side_pos(rows_, replayed->caret.head);
    cursor_.anchor.reset();
    after_edit();
    return true;
}

bool GitDiffView::undo() {
    return replay(false);
}

bool GitDiffView::redo() {
    return replay(true);
}

// Gives the right pane the edited text under the key it already has. Without a key no diff has
// been set, and there is nothing to refresh.
void GitDiffView::sync_right_pane_from_rows() {
    const std::optional<syntax::HighlightKey>& key = right_pane_.highlight_key();
    if (!key) return;
    std::string text = new_side_.document().text();
    const std::string path =
        key->file_name.substr(0, key->file_name.size() - std::string_view("#diff-right").size());
    right_pane_.set_content(*key, std::move(text), path);
}

// A cheap check for a timer or loop: it compares a counter and asks for a repaint at most. The
// results themselves are taken while painting, through request_visible_highlights.
void GitDiffView::poll_highlight_results() {
    if (!visible() || (!left_pane_.highlight_key() && !right_pane_.highlight_key())) return;
    if (syntax::highlight_results_sent() != highlight_results_seen_) invalidate();
}

void GitDiffView::drain_highlight_results() {
    // Noted before the results are taken: one that arrives in between raises the counter above
    // this value, so the next poll still sees it.
    highlight_results_seen_ = syntax::highlight_results_sent();
    std::vector<syntax::HighlightKey> keys;
    if (left_pane_.highlight_key()) keys.push_back(*left_pane_.highlight_key());
    if (right_pane_.highlight_key()) keys.push_back(*right_pane_.highlight_key());
    if (keys.empty()) return;
    std::vector<syntax::HighlightResult> others;
    bool took = false;
    for (syntax::HighlightResult& result : syntax::drain_highlight_results_for(keys)) {
        if (left_pane_.handle_result(result) || right_pane_.handle_result(result))
            took = true;
        else
            others.push_back(std::move(result));
    }
    // Results that neither pane accepted are handed back to the shared buffer instead of being
    // lost.
    if (!others.empty()) syntax::buffer_highlight_results(std::move(others));
    if (took) invalidate();
}

// Expects the rows and new_side_ to hold the change already, since the right pane takes its text
// from the buffer and the layout works on the rows. The old wrap layout is dropped before the
// caret is scrolled into view, so its lines are not taken for current ones.
void GitDiffView::after_edit() {
    dv::renumber_new_side(rows_);
    sync_right_pane_from_rows();
    drop_cursor.reset();
    reset_goal();
    set_modified(true);
    layout_.invalidate_wrap_layout();
    ensure_caret_visible();
    invalidate();
}

bool GitDiffView::insert_text_for_edit(const std::string& text) {
    if (!editable_ || text.empty()) return false;
    // A drop position wins over the caret, but only over a row that can be edited; anywhere else
    // the text goes to the caret as if nothing had been dropped.
    if (drop_cursor) {
        const std::optional<dv::DiffPos> at = point_to_pos(drop_cursor->first, drop_cursor->second, false);
        if (at && dv::is_editable_row(rows_, at->row, editable_)) {
            cursor_.caret = *at;
            cursor_.anchor.reset();
        }
    }
    // On a removed line there is no new-side text to insert into, so the caret moves to the start
    // of the first row that has a new line. A selection is left to the operation, which knows how
    // to replace it.
    if (!dv::is_editable_row(rows_, cursor_.caret.row, editable_) && !cursor_.selection()) {
        for (std::size_t r = 0; r < rows_.size(); ++r) {
            if (rows_[r].new_line) {
                cursor_.caret = dv::DiffPos{r, 0};
                break;
            }
        }
    }
    return edit([&](auto& rows, auto& cursor, auto* made) {
        return dv::insert_text_for_edit(rows, cursor, text, made);
    });
}

std::string GitDiffView::new_side_text_from_rows() const {
    return dv::new_side_file_text(rows_, right_missing_final_newline_);
}

// Returns true only when a save was really sent. While one is under way a second is not started,
// but a wish to close is remembered for it. An unmodified view has nothing to write and closes
// directly when asked.
bool GitDiffView::request_save(bool close_after) {
    if (!editable_ || shown_path_.empty()) return false;
    if (pending_save) {
        if (close_after) close_after_save = true;
        return false;
    }
    if (!modified()) {
        if (close_after) close_now();
        return false;
    }
    if (undecoded_ > 0) {
        // Characters that stand for unreadable bytes would be written as U+FFFD.
        question_close_after_ = close_after;
        ask(Question::SaveLossy, "Save as UTF-8",
            "Saving replaces " + std::to_string(undecoded_) + " bytes that could not be read as " +
                std::string(encoding_->short_name),
            "Save", "Cancel");
        return false;
    }
    send_save(close_after);
    // send_save leaves pending_save empty when the callback is unset or refuses, so this tells
    // whether anything went out.
    return pending_save.has_value();
}

void GitDiffView::send_save(bool close_after) {
    std::string text = new_side_text_from_rows();
    if (!save_file || !save_file(shown_path_, text)) {
        // No session to save through: nothing is sent, and a close goes ahead.
        if (close_after) close_now();
        return;
    }
    // The exact text sent is kept with its path, so that finish_save can tell whether the rows
    // were edited while the file was being written.
    pending_save = std::make_pair(shown_path_, std::move(text));
    close_after_save = close_after;
}

// An answer for a path that is not pending is turned away with false. A success counts only if the
// rows still give the text that was sent: after a letter typed in the meantime the view stays
// modified and open. The pending entry is cleared in either case, so a failed save can be asked
// for again.
bool GitDiffView::finish_save(const std::string& path, const std::optional<std::string>& error) {
    if (!pending_save || pending_save->first != path) return false;
    const bool ok = !error && pending_save->second == new_side_text_from_rows();
    const bool close = close_after_save;
    pending_save.reset();
    close_after_save = false;
    if (ok) {
        set_modified(false);
        // Typing after the save starts a new undo step, so an undo can stop at the saved state.
        new_side_.close_run();
        // The file is UTF-8 now.
        if (raw_path_) encoding_choices_.erase(raw_path_->first);
        encoding_ = &widgets::encodings()[0];
        undecoded_ = 0;
        header_.encoding_button().set_encoding(*encoding_);
        header_.arrange(header_.frame());
        if (close) close_now();
    }
    invalidate();
    return true;
}

void GitDiffView::flush_scroll_to_history() {
    if (!shown_path_.empty()) scroll_history[shown_path_][label_] = layout_.scroll_y();
}

// Offers the press to one area after another: the preview, the bars and header buttons, the rest
// of the header, the scrollbar, the gutter and last the text. The order matters because the bars
// lie over the text and must get the press before it does.
EventResult GitDiffView::on_mouse_down(const fw::MouseEvent& e) {
    if (!visible() || !enabled()) return EventResult::Bubble;
    hide_translation_tip();
    const Rect f = frame();
    const bool in_header = e.y < f.y + kHeaderHeight;
    if (preview_mode_ && !in_header && preview_.frame().contains(e.x, e.y))
        return UIComponent::on_mouse_down(e);
    if (!preview_mode_) request_focus();
    pending_press_.reset();
    // The bars and the header's buttons take their own presses.
    if (UIComponent::on_mouse_down(e) == EventResult::Consume) return EventResult::Consume;
    if (in_header) {
        // A press in the header breaks a run of clicks, so the next press in the text does not
        // count as the second of a double click.
        click_streak_ = 0;
        last_click_.reset();
        if (analysis_popup_) {
            analysis_popup_.reset();
            invalidate();
        }
        return EventResult::Consume;
    }
    if (layout_.is_scrollbar_visible() && layout_.scrollbar_hit_test(e.x, e.y)) {
        widgets::set_pointer_shape(widgets::CursorKind::Arrow);
        // The press starts a drag and also moves the thumb to the pointer at once, without waiting
        // for a mouse move.
        thumb_drag_ = true;
        set_dragged(true);
        layout_.set_scroll_offset_from_y(e.y);
        flush_scroll_to_history();
        invalidate();
        return EventResult::Consume;
    }
    if (e.x < f.x + dv::kGutterWidth) {
        const std::optional<std::size_t> row = layout_.row_from_y(e.y);
        // A press the gutter has no use for closes an open analysis popup. Either way it stops
        // here and does not move the caret.
        if (!(row && press_in_gutter(*row)) && analysis_popup_) {
            analysis_popup_.reset();
            invalidate();
        }
        return EventResult::Consume;
    }
    if (analysis_popup_) {
        analysis_popup_.reset();
        invalidate();
    }
    if (e.button == fw::MouseButton::right()) {
        open_context_menu(e.x, e.y);
        return EventResult::Consume;
    }
    if (e.button == fw::MouseButton::left()) press_in_text(e);
    return EventResult::Consume;
}

// The click streak picks the action: 1 places the caret, 2 selects a word, 3 the row and anything
// above the whole diff. Shift or Option takes the press out of the counting with a streak of 0 and
// extends the selection or works on a block.
void GitDiffView::press_in_text(const fw::MouseEvent& e) {
    namespace mc = widgets::multi_click;
    const auto now = mc::Clock::now();
    if (e.shift || e.alt) {
        click_streak_ = 0;
        last_click_.reset();
    } else {
        click_streak_ = mc::next_click_streak(last_click_, click_streak_, now, e.x, e.y);
        last_click_ = mc::Click{now, e.x, e.y};
    }
    // With Shift or from the second click on, the column lies past the character under the
    // pointer, so that character is part of the selection.
    const std::optional<dv::DiffPos> pos = point_to_pos(e.x, e.y, e.shift || click_streak_ >= 2);
    if (!pos || !dv::row_has_text(rows_, pos->row)) return;
    reset_goal();
    if (e.alt) {
        const std::optional<std::size_t> visual = layout_.visual_line_from_y(e.y);
        const std::optional<MeasuredLine> m = visual ? measure_line(*visual) : std::nullopt;
        const std::size_t vcol = m ? x_to_virtual_col(*m, e.x) : pos->col;
        if (!block_) {
            // A new block begins at the caret with Shift and at the press without it. A block that
            // exists already keeps its anchor, and just its other corner moves.
            const dv::DiffPos at = e.shift ? cursor_.caret : *pos;
            start_block_selection(at.row, at.col);
        }
        move_block_caret(pos->row, vcol);
        cursor_.caret = *pos;
        cursor_.anchor.reset();
        block_dragging_ = true;
        set_dragged(true);
        invalidate();
        return;
    }
    clear_block_selection();
    switch (click_streak_) {
        case 0:
        case 1:
            if (e.shift) {
                if (!cursor_.anchor) cursor_.anchor = cursor_.caret;
                cursor_.caret = *pos;
            } else if (selection_hit_test(e.x, e.y)) {
                // A press on a selected row does not drop the selection yet. The position waits
                // here, and on_mouse_up moves the caret to it.
                pending_press_ = *pos;
            } else {
                // Both ends start at the same place, which counts as no selection until the
                // pointer moves to another column.
                cursor_.caret = *pos;
                cursor_.anchor = *pos;
                selecting_ = true;
                set_dragged(true);
            }
            break;
        case 2: {
            const std::int32_t origin = dv::text_origin_x(frame());
            // A double click behind the end of the text, or on an empty line, just places the
            // caret; word_at would otherwise pick the last word of the line.
            if (layout_.visual_lines() && e.x >= origin + 1) {
                const std::optional<std::size_t> visual = layout_.visual_line_from_y(e.y);
                const std::optional<MeasuredLine> m = visual ? measure_line(*visual) : std::nullopt;
                if (!m || m->part.empty() || e.x - origin > m->x_of(m->line.end) + 1) {
                    cursor_.caret = *pos;
                    cursor_.anchor.reset();
                    break;
                }
            }
            const std::string_view text = dv::row_text(rows_, pos->row, editable_);
            // After-char mode puts the column past the character under the pointer.
            const auto [start, end] = dv::word_at(text, pos->col > 0 ? pos->col - 1 : 0);
            cursor_.anchor = dv::DiffPos{pos->row, start};
            cursor_.caret = dv::DiffPos{pos->row, end};
            break;
        }
        case 3:
            cursor_.anchor = dv::DiffPos{pos->row, 0};
            cursor_.caret = dv::DiffPos{pos->row, row_length(pos->row)};
            break;
        default:
            select_all();
            break;
    }
    invalidate();
}

// Without a drag this is hover: the child components first, then the translation badges, then the
// pointer's shape. During a drag it moves the thumb, or the caret with the selection's free end,
// and scrolls to keep that end in view.
EventResult GitDiffView::on_mouse_move(const fw::MouseEvent& e) {
    if (!visible() || !enabled()) return EventResult::Bubble;
    if (!thumb_drag_ && !selecting_ && !block_dragging_) {
        // Hover of the header's buttons, the bars and the preview.
        const EventResult r = UIComponent::on_mouse_move(e);
        if (preview_mode_ || e.y < frame().y + kHeaderHeight ||
            (search_.visible() && search_.panel_rect().contains(e.x, e.y)) ||
            (goto_.visible() && goto_.panel_rect().contains(e.x, e.y)))
            return r;
        // A translation's badge shows its tip.
        std::optional<std::size_t> badge;
        for (const auto& [index, rect] : badge_rects_)
            if (rect.contains(e.x, e.y)) badge = index;
        // The tip is asked for when the pointer enters another badge, so moving about within one
        // badge does not ask again.
        if (badge != hovered_badge_) {
            hovered_badge_ = badge;
            if (badge) show_translation_tip(*badge);
        }
    }
    if (thumb_drag_) {
        layout_.set_scroll_offset_from_y(e.y);
        flush_scroll_to_history();
        invalidate();
        return EventResult::Consume;
    }
    const Rect content = dv::content_rect(frame());
    const bool over_text = e.y >= content.y && e.x >= frame().x + dv::kGutterWidth &&
                           !(layout_.is_scrollbar_visible() && layout_.scrollbar_hit_test(e.x, e.y));
    widgets::set_pointer_shape(over_text ? widgets::CursorKind::Text : widgets::CursorKind::Arrow);
    if (!selecting_ && !block_dragging_) return EventResult::Bubble;
    // The row under the pointer; above the rows the first, below them the last.
    std::size_t visual = 0;
    if (rows_.empty()) return EventResult::Consume;
    if (e.y >= content.bottom()) {
        visual = layout_.visual_line_count() - 1;
    } else if (e.y >= content.y) {
        visual = std::min(layout_.visual_line_from_y(e.y).value_or(0), layout_.visual_line_count() - 1);
    }
    const std::optional<MeasuredLine> m = measure_line(visual);
    if (!m) return EventResult::Consume;
    // Holding Shift and Option during a drag turns the stream selection into a block. The block
    // starts at the pointer's present place, not at the old anchor.
    if (selecting_ && e.shift && e.alt) {
        selecting_ = false;
        block_dragging_ = true;
        const std::size_t vcol = x_to_virtual_col(*m, e.x);
        start_block_selection(m->line.row, vcol);
        cursor_.anchor.reset();
    }
    if (block_dragging_) {
        move_block_caret(m->line.row, x_to_virtual_col(*m, e.x));
        cursor_.caret = dv::DiffPos{m->line.row, x_to_col(*m, e.x, true)};
    } else {
        // Left of the text the column is 0, the start of the whole row, even when the pointer is
        // on a wrapped continuation of it.
        const std::size_t col = e.x < dv::text_origin_x(frame()) ? 0 : x_to_col(*m, e.x, true);
        cursor_.caret = dv::DiffPos{m->line.row, col};
    }
    ensure_caret_visible();
    invalidate();
    return EventResult::Consume;
}

// The child components see the release only when no drag or held press belongs to the view itself,
// so the end of a drag over a button does not act on the button.
EventResult GitDiffView::on_mouse_up(const fw::MouseEvent& e) {
    if (!visible()) return EventResult::Bubble;
    if (!thumb_drag_ && !selecting_ && !block_dragging_ && !pending_press_ &&
        UIComponent::on_mouse_up(e) == EventResult::Consume)
        return EventResult::Consume;
    thumb_drag_ = false;
    if (block_dragging_) {
        block_dragging_ = false;
        // A block whose corners coincide comes from a press without movement and is dropped; one
        // that spans several rows without width is kept.
        if (block_ && (block_->anchor_vcol == block_->caret_vcol && block_->anchor_row == block_->caret_row))
            clear_block_selection();
    }
    // The press on a selected row was held back until now; the release places the caret there and
    // drops the selection.
    if (pending_press_) {
        cursor_.caret = *pending_press_;
        cursor_.anchor.reset();
        pending_press_.reset();
    }
    if (selecting_) {
        selecting_ = false;
        // A click without a drag leaves the anchor on the caret. It is removed, so that it is not
        // taken for the fixed end of a later selection.
        if (!cursor_.selection()) cursor_.anchor.reset();
    }
    set_dragged(false);
    invalidate();
    return EventResult::Consume;
}

void GitDiffView::on_mouse_leave() {
    if (!dragged()) selecting_ = false;
    hovered_badge_.reset();
    widgets::set_pointer_shape(widgets::CursorKind::Arrow);
    UIComponent::on_mouse_leave();
}

EventResult GitDiffView::on_mouse_wheel(const fw::WheelEvent& e) {
    if (!visible()) return EventResult::Bubble;
    if (preview_mode_) return preview_.on_mouse_wheel(e);
    // With nothing to scroll, the wheel is passed on to the parent.
    if (!layout_.is_scrollbar_visible()) return EventResult::Bubble;
    const float line = static_cast<float>(layout_.line_height());
    // A notch of a line wheel moves three lines.
    const std::int32_t pixels = e.precise_y == 0.0f ? e.wheel_pixels(3.0f * line) : e.wheel_pixels(line);
    layout_.scroll_by(pixels);
    flush_scroll_to_history();
    invalidate();
    return EventResult::Consume;
}

namespace {

using fw::Key;

// The platform's function-key characters some keyboards send as text.
std::optional<Key> function_key_char(const fw::KeyEvent& e) {
    if (e.key.key != Key::Char && e.key.key != Key::TextInput) return std::nullopt;
    if (e.text == "\xef\x9c\x80") return Key::Up;     // U+F700
    if (e.text == "\xef\x9c\x81") return Key::Down;   // U+F701
    if (e.text == "\xef\x9c\x82") return Key::Left;   // U+F702
    if (e.text == "\xef\x9c\x83") return Key::Right;  // U+F703
    if (e.text == "\xef\x9c\xa9") return Key::Home;   // U+F729
    if (e.text == "\xef\x9c\xab") return Key::End;    // U+F72B
    return std::nullopt;
}

// Takes the letter in either case: for 's' the second comparison is with 'S'. The argument must be
// a lower-case letter, and the modifiers are left to the caller.
bool is_letter(const fw::KeyEvent& e, char c) {
    return e.key.key == Key::Char && (e.key.payload == static_cast<std::uint32_t>(c) ||
                                      e.key.payload == static_cast<std::uint32_t>(c - 'a' + 'A'));
}

}  // namespace

// Moves the caret by wrapped lines while keeping its x in pixels. It returns false when there is
// no finished layout or a line cannot be measured, and the caller then moves by whole rows.
bool GitDiffView::move_visual_vertical(bool down, bool extend) {
    if (!layout_.visual_lines()) return false;
    const std::size_t current = caret_visual_index();
    const std::optional<MeasuredLine> here = measure_line(current);
    if (!here) return false;
    // Taken at the first of a run of vertical moves and kept for the rest, so passing over a short
    // line does not pull the caret to the left for good.
    if (!preferred_x_) {
        const std::string_view text = dv::row_text(rows_, cursor_.caret.row, editable_);
        preferred_x_ = static_cast<float>(here->x_of(dv::char_to_byte_idx(text, cursor_.caret.col)));
    }
    const std::size_t total = layout_.visual_line_count();
    std::optional<std::size_t> target;
    if (down) {
        for (std::size_t v = current + 1; v < total && !target; ++v) {
            const std::optional<dv::VisualLine> l = layout_.visual_line_at(v);
            if (l && dv::row_has_text(rows_, l->row)) target = v;
        }
    } else {
        for (std::size_t v = current; v-- > 0 && !target;) {
            const std::optional<dv::VisualLine> l = layout_.visual_line_at(v);
            if (l && dv::row_has_text(rows_, l->row)) target = v;
        }
    }
    if (!target) {
        // No further line in that direction has text, so the caret goes to the very start or end
        // of the diff and the goal is given up.
        down ? move_to_doc_end(extend) : move_to_doc_start(extend);
        reset_goal();
        return true;
    }
    const std::optional<MeasuredLine> there = measure_line(*target);
    if (!there) return false;
    const auto x = static_cast<std::int32_t>(std::lround(*preferred_x_)) + dv::text_origin_x(frame());
    std::size_t col = x_to_col(*there, x, false);
    // A column at a wrap border belongs to two visual lines. Going up can so resolve to the place
    // where the caret already is; one column less puts it on the upper line.
    if (!down && there->line.row == cursor_.caret.row && col == cursor_.caret.col && col > 0) --col;
    const float keep = *preferred_x_;
    move_caret(there->line.row, col, extend);
    preferred_x_ = keep;
    return true;
}

// Stands in for the visual move while no layout is ready. The goal is a column: from column 20
// over a row of 5 characters to one of 30, the caret stands at 20, 5 and 20 again.
void GitDiffView::move_vertical_by_rows(bool down, bool extend) {
    if (!goal_column_) goal_column_ = cursor_.caret.col;
    const std::size_t goal = *goal_column_;
    std::optional<std::size_t> target;
    if (down) {
        for (std::size_t r = cursor_.caret.row + 1; r < rows_.size() && !target; ++r)
            if (dv::row_has_text(rows_, r)) target = r;
    } else {
        for (std::size_t r = cursor_.caret.row; r-- > 0 && !target;)
            if (dv::row_has_text(rows_, r)) target = r;
    }
    if (target) move_caret(*target, goal, extend);
    goal_column_ = goal;
}

// Enter, Backspace and Delete are consumed even when they change nothing, for example at the start
// of the text. A Shift-Tab that changes nothing bubbles, while a plain Tab is consumed in every
// case.
EventResult GitDiffView::handle_editing_key(const fw::KeyEvent& e) {
    const bool shift = e.modifiers.shift();
    switch (e.key.key) {
        case Key::Enter:
        case Key::NumpadEnter:
            edit([&](auto& rows, auto& cursor, auto* made) {
                return dv::enter_for_edit(rows, cursor, shown_path_, tab_width, made);
            });
            return EventResult::Consume;
        case Key::Tab:
            if (edit([&](auto& rows, auto& cursor, auto* made) {
                    return dv::tab_for_edit(rows, cursor, shift, made);
                }) ||
                !shift)
                return EventResult::Consume;
            return EventResult::Bubble;
        case Key::Backspace:
            // The kind tells the undo buffer that this is a deletion, as Typing does below for
            // typed text; runs of small edits can then share one step.
            edit([](auto& rows, auto& cursor,
                    auto* made) { return dv::delete_backward_for_edit(rows, cursor, made); },
                 text::EditKind::Deleting);
            return EventResult::Consume;
        case Key::Delete:
            edit([](auto& rows, auto& cursor,
                    auto* made) { return dv::delete_forward_for_edit(rows, cursor, made); },
                 text::EditKind::Deleting);
            return EventResult::Consume;
        default:
            break;
    }
    if (!e.text.empty() && dv::is_typable_text(e.text)) {
        edit([&](auto& rows, auto& cursor,
                 auto* made) { return dv::insert_text_for_edit(rows, cursor, e.text, made); },
             text::EditKind::Typing);
        return EventResult::Consume;
    }
    return EventResult::Bubble;
}

// Tries the cases from the most to the least specific: the block caret, giving up a block,
// collapsing a selection, then the moves by modifier. Each relies on the ones before having
// returned, so a move further down can count on there being no block.
EventResult GitDiffView::handle_navigation_key(const fw::KeyEvent& e) {
    const bool shift = e.modifiers.shift();
    const bool ctrl = e.modifiers.ctrl();
    const bool alt = e.modifiers.alt();
    const bool command = e.modifiers.meta();
    // Arrows that arrive as text characters are mapped to keys here, so the rest of the function
    // deals with one form of them.
    const Key key = function_key_char(e).value_or(e.key.key);
    const bool arrow = key == Key::Left || key == Key::Right || key == Key::Up || key == Key::Down ||
                       key == Key::Home || key == Key::End;

    // Shift+Option: the block caret.
    if (shift && alt && arrow) {
        if (!block_) start_block_selection(cursor_.caret.row, cursor_.caret.col);
        dv::BlockSelection b = *block_;
        switch (key) {
            case Key::Left:
                // Left and Up stop at 0, because the unsigned values would wrap below it.
                b.caret_vcol = b.caret_vcol > 0 ? b.caret_vcol - 1 : 0;
                break;
            case Key::Right:
                ++b.caret_vcol;
                break;
            case Key::Up:
                b.caret_row = b.caret_row > 0 ? b.caret_row - 1 : 0;
                break;
            case Key::Down:
                ++b.caret_row;
                break;
            case Key::Home:
                b.caret_vcol = 0;
                break;
            default:
                b.caret_vcol = row_length(std::min(b.caret_row, rows_.size() - 1));
                break;
        }
        move_block_caret(b.caret_row, b.caret_vcol);
        cursor_.anchor.reset();
        // The stream caret follows the block's free corner but is held to the row's text.
        // move_block_caret has clamped the row by now, so its result is read back and not the
        // local copy.
        cursor_.caret =
            dv::DiffPos{block_->caret_row, std::min(block_->caret_vcol, row_length(block_->caret_row))};
        ensure_caret_visible();
        return EventResult::Consume;
    }
    if (block_) {
        // A modifier pressed by itself keeps the block; without this, releasing and pressing Shift
        // and Option again would lose the block before it could be extended.
        if (e.key.is_modifier()) return EventResult::Consume;
        clear_block_selection();
    }
    if (!arrow) return EventResult::Bubble;

    if (!shift) {
        // An arrow without Shift only collapses a selection and moves no further. For (2,3) to
        // (4,1), Left, Up and Home go to (2,3), the other three keys to (4,1).
        if (const std::optional<dv::SelectionRange> sel = cursor_.selection()) {
            const bool to_start = key == Key::Left || key == Key::Up || key == Key::Home;
            cursor_.caret = to_start ? sel->start : sel->end;
            cursor_.anchor.reset();
            reset_goal();
            ensure_caret_visible();
            invalidate();
            return EventResult::Consume;
        }
    }
    const dv::DiffPos at = cursor_.caret;
    const std::string_view text = dv::row_text(rows_, at.row, editable_);
    if (ctrl && shift) {
        switch (key) {
            case Key::Left:
                move_caret(at.row, dv::token_backward(text, at.col), true);
                break;
            case Key::Right:
                move_caret(at.row, dv::token_forward(text, at.col), true);
                break;
            case Key::Up:
                move_to_doc_start(true);
                break;
            case Key::Down:
                move_to_doc_end(true);
                break;
            default:
                return EventResult::Bubble;
        }
        reset_goal();
        return EventResult::Consume;
    }
    // Control wins over Command here, so with both held the plain moves apply and not the Command
    // ones below.
    if (!command || ctrl) {
        switch (key) {
            case Key::Home:
                move_caret(at.row, 0, shift);
                reset_goal();
                break;
            case Key::End:
                move_caret(at.row, row_length(at.row), shift);
                reset_goal();
                break;
            case Key::Left:
                if (alt) {
                    move_caret(at.row, dv::token_backward(text, at.col), shift);
                } else if (at.col > 0) {
                    move_caret(at.row, at.col - 1, shift);
                } else {
                    // At the start of a row, Left goes on to the end of the nearest earlier row
                    // that has a line. If there is none, the caret stays.
                    for (std::size_t r = at.row; r-- > 0;) {
                        if (dv::row_has_text(rows_, r)) {
                            move_caret(r, row_length(r), shift);
                            break;
                        }
                    }
                }
                reset_goal();
                break;
            case Key::Right:
                if (alt) {
                    move_caret(at.row, dv::token_forward(text, at.col), shift);
                } else if (at.col < dv::char_count(text)) {
                    move_caret(at.row, at.col + 1, shift);
                } else {
                    for (std::size_t r = at.row + 1; r < rows_.size(); ++r) {
                        if (dv::row_has_text(rows_, r)) {
                            move_caret(r, 0, shift);
                            break;
                        }
                    }
                }
                reset_goal();
                break;
            case Key::Up:
            case Key::Down:
                // Visual lines are tried first, whole rows second. This case leaves without
                // reset_goal, since the goal has to live through a run of Up and Down presses.
                if (!move_visual_vertical(key == Key::Down, shift))
                    move_vertical_by_rows(key == Key::Down, shift);
                break;
            default:
                return EventResult::Bubble;
        }
        return EventResult::Consume;
    }
    // Command without Control: to the line's text, or to the first and last lines with text.
    auto first_text_col = [&](std::size_t r) {
        return dv::leading_space_tab_count(dv::row_text(rows_, r, editable_));
    };
    // A row is blank when its leading spaces and tabs are all the characters it has; such rows are
    // passed over by Command with Up or Down.
    auto has_non_blank = [&](std::size_t r) {
        const std::string_view t = dv::row_text(rows_, r, editable_);
        return dv::row_has_text(rows_, r) && dv::leading_space_tab_count(t) < dv::char_count(t);
    };
    switch (key) {
        case Key::Left:
            move_caret(at.row, first_text_col(at.row), shift);
            break;
        case Key::Right:
            move_caret(at.row, dv::trimmed_line_char_count(text), shift);
            break;
        case Key::Up: {
            std::size_t r = 0;
            while (r < rows_.size() && !has_non_blank(r))
                ++r;
            // When every row is blank, the plain start of the diff is used, and in the Down case
            // below its plain end.
            r < rows_.size() ? move_caret(r, first_text_col(r), shift) : move_to_doc_start(shift);
            break;
        }
        case Key::Down: {
            std::size_t r = rows_.size();
            while (r > 0 && !has_non_blank(r - 1))
                --r;
            r > 0
                ? move_caret(r - 1, dv::trimmed_line_char_count(dv::row_text(rows_, r - 1, editable_)), shift)
                : move_to_doc_end(shift);
            break;
        }
        default:
            return EventResult::Bubble;
    }
    reset_goal();
    return EventResult::Consume;
}

// The order decides who gets a key: Escape closes a translation's tip, saving works in the preview
// too, and an open preview takes everything else. After that come the shortcuts, the editing keys
// and last the navigation keys.
EventResult GitDiffView::on_key_down(const fw::KeyEvent& e) {
    if (!visible()) return EventResult::Bubble;
    const fw::Modifiers m = e.modifiers;
    // Command is Super; its letter shortcuts also answer to Control without Shift or Option.
    const bool plain_ctrl = m.ctrl() && !m.shift() && !m.alt();
    const bool command = (m.meta() && !m.shift() && !m.alt()) || plain_ctrl;
    if (e.key.key == Key::Escape && tip_->showing_key()) {
        hide_translation_tip();
        return EventResult::Consume;
    }
    if (command && is_letter(e, 's')) {
        request_save(false);
        return EventResult::Consume;
    }
    if (preview_mode_) return preview_.on_key_down(e);
    // Undo: Command-Z; redo: Command-Y, and Command-Shift-Z or Control-Shift-Z.
    if (editable_ && command && is_letter(e, 'z')) {
        undo();
        return EventResult::Consume;
    }
    // Tested apart from the other shortcuts because command excludes Shift, which the second form
    // of redo needs.
    if (editable_ && !m.alt() &&
        ((command && is_letter(e, 'y')) || ((m.ctrl() || m.meta()) && m.shift() && is_letter(e, 'z')))) {
        redo();
        return EventResult::Consume;
    }
    if (command) {
        if (is_letter(e, 'f')) {
            open_find(selected_single_line_text());
            return EventResult::Consume;
        }
        if (is_letter(e, 'g')) {
            open_goto();
            return EventResult::Consume;
        }
        if (e.key.key == Key::NumpadDivide || (e.key.key == Key::Char && e.key.payload == '/')) {
            if (!editable_) return EventResult::Bubble;
            edit([&](auto& rows, auto& cursor, auto* made) {
                return dv::toggle_comments_for_edit(rows, cursor, shown_path_, made);
            });
            return EventResult::Consume;
        }
        if (is_letter(e, 'a')) {
            select_all();
            return EventResult::Consume;
        }
        if (is_letter(e, 'c')) {
            if (!block_ && !has_selection()) return EventResult::Bubble;
            copy_selection_to_clipboard();
            return EventResult::Consume;
        }
        if (editable_ && is_letter(e, 'v')) {
            if (const std::optional<std::string> text = widgets::clipboard_text(); text && !text->empty())
                edit([&](auto& rows, auto& cursor, auto* made) {
                    return dv::insert_text_for_edit(rows, cursor, *text, made);
                });
            return EventResult::Consume;
        }
        if (editable_ && is_letter(e, 'x')) {
            if (!has_selection()) return EventResult::Consume;
            // Copying comes first, since the deletion removes the rows' text that it reads.
            copy_selection_to_clipboard();
            edit([](auto& rows, auto& cursor, auto* made) {
                return dv::delete_selection_for_edit(rows, cursor, made);
            });
            return EventResult::Consume;
        }
    }
    // Keys edit the text only without Control, Command and Option and without a block. Arrow keys
    // that arrive as text are kept out as well, or their characters would be typed into the file.
    if (editable_ && !m.ctrl() && !m.meta() && !m.alt() && !block_ && !function_key_char(e)) {
        if (handle_editing_key(e) == EventResult::Consume) return EventResult::Consume;
    }
    return handle_navigation_key(e);
}

// Stores the scroll offsets as an object of paths, each an object of labels with their offsets,
// the same shape that restore_state reads.
void GitDiffView::save_state(fw::SessionPersistState& state) {
    boost::json::object history;
    for (const auto& [path, labels] : scroll_history) {
        boost::json::object inner;
        for (const auto& [label, offset] : labels)
            inner[label] = offset;
        history[path] = std::move(inner);
    }
    state.set(std::string(kScrollHistoryKey), std::move(history));
}

// A missing value or one that is not an object leaves the present history alone. Otherwise unfit
// entries are skipped one by one, and the member is replaced as a whole once all have been read.
void GitDiffView::restore_state(const fw::SessionPersistState& state) {
    const boost::json::value* value = state.get(kScrollHistoryKey);
    if (!value || !value->is_object()) return;
    std::map<std::string, std::map<std::string, std::int32_t>> history;
    for (const auto& [path, labels] : value->get_object()) {
        if (!labels.is_object()) continue;
        auto& out = history[std::string(path)];
        for (const auto& [label, offset] : labels.get_object()) {
            // Integers only, truncated to 32 bits; floating-point offsets are skipped.
            if (offset.is_int64())
                out[std::string(label)] = static_cast<std::int32_t>(offset.get_int64());
            else if (offset.is_uint64())
                out[std::string(label)] = static_cast<std::int32_t>(offset.get_uint64());
        }
    }
    scroll_history = std::move(history);
}

// What every paint step of one frame shares: the geometry, the painted lines and the styles.
struct GitDiffView::PaintPass {
    Rect f;
    const widgets::ThemeColors& c;
    Rect content;
    std::int32_t lh;
    std::size_t total;
    std::size_t first;  // the visual lines in view, [first, last)
    std::size_t last;
    fw::TextMetrics metrics;
    std::int32_t origin;
    Rect column;
    Rect viewport;
    std::optional<dv::SelectionRange> sel;
    std::size_t caret_visual;
    float space_width;
    // Set once the analysis is complete; changed rows that have an entry in it then get an accent
    // tint in the gutter.
    bool mark_analysed = false;
    std::size_t painted_end = 0;  // past the last visual line that exists
};

// One visual line of a paint pass.
struct GitDiffView::LinePass {
    std::size_t v;
    dv::VisualLine line;
    // Refers into rows_, so a line pass holds only as long as the rows stay unchanged.
    const dv::SideBySideLine& row;
    RowColors colours;
    std::int32_t y;
    std::int32_t band;  // the height its fills cover: one pixel more on the last painted line
    std::int32_t baseline;
};

// Every early return has to pop the clips pushed so far and call finish_paint, and a new exit must
// do the same. Within the content clip come the gutter, the lines, the drop cursor, the scrollbar
// and the popup. The find and go-to bars are painted after that clip is gone, so they lie on top.
void GitDiffView::paint(fw::DrawContext& ctx) {
    const Rect f = frame();
    if (!visible() || f.is_empty()) {
        widgets::finish_paint(*this);
        return;
    }
    const fw::FontFamily family = family_of(font);
    const auto size = static_cast<float>(font_size);
    ctx.set_font(family, size, false);
    // The line height follows the font and is measured with the context at hand, so it is updated
    // by the first paint after a change and not in the setters.
    if (measured_line_height_for_size_ != font_size || measured_font_ != font) {
        layout_.set_line_height(dv::line_height_for(ctx));
        measured_line_height_for_size_ = font_size;
        measured_font_ = font;
    }
    ctx.push_clip(f);
    ctx.fill_rect(f, widgets::colors().bg_sunken);

    header_.paint(ctx);

    const Rect content = dv::content_rect(f);
    if (content.h <= 0) {
        ctx.pop_clip();
        widgets::finish_paint(*this);
        return;
    }
    if (preview_mode_) {
        preview_.paint(ctx);
        hide_translation_tip();
        paint_bars(ctx);
        ctx.pop_clip();
        widgets::finish_paint(*this);
        return;
    }
    ctx.push_clip(content);
    PaintPass pass = begin_paint_pass(ctx, f, content);
    request_visible_highlights(pass);
    // Collected anew while the lines are painted; on_mouse_move tests the pointer against the
    // badges of the last painted frame.
    badge_rects_.clear();
    pass.mark_analysed = header_.ai_button().analysis_state() == dv::AnalysisState::Complete;
    // Counts the lines in view that the layout can really give. The gutter's fill and the extra
    // pixel of the last line both end there.
    pass.painted_end = pass.first;
    while (pass.painted_end < pass.last && layout_.visual_line_at(pass.painted_end))
        ++pass.painted_end;
    paint_gutter_column(ctx, pass);
    for (std::size_t v = pass.first; v < pass.last; ++v)
        paint_line(ctx, pass, v);
    paint_drop_cursor(ctx, pass);
    if (layout_.is_scrollbar_visible()) paint_scrollbar(ctx, pass);
    paint_analysis_popup(ctx);
    ctx.pop_clip();
    paint_bars(ctx);
    ctx.pop_clip();
    keep_tip_in_place();
    widgets::finish_paint(*this);
}

void GitDiffView::paint_bars(fw::DrawContext& ctx) {
    if (search_.visible()) search_.paint(ctx);
    if (goto_.visible()) goto_.paint(ctx);
}

GitDiffView::PaintPass GitDiffView::begin_paint_pass(fw::DrawContext& ctx, const Rect& f,
                                                     const Rect& content) {
    layout_.visual_lines();  // takes a finished layout, or asks for one
    const std::int32_t lh = layout_.line_height();
    const std::size_t total = layout_.visual_line_count();
    // With a scroll of 50, 20-pixel lines and a height of 200, first is 2 and last at most 2 + 10
    // + 2 = 14. The two extra lines cover those cut off at the top and bottom edges.
    const std::size_t first = static_cast<std::size_t>(std::max(layout_.scroll_y(), 0) / lh);
    const std::size_t last =
        std::min<std::size_t>(total, first + static_cast<std::size_t>(content.h / lh) + 2);

    // The header has been painted since the font was last set, so it is set again before anything
    // is measured.
    ctx.set_font(family_of(font), static_cast<float>(font_size), false);
    const fw::TextMetrics metrics = ctx.measure_text("Mg");
    const std::int32_t origin = dv::text_origin_x(f);
    const Rect column = dv::column_layout(f);
    const Rect viewport = dv::text_viewport_rect(f);
    std::optional<dv::SelectionRange> sel = cursor_.selection();
    const std::size_t caret_visual = caret_visual_index();
    const float space_width = std::max(ctx.measure_text(" ").width, 1.0f);
    return PaintPass{
        f,      widgets::colors(), content,        lh,           total,      first, last, metrics, origin,
        column, viewport,          std::move(sel), caret_visual, space_width};
}

// Colours: results for the two sides, then the windows around the visible rows.
void GitDiffView::request_visible_highlights(const PaintPass& pass) {
    drain_highlight_results();
    std::optional<std::pair<std::size_t, std::size_t>> left_lines;
    std::optional<std::pair<std::size_t, std::size_t>> right_lines;
    // Grows a half-open range to take in an index: 7 and then 5 give {7, 8} and then {5, 8}. The
    // two sides need a range each because a row has its own index in each side's line list.
    auto widen = [](auto& range, std::size_t index) {
        range = range ? std::pair{std::min(range->first, index), std::max(range->second, index + 1)}
                      : std::pair{index, index + 1};
    };
    for (std::size_t v = pass.first; v < pass.last; ++v) {
        const std::optional<dv::VisualLine> line = layout_.visual_line_at(v);
        if (!line || line->row >= rows_.size()) continue;
        if (rows_[line->row].left_index) widen(left_lines, *rows_[line->row].left_index);
        if (rows_[line->row].right_index) widen(right_lines, *rows_[line->row].right_index);
    }
    // A side without any line in view has no range and asks for nothing.
    if (left_lines) left_pane_.ensure_highlight_cache(left_lines->first, left_lines->second);
    if (right_lines) right_pane_.ensure_highlight_cache(right_lines->first, right_lines->second);
}

// Multiplies in 64 bits, since line number times height can be large in a long file, and narrows
// only the difference to the scroll position.
std::int32_t GitDiffView::line_y(const PaintPass& pass, std::size_t v) const {
    return static_cast<std::int32_t>(pass.content.y + static_cast<std::int64_t>(v) * pass.lh -
                                     layout_.scroll_y());
}

// The gutter and its edge span the painted lines in one fill each, and a context line's text column
// is the view's own background: only changed lines fill behind themselves, so a scrolled frame
// covers the column once. Each line's band reaches one pixel into the next, which paints over it.
void GitDiffView::paint_gutter_column(fw::DrawContext& ctx, const PaintPass& pass) {
    if (pass.painted_end <= pass.first) return;
    const std::int32_t top = line_y(pass, pass.first),
                       bottom = line_y(pass, pass.painted_end - 1) + pass.lh + 1;
    ctx.fill_rect(Rect{pass.f.x, top, dv::kGutterWidth - 1, bottom - top}, pass.c.bg_secondary);
    ctx.fill_rect(Rect{pass.f.x + dv::kGutterWidth - 1, top, 1, bottom - top}, pass.c.border_subtle);
}

// Paints from the bottom up: background, numbers, search hits, selection, text. Selected text is
// then drawn once more in white, clipped to each span, so a glyph cut by the selection's edge
// changes colour exactly there.
void GitDiffView::paint_line(fw::DrawContext& ctx, const PaintPass& pass, std::size_t v) {
    const std::optional<dv::VisualLine> line = layout_.visual_line_at(v);
    if (!line || line->row >= rows_.size()) return;
    const dv::SideBySideLine& row = rows_[line->row];
    const std::int32_t y = line_y(pass, v);
    const std::int32_t lh = pass.lh;
    // Centres the text in the line: with a line of 24, a text height of 16 and a descent of 4, the
    // baseline lies 4 + 12 = 16 pixels below y.
    const LinePass lp{v,
                      *line,
                      row,
                      row_colors(row.kind, pass.c),
                      y,
                      v + 1 < pass.painted_end ? lh : lh + 1,
                      y + (lh - static_cast<std::int32_t>(pass.metrics.height)) / 2 +
                          static_cast<std::int32_t>(pass.metrics.height - pass.metrics.descent)};
    paint_line_background(ctx, pass, lp);
    // A wrapped row shows its numbers beside its first visual line alone.
    if (line->start == 0) paint_line_numbers(ctx, pass, lp);

    const std::optional<MeasuredLine> m = measure_line(v);
    if (!m) return;
    ctx.push_clip(pass.viewport);
    const std::vector<std::pair<std::int32_t, std::int32_t>> selected = selected_spans(pass, lp, *m);
    paint_match_hits(ctx, pass, lp, *m);
    for (const auto& [x0, x1] : selected)
        ctx.fill_rect(Rect{pass.origin + x0, y, x1 - x0, lp.band}, pass.c.accent);
    paint_line_text(ctx, pass, lp, *m);
    ctx.set_text_color(Color::rgba(255, 255, 255));
    for (const auto& [x0, x1] : selected) {
        ctx.push_clip(Rect{pass.origin + x0, y, x1 - x0, lh});
        ctx.draw_text(m->rendered->display, pass.origin, lp.baseline);
        ctx.pop_clip();
    }
    // The caret shows with focus and without either kind of selection. Comparing the visual line
    // as well keeps it from being drawn twice where a column lies on a wrap border.
    if (focused() && !pass.sel && !block_ && line->row == cursor_.caret.row && v == pass.caret_visual) {
        const std::size_t byte = dv::char_to_byte_idx(m->text, cursor_.caret.col);
        ctx.fill_rect(Rect{pass.origin + m->x_of(byte), y + 2, 2, lh - 4}, pass.c.accent);
    }
    ctx.pop_clip();
}

void GitDiffView::paint_line_background(fw::DrawContext& ctx, const PaintPass& pass, const LinePass& lp) {
    if (lp.row.kind == dv::RowKind::Context) return;
    const Rect& f = pass.f;
    ctx.fill_rect(Rect{f.x, lp.y, dv::kGutterWidth - 1, lp.band}, lp.colours.gutter);
    if (pass.mark_analysed && analysis_idx_for_row(lp.line.row)) {
        // Analysed changes: a tint behind the numbers and a strip at the gutter's edge.
        ctx.fill_rect(Rect{f.x, lp.y, dv::kGutterWidth - 1, lp.band},
                      blend_color(pass.c.bg_secondary, pass.c.accent, 0.18f));
        ctx.fill_rect(Rect{f.x, lp.y, 2, lp.band}, pass.c.accent);
    }
    ctx.fill_rect(Rect{pass.column.x, lp.y, pass.column.w, lp.band}, lp.colours.background);
}

void GitDiffView::paint_line_numbers(fw::DrawContext& ctx, const PaintPass& pass, const LinePass& lp) {
    const Rect& f = pass.f;
    ctx.set_text_color(pass.c.text_muted);
    // Aligns a number to its right edge; the width is rounded up, so the digits do not run past
    // that edge.
    auto number = [&](std::optional<std::uint32_t> n, std::int32_t right) {
        if (!n) return;
        const std::string s = std::to_string(*n);
        const auto w = static_cast<std::int32_t>(std::ceil(ctx.measure_text(s).width));
        ctx.draw_text(s, right - w, lp.baseline);
    };
    number(lp.row.old_line, f.x + 40);
    if (const std::optional<std::size_t> entry = translation_entry_for_row(lp.line.row)) {
        // The badge of a translation stands where the new line number would.
        const Rect badge{f.x + 74, lp.y + (pass.lh - 14) / 2, 14, 14};
        ctx.fill_rounded_rect(badge, widgets::metrics().box_radius, pass.c.accent);
        ctx.draw_svg_tint(kTranslateIcon, Rect{f.x + 76, badge.y + 2, 9, 9}, pass.c.text_on_accent);
        badge_rects_.emplace_back(*entry, badge);
    } else {
        number(lp.row.new_line, f.x + 88);
    }
}

// Selected byte ranges of a visual line, as x spans from the text origin: the selection's share of
// it, then the block selection's.
std::vector<std::pair<std::int32_t, std::int32_t>> GitDiffView::selected_spans(const PaintPass& pass,
                                                                               const LinePass& lp,
                                                                               const MeasuredLine& m) const {
    std::vector<std::pair<std::int32_t, std::int32_t>> selected;
    const std::size_t row = lp.line.row;
    if (const auto& sel = pass.sel; sel && row >= sel->start.row && row <= sel->end.row) {
        const std::size_t from = row == sel->start.row ? dv::char_to_byte_idx(m.text, sel->start.col) : 0;
        const std::size_t to =
            row == sel->end.row ? dv::char_to_byte_idx(m.text, sel->end.col) : m.text.size();
        // Cuts the selection to this visual line: bytes 10 to 90 of a row leave 80 to 90 on a line
        // that holds 80 to 160.
        const std::size_t a = std::max(from, m.line.start);
        const std::size_t b = std::min(to, m.line.end);
        // An empty row between the first and last selected ones has no characters to mark, so the
        // whole width is filled to show that its line break is included.
        if (m.part.empty() && row > sel->start.row && row < sel->end.row) {
            selected.emplace_back(0, pass.viewport.w);
        } else if (a < b || (a == b && b == m.line.end && to > m.line.end)) {
            // At least one pixel wide. This also makes the mark visible when the selection begins
            // exactly at this line's end and goes on past it.
            const std::int32_t x0 = m.x_of(a);
            selected.emplace_back(x0, std::max(m.x_of(b), x0 + 1));
        }
    }
    if (block_) {
        const std::size_t r0 = std::min(block_->anchor_row, block_->caret_row);
        const std::size_t r1 = std::max(block_->anchor_row, block_->caret_row);
        const std::size_t c0 = std::min(block_->anchor_vcol, block_->caret_vcol);
        const std::size_t c1 = std::max(block_->anchor_vcol, block_->caret_vcol);
        if (row >= r0 && row <= r1 && c1 > c0) {
            const std::size_t len = dv::char_count(m.part);
            const std::int32_t end_x = m.x_of(m.line.end);
            // Within the text a column takes the x of its character; past the end it goes on in
            // widths of a space, so 3 columns beyond it with an 8-pixel space add 24 pixels.
            auto vx = [&](std::size_t vcol) {
                if (vcol <= len) return m.x_of(m.line.start + dv::char_to_byte_idx(m.part, vcol));
                return end_x + static_cast<std::int32_t>(static_cast<float>(vcol - len) * pass.space_width);
            };
            selected.emplace_back(vx(c0), std::max(vx(c1), vx(c0) + 1));
        }
    }
    return selected;
}

// The hits are byte ranges of the whole row. Each is cut to this visual line, so a hit across a
// wrap is painted in part on both lines.
void GitDiffView::paint_match_hits(fw::DrawContext& ctx, const PaintPass& pass, const LinePass& lp,
                                   const MeasuredLine& m) {
    const auto hits = matches_.ranges.find(lp.line.row);
    if (hits == matches_.ranges.end()) return;
    const Color hit = blend_color(lp.colours.background, pass.c.accent, 0.3f);
    for (const auto& [b0, b1] : hits->second) {
        const std::size_t a = std::max(b0, m.line.start);
        const std::size_t b = std::min(b1, m.line.end);
        if (a >= b) continue;
        const std::int32_t x0 = m.x_of(a);
        ctx.fill_rect(Rect{pass.origin + x0, lp.y, std::max(m.x_of(b) - x0, 1), lp.band}, hit);
    }
}

// The line once, piece by piece: each styled span of the side the row shows in its style's colour,
// the text between spans in the row's colour.
void GitDiffView::paint_line_text(fw::DrawContext& ctx, const PaintPass& pass, const LinePass& lp,
                                  const MeasuredLine& m) {
    const dv::SideBySideLine& row = lp.row;
    // Must choose the side as row_text does for the displayed text, or the spans would be laid
    // over the text of the other side.
    const bool new_side = row.kind == dv::RowKind::Added || (editable_ && row.new_line);
    const dv::DiffPane& pane = new_side ? right_pane_ : left_pane_;
    const std::optional<std::size_t> index = new_side ? row.right_index : row.left_index;
    const auto* spans = index ? pane.spans_for_line(*index) : nullptr;
    if (!spans || spans->empty()) {
        ctx.set_text_color(lp.colours.text);
        ctx.draw_text(m.rendered->display, pass.origin, lp.baseline);
        return;
    }
    std::optional<Color> current;
    // Takes row bytes and finds the matching stretch of displayed text, which can be longer where
    // a tab stands. The colour is set only when it differs from the last piece's.
    auto piece = [&](std::size_t b0, std::size_t b1, Color colour) {
        const auto [d0, d1] =
            m.rendered->display_byte_range_for_original_range(b0 - m.line.start, b1 - m.line.start);
        if (d0 >= d1) return;
        if (current != colour) ctx.set_text_color(colour);
        current = colour;
        ctx.draw_text(std::string_view(m.rendered->display).substr(d0, d1 - d0), pass.origin + m.x_of(b0),
                      lp.baseline);
    };
    std::size_t at = m.line.start;
    for (const syntax::StyledSpan& span : *spans) {
        // Raising the start to the end of the last piece keeps overlapping spans from drawing a
        // byte twice: with at = 10, a span from 6 to 14 gives 10 to 14.
        const std::size_t s0 = std::clamp<std::size_t>(span.start, at, m.line.end);
        const std::size_t s1 = std::clamp<std::size_t>(span.end, s0, m.line.end);
        if (s0 >= s1) continue;
        piece(at, s0, lp.colours.text);
        piece(s0, s1, widgets::highlight_style_color(span.style, pass.c));
        at = s1;
    }
    // Draws what is left after the last span; for a line that a span covers to its end this is
    // empty, and piece returns without drawing.
    piece(at, m.line.end, lp.colours.text);
}

// Where dropped text would go.
void GitDiffView::paint_drop_cursor(fw::DrawContext& ctx, const PaintPass& pass) {
    if (!drop_cursor || !editable_) return;
    // Worked out again from the pointer's place at each paint, so the mark stays under the pointer
    // when the rows scroll beneath it.
    const auto at = point_to_pos(drop_cursor->first, drop_cursor->second, false);
    if (!at) return;
    const std::string_view text = dv::row_text(rows_, at->row, editable_);
    const std::size_t byte = dv::char_to_byte_idx(text, at->col);
    const std::size_t v = layout_.visual_index_for_pos(at->row, byte);
    if (const std::optional<MeasuredLine> m = measure_line(v))
        ctx.fill_rect(Rect{pass.origin + m->x_of(byte), line_y(pass, v), 2, pass.lh}, pass.c.accent);
}

// Scrollbar: track, runs of removed and added rows, thumb.
void GitDiffView::paint_scrollbar(fw::DrawContext& ctx, const PaintPass& pass) {
    const Rect& f = pass.f;
    const widgets::ThemeColors& c = pass.c;
    const std::int32_t lh = pass.lh;
    const std::int64_t area = pass.content.h;
    // The track leaves 4 pixels free at each end. The lower bounds of 1 here and on the total
    // height keep the divisions below from dividing by zero.
    const std::int64_t track_h = std::max<std::int64_t>(area - 8, 1);
    const std::int64_t total_h = std::max<std::int64_t>(layout_.content_height(), 1);
    const std::int32_t track_y = pass.content.y + 4;
    ctx.fill_rounded_rect(Rect{f.right() - 7, track_y, 3, static_cast<std::int32_t>(track_h)},
                          widgets::metrics().thumb_radius, c.hover);
    for (std::size_t r = 0; r < rows_.size();) {
        const dv::RowKind kind = rows_[r].kind;
        std::size_t end = r + 1;
        while (end < rows_.size() && rows_[end].kind == kind)
            ++end;
        if (kind != dv::RowKind::Context) {
            const std::int64_t v0 = static_cast<std::int64_t>(layout_.visual_index_for_row(r));
            const std::int64_t v1 = end < rows_.size()
                                        ? static_cast<std::int64_t>(layout_.visual_index_for_row(end))
                                        : static_cast<std::int64_t>(pass.total);
            const std::int64_t top = v0 * lh * track_h / total_h;
            const std::int64_t bottom = v1 * lh * track_h / total_h;
            ctx.fill_rect(Rect{f.right() - 11, track_y + static_cast<std::int32_t>(top), 7,
                               static_cast<std::int32_t>(std::max<std::int64_t>(bottom - top, 1))},
                          kind == dv::RowKind::Added ? c.success : c.error);
        }
        r = end;
    }
    // The thumb takes the visible share of the track: a height of 400 with a track of 392 and a
    // content of 4000 gives 39 pixels. Below 18 it would be hard to grab, so it stops there.
    const std::int64_t thumb = std::max<std::int64_t>(area * track_h / total_h, 18);
    const std::int64_t max_scroll = std::max<std::int64_t>(layout_.max_scroll_offset(), 1);
    // Spreads the scroll position over the room the thumb leaves, so at the largest offset the
    // thumb's lower end meets the end of the track.
    const std::int64_t thumb_y = std::max<std::int64_t>(track_h - thumb, 0) * layout_.scroll_y() / max_scroll;
    ctx.fill_rounded_rect(Rect{f.right() - 7, track_y + static_cast<std::int32_t>(thumb_y), 3,
                               static_cast<std::int32_t>(thumb)},
                          widgets::metrics().thumb_radius, c.text_muted);
}

}  // namespace quarn::app::ui::git
