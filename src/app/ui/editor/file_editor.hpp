#pragma once
// The file editor pane (header, code editor, markdown preview). Stand-in body: the document state and
// the operations the content panel calls, and the callbacks it installs.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/ui/stand_in_pane.hpp"

namespace quarn::app::ui::editor {

// A jump to a search hit once its file is shown.
struct SearchGoto {
    std::string path;
    std::uint32_t line = 0;
    std::string match;
    bool operator==(const SearchGoto&) const = default;
};

class FileEditor : public TextPaneStandIn {
public:
    static constexpr std::int32_t kHeaderHeight = 32;

    FileEditor() : TextPaneStandIn("Editor") {}

    void set_content(std::string path, std::string text, std::string encoding, bool preview) {
        path_ = std::move(path);
        text_ = std::move(text);
        encoding_ = std::move(encoding);
        preview_ = preview;
        loading_ = false;
        modified_ = false;
        invalidate();
    }
    void set_loading_file(std::string path, bool preview) {
        path_ = std::move(path);
        text_.clear();
        preview_ = preview;
        loading_ = true;
        modified_ = false;
        invalidate();
    }
    void clear() {
        path_.reset();
        text_.clear();
        loading_ = false;
        modified_ = false;
        pending_save.reset();
        close_after_save = false;
        invalidate();
    }
    void set_recent_files(std::vector<std::string> files) { recent_files = std::move(files); }
    void set_active_file(std::optional<std::string> path) { active_file = std::move(path); }
    void apply_pending_restore() { ++restores; }
    void set_local_session(bool local) { local_session = local; }
    void set_split_icon(bool split_on) { split_icon_on = split_on; }
    // CodeEditor::goto_search_result
    void goto_search_result(std::uint32_t line, std::string match, std::string path) {
        last_goto = SearchGoto{std::move(path), line, std::move(match)};
    }
    // Typing, for tests and the drop of file paths.
    void insert_text(const std::string& text) {
        text_ += text;
        modified_ = true;
    }
    void mark_saved_as_utf8() {
        modified_ = false;
        encoding_ = "UTF-8";
    }
    void set_modified(bool modified) { modified_ = modified; }
    // The title in the header, where a press may start dragging the pane.
    Rect title_rect() const {
        const Rect f = frame();
        return Rect{f.x, f.y, std::max(f.w - 64, 0), std::min(kHeaderHeight, f.h)};
    }
    // One edit at the drop position, replacing nothing.
    void insert_at_drop(const std::string& text) {
        insert_text(text);
        drop_cursor.reset();
    }
    void set_font(std::string family) { font = std::move(family); }
    void set_font_size(std::uint16_t size) { font_size = std::max<std::uint16_t>(size, 1); }
    void set_tab_width(std::uint16_t width) { tab_width = std::clamp<std::uint16_t>(width, 1, 8); }

    const std::optional<std::string>& file_path() const { return path_; }
    const std::string& text() const { return text_; }
    const std::string& encoding() const { return encoding_; }
    bool is_modified() const { return modified_; }
    bool is_loading() const { return loading_; }
    bool preview() const { return preview_; }
    bool has_document() const { return path_.has_value() && !loading_; }

    std::function<void()> on_close;
    std::function<void()> on_split_toggle;
    std::optional<std::pair<std::string, std::string>> pending_save;  // (path, text) sent to the server
    bool close_after_save = false;
    std::vector<std::string> recent_files;
    std::optional<std::string> active_file;
    std::optional<SearchGoto> last_goto;
    std::string font;
    std::uint16_t font_size = 12;
    std::uint16_t tab_width = 4;
    int restores = 0;
    bool local_session = false;
    bool split_icon_on = true;

private:
    std::optional<std::string> path_;
    std::string text_;
    std::string encoding_ = "UTF-8";
    bool loading_ = false;
    bool modified_ = false;
    bool preview_ = false;
};

}  // namespace quarn::app::ui::editor
