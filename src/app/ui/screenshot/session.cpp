/*
 * Runs a region selection over frozen display images, from the first press to a save, copy or
 * cancel request. mouse_down picks a Mode by what lies under the pointer, mouse_drag updates the
 * selection or the shape in that mode, and mouse_up commits or drops the result and returns to
 * Idle. Geometry stays in global points, and paint subtracts a display's origin to draw its share.
 * Painting and hit testing both take the buttons from toolbar_buttons, so they agree on the
 * layout. A save or copy request sets saving_, which makes presses, drags and releases do nothing
 * until set_saving(false).
 */
#include "app/ui/screenshot/session.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <numbers>
#include <utility>

#include "app/widgets/theme/style.hpp"

namespace quarn::app::ui::screenshot {

namespace {

using quarn::ui::KeyCode;
using quarn::ui::PointF;

constexpr Color kDim = Color::rgba(0, 0, 0, 0x7a);
constexpr std::string_view kHint = "Drag to select a capture area \u00b7 Esc to cancel";

constexpr std::string_view kRectIcon =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16"><rect x="2.5" y="3.5" width="11" height="9" )"
    R"(rx="1" fill="none" stroke="currentColor" stroke-width="1.5"/></svg>)";
constexpr std::string_view kEllipseIcon =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16"><ellipse cx="8" cy="8" rx="5.5" ry="4.5" )"
    R"(fill="none" stroke="currentColor" stroke-width="1.5"/></svg>)";
constexpr std::string_view kCrossIcon =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16"><path d="M4 4l8 8M12 4l-8 8" )"
    R"(stroke="currentColor" stroke-width="1.5" stroke-linecap="round"/></svg>)";
constexpr std::string_view kSaveIcon =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16"><path d="M8 2.5v8M4.5 7L8 10.5 11.5 7M3 13h10" )"
    R"(fill="none" stroke="currentColor" stroke-width="1.5" stroke-linecap="round"/></svg>)";
constexpr std::string_view kCheckIcon =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16"><path d="M3.5 8.5l3 3 6-7" fill="none" )"
    R"(stroke="currentColor" stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round"/></svg>)";

std::int32_t cap(std::int64_t v) {
    return static_cast<std::int32_t>(std::min<std::int64_t>(v, std::numeric_limits<std::int32_t>::max()));
}

// The letter must be lowercase ASCII: for 'z' the sum 122 - 97 + 65 gives 90, 'Z', so the shortcut
// also works with Shift or Caps Lock.
bool ctrl_letter(const quarn::ui::KeyEvent& e, char32_t letter) {
    if (!e.modifiers.ctrl() || e.key.key != quarn::ui::Key::Char) return false;
    const char32_t c = static_cast<char32_t>(e.key.payload);
    return c == letter || c == letter - 'a' + 'A';
}

}  // namespace

// The corners may come in any order: (10, 20) and (4, 50) give x 4, y 20, 6 wide, 30 high. The
// 64-bit inputs keep the difference of two distant 32-bit points from overflowing before cap.
Rect normalized_rect(std::int64_t x1, std::int64_t y1, std::int64_t x2, std::int64_t y2) {
    return Rect{static_cast<std::int32_t>(std::min(x1, x2)), static_cast<std::int32_t>(std::min(y1, y2)),
                cap(std::llabs(x2 - x1)), cap(std::llabs(y2 - y1))};
}

// Skipping the centre cell shifts the later indices by one: index 3 is cell 3, the left midpoint,
// while index 4 becomes cell 5, column 2 of row 1, the right midpoint. mouse_drag decodes handle_
// the same way, so both must change together.
std::pair<std::int32_t, std::int32_t> handle_point(const Rect& s, int index) {
    // The 3 × 3 grid without its centre.
    const int cell = index < 4 ? index : index + 1;
    const std::int32_t xs[3] = {s.x, s.x + s.w / 2, s.x + s.w};
    const std::int32_t ys[3] = {s.y, s.y + s.h / 2, s.y + s.h};
    return {xs[cell % 3], ys[cell / 3]};
}

