/*
 * Drives a ConversationView without a window: the tests arrange it, give it messages, paint into a
 * recording and send it mouse events. Each message has a slot that is empty, pending or ready, and
 * a height in a tree from which item positions and scroll offsets follow. Layouts are made either
 * at once on the calling thread or by the shared LayoutWorker, whose results take effect when the
 * view drains them. The tests therefore poll while draining, and let the worker run dry where jobs
 * could outlast a view. The action tests need a paint first, since they aim their clicks at
 * painted runs and hit areas.
 */
#include "app/ui/chat/conversation_view.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "app/ui/chat/layout_worker.hpp"
#include "app/ui/chat/view_actions.hpp"
#include "ui/draw_context.hpp"
#include "ui/text_measurer.hpp"

namespace quarn::app::ui::chat {
namespace {

using namespace std::chrono_literals;
using quarn::ui::Rect;

// Polls every 2 ms and gives up after 60 s. The condition runs on the calling thread, once per
// round, so it may do work of its own such as draining results.
template <typename F>
bool wait_until(F done) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Role 0 gets an empty model name, any other role "model". Kind 1 makes the thinking messages used
// below, which start out folded.
ConversationMessage msg(std::string id, std::uint8_t role, std::string text, std::uint8_t kind = 0) {
    return ConversationMessage::make(std::move(id), role, kind, "10:00", role ? "model" : "",
                                     std::move(text));
}

// Roles alternate and lengths vary with the index: message 10 has 40 + 370 % 300 = 110 letters
// 'k'. Nothing is random, so two calls with the same n give equal messages.
std::vector<ConversationMessage> conversation(std::size_t n) {
    std::vector<ConversationMessage> out;
    for (std::size_t i = 0; i < n; ++i)
        out.push_back(msg("m" + std::to_string(i), static_cast<std::uint8_t>(i % 2),
                          std::string(40 + (i * 37) % 300, 'a' + static_cast<char>(i % 26))));
    return out;
}

class ConversationViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        quarn::ui::set_text_measurer(std::make_shared<quarn::ui::FixedAdvanceTextMeasurer>());
    }
    void TearDown() override { quarn::ui::set_text_measurer(nullptr); }
    // Records at scale 1 and throws the recording away; what counts is the state that painting
    // leaves in the view, such as slots, runs and hit areas.
    static void paint(ConversationView& v) {
        auto ctx = quarn::ui::DrawContext::begin_recording(1.0f);
        v.invalidate();
        v.paint(*ctx);
    }
    // The height in the tree includes the 12 px gap after the message, so tests that want the
    // message alone subtract 12.
    static std::int32_t height_of(const ConversationView& v, std::size_t i) {
        return static_cast<std::int32_t>(v.tree().height(i));
    }
};

TEST_F(ConversationViewTest, QuantizedWidths) {
    struct Case {
        std::int32_t frame, expect;
    };
    // The width is the frame less 38 px. From 16 up it is rounded down to a multiple of 16: 133
    // gives 95, then 80, while 134 gives 96. Smaller widths stay as they are, 53 giving 15, and
    // nothing goes below 0.
    for (const Case& c : {Case{0, 0}, Case{38, 0}, Case{40, 2}, Case{53, 15}, Case{54, 16}, Case{100, 48},
                          Case{118, 80}, Case{133, 80}, Case{134, 96}})
        EXPECT_EQ(ConversationView::quantized_width_for(c.frame), c.expect) << c.frame;
    // A height changes inversely with the width: 300 * 480 / 240 = 600. The other cases cover the
    // lower limit (30 * 480 / 960 = 15 becomes 20), an old width of 0, which leaves the height
    // alone, and rounding (67.5 becomes 68).
    for (const auto& [h, from, to, expect] : std::vector<std::tuple<int, int, int, int>>{
             {300, 480, 240, 600}, {30, 480, 960, 20}, {100, 0, 480, 100}, {45, 480, 320, 68}})
        EXPECT_EQ(rescale(h, from, to), expect);
}

