// Dialogs on a private Xvfb (no window manager): modality, Escape with its veto, the header strip's
// move request, the confirmation and input dialogs driven by keys alone, and a drop-down inside a dialog.

#include "app/widgets/dialogs/confirm_dialog.hpp"
#include "app/widgets/dialogs/dialog.hpp"
#include "app/widgets/dialogs/dialog_dropdown.hpp"
#include "app/widgets/dialogs/input_dialog.hpp"
#include "app_widgets/support/screen_fixture.hpp"
#include "app_widgets/support/x_clients.hpp"

namespace quarn::app::widgets {
namespace {

using testing::kColors;
using testing::WidgetsOnScreen;

// Dialog content that fills the window and records what reaches it.
class Content : public ui::UIComponent {
public:
    ui::Size measure(const ui::Constraints& c) override { return c.clamp(c.max_w, c.max_h); }
    void arrange(const ui::Rect& r) override { set_frame(r); }
    void paint(ui::DrawContext& ctx) override { ctx.fill_rect(frame(), kColors.bg_secondary); }
    ui::EventResult on_mouse_down(const ui::MouseEvent& e) override {
        presses.emplace_back(e.x, e.y);
        return ui::EventResult::Consume;
    }
    ui::EventResult on_key_down(const ui::KeyEvent& e) override {
        if (e.key == ui::KeyCode::of(ui::Key::Escape)) ++escapes;
        return ui::EventResult::Bubble;
    }
    std::vector<std::pair<std::int32_t, std::int32_t>> presses;
    int escapes = 0;
};

TEST_F(WidgetsOnScreen, DialogIsModalMovesByItsHeaderAndClosesOnEscapeUnlessVetoed) {
    testing::RootListener wm;
    ASSERT_TRUE(wm.ok());
    testing::HostWindow host(0, 0, 600, 500, kColors);
    ASSERT_TRUE(wait([&] { return host.window.is_shown(); }));
    Content content;
    Dialog dialog;
    dialog.root().register_child(&content);
    dialog.set_header_h(40);
    dialog.set_header_controls({ui::Rect{260, 5, 30, 30}});
    dialog.ensure_window(&ThemeColors::bg);
    dialog.root().arrange(ui::Rect{0, 0, 300, 200});
    int hidden = 0;
    dialog.on_hide = [&] { ++hidden; };
    dialog.show(host.id(), 0, 0, 600, 500, 300, 200);  // centred: (150, 150)
    ASSERT_TRUE(wait([&] { return dialog.is_open(); }));
    EXPECT_EQ(dialog.window()->position(), std::make_pair(150, 150));
    wm.move_resize_requests();

    // The owner gets no presses while the dialog is up.
    pointer(40, 40, true);
    pointer(560, 460, true);
    EXPECT_EQ(host.mouse_downs, 0u);
    EXPECT_TRUE(dialog.is_open());

    // A press held on the last row of the header asks the window manager for a move; the row below it
    // and a control inside the header are content.
    pointer(150 + 100, 150 + 39);
    xdotool({"mousedown", "1"});
    std::vector<testing::MoveResizeRequest> moves;
    ASSERT_TRUE(wait([&] {
        auto got = wm.move_resize_requests();
        moves.insert(moves.end(), got.begin(), got.end());
        return !moves.empty();
    }));
    xdotool({"mouseup", "1"});
    ASSERT_EQ(moves.size(), 1u);
    EXPECT_EQ(moves[0].window, static_cast<std::uint64_t>(dialog.window()->render_handle()));
    EXPECT_EQ(moves[0].root_x, 250);
    EXPECT_EQ(moves[0].root_y, 189);
    EXPECT_EQ(moves[0].direction, 8) << "a move, not a resize";
    EXPECT_TRUE(content.presses.empty()) << "the header press does not reach the content";
    pointer(150 + 100, 150 + 40, true);
    pointer(150 + 270, 150 + 20, true);
    EXPECT_TRUE(wait([&] { return content.presses.size() == 2; }));
    EXPECT_EQ(content.presses, (std::vector<std::pair<std::int32_t, std::int32_t>>{{100, 40}, {270, 20}}));
    EXPECT_TRUE(wm.move_resize_requests().empty());

    // Escape: vetoed, the content still sees it; allowed, the dialog hides.
    bool allow = false;
    dialog.escape_close_filter = [&] { return allow; };
    xdotool({"key", "Escape"});
    EXPECT_TRUE(wait([&] { return content.escapes == 1; }));
    EXPECT_TRUE(dialog.is_open());
    EXPECT_EQ(hidden, 0);
    allow = true;
    xdotool({"key", "Escape"});
    EXPECT_TRUE(wait([&] { return !dialog.is_open(); }));
    EXPECT_EQ(content.escapes, 2);
    EXPECT_EQ(hidden, 1);

    // Modality went with it.
    pointer(40, 40, true);
    EXPECT_TRUE(wait([&] { return host.mouse_downs == 1; }));
}

TEST_F(WidgetsOnScreen, ConfirmationAndInputDialogsAnswerToKeysAlone) {
    testing::HostWindow host(0, 0, 600, 400, kColors);
    ASSERT_TRUE(wait([&] { return host.window.is_shown(); }));

    ConfirmDialog confirm;
    std::vector<bool> results;
    confirm.on_result = [&](bool ok) { results.push_back(ok); };
    const auto ask = [&] {
        confirm.show(host.id(), 0, 0, 600, 400, "Delete branch", "The branch goes for good.", "Delete",
                     "Cancel", true);
        return wait([&] { return confirm.dialog().is_open(); });
    };
    const std::pair<const char*, bool> keys[] = {{"Return", true}, {"KP_Enter", true}, {"Escape", false}};
    for (const auto& [key, answer] : keys) {
        ASSERT_TRUE(ask()) << key;
        xdotool({"key", key});
        EXPECT_TRUE(wait([&] { return !confirm.dialog().is_open(); })) << key;
        EXPECT_FALSE(confirm.is_open()) << key;
        ASSERT_FALSE(results.empty()) << key;
        EXPECT_EQ(results.back(), answer) << key;
    }
    EXPECT_EQ(results.size(), 3u);

    InputDialog input;
    std::vector<std::string> names;
    int dismissed = 0;
    input.on_confirm = [&](const std::string& s) { names.push_back(s); };
    input.set_on_dismiss([&] { ++dismissed; });
    input.show(host.id(), 0, 0, 600, 400, "Rename", "old");
    ASSERT_TRUE(wait([&] { return input.dialog().is_open(); }));
    EXPECT_TRUE(input.input().focused());
    xdotool({"key", "ctrl+a", "BackSpace"});
    xdotool({"type", "--delay", "30", "  new name "});
    xdotool({"key", "Return"});
    EXPECT_TRUE(wait([&] { return !input.dialog().is_open(); }));
    EXPECT_EQ(names, std::vector<std::string>{"new name"}) << "trimmed";
    EXPECT_EQ(dismissed, 1);
    // An empty answer keeps it open; Escape cancels.
    input.show(host.id(), 0, 0, 600, 400, "Rename", "");
    ASSERT_TRUE(wait([&] { return input.dialog().is_open(); }));
    xdotool({"key", "space", "Return"});
    EXPECT_TRUE(input.dialog().is_open());
    xdotool({"key", "Escape"});
    EXPECT_TRUE(wait([&] { return !input.dialog().is_open(); }));
    EXPECT_EQ(names.size(), 1u);
    EXPECT_EQ(dismissed, 2);
    EXPECT_FALSE(input.is_open());
}

TEST_F(WidgetsOnScreen, AQuestionWhoseCancelIsAnAnswerHasACancelThatTakesItBack) {
    testing::HostWindow host(0, 0, 600, 400, kColors);
    ASSERT_TRUE(wait([&] { return host.window.is_shown(); }));
    ConfirmDialog confirm;
    std::vector<std::string> answers;
    confirm.on_result = [&](bool ok) { answers.push_back(ok ? "save" : "back"); };
    confirm.on_cancel_button = [&] { answers.push_back("don't save"); };
    // Each button clicked in turn: Save, Don't Save (an answer), Cancel (no answer at all).
    const auto click = [&](const char* which) {
        confirm.show(host.id(), 0, 0, 600, 400, "Unsaved changes", "Save changes before closing the file?",
                     "Save", "Don't Save", false, "Cancel");
        if (!wait([&] { return confirm.dialog().is_open(); })) return false;
        const auto [wx, wy] = confirm.dialog().window()->position();
        const std::string name = which;
        const ui::Rect b = name == "save"    ? confirm.primary_btn_frame()
                           : name == "don't" ? confirm.cancel_btn_frame()
                                             : confirm.back_btn_frame();
        EXPECT_GT(b.w, 0) << which;
        pointer(wx + b.x + b.w / 2, wy + b.y + b.h / 2, true);
        return wait([&] { return !confirm.dialog().is_open(); });
    };
    ASSERT_TRUE(click("save"));
    ASSERT_TRUE(click("don't"));
    ASSERT_TRUE(click("cancel"));
    EXPECT_EQ(answers, (std::vector<std::string>{"save", "don't save", "back", "back"}));
    // The three buttons stand apart, the Cancel left of the other two.
    EXPECT_LT(confirm.back_btn_frame().x + confirm.back_btn_frame().w, confirm.cancel_btn_frame().x);
    // Without a third label the question has two buttons, as before.
    confirm.show(host.id(), 0, 0, 600, 400, "Delete", "Gone for good.", "Delete", "Cancel", true);
    EXPECT_TRUE(confirm.back_btn_frame().is_empty());
    confirm.hide();
}

// A dialog body holding one drop-down at (20, 20, 200, 50): its field is (20, 40, 200, 30).
class Form : public ui::UIComponent {
public:
    Form() { register_child(&dropdown); }
    ui::Size measure(const ui::Constraints& c) override { return c.clamp(c.max_w, c.max_h); }
    void arrange(const ui::Rect& r) override {
        set_frame(r);
        dropdown.arrange(ui::Rect{20, 20, 200, 50});
    }
    void register_children() override { dropdown.register_children(); }
    void paint(ui::DrawContext& ctx) override {
        ctx.fill_rect(frame(), kColors.bg_secondary);
        dropdown.paint(ctx);
    }
    SelectDropdown dropdown{"Pick", {"a", "b", "c"}, 0};
};

TEST_F(WidgetsOnScreen, ADropDownInADialogAppliesThePickAndLeavesTheDialogModal) {
    testing::HostWindow host(0, 0, 600, 500, kColors);
    ASSERT_TRUE(wait([&] { return host.window.is_shown(); }));
    Form form;
    SelectDropdown& dropdown = form.dropdown;
    Dialog dialog;
    dialog.ensure_window(&ThemeColors::bg);
    dialog.root().register_child(&form);
    form.propagate_window_id(dialog.window()->id());
    form.register_children();
    dialog.root().arrange(ui::Rect{0, 0, 300, 200});
    std::vector<std::size_t> picked;
    attach_dropdown(dialog, dropdown, [&](std::size_t index) { picked.push_back(index); });
    dialog.show(host.id(), 0, 0, 600, 500, 300, 200);  // at (150, 150)
    ASSERT_TRUE(wait([&] { return dialog.is_open(); }));

    // A press on the list's second row picks "b".
    pointer(150 + 100, 150 + 55, true);
    ASSERT_TRUE(wait([&] { return dropdown.is_popup_open(); }));
    pointer(150 + 19 + 100, 150 + 69 + 1 + 28 + 14, true);
    ASSERT_TRUE(wait([&] { return !dropdown.is_popup_open(); }));
    EXPECT_EQ(dropdown.selected_index(), 1u);
    EXPECT_EQ(picked, std::vector<std::size_t>{1});

    // Modal again: a press on the owner is lost, one on the field opens the list again.
    pointer(40, 40, true);
    pointer(150 + 100, 150 + 55, true);
    ASSERT_TRUE(wait([&] { return dropdown.is_popup_open(); }));
    EXPECT_EQ(host.mouse_downs, 0u);
    pointer(560, 460, true);  // outside: closes the list without a pick
    ASSERT_TRUE(wait([&] { return !dropdown.is_popup_open(); }));
    EXPECT_EQ(picked, std::vector<std::size_t>{1});
    dialog.hide();
}

}  // namespace
}  // namespace quarn::app::widgets