Rect toolbar_rect_for(const Rect& s, const Rect& u) {
    // Over a union narrower than the toolbar the bounds would invert: it starts at the left edge.
    const std::int32_t low = u.x + 4, high = u.x + u.w - (kToolbarWidth + 4);
    const std::int32_t x = high < low ? low : std::clamp(s.x, low, high);
    // The first choice is below the selection, which takes 8 of gap plus 40 of toolbar. With a
    // 1080 high union at y 0, a selection from 100 to 400 puts it at 408; one from 800 to 1050
    // lacks room below and gets 752, above it. A selection of the full height has no room on
    // either side, so the toolbar goes inside its lower edge, at 1032.
    std::int32_t y = s.y + s.h + 8;
    if (u.y + u.h - 4 < s.y + s.h + 48) y = s.y - 48;
    if (y < u.y + 4) y = std::max(s.y + s.h - 48, u.y + 4);
    return Rect{x, y, kToolbarWidth, kToolbarHeight};
}

Session::Session(std::vector<DisplaySnapshot> displays) : displays_(std::move(displays)) {
    for (const auto& d : displays_) {
        // An empty entry holds the place, because paint uses one index for both displays_ and
        // screen_pixels_.
        if (!d.image) {
            screen_pixels_.emplace_back();
            continue;
        }
        // Works on a copy, as the snapshot must stay RGBA; swapping bytes 0 and 2 of each pixel
        // gives BGRA. The i + 3 bound leaves an incomplete last pixel alone.
        auto bgra = std::make_shared<std::vector<std::uint8_t>>(*d.image);
        for (std::size_t i = 0; i + 3 < bgra->size(); i += 4)
            std::swap((*bgra)[i], (*bgra)[i + 2]);
        screen_pixels_.push_back(std::move(bgra));
    }
}

Rect Session::displays_union() const {
    if (displays_.empty()) return Rect{};
    Rect u{displays_[0].x, displays_[0].y, displays_[0].width, displays_[0].height};
    for (const auto& d : displays_)
        u = u.union_with(Rect{d.x, d.y, d.width, d.height});
    return u;
}

std::optional<Rect> Session::current_selection() const {
    // selection_ keeps its last rectangle after a too small drag is dropped, so has_selection_
    // decides whether it counts.
    if (!has_selection_) return std::nullopt;
    return selection_;
}

Rect Session::toolbar_rect() const {
    return toolbar_rect_for(selection_, displays_union());
}

// Built anew from the current selection on each call, in global points. The order matters, since
// hovered_button_ stores an index into it. Across the 358 width, six swatches 28 apart run from 78
// to 242, and Copy ends at 353, 5 short of the right edge.
std::vector<Session::Button> Session::toolbar_buttons() const {
    const Rect t = toolbar_rect();
    std::vector<Button> out;
    // Tool values 1 and 2 are also the annotation kinds that paint_annotation draws as rectangle
    // and ellipse.
    out.push_back({Button::Kind::Tool, 1, Rect{t.x + 5, t.y + 6, 28, 28}});
    out.push_back({Button::Kind::Tool, 2, Rect{t.x + 37, t.y + 6, 28, 28}});
    for (std::size_t j = 0; j < kToolbarColors.size(); ++j)
        out.push_back(
            {Button::Kind::Swatch, j, Rect{t.x + 78 + 28 * static_cast<std::int32_t>(j), t.y + 6, 24, 28}});
    out.push_back({Button::Kind::Cancel, 0, Rect{t.x + 255, t.y + 6, 30, 28}});
    out.push_back({Button::Kind::Save, 0, Rect{t.x + 289, t.y + 6, 30, 28}});
    out.push_back({Button::Kind::Copy, 0, Rect{t.x + 323, t.y + 6, 30, 28}});
    return out;
}

