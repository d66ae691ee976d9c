#pragma once
// quarn-server's end of one control connection to quarn-screen-server. Connecting insists on the
// screen server's Hello first; then any number of tasks send commands at once and wait for their own
// responses, while one reader task on the runtime, the pump, takes every frame off the socket:
// responses go to the task waiting for them, events to the supervisor's broadcast. The pump resumes
// the last waiter it finds in a read on its own worker, so an answer costs no wake-up of another
// thread. A client never reconnects: once its pump ends it is dead for good and the supervisor
// replaces it.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "common/async/async.hpp"
#include "common/async/broadcast.hpp"
#include "common/async/channel.hpp"
#include "common/async/interrupt.hpp"
#include "core/expected.hpp"
#include "screen_ctl/frame.hpp"
#include "screen_ctl/token.hpp"

namespace quarn::server::screen {

namespace sc = quarn::screen_ctl;

using EventSender = common::async::BroadcastSender<sc::Event>;
using EventReceiver = common::async::BroadcastReceiver<sc::Event>;

// Every failure of this module and the supervisor: a sentence with its causes after ": ".
using Error = std::string;
template <class T>
using Result = quarn::expected<T, Error>;

inline constexpr std::chrono::milliseconds kRequestTimeout{5000};

class IpcClient {
public:
    struct Options {
        // How long the screen server may take to send its Hello.
        std::chrono::milliseconds hello_timeout{3000};
    };

    // Connects to the socket at `path`, reads the Hello and starts the pump on `executor` (the
    // runtime's, not a strand). Blocks the calling thread: run it on the blocking pool. The peer must
    // run as this user ("screen-server control socket belongs to another user" otherwise).
    static Result<std::shared_ptr<IpcClient>> connect(const std::string& path, EventSender events,
                                                      boost::asio::any_io_executor executor, Options options);
    static Result<std::shared_ptr<IpcClient>> connect(const std::string& path, EventSender events,
                                                      boost::asio::any_io_executor executor) {
        return connect(path, std::move(events), std::move(executor), Options{});
    }

    ~IpcClient();
    IpcClient(const IpcClient&) = delete;
    IpcClient& operator=(const IpcClient&) = delete;

    // The response to `command`, waiting at most `timeout` for it. An "error" result is an answer
    // here; the supervisor turns it into a failure. Safe from many tasks at once.
    Async<Result<sc::ResponsePayload>> request_with_timeout(sc::Cmd command,
                                                            std::chrono::milliseconds timeout);
    Async<Result<sc::ResponsePayload>> request(sc::Cmd command) {
        return request_with_timeout(std::move(command), kRequestTimeout);
    }

    const sc::Hello& hello() const { return hello_; }
    bool dead() const { return shared_->dead.load(std::memory_order_acquire); }

    // A request waiting for its response: the slot the pump fills, and the flag the deadline watch
    // raises when the time is up.
    struct Waiter {
        common::async::Sender<sc::ResponsePayload> slot;
        std::chrono::steady_clock::time_point deadline;
        std::shared_ptr<common::async::Interrupt> expired;
    };

    // What the pump and the deadline watch share with the requesting tasks.
    struct Shared {
        std::mutex mutex;
        std::map<std::uint64_t, Waiter> pending;
        std::atomic<bool> dead{false};
        // The deadline watch: whether it runs, when it looks next (max while it sleeps until woken), the
        // requests made so far (it sleeps once a look finds none new and none waiting), and its bell.
        bool watching = false;
        std::chrono::steady_clock::time_point watch_at = std::chrono::steady_clock::time_point::max();
        std::uint64_t requests = 0;
        common::async::UnboundedSender<std::monostate> watch_bell;
        std::optional<common::async::Receiver<std::monostate>> watch_bell_receiver;
    };

private:
    IpcClient(sc::Hello hello, int write_fd, std::shared_ptr<Shared> shared,
              boost::asio::any_io_executor executor);
    // Writes one request frame whole; the failure's text, empty on success.
    std::string write_request(std::uint64_t id, sc::Cmd command);

    sc::Hello hello_;
    std::mutex writer_mutex_;
    int writer_fd_;  // the handle first opened; the pump reads a duplicate of it
    std::shared_ptr<Shared> shared_;
    boost::asio::any_io_executor executor_;  // the pump's and the deadline watch's
    std::atomic<std::uint64_t> next_id_{1};
    std::string buffer_;  // serialising buffer, under writer_mutex_
};

}  // namespace quarn::server::screen
