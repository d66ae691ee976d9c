// A session's queue to its observer while the observer stops reading: a program floods output and
// escape sequences (titles) at once, with the user's input in between.

#include <gtest/gtest.h>

#include "server/session/services.hpp"

namespace quarn::server::session::testing {
namespace {

namespace cmd = observer_command;

std::string batch_text(int round) {
    return std::string(1000, static_cast<char>('a' + round % 26));
}

TEST(ObserverQueue, AFloodOfOutputAndSequencesStaysBoundedAndKeepsTheNewest) {
    auto [sender, receiver] = make_observer_channel();
    constexpr int kRounds = 30000;
    constexpr int kInputAt = 25000;
    std::size_t most_output = 0, most_sequences = 0;
    for (int round = 0; round < kRounds; ++round) {
        const std::string text = batch_text(round);
        auto bytes = std::make_shared<const Bytes>(text.begin(), text.end());
        ASSERT_TRUE(sender.send(cmd::Output{{"line " + std::to_string(round), ""}, OutputTail(bytes)}));
        ASSERT_TRUE(sender.send(cmd::Sequence{"osc", "0", "title " + std::to_string(round)}));
        if (round == kInputAt) {
            ASSERT_TRUE(sender.send(cmd::Input{std::nullopt, true}));
        }
        most_output = std::max(most_output, sender.queued_output_bytes());
        most_sequences = std::max(most_sequences, sender.queued_sequence_bytes());
    }
    EXPECT_LE(most_output, kObserverOutputTail);
    EXPECT_LE(most_sequences, kObserverSequenceBytes);
    EXPECT_GT(most_sequences, kObserverSequenceBytes / 2) << "the flood did reach the bound";

    // Every batch is still counted, and none crosses the input: the revisions the observer keeps stay
    // right for what it judges after the input.
    std::uint64_t batches = 0, batches_before_input = 0;
    std::vector<int> titles;
    std::string last_text, last_line;
    while (auto command = receiver.try_receive()) {
        if (auto* output = std::get_if<cmd::Output>(&*command)) {
            batches += output->data.batches();
            last_text = output->data.text();
            last_line = output->state.current_line;
        } else if (auto* sequence = std::get_if<cmd::Sequence>(&*command)) {
            titles.push_back(std::stoi(sequence->rest.substr(6)));
        } else if (std::holds_alternative<cmd::Input>(*command)) {
            batches_before_input = batches;
        }
    }
    EXPECT_EQ(batches, std::uint64_t{kRounds});
    EXPECT_EQ(batches_before_input, std::uint64_t{kInputAt + 1});
    // The newest output and titles, in order, without gaps at the end.
    EXPECT_EQ(last_line, "line " + std::to_string(kRounds - 1));
    ASSERT_GE(last_text.size(), 1000u);
    EXPECT_EQ(last_text.substr(last_text.size() - 1000), batch_text(kRounds - 1));
    ASSERT_FALSE(titles.empty());
    EXPECT_EQ(titles.back(), kRounds - 1);
    for (std::size_t i = 1; i < titles.size(); ++i)
        ASSERT_EQ(titles[i], titles[i - 1] + 1) << i;
    EXPECT_EQ(receiver.queued_output_bytes(), 0u);
    EXPECT_EQ(sender.queued_sequence_bytes(), 0u);
}

}  // namespace
}  // namespace quarn::server::session::testing
