#pragma once
// Connection: one client connection of quarn-server, from the WebSocket upgrade to its clean-up. The
// handshake decides its kind; a primary, terminal, debug or relay-primary connection then runs a writer
// task (the only code that writes to the socket) and a reader loop that hands each received message to
// handle_message, which routes it to the feature handler that owns it. Feature handlers answer through
// send_message and send_error and check ensure_session_access.
//
// Feature code never sees the socket: it holds the Connection by reference while it handles a message,
// and messages it queues go out through the writer in order.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/async/channel.hpp"
#include "common/async/task.hpp"
#include "common/async/watch.hpp"
#include "core/expected.hpp"
#include "core/protocol/chunk.hpp"
#include "core/protocol/message.hpp"
#include "core/records/connection.hpp"
#include "core/records/error_code.hpp"
#include "server/connection/services.hpp"
#include "server/runtime/tcp.hpp"

namespace quarn::server::connection {

using common::ws::WsFrame;
struct ActivityWatch;

const char* connection_kind_name(core::ConnectionKind kind);

// The dispatcher's route of each message kind (a column of the kind list); every kind has exactly one.
using Route = core::protocol::MessageRoute;
using core::protocol::route_of;
// Whether a connection of this kind may send the message.
bool admitted_on(core::ConnectionKind kind, const core::protocol::Message& message);

// A screen stream that a connection started. A local grant holds the screen server's token; a relayed
// one (all three optional fields set) the shared server's token text, the server that issued it and
// the relay's UDP pairing, with `token` parsed from that text (zero when it does not parse).
struct ScreenStreamGrant {
    std::array<std::uint8_t, 16> token{};
    std::optional<std::string> pairing;
    std::optional<std::string> shared_server;
    std::optional<std::string> remote_token;
    bool relayed() const { return pairing && shared_server && remote_token; }
};

class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(runtime::PeerAddress peer, ConnectionServices services);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // ---- lifecycle ----
    // The whole life of the connection on an accepted TLS stream: upgrade, handshake, the branch by
    // kind, and clean-up. An error carries its context ("Handshake failed for {addr}: ...").
    Async<Status> handle(runtime::TlsStream stream);
    // The same after the upgrade.
    Async<Status> serve(std::shared_ptr<WebSocket> socket);

    // ---- replies and session access ----
    // Queues a message for the client; "Failed to send message" when the writer is gone.
    Async<Status> send_message(core::protocol::Message message);
    // Queues Error{code, text}; a closed connection is ignored.
    Async<void> send_error(core::ErrorCode code, std::string_view text);
    // Whether this connection may act on the session. A terminal connection attaches it on first use.
    Async<expected<bool, ConnectionError>> ensure_session_access(core::SessionId session);
    // The token compared with the connection's own as optional values (both absent is equal).
    bool has_valid_auth_token(const std::optional<std::string>& token) const;

    // ---- dispatch ----
    // One received message: the connection's restrictions, then the feature handler that owns it.
    Async<Status> handle_message(core::protocol::Message message);

    // ---- state read and kept by feature handlers ----
    const runtime::PeerAddress& peer_addr() const { return peer_; }
    const std::string& peer_text() const { return peer_text_; }
    core::ConnectionKind kind() const { return kind_; }
    bool relayed_request() const { return relayed_request_; }
    bool supports_binary_output() const { return supports_binary_output_; }
    const std::optional<std::string>& auth_token() const { return auth_token_; }
    const std::optional<core::SessionId>& authorized_session() const { return authorized_session_; }
    // A copy of the connection's own sender; an empty one after the connection ended.
    Outbound outbound() const;
    const ConnectionServices& services() const { return services_; }
    // A child connection's view of whether the primary that admitted it still lives.
    std::optional<common::async::WatchReceiver<bool>> primary_alive() const { return primary_alive_; }

    // The tables themselves, for the session handlers, which run on the connection's task.
    std::set<core::SessionId>& attached_sessions_table() { return attached_sessions_; }
    std::set<core::SessionId>& watched_sessions_table() { return watched_sessions_; }
    void attach_session(core::SessionId session);
    bool detach_session(core::SessionId session);
    bool is_attached(core::SessionId session) const;
    std::vector<core::SessionId> attached_sessions() const;
    void add_watched_session(core::SessionId session);
    bool remove_watched_session(core::SessionId session);
    std::optional<std::string> shared_server_id() const;
    // The screen streams this client started, by source specification: starting a source again
    // replaces its grant.
    void put_screen_grant(std::string source, ScreenStreamGrant grant);
    std::optional<ScreenStreamGrant> take_screen_grant(const std::string& source);
    // The screen statistics forwarder: the first task given is kept for the connection's life, later
    // ones are aborted. True when this one was kept.
    bool set_background_task(common::async::TaskHandle<void> task);
    bool has_background_task() const;

