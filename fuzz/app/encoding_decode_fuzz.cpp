// Decodes file bytes with every encoding a text view offers. Beyond not crashing: the text is valid
// UTF-8 (the UTF-8 decoder returns it unchanged), it grows at most threefold, and ASCII-only input
// comes back unchanged from every ASCII-compatible encoding; bytes said to decode unchanged do.

#include <cstdint>
#include <cstdlib>
#include <span>

#include "app/widgets/encoding/encoding.hpp"

using quarn::app::widgets::EncodingKind;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    bool ascii = true;
    for (std::uint8_t b : bytes)
        ascii = ascii && b < 0x80;
    if (EncodingKind::utf8().decodes_unchanged(bytes) !=
        (EncodingKind::utf8().decode_counted(bytes).invalid == 0))
        std::abort();
    for (const auto& info : quarn::app::widgets::encodings()) {
        const std::string text = info.kind.decode(bytes);
        if (EncodingKind::utf8().decode(text) != text) std::abort();
        if (text.size() > 3 * size + 3) std::abort();
        const bool utf16 =
            info.kind.tag == EncodingKind::Tag::Utf16Le || info.kind.tag == EncodingKind::Tag::Utf16Be;
        if (ascii && !utf16 && text != std::string_view(reinterpret_cast<const char*>(data), size))
            std::abort();
        if (info.kind.decodes_unchanged(bytes) &&
            text != std::string_view(reinterpret_cast<const char*>(data), size))
            std::abort();
    }
    return 0;
}
