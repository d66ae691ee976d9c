// The model's rebase flows, one per window: their outlet to the server and their creation.

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <string>

#include "app/app_state/app_state.hpp"
#include "app/app_state/panel_actions.hpp"
#include "app/app_state/state/git.hpp"
#include "app/app_state/state/rebase/rebase_flow.hpp"
#include "core/protocol/git_messages.hpp"
#include "core/protocol/messages.hpp"

namespace quarn::app::app_state {

namespace {

// The flow's requests go out on the window's active session, over the server connection; without a
// connection they are dropped, as every other request of a view.
class ModelRebaseSink : public rebase::RebaseSink {
public:
    explicit ModelRebaseSink(AppState& state) : state_(state) {}

    // Asked anew for each request, so the requests follow the window when its active session
    // changes. With no session to give, RebaseFlow::send drops the request.
    std::optional<core::SessionId> active_session(WindowId window) const override {
        if (window.is_none() || !state_.find_window(window)) return std::nullopt;
        return state_.active_session_id_for_window(window);
    }

    void send(rebase::RebaseRequest request) override {
        if (!state_.client) return;
        std::visit(
            [&](auto& r) {
                // Found before the request is moved into the message, because the failure status
                // below still needs the window.
                const WindowId window =
                    state_.window_id_for_session(r.session_id).value_or(state_.focused_window_id);
                core::protocol::Message message(std::move(r));
                // Copied into a string of its own, as the message is moved away before the warning
                // can need its name.
                const std::string name(message.msg_name());
                if (auto sent = state_.send_to_server(std::move(message)); !sent) {
                    spdlog::warn("[rebase] The request {} was not sent: {}", name, sent.error());
                    state_.show_status_message(window, StatusLevel::Error,
                                               fmt::format("Rebase request not sent: {}", sent.error()));
                }
            },
            request);
    }

private:
    // A plain reference: the sink is held by a flow that the state keeps in its own map, and it
    // must not be used once the state is gone.
    AppState& state_;
};

}  // namespace

// Null when the map has no flow for the window. A flow marked closed is still returned while the
// map holds it, so callers that care test the mark themselves.
rebase::RebaseFlow* AppState::rebase_flow(WindowId window) {
    const auto it = rebase_flows.find(window);
    return it == rebase_flows.end() ? nullptr : it->second.get();
}

const rebase::RebaseFlow* AppState::rebase_flow(WindowId window) const {
    const auto it = rebase_flows.find(window);
    return it == rebase_flows.end() ? nullptr : it->second.get();
}

// Replaces a flow the window already had and lets go of the old one, so a pointer taken from
// rebase_flow earlier must not be used after this call.
rebase::RebaseFlow& AppState::start_rebase_flow(WindowId window, std::string branch, std::string onto) {
    auto& slot = rebase_flows[window];
    slot = std::make_shared<rebase::RebaseFlow>(std::move(branch), std::move(onto), window,
                                                std::make_shared<ModelRebaseSink>(*this));
    // Notes the session the flow began on. Answers are matched against it, not against the session
    // that is active when they arrive.
    if (find_window(window)) slot->on_session = active_session_id_for_window(window);
    return *slot;
}

rebase::RebaseFlow& AppState::open_conflicted_file_flow(
    WindowId window, const core::protocol::GitRebaseConflictContentResult& content) {
    auto& slot = rebase_flows[window];
    slot = rebase::RebaseFlow::for_conflicted_file(content.path, window,
                                                   std::make_shared<ModelRebaseSink>(*this));
    slot->on_session = content.session_id;
    // The answer that opened the flow also fills it, so the content is not requested a second
    // time.
    slot->on_answer(content);
    return *slot;
}

// Offers the answer to the window's flow and returns one event that carries the answer on,
// together with what it did. The event goes out even when no flow took the answer; its applied
// mark is then not set here.
UiEvents apply_rebase_answer(AppState& state, WindowId window, RebaseServerUpdate update) {
    namespace protocol = core::protocol;
    // The answer lives in the event from here on. The pointers and visits below look into it, so
    // the event is moved away just at the very end.
    model_event::GitRebaseUpdate shown{std::move(update)};
    const SessionId session = std::visit([](const auto& m) { return m.session_id; }, shown.update);
    rebase::RebaseFlow* flow = state.rebase_flow(window);
    const bool own = flow && !flow->closed && (!flow->on_session || *flow->on_session == session);
    const auto* content = std::get_if<protocol::GitRebaseConflictContentResult>(&shown.update);
    // A flow for a single file is replaced by the next such file, while a real rebase of the same
    // session keeps its content answers to itself.
    if (content && !(own && !flow->file_only)) {
        // A conflicted file chosen outside a rebase: resolved in a flow of its own.
        if (!content->error) {
            state.open_conflicted_file_flow(window, *content);
            shown.applied = shown.changed = true;
            shown.opened_file = content->path;
        }
    } else if (own) {
        const rebase::AnswerOutcome out =
            std::visit([flow](const auto& answer) { return flow->on_answer(answer); }, shown.update);
        for (const std::string& error : out.errors)
            state.show_status_message(window, StatusLevel::Error, error);
        shown.applied = true;
        shown.changed = out.changed;
        shown.close = out.close;
        shown.file_versions = content != nullptr;
    } else if (const auto* ai = std::get_if<protocol::GitRebaseAiResolveResult>(&shown.update)) {
        spdlog::warn(
            "[rebase-ai] dropping AI resolve event (run={}, done={}): the window shows no flow of its "
            "session",
            ai->run_id, ai->done);
    }
    return {window_event(window, std::move(shown))};
}

// The flow is changed in place and its requests leave through the sink, so there are no events to
// return.
UiEvents apply_intent(AppState& state, ui_message::RebaseIntent& m) {
    // A window without a flow (closed since the view posted) has nothing to act on.
    if (rebase::RebaseFlow* flow = state.rebase_flow(m.window)) flow->apply(std::move(m.what));
    return {};
}

}  // namespace quarn::app::app_state
