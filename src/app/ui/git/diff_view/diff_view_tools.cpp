// The diff view's tools around its rows: the header's buttons and the text encoding, the questions
// before closing and before a lossy save, find, go-to and change stepping, the Markdown preview, the
// context menu, translations of selected lines and the AI's hunk analyses.

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "app/app_state/model_event.hpp"
#include "app/app_state/tab_info.hpp"
#include "app/i18n/i18n.hpp"
#include "app/platform/desktop.hpp"
#include "app/ui/git/diff_view/diff_view.hpp"
#include "app/widgets/clipboard.hpp"
#include "app/widgets/paint_util.hpp"
#include "app/widgets/text/text_wrap.hpp"
#include "app/widgets/theme/style.hpp"
#include "ui/focus_manager.hpp"
#include "ui/platform/window.hpp"
#include "ui/utf8.hpp"

namespace quarn::app::ui::git {

namespace fw = ::quarn::ui;
namespace dv = diff_view;
using fw::EventResult;

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Counts marks without overlap by resuming after the three bytes of the last one: "a" followed by
// two marks is found at bytes 1 and 4, and gives 2.
std::size_t count_replacements(std::string_view text) {
    std::size_t n = 0;
    for (std::size_t at = text.find(kReplacement); at != std::string_view::npos;
         at = text.find(kReplacement, at + kReplacement.size()))
        ++n;
    return n;
}

// Exclusive end of a hunk range, saturating at the largest line number.
std::uint64_t range_end(std::uint32_t start, std::uint32_t count) {
    // The sum is made in 64 bits, so start + count can't wrap before it is capped. Start 10 with
    // count 3 gives 13, the first line after the range.
    return std::min<std::uint64_t>(std::uint64_t{start} + count, std::numeric_limits<std::uint32_t>::max());
}

bool in_range(std::optional<std::uint32_t> line, std::uint32_t start, std::uint32_t count) {
    return line && *line >= start && *line < range_end(start, count);
}

// Either side is enough: a row with only an old number can match through the old range, a row with
// only a new number through the new range.
bool row_in_analysis(const dv::SideBySideLine& row, const core::HunkAnalysis& a) {
    return in_range(row.old_line, a.old_start, a.old_count) ||
           in_range(row.new_line, a.new_start, a.new_count);
}

}  // namespace

// ---- encoding ----------------------------------------------------------------------------------------

GitDiffView::DecodedDiff GitDiffView::decode_diff(std::string_view bytes,
                                                  const widgets::EncodingInfo& encoding) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    widgets::EncodingKind::Decoded decoded = encoding.kind.decode_counted({data, bytes.size()});
    return DecodedDiff{std::move(decoded.text), decoded.invalid};
}

// Decodes with the current encoding_, so a caller that wants another encoding must set it first.
// The order matters: path is read by the parser before it is moved, and label is used by set_diff
// before it is moved into set_raw_diff.
void GitDiffView::show_raw_diff(std::string bytes, std::string path, std::string label) {
    const DecodedDiff decoded = decode_diff(bytes, *encoding_);
    dv::ParsedSideBySideDiff parsed = dv::parse_side_by_side_diff(decoded.text, path);
    // Only what the new side shows as U+FFFD would be lost by a save.
    std::size_t lost = 0;
    // When decoding met no invalid bytes, a U+FFFD in the text was really in the file and is not
    // counted. The count is taken here because parsed is moved away just below. Rows without a new
    // line number are skipped: their text is not part of the new side.
    if (decoded.undecoded > 0) {
        for (const dv::SideBySideLine& row : parsed.rows)
            if (row.new_line) lost += count_replacements(row.right_text);
    }
    set_diff(std::move(parsed), label);
    undecoded_ = lost;
    set_raw_diff(std::move(bytes), std::move(path), std::move(label));
}

// A missing id, or one that encoding_by_id does not find, falls back to the first entry of the
// encodings table, so encoding_ points at an entry afterwards. It is a pointer into that table,
// not a copy. This only switches the setting and the button; the shown rows are decoded again by
// show_raw_diff.
void GitDiffView::set_diff_encoding(const std::optional<std::string>& id) {
    const widgets::EncodingInfo* info = id ? widgets::encoding_by_id(*id) : nullptr;
    encoding_ = info ? info : &widgets::encodings()[0];
    header_.encoding_button().set_encoding(*encoding_);
    // The button now carries another encoding, so the header is laid out again inside its
    // unchanged frame.
    header_.arrange(header_.frame());
    invalidate();
}

