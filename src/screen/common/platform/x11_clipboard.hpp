#pragma once
// Text on the X CLIPBOARD selection, for the screen server and for the viewer alike. Reading asks the
// owner for UTF8_STRING, else STRING (Latin-1), on a connection of its own, taking large answers in
// INCR pieces. Writing makes a window of our own the owner: a thread with its own connection answers
// TARGETS, TIMESTAMP, UTF8_STRING and STRING requests, in INCR pieces past 256 KiB, until another
// client takes the selection.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "core/expected.hpp"

namespace quarn::screen::common::platform {

// The largest text read or offered: the transport's limit.
inline constexpr std::size_t kClipboardTextLimit = 1048576;
// Texts longer than this are served in INCR pieces of this size.
inline constexpr std::size_t kClipboardPiece = 262144;

class X11Clipboard {
public:
    // Opens both connections on `display` (empty: the one named by DISPLAY); an error text when it
    // cannot.
    static quarn::expected<std::unique_ptr<X11Clipboard>, std::string> open(const std::string& display = {});
    ~X11Clipboard();
    X11Clipboard(const X11Clipboard&) = delete;
    X11Clipboard& operator=(const X11Clipboard&) = delete;

    // The clipboard's text; nothing when no client owns it or the owner has no text (an image, a
    // text over the limit). An error text when the owner does not answer or the connection is lost.
    quarn::expected<std::optional<std::string>, std::string> get_text();
    // Offers `text` as the clipboard's content (replacing an earlier offer of ours); an error text
    // when the selection could not be taken or the text is over the limit.
    quarn::expected<void, std::string> set_text(const std::string& text);

private:
    struct Impl;
    explicit X11Clipboard(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Latin-1 bytes as UTF-8, and UTF-8 as Latin-1 with '?' for what Latin-1 lacks.
std::string latin1_to_utf8(const std::string& bytes);
std::string utf8_to_latin1(const std::string& text);

}  // namespace quarn::screen::common::platform
