// Result lines as the server sends them, highlighted for the find-in-files list. The first byte holds
// the three options, the query runs to the first NUL and the line is the rest. The pieces joined give
// the shown line (markers removed, invalid bytes replaced, cut at its bound), every piece is valid
// UTF-8 and none is empty, and the same input gives the same pieces.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/ui/search/search_result_file.hpp"
#include "core/utf8.hpp"

namespace search = quarn::app::ui::search;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    const auto nul = input.find('\0');
    const std::string_view query = nul == std::string_view::npos ? input : input.substr(0, nul);
    const std::string_view line = nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);
    // The panel hands the query on as typed: text from a text field, valid UTF-8.
    const std::string typed = quarn::core::lossy_utf8(query);
    const quarn::app::app_state::SearchConditions conditions{typed, (data[0] & 1) != 0, (data[0] & 2) != 0,
                                                             (data[0] & 4) != 0};
    const auto segments = search::highlight_segments(line, conditions);
    std::string joined;
    for (const auto& s : segments) {
        if (s.text.empty() || !quarn::core::valid_utf8(s.text)) std::abort();
        joined += s.text;
    }
    const std::string shown = search::shown_line_text(line);
    if (joined != shown || shown.size() > search::kMaxShownLineBytes) std::abort();
    if (segments != search::highlight_segments(line, conditions)) std::abort();
    return 0;
}