TEST_F(ConversationViewTest, GeometryOfEmptyAndFoldedItems) {
    ConversationView v;
    v.arrange(Rect{0, 0, 400, 300});
    // With no items just the padding is left, 12 px above and 12 px below.
    EXPECT_EQ(v.content_height(), 24);
    EXPECT_EQ(v.paint_range(), (std::pair<std::size_t, std::size_t>{0, 0}));
    paint(v);  // the empty state schedules nothing
    EXPECT_EQ(LayoutWorker::instance().pending_count(), 0u);
    v.set_conversation_messages(std::nullopt, "c",
                                {msg("a", 0, "hi"), msg("t", 1, "thought", 1), msg("b", 1, "x")});
    // Nothing laid out yet: 96 px estimates, the folded thinking message its 20 px header.
    EXPECT_EQ(height_of(v, 0), 108);
    EXPECT_EQ(height_of(v, 1), 32);
    EXPECT_EQ(v.item_top(2), 12 + 108 + 32);
    EXPECT_EQ(v.content_height(), 108 + 32 + 108 + 24);
    // The tree counts from the first item and leaves out the 12 px above it. Offset 113 falls into
    // the slot of item 1, which runs from 108 up to 140.
    EXPECT_EQ(v.tree().index_at_offset(108 + 5), 1u) << "the gap after an item belongs to it";
}

TEST_F(ConversationViewTest, RescalesOnWidthChangeAndKeepsTheAnchor) {
    ConversationView v;
    v.arrange(Rect{0, 0, 518, 400});  // quantised 480
    v.set_conversation_messages(std::nullopt, "c", conversation(40));
    // Passing true lays out on the calling thread, so the slot is ready when the call returns;
    // false hands the job to the worker.
    for (std::size_t i = 0; i < 40; ++i)
        v.queue_layout_for_index(i, true);
    // Rescaling concerns the message without its 12 px gap, so the gap is taken off here and again
    // in the comparison below.
    const std::int32_t h5 = height_of(v, 5) - 12;
    v.set_stick_to_bottom(false);
    // Following the end must be off first, or the view would hold on to the bottom. The 7 px into
    // item 10 should come back as the anchor's delta.
    v.set_scroll_offset(v.item_top(10) + 7);
    v.arrange(Rect{0, 0, 278, 400});  // quantised 240: nothing is laid out again yet
    auto anchor = v.scroll_anchor();
    ASSERT_TRUE(anchor);
    EXPECT_EQ(anchor->index, 10u);
    EXPECT_EQ(anchor->delta, 7);
    // Goes to the worker, so the slot stays pending until results are drained; meanwhile the
    // height is the old one rescaled from 480 to 240.
    v.queue_layout_for_index(5, false);
    EXPECT_EQ(height_of(v, 5) - 12, rescale(h5, 480, 240));
    ASSERT_TRUE(std::holds_alternative<PendingSlot>(v.slots()[5]));
    EXPECT_TRUE(std::get<PendingSlot>(v.slots()[5]).previous) << "the old render stays on screen";
    // Once the new layout arrives the top item stays where it was.
    ASSERT_TRUE(wait_until([&] {
        // The worker does not touch the slots itself: without this call the slot would stay
        // pending however long the test waited.
        v.drain_layout_results();
        return std::holds_alternative<ReadySlot>(v.slots()[5]);
    }));
    EXPECT_EQ(std::get<ReadySlot>(v.slots()[5]).render->width, 240u);
}

TEST_F(ConversationViewTest, NewMessagesKeepRendersAndTheReadingPosition) {
    ConversationView v;
    v.arrange(Rect{0, 0, 400, 300});
    auto list = conversation(30);
    v.set_conversation_messages(std::nullopt, "c", list);
    for (std::size_t i = 0; i < 30; ++i)
        v.queue_layout_for_index(i, true);
    // Kept to compare pointers later: the same object must still be in the slot, not merely an
    // equal layout made again.
    const auto kept = std::get<ReadySlot>(v.slots()[3]).render;
    // Following the end: new messages keep the view at the bottom.
    list.push_back(msg("new1", 1, "appended"));
    // Same id, other text: the id alone must not be enough to keep a layout.
    list[4] = msg(list[4].id, list[4].role, "changed text");
    v.set_conversation_messages(std::nullopt, "c", list);
    EXPECT_EQ(std::get<ReadySlot>(v.slots()[3]).render, kept) << "unchanged messages keep their layout";
    EXPECT_TRUE(std::holds_alternative<EmptySlot>(v.slots()[4]));
    EXPECT_TRUE(std::holds_alternative<EmptySlot>(v.slots()[30]));
    EXPECT_EQ(v.scroll_offset(), v.max_scroll_offset());
    // Reading further up: appending leaves the item at the top where it was.
    v.set_stick_to_bottom(false);
    // Scrolls 3 px into item 6, so the anchor has to read index 6 and delta 3 after the append.
    v.set_scroll_offset(v.item_top(6) + 3);
    list.push_back(msg("new2", 0, "more"));
    v.set_conversation_messages(std::nullopt, "c", list);
    EXPECT_EQ(v.scroll_anchor()->index, 6u);
    EXPECT_EQ(v.scroll_anchor()->delta, 3);
}

