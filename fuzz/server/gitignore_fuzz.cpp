// Feeds arbitrary bytes to the ignore-file reader and matcher: the first NUL-free part is an ignore
// file, the rest a list of paths. Beyond not crashing: parsing and matching are deterministic, no
// rule is empty, and a pattern without glob characters matches itself.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "server/files/gitignore.hpp"

using quarn::server::files::Gitignore;
using quarn::server::files::wildmatch;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto split = bytes.find('\0');
    const auto text = bytes.substr(0, split);
    const auto paths = split == std::string_view::npos ? std::string_view() : bytes.substr(split + 1);
    const auto rules = Gitignore::parse("/root", text);
    const auto again = Gitignore::parse("/root", text);
    if (rules.rules().size() != again.rules().size() || rules.errors() != again.errors()) std::abort();
    for (const auto& rule : rules.rules()) {
        if (rule.pattern.empty()) std::abort();
        if (rule.pattern.find_first_of("*?[\\") == std::string::npos &&
            !wildmatch(rule.pattern, rule.pattern, true))
            std::abort();
    }
    std::size_t start = 0;
    while (start <= paths.size()) {
        auto end = paths.find('\n', start);
        if (end == std::string_view::npos) end = paths.size();
        const auto path = paths.substr(start, end - start);
        for (const bool is_dir : {false, true})
            if (rules.matched(path, is_dir) != again.matched(path, is_dir)) std::abort();
        for (const auto& rule : rules.rules()) {
            (void)wildmatch(rule.pattern, path, true);
            (void)wildmatch(rule.pattern, path, false);
        }
        start = end + 1;
    }
    return 0;
}
