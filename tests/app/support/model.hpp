#pragma once
// A model without windows or network for unit tests: an AppState with its UI channel, a stand-in
// client that records what would be sent, and builders of sessions, tabs and windows.

#include <memory>
#include <string>
#include <vector>

#include "app/app_state/app_state.hpp"
#include "app/app_state/layout.hpp"
#include "client/connection/events.hpp"

namespace quarn::app::test {

using app_state::AppMessage;
using app_state::AppState;
using app_state::TabInfo;
using app_state::WindowId;
using app_state::WindowState;
using core::SessionId;
using core::protocol::Message;

// Records every message instead of sending it; `fail` makes sends fail.
class RecordingClient : public app_state::ClientConnection {
public:
    expected<void, std::string> send_message(Message message) override {
        // A failed send is not recorded, so `sent` holds just the messages that were accepted.
        // `closed` plays no part here.
        if (fail) return unexpected(std::string("connection is no longer active"));
        sent.push_back(std::move(message));
        return {};
    }
    void close_all_terminal_sessions() override { closed = true; }
    boost::asio::awaitable<expected<void, std::string>> start_terminal_session(SessionId session,
                                                                               std::uint16_t,
                                                                               std::uint16_t) override {
        // Recorded before the refusal, so a refused start is listed too. The body of an awaitable
        // runs only once it is awaited or spawned: a start that is created and dropped leaves no
        // entry.
        started.push_back(session);
        if (refuse_streams) co_return unexpected(std::string("refused"));
        co_return expected<void, std::string>{};
    }
    boost::asio::awaitable<void> end_terminal_session(SessionId session) override {
        ended.push_back(session);
        co_return;
    }
    boost::asio::awaitable<expected<void, std::string>> start_debug_session(SessionId session) override {
        debug_started.push_back(session);
        co_return expected<void, std::string>{};
    }
    boost::asio::awaitable<void> end_debug_session(SessionId) override { co_return; }
    bool is_active() const override { return !closed; }
    std::optional<std::string> server_id() const override { return id; }
    std::optional<std::string> server_key() const override { return key; }

    template <class T>
    std::vector<T> sent_of() const {
        std::vector<T> out;
        for (const auto& m : sent) {
            // Copies the matches in sending order and leaves `sent` as it is: after A, B, A,
            // asking for A gives two.
            if (const auto* p = m.get_if<T>()) out.push_back(*p);
        }
        return out;
    }

    std::vector<Message> sent;
    std::vector<SessionId> started;
    std::vector<SessionId> ended;
    std::vector<SessionId> debug_started;
    std::optional<std::string> id;
    std::optional<std::string> key;
    bool fail = false;
    bool refuse_streams = false;
    bool closed = false;
};

struct Model {
    Model() : Model(ClientConfig{}) {}
    explicit Model(const ClientConfig& config)
        : channel(ui::make_channel<AppMessage>(nullptr)), state(config, channel.first, nullptr) {}

    // Connects the stand-in client.
    std::shared_ptr<RecordingClient> connect() {
        auto c = std::make_shared<RecordingClient>();
        state.client = c;
        // The state and the test share the client, so its records stay readable after the state
        // lets go of it.
        return c;
    }
    WindowState& add_window(std::uint64_t id) {
        auto& slot = state.windows[WindowId{id}];
        // An id used before gets a fresh window, and references to the old one dangle.
        slot = std::make_unique<WindowState>(WindowId{id});
        return *slot;
    }
    // The status texts posted so far, in order.
    std::vector<app_state::StatusMessage> statuses() {
        std::vector<app_state::StatusMessage> out;
        for (auto& m : channel.second.drain()) {
            // Anything drained that is not a ShowStatus is dropped.
            if (auto* ui = std::get_if<AppMessage::Ui>(&m)) {
                if (auto* s = std::get_if<app_state::UiMessage::ShowStatus>(&ui->message))
                    out.push_back(s->message);
            }
        }
        return out;
    }

    // Must stay declared before `state`: members are initialised in declaration order, and the
    // state's constructor takes `channel.first`.
    std::pair<ui::Sender<AppMessage>, ui::Receiver<AppMessage>> channel;
    AppState state;
};

inline core::SessionInfo session(const SessionId& id, std::optional<std::string> server_id = std::nullopt) {
    core::SessionInfo info;
    info.id = id;
    // Matches the default tab id in `tab_of` for the first session only: tab_of({a, b}) has tab id
    // a, while its second session carries b.
    info.tab_id = id;
    info.title = "bash";
    info.server_id = std::move(server_id);
    return info;
}

// A server tab of these sessions, laid out left to right.
inline TabInfo tab_of(const std::vector<SessionId>& ids, std::optional<SessionId> tab_id = std::nullopt) {
    TabInfo tab;
    tab.tab_id = tab_id ? *tab_id : (ids.empty() ? SessionId::new_random() : ids.front());
    for (const auto& id : ids)
        tab.sessions.push_back(session(id));
    tab.layout = app_state::layout_for_sessions(ids);
    if (tab.layout) tab.active_session_id = app_state::first_layout_leaf(*tab.layout);
    return tab;
}

// A model whose window 1 shows one session, over a stand-in client.
struct ShownSession : Model {
    explicit ShownSession(std::optional<core::SessionTerminalOs> os = std::nullopt) {
        // Comes first, because the window is dereferenced below and `windows[...]` alone would
        // yield an empty pointer.
        add_window(1);
        state.main_window_id = state.focused_window_id = WindowId{1};
        auto info = session(id);
        info.terminal_os = os;
        state.sessions.push_back(info);
        auto& w = *state.windows[WindowId{1}];
        w.tabs = {tab_of({id})};
        // `tab_of` builds its own SessionInfo, so the system set on `info` has to be set here
        // again.
        w.tabs[0].sessions[0].terminal_os = os;
        w.active_tab_id = w.tabs[0].tab_id;
        client = connect();
    }
    // Looked up on each call; window 1 must still hold the session, as the result is dereferenced
    // unchecked.
    TabInfo& tab() { return *state.windows[WindowId{1}]->tab_info_for_session(id); }
    app_state::UiEvents message(Message m) {
        return state.handle_streaming_message(client::connection::streaming::Message{std::move(m)});
    }

    SessionId id = SessionId::new_random();
    std::shared_ptr<RecordingClient> client;
};

}  // namespace quarn::app::test
