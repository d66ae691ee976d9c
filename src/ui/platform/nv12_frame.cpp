/*
 * Holds the latest decoded video frame of each key under one mutex, plus an atomic flag telling
 * whether NV12 can be drawn. Producers store with put(), which then prompts a redraw; the renderer
 * fetches copies with get().
 */
#include "ui/platform/nv12_frame.hpp"

#include <atomic>

#include "ui/platform/render_thread.hpp"

namespace quarn::ui::platform {
namespace {
std::atomic<bool> g_nv12_available{false};
}  // namespace

bool nv12_render_available() {
    return g_nv12_available.load();
}

void set_nv12_render_available(bool available) {
    g_nv12_available.store(available);
}

Nv12FrameCache& Nv12FrameCache::global() {
    static Nv12FrameCache* cache = new Nv12FrameCache();  // lives as long as any renderer may read it
    return *cache;
}

void Nv12FrameCache::put(FrameKey key, Nv12CacheEntry entry) {
    {
        std::lock_guard lock(mu_);
        entries_[key] = std::move(entry);
    }
    // Sent after the frame is stored and the lock released, so a redraw finds the new frame and
    // does not wait on this thread.
    if (RenderThread::started()) RenderThread::global().notify_nv12_frame(key);
}

void Nv12FrameCache::remove_if_owner(FrameKey key, std::uint64_t owner) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    // A late removal by a former owner must leave a newer owner's frame alone.
    if (it != entries_.end() && it->second.owner == owner) entries_.erase(it);
}

std::optional<Nv12CacheEntry> Nv12FrameCache::get(FrameKey key) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    // The copied entry shares the image, which therefore outlives a later put() or removal.
    return it->second;
}

}  // namespace quarn::ui::platform
