#pragma once
// The process-wide cache of decoded video frames (NV12: a luma plane and an interleaved half-size
// chroma plane), filled by the remote-screen viewer and read by the renderer at replay.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "ui/draw_command.hpp"

namespace quarn::ui::platform {

// One decoded frame in CPU memory. Shared: the renderer keeps a reference while the GPU may read it.
struct Nv12Image {
    std::uint32_t width = 0, height = 0;  // luma size in pixels
    std::vector<std::uint8_t> y;          // width × height bytes
    std::vector<std::uint8_t> uv;         // (width / 2) × (height / 2) Cb, Cr pairs
};

struct Nv12CacheEntry {
    std::shared_ptr<std::function<void()>> drawn;  // called after each successful draw
    std::shared_ptr<const Nv12Image> image;
    std::uint32_t width = 0, height = 0;
    std::uint64_t owner = 0;
};

struct FrameKeyHash {
    std::size_t operator()(const FrameKey& k) const noexcept { return k.a * 0x9E3779B97F4A7C15ull ^ k.b; }
};

// Whether a renderer could build its NV12 program: the viewer sends pictures as NV12 only then.
bool nv12_render_available();
void set_nv12_render_available(bool available);

class Nv12FrameCache {
public:
    static Nv12FrameCache& global();

    // Stores a frame for `key` (replacing the previous one) and, when the render thread runs, asks it
    // to redraw the windows that show the key.
    void put(FrameKey key, Nv12CacheEntry entry);
    // Removes the key's entry only while `owner` still owns it.
    void remove_if_owner(FrameKey key, std::uint64_t owner);
    std::optional<Nv12CacheEntry> get(FrameKey key);

private:
    std::mutex mu_;
    std::unordered_map<FrameKey, Nv12CacheEntry, FrameKeyHash> entries_;
};

}  // namespace quarn::ui::platform
