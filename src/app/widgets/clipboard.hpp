#pragma once
// The widgets' access to the clipboard's plain text: the platform's by default; tests may put a
// backend of their own in its place.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quarn::app::widgets {

std::optional<std::string> clipboard_text();
void set_clipboard_text(std::string_view text);

struct ClipboardBackend {
    std::function<std::optional<std::string>()> get;
    std::function<void(std::string_view)> set;
};
// An empty backend restores the platform's clipboard.
void set_clipboard_backend(ClipboardBackend backend);

}  // namespace quarn::app::widgets
