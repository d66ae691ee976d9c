#pragma once
// The commit card shown beside a commit the pointer rests on: author and date, the message laid out as
// markdown (its first line a heading) in a scrollable body whose text can be selected and copied, and a
// footer with the short hash, a copy and a translate button. It lives in a borderless popup of its own.
// Its owners hand it a `GitTipData` and the anchor rectangle in screen coordinates; the card keeps the
// anchor and itself as the area the pointer may cross without the card closing.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The model's and the kit's headers before quarn::app::ui opens (see framework.hpp and the markdown
// headers).
#include "app/syntax/syntax_highlighter.hpp"
#include "app/widgets/theme/highlight_style.hpp"
#include "app/ui/framework.hpp"
#include "app/ui/markdown/layout.hpp"
#include "app/ui/markdown/paint.hpp"
#include "app/ui/markdown/parser.hpp"

namespace quarn::app::ui::git {

struct GitTipData {
    std::string hash;
    std::string text;  // rendered in the body: the message, or its translation while shown
    std::string message;
    std::string author;
    std::string date;
    std::string exact_time;
    std::optional<std::string> translation;
    bool showing_translation = false;
    bool operator==(const GitTipData&) const = default;
};

// A tip an owner asked for during an event; the panel shows it after the event.
struct PendingTipShow {
    GitTipData data;
    Rect anchor;  // screen coordinates
};

// The first 12 bytes of the hash, or all of it when shorter.
std::string short_hash(std::string_view hash);
// "2 days ago (Mar 05, 2024 14:30)" from the log's date and an exact time "2024-03-05 14:30:00 +0800";
// the day as written in other languages than English; the date alone without an exact time.
std::string format_author_date(std::string_view date, std::string_view exact_time, bool english);
std::string format_author_date(std::string_view date, std::string_view exact_time);
// Screen x of a card `width` wide beside `anchor`: 8 right of it, or 8 left of it when the card would
// cross the screen's right edge.
std::int32_t tip_screen_x(const Rect& anchor, std::int32_t width, std::int32_t screen_width);
// The message split at its first line break into a level-3 heading (the trimmed subject) and the
// blocks of the rest; one empty paragraph when that yields nothing.
std::vector<markdown::Block> tip_blocks(std::string_view text);

class GitTip : public UIComponent {
public:
    static constexpr std::int32_t kMaxLayoutWidth = 288;
    static constexpr std::int32_t kMinLayoutWidth = 168;
    static constexpr std::int32_t kMaxHeight = 600;
    static constexpr std::int32_t kCopiedTicks = 90;

    GitTip();
    ~GitTip() override;

    // Opens the card beside `anchor` for `data`; nothing when the same commit is shown already. A
    // parent window that is gone drops the tip.
    void show(WindowId parent, std::uint64_t owner_id, GitTipData data, Rect anchor);
    // The content of `show` without a window: data, selection and copy state reset, layout rebuilt.
    void load(GitTipData data);
    void hide();
    // Advances the copy feedback: the success colour lasts 90 ticks.
    void tick();
    bool is_showing_hash(std::string_view hash) const;
    bool contains_safe_screen_point(std::int32_t x, std::int32_t y) const;
    // The 100 wide strip left of the card.
    bool near_left_edge(std::int32_t x, std::int32_t y) const;
    const std::optional<GitTipData>& data() const { return data_; }
    std::optional<GitTipData>& data() { return data_; }
    // After an owner changed `data` in place: new layout, the open popup resized.
    void recompute_size_and_repaint();
    // The translate button with no translation yet asks through this (hash, message); the owner sends
    // the request for its active session, or does nothing without one.
    std::function<void(const std::string& hash, const std::string& message)> on_translate;

    void rebuild_layout();
    struct ScrollbarGeom {
        Rect track;
        Rect thumb;  // as drawn: at least 20 high
        std::int32_t thumb_len = 0;
    };
    std::optional<ScrollbarGeom> scrollbar_geom() const;
    void apply_scrollbar_drag(std::int32_t y);
    std::optional<std::pair<std::size_t, std::size_t>> selection_range() const;
    void clear_selection();
    std::optional<std::size_t> point_to_text_offset(std::int32_t x, std::int32_t y) const;
    // Copy or translate at a point in tip coordinates; true when it acted.
    bool handle_action_click(std::int32_t x, std::int32_t y);

    std::int32_t width() const { return width_; }
    std::int32_t height() const { return height_; }
    std::int32_t scroll_offset() const { return scroll_offset_; }
    std::int32_t max_scroll() const { return max_scroll_; }
    bool copied() const { return copied_; }
    const std::vector<markdown::Block>& blocks() const { return blocks_; }
    const std::string& doc_text() const { return doc_text_; }
    std::optional<Rect> tip_screen_rect() const { return tip_screen_rect_; }
    Rect copy_rect() const { return copy_rect_; }
    Rect translate_rect() const { return translate_rect_; }
    widgets::Popup& popup() { return popup_; }

    Size measure(const Constraints& c) override { return c.clamp(width_, height_); }
    void arrange(const Rect& rect) override { set_frame(rect); }
    bool hit_test(std::int32_t x, std::int32_t y) const override;
    void paint(DrawContext& ctx) override;
    EventResult on_mouse_down(const MouseEvent& e) override;
    EventResult on_mouse_up(const MouseEvent& e) override;
    EventResult on_mouse_move(const MouseEvent& e) override;
    void on_mouse_leave() override;
    EventResult on_mouse_wheel(const WheelEvent& e) override;

private:
    void repaint();

    widgets::Popup popup_;
    std::optional<GitTipData> data_;
    std::vector<markdown::Block> blocks_;
    std::string doc_text_;
    std::optional<markdown::Layout> layout_;
    std::vector<markdown::Frag> fragments_;
    std::int32_t width_ = 320;
    std::int32_t height_ = 100;
    Rect body_rect_;
    std::int32_t scroll_offset_ = 0;
    std::int32_t max_scroll_ = 0;
    std::optional<std::size_t> selection_anchor_;
    std::optional<std::size_t> selection_end_;
    bool selecting_ = false;
    bool scrollbar_dragging_ = false;
    std::int32_t scrollbar_grab_ = 0;
    Rect copy_rect_;
    Rect translate_rect_;
    bool translate_hovered_ = false;
    bool copied_ = false;
    std::int32_t copied_ticks_ = 0;
    std::optional<Rect> safe_area_;
    std::optional<Rect> tip_screen_rect_;
    WindowId parent_ = WindowId::none();
    std::uint64_t owner_id_ = 0;
    bool dismiss_wired_ = false;
};

}  // namespace quarn::app::ui::git
