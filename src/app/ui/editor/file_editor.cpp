/*
 * Coordinates one open file: it connects the header, text view, preview, find and go-to bars,
 * popups and question dialog, and reaches the rest of the program through callbacks. Content comes
 * in through set_loading_file and set_content, which both remember the old scroll position and
 * reset per-file state first. A save leaves through save_file and is completed by finish_save,
 * which compares the text sent with the current text. Closing, lossy saving and reopening in
 * another encoding may pause on a question, whose answer resumes the action. register_children
 * must run before the controls do anything.
 */
#include "app/ui/editor/file_editor.hpp"

#include <algorithm>
#include <utility>

#include "app/app_state/tab_info.hpp"
#include "app/i18n/i18n.hpp"
#include "app/platform/desktop.hpp"
#include "app/ui/post.hpp"
#include "app/widgets/clipboard.hpp"
#include "app/widgets/paint_util.hpp"
#include "app/widgets/theme/style.hpp"
#include "ui/focus_manager.hpp"
#include "ui/platform/window.hpp"
#include "ui/session_persist_state.hpp"

namespace quarn::app::ui::editor {

namespace {

constexpr std::string_view kCopyIcon =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="14" height="14" viewBox="0 0 14 14" fill="none" stroke="currentColor" stroke-width="1.2"><rect x="4.5" y="4.5" width="7" height="8" rx="1"/><path d="M9.5 4.5v-2a1 1 0 0 0-1-1h-5a1 1 0 0 0-1 1v6a1 1 0 0 0 1 1h1"/></svg>)";
constexpr std::string_view kRevealIcon =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="14" height="14" viewBox="0 0 14 14" fill="none" stroke="currentColor" stroke-width="1.2" stroke-linejoin="round"><path d="M1.5 3.5h4l1.2 1.5h5.8v6.5h-11z"/></svg>)";

// Makes paths comparable whatever separator they were written with: "a\b" and "a/b" both become
// "a/b".
std::string slashes(std::string s) {
    std::replace(s.begin(), s.end(), '\\', '/');
    return s;
}

std::vector<std::uint8_t> bytes_of(std::string_view text) {
    return {text.begin(), text.end()};
}

}  // namespace

FileEditor::FileEditor() {
    // Focus belongs to the children, such as the text, the preview or a bar's input, and not to
    // this container.
    set_focusable(false);
    // The ids tested here are the ones given to the menu items in register_children; the two
    // places have to agree.
    title_menu_.set_selection_callback([this](const std::string& id) {
        if (path_.empty()) return;
        if (id == "copy_path") {
            widgets::set_clipboard_text(path_);
        } else if (id == "reveal") {
            (void)utils::reveal_in_file_explorer(path_, false);
        }
    });
}

FileEditor::~FileEditor() = default;

