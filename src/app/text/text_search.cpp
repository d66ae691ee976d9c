#include "app/text/text_search.hpp"

#include <utf8proc.h>

#include "ui/utf8.hpp"

namespace quarn::app::text {

char32_t fold_case(char32_t c) {
    if (c < 0x80) return c >= U'A' && c <= U'Z' ? c + 32 : c;
    return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c)));
}

CaseInsensitiveQuery::CaseInsensitiveQuery(std::string_view query) {
    for (std::size_t pos = 0; pos < query.size();)
        folded_.push_back(fold_case(ui::next_code_point(query, pos)));
}

std::size_t CaseInsensitiveQuery::match_at(std::string_view line, std::size_t pos) const {
    for (const char32_t want : folded_) {
        if (pos >= line.size()) return std::string_view::npos;
        const auto b = static_cast<unsigned char>(line[pos]);
        char32_t c;
        if (b < 0x80) {
            c = b >= 'A' && b <= 'Z' ? b + 32 : b;
            ++pos;
        } else {
            c = fold_case(ui::next_code_point(line, pos));
        }
        if (c != want) return std::string_view::npos;
    }
    return pos;
}

std::vector<std::pair<std::size_t, std::size_t>> CaseInsensitiveQuery::find_all(std::string_view line) const {
    std::vector<std::pair<std::size_t, std::size_t>> out;
    if (folded_.empty()) return out;
    // An ASCII byte folds to an ASCII character: one unequal to the query's first cannot start a match.
    const char32_t first = folded_.front();
    for (std::size_t pos = 0; pos < line.size();) {
        const auto b = static_cast<unsigned char>(line[pos]);
        if (b < 0x80 && (b >= 'A' && b <= 'Z' ? b + 32u : b) != first) {
            ++pos;
            continue;
        }
        const std::size_t end = match_at(line, pos);
        if (end != std::string_view::npos) {
            out.emplace_back(pos, end);
            pos = end;
            continue;
        }
        if (b < 0x80) {
            ++pos;
        } else {
            ++pos;
            while (pos < line.size() && (static_cast<unsigned char>(line[pos]) & 0xC0) == 0x80)
                ++pos;
        }
    }
    return out;
}

}  // namespace quarn::app::text