TEST_F(ConversationViewTest, StaleResultsAreDropped) {
    struct Case {
        const char* what;
        std::function<void(ConversationView&)> change;
    };
    // Each change happens while the layout of item 2 is queued or under way, and each must make
    // that result unusable. Even equal messages set again count as a change, and so does a refresh
    // of message 0, though the queued layout is for message 2.
    const std::vector<Case> cases{
        {"messages replaced",
         [](ConversationView& v) { v.set_conversation_messages(std::nullopt, "c", conversation(3)); }},
        {"width changed",
         [](ConversationView& v) {
             // The quantised width goes from 352 (400 - 38 = 362) to 256 (300 - 38 = 262), so the
             // queued layout has the wrong width.
             v.arrange(Rect{0, 0, 300, 300});
         }},
        {"message refreshed", [](ConversationView& v) { v.refresh_message_content_layout(0); }},
    };
    for (const Case& c : cases) {
        ConversationView v;
        v.arrange(Rect{0, 0, 400, 300});
        v.set_conversation_messages(std::nullopt, "c", conversation(3));
        v.queue_layout_for_index(2, false);
        c.change(v);
        ASSERT_TRUE(wait_until([] { return LayoutWorker::instance().pending_count() <= 1; }));
        // Finished results count as pending until they are taken, so each round drains them. The
        // comma expression drains and then yields false, which makes the next round look at the
        // count again.
        ASSERT_TRUE(wait_until([&] {
            return LayoutWorker::instance().pending_count() == 0 || (v.drain_layout_results(), false);
        })) << c.what;
        EXPECT_FALSE(std::holds_alternative<ReadySlot>(v.slots()[2])) << c.what;
    }
}

TEST_F(ConversationViewTest, ClosedViewLeavesNoLayoutsBehind) {
    {
        // The view goes out of scope with up to 300 layouts outstanding and nobody left to drain
        // them. The count can reach 0 only if closing the view discards its queued jobs and its
        // finished results.
        ConversationView v;
        v.arrange(Rect{0, 0, 400, 300});
        v.set_conversation_messages(std::nullopt, "c", conversation(300));
        for (std::size_t i = 0; i < 300; ++i)
            v.queue_layout_for_index(i, false);
    }
    EXPECT_TRUE(wait_until([] { return LayoutWorker::instance().pending_count() == 0; }));
}

TEST_F(ConversationViewTest, PaintingQueuesOnlyTheScreenAndItsBand) {
    ConversationView v;
    v.arrange(Rect{0, 0, 400, 300});
    v.set_conversation_messages(std::nullopt, "c", conversation(2000));
    paint(v);
    std::size_t touched = 0;
    // Adds 1 for each slot that is pending or ready, that is, for each message painting asked a
    // layout for.
    for (const auto& s : v.slots())
        touched += !std::holds_alternative<EmptySlot>(s);
    EXPECT_GT(touched, 0u);
    EXPECT_LT(touched, 60u) << "about a screen and 1200 px above it are laid out, not the conversation";
    // The last message is on screen because the view follows the end, and it is ready as soon as
    // paint returns, without any wait for the worker.
    EXPECT_TRUE(std::holds_alternative<ReadySlot>(v.slots()[1999]));
    const std::int32_t max = v.max_scroll_offset();
    EXPECT_EQ(v.scroll_offset(), max);
}

