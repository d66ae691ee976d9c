#include "app/widgets/clipboard.hpp"

#include "ui/platform/app.hpp"

namespace quarn::app::widgets {

namespace {
ClipboardBackend& backend() {
    thread_local ClipboardBackend b;
    return b;
}
}  // namespace

std::optional<std::string> clipboard_text() {
    if (backend().get) return backend().get();
    return ui::platform::get_clipboard_text();
}

void set_clipboard_text(std::string_view text) {
    if (backend().set) {
        backend().set(text);
        return;
    }
    (void)ui::platform::set_clipboard_text(text);
}

void set_clipboard_backend(ClipboardBackend b) {
    backend() = std::move(b);
}

}  // namespace quarn::app::widgets
