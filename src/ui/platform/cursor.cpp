#include "ui/platform/cursor.hpp"

#include <SDL.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <tuple>

#include "ui/platform/platform_hooks.hpp"
#include "ui/platform/svg.hpp"

namespace quarn::ui::platform {

namespace {

std::int32_t round_away(double v) {
    return static_cast<std::int32_t>(std::lround(v));
}

thread_local bool g_cursor_hidden = false;

struct CustomCursorCache {
    std::mutex mu;
    std::map<std::tuple<std::uint64_t, std::uint64_t, std::uint32_t, std::uint32_t>, SDL_Cursor*> cursors;
    std::vector<SDL_Cursor*> waiting;  // replaced cursors, freed at the next miss (never the one shown)
    std::uint64_t built = 0;
};
CustomCursorCache& custom_cursors() {
    static CustomCursorCache* c = new CustomCursorCache();
    return *c;
}

// SDL frees every cursor when the window system stops, so none of these outlives it.
SDL_Cursor* g_system_cursors[6] = {};

SDL_Cursor* system_cursor(CursorIcon::Kind kind) {
    SDL_Cursor** cache = g_system_cursors;
    SDL_SystemCursor id = SDL_SYSTEM_CURSOR_ARROW;
    int slot = 0;
    switch (kind) {
        case CursorIcon::Kind::Text:
            id = SDL_SYSTEM_CURSOR_IBEAM, slot = 1;
            break;
        case CursorIcon::Kind::Crosshair:
            id = SDL_SYSTEM_CURSOR_CROSSHAIR, slot = 2;
            break;
        case CursorIcon::Kind::Hand:
            id = SDL_SYSTEM_CURSOR_HAND, slot = 3;
            break;
        case CursorIcon::Kind::ResizeLeftRight:
            id = SDL_SYSTEM_CURSOR_SIZEWE, slot = 4;
            break;
        case CursorIcon::Kind::ResizeUpDown:
            id = SDL_SYSTEM_CURSOR_SIZENS, slot = 5;
            break;
        default:
            break;
    }
    if (!cache[slot]) cache[slot] = SDL_CreateSystemCursor(id);
    return cache[slot];
}

void show_cursor(SDL_Cursor* c) {
    if (c) SDL_SetCursor(c);
}

}  // namespace

CursorIcon::Kind platform_cursor_kind(CursorIcon icon) {
    using K = CursorIcon::Kind;
    switch (icon.kind) {
        case K::Text:
        case K::Crosshair:
        case K::Hand:
        case K::ResizeLeftRight:
        case K::ResizeUpDown:
            return icon.kind;
        case K::Shape9:
        case K::Shape10:
            return K::ResizeUpDown;
        case K::Shape11:
        case K::Shape12:
            return K::ResizeLeftRight;
        default:
            return K::Arrow;
    }
}

// ---------------------------------------------------------------------------------------------------

CursorShapeRegistry& CursorShapeRegistry::global() {
    static CursorShapeRegistry* r = new CursorShapeRegistry();
    return *r;
}

void CursorShapeRegistry::store_shape(std::uint64_t key, CursorShapeBitmap shape) {
    std::lock_guard lock(mu_);
    auto& e = entries_[key];
    if (e.shape) {
        const auto& old = *e.shape;
        auto same = [](const auto& a, const auto& b) { return (!a && !b) || (a && b && *a == *b); };
        if (old.width == shape.width && old.height == shape.height && old.hot_x == shape.hot_x &&
            old.hot_y == shape.hot_y && same(old.rgba, shape.rgba) &&
            same(old.invert_mask, shape.invert_mask)) {
            return;
        }
    }
    shape.generation = next_generation_++;
    e.shape = std::move(shape);
}

void CursorShapeRegistry::store_cursor_pos(std::uint64_t key, CursorPosition pos) {
    std::lock_guard lock(mu_);
    entries_[key].position = pos;
}

void CursorShapeRegistry::store_scale(std::uint64_t key, float sx, float sy) {
    std::lock_guard lock(mu_);
    entries_[key].scale = std::make_pair(sx, sy);
}

void CursorShapeRegistry::remove(std::uint64_t key) {
    {
        std::lock_guard lock(mu_);
        entries_.erase(key);
    }
    // Cached cursors of the key are released at the next miss.
    auto& cache = custom_cursors();
    std::lock_guard lock(cache.mu);
    for (auto it = cache.cursors.begin(); it != cache.cursors.end();) {
        if (std::get<0>(it->first) == key) {
            cache.waiting.push_back(it->second);
            it = cache.cursors.erase(it);
        } else {
            ++it;
        }
    }
}

bool CursorShapeRegistry::cursor_has_invert(std::uint64_t key) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    return it != entries_.end() && it->second.shape && it->second.shape->invert_mask;
}

