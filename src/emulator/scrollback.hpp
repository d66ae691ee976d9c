#pragma once
// The main screen's scrollback, stored compactly: each row is packed into a byte arena as its
// attribute runs plus its characters (one byte each when every character is below U+0100), without
// trailing default blanks. A 200-column line of plain text costs about 220 bytes instead of 3200.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "emulator/types.hpp"

namespace quarn::emulator {

class Scrollback {
public:
    Scrollback();
    Scrollback(Scrollback&&) noexcept = default;
    Scrollback& operator=(Scrollback&&) noexcept = default;

    std::size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }

    bool wrapped(std::size_t i) const { return at(i).wrapped; }
    void set_wrapped(std::size_t i, bool w) { at(i).wrapped = w; }
    std::uint64_t revision(std::size_t i) const { return at(i).revision; }
    void set_revision(std::size_t i, std::uint64_t r) { at(i).revision = r; }

    // Appends a row at the back.
    void push_back(std::span<const Cell> row, bool wrapped, std::uint64_t revision);
    // Appends a row given as ASCII text in one attribute set (cell words without the character) followed
    // by default blanks.
    void push_plain(const std::uint8_t* text, std::size_t len, std::uint64_t style0, std::uint64_t style1,
                    bool wrapped, std::uint64_t revision);
    // Appends an already packed row taken from another scrollback.
    void push_packed(const Scrollback& from, std::size_t index, bool wrapped, std::uint64_t revision);
    void pop_front();
    // Removes rows from the back until `n` remain.
    void truncate_back(std::size_t n);
    void clear();

    // Unpacks row i into `out`, padded with default blanks (or cut) to `cols` cells.
    void read(std::size_t i, std::span<Cell> out) const;
    // The characters of row i, one byte each, when all of them are below U+0100 (the narrow form, which
    // holds no wide characters); empty when the row is held in the wide form.
    std::optional<std::span<const std::uint8_t>> narrow_chars(std::size_t i) const;
    // Number of cells stored for row i (its length without trailing default blanks).
    std::size_t stored_len(std::size_t i) const;
    // True when the stored length equals occupied_len of the row (no trailing linked blanks).
    bool stored_equals_occupied(std::size_t i) const;

    // Hyperlink ids referenced by the rows held, with the number of attribute runs using each.
    const std::unordered_map<std::uint32_t, std::uint32_t>& link_refs() const { return link_refs_; }

    // Bytes held by the arena and the row index (for memory reports).
    std::size_t memory_bytes() const;

private:
    struct Entry {
        const std::uint8_t* data;
        std::uint64_t revision;
        std::uint32_t size;
        bool wrapped;
        bool links;  // some run carries a hyperlink
    };
    struct Chunk {
        std::unique_ptr<std::uint8_t[]> data;
        std::uint32_t capacity = 0;
        std::uint32_t used = 0;
        std::uint32_t live = 0;
    };
    struct Run {
        std::uint16_t count;
        std::uint64_t w0;  // style words (character bits and continuation bit cleared)
        std::uint64_t w1;
    };

    Entry& at(std::size_t i) { return ring_[(head_ + i) & (ring_.size() - 1)]; }
    const Entry& at(std::size_t i) const { return ring_[(head_ + i) & (ring_.size() - 1)]; }
    std::uint8_t* allocate(std::uint32_t size);
    void push_entry(const Entry& e);
    void count_links(const std::uint8_t* data, int delta);

    std::vector<Entry> ring_;  // power-of-two ring buffer
    std::size_t head_ = 0;
    std::size_t count_ = 0;
    std::deque<Chunk> chunks_;
    std::vector<Run> runs_;             // scratch for packing
    std::vector<std::uint32_t> chars_;  // scratch for packing: characters in their stored form
    std::unordered_map<std::uint32_t, std::uint32_t> link_refs_;
};

}  // namespace quarn::emulator
