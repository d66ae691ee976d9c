// A shared server's check of relayed capabilities. The input is the Hello's target (first line) and the
// capability text (the rest). It is checked as it is, and once more with its proof replaced by the right
// one for the fixed key, so that inputs get past the proof to the parts behind it. Beyond not crashing:
// an accepted capability has exactly its kind's parts, a non-empty nonce, the target as its server, a
// fresh T equal to its second part, a proof of 64 lower-case hex digits, and is accepted once.

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/login_challenge.hpp"
#include "server/relay/capability.hpp"
#include "server/relay/merge.hpp"

namespace relay = quarn::server::relay;

namespace {

constexpr std::string_view kKey = "fuzz-tunnel-key";
constexpr std::uint64_t kNow = 1'800'000'000;

std::vector<std::string_view> split(std::string_view text) {
    std::vector<std::string_view> parts;
    for (;;) {
        const auto colon = text.find(':');
        parts.push_back(text.substr(0, colon));
        if (colon == std::string_view::npos) return parts;
        text.remove_prefix(colon + 1);
    }
}

// The text with its last part replaced by the proof over the message its other parts make.
std::string signed_text(std::string_view text, std::string_view message_prefix, std::string_view target) {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::string(text);
    const auto parts = split(text.substr(0, colon));
    if (parts.size() < 3) return std::string(text);
    const std::string message = std::string(message_prefix) + std::string(target) + ":" +
                                std::string(parts[1]) + ":" + std::string(parts[2]);
    return std::string(text.substr(0, colon + 1)) +
           quarn::common::secret_key_challenge_response(kKey, message);
}

void expect_form(std::string_view text, std::size_t count, std::string_view tag, std::uint64_t t) {
    const auto parts = split(text);
    if (parts.size() != count || parts[0] != tag || parts[2].empty()) std::abort();
    std::uint64_t parsed = 0;
    const auto [ptr, ec] = std::from_chars(parts[1].data(), parts[1].data() + parts[1].size(), parsed);
    if (ec != std::errc{} || ptr != parts[1].data() + parts[1].size() || parsed != t) std::abort();
    if (!relay::capability_is_fresh(t, kNow)) std::abort();
    const auto proof = parts.back();
    if (proof.size() != 64 || proof.find_first_not_of("0123456789abcdef") != std::string_view::npos)
        std::abort();
}

void check_once(const std::string& text, std::uint64_t t) {
    std::map<std::string, std::uint64_t> consumed;
    if (!relay::record_capability_use(consumed, text, t, kNow)) std::abort();
    if (relay::record_capability_use(consumed, text, t, kNow)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto newline = input.find('\n');
    const std::string target(input.substr(0, newline));
    const std::string_view text =
        newline == std::string_view::npos ? std::string_view{} : input.substr(newline + 1);

    for (const std::string& candidate :
         {std::string(text), signed_text(text, relay::kRequestCapabilityPrefix, target)}) {
        if (auto t = relay::check_request_capability(candidate, target, kKey, kNow)) {
            expect_form(candidate, 5, relay::kRequestCapabilityTag, *t);
            if (split(candidate)[3] != target) std::abort();
            check_once(candidate, *t);
        }
    }
    if (auto session = quarn::core::SessionId::parse(target)) {
        const auto hex = relay::session_id_hex(*session);
        for (const std::string& candidate :
             {std::string(text), signed_text(text, relay::kTerminalCapabilityPrefix, hex)}) {
            if (auto t = relay::check_terminal_capability(candidate, *session, kKey, kNow)) {
                expect_form(candidate, 4, relay::kTerminalCapabilityTag, *t);
                check_once(candidate, *t);
            }
        }
    }
    return 0;
}
