// The shell tool's tokenizer over arbitrary command lines: whatever it lets through is at most four git
// reads of the allowed subcommands, no word holds a control character, and no option (nor an
// abbreviation of one) writes, runs a program or reads outside.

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
            for (const char c : w)
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) std::abort();
            if (w == "--") break;
            // The option's name (up to "="): never one that writes, runs a program or reads outside,
            // nor an abbreviation git would take for one. Other words that merely begin alike
            // ("--textconvx") are git's to refuse.
            const std::string_view name = w.substr(0, w.find('='));
            if (name.starts_with("--output") || w.starts_with("-O")) std::abort();
            for (const std::string_view option :
                 {"--ext-diff", "--textconv", "--no-index", "--show-signature"}) {
                if (name == option || (name.size() >= 5 && name != "--text" && option.starts_with(name)))
                    std::abort();
            }
        }
    }
    return 0;
}
