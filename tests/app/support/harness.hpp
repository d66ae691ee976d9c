/*
 * Tests drive the model by hand: command() and connect() call it directly, while turn() delivers
 * what has arrived on the channel. Both paths end in the same event record, which the status
 * helpers search. A client that arrives on the channel is wrapped before the model sees it, so
 * tests can read back the requests the model makes through it. The model sits in a global slot
 * that construction fills and destruction clears, so two harnesses must not overlap on one thread.
 * Results that come in over the channel show only after a later turn(), run_until() or settle().
 */
#pragma once
// A headless UI thread for the model: an AppState installed in this thread's global slot with a
// runtime of 4 workers, a UI channel whose messages are applied through handle_app_message under the
// exclusive borrow, as the main loop does, and a record of every UI event. Window ids stand for
// windows; no native window exists.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/app_state/global.hpp"
#include "app/support/model.hpp"
#include "app/support/model_events.hpp"
#include "common/async/runtime.hpp"
#include "common/test_deadline.hpp"
#include "ui/app.hpp"

namespace quarn::app::test {

using namespace std::chrono_literals;
using app_state::AddressedEvent;
using app_state::StatusLevel;
using app_state::StatusMessage;

// Forwards to a client and records what the model did with it.
class ObservedClient : public app_state::ClientConnection {
public:
    explicit ObservedClient(std::shared_ptr<ClientConnection> inner) : inner_(std::move(inner)) {}

    // The message is noted before it is forwarded, so sent() lists it even when the inner client
    // returns an error. The record takes a copy because the original is moved on afterwards.
    expected<void, std::string> send_message(Message message) override {
        {
            std::lock_guard lock(mutex_);
            sent_.push_back(message);
        }
        return inner_->send_message(std::move(message));
    }
    boost::asio::awaitable<expected<void, std::string>> send_request_with_body(
        Message message, std::vector<std::uint8_t> body) override {
        {
            // The block ends the lock before the co_await. The coroutine may resume on another
            // thread, and a std::mutex has to be unlocked by the thread that locked it.
            std::lock_guard lock(mutex_);
            sent_.push_back(message);
        }
        co_return co_await inner_->send_request_with_body(std::move(message), std::move(body));
    }
    boost::asio::awaitable<expected<void, std::string>> send_request_with_source(
        Message message, transport::OutboundBody body) override {
        {
            std::lock_guard lock(mutex_);
            sent_.push_back(message);
        }
        co_return co_await inner_->send_request_with_source(std::move(message), std::move(body));
    }
    // As with the other body-carrying requests, only the message is recorded; the sink goes
    // straight to the inner client.
    boost::asio::awaitable<expected<void, std::string>> send_request_with_stream(
        Message message, app_state::ResponseBodySink sink) override {
        {
            std::lock_guard lock(mutex_);
            sent_.push_back(message);
        }
        co_return co_await inner_->send_request_with_stream(std::move(message), std::move(sink));
    }
    // Two records are kept: the session enters started_ before the attempt and connected_ only
    // after it succeeds. A session that is in started() but not connected() is therefore still
    // being opened or was refused.
    boost::asio::awaitable<expected<void, std::string>> start_terminal_session(SessionId session,
                                                                               std::uint16_t rows,
                                                                               std::uint16_t cols) override {
        {
            std::lock_guard lock(mutex_);
            started_.push_back(session);
        }
        auto started = co_await inner_->start_terminal_session(session, rows, cols);
        if (started) {
            std::lock_guard lock(mutex_);
            connected_.push_back(session);
        }
        co_return started;
    }
    boost::asio::awaitable<void> end_terminal_session(SessionId session) override {
        co_await inner_->end_terminal_session(session);
    }
    // Unlike a terminal start, this is recorded only once the inner client has answered, because
    // the entry holds the outcome. A start still in progress does not appear in debug_starts().
    boost::asio::awaitable<expected<void, std::string>> start_debug_session(SessionId session) override {
        auto started = co_await inner_->start_debug_session(session);
        std::lock_guard lock(mutex_);
        debug_starts_.emplace_back(session, started ? std::string() : started.error());
        co_return started;
    }
    boost::asio::awaitable<void> end_debug_session(SessionId session) override {
        co_await inner_->end_debug_session(session);
    }
    void close_all_terminal_sessions() override {
        closed_ = true;
        inner_->close_all_terminal_sessions();
    }
    bool is_active() const override { return inner_->is_active(); }
    std::optional<std::string> server_id() const override { return inner_->server_id(); }
    std::optional<std::string> server_key() const override { return inner_->server_key(); }