std::optional<CursorPosition> CursorShapeRegistry::position(std::uint64_t key) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    return it == entries_.end() ? std::nullopt : it->second.position;
}

std::optional<CursorShapeBitmap> CursorShapeRegistry::shape(std::uint64_t key) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    return it == entries_.end() ? std::nullopt : it->second.shape;
}

std::optional<std::pair<float, float>> CursorShapeRegistry::scale(std::uint64_t key) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    return it == entries_.end() ? std::nullopt : it->second.scale;
}

// ---------------------------------------------------------------------------------------------------

std::vector<std::uint8_t> resample_shape_rgba(const CursorShapeBitmap& shape, std::uint32_t tw,
                                              std::uint32_t th) {
    std::vector<std::uint8_t> out(static_cast<std::size_t>(tw) * th * 4, 0);
    const std::uint32_t w = shape.width, h = shape.height;
    if (!shape.rgba || w == 0 || h == 0 || tw == 0 || th == 0 ||
        shape.rgba->size() < static_cast<std::size_t>(w) * h * 4)
        return out;
    const auto& px = *shape.rgba;
    const bool has_mask = shape.invert_mask && shape.invert_mask->size() >= px.size();
    // Premultiplied read of a source pixel; masked pixels read as half-transparent grey.
    auto read = [&](std::uint32_t x, std::uint32_t y) {
        const std::size_t i = (static_cast<std::size_t>(y) * w + x) * 4;
        if (has_mask && (*shape.invert_mask)[i + 3] != 0) return std::array<double, 4>{64.0, 64.0, 64.0, 0.5};
        const double a = px[i + 3] / 255.0;
        return std::array<double, 4>{a * px[i], a * px[i + 1], a * px[i + 2], a};
    };
    const double fx = static_cast<double>(tw) / w, fy = static_cast<double>(th) / h;
    for (std::uint32_t j = 0; j < th; ++j) {
        for (std::uint32_t i = 0; i < tw; ++i) {
            std::array<double, 4> acc{0, 0, 0, 0};
            if (fx >= 1.0 && fy >= 1.0) {
                const double sx = std::clamp((i + 0.5) * w / tw - 0.5, 0.0, static_cast<double>(w - 1));
                const double sy = std::clamp((j + 0.5) * h / th - 0.5, 0.0, static_cast<double>(h - 1));
                const std::uint32_t x0 = static_cast<std::uint32_t>(std::floor(sx));
                const std::uint32_t y0 = static_cast<std::uint32_t>(std::floor(sy));
                const std::uint32_t x1 = std::min(x0 + 1, w - 1), y1 = std::min(y0 + 1, h - 1);
                const double tx = sx - x0, ty = sy - y0;
                const auto p00 = read(x0, y0), p10 = read(x1, y0), p01 = read(x0, y1), p11 = read(x1, y1);
                for (int k = 0; k < 4; ++k) {
                    acc[k] =
                        (p00[k] * (1 - tx) + p10[k] * tx) * (1 - ty) + (p01[k] * (1 - tx) + p11[k] * tx) * ty;
                }
            } else {
                const double bx0 = static_cast<double>(i) * w / tw, bx1 = static_cast<double>(i + 1) * w / tw;
                const double by0 = static_cast<double>(j) * h / th, by1 = static_cast<double>(j + 1) * h / th;
                for (std::uint32_t y = static_cast<std::uint32_t>(std::floor(by0)); y < h && y < by1; ++y) {
                    const double oy = std::min<double>(y + 1, by1) - std::max<double>(y, by0);
                    if (oy <= 0) continue;
                    for (std::uint32_t x = static_cast<std::uint32_t>(std::floor(bx0)); x < w && x < bx1;
                         ++x) {
                        const double ox = std::min<double>(x + 1, bx1) - std::max<double>(x, bx0);
                        if (ox <= 0) continue;
                        const auto p = read(x, y);
                        for (int k = 0; k < 4; ++k)
                            acc[k] += p[k] * ox * oy;
                    }
                }
                const double area = (bx1 - bx0) * (by1 - by0);
                for (auto& v : acc)
                    v /= area;
            }
            const double alpha = std::clamp(acc[3], 0.0, 1.0);
            const std::uint8_t ab = static_cast<std::uint8_t>(std::lround(alpha * 255.0));
            std::uint8_t* o = &out[(static_cast<std::size_t>(j) * tw + i) * 4];
            if (ab == 0) continue;
            for (int k = 0; k < 3; ++k) {
                o[k] = static_cast<std::uint8_t>(std::clamp<long>(std::lround(acc[k] / alpha), 0, 255));
            }
            o[3] = ab;
        }
    }
    return out;
}

