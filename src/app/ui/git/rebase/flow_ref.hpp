#pragma once
// The rebase views' view of the window's rebase flow, which the model owns: a reference by window
// that reads the model's flow at each use, so a view never keeps a flow the model has replaced.

#include "app/app_state/state/rebase/rebase_flow.hpp"
#include "app/ui/framework.hpp"
#include "app/ui/post.hpp"

namespace quarn::app::ui::git::rebase {

namespace diff3 = ::quarn::app::text::diff3;
using app_state::rebase::action_from_id;
using app_state::rebase::action_id;
using app_state::rebase::action_label;
using app_state::rebase::ai_presets;
using app_state::rebase::AiAllState;
using app_state::rebase::AiFileSummary;
using app_state::rebase::AiRunScope;
using app_state::rebase::AnswerOutcome;
using app_state::rebase::CommitItem;
using app_state::rebase::compute_apply_steps;
using app_state::rebase::HunkResolution;
using app_state::rebase::is_auto_resolvable;
using app_state::rebase::labelled_error;
using app_state::rebase::Lines;
using app_state::rebase::MergeMode;
using app_state::rebase::MergeSession;
using app_state::rebase::Phase;
using app_state::rebase::RebaseAction;
using app_state::rebase::RebaseFlow;
using app_state::rebase::Resolution;
using app_state::rebase::ResolutionSource;
using app_state::rebase::ThreeWay;

class FlowRef {
public:
    FlowRef() = default;
    explicit FlowRef(WindowId window) : window_(window) {}
    // Views read the flow; every change goes to the model as a RebaseIntent.
    const RebaseFlow* get() const { return window_.is_none() ? nullptr : ui::model().rebase_flow(window_); }
    const RebaseFlow* operator->() const { return get(); }
    const RebaseFlow& operator*() const { return *get(); }
    explicit operator bool() const { return get() != nullptr; }
    // Two references are equal when they read the same flow.
    bool operator==(const FlowRef& other) const { return get() == other.get(); }
    WindowId window() const { return window_; }
    // Posts the user's act to the model, which applies it to this window's flow.
    void act(app_state::rebase::RebaseAct what) const {
        post_ui(app_state::ui_message::RebaseIntent{window_, std::move(what)});
    }

private:
    WindowId window_;
};

}  // namespace quarn::app::ui::git::rebase