    std::vector<Message> sent() const {
        std::lock_guard lock(mutex_);
        return sent_;
    }
    // Works on the copy that sent() returns, so the lock is not held during the scan. Matches keep
    // the order in which they were sent.
    template <class T>
    std::vector<T> sent_of() const {
        std::vector<T> out;
        for (const auto& m : sent()) {
            if (const auto* p = m.get_if<T>()) out.push_back(*p);
        }
        return out;
    }
    std::vector<SessionId> started() const {
        std::lock_guard lock(mutex_);
        return started_;
    }
    // Whether the session's terminal connection is up: input typed before it has nowhere to go.
    bool connected(const SessionId& session) const {
        std::lock_guard lock(mutex_);
        return std::find(connected_.begin(), connected_.end(), session) != connected_.end();
    }
    bool closed() const { return closed_; }
    // The debug connections opened, each with its error (empty: the server took it).
    std::vector<std::pair<SessionId, std::string>> debug_starts() const {
        std::lock_guard lock(mutex_);
        return debug_starts_;
    }

private:
    std::shared_ptr<ClientConnection> inner_;
    // Guards the four vectors below, which coroutines may fill while the test thread reads them;
    // mutable so that the const readers can lock it. closed_ is atomic and needs no lock.
    mutable std::mutex mutex_;
    std::vector<Message> sent_;
    std::vector<SessionId> started_;
    std::vector<SessionId> connected_;
    std::vector<std::pair<SessionId, std::string>> debug_starts_;
    std::atomic<bool> closed_{false};
};

class Harness {
public:
    // `windows`: the window ids that are open; the first is the main window.
    explicit Harness(const ClientConfig& config = ClientConfig{}, std::vector<std::uint64_t> windows = {1})
        : wake_(*ui::WakeFd::create()),
          channel_(ui::make_channel<AppMessage>(ui::make_wake_function(wake_))),
          runtime_(std::make_shared<common::async::Runtime>(common::async::Runtime::Options{4, {}})) {
        // Clears whatever the slot still holds before the new state goes in.
        app_state::global::reset_for_testing();
        AppState state(config, channel_.first.clone(), runtime_);
        for (auto id : windows)
            state.windows[WindowId{id}] = std::make_unique<WindowState>(WindowId{id});
        // front() needs at least one id, so `windows` must not be empty. With {3, 7}, window 3
        // becomes both the main and the focused one.
        state.main_window_id = state.focused_window_id = WindowId{windows.front()};
        app_state::global::install(std::move(state));
    }
    ~Harness() {
        {
            // The client is told to close while the runtime is still up. The borrow ends with this
            // block, before the slot it refers to is reset.
            auto s = app_state::global::instance_mut();
            if (s->client) s->client->close_all_terminal_sessions();
        }
        runtime_->shutdown();
        app_state::global::reset_for_testing();
    }

    // The exclusive borrow, for one look or change.
    app_state::InstanceRefMut state() { return app_state::global::instance_mut(); }

