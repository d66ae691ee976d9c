// The routing predicates over every message kind.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include "core/protocol/messages.hpp"
#include "message_samples.hpp"

namespace quarn::core::protocol {
namespace {

using testing::id_for;

constexpr std::array<std::size_t, 77> kRequestIndexes = {
    16,  22,  25,  27,  31,  33,  36,  39,  41,  43,  45,  47,  48,  49,  50,  51,  52,  53,  54,  56,
    58,  68,  70,  71,  72,  73,  75,  77,  79,  81,  83,  85,  87,  89,  91,  93,  95,  97,  99,  101,
    103, 104, 106, 108, 110, 112, 114, 116, 118, 120, 122, 124, 126, 128, 130, 132, 136, 138, 153, 154,
    163, 165, 167, 169, 171, 176, 177, 184, 186, 188, 192, 194, 198, 202, 204, 213, 215};
constexpr std::array<std::size_t, 5> kTerminalClientIndexes = {23, 174, 175, 180, 181};

// The field whose identifier names a kind's session; empty for kinds without a session.
std::string_view session_field(std::size_t i) {
    auto in = [&](std::size_t a, std::size_t b) { return i >= a && i <= b; };
    if (i == 7) return "target_session_id";
    if (i == 210 || i == 212) return "session_id";  // inside the notice record
    if (i == 6 || i == 15 || i == 19 || in(22, 28) || in(33, 123) || in(124, 125) || in(126, 139) ||
        in(152, 158) || i == 160 || i == 161 || in(163, 183) || i == 211) {
        return "session_id";
    }
    return {};
}

TEST(MessageRouting, PredicatesOverEveryKind) {
    std::size_t requests = 0, terminal = 0, with_session = 0;
    for (std::size_t i = 0; i < kMessageKindCount; ++i) {
        const Message& m = testing::filled_samples()[i];
        SCOPED_TRACE(std::string(m.msg_name()));
        const bool request =
            std::find(kRequestIndexes.begin(), kRequestIndexes.end(), i) != kRequestIndexes.end();
        const bool term = std::find(kTerminalClientIndexes.begin(), kTerminalClientIndexes.end(), i) !=
                          kTerminalClientIndexes.end();
        EXPECT_EQ(m.is_request_message(), request);
        EXPECT_EQ(m.is_terminal_client_message(), term);
        requests += request;
        terminal += term;
        const std::string_view field = session_field(i);
        if (field.empty()) {
            EXPECT_EQ(m.session_id(), std::nullopt);
        } else {
            EXPECT_EQ(m.session_id(), id_for(field));
            ++with_session;
        }
    }
    EXPECT_EQ(requests, 77u);
    EXPECT_EQ(terminal, 5u);
    EXPECT_EQ(with_session, 151u);  // 146 by "session_id", SplitTerminal, the two notices, 124 and 125
}

TEST(MessageRouting, OptionalSessionFollowsTheField) {
    // GenerateQuarnConfig and its result: absent session when the field is absent.
    EXPECT_EQ(testing::default_samples()[124].session_id(), std::nullopt);
    EXPECT_EQ(testing::default_samples()[125].session_id(), std::nullopt);
    const SessionId id = SessionId::new_random();
    EXPECT_EQ(Message(GenerateQuarnConfig{.session_id = id, .quarn_path = "/p", .config_type = "launch"})
                  .session_id(),
              id);
    // DetachSession carries a "session_id" but names no session for routing.
    EXPECT_EQ(Message(DetachSession{.session_id = id}).session_id(), std::nullopt);
    EXPECT_EQ(Message(SplitTerminal{.target_session_id = id}).session_id(), id);
    EXPECT_EQ(Message(TerminalAttentionRequired{.attention = {.session_id = id}}).session_id(), id);
}

TEST(MessageRouting, EdgeKinds) {
    EXPECT_TRUE(Message(GitRebaseAiResolve{}).is_request_message());
    EXPECT_TRUE(Message(GitRebaseAiResolveCancel{}).is_request_message());
    EXPECT_FALSE(Message(GitRebaseAiResolveResult{}).is_request_message());
    EXPECT_TRUE(Message(GenerateQuarnConfig{}).is_request_message());
    EXPECT_FALSE(Message(Output{}).is_terminal_client_message());
    EXPECT_FALSE(Message(ViewerJoined{}).is_terminal_client_message());
    EXPECT_FALSE(Message(ViewerLeft{}).is_terminal_client_message());
    EXPECT_FALSE(Message(CreateSession{}).is_request_message());
    EXPECT_FALSE(Message(Input{}).is_request_message());
}

}  // namespace
}  // namespace quarn::core::protocol