// Registers the children, then attaches the callbacks between them. The lambdas capture this, so
// the editor has to stay at the same address once they are set.
void FileEditor::register_children() {
    register_child(&search_);
    register_child(&goto_);
    register_child(&header_);
    register_child(&markdown_);
    register_child(&code_);
    search_.register_children();
    goto_.register_children();
    header_.register_children();
    code_.register_children();

    header_.save_button().set_click_callback([this] { request_save(false); });
    header_.preview_button().set_click_callback([this] { toggle_preview(); });
    markdown_.set_url_opener([](std::string_view url) { return utils::open_external_url(url); });
    code_.on_save = [this] { request_save(false); };
    header_.close_button().set_click_callback([this] {
        // Confirming saves and then closes, the second button closes without saving, and the third
        // leaves the file open.
        if (code_.is_modified()) {
            ask(EditorQuestion::CloseModified, "Unsaved changes", "Save changes before closing the file?",
                "Save", "Don't Save", "Cancel");
        } else {
            close_now();
        }
    });
    header_.split_button().set_click_callback([this] {
        if (on_split_toggle) on_split_toggle();
    });
    header_.encoding_button().set_click_callback([this] {
        // The button works as a toggle: a click while the list is open just hides it.
        if (encodings_.is_open()) {
            encodings_.hide();
            return;
        }
        // Set before show, which derives the opening scroll offset from the selected encoding.
        encodings_.set_selected(code_.encoding());
        const fw::Rect b = header_.encoding_btn_rect_private();
        encodings_.show(state().window_id, b.x, b.y + b.h + 4);
    });
    encodings_.on_select = [this](const widgets::EncodingInfo& info) {
        choose_encoding(info);
        // The list was opened from the header: the keys typed next belong to the text.
        if (!preview_mode_) code_.request_focus();
    };
    header_.title().on_click = [this] {
        if (recent_.is_open()) {
            recent_.hide();
            return;
        }
        const fw::Rect t = header_.title_rect();
        // The shift of 6 and the extra 12 repeat the padding in EditorTitle::hover_bg_rect, so the
        // list lines up with the title's hover background.
        recent_.show(state().window_id, t.x - 6, frame().y + kHeaderHeight,
                     std::min(t.w, header_.title().drawn_width() + 12));
    };
    recent_.on_select = [this](const std::string& path) { choose_recent(path); };
    header_.title().on_context_menu = [this](std::int32_t x, std::int32_t y) {
        if (path_.empty()) return;
        // The menu is built anew at each opening; without this the items would pile up, and the
        // labels are looked up again as well.
        title_menu_.clear_items();
        widgets::MenuItem copy("copy_path", std::string(i18n::t("file_menu.copy_path")));
        copy.icon = std::string(kCopyIcon);
        title_menu_.add_item(std::move(copy));
        widgets::MenuItem reveal("reveal", std::string(i18n::t("file_menu.reveal")));
        reveal.icon = std::string(kRevealIcon);
        title_menu_.add_item(std::move(reveal));
        title_menu_.show(state().window_id, x, y);
    };
    code_.on_find = [this](std::optional<std::string> initial) { show_find(std::move(initial)); };
    code_.on_goto = [this] {
        if (goto_.visible()) {
            hide_goto();
        } else {
            show_goto();
        }
    };
    // Escape also takes the find highlights away; the find bar shows them again when it opens.
    code_.on_escape = [this] {
        if (search_.visible()) hide_search();
        if (goto_.visible()) hide_goto();
        if (code_.match_count().second > 0) code_.set_search_text({});
    };
    code_.on_modified_changed = [this](bool modified) {
        header_.set_modified(modified);
        if (on_modified_changed) on_modified_changed(modified);
    };
    code_.on_scroll = [this](std::size_t top) {
        // The guard keeps scroll events that come while no file is open from creating an entry
        // under an empty path.
        if (!path_.empty()) scroll_positions_[path_] = top;
    };
    code_.on_translate = [this](const std::string& key, const std::string& text, const std::string& path) {
        if (translate) translate(key, text, path);
    };
    search_.on_search = [this](const std::string& query) {
        code_.set_search_text(query);
        refresh_counter();
    };
    search_.on_next = [this] {
        const auto [current, total] = code_.match_count();
        if (total > 0) {
            // The count is one-based and the index zero-based, so the count is already the index
            // of the next match. With 5 matches, 3 leads to index 3, the fourth, and 5 wraps to 0.
            code_.set_current_match(current % total);
            goto_current_match();
        }
        refresh_counter();
    };
    search_.on_prev = [this] {
        const auto [current, total] = code_.match_count();
        if (total > 0) {
            // Going back takes two off the one-based number: of 5 matches, 3 leads to index 1, the
            // second. Both 1 and 0 (no current match) wrap to index 4, the last.
            code_.set_current_match(current >= 2 ? current - 2 : total - 1);
            goto_current_match();
        }
        refresh_counter();
    };
    search_.on_close = [this] { hide_search(); };
    // The caret goes to the line and the bar closes, so that the next key edits there.
    goto_.on_goto_line = [this](std::uint32_t line) {
        code_.move_caret_to_line(line);
        hide_goto();
    };
    goto_.on_close = [this] { hide_goto(); };
    // Escape, the close button and a click outside only take the question back; the cancel button
    // answers it first ("Don't Save" closes the file).
    dialog_.on_result = [this](bool confirm) {
        if (confirm) {
            answer(true);
        } else {
            dismiss_question();
        }
    };
    dialog_.on_cancel_button = [this] { answer(false); };
}

