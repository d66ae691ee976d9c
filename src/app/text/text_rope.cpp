/*
 * Keeps a text as a treap of line chunks whose nodes carry the byte and newline totals of their
 * subtrees, so lookups by offset or by line descend from the root by comparing sums. Nodes are
 * shared between copies of a rope, and an edit rewrites a node in place only while this rope alone
 * can reach it, else it copies the path. replace first tries replace_in_chunk; when that refuses,
 * it splits the tree around the touched chunks, cuts their new text again and merges the parts.
 * Lookups leave their result in last_ and hint_, raw node pointers that replace must drop before
 * it changes the tree.
 */
#include "app/text/text_rope.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

namespace quarn::app::text {

// In-order, the chunks spell the text. A parent's priority is at least that of its children, a
// chunk is not empty, and each chunk but the last ends with a line break, so a line never spans
// two chunks. Whoever changes a chunk must correct the totals of all nodes above it as well.
struct TextRope::Node {
    NodePtr left;
    NodePtr right;
    std::shared_ptr<const std::string> chunk;
    std::size_t chunk_newlines = 0;
    std::size_t bytes = 0;     // of the subtree
    std::size_t newlines = 0;  // of the subtree
    std::uint64_t priority = 0;
};

namespace {

using Node = TextRope::Node;
using NodePtr = TextRope::NodePtr;

std::size_t bytes_of(const NodePtr& n) {
    return n ? n->bytes : 0;
}

std::size_t newlines_of(const NodePtr& n) {
    return n ? n->newlines : 0;
}

std::size_t count_newlines(std::string_view s) {
    std::size_t n = 0;
    const char* p = s.data();
    const char* end = p + s.size();
    while (p < end) {
        const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
        if (!nl) break;
        ++n;
        p = static_cast<const char*>(nl) + 1;
    }
    return n;
}

// Priorities only need to look random; the state is per thread because only the owner of a rope edits it.
std::uint64_t next_priority() {
    // The variable's own address goes into the seed, so that threads start from different states.
    thread_local std::uint64_t state = 0x9E3779B97F4A7C15ull ^ reinterpret_cast<std::uintptr_t>(&state);
    state += 0x9E3779B97F4A7C15ull;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

NodePtr make(NodePtr left, NodePtr right, std::shared_ptr<const std::string> chunk,
             std::size_t chunk_newlines, std::uint64_t priority) {
    auto n = std::make_shared<Node>();
    // The totals are read before the moves below, which leave left, right and chunk null.
    n->bytes = bytes_of(left) + bytes_of(right) + chunk->size();
    n->newlines = newlines_of(left) + newlines_of(right) + chunk_newlines;
    n->left = std::move(left);
    n->right = std::move(right);
    n->chunk = std::move(chunk);
    n->chunk_newlines = chunk_newlines;
    n->priority = priority;
    return n;
}

// The copy step of path copying: the new node shares the chunk's string and keeps the priority, so
// no text is copied and the heap order holds as long as the new children respect it.
NodePtr with_children(const Node& n, NodePtr left, NodePtr right) {
    return make(std::move(left), std::move(right), n.chunk, n.chunk_newlines, n.priority);
}

// All of `a` comes before all of `b` in the result. The root with the higher priority stays on top
// and the other tree sinks into its inner side; on a tie `b` wins. Only the nodes on the seam are
// copied, the subtrees beside it are shared.
NodePtr merge(const NodePtr& a, const NodePtr& b) {
    if (!a) return b;
    if (!b) return a;
    if (a->priority > b->priority) return with_children(*a, a->left, merge(a->right, b));
    return with_children(*b, merge(a, b->left), b->right);
}

// Chunks that start before `pos` go left, the others right; `base` is where the subtree starts.
std::pair<NodePtr, NodePtr> split(const NodePtr& t, std::size_t pos, std::size_t base = 0) {
    if (!t) return {};
    const std::size_t chunk_start = base + bytes_of(t->left);
    // A chunk is never cut. With chunks of 10, 20 and 30 bytes, which start at 0, 10 and 30, pos
    // 10 sends one chunk left and pos 11 sends two.
    if (chunk_start < pos) {
        auto [l, r] = split(t->right, pos, chunk_start + t->chunk->size());
        return {with_children(*t, t->left, std::move(l)), std::move(r)};
    }
    auto [l, r] = split(t->left, pos, base);
    return {std::move(l), with_children(*t, std::move(r), t->right)};
}

const Node* leftmost(const NodePtr& t) {
    const Node* n = t.get();
    while (n && n->left)
        n = n->left.get();
    return n;
}

const Node* rightmost(const NodePtr& t) {
    const Node* n = t.get();
    while (n && n->right)
        n = n->right.get();
    return n;
}

void append_chunks(const NodePtr& t, std::string& out) {
    if (!t) return;
    append_chunks(t->left, out);
    out += *t->chunk;
    append_chunks(t->right, out);
}

// Cuts `text` into chunks after line breaks, each near the target size; a line longer than the largest
// chunk stays whole.
std::vector<std::string_view> cut_chunks(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t rest = text.size() - pos;
        std::size_t cut = text.size();
        // A rest that fits into one chunk is not cut further, so the last piece may be longer than
        // the target.
        if (rest > TextRope::kChunkMax) {
            const std::string_view window = text.substr(pos, TextRope::kChunkTarget);
            const std::size_t nl = window.rfind('\n');
            if (nl != std::string_view::npos) {
                // The cut falls behind the last line break of the window: found at index 7, it
                // gives a piece of 8 bytes.
                cut = pos + nl + 1;
            } else {
                // The window has no line break, so the piece runs on to the end of the line it is
                // in.
                const std::size_t next = text.find('\n', pos + TextRope::kChunkTarget);
                cut = next == std::string_view::npos ? text.size() : next + 1;
            }
        }
        out.push_back(text.substr(pos, cut - pos));
        pos = cut;
    }
    return out;
}

// A treap over the chunks in order, in linear time (the right spine of a Cartesian tree).
NodePtr build(const std::vector<std::string_view>& pieces) {
    std::vector<std::shared_ptr<Node>> spine;
    std::vector<std::shared_ptr<Node>> all;
    all.reserve(pieces.size());
    for (const std::string_view piece : pieces) {
        auto n = std::make_shared<Node>();
        n->chunk = std::make_shared<const std::string>(piece);
        n->chunk_newlines = count_newlines(piece);
        n->priority = next_priority();
        std::shared_ptr<Node> last;
        // The spine holds the path from the root along the right children, with priorities that
        // never rise. Nodes lower than the new one leave it and become its left subtree, since
        // their text comes earlier. With priorities 5, 3, 8 the 3 hangs right of the 5, then the 8
        // pops both and takes the 5 as its left child.
        while (!spine.empty() && spine.back()->priority < n->priority) {
            last = spine.back();
            spine.pop_back();
        }
        n->left = last;
        // This replaces the link to the popped nodes, which are now reached through n->left.
        if (!spine.empty()) spine.back()->right = n;
        spine.push_back(n);
        all.push_back(std::move(n));
    }
    if (spine.empty()) return nullptr;
    // Counts bottom-up: children are finished before their parents when walked in reverse priority
    // order, which a post-order walk gives without recursion depth concerns for skewed inputs.
    std::vector<std::pair<Node*, bool>> stack{{spine.front().get(), false}};
    while (!stack.empty()) {
        auto [n, done] = stack.back();
        stack.pop_back();
        // A node is pushed twice: the first visit queues its children above it, the second finds
        // their totals ready and adds them up.
        if (done) {
            n->bytes = bytes_of(n->left) + bytes_of(n->right) + n->chunk->size();
            n->newlines = newlines_of(n->left) + newlines_of(n->right) + n->chunk_newlines;
            continue;
        }
        stack.push_back({n, true});
        if (n->left) stack.push_back({const_cast<Node*>(n->left.get()), false});
        if (n->right) stack.push_back({const_cast<Node*>(n->right.get()), false});
    }
    return spine.front();
}

}  // namespace

// An empty text gives no chunks and a null root, which the other methods take as the empty rope.
TextRope::TextRope(std::string_view text) : root_(build(cut_chunks(text))) {}

std::size_t TextRope::size() const {
    return bytes_of(root_);
}

std::size_t TextRope::newline_count() const {
    return newlines_of(root_);
}

std::size_t TextRope::chunk_count() const {
    std::size_t n = 0;
    std::vector<const Node*> stack;
    if (root_) stack.push_back(root_.get());
    while (!stack.empty()) {
        const Node* t = stack.back();
        stack.pop_back();
        ++n;
        if (t->left) stack.push_back(t->left.get());
        if (t->right) stack.push_back(t->right.get());
    }
    return n;
}

// Recounts the line breaks of all chunks, so it costs the length of the text.
bool TextRope::check_invariants() const {
    bool ok = true;
    std::vector<const std::string*> chunks;
    const auto walk = [&](auto&& self, const NodePtr& t) -> void {
        if (!t) return;
        if (t->left && t->left->priority > t->priority) ok = false;
        if (t->right && t->right->priority > t->priority) ok = false;
        if (t->bytes != bytes_of(t->left) + bytes_of(t->right) + t->chunk->size()) ok = false;
        if (t->newlines != newlines_of(t->left) + newlines_of(t->right) + t->chunk_newlines) ok = false;
        if (t->chunk_newlines != count_newlines(*t->chunk) || t->chunk->empty()) ok = false;
        self(self, t->left);
        chunks.push_back(t->chunk.get());
        self(self, t->right);
    };
    walk(walk, root_);
    for (std::size_t i = 0; i + 1 < chunks.size(); ++i)
        if (chunks[i]->back() != '\n') ok = false;
    return ok;
}

// Finds the chunk that holds `byte`, its start and the number of line breaks before it. An offset
// at or past the end gives the last chunk, an empty rope a null node. With chunks "a\n", "b\nc\n"
// and "d", byte 4 gives start 2 and one line break before. It writes last_ although it is const,
// so threads must not share one rope object, only copies.
TextRope::Found TextRope::find_byte(std::size_t byte) const {
    if (!root_) return {};
    if (last_.node && byte >= last_.start && byte < last_.start + last_.node->chunk->size()) return last_;
    if (byte >= root_->bytes) byte = root_->bytes - 1;
    const Node* n = root_.get();
    std::size_t base = 0, lines = 0;
    while (true) {
        const std::size_t left = bytes_of(n->left);
        if (byte < base + left) {
            n = n->left.get();
            continue;
        }
        const std::size_t start = base + left;
        if (byte < start + n->chunk->size()) {
            last_ = Found{n, start, lines + newlines_of(n->left)};
            return last_;
        }
        // Going right skips the left subtree and this chunk, so both count towards what lies
        // before.
        lines += newlines_of(n->left) + n->chunk_newlines;
        base = start + n->chunk->size();
        n = n->right.get();
    }
}

TextRope::Chunk TextRope::chunk_at(std::size_t byte) const {
    const Found f = find_byte(byte);
    if (!f.node) return {};
    return Chunk{*f.node->chunk, f.start};
}

char TextRope::at(std::size_t byte) const {
    // Needed before the lookup, which would give the last chunk for an offset past the end.
    if (byte >= size()) return '\0';
    const Found f = find_byte(byte);
    return (*f.node->chunk)[byte - f.start];
}

std::size_t TextRope::line_start(std::size_t line) const {
    if (line == 0 || !root_) return 0;
    if (line > root_->newlines) return root_->bytes;
    // The chunk that holds the line-th "\n".
    Found f;
    if (last_.node && line > last_.lines_before && line <= last_.lines_before + last_.node->chunk_newlines) {
        f = last_;
    } else {
        const Node* n = root_.get();
        std::size_t base = 0, lines = 0;
        while (true) {
            const std::size_t left_lines = newlines_of(n->left);
            if (line <= lines + left_lines) {
                n = n->left.get();
                continue;
            }
            const std::size_t start = base + bytes_of(n->left);
            if (line <= lines + left_lines + n->chunk_newlines) {
                f = Found{n, start, lines + left_lines};
                break;
            }
            lines += left_lines + n->chunk_newlines;
            base = start + n->chunk->size();
            n = n->right.get();
        }
        last_ = f;
    }
    const std::string& c = *f.node->chunk;
    std::size_t k = line - f.lines_before;
    std::size_t from = 0;
    // The hint is an earlier answer in the same chunk. Walking down the lines thus scans each one
    // once instead of starting again from the top of the chunk.
    if (hint_.node == f.node && hint_.line <= line) {
        if (hint_.line == line) return f.start + hint_.offset;
        k = line - hint_.line;
        from = hint_.offset;
    }
    const char* p = c.data() + from;
    const char* end = c.data() + c.size();
    while (true) {
        // This always finds a line break, since the chunk was chosen because it holds the one
        // searched for.
        const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
        if (--k == 0) {
            const std::size_t offset = static_cast<std::size_t>(nl - c.data()) + 1;
            hint_ = LineHint{f.node, line, offset};
            return f.start + offset;
        }
        p = nl + 1;
    }
}

std::size_t TextRope::line_of(std::size_t byte) const {
    if (!root_) return 0;
    if (byte >= root_->bytes) return root_->newlines;
    const Found f = find_byte(byte);
    return f.lines_before + count_newlines(std::string_view(*f.node->chunk).substr(0, byte - f.start));
}

std::string_view TextRope::line_view(std::size_t line) const {
    const std::size_t start = line_start(line);
    if (start >= size()) return {};
    // Looked up again by offset: the break that line_start found may be the last byte of its
    // chunk, and then the line begins in the next one. The view points into that chunk and holds
    // until the text changes.
    const Found f = find_byte(start);
    const std::string_view c = *f.node->chunk;
    const std::size_t from = start - f.start;
    const std::size_t nl = c.find('\n', from);
    return c.substr(from, nl == std::string_view::npos ? std::string_view::npos : nl + 1 - from);
}

void TextRope::append_to(std::string& out, std::size_t start, std::size_t end) const {
    end = std::min(end, size());
    while (start < end) {
        const Found f = find_byte(start);
        const std::string& c = *f.node->chunk;
        const std::size_t from = start - f.start;
        const std::size_t n = std::min(c.size() - from, end - start);
        out.append(c, from, n);
        start += n;
    }
}

std::string TextRope::substr(std::size_t start, std::size_t end) const {
    std::string out;
    // The check keeps the subtraction from wrapping when the range is reversed.
    if (end > start) out.reserve(std::min(end, size()) - std::min(start, size()));
    append_to(out, start, end);
    return out;
}

std::string TextRope::flatten() const {
    std::string out;
    out.reserve(size());
    append_chunks(root_, out);
    return out;
}

bool TextRope::same_text(const TextRope& other) const {
    // Copies that were not edited since share the root and need no reading.
    if (root_ == other.root_) return true;
    if (size() != other.size()) return false;
    for (std::size_t at = 0; at < size();) {
        const Chunk a = chunk_at(at), b = other.chunk_at(at);
        const std::string_view x = a.text.substr(at - a.start), y = b.text.substr(at - b.start);
        // Equal texts may be cut differently, so each round compares up to the nearer chunk end.
        // Chunks of 10 and 20 bytes against 15 and 15 are compared in runs of 10, 5 and 15.
        const std::size_t n = std::min(x.size(), y.size());
        if (x.substr(0, n) != y.substr(0, n)) return false;
        at += n;
    }
    return true;
}

// The short way for an edit inside one chunk. It needs a root and a clamped range, and it returns
// false before changing anything when the result would break the rules for chunks. The shape of
// the tree and the priorities stay as they are.
bool TextRope::replace_in_chunk(std::size_t start, std::size_t end, std::string_view text) {
    const std::size_t total = root_->bytes;
    // The chunk that holds `start`, and the path to it.
    std::vector<const Node*> path;
    // links[i] is the address of the pointer that holds path[i]. It serves to read the owner count
    // and, later, to tell whether the path went left or right.
    std::vector<const NodePtr*> links{&root_};
    const Node* n = root_.get();
    std::size_t base = 0;
    std::size_t lines = 0;
    while (true) {
        path.push_back(n);
        const std::size_t left = bytes_of(n->left);
        if (start < base + left) {
            links.push_back(&n->left);
            n = n->left.get();
            continue;
        }
        const std::size_t chunk_start = base + left;
        // Without a right child the search ends here, so that text added at the very end goes into
        // the last chunk.
        if (start < chunk_start + n->chunk->size() || !n->right) {
            base = chunk_start;
            lines += newlines_of(n->left);
            break;
        }
        base = chunk_start + n->chunk->size();
        lines += newlines_of(n->left) + n->chunk_newlines;
        links.push_back(&n->right);
        n = n->right.get();
    }
    const std::string& chunk = *n->chunk;
    const std::size_t chunk_end = base + chunk.size();
    // The chunk's own line break must stay unless it is the last chunk.
    if (end > chunk_end || (end == chunk_end && chunk_end != total)) return false;
    const std::size_t new_size = chunk.size() - (end - start) + text.size();
    // Results that are empty, too large or too small go the long way, which can cut or join
    // chunks. A chunk that is the whole text may be small, having no neighbour to join.
    if (new_size == 0 || new_size > kChunkMax || (new_size < kChunkMin && chunk.size() != total))
        return false;
    const std::size_t from = start - base;
    const std::size_t removed_lines = count_newlines(std::string_view(chunk).substr(from, end - start));
    const std::size_t added_lines = count_newlines(text);

    // Nodes are changed in place while nothing but this rope holds them; from the first shared one down,
    // the path is copied.
    std::size_t first_shared = path.size();
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (links[i]->use_count() != 1) {
            // Nodes further down may count one owner and still be reached by another rope through
            // this one, so the search stops at the first shared node.
            first_shared = i;
            break;
        }
    }
    const auto adjust = [&](const Node* node) {
        auto* m = const_cast<Node*>(node);  // made by make_shared<Node>, owned by this rope alone
        m->bytes = m->bytes + text.size() - (end - start);
        m->newlines = m->newlines + added_lines - removed_lines;
    };
    // Pairs with the release of the last other owner (the highlight worker's copy), whose reads of
    // these nodes come before the writes below.
    std::atomic_thread_fence(std::memory_order_acquire);
    // The string has its own count: with_children gives a copied node the same chunk, so a node
    // owned alone can still share its text with an older tree.
    if (first_shared == path.size() && n->chunk.use_count() == 1) {
        auto* m = const_cast<Node*>(n);
        const_cast<std::string&>(*m->chunk).replace(from, end - start, text);
        m->chunk_newlines = m->chunk_newlines + added_lines - removed_lines;
        for (const Node* node : path)
            adjust(node);
        // The next lookups (the caret's line, the wrap of the edited line) are in this chunk: they
        // start from it instead of descending again.
        last_ = Found{n, base, lines};
        return true;
    }
    auto new_chunk = std::make_shared<std::string>();
    // The spare bytes let the next small insertions grow this string without a new allocation.
    new_chunk->reserve(new_size + 64);
    new_chunk->append(chunk, 0, from);
    new_chunk->append(text);
    new_chunk->append(chunk, from + (end - start));
    const std::size_t target = path.size() - 1;
    NodePtr built;
    // From the chunk up to the root. The target node is always rebuilt here, even if it is owned
    // alone, because its string could not be changed in place.
    for (std::size_t i = path.size(); i-- > 0;) {
        const Node* node = path[i];
        if (i < first_shared && i != target) {
            // Owned alone: adjust it and hang the copied part below it.
            adjust(node);
            auto* m = const_cast<Node*>(node);
            // The move empties `built`, so the nodes above this one only have their totals
            // adjusted.
            if (built) {
                (links[i + 1] == &node->left ? m->left : m->right) = std::move(built);
            }
            continue;
        }
        if (i == target) {
            built = make(node->left, node->right, std::move(new_chunk),
                         node->chunk_newlines + added_lines - removed_lines, node->priority);
            last_ = Found{built.get(), base, lines};
        } else {
            const bool went_left = links[i + 1] == &node->left;
            built = went_left ? with_children(*node, std::move(built), node->right)
                              : with_children(*node, node->left, std::move(built));
        }
    }
    // Still set only when the copying reached the root. The old root is let go last, because it
    // kept the nodes of the path alive during the loop.
    if (built) root_ = std::move(built);
    return true;
}

