#pragma once
// A CPU-side atlas of 8-bit glyph coverage, packed in shelves. The renderer uploads the rows that
// changed since its last upload into one single-channel texture.

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

namespace quarn::ui::platform {

struct AtlasKey {
    std::uint32_t face_id = 0;
    std::uint32_t glyph = 0;
    std::uint8_t subpixel = 0;  // quarter-pixel phase of the pen position
    bool operator==(const AtlasKey&) const = default;
};

struct AtlasKeyHash {
    std::size_t operator()(const AtlasKey& k) const noexcept {
        return (static_cast<std::size_t>(k.face_id) * 0x9E3779B97F4A7C15ull) ^
               (static_cast<std::size_t>(k.glyph) << 2) ^ k.subpixel;
    }
};

struct AtlasEntry {
    int x = 0, y = 0, width = 0, height = 0;  // place in the atlas; 0 × 0 for blank glyphs
    int left = 0, top = 0;                    // offset of the bitmap from the pen position
};

class GlyphAtlas {
public:
    explicit GlyphAtlas(int size = 2048);

    int size() const { return size_; }
    const std::uint8_t* pixels() const { return pixels_.data(); }

    const AtlasEntry* find(const AtlasKey& key) const;
    // Stores a glyph's coverage; none when the atlas is full (the caller clears it and starts over).
    std::optional<AtlasEntry> insert(const AtlasKey& key, int width, int height, int left, int top,
                                     const std::uint8_t* coverage);
    void clear();

    // Rows [begin, end) written since the last call; begin == end when nothing changed.
    std::pair<int, int> take_dirty_rows();
    std::uint64_t generation() const { return generation_; }

private:
    int size_;
    std::vector<std::uint8_t> pixels_;
    std::unordered_map<AtlasKey, AtlasEntry, AtlasKeyHash> entries_;
    struct Shelf {
        int y, height, x;
    };
    std::vector<Shelf> shelves_;
    int next_y_ = 0;
    int dirty_begin_ = 0, dirty_end_ = 0;
    std::uint64_t generation_ = 0;  // bumps on clear, so stale texture contents are re-uploaded
};

}  // namespace quarn::ui::platform