TEST_F(ConversationViewTest, OpeningLaysOutOnTheUiThreadOnlyWhatStaysOnScreen) {
    // Notes whether a text with a 'q' was measured on the test's (the UI) thread.
    class Noting final : public quarn::ui::TextMeasurer {
    public:
        explicit Noting(std::thread::id ui) : ui_(ui) {}
        quarn::ui::TextMetrics measure(std::string_view text, const quarn::ui::FontSpec& font) override {
            if (std::this_thread::get_id() == ui_ && text.find('q') != std::string_view::npos) q_on_ui = true;
            return fixed_.measure(text, font);
        }
        std::atomic<bool> q_on_ui{false};

    private:
        std::thread::id ui_;
        quarn::ui::FixedAdvanceTextMeasurer fixed_;
    };
    // One message taller than the screen at the edge that stays in place; short ones beside it, which
    // the first estimates put on screen too.
    for (const bool at_end : {true, false}) {
        SCOPED_TRACE(at_end ? "following the end" : "at the top");
        auto noting = std::make_shared<Noting>(std::this_thread::get_id());
        quarn::ui::set_text_measurer(noting);
        std::vector<ConversationMessage> list;
        // Before any layout a slot is estimated at 108 px, so about three of these messages seem
        // to fit a 300 px screen. Once the long message is laid out it fills the screen, and its
        // neighbours no longer need a layout at once.
        for (std::size_t i = 0; i < 20; ++i)
            list.push_back(msg("m" + std::to_string(i), 1, std::string(60, 'q') + std::to_string(i)));
        // Made of 'z' alone, so laying it out on this thread does not set the flag; the short
        // messages contain the 'q'.
        list[at_end ? 19 : 0] = msg(at_end ? "m19" : "m0", 1, std::string(3000, 'z'));
        ConversationView v;
        v.arrange(Rect{0, 0, 400, 300});
        v.set_stick_to_bottom(at_end);
        v.set_conversation_messages(std::nullopt, at_end ? "end" : "top", list);
        paint(v);
        EXPECT_TRUE(std::holds_alternative<ReadySlot>(v.slots()[at_end ? 19 : 0]));
        EXPECT_FALSE(noting->q_on_ui) << "a message pushed off screen was laid out on the UI thread";
        const auto [first, end] = v.paint_range();
        // The long message covers the whole screen, so the range to paint holds one item.
        EXPECT_EQ(end - first, 1u);
        EXPECT_EQ(v.scroll_offset(), at_end ? v.max_scroll_offset() : 0);
    }
    // Painting may have given the neighbours to the worker. It has to finish before TearDown
    // removes the measurer.
    ASSERT_TRUE(wait_until([] { return LayoutWorker::instance().pending_count() == 0; }));
}

TEST_F(ConversationViewTest, AConversationShownAgainTakesItsLayoutsFromBefore) {
    auto list = conversation(200);
    {
        ConversationView first;
        first.arrange(Rect{0, 0, 400, 300});
        first.set_conversation_messages(std::nullopt, "c", list);
        // Lays out all 200 messages at once, then the view is destroyed; the layouts have to
        // outlive it for the second view to find them.
        for (std::size_t i = 0; i < list.size(); ++i)
            first.queue_layout_for_index(i, true);
    }
    ASSERT_TRUE(wait_until([] { return LayoutWorker::instance().pending_count() == 0; }));
    // The last message's text changed since: it is laid out anew, the others come back as they were.
    list[199] = msg("m199", 1, std::string(900, 'z'));
    ConversationView again;
    again.arrange(Rect{0, 0, 400, 300});
    again.set_conversation_messages(std::nullopt, "c", list);
    paint(again);
    // Checked straight after the first paint. The changed message is on screen and is laid out on
    // this thread, and the rest are known, so nothing is left to ask the worker for.
    EXPECT_EQ(LayoutWorker::instance().pending_count(), 0u) << "the worker was asked for known layouts";
    // (The band reaches 1200 px above the screen.)
    const std::size_t band = again.tree().index_at_offset(again.scroll_offset() - 1200) + 1;
    // Makes sure the loop below covers at least ten items and does not pass for want of any.
    ASSERT_LE(band, 190u);
    for (std::size_t i = band; i < 200; ++i)
        ASSERT_TRUE(std::holds_alternative<ReadySlot>(again.slots()[i])) << i;
    // A render made now, at the same width and font, shows that the slot holds the layout of the
    // new text and not the remembered one of the old.
    const auto& last = *std::get<ReadySlot>(again.slots()[199]).render;
    EXPECT_EQ(last.height, list[199].render(last.width, again.font).height);
    // Heights that arrived above the screen at once leave the view at its end.
    EXPECT_EQ(again.paint_range().second, 200u);
    EXPECT_EQ(again.scroll_offset(), again.max_scroll_offset());
}

