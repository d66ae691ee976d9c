#pragma once
// One inline translation of a selected text, shared with the diff view.

// The widget kit and the model are read before quarn::app::ui opens (see framework.hpp).
#include <cstddef>
#include <optional>
#include <string>

#include "app/ui/framework.hpp"

namespace quarn::app::ui::editor {

struct TranslationEntry {
    std::string request_key;
    std::string source;
    std::optional<std::string> translated;
    std::optional<std::string> error;
    std::size_t first_line = 0;  // 0-based, inclusive
    std::size_t last_line = 0;
    bool operator==(const TranslationEntry&) const = default;
};

}  // namespace quarn::app::ui::editor
