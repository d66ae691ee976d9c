// Relayed capabilities: their form, window and proof, and the single use a shared server allows.

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>

#include "common/login_challenge.hpp"
#include "server/relay/capability.hpp"
#include "server/relay/manager.hpp"
#include "server/relay/merge.hpp"
#include "session_test_support.hpp"

namespace quarn::server::relay {
namespace {

constexpr std::uint64_t kNow = 1'800'000'000;
const std::string kKey = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kNonce = "6f1c2a9e-3b4d-4e5f-8a7b-1c2d3e4f5a6b";

core::SessionId session_one() {
    std::array<std::uint8_t, 16> bytes{};
    bytes[0] = 0xab;
    bytes[15] = 1;
    return core::SessionId(bytes);
}

// A request capability with any parts, properly signed over them.
std::string signed_request(std::string tag, std::string t, std::string nonce, std::string server,
                           const std::string& key = kKey) {
    const auto proof = common::secret_key_challenge_response(
        key, std::string(kRequestCapabilityPrefix) + server + ":" + t + ":" + nonce);
    return tag + ":" + t + ":" + nonce + ":" + server + ":" + proof;
}

std::string signed_terminal(std::string tag, std::string t, std::string nonce, const core::SessionId& session,
                            const std::string& key = kKey) {
    const auto proof = common::secret_key_challenge_response(
        key, std::string(kTerminalCapabilityPrefix) + session_id_hex(session) + ":" + t + ":" + nonce);
    return tag + ":" + t + ":" + nonce + ":" + proof;
}

TEST(RelayCapabilityTest, PrefixesAreVersionedAndOfTheAgreedLengths) {
    EXPECT_EQ(kTerminalCapabilityPrefix.size(), 24u);
    EXPECT_EQ(kRequestCapabilityPrefix.size(), 23u);
}

TEST(RelayCapabilityTest, IssuedCapabilitiesHaveTheirFormAndPassTheirCheck) {
    const auto terminal = build_terminal_capability(session_one(), kKey, kNow, kNonce);
    EXPECT_EQ(terminal, signed_terminal("rtc1", std::to_string(kNow + 300), kNonce, session_one()));
    EXPECT_EQ(check_terminal_capability(terminal, session_one(), kKey, kNow), kNow + 300);

    const auto request = build_request_capability("lab-id", kKey, kNow, kNonce);
    EXPECT_EQ(request, signed_request("rrc1", std::to_string(kNow + 300), kNonce, "lab-id"));
    EXPECT_EQ(check_request_capability(request, "lab-id", kKey, kNow), kNow + 300);

    // A fresh nonce each time: a random version-4 UUID.
    const auto a = build_request_capability("lab-id", kKey, kNow);
    const auto b = build_request_capability("lab-id", kKey, kNow);
    EXPECT_NE(a, b);
    EXPECT_EQ(a.substr(a.find(':', 5) + 1, 36).at(14), '4');

    // T saturates.
    const auto max = std::numeric_limits<std::uint64_t>::max();
    const auto late = build_request_capability("lab-id", kKey, max - 10, kNonce);
    EXPECT_EQ(check_request_capability(late, "lab-id", kKey, max - 300), max);
}

TEST(RelayCapabilityTest, RefusesEveryWrongPart) {
    const std::string t = std::to_string(kNow + 300);
    const auto valid_request = signed_request("rrc1", t, kNonce, "lab-id");
    struct Row {
        const char* what;
        std::string text;
    };
    const std::vector<Row> requests{
        {"a sixth part", valid_request + ":extra"},
        {"four parts", "rrc1:" + t + ":" + kNonce + ":lab-id"},
        {"empty nonce", signed_request("rrc1", t, "", "lab-id")},
        {"non-numeric T", signed_request("rrc1", "12ab", kNonce, "lab-id")},
        {"signed T", signed_request("rrc1", "+" + t, kNonce, "lab-id")},
        {"T beyond u64", signed_request("rrc1", "18446744073709551616", kNonce, "lab-id")},
        {"the terminal tag", signed_request("rtc1", t, kNonce, "lab-id")},
        {"another server, validly signed", signed_request("rrc1", t, kNonce, "other-id")},
        {"T below 300", signed_request("rrc1", "299", kNonce, "lab-id")},
        {"issued 43201 s ago", signed_request("rrc1", std::to_string(kNow - 43201 + 300), kNonce, "lab-id")},
        {"issued 43201 s ahead",
         signed_request("rrc1", std::to_string(kNow + 43201 + 300), kNonce, "lab-id")},
        {"another key", signed_request("rrc1", t, kNonce, "lab-id", "other-key")},
        {"a changed nonce", "rrc1:" + t + ":x" + valid_request.substr(5 + t.size() + 1)},
        {"the proof in capitals", valid_request.substr(0, valid_request.size() - 64) + "ABCDEF" +
                                      valid_request.substr(valid_request.size() - 58)},
        {"the proof with a trailing space", valid_request + " "},
        {"empty", ""},
    };
    for (const auto& row : requests)
        EXPECT_FALSE(check_request_capability(row.text, "lab-id", kKey, kNow)) << row.what;

    const auto valid_terminal = signed_terminal("rtc1", t, kNonce, session_one());
    const std::vector<Row> terminals{
        {"a fifth part", valid_terminal + ":extra"},
        {"empty nonce", signed_terminal("rtc1", t, "", session_one())},
        {"the request tag", signed_terminal("rrc1", t, kNonce, session_one())},
        {"another session", signed_terminal("rtc1", t, kNonce, core::SessionId::new_random())},
        {"T below 300", signed_terminal("rtc1", "0", kNonce, session_one())},
    };
    for (const auto& row : terminals)
        EXPECT_FALSE(check_terminal_capability(row.text, session_one(), kKey, kNow)) << row.what;
}

TEST(RelayCapabilityTest, TheWindowIsTwelveHoursEitherSideOfTheIssueTime) {
    const auto issued_at = [](std::uint64_t issued) {
        return signed_request("rrc1", std::to_string(issued + 300), kNonce, "lab-id");
    };
    EXPECT_TRUE(check_request_capability(issued_at(kNow - 43200), "lab-id", kKey, kNow));
    EXPECT_TRUE(check_request_capability(issued_at(kNow + 43200), "lab-id", kKey, kNow));
    EXPECT_FALSE(check_request_capability(issued_at(kNow - 43201), "lab-id", kKey, kNow));
    EXPECT_FALSE(check_request_capability(issued_at(kNow + 43201), "lab-id", kKey, kNow));
    // Either clock far from the other, without overflow.
    EXPECT_FALSE(capability_is_fresh(std::numeric_limits<std::uint64_t>::max(), 0));
    EXPECT_FALSE(capability_is_fresh(0, std::numeric_limits<std::uint64_t>::max()));
}

using session::testing::SessionTest;

class RelayCapabilityUseTest : public SessionTest {
protected:
    void SetUp() override {
        SessionTest::SetUp();
        relay = std::make_shared<RelayManager>(runtime.executor(), config, manager);
    }
    void register_with_hub(const std::string& key) {
        auto [tx, rx] = common::async::make_unbounded_channel<core::protocol::Message>();
        relay->set_upstream_link(key, "hub", std::move(tx));
    }
    std::shared_ptr<RelayManager> relay;
};

TEST_F(RelayCapabilityUseTest, EachCapabilityAdmitsOnceAndOnlyUnderTheCurrentKey) {
    const auto terminal = build_terminal_capability(session_one(), kKey, kNow);
    // Before any registration nothing is accepted.
    EXPECT_FALSE(relay->consume_terminal_capability(terminal, session_one(), kNow));

    register_with_hub(kKey);
    EXPECT_TRUE(relay->consume_terminal_capability(terminal, session_one(), kNow));
    EXPECT_FALSE(relay->consume_terminal_capability(terminal, session_one(), kNow));
    // A new one for the same session is another capability.
    EXPECT_TRUE(relay->consume_terminal_capability(build_terminal_capability(session_one(), kKey, kNow),
                                                   session_one(), kNow));
    const auto request = build_request_capability("lab-id", kKey, kNow);
    EXPECT_FALSE(relay->consume_request_capability(request, "other-id", kNow));
    EXPECT_TRUE(relay->consume_request_capability(request, "lab-id", kNow));
    EXPECT_FALSE(relay->consume_request_capability(request, "lab-id", kNow));

    // A capability refused for its proof is not recorded.
    const auto unsigned_one = build_request_capability("lab-id", "other-key", kNow);
    EXPECT_FALSE(relay->consume_request_capability(unsigned_one, "lab-id", kNow));
    EXPECT_EQ(relay->state_copy().consumed_capabilities.size(), 3u);

    // Registering again: a new key, an empty table, and the old key's capabilities refused.
    register_with_hub("new-key");
    EXPECT_TRUE(relay->state_copy().consumed_capabilities.empty());
    EXPECT_FALSE(
        relay->consume_request_capability(build_request_capability("lab-id", kKey, kNow), "lab-id", kNow));
    EXPECT_TRUE(relay->consume_request_capability(build_request_capability("lab-id", "new-key", kNow),
                                                  "lab-id", kNow));
}

TEST_F(RelayCapabilityUseTest, StaleEntriesLeaveTheReplayTableAtTheNextUse) {
    register_with_hub(kKey);
    EXPECT_TRUE(
        relay->consume_request_capability(build_request_capability("lab-id", kKey, kNow), "lab-id", kNow));
    const auto later = kNow + 43201;
    EXPECT_TRUE(
        relay->consume_request_capability(build_request_capability("lab-id", kKey, later), "lab-id", later));
    EXPECT_EQ(relay->state_copy().consumed_capabilities.size(), 1u);
}

TEST_F(RelayCapabilityUseTest, ConcurrentHandshakesWithOneCapabilityAdmitOne) {
    register_with_hub(kKey);
    const auto capability = build_terminal_capability(session_one(), kKey, kNow);
    std::atomic<int> admitted = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < 32; ++i)
        threads.emplace_back([&] {
            if (relay->consume_terminal_capability(capability, session_one(), kNow)) ++admitted;
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(admitted.load(), 1);
}

}  // namespace
}  // namespace quarn::server::relay
