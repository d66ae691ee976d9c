#pragma once
// Table rows for the message text form: an input that reads and is written back as `written`, or that
// fails with an error text beginning "Failed to deserialize message: " and `error`. "$ID" in either
// text stands for a fixed session identifier.

#include <gtest/gtest.h>

#include <string>

#include "core/protocol/message.hpp"

namespace quarn::core::protocol::testing {

inline constexpr std::string_view kId = "67e55044-10b1-426f-9247-bb680e5fe0c8";

struct TextCase {
    std::string input;
    std::string written;
    std::string error;
};

inline std::string with_id(std::string text) {
    for (std::size_t p; (p = text.find("$ID")) != std::string::npos;)
        text.replace(p, 3, kId);
    return text;
}

inline void check(const TextCase& c) {
    const std::string input = with_id(c.input);
    SCOPED_TRACE(input);
    auto m = Message::from_text(input);
    if (!c.error.empty()) {
        ASSERT_FALSE(m) << "read as " << *m->to_text();
        const std::string expected = "Failed to deserialize message: " + c.error;
        EXPECT_EQ(m.error().message.substr(0, expected.size()), expected);
        return;
    }
    ASSERT_TRUE(m) << m.error().message;
    auto text = m->to_text();
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, with_id(c.written));
}

}  // namespace quarn::core::protocol::testing
