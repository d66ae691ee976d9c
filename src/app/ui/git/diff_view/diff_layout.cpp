/*
 * Turns a frame, a font and a set of rows into pixel geometry and keeps the scroll offset inside
 * the content. Changing the rows, font, tab width or text width starts a new wrap generation;
 * visual_lines then sends a job for it to the shared worker and picks up the answer on a later
 * call. Until then lookups treat each row as one visual line. Glyph positions are cached under a
 * generation of their own, which also advances when a wrap result arrives and renumbers the visual
 * lines.
 */
#include "app/ui/git/diff_view/diff_layout.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quarn::app::ui::git::diff_view {

using quarn::ui::Rect;

Rect content_rect(Rect frame) {
    return Rect{frame.x, frame.y + kHeaderHeight, frame.w, std::max(frame.h - kHeaderHeight, 0)};
}

Rect column_layout(Rect frame) {
    const Rect content = content_rect(frame);
    // A frame 800 wide leaves 800 - 96 - 14 = 690 for the column, and text_viewport_rect takes
    // another 8 off, so text wraps at 682. A frame too narrow gives width 0, not a negative one.
    return Rect{frame.x + kGutterWidth, content.y, std::max(frame.w - kGutterWidth - kScrollbarWidth, 0),
                content.h};
}

Rect text_viewport_rect(Rect frame) {
    const Rect column = column_layout(frame);
    return Rect{frame.x + kGutterWidth + kTextInset, column.y, std::max(column.w - kTextInset, 0), column.h};
}

std::int32_t line_height_for(const quarn::ui::DrawContext& measure) {
    const float h = measure.measure_text("Mg").height;
    return std::max(static_cast<std::int32_t>(std::ceil(h)) + 2, kMinLineHeight);
}

namespace {
std::uint64_t next_generation(std::uint64_t g) {
    // Wraps to 1, so 0 is never handed out as a generation.
    return g == std::numeric_limits<std::uint64_t>::max() ? 1 : g + 1;
}
}  // namespace

DiffLayout::DiffLayout() : view_id_(WrapLayoutWorker::instance().new_view_id()) {}

DiffLayout::~DiffLayout() {
    // Pairs with new_view_id in the constructor. Copying is deleted, so two layouts never share
    // one id and one cannot end it for the other.
    WrapLayoutWorker::instance().forget(view_id_);
}

void DiffLayout::set_rows(const std::vector<SideBySideLine>* rows, bool editable) {
    rows_ = rows;
    editable_ = editable;
    // Done even for an unchanged pointer, because the vector behind it may have been edited in
    // place.
    invalidate_wrap_layout();
}

void DiffLayout::set_frame(Rect frame) {
    frame_ = frame;
    set_scroll_y(scroll_y_);
}

void DiffLayout::set_font(std::string family, std::int32_t size) {
    // Raised before the comparison, so that repeated calls with 0 count as the same size 1 and
    // don't discard the layout.
    size = std::max(size, 1);
    if (family == font_family_ && size == font_size_) return;
    font_family_ = std::move(family);
    font_size_ = size;
    // Measured widths belong to the old font; kept, they would misplace the glyphs of newly built
    // lines.
    char_widths_.clear();
    invalidate_wrap_layout();
}

void DiffLayout::set_tab_width(std::uint32_t width) {
    width = std::clamp<std::uint32_t>(width, 1, 8);
    if (width == tab_width_) return;
    tab_width_ = width;
    char_widths_.clear();
    invalidate_wrap_layout();
}

void DiffLayout::set_line_height(std::int32_t height) {
    line_height_ = std::max(height, 1);
    set_scroll_y(scroll_y_);
}

std::optional<std::string_view> DiffLayout::displayed_text(std::size_t row) const {
    if (!rows_) return std::nullopt;
    return row_content(*rows_, row, editable_);
}

void DiffLayout::invalidate_wrap_layout() {
    // Advancing the generation makes later checks refuse answers to jobs already sent, and
    // clearing the pending entry lets visual_lines send a fresh job.
    wrap_generation_ = next_generation(wrap_generation_);
    pending_wrap_.reset();
    wrap_cache_.reset();
    invalidate_line_geometry();
    WrapLayoutWorker::instance().set_current(view_id_, wrap_generation_);
}

void DiffLayout::invalidate_line_geometry() {
    line_geometry_.clear();
    geometry_generation_ = next_generation(geometry_generation_);
}

bool DiffLayout::cache_valid(std::uint32_t width) const {
    return wrap_cache_ && wrap_cache_->generation == wrap_generation_ && wrap_cache_->width == width;
}

