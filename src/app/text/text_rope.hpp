#pragma once
// A document's text as a persistent balanced tree (a treap) of chunks of whole lines. An edit rebuilds
// the chunks it touches and the nodes above them, so its cost does not grow with the text; a copy shares
// every node, so the highlight worker reads the text as it was without copying it; a line never
// crosses two chunks, so a line's text is one contiguous view.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace quarn::app::text {

class TextRope {
public:
    TextRope() = default;
    explicit TextRope(std::string_view text);

    std::size_t size() const;
    bool empty() const { return size() == 0; }
    std::size_t newline_count() const;

    // Where line `line` starts: 0 for line 0, just after the line-th "\n" for the others, the size for
    // lines past the last "\n".
    std::size_t line_start(std::size_t line) const;
    // The number of "\n" before `byte` (the line that holds it); past the end, the last line.
    std::size_t line_of(std::size_t byte) const;
    // From line_start(line) to the next line's start (its terminator included), in one piece.
    std::string_view line_view(std::size_t line) const;
    char at(std::size_t byte) const;

    // The chunk that holds `byte` (the last one at the end): its text and where it starts.
    struct Chunk {
        std::string_view text;
        std::size_t start = 0;
    };
    Chunk chunk_at(std::size_t byte) const;

    // Bytes start .. end (clamped), copied.
    std::string substr(std::size_t start, std::size_t end) const;
    void append_to(std::string& out, std::size_t start, std::size_t end) const;
    std::string flatten() const;
    // Whether both hold the same text: at once for copies of one rope, else chunk by chunk.
    bool same_text(const TextRope& other) const;

    // start <= end <= size(); the only change of the text.
    void replace(std::size_t start, std::size_t end, std::string_view text);

    // Chunks are kept near this size, cut after a line break; a longer line is a chunk of its own.
    static constexpr std::size_t kChunkTarget = 1024;
    static constexpr std::size_t kChunkMax = 2048;
    static constexpr std::size_t kChunkMin = 256;

    // For tests: the number of chunks and whether every node's counts, the order of priorities and the
    // line rule hold.
    std::size_t chunk_count() const;
    bool check_invariants() const;

    struct Node;
    using NodePtr = std::shared_ptr<const Node>;

private:
    struct Found {
        const Node* node = nullptr;
        std::size_t start = 0;         // the chunk's first byte
        std::size_t lines_before = 0;  // "\n" before the chunk
    };
    Found find_byte(std::size_t byte) const;
    // An edit inside one chunk that keeps it within its size bounds: only the path from the root to it
    // changes, in place where no copy shares it. False when the edit needs the general way.
    bool replace_in_chunk(std::size_t start, std::size_t end, std::string_view text);

    NodePtr root_;
    // The chunk found last, so that a run of lookups of nearby lines (a paint) descends once, and the
    // line start found last in it, so that the next line is found from there.
    mutable Found last_{};
    struct LineHint {
        const Node* node = nullptr;
        std::size_t line = 0;
        std::size_t offset = 0;  // in the chunk
    };
    mutable LineHint hint_{};
};

}  // namespace quarn::app::text