// Lets one save or copy through: it sets saving_, so a second press gets None until
// set_saving(false). Cancel and None pass unchanged.
Request Session::request(Request r) {
    if (r == Request::Save || r == Request::Copy) {
        if (saving_ || !has_selection_) return Request::None;
        saving_ = true;
    }
    return r;
}

Request Session::press_toolbar(std::int32_t x, std::int32_t y) {
    for (const Button& b : toolbar_buttons()) {
        if (!b.rect.contains(x, y)) continue;
        switch (b.kind) {
            case Button::Kind::Tool:
                tool_ = tool_ == b.value ? kNoTool : static_cast<std::uint8_t>(b.value);
                return Request::None;
            case Button::Kind::Swatch:
                color_index_ = b.value;
                return Request::None;
            case Button::Kind::Cancel:
                return Request::Cancel;
            case Button::Kind::Save:
                return request(Request::Save);
            case Button::Kind::Copy:
                return request(Request::Copy);
        }
    }
    return Request::None;
}

// has_selection_ is set at once so the drag is painted as it grows; mouse_up takes it back when
// the drag stays too small. Annotations and redo are cleared, as they were drawn for the previous
// selection.
void Session::start_selection(std::int32_t x, std::int32_t y) {
    mode_ = Mode::Select;
    anchor_x_ = x;
    anchor_y_ = y;
    has_selection_ = true;
    selection_ = Rect{x, y, 1, 1};
    annotations_.clear();
    redo_.clear();
    crosshair_ = true;
}

// The order of the tests settles overlaps. The toolbar comes first because it can lie inside the
// selection, then the handles, which reach 6 points into it, then the inside, and a press
// elsewhere starts a new selection.
Request Session::mouse_down(std::int32_t x, std::int32_t y) {
    if (saving_) return Request::None;
    if (!has_selection_) {
        start_selection(x, y);
        return Request::None;
    }
    if (toolbar_rect().contains(x, y)) return press_toolbar(x, y);
    for (int i = 0; i < 8; ++i) {
        const auto [hx, hy] = handle_point(selection_, i);
        // A 13 × 13 target around the handle, wider than the 7 × 7 square painted for it. On a
        // tiny selection the targets overlap and the lowest index wins.
        if (std::abs(x - hx) <= 6 && std::abs(y - hy) <= 6) {
            mode_ = Mode::Resize;
            handle_ = i;
            anchor_x_ = x;
            anchor_y_ = y;
            resize_start_ = selection_;
            return Request::None;
        }
    }
    if (selection_.contains(x, y)) {
        anchor_x_ = x;
        anchor_y_ = y;
        if (tool_ == kNoTool) {
            mode_ = Mode::Move;
            origin_x_ = selection_.x;
            origin_y_ = selection_.y;
        } else {
            mode_ = Mode::Draw;
            origin_x_ = draw_x_ = x;
            origin_y_ = draw_y_ = y;
        }
        return Request::None;
    }
    start_selection(x, y);
    return Request::None;
}

void Session::mouse_drag(std::int32_t x, std::int32_t y) {
    if (saving_) return;
    switch (mode_) {
        case Mode::Idle:
            return;
        case Mode::Select:
            selection_ = normalized_rect(anchor_x_, anchor_y_, x, y);
            return;
        case Mode::Move:
            // Each event offsets the origin saved at the press, so a skipped event causes no
            // drift. Annotations keep their global places.
            selection_.x = origin_x_ + (x - anchor_x_);
            selection_.y = origin_y_ + (y - anchor_y_);
            return;
        case Mode::Resize: {
            const int cell = handle_ < 4 ? handle_ : handle_ + 1;
            const int col = cell % 3, row = cell / 3;
            // Works from the rectangle saved at the press, so an edge may cross the opposite one
            // and return. With edges at 100 and 300, dragging the left midpoint by 250 gives left
            // 350 and right 300, which normalized_rect turns into x 300, width 50.
            std::int64_t left = resize_start_.x, top = resize_start_.y;
            std::int64_t right = std::int64_t{resize_start_.x} + resize_start_.w;
            std::int64_t bottom = std::int64_t{resize_start_.y} + resize_start_.h;
            const std::int64_t dx = x - anchor_x_, dy = y - anchor_y_;
            if (col == 0) left += dx;
            if (col == 2) right += dx;
            if (row == 0) top += dy;
            if (row == 2) bottom += dy;
            selection_ = normalized_rect(left, top, right, bottom);
            return;
        }
        case Mode::Draw:
            draw_x_ = x;
            draw_y_ = y;
            return;
    }
}