std::optional<std::string> GitDiffView::remembered_encoding(const std::string& path) const {
    const auto it = encoding_choices_.find(path);
    return it == encoding_choices_.end() ? std::nullopt : std::optional(it->second);
}

void GitDiffView::toggle_encoding_dropdown() {
    if (encodings_.is_open()) {
        encodings_.hide();
        return;
    }
    encodings_.set_selected(*encoding_);
    const Rect b = header_.encoding_rect();
    // The list opens 4 below the button: a button at y 10 with height 24 puts it at y 38.
    encodings_.show(state().window_id, b.x, b.y + b.h + 4);
}

// The header holds the flag. Setting the value it already has returns early, so
// on_modified_changed hears of real changes and not of repeated calls.
void GitDiffView::set_modified(bool modified) {
    if (header_.modified() == modified) return;
    header_.set_modified(modified);
    if (on_modified_changed) on_modified_changed(modified);
}

// Runs in one pass when there are no unsaved edits. Otherwise it stores the wanted encoding, asks,
// and returns with nothing changed; answer() calls it again after a yes. Choosing the encoding
// already in use does nothing, so it neither asks nor decodes.
void GitDiffView::choose_encoding(const widgets::EncodingInfo& info) {
    if (info.id == encoding_->id) return;
    // Decoding the bytes again shows them as they were read: unsaved edits would be lost.
    if (editable_ && modified()) {
        // Kept as a pointer until the answer comes, so info must outlive this call.
        question_encoding_ = &info;
        ask(Question::ReopenModified, "Unsaved changes",
            "Discard unsaved changes and reopen in " + std::string(info.short_name) + "?", "Reopen",
            "Cancel");
        return;
    }
    set_diff_encoding(std::string(info.id));
    if (on_encoding_chosen) on_encoding_chosen(std::string(info.id));
    // Without raw bytes there is nothing to decode again, and just the setting and the callback
    // take effect. With them, the choice is remembered for this path, which remembered_encoding()
    // looks up later.
    if (raw_path_) {
        encoding_choices_[raw_path_->first] = std::string(info.id);
        // Path and label are copied out of raw_path_ first, because show_raw_diff hands new values
        // to set_raw_diff while it runs.
        const auto [path, label] = *raw_path_;
        show_raw_diff(std::string(raw_bytes_), path, label);
        // The analyses belonged to the rows that were just replaced, and their first-row indexes
        // would point into the old list.
        clear_analysis();
    }
    invalidate();
}

// ---- children and visibility -------------------------------------------------------------------------

void GitDiffView::register_children() {
    // Wires the child widgets to this view. The callbacks capture this, so they must not be called
    // once the view is gone. Optional outside callbacks such as on_split_toggle are tested at the
    // time of the click, which lets them be set after this method has run.
    register_child(&search_);
    register_child(&goto_);
    register_child(&header_);
    register_child(&preview_);
    search_.register_children();
    goto_.register_children();
    header_.register_children();

    header_.on_save = [this] { request_save(false); };
    header_.on_close = [this] { request_close(); };
    header_.on_prev_change = [this] { previous_change(); };
    header_.on_next_change = [this] { next_change(); };
    header_.on_split = [this] {
        if (on_split_toggle) on_split_toggle();
    };
    header_.on_preview = [this] { toggle_preview(); };
    header_.on_encoding = [this] { toggle_encoding_dropdown(); };
    header_.on_analyse = [this] {
        if (on_analyse) on_analyse();
    };
    header_.on_copy_path = [this] {
        if (!shown_path_.empty()) widgets::set_clipboard_text(shown_path_);
    };
    header_.on_reveal = [this] {
        if (!shown_path_.empty()) (void)utils::reveal_in_file_explorer(shown_path_, false);
    };
    encodings_.on_select = [this](const widgets::EncodingInfo& info) { choose_encoding(info); };
    search_.on_search = [this](const std::string& text) { set_search_text(text); };
    search_.on_next = [this] { next_match(); };
    search_.on_prev = [this] { previous_match(); };
    search_.on_close = [this] { close_find(); };
    goto_.on_goto_line = [this](std::uint32_t line) { goto_line(line); };
    goto_.on_close = [this] { close_goto(); };
    // A false result is ignored here, so the question stays pending; a no comes through the cancel
    // button alone. The difference matters when closing, where answer(false) closes the view
    // without saving.
    dialog_.on_result = [this](bool confirm) {
        if (confirm) answer(true);
    };
    dialog_.on_cancel_button = [this] { answer(false); };
    menu_.set_selection_callback([this](const std::string& id) { choose_menu_item(id); });
    // The tip can be hidden without a call to hide_translation_tip(), so the state tied to it is
    // dropped here as well.
    tip_->set_on_hide([this] {
        hovered_badge_.reset();
        tip_anchor_.reset();
    });
    preview_.set_url_opener([](std::string_view url) { return utils::open_external_url(url); });
}

