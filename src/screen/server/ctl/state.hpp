#pragma once
// What the control threads share: the back-end, the grant table, the two flags that end the process
// and the server, the live connections and the encoder names of running streams.
//
// Every connection owns a bounded outgoing queue drained by a writer thread of its own: a broadcast
// only queues, so a peer that stops reading delays nobody. A peer whose queue would pass its bound is
// dropped.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "screen/common/token.hpp"
#include "screen/server/ctl/backend.hpp"
#include "screen_ctl/frame.hpp"

namespace quarn::screen::server::ctl {

inline constexpr std::size_t kOutgoingBound = 1048576;

class Connection {
public:
    Connection(int fd, std::size_t bound = kOutgoingBound) : fd_(fd), bound_(bound) {}
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    int fd() const { return fd_; }
    // Queues one encoded frame. False when the connection is closed or the frame would pass the bound
    // (an empty queue takes any frame).
    bool enqueue(std::string bytes);
    // Ends both directions: the reader sees the end, the writer stops, queued frames are dropped.
    void close();
    bool closed() const;
    std::size_t queued_bytes() const;
    // The writer thread's body: writes queued frames in order until closed or a write fails.
    void write_loop();

private:
    const int fd_;
    const std::size_t bound_;
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::string> queue_;
    std::size_t queued_ = 0;
    bool closed_ = false;
};

struct CtlState {
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    std::shared_ptr<CtlBackend> backend;
    std::shared_ptr<common::token::TokenAuthorizer> authorizer;
    std::atomic<bool> shutdown_requested{false};
    std::atomic<bool> stopping{false};
    std::mutex connections_mutex;
    std::vector<std::shared_ptr<Connection>> connections;
    // Reader and writer threads still running; `stop_connections` waits for them to end.
    std::mutex threads_mutex;
    std::condition_variable threads_done;
    int live_threads = 0;
    std::uint64_t session_id = 0;
    std::mutex encoder_names_mutex;
    std::map<std::uint16_t, std::string> encoder_names;
    std::uint32_t base_fps = 60;
};

// The length-prefixed bytes of one frame; "frame too large to send" past the cap.
quarn::expected<std::string, std::string> encode_framed(const screen_ctl::Frame& frame);

// Queues the frame on every connection; closed ones and those over their bound leave the list.
void broadcast(CtlState& state, const screen_ctl::Frame& frame);
// Takes `connection` out of the list and closes it.
void drop_connection(CtlState& state, const std::shared_ptr<Connection>& connection);

// Registers an accepted socket and starts its reader and writer threads (the socket is owned from
// here on). Its hello is queued first. False when the hello or a thread cannot start; the connection is
// then closed.
bool register_and_serve(const std::shared_ptr<CtlState>& state, int fd);

// Closes every listed connection and waits up to `limit` for all reader and writer threads to end, so
// that none outlives its owner. False when some were still running at the limit.
bool stop_connections(CtlState& state, std::chrono::milliseconds limit);

}  // namespace quarn::screen::server::ctl
