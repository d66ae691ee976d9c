#pragma once
// The floating card that shows the AI translation of a selection in the editor or the diff view:
// "Translating…" until the answer arrives, the text laid out as markdown, a title row with a close
// cross, scrolling past 200 points, and placement below (or above) the anchor on screen.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/widgets/popup/popup.hpp"
#include "app/widgets/theme/style.hpp"
#include "ui/uicomponent.hpp"

namespace quarn::app::widgets {

// A laid-out text: its width, the widest line and the content height.
struct TipLayout {
    std::int32_t width = 0;
    std::int32_t extent = 0;
    std::int32_t height = 0;
    std::int32_t line_height = 0;
    std::vector<std::string> lines;
    // What the layout that built it keeps for drawing (the markdown layout keeps its blocks and nodes).
    std::shared_ptr<const void> content;
};

// How the tip lays out and draws its text. The application hands it the markdown layout of the
// document renderer, which sits above this kit; `plain_paragraph_layout` wraps the text as paragraphs.
class TipTextLayout {
public:
    virtual ~TipTextLayout() = default;
    virtual TipLayout build(ui::DrawContext& ctx, const std::string& text, std::int32_t width,
                            float font_size) = 0;
    virtual void draw(ui::DrawContext& ctx, const TipLayout& layout, const ThemeColors& colors,
                      std::int32_t visible_top, std::int32_t visible_bottom, std::int32_t left,
                      std::int32_t top) = 0;
};
std::shared_ptr<TipTextLayout> plain_paragraph_layout();

// Top-left on screen of a width × height card for the anchor: at anchor_x, moved left to end 4 from
// the right edge; below the anchor, or above it when there is no room; never nearer than 4 to the
// top-left.
std::pair<std::int32_t, std::int32_t> place_tip(const ui::Rect& anchor, std::int32_t anchor_x,
                                                std::int32_t width, std::int32_t height, ui::Size screen);

class TranslationTip : public ui::UIComponent {
public:
    explicit TranslationTip(std::shared_ptr<TipTextLayout> layout = plain_paragraph_layout());
    ~TranslationTip() override;

    void show(ui::WindowId owner, std::string key, std::optional<std::string> translation, ui::Rect anchor,
              std::int32_t anchor_x);
    // The tip's state and layout without showing it (show = load, then place on screen).
    void load(ui::WindowId owner, std::string key, std::optional<std::string> translation, ui::Rect anchor,
              std::int32_t anchor_x);
    void update_text(std::string translation);
    void reposition(ui::Rect anchor, std::int32_t anchor_x);
    std::optional<std::string> showing_key() const;
    void hide();
    bool close_hit(std::int32_t x, std::int32_t y) const { return close_rect_.contains(x, y); }
    void set_on_hide(std::function<void()> cb) { on_hide_ = std::move(cb); }

    void rebuild_layout();
    void place_and_show(bool force_show);
    struct ScrollbarGeom {
        ui::Rect track;
        ui::Rect thumb;
    };
    std::optional<ScrollbarGeom> scrollbar_geom() const;
    void apply_scrollbar_drag(std::int32_t y);

    std::int32_t width() const { return width_; }
    std::int32_t height() const { return height_; }
    std::int32_t scroll() const { return scroll_; }
    std::int32_t max_scroll() const { return max_scroll_; }
    std::optional<ui::Rect> placement() const { return placement_; }
    const std::optional<TipLayout>& layout() const { return layout_; }
    Popup& popup() { return popup_; }

    ui::Size measure(const ui::Constraints& c) override { return c.clamp(width_, height_); }
    void arrange(const ui::Rect& rect) override { set_frame(rect); }
    void paint(ui::DrawContext& ctx) override;
    ui::EventResult on_mouse_down(const ui::MouseEvent& e) override;
    ui::EventResult on_mouse_up(const ui::MouseEvent& e) override;
    ui::EventResult on_mouse_move(const ui::MouseEvent& e) override;
    void on_mouse_leave() override;
    ui::EventResult on_mouse_wheel(const ui::WheelEvent& e) override;

private:
    struct Tip {
        std::string key;
        std::optional<std::string> translation;
    };

    std::shared_ptr<TipTextLayout> text_layout_;
    std::optional<ui::Rect> anchor_;
    std::optional<ui::Rect> placement_;
    ui::Rect viewport_;
    Popup popup_;
    std::optional<Tip> tip_;
    ui::WindowId owner_ = ui::WindowId::none();
    ui::Rect close_rect_;
    std::optional<TipLayout> layout_;
    std::function<void()> on_hide_;
    std::int32_t drag_grab_ = 0;
    std::int32_t width_ = 480;
    std::int32_t height_ = 100;
    std::int32_t anchor_x_ = 0;
    std::int32_t scroll_ = 0;
    std::int32_t max_scroll_ = 0;
    bool dragging_ = false;
    bool close_hovered_ = false;
    bool dismiss_wired_ = false;
};

}  // namespace quarn::app::widgets
