/*
 * Finds shaped text runs through a non-owning key and shapes only those that are missing, stamping
 * a run with the current frame number on each use. Ending a frame evicts by those stamps once the
 * map has grown too large, then advances the number. A reference handed out by a lookup survives
 * later insertions, but not its run's eviction or a clear.
 */
#include "ui/platform/shaped_run_cache.hpp"

#include <bit>

namespace quarn::ui::platform {

std::size_t ShapedRunCache::Hash::operator()(const KeyView& k) const {
    std::size_t h = std::hash<std::string_view>{}(k.text);
    const auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2); };
    mix(std::hash<std::string_view>{}(k.family));
    mix(std::bit_cast<std::uint32_t>(k.size));
    mix(std::bit_cast<std::uint32_t>(k.scale));
    mix((k.italic ? 8u : 0u) | (k.has_family ? 4u : 0u) | (k.bold ? 2u : 0u) | (k.ligatures ? 1u : 0u));
    return h;
}

bool ShapedRunCache::Equal::operator()(const KeyView& a, const KeyView& b) const {
    return a.text == b.text && a.family == b.family && a.has_family == b.has_family && a.size == b.size &&
           a.scale == b.scale && a.bold == b.bold && a.italic == b.italic && a.ligatures == b.ligatures;
}

const ShapedLine& ShapedRunCache::get(std::string_view text, const TextStyle& style, float scale,
                                      bool ligatures, const Shape& shape) {
    const KeyView key{text,
                      style.family.value_or(std::string_view{}),
                      style.family.has_value(),
                      style.size,
                      scale,
                      style.bold,
                      style.italic,
                      ligatures};
    if (auto it = runs_.find(key); it != runs_.end()) {
        it->second.used = frame_;
        return it->second.line;
    }
    ++misses_;
    // The view borrows the caller's text and family, so only a miss pays for owned copies.
    Key owned{
        std::string(text), std::string(key.family), key.has_family, key.size, key.scale, key.bold, key.italic,
        ligatures};
    auto [it, _] = runs_.emplace(std::move(owned), Entry{shape(text, style, scale, ligatures), frame_});
    return it->second.line;
}

void ShapedRunCache::end_frame() {
    if (runs_.size() > kCapacity) {
        // A run last used in frame 10 survives the end of frame 12 (12 - 10 = 2) and goes at the
        // end of frame 13.
        std::erase_if(runs_, [&](const auto& entry) { return frame_ - entry.second.used >= kKeepFrames; });
        // Every run was used lately (one frame of very many runs): start again rather than grow.
        if (runs_.size() > 4 * kCapacity) runs_.clear();
    }
    ++frame_;
}

}  // namespace quarn::ui::platform
