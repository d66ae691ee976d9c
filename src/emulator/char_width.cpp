#include "emulator/char_width.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

#include "emulator/types.hpp"

namespace quarn::emulator {
namespace detail {
namespace {

struct BuiltTable {
    std::vector<std::uint16_t> stage1;
    std::vector<std::uint8_t> stage2;
    WidthTable view{};

    BuiltTable() {
        constexpr unsigned block = 1u << WidthTable::block_bits;
        constexpr unsigned blocks = 0x110000 / block;
        // Past the last code point up to the 21 bits a cell holds: one block of width one, so a
        // lookup masked to 21 bits stays inside the table.
        stage1.resize(WidthTable::stage1_size);
        std::string current(block, '\0');
        std::unordered_map<std::string, std::uint16_t> seen;
        for (unsigned b = 0; b < blocks; ++b) {
            for (unsigned i = 0; i < block; ++i) {
                auto cp = static_cast<utf8proc_int32_t>(b * block + i);
                const utf8proc_property_t* prop = utf8proc_get_property(cp);
                int w = utf8proc_charwidth(cp);
                // Control characters have no defined width: they count as one column, they are not
                // zero-width marks.
                if (prop->category == UTF8PROC_CATEGORY_CC) w = 1;
                current[i] = static_cast<char>(w >= 2 ? width_two : (w == 0 ? width_zero : width_one));
            }
            auto [it, fresh] = seen.try_emplace(current, static_cast<std::uint16_t>(seen.size()));
            if (fresh) stage2.insert(stage2.end(), current.begin(), current.end());
            stage1[b] = it->second;
        }
        const std::string ones(block, static_cast<char>(width_one));
        auto [it, fresh] = seen.try_emplace(ones, static_cast<std::uint16_t>(seen.size()));
        if (fresh) stage2.insert(stage2.end(), ones.begin(), ones.end());
        std::fill(stage1.begin() + blocks, stage1.end(), it->second);
        view.stage1 = stage1.data();
        view.stage2 = stage2.data();
    }
};

}  // namespace

const WidthTable& width_table() {
    static const BuiltTable table;
    return table.view;
}

}  // namespace detail

int display_width_for_char(char32_t c) {
    if (is_cluster_char(c)) return 1 + static_cast<int>(c & 1);
    return detail::width_class(c) == detail::width_two ? 2 : 1;
}

bool is_zero_width_char(char32_t c) {
    return detail::width_class(c) == detail::width_zero;
}

}  // namespace quarn::emulator