void TextRope::replace(std::size_t start, std::size_t end, std::string_view text) {
    // Both hold plain pointers and counts of the tree as it was, and the edit may free those nodes
    // or shift their lines.
    last_ = Found{};
    hint_ = LineHint{};
    const std::size_t total = size();
    start = std::min(start, total);
    // A reversed range becomes an empty one at `start`.
    end = std::clamp(end, start, total);
    if (root_ && replace_in_chunk(start, end, text)) return;
    if (!root_) {
        root_ = build(cut_chunks(text));
        return;
    }
    // The chunks from the one that holds `start` to the one that holds the last replaced byte.
    const Found first = find_byte(start);
    // The last replaced byte decides, not `end`, so a range that stops at a chunk's edge does not
    // draw in the next chunk.
    const Found last = find_byte(end > start ? end - 1 : start);
    const std::size_t region_start = first.start;
    const std::size_t region_end = last.start + last.node->chunk->size();
    last_ = Found{};
    hint_ = LineHint{};
    auto [before, rest] = split(root_, region_start);
    // Offsets in `rest` count from the region's start. With chunks of 10, 20 and 30 bytes,
    // replacing 12 .. 35 gives the region 10 .. 60: one chunk before, two in the middle, none
    // after.
    auto [middle, after] = split(rest, region_end - region_start);

    std::string region;
    region.reserve(region_end - region_start - (end - start) + text.size() + kChunkTarget);
    append_chunks(middle, region);
    region.replace(start - region_start, end - start, text);

    // Every chunk but the last ends with a line break, and small ones join a neighbour.
    const auto take_next = [&] {
        const Node* next = leftmost(after);
        if (!next) return false;
        // Offsets in `after` count from its own start: its first chunk alone starts before its size.
        auto [head, tail] = split(after, next->chunk->size());
        append_chunks(head, region);
        after = std::move(tail);
        return true;
    };
    // The edit may have removed the line break that closed the region. Deleting byte 2 of "ab\n"
    // before "cd\n" leaves "ab", which must join the next chunk to become "abcd\n".
    while (after && (region.empty() || region.back() != '\n'))
        if (!take_next()) break;
    if (region.size() < kChunkMin) {
        if (const Node* prev = rightmost(before)) {
            // The position is the start of the last chunk of `before`, so that chunk alone ends up
            // in `tail`.
            auto [head, tail] = split(before, bytes_of(before) - prev->chunk->size());
            std::string joined;
            joined.reserve(prev->chunk->size() + region.size());
            append_chunks(tail, joined);
            joined += region;
            region = std::move(joined);
            before = std::move(head);
        } else if (after) {
            take_next();
        }
    }
    // The region may have outgrown one chunk through the joins and is cut anew. The order of the
    // merges is the order of the text; an empty part is a null tree and drops out.
    root_ = merge(merge(before, build(cut_chunks(region))), after);
}

}  // namespace quarn::app::text
