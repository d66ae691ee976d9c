// Share codes as they are pasted from the clipboard. The input is tried twice: as the pasted text itself
// (the server manager's import, the common link reader and the QR secret reader), and as the plaintext
// inside a code made with the default key, so the payload reader sees arbitrary JSON. Beyond not
// crashing: the scrambling round-trips, and every server read from a code has a "wss://host:port" address.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/ui/server_manager/share_payload.hpp"
#include "common/share_link.hpp"

namespace share = quarn::common::share_link;
using quarn::app::ui::server_manager::decode_share_code;

namespace {

bool has_port(std::string_view address) {
    if (!address.starts_with("wss://")) return false;
    const auto colon = address.rfind(':');
    if (colon == std::string_view::npos || colon + 1 == address.size() || colon < 6) return false;
    for (char c : address.substr(colon + 1))
        if (c < '0' || c > '9') return false;
    return true;
}

void read_all(std::string_view text, const share::ShareKey& key) {
    if (auto server = decode_share_code(text, key); server && !has_port(server->address)) std::abort();
    if (auto link = share::decode_share_link(text, key); link && !has_port(link->address)) std::abort();
    (void)share::decode_qr_secret(text, key);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto key = share::default_share_key();
    read_all(text, key);

    const share::ShareNonce nonce{1, 2, 3, 4, 5, 6, 7, 8};
    const auto cipher = share::scramble(text, nonce, key);
    const auto plain = share::unscramble(cipher, nonce, key);
    if (!plain || *plain != text) std::abort();
    const std::string code =
        std::string(share::kShareLinkPrefix) + share::encode_hex(nonce) + ":" + share::encode_hex(cipher);
    read_all(code, key);
    return 0;
}
