#pragma once
// The file editor pane: a 32-pixel header over the code editor, with the find and go-to bars
// floating over it. It owns the current file: its path, the loading state, the save in flight, the
// scroll position of every file opened, the recent files, the close confirmation and the state kept
// with the session. Files are read and saved by the server through the content panel's hooks.

// The widget kit and the model are read before quarn::app::ui opens (see framework.hpp).
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/ui/editor/code_editor/code_editor.hpp"
#include "app/ui/editor/editor_header.hpp"
#include "app/ui/editor/encoding_dropdown.hpp"
#include "app/ui/editor/recent_dropdown.hpp"
#include "app/ui/editor/search_bar.hpp"
#include "app/ui/framework.hpp"
#include "app/ui/markdown/markdown_preview.hpp"
#include "app/ui/ticking.hpp"
#include "app/widgets/dialogs/confirm_dialog.hpp"
#include "app/widgets/menu/context_menu.hpp"

namespace quarn::app::ui::editor {

// A jump to a search hit once its file is shown.
struct SearchGoto {
    std::string path;
    std::uint32_t line = 0;
    std::string match;
    bool operator==(const SearchGoto&) const = default;
};

// The question the editor waits on, shown in its dialog.
enum class EditorQuestion : std::uint8_t { None, CloseModified, SaveLossy, ReopenModified };

class FileEditor : public fw::UIComponent, public Ticking {
public:
    static constexpr std::int32_t kHeaderHeight = 32;

    FileEditor();
    ~FileEditor() override;

    // ---- operations of the content panel -----------------------------------------------------------
    void set_content(std::string path, std::vector<std::uint8_t> bytes,
                     std::vector<std::pair<std::size_t, std::size_t>> modified_line_ranges, bool preview);
    // Text already in UTF-8 (a tab's kept copy); `encoding` is informational.
    void set_content(std::string path, std::string text, std::string encoding, bool preview);
    void set_loading_file(std::string path, bool preview);
    void clear();
    void set_recent_files(std::vector<std::string> files);
    void set_active_file(std::optional<std::string> path);
    void apply_pending_restore();
    // The file restore_state asked the model to open, once: the tab records it only when the model
    // has applied that request, after the content panel has shown the tab's editor.
    std::optional<std::string> take_restored_open();
    void request_save(bool close_after);
    void close_now();
    // The save answer for `path`: true when it closed the editor's save in flight.
    bool finish_save(const std::string& path, const std::optional<std::string>& error);
    void hide_search();
    void hide_goto();
    void set_local_session(bool local) { local_session = local; }
    void set_split_icon(bool split_on);
    void goto_search_result(std::uint32_t line, std::string match, std::string path);
    void insert_text(const std::string& text);
    void mark_saved_as_utf8();
    void set_modified(bool modified);
    fw::Rect title_rect() const { return header_.title_rect(); }
    fw::Rect body_rect() const;
    void set_font(std::string family);
    void set_font_size(std::uint16_t size);
    void set_tab_width(std::uint16_t width);
    // Answers the open question as its confirm (true) or cancel button (false).
    void answer(bool confirm);
    // Takes the open question back without answering it (Escape, a click outside).
    void dismiss_question();
    void choose_encoding(const widgets::EncodingInfo& info);
    void choose_recent(const std::string& path);

    // ---- drags -------------------------------------------------------------------------------------
    bool selection_hit_test(std::int32_t x, std::int32_t y);
    std::string selected_text() const { return code_.buffer().selected_text(); }
    std::optional<std::string> selection_context() const { return code_.selection_context(); }
    void update_drop_cursor(std::int32_t x, std::int32_t y);
    void clear_drop_cursor();
    void insert_at_drop(const std::string& text);