void GitDiffView::set_visible(bool visible) {
    // The tip is placed in screen coordinates, apart from this view's own painting, so it is taken
    // down explicitly when the view goes away.
    if (!visible) hide_translation_tip();
    UIComponent::set_visible(visible);
}

// The preview is laid out even while hidden. The find and go-to bars are skipped when hidden,
// which is why open_find() and open_goto() arrange them themselves after showing them.
void GitDiffView::arrange_overlays() {
    const Rect content = dv::content_rect(frame());
    preview_.arrange(content);
    if (search_.visible()) search_.arrange(content);
    if (goto_.visible()) goto_.arrange(content);
}

// ---- closing and questions ---------------------------------------------------------------------------

void GitDiffView::request_close() {
    if (editable_ && modified()) {
        ask(Question::CloseModified, "Unsaved changes", "Save changes before closing the file?", "Save",
            "Don't Save");
        return;
    }
    close_now();
}

void GitDiffView::close_now() {
    if (on_close) on_close();
}

// Doesn't wait for a reply: it records which question is open and shows the dialog, and the
// dialog's callbacks later reach answer(). There is one slot, so a new question replaces the
// pending one. The window's position and size are passed along for the dialog to be placed by.
void GitDiffView::ask(Question question, std::string title, std::string message, std::string confirm,
                      std::string cancel) {
    question_ = question;
    const auto window = fw::platform::Window::by_id(state().window_id);
    if (!window) return;
    const auto [x, y] = window->position();
    const fw::Size size = window->size();
    dialog_.show(state().window_id, x, y, size.w, size.h, std::move(title), std::move(message),
                 std::move(confirm), std::move(cancel), false);
}

void GitDiffView::answer(bool confirm) {
    // The slot is emptied before the branch runs. A question asked from inside a branch is
    // therefore not wiped afterwards, and a second answer to the same dialog ends at None and does
    // nothing.
    const Question question = std::exchange(question_, Question::None);
    switch (question) {
        case Question::CloseModified:
            if (confirm) {
                request_save(true);
            } else {
                close_now();
            }
            break;
        case Question::SaveLossy:
            if (confirm) send_save(question_close_after_);
            break;
        case Question::ReopenModified:
            // The stored encoding is taken out on a no as well, so it can't leak into a later
            // question.
            if (const auto* info = std::exchange(question_encoding_, nullptr); confirm && info) {
                // The flag must be cleared before choose_encoding runs again; otherwise it would
                // find unsaved edits and ask the same question once more.
                set_modified(false);
                choose_encoding(*info);
            }
            break;
        case Question::None:
            break;
    }
}

// ---- find, go-to and changes -------------------------------------------------------------------------

void GitDiffView::set_search_text(const std::string& text) {
    matches_ = dv::find_matches(rows_, editable_, text);
    current_match_ = 0;
    refresh_counter();
    invalidate();
}

std::pair<std::size_t, std::size_t> GitDiffView::search_match_count() const {
    return dv::match_counter(current_match_, matches_.rows.size());
}

void GitDiffView::refresh_counter() {
    const auto [current, total] = search_match_count();
    search_.set_counter(current, total);
}

void GitDiffView::scroll_to_match() {
    if (matches_.rows.empty()) return;
    // The early return above keeps the modulo from dividing by zero, and the modulo keeps the
    // index valid should the list have become shorter than current_match_.
    layout_.scroll_to_row(matches_.rows[current_match_ % matches_.rows.size()]);
    flush_scroll_to_history();
    refresh_counter();
    invalidate();
}

void GitDiffView::next_match() {
    const std::size_t total = matches_.rows.size();
    if (total == 0) return;
    // Wraps from the last match to the first: with 5 matches, index 4 goes to 0.
    current_match_ = (current_match_ + 1) % total;
    scroll_to_match();
}

