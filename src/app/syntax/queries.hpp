#pragma once
// Where a language's highlights and injections queries come from: a query file in the development
// root (the source tree's share/quarn/queries, fixed at build time) overrides the grammar bundle's own;
// "; inherits: a,b" lines in development files expand to those folders' files.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quarn::app::syntax {

std::filesystem::path queries_base_dir();

std::optional<std::string> load_highlights_query(std::string_view language);
std::optional<std::string> load_injections_query(std::string_view language);

// Expands the inherits directives of `text` against `root` (by default queries_base_dir()); `file` is
// "highlights.scm" or "injections.scm". A folder that is already being expanded is not expanded again:
// a cycle is cut there with a warning.
std::string resolve_inherits(std::string_view text, std::string_view file);
std::string resolve_inherits(std::string_view text, std::string_view file, const std::filesystem::path& root);

}  // namespace quarn::app::syntax
