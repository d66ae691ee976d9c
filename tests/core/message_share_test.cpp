// A message shared among many receivers: one payload, read-only until one of them writes to it.

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/protocol/messages.hpp"

namespace proto = quarn::core::protocol;

namespace {

proto::Message output(std::size_t n) {
    return proto::Output{quarn::core::SessionId::new_random(), 7, std::vector<std::uint8_t>(n, 'x')};
}

TEST(MessageShare, SharersReadOnePayloadAndAWriterGetsItsOwnCopy) {
    proto::Message first = output(64);
    proto::Message second = first.share();
    const proto::Message& a = first;
    const proto::Message& b = second;
    EXPECT_TRUE(first.shared());
    EXPECT_EQ(&a.get<proto::Output>(), &b.get<proto::Output>());
    EXPECT_EQ(first, second);

    // A plain copy of a shared message is a copy of its own.
    const proto::Message copy = second;
    EXPECT_NE(&copy.get<proto::Output>(), &b.get<proto::Output>());

    // Writing to one leaves the other as it was.
    second.get<proto::Output>().data.push_back('y');
    EXPECT_EQ(a.get<proto::Output>().data.size(), 64u);
    EXPECT_EQ(b.get<proto::Output>().data.size(), 65u);
    EXPECT_FALSE(first.shared());
    EXPECT_EQ(copy.get<proto::Output>().data.size(), 64u);
}

TEST(MessageShare, TheLastSharerFreesThePayloadWhicheverGoesFirst) {
    for (const bool original_first : {true, false}) {
        auto original = std::make_unique<proto::Message>(output(16));
        auto sharer = std::make_unique<proto::Message>(original->share());
        auto& gone = original_first ? original : sharer;
        auto& kept = original_first ? sharer : original;
        gone.reset();
        // Alone again: a write needs no copy.
        const auto* before = &std::as_const(*kept).get<proto::Output>();
        EXPECT_FALSE(kept->shared());
        EXPECT_EQ(&kept->get<proto::Output>(), before);
        EXPECT_EQ(before->data.size(), 16u);
    }
    // Moved and assigned sharers keep their part of the count.
    proto::Message a = output(8);
    proto::Message b = a.share();
    proto::Message c = std::move(b);
    b = proto::Pong{};
    c = a.share();
    EXPECT_TRUE(a.shared());
    a = proto::Pong{};
    EXPECT_FALSE(c.shared());
    EXPECT_EQ(std::as_const(c).get<proto::Output>().data.size(), 8u);
}

// Many threads reading and writing sharers of one payload (as viewers' writers do): each writer's
// change stays its own. Run under a sanitizer this also checks the count's ordering.
TEST(MessageShare, SharersOnManyThreads) {
    proto::Message origin = output(4096);
    std::vector<proto::Message> sharers;
    for (int i = 0; i < 8; ++i)
        sharers.push_back(origin.share());
    origin = proto::Pong{};
    std::vector<std::thread> threads;
    std::vector<std::size_t> sizes(sharers.size());
    for (std::size_t i = 0; i < sharers.size(); ++i) {
        threads.emplace_back([&, i] {
            if (i % 2 == 0) {
                sharers[i].get<proto::Output>().data.push_back('y');
            }
            sizes[i] = std::as_const(sharers[i]).get<proto::Output>().data.size();
            if (i % 3 == 0) sharers[i] = proto::Pong{};
        });
    }
    for (auto& t : threads)
        t.join();
    for (std::size_t i = 0; i < sizes.size(); ++i)
        EXPECT_EQ(sizes[i], i % 2 == 0 ? 4097u : 4096u) << i;
}

}  // namespace