// ---- questions ---------------------------------------------------------------------------------------

void FileEditor::ask(EditorQuestion question, std::string title, std::string message, std::string confirm,
                     std::string cancel, std::string back) {
    // Recorded before the window lookup, so the question is pending even when no window is found
    // to show the dialog over.
    question_ = question;
    question_text_ = message;
    const auto window = fw::platform::Window::by_id(state().window_id);
    if (!window) return;
    const auto [x, y] = window->position();
    const fw::Size size = window->size();
    dialog_.show(state().window_id, x, y, size.w, size.h, std::move(title), std::move(message),
                 std::move(confirm), std::move(cancel), false, std::move(back));
}

void FileEditor::answer(bool confirm) {
    // Taken out before the switch because a branch can ask the next question: saving on close may
    // lead to the lossy-save question, and clearing afterwards would wipe it.
    const EditorQuestion question = std::exchange(question_, EditorQuestion::None);
    question_text_.clear();
    switch (question) {
        case EditorQuestion::CloseModified:
            if (confirm) {
                request_save(true);
            } else {
                close_now();
            }
            break;
        case EditorQuestion::SaveLossy:
            // Goes straight to send_save, since request_save would find the same undecoded bytes
            // and ask again.
            if (confirm) send_save(question_close_after_);
            break;
        case EditorQuestion::ReopenModified:
            if (confirm && question_encoding_) {
                // The user agreed to drop the edits; clearing the flag lets choose_encoding go
                // past its own unsaved-changes question.
                code_.buffer().modified = false;
                choose_encoding(*question_encoding_);
            }
            break;
        case EditorQuestion::None:
            break;
    }
}

// Forgets the question without acting on it, so the file, its edits and its encoding stay as they
// are.
void FileEditor::dismiss_question() {
    question_ = EditorQuestion::None;
    question_text_.clear();
    question_encoding_ = nullptr;
}

// ---- content -----------------------------------------------------------------------------------------

void FileEditor::remember_top_line() {
    // While a file is loading the text view has been emptied, and its top line would overwrite the
    // position remembered for that path.
    if (!path_.empty() && !loading_) scroll_positions_[path_] = code_.top_line();
}

// Clears what belonged to the previous file. Dropping pending_save means that a late answer to the
// old save is refused by finish_save and cannot mark or close the new file. Callers have to
// remember the scroll position first, because path_ changes here.
void FileEditor::reset_for(std::string path, bool preview) {
    path_ = std::move(path);
    pending_save.reset();
    close_after_save = false;
    question_ = EditorQuestion::None;
    dialog_.hide();
    header_.set_file_name(path_);
    header_.set_modified(false);
    preview_ = preview;
    // Availability is decided from the path alone; whether the preview is also wanted is held in
    // preview_.
    header_.set_preview_available(!path_.empty() &&
                                  app_state::TabInfo::file_editor_preview_by_default(path_));
    search_.set_counter(0, 0);
    search_.set_visible(false);
    goto_.set_visible(false);
}