// ---- actions ----------------------------------------------------------------------------------------

class ViewActionsTest : public ConversationViewTest {
protected:
    // The window point of byte `offset` of the conversation text, from the painted runs.
    static std::pair<std::int32_t, std::int32_t> point_of(const ConversationView& v, std::size_t offset) {
        // A run's boundaries pair a byte offset within the run with an x from its left edge; base
        // turns the first into an offset in the conversation text. The point lies halfway between
        // two boundaries, so boundaries at 0 and 8 give x + 4, clearly inside the character. Only
        // characters painted last time can be found.
        for (const CachedFrag& f : v.frags())
            for (std::size_t k = 0; k + 1 < f.boundaries.size(); ++k)
                if (f.base + f.boundaries[k].first == offset)
                    return {f.rect.x + (f.boundaries[k].second + f.boundaries[k + 1].second) / 2,
                            f.rect.y + f.rect.h / 2};
        ADD_FAILURE() << "offset " << offset << " not painted";
        return {0, 0};
    }
    static quarn::ui::MouseEvent left(std::pair<std::int32_t, std::int32_t> p, bool dbl = false,
                                      bool shift = false) {
        quarn::ui::MouseEvent e;
        e.button = quarn::ui::MouseButton::left();
        e.x = p.first;
        e.y = p.second;
        e.is_double_click = dbl;
        e.shift = shift;
        return e;
    }
};

TEST_F(ViewActionsTest, DoubleClickSelectsWordsByCharacterClass) {
    ConversationView v;
    v.arrange(Rect{0, 0, 500, 400});
    v.set_conversation_messages(std::nullopt, "c",
                                {msg("a", 0, "foo_bar2 baz"), msg("b", 1, "日本語 mixed漢字")});
    paint(v);
    const std::string text = v.conversation_selection_text();
    struct Case {
        std::size_t click;
        std::string_view selected;
    };
    // Offsets count bytes, and each of these ideographs takes three: from the start of the second
    // message, 3 is 本, 9 the space, 10 to 14 "mixed" and 15 漢. Underscores and digits belong to a
    // word, a space is selected as a space, and ideographs are taken one by one.
    const std::size_t second = v.message_text_offset(1);
    for (const Case& c : {Case{5, "foo_bar2"}, Case{8, " "}, Case{10, "baz"}, Case{second + 3, "本"},
                          Case{second + 11, "mixed"}, Case{second + 15, "漢"}}) {
        v.on_mouse_down(left(point_of(v, c.click), true));
        const auto sel = v.selection_range();
        ASSERT_TRUE(sel) << c.click;
        EXPECT_EQ(text.substr(sel->first, sel->second - sel->first), c.selected) << c.click;
    }
}

TEST_F(ViewActionsTest, DragShiftClickAndCopyLeaveOutFoldedThinking) {
    ConversationView v;
    v.arrange(Rect{0, 0, 500, 400});
    v.set_conversation_messages(
        std::nullopt, "c", {msg("a", 0, "hello there"), msg("t", 1, "secret plan", 1), msg("b", 1, "world")});
    paint(v);
    // The end of "world", five bytes after the start of the third message.
    const std::size_t end = v.message_text_offset(2) + 5;
    v.on_mouse_down(left(point_of(v, 0)));
    EXPECT_TRUE(v.selecting());
    // The middle of a character counts as the boundary before it, so dragging to byte 6 selects
    // bytes 0 to 5, "hello ".
    v.on_mouse_move(left(point_of(v, 6)));
    v.on_mouse_up(left(point_of(v, 6)));
    EXPECT_EQ(v.selection_range(), (std::pair<std::size_t, std::size_t>{0, 6}));
    // Shift-click moves the end and keeps the start.
    v.on_mouse_down(left(point_of(v, end - 1), false, true));
    v.on_mouse_up(left(point_of(v, end - 1)));
    EXPECT_EQ(v.selection_range()->first, 0u);
    // Set directly, because point_of finds characters by where they start and none starts at the
    // end of the text.
    v.selection_cursor = end;
    // The folded message still has its place between two separators but adds no text, hence four
    // line breaks in a row. Copying everything, below, does include its text.
    EXPECT_EQ(v.context_menu_text("copy", std::nullopt), "hello there\n\n\n\nworld");
    const auto all = v.context_menu_text("copy_all", std::nullopt);
    ASSERT_TRUE(all);
    EXPECT_NE(all->find("secret plan"), std::string::npos);
    // The expected ending has 17 bytes (5 + 1 + 5 + 1 + 5), so finding it at size - 17 means that
    // the copy ends with it.
    EXPECT_EQ(all->rfind("model 10:00\nworld"), all->size() - 17);
    // Copying one message works on the text captured by a right click; with none captured there is
    // nothing to copy.
    EXPECT_FALSE(v.context_menu_text("copy_message", std::nullopt));
    // A plain click where no text is: the selection goes.
    v.on_mouse_down(left({250, 395}));
    EXPECT_FALSE(v.selection_range());
}

