#pragma once
// A markdown document shown read-only: the file editor's preview mode and the diff view's. It owns
// the parsed blocks, the cached layout, the selection, the scroll position, each diagram's zoom and
// pan, and a copy button over the code block under the pointer.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/ui/markdown/layout.hpp"
#include "app/ui/markdown/paint.hpp"
#include "app/ui/markdown/parser.hpp"
#include "app/widgets/theme/theme.hpp"
#include "ui/uicomponent.hpp"

namespace quarn::app::widgets {
class ContextMenu;
}

namespace quarn::app::ui::markdown {

class MarkdownPreview final : public quarn::ui::UIComponent {
public:
    // Opens an "http://", "https://" or "mailto:" target; the owner installs the desktop's opener.
    using UrlOpener = std::function<bool(std::string_view)>;

    MarkdownPreview();
    ~MarkdownPreview() override;

    void set_content(std::string_view text);
    void clear();
    void set_font(std::string_view family);
    void set_font_size(std::int32_t size);
    void set_url_opener(UrlOpener opener) { open_url_ = std::move(opener); }

    void set_scroll(std::int32_t value);
    void scroll_by(std::int32_t delta) { set_scroll(scroll_ + delta); }
    std::int32_t scroll() const { return scroll_; }
    std::int32_t content_height() const { return content_height_; }

    std::optional<std::string> selected_text() const;
    void clear_selection();
    const std::string& doc_text() const { return doc_; }
    const std::optional<Layout>& layout() const { return layout_; }
    const std::vector<Frag>& frags() const { return frags_; }
    const std::vector<LinkRegion>& link_regions() const { return links_; }
    const std::vector<CodeRegion>& code_regions() const { return codes_; }
    std::optional<LinkRegion> link_at(std::int32_t x, std::int32_t y) const;
    // The copy button's rectangle while it shows.
    std::optional<quarn::ui::Rect> copy_button() const;
    // The right-click menu: one "copy" item over the selection.
    widgets::ContextMenu& menu() { return *menu_; }

    quarn::ui::Size measure(const quarn::ui::Constraints& constraints) override;
    void arrange(const quarn::ui::Rect& rect) override;
    void paint(quarn::ui::DrawContext& ctx) override;
    // Repaints (laying out again) once a diagram that showed as its source has been laid out, and lays
    // out a slice more of a long document whose first frames laid out only what they showed. Called at
    // each turn of the main loop.
    void poll_diagram_results();
    quarn::ui::EventResult on_key_down(const quarn::ui::KeyEvent& e) override;
    quarn::ui::EventResult on_mouse_down(const quarn::ui::MouseEvent& e) override;
    quarn::ui::EventResult on_mouse_move(const quarn::ui::MouseEvent& e) override;
    quarn::ui::EventResult on_mouse_up(const quarn::ui::MouseEvent& e) override;
    void on_mouse_leave() override;
    quarn::ui::EventResult on_mouse_wheel(const quarn::ui::WheelEvent& e) override;

private:
    using Range = std::pair<std::size_t, std::size_t>;
    struct Selection {
        bool active = false;
        std::size_t anchor = 0, cursor = 0;
        Range range() const { return {std::min(anchor, cursor), std::max(anchor, cursor)}; }
    };

    void reset(std::string_view text);
    std::optional<Range> shown_selection() const;
    bool scrollbar_shown() const;
    std::int32_t thumb_height() const;
    quarn::ui::Rect thumb_rect() const;
    void scroll_to_link(const LinkRegion& link);
    void copy(std::string_view text);
    void update_copy_target(std::int32_t x, std::int32_t y);
    bool over_selection(std::int32_t x, std::int32_t y) const;

    std::vector<Block> blocks_;
    std::string doc_;
    std::optional<Layout> layout_;
    std::vector<Frag> frags_;
    std::vector<CodeRegion> codes_;
    std::vector<LinkRegion> links_;
    std::vector<DiagramRegion> diagrams_;
    std::map<DiagramKey, DiagramViewport> viewports_;
    std::string font_ = "Courier New";
    std::int32_t font_size_ = 12;
    std::int32_t scroll_ = 0;
    std::int32_t content_height_ = 0;
    Selection selection_;
    std::optional<Range> previous_selection_;
    bool line_selected_ = false, was_line_selected_ = false, word_selected_ = false, selecting_ = false;
    std::optional<std::size_t> pressed_link_, hovered_link_;
    std::optional<std::pair<DiagramKey, std::pair<std::int32_t, std::int32_t>>> pan_drag_;
    std::optional<std::pair<std::int32_t, std::int32_t>> thumb_drag_;  // start y, scroll at start
    std::optional<std::int32_t> track_press_;
    std::optional<std::pair<std::int32_t, std::int32_t>> pointer_;
    std::optional<std::size_t> copy_target_;
    std::optional<quarn::ui::Rect> copy_rect_;
    std::string copy_text_;
    bool copied_ = false;
    UrlOpener open_url_;
    std::unique_ptr<widgets::ContextMenu> menu_;
};

}  // namespace quarn::app::ui::markdown
