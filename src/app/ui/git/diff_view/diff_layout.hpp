#pragma once
// The diff view's geometry and scrolling: header band, line-number gutter, text column and scrollbar;
// rows cut into visual lines by the shared wrap worker (one visual line per row until it answers);
// positions between pixels, visual lines and rows; and the glyph positions of visible lines.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/text/file_document.hpp"
#include "app/ui/git/diff_view/diff_parser.hpp"
#include "app/ui/git/diff_view/wrap_worker.hpp"
#include "ui/draw_context.hpp"
#include "ui/types.hpp"

namespace quarn::app::ui::git::diff_view {

inline constexpr std::int32_t kHeaderHeight = 32;
inline constexpr std::int32_t kGutterWidth = 96;
inline constexpr std::int32_t kNumberColumnWidth = 48;
inline constexpr std::int32_t kScrollbarWidth = 14;
inline constexpr std::int32_t kTextInset = 8;
inline constexpr std::int32_t kMinLineHeight = 20;

// Everything below the header band.
quarn::ui::Rect content_rect(quarn::ui::Rect frame);
// The text column right of the gutter, left of the scrollbar.
quarn::ui::Rect column_layout(quarn::ui::Rect frame);
// The text column less its left inset; its left edge is where text starts.
quarn::ui::Rect text_viewport_rect(quarn::ui::Rect frame);
inline std::int32_t text_origin_x(quarn::ui::Rect frame) {
    return text_viewport_rect(frame).x;
}
// max(ceil(height of "Mg") + 2, 20) in the context's current font.
std::int32_t line_height_for(const quarn::ui::DrawContext& measure);

class DiffLayout {
public:
    DiffLayout();
    ~DiffLayout();
    DiffLayout(const DiffLayout&) = delete;
    DiffLayout& operator=(const DiffLayout&) = delete;

    // The rows shown (owned by the view, outliving this layout's use of them) and whether their new
    // side is shown and editable.
    void set_rows(const std::vector<SideBySideLine>* rows, bool editable);
    // After a resize: the scroll offset stays within range.
    void set_frame(quarn::ui::Rect frame);
    quarn::ui::Rect frame() const { return frame_; }
    void set_font(std::string family, std::int32_t size);
    void set_tab_width(std::uint32_t width);
    void set_line_height(std::int32_t height);
    const std::string& font_family() const { return font_family_; }
    std::int32_t font_size() const { return font_size_; }
    std::uint32_t tab_width() const { return tab_width_; }
    std::int32_t line_height() const { return line_height_; }

    // Asked when a layout arrives and the view should paint again.
    std::function<void()> on_repaint;

    // The layout for the current width, or none while the worker has not answered.
    VisualLines visual_lines();
    void invalidate_wrap_layout();
    void invalidate_line_geometry();
    // The glyph positions of visual line `visual` showing `text`, kept while the line is near the
    // viewport: lines further than a screen beyond it are dropped as the cache fills.
    text::SharedLineGeometry line_geometry_for(const quarn::ui::DrawContext& measure, std::size_t visual,
                                               std::string_view text);
    std::size_t cached_line_geometry_count() const { return line_geometry_.size(); }
    // Visual lines kept on either side of the viewport.
    std::size_t line_geometry_margin() const;

    std::size_t line_count() const { return rows_ ? rows_->size() : 0; }
    std::size_t visual_line_count() const;
    std::int64_t content_height() const;
    std::int64_t max_scroll_offset() const;
    bool is_scrollbar_visible() const { return content_height() > content_rect(frame_).h; }

    std::optional<VisualLine> visual_line_at(std::size_t index) const;
    std::optional<std::size_t> visual_line_from_y(std::int32_t y) const;
    std::optional<std::size_t> row_from_y(std::int32_t y) const;
    std::size_t visual_index_for_row(std::size_t row) const;
    std::size_t visual_index_for_pos(std::size_t row, std::size_t byte) const;
    std::size_t current_top_row() const;

    std::int32_t scroll_y() const { return scroll_y_; }
    void set_scroll_y(std::int64_t y);
    void scroll_to_row(std::size_t row);
    void scroll_by(std::int32_t wheel_pixels) { set_scroll_y(std::int64_t{scroll_y_} - wheel_pixels); }
    bool scrollbar_hit_test(std::int32_t x, std::int32_t y) const;
    // Thumb dragging: the pointer's y maps to an offset over the track.
    void set_scroll_offset_from_y(std::int32_t y);

    std::uint64_t view_id() const { return view_id_; }
    std::uint64_t wrap_generation() const { return wrap_generation_; }
    std::optional<std::pair<std::uint64_t, std::uint32_t>> pending_wrap() const { return pending_wrap_; }

private:
    std::optional<std::string_view> displayed_text(std::size_t row) const;
    bool cache_valid(std::uint32_t width) const;
    void evict_far_line_geometry();

    const std::vector<SideBySideLine>* rows_ = nullptr;
    bool editable_ = false;
    quarn::ui::Rect frame_;
    std::string font_family_;
    std::int32_t font_size_ = 12;
    std::uint32_t tab_width_ = 4;
    std::int32_t line_height_ = kMinLineHeight;
    std::int32_t scroll_y_ = 0;

    std::uint64_t view_id_ = 0;
    std::uint64_t wrap_generation_ = 1;
    std::optional<std::pair<std::uint64_t, std::uint32_t>> pending_wrap_;  // (generation, width)
    std::optional<WorkerResult> wrap_cache_;

    std::uint64_t geometry_generation_ = 1;
    std::unordered_map<std::size_t, std::pair<std::uint64_t, text::SharedLineGeometry>> line_geometry_;
    text::CharWidthMap char_widths_;
};

}  // namespace quarn::app::ui::git::diff_view
