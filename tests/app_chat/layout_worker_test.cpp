/*
 * Tests the background worker that lays out messages for registered views. A job carries a view
 * id, a generation, an index and a width; its result waits under the view id until take_results
 * fetches it, and counts as pending until then. The worker is one shared instance, so each test
 * starts by waiting until it is idle and gives up its views at the end. Where order or dropping
 * matters, a Gate parks the worker in its result hook so that the queue can be filled and
 * inspected without a race.
 */
#include "app/ui/chat/layout_worker.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "ui/text_measurer.hpp"

namespace quarn::app::ui::chat {
namespace {

using namespace std::chrono_literals;

// One generous deadline for conditions the worker thread brings about.
template <typename F>
bool wait_until(F done) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Holds the worker inside its result hook until released, so jobs stay queued behind it.
class Gate {
public:
    // Runs on the worker thread. It reports that the worker has arrived, then waits; once open_ is
    // set it stays set, so a later call would pass straight through.
    void hold() {
        std::unique_lock lock(m_);
        entered_ = true;
        cv_.notify_all();
        cv_.wait(lock, [&] { return open_; });
    }
    // Returns false if the worker has not arrived within 60 s, so a test fails rather than hangs.
    bool wait_entered() {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, 60s, [&] { return entered_; });
    }
    void open() {
        std::lock_guard lock(m_);
        open_ = true;
        cv_.notify_all();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool entered_ = false;
    bool open_ = false;
};

class LayoutWorkerTest : public ::testing::Test {
protected:
    void SetUp() override {
        quarn::ui::set_text_measurer(std::make_shared<quarn::ui::FixedAdvanceTextMeasurer>());
        ASSERT_TRUE(wait_until([] { return LayoutWorker::instance().pending_count() == 0; }));
    }
    void TearDown() override {
        // A test that stops at a failed assertion leaves its hook behind, and the worker outlives
        // the test, so the hook is removed here too.
        LayoutWorker::instance().set_result_hook(nullptr);
        quarn::ui::set_text_measurer(nullptr);
    }
    // The index goes into both id and text, so a result can be traced to its job: index 3 gives
    // "m3".
    static LayoutJob job(std::uint64_t view, std::size_t index, std::uint64_t generation = 1) {
        return LayoutJob{"Sans",
                         ConversationMessage::make(fmt::format("m{}", index), 1, 0, "", "model",
                                                   fmt::format("message {}", index)),
                         view,
                         generation,
                         index,
                         320};
    }
};

TEST_F(LayoutWorkerTest, LaysOutQueuedJobsAndReturnsTheirKeys) {
    auto& w = LayoutWorker::instance();
    const auto view = w.register_view();
    EXPECT_NE(view, 0u);
    EXPECT_NE(w.register_view(), view);
    ASSERT_TRUE(w.send(job(view, 3, 7)));
    std::vector<LayoutResult> got;
    ASSERT_TRUE(wait_until([&] {
        // Taking results removes them from the worker, so they are gathered over as many rounds as
        // it needs.
        auto r = w.take_results(view);
        got.insert(got.end(), std::make_move_iterator(r.begin()), std::make_move_iterator(r.end()));
        return !got.empty();
    }));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].message_id, "m3");
    EXPECT_EQ(got[0].index, 3u);
    EXPECT_EQ(got[0].generation, 7u);
    EXPECT_EQ(got[0].width, 320u);
    EXPECT_EQ(got[0].render.width, 320u);
    // Header and padding alone make 40 px for this role, so more than that shows that the text was
    // laid out.
    EXPECT_GT(got[0].render.height, 40);
    // A message sent without its blocks, its text or its shown translation, is parsed by the worker
    // and laid out as the parsed one is.
    for (const bool translated : {false, true}) {
        LayoutJob light = job(view, 4, 8);
        light.message.markdown = "# Heading\n\n- one\n- two\n\n| a | b |\n|--|--|\n| 1 | 2 |";
        light.message.content_blocks = parse_content_blocks(light.message.markdown);
        light.message.set_translation("**translated** text\n\n```\ncode\n```");
        light.message.show_translation = translated;
        // Rendered while the blocks are still there. The next lines strip them and tell the worker
        // to parse them itself, and both ways have to lead to the same layout.
        const MessageRender expected = light.message.render(320, "Sans");
        light.message = light.message.without_blocks();
        light.parse_blocks = true;
        ASSERT_TRUE(w.send(std::move(light)));
        got.clear();
        ASSERT_TRUE(wait_until([&] {
            auto r = w.take_results(view);
            got.insert(got.end(), std::make_move_iterator(r.begin()), std::make_move_iterator(r.end()));
            return !got.empty();
        }));
        EXPECT_EQ(got[0].render.height, expected.height) << translated;
        EXPECT_EQ(got[0].render.layout.nodes.size(), expected.layout.nodes.size()) << translated;
    }
    w.unregister_view(view);
    EXPECT_FALSE(w.send(job(view, 0))) << "jobs for a view that is gone are refused";
    EXPECT_EQ(w.pending_count(), 0u);
}