void GitDiffView::previous_match() {
    const std::size_t total = matches_.rows.size();
    if (total == 0) return;
    // Zero is replaced by total before subtracting, because the index is unsigned and would wrap
    // to a huge value. With 5 matches, 0 becomes 4 and 3 becomes 2.
    current_match_ = (current_match_ == 0 ? total : current_match_) - 1;
    scroll_to_match();
}

// Goes further than close_find(): it also hides the go-to bar and empties the search field. It
// leaves the focus alone.
void GitDiffView::reset_search() {
    search_.set_visible(false);
    goto_.set_visible(false);
    search_.input().set_value(std::string());
    matches_ = dv::DiffMatches{};
    current_match_ = 0;
    search_.set_counter(0, 0);
}

// Hides the go-to bar, as open_goto() hides this one, so that one of the two is open at a time.
// Without an initial text the field keeps what it held.
void GitDiffView::open_find(std::optional<std::string> initial) {
    goto_.set_visible(false);
    search_.set_visible(true);
    if (initial) {
        search_.input().set_value(*initial);
        set_search_text(*initial);
    }
    search_.arrange(dv::content_rect(frame()));
    search_.input().take_focus();
    // Selecting the text lets the first typed character replace it.
    search_.input().select_all();
    invalidate();
}

void GitDiffView::close_find() {
    search_.set_visible(false);
    matches_ = dv::DiffMatches{};
    current_match_ = 0;
    search_.set_counter(0, 0);
    // Focus returns to the rows unless the preview is covering them.
    if (!preview_mode_) request_focus();
    invalidate();
}

void GitDiffView::open_goto() {
    search_.set_visible(false);
    goto_.set_visible(true);
    goto_.arrange(dv::content_rect(frame()));
    goto_.input().take_focus();
    goto_.input().select_all();
    invalidate();
}

void GitDiffView::close_goto() {
    goto_.set_visible(false);
    if (!preview_mode_) request_focus();
    invalidate();
}

// A number for which row_for_line_number finds no row leaves the view where it is.
void GitDiffView::goto_line(std::uint32_t line) {
    // The caret stays where it is; only the view moves.
    const std::optional<std::size_t> row = dv::row_for_line_number(rows_, line);
    if (!row) return;
    layout_.scroll_to_row(*row);
    flush_scroll_to_history();
    invalidate();
}

void GitDiffView::next_change() {
    // The starts are computed from the rows at each step, since edits can change them.
    // change_cursor_ is an index into this list and not a row number; the top visible row is
    // passed too, so the choice can take account of where the view has been scrolled.
    const std::vector<std::size_t> starts = dv::change_starts(rows_);
    const std::optional<std::size_t> index =
        dv::next_change_index(starts, change_cursor_, layout_.current_top_row());
    if (!index) return;
    change_cursor_ = index;
    layout_.scroll_to_row(starts[*index]);
    flush_scroll_to_history();
    invalidate();
}

void GitDiffView::previous_change() {
    const std::vector<std::size_t> starts = dv::change_starts(rows_);
    const std::optional<std::size_t> index =
        dv::previous_change_index(starts, change_cursor_, layout_.current_top_row());
    // With no earlier change to go to, both the cursor and the scroll position stay as they are.
    if (!index) return;
    change_cursor_ = index;
    layout_.scroll_to_row(starts[*index]);
    flush_scroll_to_history();
    invalidate();
}

// ---- preview -----------------------------------------------------------------------------------------

std::string GitDiffView::preview_content() const {
    std::string text = new_side_text_from_rows();
    if (!app_state::TabInfo::is_mermaid_file(shown_path_)) return text;
    // A diagram file is one diagram block.
    const auto first = text.find_first_not_of(" \t\r\n");
    const auto last = text.find_last_not_of(" \t\r\n");
    const std::string body =
        first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
    return "```mermaid\n" + body + "\n```";
}

// The content is a snapshot taken from the rows on entry. The translation tip is hidden because
// the rows it points at are now covered.
void GitDiffView::enter_preview_mode() {
    preview_.set_content(preview_content());
    preview_mode_ = true;
    preview_.set_visible(true);
    preview_.arrange(dv::content_rect(frame()));
    header_.preview_button().set_active(true);
    hide_translation_tip();
    invalidate();
}

void GitDiffView::exit_preview_mode() {
    if (preview_mode_) header_.preview_button().set_active(false);
    preview_mode_ = false;
    preview_.set_visible(false);
    invalidate();
}

