// Feeds arbitrary bytes to find in files' matcher: a flags byte, a query up to the first NUL (made what
// a request makes of it), then the text of a file. Beyond not crashing: a query is either refused with a
// reason or searches, and for a valid UTF-8 text searched line by line the fast paths (whole-text regular
// expression, the literal filter on the text or its lower-cased copy) give exactly the hits of match_line()
// on every line, and a text said to hold no hit holds none.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/unicode_trim.hpp"
#include "core/utf8.hpp"
#include "server/files/find_files.hpp"

using quarn::server::files::FindQuery;
using quarn::server::files::TextMatcher;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::uint8_t flags = data[0];
    const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    const auto split = rest.find('\0');
    if (split == 0 || split == std::string_view::npos) return 0;
    // The query as a request brings it (line breaks made "\n", trimmed): what TextMatcher is given.
    const std::string raw(rest.substr(0, split));
    const std::string_view text = rest.substr(split + 1);
    if (!quarn::core::valid_utf8(raw) || !quarn::core::valid_utf8(text)) return 0;
    const std::string query(
        quarn::common::trim_unicode_whitespace(quarn::server::files::normalize_newlines(raw)));
    if (query.empty()) return 0;
    auto matcher =
        TextMatcher::create(FindQuery{query, (flags & 1) != 0, (flags & 2) != 0, (flags & 4) != 0});
    if (!matcher) {
        if (matcher.error().empty()) std::abort();
        return 0;
    }
    const std::size_t limit = (flags & 8) ? 3 : 1000;
    auto fast = matcher->search(text, limit);
    if (fast && !fast->empty() && matcher->surely_without_hits(text)) std::abort();
    if (matcher->multiline()) return 0;
    auto plain = matcher->search_line_by_line(text, limit);
    if (fast && plain && *fast != *plain) std::abort();
    if (fast && fast->size() > limit) std::abort();
    return 0;
}
