#pragma once
// Painters the conflict screens share: a file row of the conflict lists, a list's group heading, the
// AI confidence badge and explanation block, and the code font of the conflict editor.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/ui/framework.hpp"

namespace quarn::app::ui::git::rebase {

namespace file_list_shared {

// Row (x, y, w, 28) of one conflicted file.
void paint_file_row(DrawContext& ctx, const ThemeColors& c, Rect row, std::string_view path, bool resolved,
                    bool selected, bool hovered, bool interactive);
// The label at (x, y) on a 16 px line, then the file count 8 px further.
void paint_group_head(DrawContext& ctx, std::int32_t x, std::int32_t y, std::string_view label,
                      Color label_color, std::size_t count, Color count_color);
// "90%" for 0.895: rounded half away from zero.
std::string confidence_text(float confidence);
Color confidence_color(const ThemeColors& c, float confidence);
// Draws the badge with its top-left at (x, y); returns its width.
std::int32_t paint_confidence_badge(DrawContext& ctx, const ThemeColors& c, std::int32_t x, std::int32_t y,
                                    float confidence);
// Greedy lines at 11 pt: words joined by one blank, CJK characters breakable anywhere.
std::vector<std::string> wrap_ai_explain_lines(std::string_view text, std::int32_t width);
// The explanation block at (x, y) of width w; returns its height.
std::int32_t paint_ai_explain(DrawContext& ctx, const ThemeColors& c, Rect r, std::string_view text);
// Height the block takes for `text` wrapped at `w`.
std::int32_t ai_explain_height(std::string_view text, std::int32_t w);

// The thin scrollbars of the conflict views: a 3 px track and a thumb of at least 20 px.
struct ScrollBar {
    Rect track;
    Rect thumb;
};
// Vertical bar at (x, y), `length` tall, showing `offset` of `max_offset` over `content` pixels.
ScrollBar vertical_scroll_bar(std::int32_t x, std::int32_t y, std::int32_t length, std::int32_t content,
                              std::int32_t offset, std::int32_t max_offset);
void paint_scroll_bar(DrawContext& ctx, const ThemeColors& c, const ScrollBar& bar);
// Where a press at `pointer` holds the thumb: its own offset inside it, else the thumb's middle.
std::int32_t thumb_grab(std::int32_t pointer, std::int32_t thumb_start, std::int32_t thumb_length);
// The offset that puts the thumb, held `grab` pixels from its start, under `pointer`.
std::int32_t dragged_offset(std::int32_t pointer, std::int32_t grab, std::int32_t track_start,
                            std::int32_t track_length, std::int32_t thumb_length, std::int32_t max_offset);

}  // namespace file_list_shared

// The editor font of the application's settings, cached until the setting changes.
class EditorTypography {
public:
    // (family, size): no family for an empty font name; the size is at least 1. The family is interned.
    std::pair<fw::FontFamily, float> resolve();
    // Height of one line of code text: the text height of "Mg" plus 4.
    std::int32_t line_height();
    // Sets the font on `ctx`.
    void apply(DrawContext& ctx, bool bold);

private:
    std::optional<std::string> name_;
    fw::FontFamily family_;
    float size_ = 12.0f;
    std::uint16_t read_size_ = 0;
};

}  // namespace quarn::app::ui::git::rebase
