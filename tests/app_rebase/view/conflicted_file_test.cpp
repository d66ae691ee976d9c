// A conflicted file outside a rebase opens in the content panel's conflict view: its banner and two
// buttons, and the same conflict editor as a rebase stop, whose write-back refusals keep it unresolved.

// The model's test support says `ui::` inside quarn::app: read it before quarn::app::ui exists.
#include "rebase_support.hpp"

namespace quarn::app::ui::testing {
namespace {

using namespace git::rebase;
using git::GitConflictView;

class ConflictedFileTest : public PanelTest {
protected:
    void SetUp() override {
        PanelTest::SetUp();
        a = SessionId::new_random();
        add_tab({a});
        panel->arrange(Rect{0, 40, 1226, 701});
        answer(protocol::GitRebaseConflictContentResult{
            a, "src\\lib\\a.txt", "x\n", "x ours\n", "x theirs\n", {}, {}, {}});
        apply_posted();
        paint();
    }
    bool send(const app_state::ModelEvent& what) { return app_state::handle_model_event(*panel, what); }
    GitConflictView& view() { return panel->conflict_view(); }
    RebaseFlow& flow() { return *global::instance_mut()->rebase_flow(kWindow); }
    void click_at(std::int32_t x, std::int32_t y) {
        panel->on_mouse_down(press_at(x, y));
        panel->on_mouse_up(press_at(x, y));
        apply_posted();
        paint();
    }
    void click(const UIComponent& c) {
        const Rect f = c.frame();
        ASSERT_FALSE(f.is_empty());
        click_at(f.x + f.w / 2, f.y + f.h / 2);
    }
    SessionId a;
};

TEST_F(ConflictedFileTest, BannerButtonsToggleAndHideWithoutReachingTheEditor) {
    ASSERT_TRUE(view().visible());
    EXPECT_EQ(GitConflictView::title_parts(view().path()),
              (std::pair<std::string, std::string>{"a.txt", "src/lib"}));
    EXPECT_EQ(GitConflictView::title_parts("a.txt"), (std::pair<std::string, std::string>{"a.txt", ""}));
    const Rect f = view().frame();
    EXPECT_EQ(view().conflict_view().frame(), (Rect{f.x, f.y + 32, f.w, f.h - 32}));
    const Rect split = view().split_button_rect();
    const bool before = view().split();
    click_at(split.x + 11, split.y + 11);
    EXPECT_NE(view().split(), before);
    // The layout changes the view's width; the button keeps its place at the banner's right end.
    const Rect g = view().frame();
    EXPECT_EQ(view().split_button_rect(), (Rect{g.x + g.w - (f.x + f.w - split.x), split.y, 22, 22}));
    EXPECT_FALSE(view().conflict_view().pressed());
    click_at(view().hide_button_rect().x + 11, view().hide_button_rect().y + 11);
    EXPECT_FALSE(view().visible());

    GitConflictView lone;
    lone.register_children();
    lone.arrange(Rect{0, 0, 400, 20});
    EXPECT_EQ(lone.conflict_view().frame().h, 0);
}

TEST_F(ConflictedFileTest, ResolvesInTheSameEditorAndARefusedWriteStaysOpen) {
    ASSERT_EQ(flow().manual_files, std::vector<std::string>{"src\\lib\\a.txt"});
    const Rect list = view().conflict_view().active_list().frame();
    click_at(list.x + 40, list.y + 20 + 14);
    ASSERT_EQ(flow().selected_file, "src\\lib\\a.txt");
    MergeEditor& editor = view().conflict_view().editor();
    const auto k = flow().session("src\\lib\\a.txt").conflict_indexes().at(0);
    // Beside the terminal the view keeps room for every button of the card.
    EXPECT_TRUE(panel->tab_content_split());
    EXPECT_GE(view().frame().w, 680);
    ASSERT_NE(editor.merge_view().button_for(k, CardAction::TakeTheirs), nullptr);
    click(*editor.merge_view().button_for(k, CardAction::TakeTheirs));
    click(editor.toolbar().save_button());
    const auto writes = client->sent_of<protocol::GitRebaseResolve>();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].content, "x theirs\n");
    EXPECT_TRUE(flow().resolved_files.contains("src\\lib\\a.txt"));

    protocol::GitRebaseResolveResult refused;
    refused.session_id = a;
    refused.path = "src\\lib\\a.txt";
    refused.error = "Permission denied";
    EXPECT_TRUE(answer(refused));
    apply_posted();
    EXPECT_FALSE(flow().resolved_files.contains("src\\lib\\a.txt"));
    ASSERT_FALSE(panel->status_bar().queue().empty());
    EXPECT_EQ(panel->status_bar().queue().back().text, "Resolve: Permission denied");
}

}  // namespace
}  // namespace quarn::app::ui::testing
