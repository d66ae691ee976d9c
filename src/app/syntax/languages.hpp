#pragma once
// Which grammar a document is written in: by file name, by extension, else by the interpreter of its
// "#!" line. A language name is a lower-case grammar name ("rust", "git_config"); nothing means the
// document shows without colours.

#include <optional>
#include <string_view>

namespace quarn::app::syntax {

std::optional<std::string_view> detect_language_name_with_content(std::string_view path,
                                                                  std::string_view content);

// The language of an interpreter program name as found in a "#!" line ("python3.12" is Python).
std::optional<std::string_view> shell_language_from_interpreter(std::string_view name);

// The folder of a language's queries under the development query root ("csharp" is "c_sharp").
std::string_view to_query_name(std::string_view language);

// The name the grammar bundles know a language by ("shell" is "bash").
std::string_view bundle_name(std::string_view language);

}  // namespace quarn::app::syntax
