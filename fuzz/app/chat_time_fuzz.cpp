// Conversation timestamps as the server reports them. In every language and on either side of the
// stamp's date: a valid UTF-8 stamp gives valid UTF-8 (the time is cut at five bytes, never inside a
// character), only an empty stamp gives an empty text, and the same call gives the same text.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/i18n/chat_time.hpp"
#include "app/i18n/i18n.hpp"

namespace i18n = quarn::app::i18n;

namespace {

bool valid_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        auto byte = static_cast<unsigned char>(text[i]);
        std::size_t length = byte < 0x80           ? 1
                             : (byte >> 5) == 0x6  ? 2
                             : (byte >> 4) == 0xE  ? 3
                             : (byte >> 3) == 0x1E ? 4
                                                   : 0;
        if (length == 0 || i + length > text.size()) return false;
        for (std::size_t k = 1; k < length; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
        i += length;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view stamp(reinterpret_cast<const char*>(data), size);
    const bool valid = valid_utf8(stamp);
    // 2024-03-05 (a day that the seeds name), before the epoch, and the far future.
    for (std::int64_t now : {std::int64_t{1709640000}, std::int64_t{-5}, INT64_MAX}) {
        for (std::uint8_t locale : {0, 1, 2, 5, 17, 200}) {
            i18n::set_current_locale_value(locale);
            const std::string text = i18n::format_chat_time(stamp, now);
            if (valid && !valid_utf8(text)) std::abort();
            if (stamp.empty() != text.empty()) std::abort();
            if (text != i18n::format_chat_time(stamp, now)) std::abort();
        }
    }
    return 0;
}
