#include "app/ui/git/diff_view/diff_view.hpp"

#include <algorithm>
#include <boost/json.hpp>
#include <cmath>
#include <limits>

#include "app/text/file_document.hpp"
#include "app/widgets/paint_util.hpp"
#include "app/widgets/theme/style.hpp"

namespace quarn::app::ui::git {

namespace fw = ::quarn::ui;
namespace dv = diff_view;
using fw::Color;
using fw::EventResult;

namespace {

// Per channel x × b + (1 − x) × a, opaque.
Color blend_color(Color a, Color b, float x) {
    auto mix = [&](std::uint8_t ca, std::uint8_t cb) {
        const float v = x * static_cast<float>(cb) + (1.0f - x) * static_cast<float>(ca);
        return static_cast<std::uint8_t>(std::min(255.0f, v));
    };
    return Color::rgba(mix(a.r(), b.r()), mix(a.g(), b.g()), mix(a.b(), b.b()), 255);
}

struct RowColors {
    Color gutter;
    Color background;
    Color text;
};

RowColors row_colors(dv::RowKind kind, const widgets::ThemeColors& c) {
    const Color panel = c.bg_secondary;
    const Color inset = c.bg_sunken;
    if (kind == dv::RowKind::Context) return {panel, inset, c.text_secondary};
    const Color accent = kind == dv::RowKind::Added ? c.success : c.error;
    return {blend_color(panel, accent, 0.16f), blend_color(inset, accent, 0.18f), accent};
}

fw::FontFamily family_of(const std::string& name) {
    if (name.empty()) return std::nullopt;
    return fw::intern_font_family(name);
}

}  // namespace

GitDiffView::GitDiffView() {
    state().focusable = true;
    layout_.on_repaint = [this] { invalidate(); };
    layout_.set_rows(&rows_, false);
}

void GitDiffView::update_editable() {
    const bool editable = working_tree_ && complete_;
    if (editable == editable_) return;
    editable_ = editable;
    layout_.set_rows(&rows_, editable_);
}

void GitDiffView::set_mode(bool working_tree) {
    if (working_tree == working_tree_) return;
    working_tree_ = working_tree;
    modified = false;
    update_editable();
    layout_.invalidate_wrap_layout();
    invalidate();
}

void GitDiffView::set_diff(dv::ParsedSideBySideDiff parsed, std::string label) {
    pending_save.reset();
    close_after_save = false;
    if (!shown_path_.empty()) scroll_history[shown_path_][label_] = layout_.scroll_y();

    std::string path = parsed.path;
    if (repo_root_ && !repo_root_->empty() && !path.empty()) {
        std::string root = *repo_root_;
        while (!root.empty() && root.back() == '/')
            root.pop_back();
        const std::size_t skip = path.find_first_not_of('/');
        path = root + "/" + (skip == std::string::npos ? std::string() : path.substr(skip));
    }
    shown_path_ = std::move(path);
    label_ = std::move(label);
    rows_ = std::move(parsed.rows);
    right_missing_final_newline_ = parsed.right_missing_final_newline;
    complete_ = parsed.new_side_complete;
    modified = false;
    drop_cursor.reset();
    selection.reset();
    editable_ = working_tree_ && complete_;
    layout_.set_rows(&rows_, editable_);

    std::int32_t scroll = 0;
    if (auto it = scroll_history.find(shown_path_); it != scroll_history.end()) {
        if (auto at = it->second.find(label_); at != it->second.end()) scroll = at->second;
    }
    layout_.set_scroll_y(scroll);
    invalidate();
}

void GitDiffView::set_raw_diff(std::string bytes, std::string path, std::string label) {
    raw_bytes_ = std::move(bytes);
    raw_path_ = std::make_pair(std::move(path), std::move(label));
}

void GitDiffView::clear() {
    pending_save.reset();
    close_after_save = false;
    modified = false;
    encoding_label = "UTF-8";
    raw_bytes_.clear();
    raw_path_.reset();
    rows_.clear();
    complete_ = false;
    editable_ = false;
    right_missing_final_newline_ = false;
    selection.reset();
    drop_cursor.reset();
    layout_.set_rows(&rows_, false);
    // The label, the shown path and the scroll history stay, so the next diff can remember this one.
    invalidate();
}

void GitDiffView::set_font(std::string family) {
    font = std::move(family);
    layout_.set_font(font, font_size);
    measuring_.reset();
}

void GitDiffView::set_font_size(std::uint16_t size) {
    font_size = std::max<std::uint16_t>(size, 1);
    layout_.set_font(font, font_size);
    measuring_.reset();
}

void GitDiffView::set_tab_width(std::uint16_t width) {
    tab_width = std::clamp<std::uint16_t>(width, 1, 8);
    layout_.set_tab_width(tab_width);
}

fw::DrawContext& GitDiffView::measuring() {
    if (!measuring_) {
        measuring_.emplace(fw::DrawContext::new_measuring());
        measuring_->set_font(family_of(font), static_cast<float>(font_size), false);
    }
    return *measuring_;
}

void GitDiffView::arrange(const Rect& rect) {
    set_frame(rect);
    layout_.set_frame(rect);
}

bool GitDiffView::is_editable_row(std::int32_t y) const {
    const std::optional<std::size_t> row = layout_.row_from_y(y);
    return row && dv::is_editable_row(rows_, *row, editable_);
}

void GitDiffView::update_drop_cursor(std::int32_t x, std::int32_t y) {
    drop_cursor = std::pair{x, y};
    invalidate();
}

void GitDiffView::clear_drop_cursor() {
    if (!drop_cursor) return;
    drop_cursor.reset();
    invalidate();
}

std::optional<std::pair<std::size_t, std::size_t>> GitDiffView::text_position_at(std::int32_t x,
                                                                                 std::int32_t y) {
    const std::optional<std::size_t> visual = layout_.visual_line_from_y(y);
    if (!visual) return std::nullopt;
    std::optional<dv::VisualLine> line = layout_.visual_line_at(*visual);
    if (!line) {
        if (rows_.empty()) return std::nullopt;
        const std::size_t last = rows_.size() - 1;
        return std::pair{last, dv::row_content(rows_, last, editable_).value_or("").size()};
    }
    const std::string_view text = dv::row_content(rows_, line->row, editable_).value_or("");
    const std::string_view part = text.substr(line->start, line->end - line->start);
    const text::RenderedLine rendered(part, dv::kWrapCharLimit, tab_width);
    const text::SharedLineGeometry geometry =
        layout_.line_geometry_for(measuring(), *visual, rendered.display);
    const std::int32_t local = x - dv::text_origin_x(frame());
    // The nearest character boundary of the display text, mapped back to the row's bytes.
    std::size_t best_display = 0;
    for (std::size_t i = 0; i < geometry->byte_starts.size(); ++i) {
        if (geometry->xs[i] <= static_cast<float>(local)) best_display = geometry->byte_starts[i];
    }
    std::size_t byte = part.size();
    for (std::size_t b = 0; b <= part.size(); ++b) {
        if (b < part.size() && (static_cast<unsigned char>(part[b]) & 0xC0) == 0x80) continue;
        if (rendered.display_byte_for_original_byte[b] >= best_display) {
            byte = b;
            break;
        }
    }
    return std::pair{line->row, line->start + byte};
}

void GitDiffView::renumber_new_side() {
    std::size_t index = 0;
    std::uint32_t line = 1;
    for (dv::SideBySideLine& row : rows_) {
        if (!row.new_line) continue;
        row.right_index = index++;
        row.new_line = line++;
    }
}

void GitDiffView::insert_text_for_edit(const std::string& text) {
    if (!editable_ || text.empty()) return;
    std::optional<std::pair<std::size_t, std::size_t>> at;
    if (drop_cursor) at = text_position_at(drop_cursor->first, drop_cursor->second);
    if (!at || !dv::is_editable_row(rows_, at->first, editable_)) {
        at.reset();
        for (std::size_t r = 0; r < rows_.size() && !at; ++r)
            if (rows_[r].new_line) at = std::pair{r, std::size_t{0}};
    }
    if (!at) return;
    auto [row_index, byte] = *at;
    dv::SideBySideLine& row = rows_[row_index];
    byte = std::min(byte, row.right_text.size());
    // The row keeps its ending; lines the text adds take the same one, so a CRLF file stays CRLF.
    const std::string tail = row.right_text.substr(byte);
    const bool cr = row.cr;
    std::vector<std::string> pieces;
    for (std::size_t pos = 0;;) {
        const std::size_t nl = text.find('\n', pos);
        std::string piece = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        if (!piece.empty() && piece.back() == '\r') piece.pop_back();
        pieces.push_back(std::move(piece));
        if (nl == std::string::npos) break;
        pos = nl + 1;
    }
    row.right_text = row.right_text.substr(0, byte) + pieces.front();
    std::vector<dv::SideBySideLine> added;
    for (std::size_t i = 1; i < pieces.size(); ++i) {
        dv::SideBySideLine line;
        line.kind = dv::RowKind::Added;
        line.right_text = pieces[i];
        line.new_line = 0;
        line.right_index = 0;
        line.cr = cr;
        added.push_back(std::move(line));
    }
    dv::SideBySideLine& last = added.empty() ? row : added.back();
    last.right_text += tail;
    rows_.insert(rows_.begin() + static_cast<std::ptrdiff_t>(row_index) + 1, added.begin(), added.end());
    renumber_new_side();
    modified = true;
    drop_cursor.reset();
    layout_.invalidate_wrap_layout();
    invalidate();
}

std::string GitDiffView::new_side_text_from_rows() const {
    return dv::new_side_file_text(rows_, right_missing_final_newline_);
}

bool GitDiffView::request_save(bool close_after) {
    if (!editable_ || !modified || shown_path_.empty() || !save_file) return false;
    std::string text = new_side_text_from_rows();
    if (!save_file(shown_path_, text)) return false;
    pending_save = std::make_pair(shown_path_, std::move(text));
    close_after_save = close_after;
    return true;
}

void GitDiffView::flush_scroll_to_history() {
    if (!shown_path_.empty()) scroll_history[shown_path_][label_] = layout_.scroll_y();
}

EventResult GitDiffView::on_mouse_down(const fw::MouseEvent& e) {
    if (!visible()) return EventResult::Bubble;
    if (layout_.is_scrollbar_visible() && layout_.scrollbar_hit_test(e.x, e.y)) {
        thumb_drag_ = true;
        layout_.set_scroll_offset_from_y(e.y);
        flush_scroll_to_history();
        invalidate();
    }
    return EventResult::Consume;
}

EventResult GitDiffView::on_mouse_move(const fw::MouseEvent& e) {
    if (!visible()) return EventResult::Bubble;
    if (thumb_drag_) {
        layout_.set_scroll_offset_from_y(e.y);
        flush_scroll_to_history();
        invalidate();
        return EventResult::Consume;
    }
    return EventResult::Bubble;
}

EventResult GitDiffView::on_mouse_up(const fw::MouseEvent&) {
    if (!visible()) return EventResult::Bubble;
    thumb_drag_ = false;
    return EventResult::Consume;
}

EventResult GitDiffView::on_mouse_wheel(const fw::WheelEvent& e) {
    if (!visible() || !layout_.is_scrollbar_visible()) return EventResult::Bubble;
    const float line = static_cast<float>(layout_.line_height());
    // A notch of a line wheel moves three lines.
    const std::int32_t pixels = e.precise_y == 0.0f ? e.wheel_pixels(3.0f * line) : e.wheel_pixels(line);
    layout_.scroll_by(pixels);
    flush_scroll_to_history();
    invalidate();
    return EventResult::Consume;
}

EventResult GitDiffView::on_key_down(const fw::KeyEvent& e) {
    if (!visible()) return EventResult::Bubble;
    const bool command =
        e.modifiers.meta() || (e.modifiers.ctrl() && !e.modifiers.shift() && !e.modifiers.alt());
    if (command && e.key == fw::KeyCode::character('s')) {
        request_save(false);
        return EventResult::Consume;
    }
    return EventResult::Bubble;
}

void GitDiffView::save_state(fw::SessionPersistState& state) {
    boost::json::object history;
    for (const auto& [path, labels] : scroll_history) {
        boost::json::object inner;
        for (const auto& [label, offset] : labels)
            inner[label] = offset;
        history[path] = std::move(inner);
    }
    state.set(std::string(kScrollHistoryKey), std::move(history));
}

void GitDiffView::restore_state(const fw::SessionPersistState& state) {
    const boost::json::value* value = state.get(kScrollHistoryKey);
    if (!value || !value->is_object()) return;
    std::map<std::string, std::map<std::string, std::int32_t>> history;
    for (const auto& [path, labels] : value->get_object()) {
        if (!labels.is_object()) continue;
        auto& out = history[std::string(path)];
        for (const auto& [label, offset] : labels.get_object()) {
            // Integers only, truncated to 32 bits; floating-point offsets are skipped.
            if (offset.is_int64())
                out[std::string(label)] = static_cast<std::int32_t>(offset.get_int64());
            else if (offset.is_uint64())
                out[std::string(label)] = static_cast<std::int32_t>(offset.get_uint64());
        }
    }
    scroll_history = std::move(history);
}

void GitDiffView::paint(fw::DrawContext& ctx) {
    const Rect f = frame();
    if (!visible() || f.is_empty()) {
        widgets::finish_paint(*this);
        return;
    }
    const widgets::ThemeColors& c = widgets::colors();
    const fw::FontFamily family = family_of(font);
    const auto size = static_cast<float>(font_size);
    ctx.set_font(family, size, false);
    if (measured_line_height_for_size_ != font_size || measured_font_ != font) {
        layout_.set_line_height(dv::line_height_for(ctx));
        measured_line_height_for_size_ = font_size;
        measured_font_ = font;
    }
    ctx.push_clip(f);
    ctx.fill_rect(f, c.bg_sunken);

    // Header band: the file's path, whether it has unsaved edits, and what it is compared with.
    const Rect header{f.x, f.y, f.w, std::min(kHeaderHeight, f.h)};
    ctx.fill_rect(header, c.bg_secondary);
    ctx.fill_rect(Rect{f.x, header.bottom() - 1, f.w, 1}, c.border_subtle);
    ctx.set_font(std::nullopt, 13.0f, false);
    ctx.set_text_color(c.text);
    const std::string title = (modified ? "\xe2\x97\x8f " : "") + shown_path_;
    ctx.draw_text_ex(title, Rect{f.x + 12, f.y, std::max(f.w - 24 - 120, 0), header.h}, 0);
    ctx.set_text_color(c.text_muted);
    ctx.draw_text_ex(label_, Rect{f.x + 12, f.y, std::max(f.w - 24, 0), header.h}, 2);

    const Rect content = dv::content_rect(f);
    if (content.h <= 0) {
        ctx.pop_clip();
        widgets::finish_paint(*this);
        return;
    }
    ctx.push_clip(content);
    layout_.visual_lines();  // takes a finished layout, or asks for one
    const std::int32_t lh = layout_.line_height();
    const std::size_t total = layout_.visual_line_count();
    const std::size_t first = static_cast<std::size_t>(std::max(layout_.scroll_y(), 0) / lh);
    const std::size_t last =
        std::min<std::size_t>(total, first + static_cast<std::size_t>(content.h / lh) + 2);

    ctx.set_font(family, size, false);
    const fw::TextMetrics metrics = ctx.measure_text("Mg");
    const std::int32_t origin = dv::text_origin_x(f);
    const Rect column = dv::column_layout(f);
    const Rect viewport = dv::text_viewport_rect(f);
    for (std::size_t v = first; v < last; ++v) {
        const std::optional<dv::VisualLine> line = layout_.visual_line_at(v);
        if (!line || line->row >= rows_.size()) continue;
        const dv::SideBySideLine& row = rows_[line->row];
        const RowColors colours = row_colors(row.kind, c);
        const std::int32_t y =
            static_cast<std::int32_t>(content.y + static_cast<std::int64_t>(v) * lh - layout_.scroll_y());
        ctx.fill_rect(Rect{f.x, y, dv::kGutterWidth - 1, lh + 1}, colours.gutter);
        ctx.fill_rect(Rect{f.x + dv::kGutterWidth - 1, y, 1, lh + 1}, c.border_subtle);
        ctx.fill_rect(Rect{column.x, y, column.w, lh + 1}, colours.background);
        const std::int32_t baseline = y + (lh - static_cast<std::int32_t>(metrics.height)) / 2 +
                                      static_cast<std::int32_t>(metrics.height - metrics.descent);
        const bool first_of_row = line->start == 0;
        if (first_of_row) {
            ctx.set_text_color(c.text_muted);
            auto number = [&](std::optional<std::uint32_t> n, std::int32_t right) {
                if (!n) return;
                const std::string s = std::to_string(*n);
                const auto w = static_cast<std::int32_t>(std::ceil(ctx.measure_text(s).width));
                ctx.draw_text(s, right - w, baseline);
            };
            number(row.old_line, f.x + 40);
            number(row.new_line, f.x + 88);
        }
        const std::string_view text = dv::row_content(rows_, line->row, editable_).value_or("");
        const std::string_view part =
            text.substr(std::min(line->start, text.size()), line->end - std::min(line->start, line->end));
        const text::RenderedLine rendered(part, dv::kWrapCharLimit, tab_width);
        ctx.push_clip(viewport);
        ctx.set_text_color(colours.text);
        ctx.draw_text(rendered.display, origin, baseline);
        ctx.pop_clip();
    }

    // Where dropped text would go.
    if (drop_cursor && editable_) {
        if (auto at = text_position_at(drop_cursor->first, drop_cursor->second)) {
            const std::size_t v = layout_.visual_index_for_pos(at->first, at->second);
            const std::int32_t y =
                static_cast<std::int32_t>(content.y + static_cast<std::int64_t>(v) * lh - layout_.scroll_y());
            const std::int32_t x = std::clamp(drop_cursor->first, origin, viewport.right());
            ctx.fill_rect(Rect{x, y, 2, lh}, c.accent);
        }
    }

    // Scrollbar: track, runs of removed and added rows, thumb.
    if (layout_.is_scrollbar_visible()) {
        const std::int64_t area = content.h;
        const std::int64_t track_h = std::max<std::int64_t>(area - 8, 1);
        const std::int64_t total_h = std::max<std::int64_t>(layout_.content_height(), 1);
        const std::int32_t track_y = content.y + 4;
        ctx.fill_rounded_rect(Rect{f.right() - 7, track_y, 3, static_cast<std::int32_t>(track_h)}, 2,
                              c.hover);
        for (std::size_t r = 0; r < rows_.size();) {
            const dv::RowKind kind = rows_[r].kind;
            std::size_t end = r + 1;
            while (end < rows_.size() && rows_[end].kind == kind)
                ++end;
            if (kind != dv::RowKind::Context) {
                const std::int64_t v0 = static_cast<std::int64_t>(layout_.visual_index_for_row(r));
                const std::int64_t v1 = end < rows_.size()
                                            ? static_cast<std::int64_t>(layout_.visual_index_for_row(end))
                                            : static_cast<std::int64_t>(total);
                const std::int64_t top = v0 * lh * track_h / total_h;
                const std::int64_t bottom = v1 * lh * track_h / total_h;
                ctx.fill_rect(Rect{f.right() - 11, track_y + static_cast<std::int32_t>(top), 7,
                                   static_cast<std::int32_t>(std::max<std::int64_t>(bottom - top, 1))},
                              kind == dv::RowKind::Added ? c.success : c.error);
            }
            r = end;
        }
        const std::int64_t thumb = std::max<std::int64_t>(area * track_h / total_h, 18);
        const std::int64_t max_scroll = std::max<std::int64_t>(layout_.max_scroll_offset(), 1);
        const std::int64_t thumb_y =
            std::max<std::int64_t>(track_h - thumb, 0) * layout_.scroll_y() / max_scroll;
        ctx.fill_rounded_rect(Rect{f.right() - 7, track_y + static_cast<std::int32_t>(thumb_y), 3,
                                   static_cast<std::int32_t>(thumb)},
                              2, c.text_muted);
    }
    ctx.pop_clip();
    ctx.pop_clip();
    widgets::finish_paint(*this);
}

}  // namespace quarn::app::ui::git