void Session::mouse_up(std::int32_t x, std::int32_t y) {
    if (saving_) return;
    // Takes in the release point first, as the checks below use the final rectangle.
    mouse_drag(x, y);
    // A click, or a drag spanning 2 points or less in either direction, leaves no selection; 3 × 3
    // is the smallest kept.
    if (mode_ == Mode::Select && (selection_.w <= 2 || selection_.h <= 2)) has_selection_ = false;
    if (mode_ == Mode::Draw && tool_ != kNoTool && has_selection_) {
        const Rect r = normalized_rect(origin_x_, origin_y_, draw_x_, draw_y_);
        // The size is tested before clipping, so a shape mostly outside the selection can be kept
        // as a thin remainder. A new shape clears redo_, whose entries followed the older list.
        if (r.w > 2 && r.h > 2) {
            const Rect clipped = r.intersection(selection_);
            if (!clipped.is_empty()) {
                annotations_.push_back(Annotation{clipped, annotation_color(tool_), tool_});
                redo_.clear();
            }
        }
    }
    mode_ = Mode::Idle;
    crosshair_ = !has_selection_;
}

void Session::mouse_move(std::int32_t x, std::int32_t y) {
    hovered_button_.reset();
    if (!has_selection_) return;
    const auto buttons = toolbar_buttons();
    for (std::size_t i = 0; i < buttons.size(); ++i) {
        if (buttons[i].rect.contains(x, y)) hovered_button_ = i;
    }
}

Request Session::key_down(const quarn::ui::KeyEvent& e) {
    // Escape is tested before saving_, so it can still ask for cancel during a save.
    if (e.key == KeyCode::of(quarn::ui::Key::Escape)) return Request::Cancel;
    if (saving_) return Request::None;
    if (ctrl_letter(e, U'z') && !annotations_.empty()) {
        redo_.push_back(annotations_.back());
        annotations_.pop_back();
    } else if (ctrl_letter(e, U'r') && !redo_.empty()) {
        annotations_.push_back(redo_.back());
        redo_.pop_back();
    }
    return Request::None;
}

// Kind 0 is filled, so its colour gets alpha 0x5a, 90 of 255, and the image shows through. The
// result is stored in the annotation; picking another swatch later doesn't recolour it.
Color Session::annotation_color(std::uint8_t kind) const {
    const Color c = kToolbarColors[color_index_ % kToolbarColors.size()];
    return kind == 0 ? Color::rgba(c.r(), c.g(), c.b(), 0x5a) : c;
}

// ---- Painting ----------------------------------------------------------------------------------------

void Session::paint_annotation(quarn::ui::DrawContext& ctx, const Annotation& a, std::int32_t dx,
                               std::int32_t dy) const {
    const Rect r{a.rect.x - dx, a.rect.y - dy, a.rect.w, a.rect.h};
    if (a.kind == 0) {
        ctx.fill_rect(r, a.color);
    } else if (a.kind == 1) {
        // A rectangle annotation keeps square corners, as the user drew it.
        for (std::int32_t i = 0; i < 3; ++i)
            ctx.stroke_rounded_rect(Rect{r.x + i, r.y + i, r.w - 2 * i, r.h - 2 * i}, 0, a.color);
    } else if (a.kind == 2) {
        const float rx = r.w / 2.0f, ry = r.h / 2.0f;
        if (rx < 1.0f || ry < 1.0f) return;
        const float cx = r.x + rx, cy = r.y + ry;
        std::vector<PointF> points;
        // 65 points for 64 segments: the last one, at a full turn, meets the first and closes the
        // outline.
        for (int k = 0; k <= 64; ++k) {
            const float angle = 2.0f * std::numbers::pi_v<float> * static_cast<float>(k) / 64.0f;
            points.push_back(PointF{cx + rx * std::cos(angle), cy + ry * std::sin(angle)});
        }
        ctx.stroke_polyline(points, a.color, 3.0f, std::nullopt);
    }
}

