#include "app/ui/server_manager/share_payload.hpp"

#include <cstdint>

#include "common/secrets/secrets.hpp"
#include "common/unicode_trim.hpp"
#include "core/json/document.hpp"

namespace quarn::app::ui::server_manager {

namespace {

// The decrypted record; the server's encoder adds a "type" key, which is ignored.
struct SharePayload {
    std::string name;
    std::string host;
    std::uint16_t port = 0;
    std::string secret_key;
    std::optional<std::string> ca_pem;
};
QUARN_DESCRIBE(SharePayload, (name, host, port, secret_key, ca_pem))

}  // namespace

std::optional<SharedServer> decode_share_code(std::string_view text,
                                              const common::share_link::ShareKey& key) {
    if (text.size() > kMaxShareCodeSize) return std::nullopt;
    text = common::trim_unicode_whitespace(text);
    if (!text.starts_with(common::share_link::kShareLinkPrefix)) return std::nullopt;
    text.remove_prefix(common::share_link::kShareLinkPrefix.size());
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto iv = common::secrets::decode_hex(text.substr(0, colon));
    const auto cipher = common::secrets::decode_hex(text.substr(colon + 1));
    if (!iv || !cipher || iv->size() != 8 || cipher->empty() || cipher->size() % 8 != 0) return std::nullopt;
    common::share_link::ShareNonce nonce{};
    std::copy(iv->begin(), iv->end(), nonce.begin());
    const auto plain = common::share_link::unscramble(*cipher, nonce, key);
    if (!plain) return std::nullopt;
    const auto payload = core::json::read_document<SharePayload>(*plain);
    if (!payload) return std::nullopt;
    const bool bracket = payload->host.find(':') != std::string::npos;
    return SharedServer{payload->name,
                        "wss://" + (bracket ? "[" + payload->host + "]" : payload->host) + ":" +
                            std::to_string(payload->port),
                        payload->secret_key, payload->ca_pem.value_or("")};
}

}  // namespace quarn::app::ui::server_manager
