// Lines of any text the application draws (terminal output, file names, clipboard text), decoded as
// UTF-8 and split into bidi runs: the runs cover every character exactly once, none is empty, their
// levels are FriBidi's (at most 126: 125 explicit embeddings and one implicit level above them), and a
// line without right-to-left characters is one run at level 0.

#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "ui/platform/bidi.hpp"
#include "ui/platform/fonts.hpp"

namespace platform = quarn::ui::platform;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::u32string text = platform::decode_utf8({reinterpret_cast<const char*>(data), size});
    const auto runs = platform::visual_runs(text);
    std::vector<bool> covered(text.size(), false);
    for (const auto& run : runs) {
        if (run.start >= run.end || run.end > text.size() || run.level > 126) std::abort();
        for (std::size_t i = run.start; i < run.end; ++i) {
            if (covered[i]) std::abort();
            covered[i] = true;
        }
    }
    for (bool c : covered)
        if (!c) std::abort();
    if (!platform::has_rtl(text) && !text.empty() && (runs.size() != 1 || runs[0].level != 0)) std::abort();
    return 0;
}