TEST_F(ViewActionsTest, RightClickMenuOffersWhatThePointerIsOver) {
    ConversationView v;
    v.arrange(Rect{0, 0, 500, 400});
    v.set_conversation_messages(std::nullopt, "c", {msg("a", 0, "hello there"), msg("b", 1, "world")});
    paint(v);
    // Sends a right click, which must be consumed, and returns each menu item's id and whether it
    // is enabled, in menu order.
    auto right = [&](std::pair<std::int32_t, std::int32_t> p) {
        quarn::ui::MouseEvent e = left(p);
        e.button = quarn::ui::MouseButton::right();
        EXPECT_EQ(v.on_mouse_down(e), quarn::ui::EventResult::Consume);
        std::vector<std::pair<std::string, bool>> items;
        for (const auto& entry : v.context_menu().entries())
            items.emplace_back(entry.item->id, entry.item->enabled);
        return items;
    };
    using Items = std::vector<std::pair<std::string, bool>>;
    // Over the first message without a selection: its text can be copied, the selection not.
    EXPECT_EQ(right(point_of(v, 2)), (Items{{"copy", false}, {"copy_message", true}, {"copy_all", true}}));
    EXPECT_EQ(v.context_text(), "hello there");
    // The 12 px gap between the two messages holds no message; the right click keeps the selection.
    v.selection_anchor = 0;
    v.selection_cursor = 5;
    const HitItem& second = v.hit_items().at(1);
    // 6 px above the second message is the middle of the 12 px gap.
    EXPECT_EQ(right({250, second.top - 6}),
              (Items{{"copy", true}, {"copy_message", false}, {"copy_all", true}}));
    EXPECT_TRUE(v.selection_range());
    // The chosen item runs the action with the text captured at the click.
    right(point_of(v, v.message_text_offset(1) + 1));
    EXPECT_EQ(v.context_text(), "world");
    EXPECT_EQ(v.context_menu_text("copy_message", v.context_text()), "world");
}

TEST_F(ViewActionsTest, DragAutoscrollsByTheDistanceOutsideCappedAt80) {
    ConversationView v;
    v.arrange(Rect{0, 100, 400, 300});
    v.set_conversation_messages(std::nullopt, "c", conversation(200));
    // Everything is laid out beforehand, so no new height can shift the scroll offset between two
    // moves.
    for (std::size_t i = 0; i < 200; ++i)
        v.queue_layout_for_index(i, true);
    v.set_stick_to_bottom(false);
    // Far enough from both ends that none of the moves below is cut short by the scroll range.
    v.set_scroll_offset(2000);
    paint(v);
    v.on_mouse_down(left({v.frags()[0].rect.x + 2, v.frags()[0].rect.y + 2}));
    ASSERT_TRUE(v.selecting());
    struct Case {
        std::int32_t y, moved;
    };
    // The view covers y from 100 to 399. At 600 the pointer is far below and the step stops at 80;
    // 400 is the first row outside and gives 1; 95 is 5 px above and gives -5.
    for (const Case& c : {Case{400 + 200, 80}, Case{400, 1}, Case{100 - 5, -5}}) {
        const std::int32_t before = v.scroll_offset();
        v.on_mouse_move(left({50, c.y}));
        EXPECT_EQ(v.scroll_offset() - before, c.moved) << c.y;
    }
}