// The order matters: the old position is stored while path_ and the text still belong together,
// then the state is reset, then the text is loaded. The header and the preview follow, because
// they read the encoding, the modified flag and the text from code_.
void FileEditor::set_content(std::string path, std::vector<std::uint8_t> bytes,
                             std::vector<std::pair<std::size_t, std::size_t>> ranges, bool preview) {
    remember_top_line();
    loading_ = false;
    reset_for(path, preview);
    code_.set_content(std::move(path), std::move(bytes), std::move(ranges));
    header_.encoding_button().set_encoding(code_.encoding());
    // The encoding button's width depends on its label, so the header is laid out again with the
    // frame it has.
    header_.arrange(header_.frame());
    header_.set_modified(code_.is_modified());
    if (const auto it = scroll_positions_.find(path_); it != scroll_positions_.end()) {
        // Wrapping is brought up to date before the remembered top line is set, as in
        // apply_pending_restore.
        code_.ensure_wrapped();
        code_.set_top_line(it->second);
    }
    apply_body_mode(header_.preview_available(), preview_);
    invalidate();
}

// Ordinary files are passed on unchanged. A mermaid file is trimmed and put in a fence, so
// "\ngraph TD\n" becomes "```mermaid\ngraph TD\n```"; a blank file gives a fence with an empty
// body.
std::string FileEditor::preview_content() const {
    std::string text = code_.text();
    if (!app_state::TabInfo::is_mermaid_file(path_)) return text;
    // A diagram file is one diagram block.
    const auto first = text.find_first_not_of(" \t\r\n");
    const auto last = text.find_last_not_of(" \t\r\n");
    const std::string body =
        first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
    return "```mermaid\n" + body + "\n```";
}

// Shows either the preview or the text and hides the other. The preview gets a copy of the text
// each time this runs, so later edits reach it at the next switch or load.
void FileEditor::apply_body_mode(bool available, bool wanted) {
    if (available && wanted) {
        markdown_.set_content(loading_ ? std::string() : preview_content());
        preview_mode_ = true;
        code_.set_visible(false);
        markdown_.set_visible(true);
        markdown_.arrange(body_rect());
        header_.preview_button().set_active(true);
    } else {
        if (preview_mode_) header_.preview_button().set_active(false);
        preview_mode_ = false;
        markdown_.set_visible(false);
        code_.set_visible(true);
    }
}

void FileEditor::toggle_preview() {
    if (path_.empty() || !header_.preview_available()) return;
    // Starts from the mode on screen and not from the earlier wish, so one click changes what the
    // user sees.
    preview_ = !preview_mode_;
    apply_body_mode(true, preview_);
    const fw::WindowId window = state().window_id;
    // The keys have to follow the view that is now visible; the other one has just been hidden.
    fw::set_focused_component(window, preview_mode_ ? static_cast<fw::UIComponent*>(&markdown_) : &code_);
    if (on_preview_toggled) on_preview_toggled(preview_);
    invalidate();
}

// Takes text that is already decoded and sends it through the byte overload with no ranges. The
// unnamed third argument is ignored.
void FileEditor::set_content(std::string path, std::string text, std::string, bool preview) {
    set_content(std::move(path), bytes_of(text), {}, preview);
}

void FileEditor::set_loading_file(std::string path, bool preview) {
    remember_top_line();
    reset_for(std::move(path), preview);
    // Set after remember_top_line, which skips files that are loading, and before apply_body_mode,
    // which then gives the preview empty text.
    loading_ = true;
    code_.clear();
    // There are no bytes to decode yet, so the label shows the encoding that code_ gives for this
    // path.
    header_.encoding_button().set_encoding(code_.encoding_for_path(path_));
    header_.arrange(header_.frame());
    markdown_.clear();
    apply_body_mode(header_.preview_available(), preview_);
    invalidate();
}

// Returns to the state without a file. Focus is taken from the text and the preview, but left
// alone when another component holds it, and the scroll position is stored before reset_for
// empties path_.
void FileEditor::clear() {
    const fw::WindowId window = state().window_id;
    if (fw::focused_component(window) == &code_) fw::set_focused_component(window, nullptr);
    remember_top_line();
    if (fw::focused_component(window) == &markdown_) fw::set_focused_component(window, nullptr);
    reset_for(std::string(), false);
    loading_ = false;
    code_.clear();
    apply_body_mode(false, false);
    markdown_.clear();
    header_.encoding_button().set_encoding(widgets::encodings()[0]);
    title_menu_.hide();
    // A restore still waiting for its file is given up here, so opening that file later does not
    // move the caret.
    pending_restore_.reset();
    invalidate();
}

