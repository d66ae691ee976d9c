// A model's answer to a conflict hunk as the resolver reads it: an accepted resolution holds at most
// 2000 lines and no conflict marker, a known strategy word and a confidence within 0..1.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "server/git/ai/rebase_agent.hpp"

namespace ai = quarn::server::git::ai;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = ai::parse_resolution(text);
    (void)ai::response_preview(text, 400);
    if (!parsed) return 0;
    if (parsed->lines.size() > ai::kMaxResolutionLines) std::abort();
    for (const auto& line : parsed->lines) {
        const auto start = line.find_first_not_of(" \t");
        const std::string_view rest =
            start == std::string::npos ? std::string_view() : std::string_view(line).substr(start);
        if (line == "=======" || rest.starts_with("<<<<<<<") || rest.starts_with(">>>>>>>") ||
            rest.starts_with("|||||||"))
            std::abort();
    }
    const auto& s = parsed->strategy;
    if (s != "ours" && s != "theirs" && s != "union" && s != "custom") std::abort();
    if (!(parsed->confidence >= 0.0f && parsed->confidence <= 1.0f)) std::abort();
    return 0;
}
