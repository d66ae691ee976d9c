/*
 * Adapts the screen-sharing interfaces to the UI layer's global frame cache and cursor registry,
 * repacking each call's data into the types those expect. The two sinks hold no state of their
 * own, so all instances feed the same process-wide stores. The factories return them as interface
 * pointers, which keeps the concrete classes private here.
 */
#include "app/screen_nv12_sink.hpp"

#include <SDL.h>

#include "ui/platform/cursor.hpp"
#include "ui/platform/nv12_frame.hpp"
#include "ui/platform/render_thread.hpp"

namespace quarn::app {
namespace {

class RenderNv12Sink final : public app_state::screen::Nv12Sink {
public:
    // Both conditions are needed, and the second is asked only once the render thread has started.
    bool available() const override {
        return ui::platform::RenderThread::started() && ui::platform::nv12_render_available();
    }
    void put(ui::FrameKey key, screen::client::decoder::GpuFrame frame, std::uint64_t owner,
             std::function<void()> drawn) override {
        // The planes are moved, not copied, so the frame gives them up here; its width and height
        // are plain values and stay readable for the entry below.
        auto image = std::make_shared<ui::platform::Nv12Image>();
        image->width = frame.width;
        image->height = frame.height;
        image->y = std::move(frame.y);
        image->uv = std::move(frame.uv);
        ui::platform::Nv12CacheEntry entry;
        // Behind a shared pointer, copies of the entry refer to one callback instead of
        // duplicating it.
        entry.drawn = std::make_shared<std::function<void()>>(std::move(drawn));
        entry.image = std::move(image);
        entry.width = frame.width;
        entry.height = frame.height;
        entry.owner = owner;
        ui::platform::Nv12FrameCache::global().put(key, std::move(entry));
    }
    void remove_if_owner(ui::FrameKey key, std::uint64_t owner) override {
        // This is the owner number that put stored in the entry, passed on so that the removal is
        // tied to whoever supplied the frame.
        ui::platform::Nv12FrameCache::global().remove_if_owner(key, owner);
    }
};

// The framework's registry of remote pointers, which the windows' cursors and overlays read.
class RegistrySink final : public app_state::screen::CursorSink {
public:
    void store_shape(std::uint64_t key, std::vector<std::uint8_t> rgba,
                     std::optional<std::vector<std::uint8_t>> invert, std::uint32_t width,
                     std::uint32_t height, std::int32_t hot_x, std::int32_t hot_y) override {
        ui::platform::CursorShapeBitmap shape;
        // The pixels become shared and read-only, so readers can hold a shape without copying it.
        // Without an inversion mask, invert_mask is left unset.
        shape.rgba = std::make_shared<const std::vector<std::uint8_t>>(std::move(rgba));
        if (invert) shape.invert_mask = std::make_shared<const std::vector<std::uint8_t>>(std::move(*invert));
        shape.width = width;
        shape.height = height;
        shape.hot_x = hot_x;
        shape.hot_y = hot_y;
        ui::platform::CursorShapeRegistry::global().store_shape(key, std::move(shape));
    }
    void store_pos(std::uint64_t key, const quarn::screen::common::CursorPos& pos, std::int32_t hot_x,
                   std::int32_t hot_y) override {
        // The hot spot comes from the caller, while the rest is taken from pos. The remote
        // display's size travels with the pointer as the reference its coordinates relate to.
        ui::platform::CursorPosition p;
        p.hot_x = hot_x;
        p.hot_y = hot_y;
        p.pointer_x = pos.x;
        p.pointer_y = pos.y;
        p.reference_width = pos.display_width;
        p.reference_height = pos.display_height;
        p.scale_percent = pos.scale;
        p.visible = pos.visible;
        ui::platform::CursorShapeRegistry::global().store_cursor_pos(key, p);
    }
    void remove(std::uint64_t key) override { ui::platform::CursorShapeRegistry::global().remove(key); }
};

}  // namespace

std::shared_ptr<app_state::screen::Nv12Sink> make_render_nv12_sink() {
    return std::make_shared<RenderNv12Sink>();
}

std::shared_ptr<app_state::screen::CursorSink> make_registry_cursor_sink() {
    return std::make_shared<RegistrySink>();
}

std::optional<std::pair<std::pair<double, double>, double>> local_display_size() {
    SDL_Rect bounds{};
    // Asks SDL for display 0 only. A failed call or an empty size gives no value, so callers never
    // get a zero to divide by.
    if (SDL_GetDisplayBounds(0, &bounds) != 0 || bounds.w <= 0 || bounds.h <= 0) return std::nullopt;
    // A 1920 by 1080 display gives ((1920, 1080), 1.0); the last number is constant, not measured.
    return std::pair{std::pair{static_cast<double>(bounds.w), static_cast<double>(bounds.h)}, 1.0};
}

}  // namespace quarn::app
