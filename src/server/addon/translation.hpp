#pragma once
// The translation job: the "translation" category's LLM addon translates a text into the configured
// language; text selected from a source file comes with instructions about that language's comment
// markers.

#include <optional>
#include <string>
#include <string_view>

#include "core/expected.hpp"

namespace quarn::server::config {
struct LlmConfig;
}

namespace quarn::server::addon {

class AddonHost;

// The comment syntax of a family of languages, as the prompt describes it.
struct CommentStyle {
    std::string_view markers;
    std::string_view extra;  // a further sentence, or empty
    std::string_view example_prefix;
    std::string_view example_suffix;
    std::string_view never_re_emit;
};

// The style of the file a path names (by file name, then by extension in lower case).
const CommentStyle& comment_style_for(std::string_view path);

std::string translation_system_prompt(std::string_view target_language,
                                      const std::optional<std::string>& source_file);

// Blocking: the translated text, trimmed, or an error text.
expected<std::string, std::string> translate_message(const config::LlmConfig& llm, const AddonHost& host,
                                                     const std::string& text,
                                                     const std::optional<std::string>& source_file);

}  // namespace quarn::server::addon