std::optional<CustomCursorPlan> plan_custom_cursor(const CursorShapeBitmap& shape, float sx, float sy) {
    if (!std::isfinite(sx) || !std::isfinite(sy) || !(sx > 0) || !(sy > 0)) return std::nullopt;
    if (shape.width == 0 || shape.height == 0) return std::nullopt;
    CustomCursorPlan p;
    auto quant = [](float f) {
        return static_cast<std::uint32_t>(std::max<long>(std::lround(f * 256.0), 1));
    };
    p.qx = quant(sx);
    p.qy = quant(sy);
    p.width =
        static_cast<std::uint32_t>(std::clamp(round_away(static_cast<double>(sx) * shape.width), 1, 512));
    p.height =
        static_cast<std::uint32_t>(std::clamp(round_away(static_cast<double>(sy) * shape.height), 1, 512));
    p.hot_x = std::clamp(round_away(static_cast<double>(sx) * shape.hot_x), 0,
                         static_cast<std::int32_t>(p.width) - 1);
    p.hot_y = std::clamp(round_away(static_cast<double>(sy) * shape.hot_y), 0,
                         static_cast<std::int32_t>(p.height) - 1);
    return p;
}

void set_cursor(CursorIcon icon) {
    // Headless (a component driven without a window system) or after it stopped: nothing to show.
    if (!window_system_alive()) return;
    if (icon.kind == CursorIcon::Kind::Hidden) {
        if (!g_cursor_hidden) {
            SDL_ShowCursor(SDL_DISABLE);
            g_cursor_hidden = true;
        }
        return;
    }
    if (g_cursor_hidden) {
        SDL_ShowCursor(SDL_ENABLE);
        g_cursor_hidden = false;
    }
    if (icon.kind != CursorIcon::Kind::Custom) {
        show_cursor(system_cursor(platform_cursor_kind(icon)));
        return;
    }
    auto& reg = CursorShapeRegistry::global();
    auto shape = reg.shape(icon.shape_key);
    if (!shape) {
        show_cursor(system_cursor(CursorIcon::Kind::Arrow));
        return;
    }
    auto [sx, sy] = reg.scale(icon.shape_key).value_or(std::make_pair(1.0f, 1.0f));
    auto quant = [](float f) {
        return (std::isfinite(f) && f > 0)
                   ? static_cast<std::uint32_t>(std::max<long>(std::lround(f * 256.0), 1))
                   : 256u;
    };
    auto& cache = custom_cursors();
    std::unique_lock lock(cache.mu);
    const auto key = std::make_tuple(icon.shape_key, shape->generation, quant(sx), quant(sy));
    if (auto it = cache.cursors.find(key); it != cache.cursors.end()) {
        show_cursor(it->second);
        return;
    }
    for (SDL_Cursor* c : cache.waiting)
        SDL_FreeCursor(c);
    cache.waiting.clear();
    auto plan = plan_custom_cursor(*shape, sx, sy);
    if (!plan) {
        show_cursor(system_cursor(CursorIcon::Kind::Arrow));
        return;
    }
    // X11 has no backing scale: one image pixel is one screen pixel.
    std::vector<std::uint8_t> rgba = resample_shape_rgba(*shape, plan->width, plan->height);
    SDL_Surface* surface = SDL_CreateRGBSurfaceWithFormatFrom(
        rgba.data(), static_cast<int>(plan->width), static_cast<int>(plan->height), 32,
        static_cast<int>(plan->width * 4), SDL_PIXELFORMAT_ABGR8888);
    SDL_Cursor* cursor = surface ? SDL_CreateColorCursor(surface, plan->hot_x, plan->hot_y) : nullptr;
    if (surface) SDL_FreeSurface(surface);
    ++cache.built;
    if (!cursor) {
        show_cursor(system_cursor(CursorIcon::Kind::Arrow));
        return;
    }
    for (auto it = cache.cursors.begin(); it != cache.cursors.end();) {
        if (std::get<0>(it->first) == icon.shape_key) {
            cache.waiting.push_back(it->second);
            it = cache.cursors.erase(it);
        } else {
            ++it;
        }
    }
    cache.cursors.emplace(key, cursor);
    show_cursor(cursor);
}

