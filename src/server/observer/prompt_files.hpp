#pragma once
// The texts kept beside the observer's code (system_prompt.txt), embedded at build time.

#include <span>
#include <string_view>

namespace quarn::server::observer {

struct PromptFile {
    std::string_view name;  // "system_prompt.txt"
    std::string_view text;
};

std::span<const PromptFile> prompt_files();

}  // namespace quarn::server::observer
