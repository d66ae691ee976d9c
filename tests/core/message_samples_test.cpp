// Every message kind: a value with every field set, and a default value, round-trip through the text
// form; copies are deep.

#include <gtest/gtest.h>

#include <set>

#include "message_sample_fill.hpp"

namespace quarn::core::protocol::testing {

void add_second_half(std::vector<Message>& filled, std::vector<Message>& defaults);

namespace {

struct Samples {
    std::vector<Message> filled, defaults;
    Samples() {
        add_samples<0, 110>(filled, defaults);
        add_second_half(filled, defaults);
    }
};

const Samples& samples() {
    static const Samples s;
    return s;
}

}  // namespace

const std::vector<Message>& filled_samples() {
    return samples().filled;
}
const std::vector<Message>& default_samples() {
    return samples().defaults;
}

SessionId id_for(std::string_view field) {
    std::array<std::uint8_t, 16> bytes{};
    for (std::size_t i = 0; i < field.size(); ++i)
        bytes[i % 16] = static_cast<std::uint8_t>(bytes[i % 16] * 31 + field[i]);
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    return SessionId(bytes);
}

namespace {

void expect_round_trip(const Message& m) {
    SCOPED_TRACE(std::string(m.msg_name()));
    auto text = m.to_text();
    ASSERT_TRUE(text) << text.error().message;
    auto back = Message::from_text(*text);
    ASSERT_TRUE(back) << back.error().message << "\n" << *text;
    EXPECT_TRUE(*back == m) << *text << "\nread back as\n" << *back->to_text();
    auto again = back->to_text();
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *text);
}

TEST(MessageSamples, OneOfEveryKindInOrder) {
    ASSERT_EQ(filled_samples().size(), kMessageKindCount);
    ASSERT_EQ(default_samples().size(), kMessageKindCount);
    std::set<std::string_view> names;
    for (std::size_t i = 0; i < kMessageKindCount; ++i) {
        EXPECT_EQ(filled_samples()[i].index(), i);
        EXPECT_EQ(filled_samples()[i].msg_name(), message_kind_name(static_cast<MessageKind>(i)));
        names.insert(filled_samples()[i].msg_name());
    }
    EXPECT_EQ(names.size(), kMessageKindCount);
}

TEST(MessageSamples, FilledValuesRoundTrip) {
    for (const Message& m : filled_samples())
        expect_round_trip(m);
}

TEST(MessageSamples, DefaultValuesRoundTrip) {
    for (const Message& m : default_samples())
        expect_round_trip(m);
}

TEST(MessageSamples, CopiesAreDeepAndMovesLeavePing) {
    for (std::size_t i = 0; i < kMessageKindCount; ++i) {
        const Message& original = filled_samples()[i];
        SCOPED_TRACE(std::string(original.msg_name()));
        Message copy = original;
        EXPECT_TRUE(copy == original);
        Message moved = std::move(copy);
        EXPECT_TRUE(moved == original);
        EXPECT_EQ(copy.kind(), MessageKind::Ping);  // NOLINT(bugprone-use-after-move): the documented state
        copy = moved;
        EXPECT_TRUE(copy == original);
        // Kinds with fields differ from their default value.
        if (*original.to_text() != *default_samples()[i].to_text())
            EXPECT_FALSE(default_samples()[i] == original);
    }
}

}  // namespace
}  // namespace quarn::core::protocol::testing