TEST_F(ViewActionsTest, TranslationIsAskedOnceAndShownWhenItArrives) {
    ConversationView v;
    v.arrange(Rect{0, 0, 500, 400});
    v.set_conversation_messages(std::nullopt, "c", {msg("a", 1, "hello"), msg("b", 1, "bye")});
    std::vector<std::string> asked;
    // Notes the id and returns true, but delivers nothing; the answer comes when the test calls
    // apply_translation_result.
    v.request_translation = [&](const std::string& id, const std::string&) {
        asked.push_back(id);
        return true;
    };
    paint(v);
    ASSERT_EQ(v.translate_icons().size(), 2u);
    // A copy of the rectangle, so it stays usable for the later clicks after the view has been
    // painted again.
    const Rect icon = v.translate_icons()[0].second;
    v.on_mouse_down(left({icon.x + 3, icon.y + 3}));
    EXPECT_EQ(asked, std::vector<std::string>{"a"});
    EXPECT_TRUE(v.messages()[0].show_translation);
    EXPECT_TRUE(v.messages()[0].shown_blocks().empty()) << "nothing shows until the translation arrives";
    paint(v);
    v.on_mouse_down(left({icon.x + 3, icon.y + 3}));
    // Two more clicks while the answer is outstanding must not add another id to asked.
    v.on_mouse_down(left({icon.x + 3, icon.y + 3}));
    EXPECT_EQ(asked.size(), 1u) << "no second request while one is on its way";
    // The second argument carries the translation and the third an error. After the error the
    // message must still accept the translation that arrives next.
    v.apply_translation_result("a", std::nullopt, std::string("no model"));
    EXPECT_FALSE(v.messages()[0].translation) << "an error changes nothing";
    v.apply_translation_result("a", std::string("bonjour"), std::nullopt);
    EXPECT_TRUE(v.messages()[0].show_translation);
    // From here on, the message's text and the text that selections refer to both come from the
    // translation.
    EXPECT_EQ(v.message_content_text(v.messages()[0]), "bonjour");
    EXPECT_NE(v.conversation_selection_text().find("bonjour"), std::string::npos);
}

TEST_F(ViewActionsTest, ThinkingHeaderToggleKeepsTheTopItemAndWheelBubblesWithoutScrollbar) {
    ConversationView v;
    v.arrange(Rect{0, 0, 400, 300});
    auto list = conversation(40);
    list[20] = msg("think", 1, "deep thoughts\nover lines", 1);
    v.set_conversation_messages(std::nullopt, "c", list);
    // Laid out in advance: no layout arriving from the worker moves things between paint and click.
    for (std::size_t i = 0; i < list.size(); ++i)
        v.queue_layout_for_index(i, true);
    v.set_stick_to_bottom(false);
    // Puts the top of item 20 at y = 11, since the offset is 11 px less than its position. The
    // clicks at 11 + 12 + 4 = 27 then land 4 px into its header band.
    v.set_scroll_offset(v.item_top(20) - 12 + 1);
    paint(v);
    const auto before = v.scroll_anchor();
    // The header band is 12..32 px below the item's slot top.
    v.on_mouse_down(left({60, 0 + 12 - 1 + 12 + 4}));
    // Expansion is remembered by message id, not by index.
    EXPECT_TRUE(v.expanded().contains("think"));
    EXPECT_EQ(v.scroll_anchor()->index, before->index);
    EXPECT_EQ(v.scroll_anchor()->delta, before->delta);
    // A second click soon after arrives as a double click: it folds the header back all the same.
    paint(v);
    v.on_mouse_down(left({60, 0 + 12 - 1 + 12 + 4}, true));
    v.on_mouse_up(left({60, 0 + 12 - 1 + 12 + 4}, true));
    EXPECT_FALSE(v.expanded().contains("think"));
    EXPECT_EQ(v.scroll_anchor()->index, before->index);
    EXPECT_EQ(v.scroll_anchor()->delta, before->delta);
    // The double click went to the header and must not have selected a word as well.
    EXPECT_FALSE(v.selection_range());

    ConversationView small;
    small.arrange(Rect{0, 0, 400, 600});
    // One short message in a 600 px view leaves nothing to scroll, so the wheel event must go on
    // to whatever contains the view.
    small.set_conversation_messages(std::nullopt, "c", {msg("a", 0, "one")});
    quarn::ui::WheelEvent w;
    w.delta_y = -1;
    EXPECT_EQ(small.on_mouse_wheel(w), quarn::ui::EventResult::Bubble);
}

}  // namespace
}  // namespace quarn::app::ui::chat
