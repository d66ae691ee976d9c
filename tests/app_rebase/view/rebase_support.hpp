#pragma once
// The rebase view inside a content panel over a real model, started on a branch with four commits.

#include "app_widgets/panel/support.hpp"
#include "core/protocol/git_messages.hpp"
#include "core/protocol/messages.hpp"

namespace quarn::app::ui::testing {

using core::SessionId;
namespace ev = app_state::model_event;
namespace protocol = core::protocol;
using git::rebase::Phase;
using git::rebase::RebaseAction;

class RebaseViewTest : public PanelTest {
protected:
    void SetUp() override {
        PanelTest::SetUp();
        a = SessionId::new_random();
        add_tab({a});
        panel->arrange(Rect{0, 40, 1226, 701});
        tab().git_current_branch = "feature";
        send(app_state::RebaseViewRequest{true, "main"});
        apply_posted();
        protocol::GitRebaseStartResult start{a, std::nullopt, "feature", {}};
        for (const char* h : {"aaaaaaa1", "bbbbbbb2", "ccccccc3", "ddddddd4"})
            start.commits.push_back(
                core::GitRebaseTodoCommit{h, std::string("subject ") + h[0], "Ann", "today", "pick"});
        answer(start);
        paint();
    }
    bool send(const app_state::ModelEvent& what) { return app_state::handle_model_event(*panel, what); }
    git::RebaseView& view() { return panel->rebase_view(); }
    // The model's flow, which the view shows; the tests set it up directly.
    git::rebase::RebaseFlow& flow() { return *global::instance_mut()->rebase_flow(kWindow); }
    std::string order() {
        std::string out;
        for (const auto& c : flow().commits)
            out += c.hash[0];
        return out;
    }
    // Drags card `from` to height y; the queue holds the pointer while it drags.
    void drag_card(std::size_t from, std::int32_t y) {
        auto& queue = view().commit_queue();
        const Rect r = queue.card_rect(from);
        const std::int32_t x = r.x + 40;
        view().on_mouse_down(press_at(x, r.y + 10));
        queue.on_mouse_move(press_at(x, y, MouseButton::none()));
        queue.on_mouse_up(press_at(x, y));
        apply_posted();
    }
    static void click(widgets::Button& b) {
        const Rect f = b.frame();
        b.on_mouse_down(press_at(f.x + 2, f.y + 2));
        b.on_mouse_up(press_at(f.x + 2, f.y + 2));
    }
    protocol::GitRebaseApplyResult stop(std::vector<std::string> files, bool empty = false) {
        core::GitRebaseState state;
        state.step = 1;
        state.total = 3;
        state.commit_message = "subject b";
        state.conflict_files = std::move(files);
        state.empty = empty;
        return {a, std::nullopt, state};
    }
    SessionId a;
};

}  // namespace quarn::app::ui::testing