    // ---- reads -------------------------------------------------------------------------------------
    std::optional<std::string> file_path() const {
        return path_.empty() ? std::nullopt : std::optional<std::string>(path_);
    }
    std::string text() const { return code_.text(); }
    std::string encoding() const { return std::string(code_.encoding().short_name); }
    bool is_modified() const { return code_.is_modified(); }
    bool is_loading() const { return loading_; }
    bool preview() const { return preview_; }
    // The body shows the rendered document instead of the code editor.
    bool preview_mode() const { return preview_mode_; }
    markdown::MarkdownPreview& markdown_preview() { return markdown_; }
    bool has_document() const { return !path_.empty() && !loading_; }
    EditorQuestion question() const { return question_; }
    widgets::ConfirmDialog& question_dialog() { return dialog_; }
    const std::string& question_text() const { return question_text_; }
    CodeEditor& code_editor() { return code_; }
    // Takes what the highlight and diagram workers answered since the last turn.
    std::optional<TimePoint> tick(TimePoint) override {
        code_.poll_highlight_results();
        markdown_.poll_diagram_results();
        return std::nullopt;
    }
    EditorHeader& header() { return header_; }
    SearchBar& search_bar() { return search_; }
    GotoBar& goto_bar() { return goto_; }
    EncodingDropdown& encoding_dropdown() { return encodings_; }
    RecentDropdown& recent_dropdown() { return recent_; }
    const std::map<std::string, std::size_t>& scroll_positions() const { return scroll_positions_; }
    const std::vector<std::string>& recent_files() const { return recent_.files(); }

    // ---- hooks of the content panel ----------------------------------------------------------------
    std::function<void()> on_close;
    std::function<void()> on_split_toggle;
    // Sends the save; false when the window has no active session to save through.
    std::function<bool(const std::string& path, const std::string& text)> save_file;
    std::function<void(const std::string& path)> open_file;
    std::function<void(const std::string& key, const std::string& text, const std::string& path)> translate;
    std::function<void(const std::string& text)> show_status;
    // The preview button chose rendered (true) or code view for the shown file.
    std::function<void(bool preview)> on_preview_toggled;
    // The text came to hold unsaved edits, or no longer does.
    std::function<void(bool modified)> on_modified_changed;

    std::optional<std::pair<std::string, std::string>> pending_save;  // (path, text) sent to the server
    bool close_after_save = false;
    std::optional<std::string> active_file;
    std::optional<SearchGoto> last_goto;
    std::string font;
    std::uint16_t font_size = 12;
    std::uint16_t tab_width = 4;
    bool local_session = false;
    bool split_icon_on = true;

    // ---- UIComponent -------------------------------------------------------------------------------
    fw::Size measure(const fw::Constraints& c) override { return c.clamp(c.max_w, c.max_h); }
    void arrange(const fw::Rect& rect) override;
    void paint(fw::DrawContext& ctx) override;
    void register_children() override;
    void set_visible(bool v) override;
    void save_state(fw::SessionPersistState& state) override;
    void restore_state(const fw::SessionPersistState& state) override;

private:
    void send_save(bool close_after);
    // `back`: a third button that takes the question back, where `cancel` is an answer.
    void ask(EditorQuestion question, std::string title, std::string message, std::string confirm,
             std::string cancel, std::string back = {});
    void show_find(std::optional<std::string> initial);
    void show_goto();
    void refresh_counter();
    void goto_current_match();
    void remember_top_line();
    void reset_for(std::string path, bool preview);
    void apply_body_mode(bool available, bool wanted);
    void toggle_preview();
    std::string preview_content() const;

    EditorHeader header_;
    CodeEditor code_;
    SearchBar search_;
    GotoBar goto_;
    EncodingDropdown encodings_;
    RecentDropdown recent_;
    widgets::ConfirmDialog dialog_;
    widgets::ContextMenu title_menu_;

    std::string path_;
    bool loading_ = false;
    bool save_again_ = false;  // a save asked while the last one was in flight
    bool preview_ = false;
    bool preview_mode_ = false;
    markdown::MarkdownPreview markdown_;
    std::map<std::string, std::size_t> scroll_positions_;
    struct Restore {
        std::string path;
        std::size_t caret = 0;
        std::size_t top_line = 0;
    };
    std::optional<Restore> pending_restore_;
    std::optional<std::string> restored_open_;
    EditorQuestion question_ = EditorQuestion::None;
    std::string question_text_;
    bool question_close_after_ = false;
    const widgets::EncodingInfo* question_encoding_ = nullptr;
};

}  // namespace quarn::app::ui::editor