TEST_F(LayoutWorkerTest, UnregisteringDropsQueuedJobsAndLateResults) {
    auto& w = LayoutWorker::instance();
    const auto closed = w.register_view();
    const auto open = w.register_view();
    Gate gate;
    w.set_result_hook([&] { gate.hold(); });
    ASSERT_TRUE(w.send(job(closed, 0)));
    ASSERT_TRUE(gate.wait_entered());
    // The worker is parked after the first result: everything below stays queued.
    for (std::size_t i = 1; i < 6; ++i)
        ASSERT_TRUE(w.send(job(closed, i)));
    ASSERT_TRUE(w.send(job(open, 9)));
    // One finished result whose hook has not returned, five jobs for the closed view and one for
    // the open one.
    EXPECT_EQ(w.pending_count(), 7u);
    w.unregister_view(closed);
    // Unregistering drops the five queued jobs and the parked result too; what remains is job 9 of
    // the open view.
    EXPECT_EQ(w.pending_count(), 1u);
    // The hook goes before the gate opens, so the remaining jobs finish without passing through
    // it.
    w.set_result_hook(nullptr);
    gate.open();
    std::vector<LayoutResult> results;
    ASSERT_TRUE(wait_until([&] {
        for (auto& r : w.take_results(open))
            results.push_back(std::move(r));
        return !results.empty();
    }));
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].index, 9u);
    EXPECT_TRUE(w.take_results(closed).empty());
    EXPECT_EQ(w.pending_count(), 0u);
    w.unregister_view(open);
}

TEST_F(LayoutWorkerTest, ABatchQueuesItsJobsInOrderAndDropsThoseOfViewsThatAreGone) {
    auto& w = LayoutWorker::instance();
    const auto view = w.register_view();
    const auto gone = w.register_view();
    w.unregister_view(gone);
    Gate gate;
    w.set_result_hook([&] { gate.hold(); });
    ASSERT_TRUE(w.send(job(view, 0)));
    ASSERT_TRUE(gate.wait_entered());
    std::vector<LayoutJob> batch;
    // Deliberately not in ascending order, to show that jobs run in the order sent and not by
    // index.
    for (std::size_t i : {5, 3, 8})
        batch.push_back(job(view, i));
    batch.push_back(job(gone, 4));
    w.send_all(std::move(batch));
    EXPECT_EQ(w.pending_count(), 4u) << "the parked result and the three jobs of the registered view";
    w.set_result_hook(nullptr);
    gate.open();
    std::vector<std::size_t> order;
    ASSERT_TRUE(wait_until([&] {
        for (auto& r : w.take_results(view))
            order.push_back(r.index);
        return order.size() == 4;
    }));
    // Job 0 was parked before the batch was sent, so its result comes first.
    EXPECT_EQ(order, (std::vector<std::size_t>{0, 5, 3, 8}));
    EXPECT_TRUE(w.take_results(gone).empty());
    EXPECT_EQ(w.pending_count(), 0u);
    w.unregister_view(view);
}

TEST_F(LayoutWorkerTest, RetainKeepsOnlyTheBandOfTheCurrentGeneration) {
    auto& w = LayoutWorker::instance();
    const auto view = w.register_view();
    Gate gate;
    w.set_result_hook([&] { gate.hold(); });
    // This job is already laid out when retain is called, so its result survives although its
    // index and generation do not match.
    ASSERT_TRUE(w.send(job(view, 100)));
    ASSERT_TRUE(gate.wait_entered());
    for (std::size_t i : {1, 2, 10, 11, 30})
        ASSERT_TRUE(w.send(job(view, i, 2)));
    ASSERT_TRUE(w.send(job(view, 12, 1)));  // an older generation: stale wherever it lies
    // Keeps the queued jobs of generation 2 with indices in the band from 10 to 20. The list
    // returned names the dropped jobs of that generation; the stale job 12 is dropped as well but
    // not reported.
    const auto dropped = w.retain(view, 2, 10, 20);
    EXPECT_EQ(dropped, (std::vector<std::size_t>{1, 2, 30}));
    w.set_result_hook(nullptr);
    gate.open();
    std::vector<std::size_t> indices;
    ASSERT_TRUE(wait_until([&] {
        for (auto& r : w.take_results(view))
            indices.push_back(r.index);
        return indices.size() == 3;
    }));
    // Job 12 is missing although its index lies in the band, because its generation was 1.
    EXPECT_EQ(indices, (std::vector<std::size_t>{100, 10, 11}));
    w.unregister_view(view);
    EXPECT_EQ(w.pending_count(), 0u);
}

}  // namespace
}  // namespace quarn::app::ui::chat
