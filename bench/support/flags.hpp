#pragma once
// Takes a benchmark's own "--name=value" flags out of argv before Google Benchmark sees the rest.

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarn::bench {

using FlagHandlers = std::vector<std::pair<std::string_view, std::function<void(const std::string&)>>>;

inline void take_flags(int& argc, char** argv, const FlagHandlers& handlers) {
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg(argv[i]);
        bool taken = false;
        for (const auto& [flag, handle] : handlers) {
            if (!arg.starts_with(flag)) continue;
            handle(std::string(arg.substr(flag.size())));
            taken = true;
            break;
        }
        if (!taken) argv[kept++] = argv[i];
    }
    argc = kept;
}

}  // namespace quarn::bench