void Session::paint_toolbar(quarn::ui::DrawContext& ctx, std::int32_t dx, std::int32_t dy,
                            const widgets::ThemeColors& colors) const {
    const Rect t = toolbar_rect();
    const Rect local{t.x - dx, t.y - dy, t.w, t.h};
    ctx.fill_rounded_rect(local, widgets::metrics().radius, colors.bg_elevated);
    ctx.stroke_rounded_rect(local, widgets::metrics().radius, colors.border);
    const auto buttons = toolbar_buttons();
    for (std::size_t i = 0; i < buttons.size(); ++i) {
        const Button& b = buttons[i];
        const Rect r{b.rect.x - dx, b.rect.y - dy, b.rect.w, b.rect.h};
        const bool hovered = hovered_button_ == i;
        const auto icon_rect = Rect{r.x + (r.w - 16) / 2, r.y + (r.h - 16) / 2, 16, 16};
        switch (b.kind) {
            case Button::Kind::Tool:
                if (tool_ == b.value) {
                    ctx.fill_rounded_rect(r, widgets::metrics().field_radius, colors.accent_subtle);
                } else if (hovered) {
                    ctx.fill_rounded_rect(r, widgets::metrics().field_radius, colors.hover);
                }
                ctx.draw_svg_tint(b.value == 1 ? kRectIcon : kEllipseIcon, icon_rect,
                                  tool_ == b.value ? colors.accent : colors.text);
                break;
            case Button::Kind::Swatch: {
                if (color_index_ == b.value) {
                    ctx.fill_rounded_rect(r, widgets::metrics().field_radius, colors.active);
                } else if (hovered) {
                    ctx.fill_rounded_rect(r, widgets::metrics().field_radius, colors.hover);
                }
                // The button's centre: 78 plus half of 24 across, 6 plus half of 28 down. It must
                // follow the offsets in toolbar_buttons.
                const std::int32_t cx = t.x - dx + 90 + 28 * static_cast<std::int32_t>(b.value),
                                   cy = t.y - dy + 20;
                if (color_index_ == b.value) ctx.stroke_arc(cx, cy, 9, 0.0f, 360.0f, colors.accent);
                ctx.fill_circle(cx, cy, 7, kToolbarColors[b.value]);
                ctx.stroke_arc(cx, cy, 7, 0.0f, 360.0f, colors.border_strong);
                break;
            }
            case Button::Kind::Cancel:
            case Button::Kind::Save:
                if (hovered) ctx.fill_rounded_rect(r, widgets::metrics().field_radius, colors.hover);
                ctx.draw_svg_tint(b.kind == Button::Kind::Cancel ? kCrossIcon : kSaveIcon, icon_rect,
                                  colors.text);
                break;
            case Button::Kind::Copy:
                ctx.fill_rounded_rect(r, widgets::metrics().field_radius,
                                      saving_   ? colors.text_muted
                                      : hovered ? colors.accent_hover
                                                : colors.accent);
                ctx.draw_svg_tint(kCheckIcon, icon_rect, colors.text_on_accent);
                break;
        }
    }
}

