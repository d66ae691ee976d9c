#pragma once
// The voice polisher's system prompts (prompts/*.txt beside this file), embedded at build time.

#include <span>
#include <string_view>

namespace quarn::server::voice {

struct PromptFile {
    std::string_view name;  // the file's stem: "polish_base"
    std::string_view text;  // as stored, with the file's final line feed
};

std::span<const PromptFile> prompt_files();

}  // namespace quarn::server::voice