// Moves the focus along with the mode: to the preview on entering, so that keys reach it, and back
// to this view on leaving. enter_preview_mode() and exit_preview_mode() do not touch the focus
// themselves.
void GitDiffView::toggle_preview() {
    if (!header_.preview_available()) return;
    const fw::WindowId window = state().window_id;
    if (preview_mode_) {
        exit_preview_mode();
        request_focus();
    } else {
        enter_preview_mode();
        fw::set_focused_component(window, &preview_);
    }
}

// ---- context menu ------------------------------------------------------------------------------------

void GitDiffView::open_context_menu(std::int32_t x, std::int32_t y) {
    // Either kind of selection enables translate and the two copy entries. Cut asks for
    // has_selection() alone, so a block by itself does not enable it.
    const bool any = block_.has_value() || has_selection();
    auto item = [](std::string id, std::string_view key, bool enabled) {
        widgets::MenuItem i(std::move(id), std::string(i18n::t(key)));
        i.enabled = enabled;
        return i;
    };
    menu_.clear_items();
    menu_.add_item(item("translate", "chat.translate", any));
    menu_.add_separator();
    menu_.add_item(item("copy", "editor_menu.copy", any));
    menu_.add_item(item("copy_context", "editor_menu.copy_context", any));
    if (editable_) {
        // The clipboard is read just for editable views, since paste is the sole entry that
        // depends on it.
        const std::optional<std::string> clip = widgets::clipboard_text();
        menu_.add_item(item("cut", "editor_menu.cut", has_selection()));
        menu_.add_item(item("paste", "editor_menu.paste", clip && !clip->empty()));
    }
    menu_.add_separator();
    menu_.add_item(item("select_all", "editor_menu.select_all", !rows_.empty()));
    menu_.add_separator();
    menu_.add_item(item("find", "editor_menu.find", true));
    menu_.add_item(item("goto", "editor_menu.goto_line", true));
    if (editable_) {
        menu_.add_separator();
        menu_.add_item(item("save", "dialog.save", true));
    }
    menu_.show(state().window_id, x, y);
}

// The ids must match those given in open_context_menu(); an unknown id does nothing but repaint.
void GitDiffView::choose_menu_item(const std::string& id) {
    if (id == "translate") {
        translate_selection();
    } else if (id == "copy") {
        copy_selection_to_clipboard();
    } else if (id == "copy_context") {
        if (const std::optional<std::string> text = selection_context()) widgets::set_clipboard_text(*text);
    } else if (id == "cut") {
        // The conditions are tested again here instead of relying on the entry having been enabled
        // when the menu opened. Copying must come before the edit, which removes the selected
        // text.
        if (editable_ && has_selection()) {
            copy_selection_to_clipboard();
            edit([](auto& rows, auto& cursor, auto* made) {
                return dv::delete_selection_for_edit(rows, cursor, made);
            });
        }
    } else if (id == "paste") {
        // The clipboard is read afresh, as its content may have changed while the menu was open.
        if (const std::optional<std::string> text = widgets::clipboard_text();
            editable_ && text && !text->empty())
            edit([&](auto& rows, auto& cursor, auto* made) {
                return dv::insert_text_for_edit(rows, cursor, *text, made);
            });
    } else if (id == "select_all") {
        select_all();
    } else if (id == "find") {
        open_find(selected_single_line_text());
    } else if (id == "goto") {
        open_goto();
    } else if (id == "save") {
        request_save(false);
    }
    invalidate();
}

// ---- translations ------------------------------------------------------------------------------------

void GitDiffView::translate_selection() {
    std::optional<std::string> text;
    std::size_t first = 0;
    std::size_t last = 0;
    if (block_) {
        text = block_selection_text();
        // The anchor may lie below the caret when the block was drawn upwards: anchor 9 and caret
        // 4 give rows 4 to 9.
        first = std::min(block_->anchor_row, block_->caret_row);
        last = std::max(block_->anchor_row, block_->caret_row);
    } else if (const std::optional<dv::SelectionRange> range = cursor_.selection()) {
        text = selected_text();
        first = range->start.row;
        last = range->end.row;
    }
    if (!text || text->find_first_not_of(" \t\r\n") == std::string::npos) return;
    for (std::size_t i = 0; i < translations_.size(); ++i) {
        if (translations_[i].first_row == first && translations_[i].last_row == last) {
            show_translation_tip(i);
            return;
        }
    }
    TranslationEntry entry;
    // The id combines this component's id with a running counter, so component 7 asking for its
    // third translation uses "tr-7-3". handle_event() matches results by it.
    entry.id = "tr-" + std::to_string(state().id) + "-" + std::to_string(++translation_counter_);
    entry.first_row = first;
    entry.last_row = last;
    translations_.push_back(entry);
    invalidate();
    show_translation_tip(translations_.size() - 1);
    // The request goes out last. The entry is already stored and its tip shown without text, so a
    // result finds both even if it arrives during this call.
    if (translate) translate(entry.id, *text, header_.file_path());
}