    // A connection for one request of a persistent request connection: kind Request, the same peer,
    // token, authorised session and services, nothing attached, replies on `replies`.
    std::shared_ptr<Connection> make_request_child(Outbound replies) const;

    // ---- test access ----
    // Sets what the handshake decides, for a connection driven without one.
    void set_admitted(core::ConnectionKind kind, std::optional<std::string> auth_token,
                      bool supports_binary_output = false);
    void set_authorized_session(std::optional<core::SessionId> session) { authorized_session_ = session; }
    // Takes the receiving end of the outgoing queue (the writer does this in a running connection).
    std::optional<common::async::Receiver<core::protocol::Message>> take_outbound_receiver();
    // Releases what the connection holds elsewhere in the server. Never fails.
    Async<void> cleanup_connection();

private:
    // What the handshake decided; the connection's members are set from it once.
    struct HandshakeOutcome {
        bool tunnelled = false;  // served as a relay tunnel that has ended
        std::shared_ptr<SharedCrypto> crypto;
        core::ConnectionKind kind = core::ConnectionKind::Primary;
        bool relayed_request = false;
        bool supports_binary_output = false;
        std::optional<std::string> auth_token;
        bool issued_primary_token = false;
        std::optional<core::SessionId> authorized_session;
        std::optional<common::async::WatchReceiver<bool>> primary_alive;
    };

    Async<expected<HandshakeOutcome, ConnectionError>> perform_handshake(WebSocket& socket);
    Async<Status> run_after_handshake(std::shared_ptr<WebSocket> socket,
                                      std::shared_ptr<SharedCrypto> crypto);
    Async<Status> send_initial_snapshots();
    Async<Status> reader_loop(WebSocket& socket, bool child);
    Async<Status> read_messages(WebSocket& socket, bool child, ActivityWatch& watch);
    // What the loop does next after one received item.
    enum class FrameOutcome { Continue, End };
    Async<expected<FrameOutcome, ConnectionError>> decode_incoming_frame(WsFrame frame, bool child);

    // Dispatcher's own handlers.
    Async<Status> handle_ping();
    Async<Status> handle_relay_admin_message(core::protocol::Message message);
    Async<Status> handle_port_forward_message(core::protocol::Message message);
    Async<Status> handle_ai_conversation_message(core::protocol::Message message);
    Async<Status> handle_translation_message(core::protocol::Message message);
    Async<Status> route_to(const FeatureHandler& handler, core::protocol::Message message);

    runtime::PeerAddress peer_;
    std::string peer_text_;
    ConnectionServices services_;
    std::shared_ptr<runtime::Admission> admission_;  // its place while the peer logs in
    // Closes the socket when the client stops reading and the outgoing queue overflows.
    struct OutboundOverflow;
    std::shared_ptr<OutboundOverflow> overflow_;
    mutable std::mutex outbound_mutex_;
    std::optional<Outbound> outbound_;
    std::optional<common::async::Receiver<core::protocol::Message>> outbound_rx_;

    std::optional<std::string> auth_token_;
    core::ConnectionKind kind_ = core::ConnectionKind::Primary;
    bool relayed_request_ = false;
    bool supports_binary_output_ = false;
    std::optional<core::SessionId> authorized_session_;
    std::optional<common::async::WatchReceiver<bool>> primary_alive_;
    bool issued_primary_token_ = false;
    bool registered_client_ = false;
    bool registered_with_sessions_ = false;  // receives the session lists through the sessions feature

    std::shared_ptr<SharedCrypto> crypto_;
    core::protocol::TransportBinaryFrameDecoder decoder_;

    mutable std::mutex tables_mutex_;
    std::set<core::SessionId> attached_sessions_;
    std::set<core::SessionId> watched_sessions_;
    std::optional<std::string> shared_server_id_;
    // Shared with the connection's request children, whose screen requests record and stop streams here.
    struct ScreenGrants {
        std::mutex mutex;
        std::map<std::string, ScreenStreamGrant> table;
    };
    std::shared_ptr<ScreenGrants> screen_grants_ = std::make_shared<ScreenGrants>();
    common::async::TaskHandle<void> background_task_;
};

}  // namespace quarn::server::connection