void FileEditor::set_recent_files(std::vector<std::string> files) {
    recent_.set_files(std::move(files));
}

void FileEditor::set_active_file(std::optional<std::string> path) {
    active_file = path;
    recent_.set_active(path.value_or(std::string()));
}

// Hands over the path that restore_state asked to open, once; a second call gives nothing.
std::optional<std::string> FileEditor::take_restored_open() {
    return std::exchange(restored_open_, std::nullopt);
}

void FileEditor::apply_pending_restore() {
    // A file still on its way keeps its restore until its content arrives.
    if (pending_restore_ && loading_ && pending_restore_->path == path_) return;
    // Taken out before it is checked, so a restore is used at most once, and one meant for another
    // file is dropped here.
    const auto restore = std::exchange(pending_restore_, std::nullopt);
    if (!restore || restore->path != path_ || loading_) return;
    const std::string t = code_.text();
    // The file may have changed since the session was saved, so the stored byte can now lie inside
    // a multi-byte character. In "aé", for instance, offset 2 is the middle of the second
    // character.
    const std::size_t caret = text::floor_char_boundary(t, restore->caret);
    code_.buffer().clear_selection();
    code_.buffer().move_cursor_to_byte(caret, false);
    code_.ensure_wrapped();
    // Comes after the caret move, so the saved view has the last word on what is scrolled into
    // sight.
    code_.set_top_line(restore->top_line);
    invalidate();
}

// ---- saving ------------------------------------------------------------------------------------------

void FileEditor::request_save(bool close_after) {
    if (path_.empty() || loading_) return;
    // What is typed after a save is an undo step of its own.
    code_.buffer().close_undo_run();
    if (pending_save) {
        // Asked again before the answer came (Control+S right after Cancel, or after more typing): it
        // runs when the answer comes, unless that save already wrote this text.
        if (close_after) close_after_save = true;
        save_again_ = true;
        return;
    }
    if (const std::size_t lost = code_.undecoded_count(); lost > 0) {
        // The question interrupts the save, so the wish to close is kept here for answer to pass
        // on.
        question_close_after_ = close_after;
        ask(EditorQuestion::SaveLossy, "Save as UTF-8",
            "Saving replaces " + std::to_string(lost) + " bytes that could not be read as " +
                std::string(code_.encoding().short_name),
            "Save", "Cancel");
        return;
    }
    send_save(close_after);
}

// Sends the current text and keeps a copy of it for finish_save. pending_save is set after
// save_file has returned true, so the answer has to arrive later and not from inside that call.
void FileEditor::send_save(bool close_after) {
    std::string text = code_.text();
    if (!save_file || !save_file(path_, text)) {
        // No session to save through: the edits stay, and the user is told.
        if (show_status) show_status(path_ + " was not saved: no active session");
        return;
    }
    pending_save = std::pair{path_, std::move(text)};
    close_after_save = close_after;
}

// Completes the save waiting for this path and returns false when there is none, for example after
// another file was opened. The edits count as saved only if there was no error and the text is
// still what was sent: with "ab" sent and "abc" typed since, the file stays modified and open.
bool FileEditor::finish_save(const std::string& path, const std::optional<std::string>& error) {
    if (!pending_save || pending_save->first != path) return false;
    const bool ok = !error && code_.text() == pending_save->second;
    const bool close = close_after_save;
    const bool again = std::exchange(save_again_, false);
    // Cleared before going on, because request_save would otherwise see a save still waiting and
    // merely queue another.
    pending_save.reset();
    close_after_save = false;
    if (ok) {
        mark_saved_as_utf8();
        if (close) close_now();
    } else if (again) {
        // One repeat for the requests made in the meantime, carrying their wish to close. Without
        // such a request a failed or outdated save ends here, and the close is dropped too.
        request_save(close);
    }
    return true;
}