void GitDiffView::handle_event(fw::UIEvent& event) {
    const auto* result = app_state::get_if<app_state::model_event::TranslationResult>(event);
    if (!result) {
        UIComponent::handle_event(event);
        return;
    }
    // A result meant for another component is left unconsumed, so that one can still receive it.
    if (result->component_id != state().id) return;
    auto blank = [](const std::string& s) { return s.find_first_not_of(" \t\r\n") == std::string::npos; };
    // A non-blank translation wins, then a non-blank error, which is shown in its place. If both
    // are blank the text stays as it was, and an open tip with no text to show is hidden. A result
    // whose entry has since been cleared changes no entry but is still consumed.
    for (TranslationEntry& entry : translations_) {
        if (entry.id != result->message_id) continue;
        if (!blank(result->translation))
            entry.text = result->translation;
        else if (result->error && !blank(*result->error))
            entry.text = *result->error;
        if (tip_->showing_key() == entry.id) {
            if (entry.text)
                tip_->update_text(*entry.text);
            else
                hide_translation_tip();
        }
    }
    event.consumed = true;
    invalidate();
}

// Matches the first row of an entry only: one that spans rows 4 to 9 is found at row 4 and not at
// row 5.
std::optional<std::size_t> GitDiffView::translation_entry_for_row(std::size_t row) const {
    for (std::size_t i = 0; i < translations_.size(); ++i)
        if (translations_[i].first_row == row) return i;
    return std::nullopt;
}

// Gives the screen rectangle of the entry's first row and the screen x where its text starts.
// Returns nothing for a stale index, a row that no longer exists, a row scrolled out of view or a
// missing window; callers take that as no place for a tip.
std::optional<std::pair<fw::Rect, std::int32_t>> GitDiffView::tip_anchor_for_entry(std::size_t index) const {
    if (index >= translations_.size() || translations_[index].first_row >= rows_.size()) return std::nullopt;
    const Rect content = dv::content_rect(frame());
    const std::int32_t lh = layout_.line_height();
    const std::int64_t v =
        static_cast<std::int64_t>(layout_.visual_index_for_row(translations_[index].first_row));
    const std::int64_t y = content.y + v * lh - layout_.scroll_y();
    if (y + lh <= content.y || y >= content.bottom()) return std::nullopt;
    const auto window = fw::platform::Window::by_id(state().window_id);
    if (!window) return std::nullopt;
    const auto [sx, sy] = window->client_to_screen(frame().x, static_cast<std::int32_t>(y));
    const std::int32_t anchor_x = window->client_to_screen(dv::text_origin_x(frame()), 0).first;
    return std::pair{Rect{sx, sy, frame().w, lh}, anchor_x};
}

void GitDiffView::show_translation_tip(std::size_t index) {
    const auto anchor = tip_anchor_for_entry(index);
    if (!anchor) return;
    tip_anchor_ = anchor;
    const TranslationEntry& e = translations_[index];
    tip_->show(state().window_id, e.id, e.text, anchor->first, anchor->second);
}

void GitDiffView::hide_translation_tip() {
    if (tip_->showing_key()) tip_->hide();
    // Reset even when no tip was showing, so that no old anchor is left for keep_tip_in_place() to
    // compare with.
    tip_anchor_.reset();
}

// Lets an open tip follow its row. It moves the tip only when the anchor differs from the stored
// one, so repeated calls without scrolling cost no repositioning. If the entry is gone or its row
// is out of view, control falls out of the loop and the tip is hidden.
void GitDiffView::keep_tip_in_place() {
    const std::optional<std::string> key = tip_->showing_key();
    if (!key) {
        tip_anchor_.reset();
        return;
    }
    for (std::size_t i = 0; i < translations_.size(); ++i) {
        if (translations_[i].id != *key) continue;
        const auto anchor = tip_anchor_for_entry(i);
        if (!anchor) break;
        if (anchor != tip_anchor_) {
            tip_anchor_ = anchor;
            tip_->reposition(anchor->first, anchor->second);
        }
        return;
    }
    hide_translation_tip();
}

