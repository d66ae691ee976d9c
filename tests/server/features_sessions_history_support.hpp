/*
 * Stands in for a client socket in front of the session handlers. A handler sends through
 * outgoing(), which is the probe's sender, and the test then calls reply with the message type it
 * expects. That call waits in the probe and moves a cursor past what it returns, so repeated calls
 * walk forward through the messages. The session and config managers are shared pointers handed in
 * by the caller, so several connections can serve the same sessions.
 */
#pragma once
// A client connection kept in memory for the session request handlers: replies land in a probe. Also
// a guard that points an environment variable somewhere else for one test.

#include <cstdlib>
#include <optional>
#include <set>
#include <string>

#include "common/scoped_env.hpp"
#include "common/test_deadline.hpp"
#include "server/features/sessions.hpp"
#include "server/session/relay_manager.hpp"
#include "session_test_support.hpp"

namespace quarn::server::features::testing {

using namespace quarn::server::session::testing;

class MemoryConnection : public SessionConnection {
public:
    MemoryConnection(core::ConnectionKind kind, std::shared_ptr<session::SessionManager> sessions,
                     std::shared_ptr<config::ConfigManager> config)
        : kind_(kind),
          sessions_(std::move(sessions)),
          config_(std::move(config)),
          relay_(std::make_shared<session::LocalRelayManager>(sessions_)) {}

    core::ConnectionKind kind() const override { return kind_; }
    std::string peer_address() const override { return "127.0.0.1:50000"; }
    const session::Viewer& outgoing() const override { return replies.sender(); }
    std::set<SessionId>& stream_sessions() override { return stream_; }
    std::set<SessionId>& fs_watch_sessions() override { return watch_; }
    std::shared_ptr<session::SessionManager> session_manager() const override { return sessions_; }
    std::shared_ptr<config::ConfigManager> config_manager() const override { return config_; }
    std::shared_ptr<session::RelayManager> relay_manager() const override { return relay_; }
    std::shared_ptr<session::FsWatcherManager> fs_watcher_manager() const override { return nullptr; }

    // The next reply of that kind.
    template <class T>
    std::optional<T> reply(std::chrono::milliseconds timeout = ::quarn::test::kDeadline) {
        auto found = replies.wait_for([](const Message& m) { return m.kind() == T::kind; }, timeout, seen_);
        if (!found) return std::nullopt;
        // wait_for returns the message but not its index, so the same search runs again to move
        // the cursor. With seen_ at 2 and the match at 4, seen_ becomes 5, and the messages at 2
        // and 3 are out of reach for later calls.
        for (std::size_t i = seen_; i < replies.messages().size(); ++i) {
            if (replies.messages()[i].kind() == T::kind) {
                seen_ = i + 1;
                break;
            }
        }
        return found->template get<T>();
    }

    ViewerProbe replies;

private:
    core::ConnectionKind kind_;
    // Must stay declared before relay_: members are initialised in declaration order, and relay_
    // is built from this one.
    std::shared_ptr<session::SessionManager> sessions_;
    std::shared_ptr<config::ConfigManager> config_;
    std::shared_ptr<session::RelayManager> relay_;
    std::set<SessionId> stream_;
    std::set<SessionId> watch_;
    std::size_t seen_ = 0;
};

using quarn::testing::ScopedEnv;

}  // namespace quarn::server::features::testing
