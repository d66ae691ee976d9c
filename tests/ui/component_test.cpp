#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "component_fixture.hpp"
#include "print.hpp"
#include "ui/draw_context.hpp"
#include "ui/focus_manager.hpp"
#include "ui/uicomponent.hpp"

namespace quarn::ui {
namespace {

using testing::at;
using testing::Box;
using Log = std::vector<std::string>;

// root (0,0,100,100) with two overlapping children: a (0,0,50,50) registered first, b (25,25,50,50).
struct Tree {
    Log log;
    WindowId window = next_window_id();
    std::unique_ptr<Box> root = std::make_unique<Box>("root", Rect{0, 0, 100, 100}, &log);
    std::unique_ptr<Box> a = std::make_unique<Box>("a", Rect{0, 0, 50, 50}, &log);
    std::unique_ptr<Box> b = std::make_unique<Box>("b", Rect{25, 25, 50, 50}, &log);

    Tree() {
        root->is_root = true;
        root->register_child(a.get());
        root->register_child(b.get());
        root->propagate_window_id(window);
    }
};

TEST(Routing, PressOnOverlappingChildren) {
    struct Case {
        std::optional<EventResult> a_result;
        Log expected;
        EventResult root_result;
    };
    const Case cases[] = {
        {std::nullopt, {"root:down", "a:down", "b:down"}, EventResult::Bubble},
        {EventResult::Handled, {"root:down", "a:down", "b:down"}, EventResult::Bubble},
        {EventResult::Consume, {"root:down", "a:down"}, EventResult::Consume},
    };
    for (const auto& c : cases) {
        Tree t;
        t.a->down = c.a_result;
        EXPECT_EQ(t.root->on_mouse_down(at(30, 30)), c.root_result);
        EXPECT_EQ(t.log, c.expected);
    }
    // Hidden or disabled children are not hit.
    Tree t;
    t.a->state().visible = false;
    t.b->state().enabled = false;
    t.root->on_mouse_down(at(30, 30));
    EXPECT_EQ(t.log, (Log{"root:down"}));
}

TEST(Routing, ClicksNeedThePressThatEnds) {
    Tree t;
    int clicks = 0, doubles = 0, rights = 0;
    t.a->state().set_on_click([&](const MouseEvent&) { ++clicks; });
    t.a->state().set_on_double_click([&](const MouseEvent&) { ++doubles; });
    t.a->state().set_on_right_click([&](const MouseEvent&) { ++rights; });

    t.root->on_mouse_down(at(10, 10));
    t.root->on_mouse_up(at(10, 10));
    EXPECT_EQ(clicks, 1);

    // Second press of a double click: the release carries is_double_click.
    t.root->on_mouse_down(at(10, 10, MouseButton::left(), true));
    t.root->on_mouse_up(at(10, 10, MouseButton::left(), true));
    EXPECT_EQ(clicks, 1);
    EXPECT_EQ(doubles, 1);

    // Press on a, release outside: a sees no release and keeps its pressed flag.
    t.log.clear();
    t.root->on_mouse_down(at(10, 10));
    t.root->on_mouse_up(at(90, 90));
    EXPECT_EQ(t.log, (Log{"root:down", "a:down", "root:up"}));
    EXPECT_TRUE(t.a->pressed());
    EXPECT_EQ(clicks, 1);
    // A later press elsewhere that is released over a must not click it with the stale flag.
    t.root->on_mouse_down(at(90, 90));
    t.root->on_mouse_up(at(10, 10));
    EXPECT_EQ(clicks, 1);
    EXPECT_FALSE(t.a->pressed());

    // Right click; press and release with different buttons; middle buttons call nothing.
    t.root->on_mouse_down(at(10, 10, MouseButton::right()));
    t.root->on_mouse_up(at(10, 10, MouseButton::right()));
    EXPECT_EQ(rights, 1);
    t.root->on_mouse_down(at(10, 10, MouseButton::left()));
    t.root->on_mouse_up(at(10, 10, MouseButton::right()));
    t.root->on_mouse_down(at(10, 10, MouseButton::middle()));
    t.root->on_mouse_up(at(10, 10, MouseButton::middle()));
    EXPECT_EQ(clicks, 1);
    EXPECT_EQ(rights, 1);

    // A child consuming the release stops the parent's click.
    int root_clicks = 0;
    t.root->state().set_on_click([&](const MouseEvent&) { ++root_clicks; });
    t.root->on_mouse_down(at(10, 10));
    t.root->on_mouse_up(at(10, 10));
    EXPECT_EQ(root_clicks, 1);
    t.a->up = EventResult::Consume;
    t.root->on_mouse_down(at(10, 10));
    t.root->on_mouse_up(at(10, 10));
    EXPECT_EQ(root_clicks, 1);
}

TEST(Routing, ClickCallbackMayReplaceItself) {
    Tree t;
    int first = 0, second = 0;
    t.a->state().set_on_click([&](const MouseEvent&) {
        ++first;
        t.a->state().set_on_click([&](const MouseEvent&) { ++second; });
    });
    for (int i = 0; i < 2; ++i) {
        t.root->on_mouse_down(at(10, 10));
        t.root->on_mouse_up(at(10, 10));
    }
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 1);
}

TEST(Routing, HoverMovesBetweenChildren) {
    Tree t;
    t.root->on_mouse_move(at(10, 10, MouseButton::none()));
    EXPECT_EQ(t.log, (Log{"root:move", "a:enter", "a:move"}));
    EXPECT_TRUE(t.a->mouse_over());

    t.log.clear();
    t.root->on_mouse_move(at(60, 60, MouseButton::none()));
    EXPECT_EQ(t.log, (Log{"root:move", "a:leave", "b:enter", "b:move"}));
    EXPECT_FALSE(t.a->mouse_over());
    EXPECT_TRUE(t.b->mouse_over());

    // Target a consumes: b, after it, keeps mouse_over until a later move.
    t.a->move = EventResult::Consume;
    t.log.clear();
    EXPECT_EQ(t.root->on_mouse_move(at(10, 10, MouseButton::none())), EventResult::Consume);
    EXPECT_EQ(t.log, (Log{"root:move", "a:enter", "a:move"}));
    EXPECT_TRUE(t.b->mouse_over());

    // A Handled answer from the target makes the parent's move Handled.
    t.a->move = EventResult::Handled;
    EXPECT_EQ(t.root->dispatch_mouse_move(at(10, 10, MouseButton::none())), EventResult::Handled);

    // Leaving the window clears hover down the tree.
    t.log.clear();
    t.b->state().mouse_over = true;
    t.root->on_mouse_leave();
    EXPECT_EQ(t.log, (Log{"root:leave", "a:leave", "b:leave"}));
    EXPECT_FALSE(t.a->mouse_over());
    EXPECT_FALSE(t.b->mouse_over());
}

TEST(Routing, WheelStopsAtConsume) {
    Tree t;
    t.a->wheel = EventResult::Consume;
    EXPECT_EQ(t.root->on_mouse_wheel(WheelEvent{.x = 30, .y = 30, .delta_y = 1}), EventResult::Consume);
    EXPECT_EQ(t.log, (Log{"root:wheel", "a:wheel"}));
    t.log.clear();
    t.root->state().enabled = false;
    EXPECT_EQ(t.root->on_mouse_wheel(WheelEvent{.x = 30, .y = 30}), EventResult::Bubble);
    EXPECT_EQ(t.log, (Log{"root:wheel"}));
}

TEST(Routing, DragAndDrop) {
    Tree t;
    const DndInfo in_a{DndData::files({"/tmp/x"}), 10, 10};
    const DndInfo in_b{DndData::files({"/tmp/x"}), 60, 60};
    t.root->on_dnd_enter(in_a);
    t.root->on_dnd_move(in_a);
    EXPECT_EQ(t.log, (Log{"root:dnd_enter", "a:dnd_enter", "root:dnd_move", "a:dnd_move"}));
    EXPECT_TRUE(t.a->state().dnd_over);

    t.log.clear();
    t.root->on_dnd_move(in_b);
    EXPECT_EQ(t.log, (Log{"root:dnd_move", "a:dnd_leave", "b:dnd_enter"}));

    // Drop goes to the first hit child that answers.
    t.log.clear();
    t.a->dnd = EventResult::Consume;
    EXPECT_EQ(t.root->on_dnd_drop(DndInfo{DndData::text("x"), 30, 30}), EventResult::Consume);
    EXPECT_EQ(t.log, (Log{"root:dnd_drop", "a:dnd_drop"}));

    // Leave reaches every visible child.
    t.log.clear();
    t.a->state().visible = false;
    t.root->on_dnd_leave();
    EXPECT_EQ(t.log, (Log{"root:dnd_leave", "b:dnd_leave"}));
    EXPECT_FALSE(t.b->state().dnd_over);
}

TEST(Focus, KeysGoToTheFocusedComponent) {
    Tree t;
    EXPECT_EQ(t.root->dispatch_key_to_focused(KeyEvent{}), EventResult::Bubble);
    EXPECT_TRUE(t.log.empty());

    // A focused container forwards to its focused child.
    Box leaf("leaf", {0, 0, 10, 10}, &t.log);
    t.a->register_child(&leaf);
    t.a->propagate_window_id(t.window);
    t.a->request_focus();
    leaf.state().focused = true;
    EXPECT_EQ(t.root->dispatch_key_to_focused(KeyEvent{}), EventResult::Bubble);
    EXPECT_EQ(t.log, (Log{"a:key_down", "leaf:key_down"}));

    t.log.clear();
    t.a->key_down = EventResult::Consume;
    EXPECT_EQ(t.root->dispatch_key_to_focused(KeyEvent{}), EventResult::Consume);
    EXPECT_EQ(t.log, (Log{"a:key_down"}));

    // Key-ups and composition follow the same path; composition skips the enabled test.
    t.log.clear();
    leaf.state().enabled = false;
    t.root->dispatch_key_up_to_focused(KeyEvent{});
    t.root->dispatch_compose_to_focused(2, "ni");
    EXPECT_EQ(t.log, (Log{"a:key_up", "a:compose 2 ni", "leaf:compose 2 ni"}));
}

TEST(Focus, RequestAndRelease) {
    Tree t;
    t.b->state().visible = false;
    t.b->request_focus();
    EXPECT_EQ(focused_component(t.window), nullptr);
    t.b->state().visible = true;
    t.b->state().enabled = false;
    t.b->request_focus();
    EXPECT_EQ(focused_component(t.window), nullptr);
    t.b->state().enabled = true;

    t.a->request_focus();
    EXPECT_EQ(focused_component(t.window), t.a.get());
    EXPECT_TRUE(t.a->focused());
    t.b->request_focus();
    EXPECT_EQ(focused_component(t.window), t.b.get());
    EXPECT_FALSE(t.a->focused());

    // Releasing a component that no longer holds focus leaves the current holder alone.
    t.a->release_focus();
    EXPECT_EQ(focused_component(t.window), t.b.get());
    t.b->release_focus();
    EXPECT_EQ(focused_component(t.window), nullptr);
    EXPECT_FALSE(t.b->focused());

    // A destroyed component leaves the focus and dragging tables.
    t.b->request_focus();
    t.b->set_dragged(true);
    EXPECT_EQ(dragging_component(t.window), t.b.get());
    t.b.reset();
    EXPECT_EQ(focused_component(t.window), nullptr);
    EXPECT_EQ(dragging_component(t.window), nullptr);
    EXPECT_EQ(t.root->child_ptrs(), (std::vector<UIComponent*>{t.a.get()}));
}

TEST(Focus, DraggingTable) {
    Tree t;
    t.a->set_dragged(true);
    EXPECT_EQ(dragging_component(t.window), t.a.get());
    clear_dragging_component_if(t.window, t.b.get());
    EXPECT_EQ(dragging_component(t.window), t.a.get());
    t.b->set_dragged(false);  // not dragged: no change
    EXPECT_EQ(dragging_component(t.window), t.a.get());
    t.a->set_dragged(false);
    EXPECT_EQ(dragging_component(t.window), nullptr);
}

TEST(Damage, CollectAndTake) {
    Tree t;
    EXPECT_EQ(t.root->collect_damage(), std::nullopt);

    t.a->invalidate();
    t.b->state().set_frame({60, 60, 10, 10});
    EXPECT_EQ(t.root->redraw_requests, 1);  // set_frame alone asks for nothing
    EXPECT_EQ(t.root->collect_damage(), (Rect{0, 0, 70, 70}));
    EXPECT_EQ(t.root->collect_damage(), (Rect{0, 0, 70, 70}));  // collecting clears nothing

    EXPECT_EQ(t.a->take_damage(), (Rect{0, 0, 50, 50}));
    EXPECT_EQ(t.root->collect_damage(), (Rect{60, 60, 10, 10}));

    // A hidden subtree reports nothing.
    t.b->state().visible = false;
    EXPECT_EQ(t.root->collect_damage(), std::nullopt);
    t.b->state().visible = true;

    // A dirty 0×0 component adds nothing of its own, yet its children's damage is gathered.
    t.b->take_damage();
    t.root->state().frame = {};
    t.root->state().dirty = true;
    t.a->state().damage = Rect{5, 5, 2, 2};
    t.a->state().dirty = true;
    EXPECT_EQ(t.root->collect_damage(), (Rect{5, 5, 2, 2}));

    // force_invalidate marks the whole subtree without asking for a redraw.
    t.root->state().frame = {0, 0, 100, 100};
    const int before = t.root->redraw_requests;
    t.root->force_invalidate();
    EXPECT_EQ(t.root->redraw_requests, before);
    EXPECT_EQ(t.b->state().damage, (Rect{60, 60, 10, 10}));
}

TEST(Damage, SettersInvalidate) {
    Tree t;
    struct Case {
        const char* what;
        std::function<void(Box&)> change;
        int requests;
    };
    const Case cases[] = {
        {"set_visible(true) while visible", [](Box& b) { b.set_visible(true); }, 1},
        {"set_enabled(true) while enabled", [](Box& b) { b.set_enabled(true); }, 0},
        {"set_enabled(false)", [](Box& b) { b.set_enabled(false); }, 1},
        {"set_hovered(true)", [](Box& b) { b.set_hovered(true); }, 1},
        {"set_pressed(false) while not pressed", [](Box& b) { b.set_pressed(false); }, 0},
        {"set_focused(true)", [](Box& b) { b.set_focused(true); }, 1},
        {"set_mouse_over(true)", [](Box& b) { EXPECT_TRUE(b.set_mouse_over(true)); }, 0},
        {"set_focusable(true)", [](Box& b) { b.set_focusable(true); }, 0},
    };
    for (const auto& c : cases) {
        Tree fresh;
        const int before = fresh.root->redraw_requests;
        c.change(*fresh.a);
        EXPECT_EQ(fresh.root->redraw_requests - before, c.requests) << c.what;
    }
    // set_frame: unchanged frame touches nothing, a new one damages it.
    EXPECT_FALSE(t.a->set_frame({0, 0, 50, 50}));
    EXPECT_FALSE(t.a->state().dirty);
    EXPECT_EQ(t.a->state().damage, std::nullopt);
    EXPECT_TRUE(t.a->set_frame({1, 0, 50, 50}));
    EXPECT_TRUE(t.a->state().dirty && t.a->state().layout_dirty);
    EXPECT_EQ(t.a->state().damage, (Rect{1, 0, 50, 50}));
}

TEST(AppEvents, BroadcastBubbleAndConsume) {
    Tree t;
    const ModelEvent consumed_what{7};
    UIEvent consumed(consumed_what);
    consumed.consumed = true;
    t.root->handle_event(consumed);
    EXPECT_EQ(t.log, (Log{"root:event 7"}));

    t.log.clear();
    t.a->on_event = [](UIEvent& e) { e.consumed = true; };
    const ModelEvent e_what{8};
    UIEvent e(e_what);
    t.root->handle_event(e);
    EXPECT_EQ(t.log, (Log{"root:event 8", "a:event 8"}));

    // Bubbling from a leaf reaches the root, which broadcasts it.
    t.log.clear();
    t.a->on_event = nullptr;
    const ModelEvent up_what{9};
    UIEvent up(up_what);
    t.b->dispatch_event(up);
    EXPECT_EQ(t.log, (Log{"root:event 9", "a:event 9", "b:event 9"}));

    // Without a parent or an override the event is dropped.
    Box lone("lone", {}, &t.log);
    t.log.clear();
    const ModelEvent dropped_what{1};
    UIEvent dropped(dropped_what);
    lone.dispatch_event(dropped);
    EXPECT_TRUE(t.log.empty());
}

TEST(AppEvents, NestedBroadcastDoesNotReenterAHandler) {
    Tree t;
    // a answers event 1 by raising event 2 through the root, which broadcasts it while a is still
    // handling event 1: a is skipped for the nested event, b receives it.
    t.a->on_event = [&](UIEvent& e) {
        if (e.what.number != 1) return;
        const ModelEvent nested_what{2};
        UIEvent nested(nested_what);
        t.a->dispatch_event(nested);
    };
    const ModelEvent first_what{1};
    UIEvent first(first_what);
    t.root->handle_event(first);
    EXPECT_EQ(t.log, (Log{"root:event 1", "a:event 1", "root:event 2", "b:event 2", "b:event 1"}));
}

TEST(Routing, HandlerMayDestroyASibling) {
    Tree t;
    t.a->on_down_hook = [&] { t.b.reset(); };
    EXPECT_EQ(t.root->on_mouse_down(at(30, 30)), EventResult::Bubble);
    EXPECT_EQ(t.log, (Log{"root:down", "a:down"}));
    EXPECT_EQ(t.root->child_ptrs().size(), 1u);

    // A handler that destroys the component routing the press ends that routing.
    class Bare : public UIComponent {
    public:
        Size measure(const Constraints&) override { return {}; }
        void arrange(const Rect& r) override { set_frame(r); }
        void paint(DrawContext&) override {}
    };
    Log log;
    auto root = std::make_unique<Bare>();
    root->state().frame = {0, 0, 100, 100};
    Box a("a", {0, 0, 50, 50}, &log), b("b", {25, 25, 50, 50}, &log);
    root->register_child(&a);
    root->register_child(&b);
    a.on_down_hook = [&] { root.reset(); };
    Bare* raw = root.get();
    EXPECT_EQ(raw->on_mouse_down(at(30, 30)), EventResult::Bubble);
    EXPECT_EQ(log, (Log{"a:down"}));
    EXPECT_EQ(a.state().parent, nullptr);
}

TEST(Tree, RegisterChild) {
    Tree t;
    const auto id_a = t.a->state().id;
    EXPECT_EQ(t.b->state().id, id_a + 1);  // ids in creation order
    EXPECT_NE(t.root->state().id, 0u);

    t.root->register_child(t.a.get());  // duplicate: ignored
    EXPECT_EQ(t.root->child_ptrs().size(), 2u);
    EXPECT_EQ(t.a->state().parent, t.root.get());
    EXPECT_EQ(t.a->state().window_id, t.window);

    // A parent without a window leaves the child's window untouched.
    Box parent("p", {}), child("c", {});
    child.state().window_id = WindowId{77};
    parent.register_child(&child);
    EXPECT_EQ(child.state().window_id, WindowId{77});
    parent.register_child(&parent);  // refused: a component cannot contain itself
    EXPECT_EQ(parent.child_ptrs().size(), 1u);

    EXPECT_EQ(t.root->find_child_by_id(id_a), t.a.get());
    EXPECT_EQ(t.root->find_child_by_id(t.root->state().id), nullptr);
    EXPECT_TRUE(t.a->is_descendant_of(t.root.get()));
    EXPECT_FALSE(t.root->is_descendant_of(t.a.get()));

    // Re-parenting lists the child under both parents (with a warning); destroying it cleans both.
    Box p1("p1", {}), p2("p2", {});
    {
        Box c("c", {});
        p1.register_child(&c);
        p2.register_child(&c);
        EXPECT_EQ(p1.child_ptrs().size(), 1u);
        EXPECT_EQ(p2.child_ptrs().size(), 1u);
        EXPECT_EQ(c.state().parent, &p2);
    }
    EXPECT_TRUE(p1.child_ptrs().empty());
    EXPECT_TRUE(p2.child_ptrs().empty());

    // Destroying a parent first leaves its children without a dangling parent link.
    Box kid("kid", {});
    {
        Box p("p2", {});
        p.register_child(&kid);
    }
    EXPECT_EQ(kid.state().parent, nullptr);
}

TEST(Tree, ComponentAt) {
    Tree t;
    Box deep("deep", {30, 30, 5, 5});
    t.b->register_child(&deep);
    EXPECT_EQ(component_at(t.root.get(), 30, 30), t.a.get());  // overlap: first registered wins
    EXPECT_EQ(component_at(t.root.get(), 60, 60), t.b.get());
    EXPECT_EQ(component_at(t.root.get(), 99, 0), t.root.get());
    EXPECT_EQ(component_at(t.root.get(), 100, 0), nullptr);
    t.a->state().enabled = false;
    EXPECT_EQ(component_at(t.root.get(), 10, 10), t.root.get());
    EXPECT_EQ(component_at(t.root.get(), 31, 31), &deep);
}

TEST(Tree, TooltipText) {
    Box box("box", {});
    EXPECT_EQ(box.tooltip_text(), "");
    box.set_tooltip_key("tooltip.close");
    EXPECT_EQ(box.tooltip_text(), "tooltip.close");  // no translator yet: the key itself
    set_tooltip_translator([](std::string_view key) { return "T(" + std::string(key) + ")"; });
    EXPECT_EQ(box.tooltip_text(), "T(tooltip.close)");
    box.state().set_tooltip_literal("plain");
    EXPECT_EQ(box.tooltip_text(), "plain");
    box.set_tooltip_key("");
    EXPECT_EQ(box.tooltip_text(), "");
    EXPECT_EQ(box.state().tooltip, std::nullopt);
    set_tooltip_translator(nullptr);
}

TEST(Painting, RecordedFrameOfASmallTree) {
    // A panel with a title label and a rounded button.
    class Label : public Box {
    public:
        using Box::Box;
        void paint(DrawContext& ctx) override {
            ctx.set_font(std::nullopt, 12.0f, true);
            ctx.set_text_color(Color{0xffffffff});
            ctx.draw_text("Files:", frame().x + 4, frame().y + 16);
        }
    };
    class Button : public Box {
    public:
        using Box::Box;
        void paint(DrawContext& ctx) override {
            ctx.fill_rounded_rect(frame(), 4, hovered() ? Color{0xff505050} : Color{0xff404040});
            ctx.stroke_rounded_rect(frame(), 4, Color{0xff808080});
            ctx.draw_text_ex("OK", frame(), 1);
        }
    };
    Box panel("panel", {0, 0, 200, 100});
    panel.color = Color{0xff202020};
    Label title("title", {0, 0, 200, 20});
    Button ok("ok", {140, 70, 50, 20});
    panel.register_child(&title);
    panel.register_child(&ok);
    ok.set_hovered(true);

    auto ctx = DrawContext::begin_recording(2.0f, std::make_shared<FixedAdvanceTextMeasurer>());
    panel.paint(*ctx);
    const auto commands = std::move(*ctx).finish_recording();
    // Bold 12 pt in the fixed-advance font: 6.6 per character, height 15, descent 3.
    const std::vector<DrawCommand> expected = {
        cmd::FillRect{Color{0xff202020}, {0, 0, 200, 100}},
        cmd::SetFont{true, 12.0f, std::nullopt},
        cmd::SetTextColor{Color{0xffffffff}},
        cmd::DrawText{{4, 16 - 15 + 3, 40, 15}, "Files:"},
        cmd::FillRoundedRect{Color{0xff505050}, {140, 70, 50, 20}, {4, 4, 4, 4}},
        cmd::StrokeRoundedRect{Color{0xff808080}, {140, 70, 50, 20}, {4, 4, 4, 4}},
        cmd::DrawTextEx{1, {140, 70, 50, 20}, "OK"},
    };
    ASSERT_EQ(commands.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(commands[i], expected[i]) << i << ": " << debug_string(commands[i]);
    }
}

}  // namespace
}  // namespace quarn::ui