void GitDiffView::clear_translations() {
    const bool had = !translations_.empty();
    translations_.clear();
    hovered_badge_.reset();
    hide_translation_tip();
    if (had) invalidate();
}

// ---- hunk analyses -----------------------------------------------------------------------------------

void GitDiffView::set_hunk_analyses(std::vector<core::HunkAnalysis> list, dv::AnalysisState state) {
    spdlog::info("[diff-view] set_hunk_analyses: {} analyses", list.size());
    analyses_ = std::move(list);
    // Kept parallel to analyses_: index i in one belongs to index i in the other, so both must be
    // filled and cleared together. An analysis that matches no row is given first row 0. The rows
    // must already be the ones that the analyses describe.
    analysis_first_rows_.clear();
    for (std::size_t i = 0; i < analyses_.size(); ++i) {
        const core::HunkAnalysis& a = analyses_[i];
        std::size_t first = 0;
        for (std::size_t r = 0; r < rows_.size(); ++r) {
            if (row_in_analysis(rows_[r], a)) {
                first = r;
                break;
            }
        }
        analysis_first_rows_.push_back(first);
        spdlog::info("[diff-view]   analysis old={}-{} new={}-{} \xE2\x86\x92 first_row={}", a.old_start,
                     range_end(a.old_start, a.old_count), a.new_start, range_end(a.new_start, a.new_count),
                     first);
    }
    header_.ai_button().set_analysis_state(state);
    // An open popup survives a new list only if its index still exists; with 2 analyses, an index
    // of 2 is closed.
    if (analysis_popup_ && *analysis_popup_ >= analyses_.size()) analysis_popup_.reset();
    invalidate();
}

void GitDiffView::clear_analysis() {
    header_.ai_button().set_analysis_state(dv::AnalysisState::None);
    analyses_.clear();
    analysis_first_rows_.clear();
    analysis_popup_.reset();
    invalidate();
}

// Where ranges overlap, the analysis earliest in the list wins.
std::optional<std::size_t> GitDiffView::analysis_idx_for_row(std::size_t row) const {
    if (row >= rows_.size()) return std::nullopt;
    for (std::size_t i = 0; i < analyses_.size(); ++i)
        if (row_in_analysis(rows_[row], analyses_[i])) return i;
    return std::nullopt;
}

// Returns true when the press was used for an analysis, and false to leave it to the caller.
// Pressing the same analysis again closes its popup; pressing another one switches to it.
bool GitDiffView::press_in_gutter(std::size_t row) {
    std::optional<std::size_t> index = analysis_idx_for_row(row);
    // Runs only if the row itself lies in no analysis. The three rows from an analysis's first row
    // then count as well: first row 10 accepts 10, 11 and 12, even if the hunk is shorter than
    // that.
    for (std::size_t i = 0; !index && i < analysis_first_rows_.size(); ++i)
        if (analysis_first_rows_[i] <= row && row < analysis_first_rows_[i] + 3) index = i;
    if (!index) return false;
    // Forgets the click history so that this press does not count towards a double click in the
    // text.
    click_streak_ = 0;
    last_click_.reset();
    analysis_popup_ = analysis_popup_ == index ? std::nullopt : index;
    invalidate();
    return true;
}

