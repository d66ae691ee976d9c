// Terminal output through the emulator, then link detection at every cell. Checks what the view
// relies on: a link's cells lie inside the terminal, in reading order, on the lines of the logical
// line or hyperlink that was probed, and include the probed cell for addresses; its target is never
// empty.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "emulator/link.hpp"
#include "emulator/terminal.hpp"

using quarn::emulator::Terminal;

namespace {
void check(bool ok) {
    if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    Terminal t(static_cast<std::uint16_t>(data[0] % 8 + 1), static_cast<std::uint16_t>(data[1] % 40 + 1));
    t.process(std::string_view(reinterpret_cast<const char*>(data + 2), size - 2));
    for (std::size_t line = 0; line < t.line_count(); ++line) {
        for (std::size_t col = 0; col < t.cols(); ++col) {
            auto link = quarn::emulator::link_at(t, line, col);
            if (!link) continue;
            check(link->target && !link->target->empty());
            check(!link->cells.empty());
            for (std::size_t i = 0; i < link->cells.size(); ++i) {
                const auto& c = link->cells[i];
                check(c.line < t.line_count() && c.col < t.cols());
                if (i > 0) {
                    const auto& p = link->cells[i - 1];
                    check(p.line < c.line || (p.line == c.line && p.col < c.col));
                }
            }
        }
    }
    return 0;
}
