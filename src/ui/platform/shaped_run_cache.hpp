#pragma once
// Shaped text runs of the last frames, so that a replay shapes each run once and not on every frame.
// Keyed by the run's text, its style, the scale and whether ligatures were on. Render thread only.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "ui/platform/fonts.hpp"

namespace quarn::ui::platform {

class ShapedRunCache {
public:
    // Runs not used for this many frames go once the cache holds more than `capacity` runs.
    static constexpr std::uint64_t kKeepFrames = 3;
    static constexpr std::size_t kCapacity = 1024;

    using Shape = std::function<ShapedLine(std::string_view, const TextStyle&, float, bool)>;

    // The shaped run, shaped by `shape` on a miss.
    const ShapedLine& get(std::string_view text, const TextStyle& style, float scale, bool ligatures,
                          const Shape& shape);
    // Ends a frame: drops the runs that the last frames did not use while the cache is over its capacity.
    void end_frame();
    void clear() { runs_.clear(); }

    std::size_t size() const { return runs_.size(); }
    std::uint64_t misses() const { return misses_; }

private:
    struct Key {
        std::string text;
        std::string family;  // empty with no family
        bool has_family = false;
        float size = 0, scale = 0;
        bool bold = false, italic = false, ligatures = false;
    };
    struct KeyView {
        std::string_view text, family;
        bool has_family = false;
        float size = 0, scale = 0;
        bool bold = false, italic = false, ligatures = false;
    };
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(const KeyView& k) const;
        std::size_t operator()(const Key& k) const { return (*this)(view(k)); }
    };
    struct Equal {
        using is_transparent = void;
        bool operator()(const KeyView& a, const KeyView& b) const;
        bool operator()(const Key& a, const Key& b) const { return (*this)(view(a), view(b)); }
        bool operator()(const Key& a, const KeyView& b) const { return (*this)(view(a), b); }
        bool operator()(const KeyView& a, const Key& b) const { return (*this)(a, view(b)); }
    };
    struct Entry {
        ShapedLine line;
        std::uint64_t used = 0;
    };
    static KeyView view(const Key& k) {
        return KeyView{k.text, k.family, k.has_family, k.size, k.scale, k.bold, k.italic, k.ligatures};
    }

    std::unordered_map<Key, Entry, Hash, Equal> runs_;
    std::uint64_t frame_ = 0;
    std::uint64_t misses_ = 0;
};

}  // namespace quarn::ui::platform