    // Applies what the channel holds now, in order; the number of messages applied.
    std::size_t turn(std::chrono::milliseconds wait = 50ms) {
        // The result is ignored: after a timeout the channel is drained all the same, and an empty
        // one gives 0.
        wake_->wait(wait);
        std::size_t applied = 0;
        for (auto& message : channel_.second.drain()) {
            // The wrapper has to replace the client inside the message before the state handles
            // it; otherwise the state would keep the bare client and its requests would go
            // unrecorded. `clients` shares the same object, so the test reads what the state
            // writes.
            if (auto* connected = std::get_if<AppMessage::ConnectedToServer>(&message)) {
                auto observed = std::make_shared<ObservedClient>(connected->client);
                connected->client = observed;
                clients.push_back(observed);
            }
            app_state::UiEvents produced;
            {
                auto s = state();
                produced = s->handle_app_message(std::move(message));
            }
            for (auto& e : produced)
                record(std::move(e));
            ++applied;
        }
        return applied;
    }

    // Turns until `done` holds for the state.
    bool run_until(const std::function<bool(AppState&)>& done,
                   std::chrono::milliseconds limit = ::quarn::test::kDeadline) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        // The condition is tested only after a turn, so a limit of zero returns false without
        // looking. An idle turn waits up to 50 ms, so the limit can be overrun: with 120 ms, the
        // checks fall at about 50, 100 and 150 ms.
        while (std::chrono::steady_clock::now() < deadline) {
            turn();
            auto s = state();
            // The exclusive borrow is held while `done` runs. It must look at the AppState it is
            // given and not call state(), turn() or command(), which would borrow again.
            if (done(*s)) return true;
        }
        return false;
    }
    // Turns for a while, whatever happens.
    void settle(std::chrono::milliseconds time) {
        const auto deadline = std::chrono::steady_clock::now() + time;
        // Short turns keep the overrun small: settle(50ms) on an idle channel takes three turns,
        // about 60 ms.
        while (std::chrono::steady_clock::now() < deadline)
            turn(20ms);
    }

    // Handles a command as if a window had posted it, recording its events.
    void command(app_state::UiMessage message) {
        app_state::UiEvents produced;
        {
            auto s = state();
            produced = s->handle_ui_message(std::move(message));
        }
        for (auto& e : produced)
            record(std::move(e));
    }
    // Returns with only the immediate events recorded. client() stays null until a turn applies
    // the first ConnectedToServer message.
    void connect() {
        app_state::UiEvents produced;
        {
            auto s = state();
            produced = s->connect_to_server();
        }
        for (auto& e : produced)
            record(std::move(e));
    }

    std::vector<std::string> status_texts() const {
        std::vector<std::string> out;
        for (const auto& e : events) {
            if (const auto* m = app_state::get_if<StatusMessage>(e)) out.push_back(m->text);
        }
        return out;
    }
    // The level of the first status with this text.
    std::optional<StatusLevel> status_level(const std::string& text) const {
        // A later status with the same text but another level is not noticed.
        for (const auto& e : events) {
            if (const auto* m = app_state::get_if<StatusMessage>(e); m && m->text == text) return m->level;
        }
        return std::nullopt;
    }
    // The whole text has to match; a part of it does not count.
    bool has_status(const std::string& text) const {
        for (const auto& s : status_texts()) {
            if (s == text) return true;
        }
        return false;
    }
    // The latest client, so after a reconnect the earlier ones are reached through `clients`.
    std::shared_ptr<ObservedClient> client() const { return clients.empty() ? nullptr : clients.back(); }
    ui::Sender<AppMessage> sender() const { return channel_.first.clone(); }
    const std::shared_ptr<common::async::Runtime>& runtime() const { return runtime_; }

    app_state::UiEvents events;
    std::vector<std::shared_ptr<ObservedClient>> clients;  // every client delivered, in order

private:
    void record(AddressedEvent e) { events.push_back(std::move(e)); }

    // Must stay declared before channel_, whose wake function is built from it: members are
    // initialised in declaration order.
    std::shared_ptr<ui::WakeFd> wake_;
    std::pair<ui::Sender<AppMessage>, ui::Receiver<AppMessage>> channel_;
    std::shared_ptr<common::async::Runtime> runtime_;
};

}  // namespace quarn::app::test