// The flag is cleared on the buffer first and then synchronised. The header label is read
// afterwards, because the file's encoding may differ from the one it was opened with.
void FileEditor::mark_saved_as_utf8() {
    code_.buffer().modified = false;
    code_.sync_modified_state();
    code_.mark_saved_as_utf8();
    header_.encoding_button().set_encoding(code_.encoding());
    header_.arrange(header_.frame());
    invalidate();
}

void FileEditor::set_modified(bool modified) {
    code_.buffer().modified = modified;
    code_.sync_modified_state();
}

// Closing is left to the owner: this asks for it and changes nothing in the editor itself.
void FileEditor::close_now() {
    if (on_close) on_close();
}

// ---- encodings and recent files ----------------------------------------------------------------------

void FileEditor::choose_encoding(const widgets::EncodingInfo& info) {
    if (path_.empty() || info.id == code_.encoding().id) return;
    if (code_.is_modified()) {
        // Keeps the address and not a copy, so the entry has to outlive the question. The list
        // passes entries of the encoding table.
        question_encoding_ = &info;
        ask(EditorQuestion::ReopenModified, "Unsaved changes",
            "Discard unsaved changes and reopen in " + std::string(info.short_name) + "?", "Reopen",
            "Cancel");
        return;
    }
    // The choice is stored for the path first, so that decoding the bytes again picks it up.
    code_.set_encoding_for_path(path_, info);
    code_.decode_again();
    header_.encoding_button().set_encoding(code_.encoding());
    header_.arrange(header_.frame());
    // The text has been decoded anew, so the earlier match numbers no longer describe it.
    search_.set_counter(0, 0);
    invalidate();
}

// Only requests the file; its content comes back through the loading and content calls.
void FileEditor::choose_recent(const std::string& path) {
    if (path.empty()) return;
    if (open_file) open_file(path);
}

// ---- find and go-to ----------------------------------------------------------------------------------

void FileEditor::refresh_counter() {
    const auto [current, total] = code_.match_count();
    search_.set_counter(current, total);
}

void FileEditor::goto_current_match() {
    if (code_.matches().empty()) return;
    code_.goto_line(static_cast<std::uint32_t>(code_.matches()[code_.current_match()].line + 1));
}

// Opens the find bar in place of the go-to bar. Without an initial text the previous query stays
// in the input and is searched again; an empty query starts no search.
void FileEditor::show_find(std::optional<std::string> initial) {
    goto_.set_visible(false);
    search_.set_visible(true);
    // The text gives up the focus before the input takes it, so typing goes to the bar.
    code_.release_focus();
    if (initial) search_.input().set_value(*initial);
    // Closing the bar took the highlights away: its query shows them again.
    if (const std::string query = search_.input().value(); !query.empty()) {
        code_.set_search_text(query);
        refresh_counter();
    }
    search_.arrange(body_rect());
    search_.input().take_focus();
    search_.input().select_all();
    invalidate();
}

void FileEditor::show_goto() {
    // Hides the bar directly and not through hide_search, which would clear the highlights and
    // send the focus back to the text.
    search_.set_visible(false);
    goto_.set_visible(true);
    code_.release_focus();
    goto_.arrange(body_rect());
    goto_.input().take_focus();
    goto_.input().select_all();
    invalidate();
}

void FileEditor::hide_search() {
    search_.set_visible(false);
    // An empty query removes the highlights; the input keeps its text for the next opening.
    code_.set_search_text({});
    code_.request_focus();
    invalidate();
}

void FileEditor::hide_goto() {
    goto_.set_visible(false);
    code_.request_focus();
    invalidate();
}