VisualLines DiffLayout::visual_lines() {
    const std::int32_t w = text_viewport_rect(frame_).w;
    // With no room for text no job is sent. A remaining cache is of the current generation, since
    // invalidating clears it, so its lines can still serve.
    if (w < 1) return wrap_cache_ ? wrap_cache_->lines : nullptr;
    const auto width = static_cast<std::uint32_t>(w);
    // A changed width counts as a new generation too, which keeps an answer for the old width from
    // being taken as current.
    if ((wrap_cache_ && wrap_cache_->width != width) || (pending_wrap_ && pending_wrap_->second != width))
        invalidate_wrap_layout();
    if (cache_valid(width)) return wrap_cache_->lines;

    WrapLayoutWorker& worker = WrapLayoutWorker::instance();
    if (std::optional<WorkerResult> result = worker.take_result(view_id_, wrap_generation_)) {
        if (result->width == width) {
            wrap_cache_ = std::move(result);
            pending_wrap_.reset();
            // The cached glyph positions were keyed by row number while no layout existed. The
            // same keys now mean wrapped pieces, so they must go.
            invalidate_line_geometry();
            // Wrapping changes the content height, so the old offset is clamped again before the
            // repaint is asked for.
            set_scroll_y(scroll_y_);
            if (on_repaint) on_repaint();
        }
    }
    // One job is outstanding per generation and width: painting again while waiting finds the
    // pending pair and sends nothing.
    if (!cache_valid(width) &&
        !(pending_wrap_ && *pending_wrap_ == std::make_pair(wrap_generation_, width))) {
        WrapLayoutJob job;
        job.view_id = view_id_;
        job.generation = wrap_generation_;
        // The sizes are added up first so that the job's text storage is reserved once, before the
        // second pass fills it.
        std::size_t bytes = 0;
        for (std::size_t row = 0; row < line_count(); ++row)
            bytes += displayed_text(row).value_or(std::string_view()).size();
        job.texts.reserve(line_count(), bytes);
        for (std::size_t row = 0; row < line_count(); ++row)
            job.texts.push_back(displayed_text(row));
        job.font_family = font_family_;
        job.font_size = font_size_;
        job.tab_width = tab_width_;
        job.width = width;
        worker.set_current(view_id_, wrap_generation_);
        worker.send(std::move(job));
        pending_wrap_ = std::make_pair(wrap_generation_, width);
    }
    return cache_valid(width) ? wrap_cache_->lines : nullptr;
}

text::SharedLineGeometry DiffLayout::line_geometry_for(const quarn::ui::DrawContext& measure,
                                                       std::size_t visual, std::string_view text) {
    auto it = line_geometry_.find(visual);
    // A hit needs the same text as well as the same generation, because the index alone does not
    // say what the line shows.
    if (it != line_geometry_.end() && it->second.first == geometry_generation_ && it->second.second &&
        it->second.second->text == text)
        return it->second.second;
    auto geometry =
        std::make_shared<const text::LineGeometry>(text::LineGeometry::build(measure, text, char_widths_));
    line_geometry_[visual] = {geometry_generation_, geometry};
    // With content 600 high and lines of 20 the margin is 600 / 20 + 2 = 32, so a sweep starts
    // above 4 * 32 + 64 = 192 entries.
    if (line_geometry_.size() > 4 * line_geometry_margin() + 64) evict_far_line_geometry();
    return geometry;
}

std::size_t DiffLayout::line_geometry_margin() const {
    return static_cast<std::size_t>(std::max(content_rect(frame_).h, 0) / line_height_) + 2;
}

void DiffLayout::evict_far_line_geometry() {
    // Sweeps only once the cache holds twice the kept window and more, so each sweep pays for itself.
    const std::size_t top = static_cast<std::size_t>(scroll_y_ / line_height_);
    const std::size_t margin = line_geometry_margin();
    const std::size_t keep_first = top > margin ? top - margin : 0;
    const std::size_t keep_end = top + 2 * margin;
    std::erase_if(line_geometry_, [&](const auto& entry) {
        return entry.first < keep_first || entry.first >= keep_end ||
               entry.second.first != geometry_generation_;
    });
}

std::size_t DiffLayout::visual_line_count() const {
    const bool laid_out = wrap_cache_ && wrap_cache_->generation == wrap_generation_;
    return laid_out ? wrap_cache_->lines->size() : line_count();
}

std::int64_t DiffLayout::content_height() const {
    return static_cast<std::int64_t>(visual_line_count()) * line_height_;
}

std::int64_t DiffLayout::max_scroll_offset() const {
    return std::max<std::int64_t>(0, content_height() - content_rect(frame_).h);
}

void DiffLayout::set_scroll_y(std::int64_t y) {
    // The offset is stored in 32 bits while heights are computed in 64, so the limit is also
    // capped to what the field can hold.
    const std::int64_t top =
        std::min<std::int64_t>(max_scroll_offset(), std::numeric_limits<std::int32_t>::max());
    scroll_y_ = static_cast<std::int32_t>(std::clamp<std::int64_t>(y, 0, top));
}

