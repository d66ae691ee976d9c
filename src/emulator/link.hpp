#pragma once
// Links in a terminal's text: explicit hyperlinks (OSC 8) and addresses recognised by their scheme.

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace quarn::emulator {

class Terminal;

struct LinkChar {
    char32_t ch = 0;
    std::size_t line = 0;
    std::size_t col = 0;
    int width = 1;
};

struct TerminalLink {
    std::shared_ptr<const std::string> target;
    std::vector<LinkChar> cells;  // in reading order
};

// The address in `chars` that holds the character at `pointer`, as [begin, end) indices: the first
// scheme-prefixed candidate (in reading order) that contains it.
std::optional<std::pair<std::size_t, std::size_t>> find_url_around(std::span<const LinkChar> chars,
                                                                   std::size_t pointer);

// The link under absolute (line, col): the OSC 8 link of the cell, else an address in the logical
// line (soft-wrapped rows joined).
std::optional<TerminalLink> link_at(const Terminal& terminal, std::size_t line, std::size_t col);

}  // namespace quarn::emulator