// Jumps to a result of a search made elsewhere. The query is put in the find input without opening
// the bar, so opening it later continues with the same text.
void FileEditor::goto_search_result(std::uint32_t line, std::string match, std::string path) {
    // Copies the match, which is moved into code_ two lines below.
    last_goto = SearchGoto{path, line, match};
    search_.input().set_value(match);
    code_.goto_search_result(line, std::move(match));
    refresh_counter();
    invalidate();
}

// ---- drags -------------------------------------------------------------------------------------------

bool FileEditor::selection_hit_test(std::int32_t x, std::int32_t y) {
    return has_document() && code_.selection_hit_test(x, y);
}

// Follows a drag: over the text the drop mark moves to the character position under the pointer;
// over the header, or with no document, it is removed.
void FileEditor::update_drop_cursor(std::int32_t x, std::int32_t y) {
    if (!has_document() || !code_.frame().contains(x, y)) {
        code_.clear_drop_cursor();
        return;
    }
    code_.set_drop_cursor(code_.point_to_cursor(x, y));
}

void FileEditor::clear_drop_cursor() {
    code_.clear_drop_cursor();
}

void FileEditor::insert_at_drop(const std::string& text) {
    // Both kinds of selection are dropped before the caret moves, so the insertion works from the
    // drop point alone.
    code_.clear_block_selection();
    code_.buffer().clear_selection();
    // Without a drop mark the text goes in at the present caret. The mark is read here and removed
    // after the insertion.
    if (const auto at = code_.drop_cursor()) code_.buffer().move_cursor_to(at->first, at->second, false);
    insert_text(text);
    code_.clear_drop_cursor();
}

void FileEditor::insert_text(const std::string& text) {
    code_.buffer().insert_text(text);
    // The buffer was changed directly, so the view's follow-up and the modified state have to be
    // brought in line by hand.
    code_.edit_follow_up();
    code_.sync_modified_state();
}

// ---- appearance --------------------------------------------------------------------------------------

void FileEditor::set_split_icon(bool split_on) {
    split_icon_on = split_on;
    header_.split_button().set_active(split_on);
}

void FileEditor::set_font(std::string family) {
    font = family;
    markdown_.set_font(family);
    // Moved last, after the other two holders have taken their copies.
    code_.set_font(std::move(family));
}

void FileEditor::set_font_size(std::uint16_t size) {
    // A size of 0 becomes 1, and both views get the corrected value.
    font_size = std::max<std::uint16_t>(size, 1);
    code_.set_font_size(font_size);
    markdown_.set_font_size(font_size);
}

void FileEditor::set_tab_width(std::uint16_t width) {
    // Limited to 1 to 8 columns: 0 becomes 1 and 12 becomes 8.
    tab_width = std::clamp<std::uint16_t>(width, 1, 8);
    code_.set_tab_width(tab_width);
}

// ---- layout and painting -----------------------------------------------------------------------------

fw::Rect FileEditor::body_rect() const {
    const fw::Rect f = frame();
    // A frame shorter than the header gives a body of height 0 and not a negative one.
    return fw::Rect{f.x, f.y + kHeaderHeight, f.w, std::max(f.h - kHeaderHeight, 0)};
}

void FileEditor::arrange(const fw::Rect& rect) {
    // Has to come first, because body_rect works from the stored frame.
    set_frame(rect);
    header_.arrange(fw::Rect{rect.x, rect.y, rect.w, std::min(kHeaderHeight, std::max(rect.h, 0))});
    const fw::Rect body = body_rect();
    // The four body components share one rectangle, hidden ones included, so switching views needs
    // no full layout.
    code_.arrange(body);
    markdown_.arrange(body);
    search_.arrange(body);
    goto_.arrange(body);
}

void FileEditor::paint(fw::DrawContext& ctx) {
    const fw::Rect f = frame();
    if (f.w <= 0 || f.h <= 0 || !visible()) {
        widgets::finish_paint(*this);
        return;
    }
    ctx.push_clip(f);
    ctx.fill_rect(f, widgets::colors().bg_sunken);
    header_.paint(ctx);
    if (preview_mode_) {
        markdown_.paint(ctx);
    } else if (!loading_ && !path_.empty()) {
        code_.paint(ctx);
    }
    // Painted after the body, so the bars lie on top of it.
    search_.paint(ctx);
    goto_.paint(ctx);
    ctx.pop_clip();
    widgets::finish_paint(*this);
}