std::optional<VisualLine> DiffLayout::visual_line_at(std::size_t index) const {
    if (wrap_cache_ && wrap_cache_->generation == wrap_generation_) {
        if (index >= wrap_cache_->lines->size()) return std::nullopt;
        return (*wrap_cache_->lines)[index];
    }
    std::optional<std::string_view> text = displayed_text(index);
    if (!text) return std::nullopt;
    // Without a layout the index is a row number, and the piece covers the row's whole text.
    return VisualLine{index, 0, text->size()};
}

std::optional<std::size_t> DiffLayout::visual_line_from_y(std::int32_t y) const {
    const Rect content = content_rect(frame_);
    if (y < content.y || y >= content.bottom()) return std::nullopt;
    // The index is not checked against the line count: a point in the blank space below the last
    // line gives an index past the end, which row_from_y turns into the last row.
    return static_cast<std::size_t>((std::int64_t{y} - content.y + scroll_y_) / line_height_);
}

std::optional<std::size_t> DiffLayout::row_from_y(std::int32_t y) const {
    // Needed before the `line_count() - 1` below, which would wrap around for no rows.
    if (line_count() == 0) return std::nullopt;
    std::optional<std::size_t> visual = visual_line_from_y(y);
    if (!visual) return std::nullopt;
    std::optional<VisualLine> line = visual_line_at(*visual);
    return line ? std::min(line->row, line_count() - 1) : line_count() - 1;
}

std::size_t DiffLayout::visual_index_for_row(std::size_t row) const {
    if (!(wrap_cache_ && wrap_cache_->generation == wrap_generation_)) return row;
    const std::vector<VisualLine>& lines = *wrap_cache_->lines;
    // Finds the first piece of the row, which requires the lines to be ordered by row. A row
    // beyond the layout gives the last visual line.
    auto it = std::lower_bound(lines.begin(), lines.end(), row,
                               [](const VisualLine& l, std::size_t r) { return l.row < r; });
    if (it == lines.end()) return lines.empty() ? 0 : lines.size() - 1;
    return static_cast<std::size_t>(it - lines.begin());
}

std::size_t DiffLayout::visual_index_for_pos(std::size_t row, std::size_t byte) const {
    if (!(wrap_cache_ && wrap_cache_->generation == wrap_generation_)) return row;
    const std::vector<VisualLine>& lines = *wrap_cache_->lines;
    std::size_t index = visual_index_for_row(row);
    // A byte on a cut belongs to the following piece. For pieces 0 to 40 and 40 to 75 of one row,
    // byte 40 gives the second, and byte 75 stays there because no further piece of the row
    // follows.
    while (index + 1 < lines.size() && lines[index + 1].row == row && byte >= lines[index].end)
        ++index;
    return index;
}

std::size_t DiffLayout::current_top_row() const {
    if (content_rect(frame_).h <= 0) return 0;
    std::optional<VisualLine> line = visual_line_at(static_cast<std::size_t>(scroll_y_ / line_height_));
    return line ? line->row : 0;
}

void DiffLayout::scroll_to_row(std::size_t row) {
    const std::int64_t y =
        static_cast<std::int64_t>(visual_index_for_row(row)) * line_height_ - content_rect(frame_).h / 2;
    set_scroll_y(y);
}

bool DiffLayout::scrollbar_hit_test(std::int32_t x, std::int32_t y) const {
    return x >= frame_.right() - kScrollbarWidth && x < frame_.right() && y >= frame_.y + 36 &&
           y <= frame_.y + std::max(frame_.h, kHeaderHeight) - 4;
}

void DiffLayout::set_scroll_offset_from_y(std::int32_t y) {
    const std::int64_t area = content_rect(frame_).h;
    const std::int64_t d = std::max<std::int64_t>(area, 1);
    const std::int64_t total = content_height();
    // Everything fits, so there is nothing to scroll. This also keeps a total of 0 away from the
    // division below.
    if (d >= total) {
        scroll_y_ = 0;
        return;
    }
    const std::int64_t track = std::max<std::int64_t>(area - 8, 1);
    const std::int64_t thumb = std::max<std::int64_t>(d * track / total, 18);
    // The pointer is taken as the middle of the thumb. With area 408 and total 2000, the track is
    // 400, the thumb 81 and the largest offset 1592; a pointer 236 below the frame's top gives
    // 1592 * (236 - 40 - 36) / 319 = 798, about half way.
    const std::int64_t offset = max_scroll_offset() * (std::int64_t{y} - thumb / 2 - frame_.y - 36) /
                                std::max<std::int64_t>(track - thumb, 1);
    set_scroll_y(offset);
}

}  // namespace quarn::app::ui::git::diff_view