void release_cursors() {
    auto& cache = custom_cursors();
    std::lock_guard lock(cache.mu);
    for (auto& [key, cursor] : cache.cursors)
        SDL_FreeCursor(cursor);
    cache.cursors.clear();
    for (SDL_Cursor* c : cache.waiting)
        SDL_FreeCursor(c);
    cache.waiting.clear();
    for (SDL_Cursor*& c : g_system_cursors) {
        if (c) SDL_FreeCursor(c);
        c = nullptr;
    }
    g_cursor_hidden = false;
}

bool cursor_hidden() {
    return g_cursor_hidden;
}

std::uint64_t custom_cursors_built() {
    auto& cache = custom_cursors();
    std::lock_guard lock(cache.mu);
    return cache.built;
}

// ---------------------------------------------------------------------------------------------------

std::optional<CursorOverlayPlacement> cursor_overlay_placement(const CursorPosition& pos,
                                                               std::uint32_t shape_w, std::uint32_t shape_h,
                                                               float context_scale, std::int32_t x,
                                                               std::int32_t y, std::int32_t w, std::int32_t h,
                                                               std::int32_t image_width,
                                                               std::int32_t image_height) {
    if (!pos.visible) return std::nullopt;
    const double rw =
        (pos.reference_width > 0 && pos.reference_height > 0) ? pos.reference_width : image_width;
    const double rh =
        (pos.reference_width > 0 && pos.reference_height > 0) ? pos.reference_height : image_height;
    if (rw <= 0 || rh <= 0) return std::nullopt;
    const double sx = w / rw, sy = h / rh;
    const double s = (std::isnormal(context_scale) && context_scale > 0) ? context_scale : 1.0;
    const double factor = std::min(s / std::max(pos.scale_percent / 100.0, 1.0), 1.0);
    CursorOverlayPlacement p;
    p.w = round_away(sx * factor * shape_w);
    p.h = round_away(sy * factor * shape_h);
    if (p.w < 1 || p.h < 1) return std::nullopt;
    p.x = round_away(sx * pos.pointer_x + x - sx * factor * pos.hot_x);
    p.y = round_away(sy * pos.pointer_y + y - sy * factor * pos.hot_y);
    return p;
}

void install_cursor_overlay_painter() {
    quarn::ui::set_cursor_overlay_painter([](quarn::ui::DrawContext& ctx,
                                             const quarn::ui::CursorOverlayTarget& target, Rect dest,
                                             std::int32_t image_width, std::int32_t image_height) {
        if (target.frame_width < 1 || target.frame_height < 1) return;
        if (image_width != target.frame_width || image_height != target.frame_height) return;
        auto& reg = CursorShapeRegistry::global();
        // Position and shape are two separate reads: a shape replaced in between is drawn at the
        // position read first.
        auto pos = reg.position(target.shape_key);
        if (!pos || !pos->visible) return;
        auto shape = reg.shape(target.shape_key);
        if (!shape || !shape->rgba) return;
        auto place = cursor_overlay_placement(*pos, shape->width, shape->height, ctx.scale(), dest.x, dest.y,
                                              dest.w, dest.h, image_width, image_height);
        if (!place) return;
        const auto iw = static_cast<std::int32_t>(shape->width),
                   ih = static_cast<std::int32_t>(shape->height);
        auto pixels =
            std::make_shared<const std::vector<std::uint8_t>>(rgba_to_bgra_premultiplied(*shape->rgba));
        ctx.push_command(cmd::DrawImage{false, iw, ih, place->x, place->y, place->w, place->h, pixels});
        if (shape->invert_mask) {
            auto mask = std::make_shared<const std::vector<std::uint8_t>>(
                rgba_to_bgra_premultiplied(*shape->invert_mask));
            ctx.push_command(cmd::DrawImageInverted{iw, ih, place->x, place->y, place->w, place->h, mask});
        }
    });
}

}  // namespace quarn::ui::platform