void FileEditor::set_visible(bool v) {
    // The popups and the translation tip are closed along with the editor; otherwise they could
    // stay open over whatever replaces it.
    if (!v) {
        code_.hide_translation_tip();
        encodings_.hide();
        recent_.hide();
    }
    fw::UIComponent::set_visible(v);
}

// ---- session state -----------------------------------------------------------------------------------

void FileEditor::save_state(fw::SessionPersistState& s) {
    // A hidden or empty editor stores null as its file and writes no caret or top line.
    const bool shown = visible() && !path_.empty();
    s.set("file_editor.current_file", shown ? boost::json::value(path_) : boost::json::value(nullptr));
    if (shown) {
        s.set("file_editor.cursor_byte", static_cast<std::uint64_t>(code_.buffer().cursor_byte()));
        s.set("file_editor.top_line", static_cast<std::uint64_t>(code_.top_line()));
    }
    boost::json::array open;
    for (const auto& f : recent_.files())
        open.emplace_back(f);
    s.set("file_editor.open_files", std::move(open));
    // Run before the map is written, so the file on screen is stored with its present position.
    remember_top_line();
    boost::json::object positions;
    for (const auto& [p, top] : scroll_positions_)
        positions[p] = static_cast<std::uint64_t>(top);
    s.set("file_editor.scroll_positions", std::move(positions));
    fw::UIComponent::save_state(s);
}

void FileEditor::restore_state(const fw::SessionPersistState& s) {
    if (const auto positions = s.get("file_editor.scroll_positions"); positions && positions->is_object()) {
        scroll_positions_.clear();
        for (const auto& [key, value] : positions->as_object()) {
            // Parsed JSON holds a number that fits as a signed integer even if it was written from
            // an unsigned one, so both kinds are accepted. Negative values and other types are
            // skipped.
            if (value.is_uint64()) {
                scroll_positions_[std::string(key)] = static_cast<std::size_t>(value.as_uint64());
            } else if (value.is_int64() && value.as_int64() >= 0) {
                scroll_positions_[std::string(key)] = static_cast<std::size_t>(value.as_int64());
            }
        }
    }
    const auto shown = s.get_bool("file_editor.visible");
    // A missing value is not equal to false, so a state without this key still restores the file.
    if (shown == false) {
        pending_restore_.reset();
    } else if (const auto file = s.get_str("file_editor.current_file"); file && !file->empty()) {
        std::optional<std::string> tab_file;
        bool has_tab = false;
        if (const auto* w = ui::model().find_window(state().window_id)) {
            if (const auto* tab = w->active_tab_info()) {
                has_tab = true;
                tab_file = tab->file_editor_current_file;
            }
        }
        // The saved caret is kept when the tab names the same file or none at all; a tab showing a
        // different file does not get it.
        if (!tab_file || slashes(*tab_file) == slashes(*file)) {
            pending_restore_ =
                Restore{*file, static_cast<std::size_t>(s.get_u64("file_editor.cursor_byte").value_or(0)),
                        static_cast<std::size_t>(s.get_u64("file_editor.top_line").value_or(0))};
        }
        // The file is requested here only for a tab that has none, with an active session and a
        // callback to ask. Otherwise the pending restore waits until apply_pending_restore runs.
        if (has_tab && !tab_file && ui::model().active_session_id_for_window(state().window_id) &&
            open_file) {
            open_file(*file);
            // Remembered so that the owner can learn through take_restored_open that this open
            // came from the restore.
            restored_open_ = *file;
        }
    }
    fw::UIComponent::restore_state(s);
}

}  // namespace quarn::app::ui::editor
