#pragma once
// The application's grammar cache: at start-up the folder is set and, when the cache holds no grammar
// yet, every bundle is downloaded in the background ("quarn-grammars"); at shutdown that download is
// cancelled and joined, and the highlight worker stopped.

#include <filesystem>

namespace quarn::app::syntax {

void start_grammar_cache(const std::filesystem::path& dir);
void stop_grammar_cache();

}  // namespace quarn::app::syntax
