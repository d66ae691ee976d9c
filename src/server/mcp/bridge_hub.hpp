#pragma once
// The addon bridge: the daemons that serve MCP addons from outside the server (a connector inside a
// desktop application, say), one per addon id, and the requests that addon scripts send them. A request
// registers its reply slot with the daemon's connection before its frame is queued, so a fast reply is
// never missed; replies are matched by request id within the connection that got the request.
//
// A connection's outgoing queue is bounded (kBridgeQueueFrames frames, kBridgeQueueBytes bytes): a
// daemon that stops reading makes further requests fail at once instead of growing the server's memory.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/expected.hpp"

namespace boost::json {
class value;
}

namespace quarn::server::mcp {

inline constexpr std::size_t kBridgeQueueFrames = 256;
inline constexpr std::size_t kBridgeQueueBytes = std::size_t{16} << 20;
inline constexpr std::size_t kMaxBridgeReplyBytes = std::size_t{16} << 20;

struct ReplySlot;

// One connected daemon: the frames waiting to be written to it and the requests waiting for its
// replies. The socket side owns it from register to unregister and writes what `next_frame` gives.
class BridgeConnection {
public:
    explicit BridgeConnection(std::string addon_id) : addon_id_(std::move(addon_id)) {}
    const std::string& addon_id() const { return addon_id_; }

    // Queues a frame of the connection's own (the welcome, a pong); false when the queue is full or
    // closed.
    bool send(std::string frame);
    // The next frame to write, waiting up to `wait` for one; nothing on time-out or once closed and empty.
    std::optional<std::string> next_frame(std::chrono::milliseconds wait);
    // Called after each queued frame and at close, outside the connection's lock, so an asynchronous
    // writer can be woken.
    void set_wakeup(std::function<void()> wakeup);
    bool closed() const;
    std::size_t queued_frames() const;
    std::size_t pending_requests() const;

private:
    friend class AddonBridgeHub;
    enum class Push { Queued, Full, Closed };
    Push push_locked(std::string& frame);
    void wake();

    const std::string addon_id_;
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::string> queue_;
    std::size_t queued_bytes_ = 0;
    bool closed_ = false;
    std::function<void()> wakeup_;
    std::map<std::string, std::shared_ptr<ReplySlot>> pending_;
};

class AddonBridgeHub {
public:
    using Connections = std::map<std::string, std::shared_ptr<BridgeConnection>>;

    // The connected daemons, locked for as long as the guard lives.
    class Locked {
    public:
        Locked(std::mutex& mutex, Connections& map) : lock_(mutex), map_(map) {}
        Connections& operator*() { return map_; }
        Connections* operator->() { return &map_; }

    private:
        std::unique_lock<std::mutex> lock_;
        Connections& map_;
    };
    Locked connections();

    // A daemon announced `addon_id`: its new connection, or null while another daemon's connection for
    // that id is open (a second daemon never takes an addon over).
    std::shared_ptr<BridgeConnection> register_daemon(std::string addon_id);
    // The daemon's connection ended: its entry goes, its queue closes and every request it still owes fails
    // with "daemon disconnected for addon '{}'".
    void unregister(const std::shared_ptr<BridgeConnection>& connection);

    enum class Reply { Delivered, Unmatched, NotAResponse, InvalidJson, TooLarge };
    // A text frame the daemon sent: a response goes to the request with its id, if that request is still
    // waiting on this connection. Anything else is left to the socket side (NotAResponse).
    Reply deliver_reply(BridgeConnection& connection, std::string_view frame);
    // The same for a frame already parsed.
    Reply deliver_parsed(BridgeConnection& connection, boost::json::value&& reply);

    // Sends `payload` (a JSON object's text) to the addon's daemon and waits for its answer: the
    // result's compact JSON text ("null" when the reply had none), or the failure text. No time-out
    // (nullopt) waits for as long as the connection lives; the time-out text names `timeout_seconds`.
    expected<std::string, std::string> request(const std::string& addon_id, std::string_view payload,
                                               std::optional<std::chrono::milliseconds> timeout,
                                               std::uint64_t timeout_seconds);

    // The number the next request's id carries.
    std::uint64_t next_request_number() const { return counter_.load(); }

private:
    std::mutex mutex_;
    Connections connections_;
    std::atomic<std::uint64_t> counter_{0};
};

// The process-wide hub, made on first use and never dropped.
AddonBridgeHub& global_hub();

// What a daemon's reply (or the disconnect notice, a JSON string) answers: the result's compact JSON text
// when `ok` is the value true, else the failure text.
expected<std::string, std::string> read_bridge_reply(std::string_view reply_json);

// What a script's bridge_request gives back: {"ok":true,"result":...} or {"error":"...","ok":false}.
std::string bridge_answer_text(const expected<std::string, std::string>& outcome);

}  // namespace quarn::server::mcp
