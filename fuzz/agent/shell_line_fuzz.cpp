// The shell tool's tokenizer over arbitrary command lines: whatever it lets through is at most four git
// reads of the allowed subcommands, none with an option that writes, runs or reads outside.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agent/shell_tool.hpp"

namespace agent = quarn::agent;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)agent::is_git_command(text);
    auto line = agent::parse_shell_line(text);
    if (!line) return 0;
    if (line->commands.empty() || line->commands.size() > agent::kShellMaxCommands) std::abort();
    if (line->and_then.size() + 1 != line->commands.size()) std::abort();
    for (const auto& words : line->commands) {
        if (words.empty()) std::abort();
        const std::string_view sub = words.front();
        if (sub != "diff" && sub != "show" && sub != "log" && sub != "status" && sub != "ls-files" &&
            sub != "rev-parse")
            std::abort();
        for (std::size_t i = 1; i < words.size(); ++i) {
            const std::string_view w = words[i];
            if (w == "--") break;
            if (w.starts_with("--output") || w.starts_with("--ext-diff") || w.starts_with("--textconv") ||
                w.starts_with("--no-index") || w.starts_with("-O"))
                std::abort();
        }
    }
    return 0;
}
