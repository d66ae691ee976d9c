/*
 * Packs glyph bitmaps into horizontal shelves of one square byte image and remembers where they
 * went. A caller looks a key up with find(), calls insert() on a miss and uploads the rows that
 * take_dirty_rows() hands over. Once insert() finds no room, clear() empties the image and raises
 * the generation, after which entries copied out earlier no longer match the pixels.
 */
#include "ui/platform/glyph_atlas.hpp"

#include <algorithm>
#include <cstring>

namespace quarn::ui::platform {

namespace {
constexpr int kPad = 1;  // blank border so linear sampling never bleeds between glyphs
}

GlyphAtlas::GlyphAtlas(int size) : size_(size), pixels_(static_cast<std::size_t>(size) * size, 0) {}

const AtlasEntry* GlyphAtlas::find(const AtlasKey& key) const {
    auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : &it->second;
}

std::optional<AtlasEntry> GlyphAtlas::insert(const AtlasKey& key, int width, int height, int left, int top,
                                             const std::uint8_t* coverage) {
    AtlasEntry e{0, 0, 0, 0, left, top};
    // Blank glyphs are stored too, so find() hits next time; they take no room and coverage is not
    // read.
    if (width <= 0 || height <= 0) {
        entries_[key] = e;
        return e;
    }
    // The pad lies to the right and below: a 10 × 12 glyph reserves 11 × 13.
    const int w = width + kPad, h = height + kPad;
    if (w > size_ || h > size_) return std::nullopt;
    Shelf* shelf = nullptr;
    for (auto& s : shelves_) {
        // A shelf takes glyphs up to its own height that waste at most a third of it.
        if (h <= s.height && h * 3 >= s.height * 2 && s.x + w <= size_) {
            // A shelf 30 high takes padded heights from 20 to 30; 19 fails, as 57 < 60.
            shelf = &s;
            break;
        }
    }
    if (!shelf) {
        if (next_y_ + h > size_) return std::nullopt;
        shelves_.push_back({next_y_, h, 0});
        next_y_ += h;
        shelf = &shelves_.back();
    }
    e.x = shelf->x;
    e.y = shelf->y;
    e.width = width;
    e.height = height;
    shelf->x += w;
    for (int row = 0; row < height; ++row) {
        std::memcpy(&pixels_[static_cast<std::size_t>(e.y + row) * size_ + e.x],
                    coverage + static_cast<std::size_t>(row) * width, static_cast<std::size_t>(width));
    }
    if (dirty_begin_ == dirty_end_) {
        dirty_begin_ = e.y;
        dirty_end_ = e.y + height;
    } else {
        dirty_begin_ = std::min(dirty_begin_, e.y);
        dirty_end_ = std::max(dirty_end_, e.y + height);
    }
    entries_[key] = e;
    return e;
}

void GlyphAtlas::clear() {
    entries_.clear();
    shelves_.clear();
    next_y_ = 0;
    std::fill(pixels_.begin(), pixels_.end(), 0);
    dirty_begin_ = 0;
    dirty_end_ = size_;
    ++generation_;
}

std::pair<int, int> GlyphAtlas::take_dirty_rows() {
    auto r = std::make_pair(dirty_begin_, dirty_end_);
    dirty_begin_ = dirty_end_ = 0;
    return r;
}

}  // namespace quarn::ui::platform