void Session::paint(quarn::ui::DrawContext& ctx, std::size_t index,
                    const widgets::ThemeColors& colors) const {
    if (index >= displays_.size()) return;
    const DisplaySnapshot& d = displays_[index];
    const Rect window{0, 0, d.width, d.height};
    if (screen_pixels_[index])
        ctx.draw_image_shared(screen_pixels_[index], static_cast<std::int32_t>(d.pixel_width),
                              static_cast<std::int32_t>(d.pixel_height), 0, 0, d.width, d.height);
    const Rect display{d.x, d.y, d.width, d.height};
    const Rect part = has_selection_ ? selection_.intersection(display) : Rect{};
    if (part.is_empty()) {
        ctx.fill_rect(window, kDim);
    } else {
        const Rect p{part.x - d.x, part.y - d.y, part.w, part.h};
        // Four bands that don't overlap, so no pixel is dimmed twice. On a 1000 × 800 display with
        // the part at 200,100 sized 300 × 400: top 1000 × 100, bottom 300 high from y 500, left
        // 200 wide, right 500 wide from x 500.
        ctx.fill_rect(Rect{0, 0, d.width, p.y}, kDim);
        ctx.fill_rect(Rect{0, p.y + p.h, d.width, d.height - (p.y + p.h)}, kDim);
        ctx.fill_rect(Rect{0, p.y, p.x, p.h}, kDim);
        ctx.fill_rect(Rect{p.x + p.w, p.y, d.width - (p.x + p.w), p.h}, kDim);
    }
    for (const Annotation& a : annotations_)
        paint_annotation(ctx, a, d.x, d.y);
    // The shape being dragged is shown unclipped; mouse_up clips it to the selection when it is
    // kept.
    if (mode_ == Mode::Draw && tool_ != kNoTool)
        paint_annotation(ctx,
                         Annotation{normalized_rect(origin_x_, origin_y_, draw_x_, draw_y_),
                                    annotation_color(tool_), tool_},
                         d.x, d.y);
    if (has_selection_) {
        const Rect s{selection_.x - d.x, selection_.y - d.y, selection_.w, selection_.h};
        // The selection and its handles are square: they mark exact pixels.
        ctx.stroke_rounded_rect(Rect{s.x - 1, s.y - 1, s.w + 2, s.h + 2}, 0, colors.bg);
        ctx.stroke_rounded_rect(s, 0, colors.accent);
        for (int i = 0; i < 8; ++i) {
            const auto [hx, hy] = handle_point(selection_, i);
            const Rect h{hx - d.x - 3, hy - d.y - 3, 7, 7};
            ctx.fill_rect(h, colors.bg_elevated);
            ctx.stroke_rounded_rect(h, 0, colors.accent);
        }
        const std::string label = fmt::format("{} \u00d7 {}", selection_.w, selection_.h);
        ctx.set_font(std::nullopt, widgets::metrics().font_size, false);
        const std::int32_t tw = static_cast<std::int32_t>(std::ceil(ctx.measure_text(label).width));
        // The size label is 20 high and sits 4 above the selection; near the display's top edge it
        // stays at y 2, over the selection.
        const Rect box{s.x, std::max(s.y - 24, 2), tw + 12, 20};
        ctx.fill_rounded_rect(box, widgets::metrics().field_radius, colors.bg_elevated);
        ctx.stroke_rounded_rect(box, widgets::metrics().field_radius, colors.border);
        ctx.set_text_color(colors.text);
        ctx.draw_text_centered(label, Rect{box.x + 6, box.y, tw, box.h});
        // A toolbar spanning two displays is painted by both, each with its own offset.
        if (!toolbar_rect().intersection(display).is_empty()) paint_toolbar(ctx, d.x, d.y, colors);
    } else {
        ctx.set_font(std::nullopt, widgets::metrics().title_font_size, false);
        const std::int32_t tw = static_cast<std::int32_t>(std::ceil(ctx.measure_text(kHint).width));
        const Rect pill{(d.width - (tw + 24)) / 2, (d.height - 34) / 2, tw + 24, 34};
        ctx.fill_rounded_rect(pill, widgets::metrics().radius, colors.bg_elevated);
        ctx.stroke_rounded_rect(pill, widgets::metrics().radius, colors.border);
        ctx.set_text_color(colors.text);
        ctx.draw_text_centered(kHint, Rect{pill.x + 12, pill.y, tw, pill.h});
    }
}

}  // namespace quarn::app::ui::screenshot