namespace {

// The analysis text cut into lines of at most `limit` characters, breaking before white space or
// after a character that is not part of a word.
std::vector<std::string> popup_lines(std::string_view text, std::size_t limit) {
    std::vector<std::string> out;
    auto trim = [](std::string s) {
        const auto a = s.find_first_not_of(" \t");
        if (a == std::string::npos) return std::string();
        return s.substr(a, s.find_last_not_of(" \t") - a + 1);
    };
    std::size_t start = 0;
    // The comparison includes text.size(), so a text ending in a newline yields a last empty line,
    // and an empty text yields one line.
    while (start <= text.size()) {
        const std::size_t nl = text.find('\n', start);
        const std::string_view part =
            text.substr(start, nl == std::string_view::npos ? text.npos : nl - start);
        std::u32string chars = fw::decode_utf8(part);
        // Blank lines between paragraphs are kept, whereas a line of spaces is trimmed to nothing
        // below and dropped.
        if (chars.empty()) out.emplace_back();
        while (!chars.empty()) {
            std::size_t cut = std::min(limit, chars.size());
            if (chars.size() > limit) {
                std::size_t best = 0;
                // Keeps the last break that still fits. If there is none, as in a single word
                // longer than the limit, best stays 0 and the word is cut hard at the limit.
                for (std::size_t i = 1; i <= limit; ++i) {
                    if (i < chars.size() && (chars[i] == U' ' || chars[i] == U'\t'))
                        best = i;
                    else if (!widgets::is_wrap_word_char(chars[i - 1]))
                        best = i;
                }
                if (best > 0) cut = best;
            }
            std::string piece;
            for (std::size_t i = 0; i < cut; ++i)
                fw::append_utf8(piece, chars[i]);
            piece = trim(std::move(piece));
            if (!piece.empty()) out.push_back(std::move(piece));
            chars.erase(0, cut);
        }
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    if (out.empty()) out.emplace_back();
    return out;
}

}  // namespace

void GitDiffView::paint_analysis_popup(fw::DrawContext& ctx) {
    if (!analysis_popup_ || *analysis_popup_ >= analyses_.size()) return;
    const auto& c = widgets::colors();
    const Rect f = frame();
    const Rect content = dv::content_rect(f);
    const Rect column = dv::column_layout(f);
    // 420 wide where it fits; in a narrower view the panel narrows to the view rather than running off
    // its left edge with the title and the start of every line.
    const std::int32_t w = std::clamp(f.w - 8, 60, 420);
    // The inner min keeps the panel 4 inside the right edge. The outer max is applied last, so the
    // left margin wins when both can't be met.
    const std::int32_t x = std::max(std::min(column.x + 4, f.right() - w - 4), f.x + 4);
    const std::int32_t text_w = w - 20;
    const std::int64_t first_row = analysis_first_rows_[*analysis_popup_];
    const std::int64_t top_line = static_cast<std::int64_t>(layout_.visual_index_for_row(first_row));
    // Once the first row has scrolled above the content, the panel stays at the content's top edge
    // instead of leaving with it.
    const auto top = static_cast<std::int32_t>(
        std::max<std::int64_t>(content.y + top_line * layout_.line_height() - layout_.scroll_y(), content.y));
    ctx.set_font(std::nullopt, widgets::metrics().small_font_size, false);
    // The width of "M" serves as a generous estimate for one character: 400 of text width at 10
    // each gives a limit of 40. A measured width below 1 would make the division meaningless, so a
    // fixed 40 is used then. The small font must be set before measuring, as the lines are drawn
    // in it.
    const float m = std::ceil(ctx.measure_text("M").width);
    const std::size_t limit =
        m < 1.0f ? 40 : std::max<std::size_t>(1, static_cast<std::size_t>(static_cast<float>(text_w) / m));
    const std::vector<std::string> lines = popup_lines(analyses_[*analysis_popup_].analysis, limit);
    // The height grows by 16 for each line, on top of 66 for title and margins; three lines give
    // 114.
    const Rect panel{x, top, w, 66 + 16 * static_cast<std::int32_t>(lines.size())};
    ctx.fill_rounded_rect(panel, widgets::metrics().radius, c.bg_secondary);
    ctx.stroke_rounded_rect(panel, widgets::metrics().radius, c.accent);
    ctx.push_clip(Rect{x + 10, top + 10, text_w, 20});
    ctx.set_font(std::nullopt, widgets::metrics().caption_font_size, false);
    ctx.set_text_color(c.accent);
    ctx.draw_text("AI Analysis", x + 10, top + 24);
    ctx.pop_clip();
    // Back to the font that the limit was measured with, after the title's caption font.
    ctx.set_font(std::nullopt, widgets::metrics().small_font_size, false);
    ctx.set_text_color(c.text_secondary);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::int32_t dy = 16 * static_cast<std::int32_t>(i);
        // The limit is an estimate, so each line gets its own clip, which cuts text that turns out
        // wider than the panel. Every push needs its pop before the next line.
        ctx.push_clip(Rect{x + 10, top + 40 + dy, text_w, 16});
        ctx.draw_text(lines[i], x + 10, top + 52 + dy);
        ctx.pop_clip();
    }
}

}  // namespace quarn::app::ui::git
