#pragma once
// Case-insensitive find inside one line. Characters are compared one by one after simple lower-case
// mapping, so offsets always refer to the original text even where lower-casing would change a
// character's UTF-8 length ("İ", the Kelvin sign).

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarn::app::text {

class CaseInsensitiveQuery {
public:
    explicit CaseInsensitiveQuery(std::string_view query);
    bool empty() const { return folded_.empty(); }
    // Non-overlapping matches in `line`, as (start, end) byte offsets.
    std::vector<std::pair<std::size_t, std::size_t>> find_all(std::string_view line) const;
    // The end of a match starting at `pos`, or npos.
    std::size_t match_at(std::string_view line, std::size_t pos) const;

private:
    std::u32string folded_;
};

char32_t fold_case(char32_t c);

}  // namespace quarn::app::text
