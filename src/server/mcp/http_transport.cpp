/*
 * Answers JSON-RPC messages that arrive by POST on event streams, and lets a client pick an answer
 * up again by GET with the last event id it saw. McpEndpoint::handle checks Host and Origin, then
 * the method decides; a client starts with an initialize request, which creates the McpSession
 * that its later messages name in a header. For a request, post opens a stream in the session,
 * spawns a task that computes the answer, and returns the reading end at once. The sessions of a
 * SessionStore share one AnswerLedger, which bounds the cached answers across them. Locks nest in
 * one order: store, then session, then ledger.
 */
#include "server/mcp/http_transport.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <deque>
#include <mutex>
#include <unordered_map>

#include "common/async/semaphore.hpp"
#include "common/async/task.hpp"
#include "core/records/session_id.hpp"

namespace quarn::server::mcp {

namespace json = boost::json;
using Clock = std::chrono::steady_clock;
using common::async::Receiver;
using common::async::UnboundedSender;

HttpReply HttpReply::text(int status, std::string body) {
    HttpReply reply;
    reply.status = status;
    reply.body = std::move(body);
    return reply;
}

HttpReply HttpReply::json(int status, std::string body) {
    HttpReply reply;
    reply.status = status;
    reply.content_type = "application/json";
    reply.body = std::move(body);
    return reply;
}

// ---- Sessions -----------------------------------------------------------------------------------------

// The events of one answer stream, kept after it is done for resumption within the cache's time.
struct StreamLog {
    // finish_stream puts the answer here as sequence 1; the priming event, sequence 0, is sent
    // without being kept.
    std::vector<std::pair<std::uint64_t, std::string>> events;  // sequence number, event text
    // Zero until the stream is done. Dropping the stream gives exactly this amount back to the
    // session's total and to the ledger's, so it has to match what finish_stream added to both.
    std::size_t bytes = 0;
    bool done = false;
    Clock::time_point done_at;
    // The sending ends of whoever reads this stream: the POST that opened it, and each resume made
    // while the answer is pending. Clearing the list lets go of the senders, which ends the
    // readers' streams.
    std::vector<UnboundedSender<std::string>> followers;
};

// Declared ahead because a ledger entry points back to its session, while the session in turn
// holds the ledger.
class McpSession;

// The finished answers of every session of a store, oldest first, so that the cache is trimmed in
// expiry order without walking it: each answer is looked at once when it leaves. A session removes its
// own answers as well (its own bound); what it removes is forgotten here when it reaches the front.
class AnswerLedger {
public:
    explicit AnswerLedger(const TransportLimits& limits) : limits_(limits) {}

    struct Entry {
        // Weak, so that a cached answer does not keep a removed session alive; when the session is
        // gone there is nothing left to evict.
        std::weak_ptr<McpSession> session;
        std::uint64_t stream = 0;
        Clock::time_point done_at;
    };

    // Under the answering session's lock.
    void add(Entry entry, std::size_t bytes) {
        std::lock_guard lock(mutex_);
        entries_.push_back(std::move(entry));
        bytes_ += bytes;
    }
    // Under the session's lock, for each cached answer it removes.
    void forget(std::size_t bytes) {
        std::lock_guard lock(mutex_);
        // Clamped so that the unsigned total stops at zero instead of wrapping to a huge value,
        // which would make every later answer look over the bound.
        bytes_ -= std::min(bytes, bytes_);
    }
    // The next answer to remove: expired, or beyond the store's bounds. Called without any session's lock.
    std::optional<Entry> next_victim(Clock::time_point now) {
        std::lock_guard lock(mutex_);
        if (entries_.empty()) return std::nullopt;
        // Looking at the front is enough, since entries are appended as answers finish.
        const bool expired = now - entries_.front().done_at > limits_.response_cache_ttl;
        const bool over = bytes_ > limits_.response_cache_total_bytes ||
                          entries_.size() > limits_.response_cache_total_answers;
        if (!expired && !over) return std::nullopt;
        // The entry leaves the queue here but its bytes stay counted. They are taken off through
        // forget, when the session drops the answer or is destroyed, so subtracting them here as
        // well would count them twice.
        Entry entry = std::move(entries_.front());
        entries_.pop_front();
        return entry;
    }

private:
    const TransportLimits limits_;
    std::mutex mutex_;
    std::deque<Entry> entries_;
    std::size_t bytes_ = 0;
};

// One client's session: its handler, its answer streams and the cache of finished ones. It has to
// be owned by a shared_ptr, because finish_stream hands the ledger a weak pointer to it.
class McpSession : public std::enable_shared_from_this<McpSession> {
public:
    McpSession(std::string id, std::shared_ptr<McpHandler> handler, const TransportLimits& limits,
               std::shared_ptr<AnswerLedger> ledger)
        : id(std::move(id)),
          handler(std::move(handler)),
          limits_(limits),
          ledger_(std::move(ledger)),
          slots_(limits.session_channel) {
        created_ = last_used_ = Clock::now();
    }
    // Returns the bytes of the answers still cached. Their ledger entries stay queued, and their
    // weak pointers no longer lock when they reach the front.
    ~McpSession() { ledger_->forget(cached_bytes_); }
    McpSession(const McpSession&) = delete;
    McpSession& operator=(const McpSession&) = delete;

    const std::string id;
    const std::shared_ptr<McpHandler> handler;

    // Bounds how many requests of this session are answered at the same time; the count is the
    // session_channel limit.
    common::async::Semaphore& slots() { return slots_; }

    // A request of the client starts (true) or ends.
    void begin() {
        std::lock_guard lock(mutex_);
        ++in_flight_;
        last_used_ = Clock::now();
    }
    void end() {
        std::lock_guard lock(mutex_);
        --in_flight_;
        // Stamped at the end as well as at the start, so a long request counts as recent use when
        // it finishes, not from when it began.
        last_used_ = Clock::now();
    }
    void mark_initialized() {
        std::lock_guard lock(mutex_);
        initialized_ = true;
    }
    bool idle() const {
        std::lock_guard lock(mutex_);
        // Counts requests being answered. An open standalone stream does not make a session busy,
        // so such a session can still be chosen to make room for a new one.
        return in_flight_ == 0;
    }
    Clock::time_point last_used() const {
        std::lock_guard lock(mutex_);
        return last_used_;
    }
    bool initialize_expired(Clock::time_point now) const {
        std::lock_guard lock(mutex_);
        // The in-flight test spares a session whose initialize request is still being answered,
        // however long that takes.
        return !initialized_ && in_flight_ == 0 && now - created_ > limits_.initialize_timeout;
    }

    // A new answer stream, primed with its first event id and the retry advice.
    std::pair<std::uint64_t, Receiver<std::string>> open_stream() {
        auto channel = common::async::make_unbounded_channel<std::string>();
        std::lock_guard lock(mutex_);
        // Stream 3, for example, is primed with the id "3-0", and its answer later carries "3-1".
        const std::uint64_t stream = next_stream_++;
        // The log is created before the request runs, because finish_stream drops an answer whose
        // stream it cannot find.
        StreamLog& log = streams_[stream];
        std::string priming = "id: " + event_id(stream, 0) +
                              "\nretry: " + std::to_string(limits_.retry.count()) + "\ndata:\n\n";
        (void)channel.first.send(priming);
        // On a session closed in the meantime the sender is dropped on return, so the reader gets
        // the priming event and then the end instead of waiting for an answer that will not be
        // sent to it.
        if (!closed_) log.followers.push_back(std::move(channel.first));
        return {stream, std::move(channel.second)};
    }

    // The answer of a stream's request: sent to whoever follows the stream, cached, and the stream ends.
    // The cache then sheds what is expired or beyond its bounds, here and in the store's other sessions.
    void finish_stream(std::uint64_t stream, const std::string& data) {
        const auto now = Clock::now();
        {
            std::lock_guard lock(mutex_);
            auto found = streams_.find(stream);
            if (found == streams_.end()) return;
            StreamLog& log = found->second;
            // The data must be a single line: in the event stream format a line break would end
            // the data field and cut the answer short.
            std::string event = "id: " + event_id(stream, 1) + "\ndata: " + data + "\n\n";
            for (auto& follower : log.followers)
                (void)follower.send(event);
            // Ends the streams after the answer; what was already sent can still be read from the
            // channel.
            log.followers.clear();
            log.bytes += event.size();
            cached_bytes_ += event.size();
            log.events.emplace_back(1, std::move(event));
            log.done = true;
            log.done_at = now;
            done_order_.push_back(stream);
            // Has to come before the trim, which may drop this very answer and call forget for its
            // bytes. The ledger's lock is taken here inside the session's.
            ledger_->add({weak_from_this(), stream, now}, log.bytes);
            // An answer larger than the whole session bound goes again at once. Its followers have
            // it already; it just cannot be resumed.
            trim_cache_locked(now);
        }
        // Runs after the session's lock is released, because evict locks the owner, and the owner
        // may be this session, whose mutex is not recursive. Each round asks the ledger again,
        // since an eviction lowers its byte total.
        while (auto victim = ledger_->next_victim(now)) {
            if (auto owner = victim->session.lock()) owner->evict(victim->stream);
        }
    }

    // The stream named by a Last-Event-ID from its next event on, or nothing when it is not known.
    std::optional<Receiver<std::string>> resume(const std::string& last_event_id) {
        const auto dash = last_event_id.find('-');
        if (dash == std::string::npos) return std::nullopt;
        std::uint64_t stream = 0;
        std::uint64_t seen = 0;
        try {
            std::size_t used = 0;
            stream = std::stoull(last_event_id.substr(0, dash), &used);
            // The number must fill its whole part: for "3x-1" stoull reads one character while the
            // dash is at 2, so the id is refused. An empty part makes stoull throw and is refused
            // too.
            if (used != dash) return std::nullopt;
            seen = std::stoull(last_event_id.substr(dash + 1), &used);
            if (used != last_event_id.size() - dash - 1) return std::nullopt;
        } catch (const std::exception&) {
            return std::nullopt;
        }
        std::lock_guard lock(mutex_);
        // Trimmed first so that an answer past its time is not handed out merely because no other
        // answer has finished since.
        trim_cache_locked(Clock::now());
        auto found = streams_.find(stream);
        if (found == streams_.end()) return std::nullopt;
        auto channel = common::async::make_unbounded_channel<std::string>();
        for (const auto& [sequence, event] : found->second.events) {
            // With "3-0" the client saw just the priming event and gets the answer, sequence 1.
            // With "3-1" it has everything, and a finished stream then ends without an event.
            if (sequence > seen) (void)channel.first.send(event);
        }
        // A running stream gains a follower beside those it has. Replay and registration happen
        // under one lock, so the answer cannot fall between them. For a finished stream the sender
        // is dropped, which ends the stream after the replay.
        if (!found->second.done && !closed_) found->second.followers.push_back(std::move(channel.first));
        return std::move(channel.second);
    }

    // The standalone stream; nothing when one is open already.
    std::optional<Receiver<std::string>> open_standalone() {
        std::lock_guard lock(mutex_);
        // A sender whose reader has gone reports closed, so a client that lost its connection can
        // open the standalone stream again.
        if (standalone_ && !standalone_->is_closed()) return std::nullopt;
        auto channel = common::async::make_unbounded_channel<std::string>();
        (void)channel.first.send("retry: " + std::to_string(limits_.retry.count()) + "\n\n");
        // Holding the sender is what keeps the stream open; on a closed session it is dropped and
        // the stream ends after the retry advice.
        if (!closed_) standalone_ = std::move(channel.first);
        return std::move(channel.second);
    }

    // Ends every open stream of the session.
    void close() {
        std::lock_guard lock(mutex_);
        // Stays set, so that a request which found the session just before its removal cannot open
        // a stream that nothing would end.
        closed_ = true;
        for (auto& [stream, log] : streams_)
            log.followers.clear();
        standalone_.reset();
    }

private:
    static std::string event_id(std::uint64_t stream, std::uint64_t sequence) {
        return std::to_string(stream) + "-" + std::to_string(sequence);
    }

    // Finished streams leave the cache after its time, and the oldest first beyond its size: they finished
    // in that order, so each answer is looked at once, when it goes.
    void trim_cache_locked(Clock::time_point now) {
        while (!done_order_.empty()) {
            auto found = streams_.find(done_order_.front());
            // A number without a stream belongs to an answer the store evicted earlier; it is just
            // popped.
            if (found != streams_.end()) {
                const bool expired = now - found->second.done_at > limits_.response_cache_ttl;
                // With a bound of 100 bytes and answers of 60 and then 70, the total of 130 drops
                // the first, and 70 is within the bound, so the second stays.
                if (!expired && cached_bytes_ <= limits_.response_cache_bytes) return;
                drop_locked(found);
            }
            done_order_.pop_front();
        }
    }

    // A finished answer the store's bounds no longer keep.
    void evict(std::uint64_t stream) {
        std::lock_guard lock(mutex_);
        auto found = streams_.find(stream);
        // The stream may be gone already, as the session trims on its own and leaves the ledger
        // entry in place. The number also stays in done_order_ until the next trim passes it.
        if (found != streams_.end() && found->second.done) drop_locked(found);
    }

    // Called with mutex_ held, and for finished streams. It keeps both byte totals in step with
    // the map and leaves done_order_ to the caller.
    void drop_locked(std::map<std::uint64_t, StreamLog>::iterator found) {
        cached_bytes_ -= found->second.bytes;
        ledger_->forget(found->second.bytes);
        streams_.erase(found);
    }

    const TransportLimits limits_;
    const std::shared_ptr<AnswerLedger> ledger_;
    common::async::Semaphore slots_;
    // Guards the mutable members below. The ledger's lock may be taken while it is held, but not
    // another session's.
    mutable std::mutex mutex_;
    Clock::time_point created_;
    Clock::time_point last_used_;
    std::size_t in_flight_ = 0;
    bool initialized_ = false;
    bool closed_ = false;
    // Numbers are not reused within a session, so a stale one in done_order_ or in the ledger
    // cannot hit a later stream.
    std::uint64_t next_stream_ = 1;
    std::map<std::uint64_t, StreamLog> streams_;
    std::deque<std::uint64_t> done_order_;  // finished streams, oldest first; evicted ones are skipped
    // The sum of the bytes of the finished streams still in streams_.
    std::size_t cached_bytes_ = 0;
    std::optional<UnboundedSender<std::string>> standalone_;
};

// The sessions by id. Its lock is held while sessions are asked for their state, so a session must
// not call back into the store under its own lock.
class SessionStore {
public:
    explicit SessionStore(TransportLimits limits)
        : limits(limits), ledger_(std::make_shared<AnswerLedger>(limits)) {}

    const TransportLimits limits;

    // A new session; sessions whose initialize never completed go first, then, at the limit, the least
    // recently used idle one. Null when every session is busy.
    std::shared_ptr<McpSession> create(std::shared_ptr<McpHandler> handler) {
        // Declared outside the locked block so that the removed sessions are closed, and possibly
        // destroyed, after the store's lock is released.
        std::vector<std::shared_ptr<McpSession>> ended;
        std::shared_ptr<McpSession> session;
        {
            std::lock_guard lock(mutex_);
            const auto now = Clock::now();
            for (auto it = sessions_.begin(); it != sessions_.end();) {
                if (it->second->initialize_expired(now)) {
                    ended.push_back(std::move(it->second));
                    it = sessions_.erase(it);
                } else {
                    ++it;
                }
            }
            // Expired sessions are already out, so a live one gives way only if the store is still
            // full.
            if (sessions_.size() >= limits.max_sessions) {
                auto victim = sessions_.end();
                for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
                    // A session with a request in flight is passed over, so making room does not
                    // cut off a pending answer.
                    if (!it->second->idle()) continue;
                    if (victim == sessions_.end() || it->second->last_used() < victim->second->last_used())
                        victim = it;
                }
                if (victim == sessions_.end()) return nullptr;
                ended.push_back(std::move(victim->second));
                sessions_.erase(victim);
            }
            std::string id = core::SessionId::new_random().to_string();
            session = std::make_shared<McpSession>(id, std::move(handler), limits, ledger_);
            sessions_.emplace(std::move(id), session);
        }
        for (auto& old : ended)
            old->close();
        return session;
    }

    std::shared_ptr<McpSession> find(const std::string& id) const {
        std::lock_guard lock(mutex_);
        auto found = sessions_.find(id);
        return found == sessions_.end() ? nullptr : found->second;
    }

    bool remove(const std::string& id) {
        std::shared_ptr<McpSession> session;
        {
            std::lock_guard lock(mutex_);
            auto found = sessions_.find(id);
            if (found == sessions_.end()) return false;
            // Moved out before the erase, so the session outlives its map entry and can be closed
            // without the store's lock. Requests still running hold it too; their answers then
            // find no followers.
            session = std::move(found->second);
            sessions_.erase(found);
        }
        session->close();
        return true;
    }

    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return sessions_.size();
    }

private:
    const std::shared_ptr<AnswerLedger> ledger_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, std::shared_ptr<McpSession>> sessions_;
};

std::shared_ptr<SessionStore> local_session_manager(TransportLimits limits) {
    return std::make_shared<SessionStore>(limits);
}

// ---- Guards -------------------------------------------------------------------------------------------

namespace {

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        // Changes just A to Z, whatever the locale; other bytes pass through.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// The host part of a Host header or of an origin's authority: brackets removed, port dropped, lower case.
std::optional<std::string> host_part(std::string_view authority) {
    if (authority.empty()) return std::nullopt;
    if (authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        const std::string_view rest = authority.substr(close + 1);
        if (!rest.empty() && rest.front() != ':') return std::nullopt;
        // "[::1]:8080" gives "::1", the same form as a bare address, so callers compare one
        // spelling.
        return ascii_lower(authority.substr(1, close - 1));
    }
    const auto colon = authority.find(':');
    // Two colons cannot be a host and a port: "::1" is taken whole, while "localhost:80" goes on
    // to be split.
    if (colon != std::string_view::npos && authority.find(':', colon + 1) != std::string_view::npos)
        return ascii_lower(authority);  // a bare IPv6 address
    const std::string_view host = authority.substr(0, colon);
    if (host.empty()) return std::nullopt;
    for (char c : host) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '.' || c == '-' || c == '_';
        // Refuses, among others, "user@localhost", so the part before an at sign is not mistaken
        // for the host.
        if (!ok) return std::nullopt;
    }
    if (colon != std::string_view::npos) {
        const std::string_view port = authority.substr(colon + 1);
        for (char c : port) {
            if (c < '0' || c > '9') return std::nullopt;
        }
    }
    return ascii_lower(host);
}

std::string rpc_error_body(int code, std::string message) {
    // The id is null because these errors arise before a request with a usable id has been
    // decoded.
    return error_text(json::value(nullptr), RpcError{code, std::move(message)});
}

HttpReply stream_reply(Receiver<std::string> events, const TransportLimits& limits) {
    HttpReply reply;
    reply.content_type = "text/event-stream";
    reply.headers.emplace_back("Cache-Control", "no-cache");
    reply.stream = std::make_shared<EventStream>(EventStream{
        std::move(events), std::chrono::duration_cast<std::chrono::milliseconds>(limits.keep_alive)});
    return reply;
}

}  // namespace

std::optional<HttpReply> check_host_and_origin(const HttpRequest& request) {
    const std::string* host = request.header("host");
    if (!host) return HttpReply::text(400, "Bad Request: missing Host header");
    auto name = host_part(*host);
    if (!name) return HttpReply::text(400, "Bad Request: Invalid Host header");
    // The allowed names are loopback ones plus the unspecified IPv4 address, which is accepted as
    // a Host but not as an Origin below.
    if (*name != "localhost" && *name != "127.0.0.1" && *name != "::1" && *name != "0.0.0.0")
        return HttpReply::text(403, "Forbidden: Host header is not allowed");
    if (const std::string* origin = request.header("origin")) {
        std::string_view text = *origin;
        const auto scheme = text.find("://");
        std::optional<std::string> origin_host;
        if (scheme != std::string_view::npos) {
            std::string_view authority = text.substr(scheme + 3);
            authority = authority.substr(0, authority.find('/'));
            origin_host = host_part(authority);
        }
        // An origin without "://", such as "null", leaves origin_host empty and is refused. A
        // request with no Origin header at all passes.
        if (!origin_host ||
            (*origin_host != "localhost" && *origin_host != "127.0.0.1" && *origin_host != "::1"))
            return HttpReply::text(403, "Forbidden: Origin is not allowed");
    }
    return std::nullopt;
}

// Compares the scheme and port of an Origin with the port served here; the host name is left to
// check_host_and_origin. No Origin header means no objection.
std::optional<HttpReply> check_socket_origin(const HttpRequest& request, std::uint16_t own_port) {
    const std::string* origin = request.header("origin");
    if (!origin) return std::nullopt;
    const auto refused = HttpReply::text(403, "Forbidden: Origin is not allowed");
    // Lowered so that the scheme compares equal in any case. The views below point into this
    // string, so it has to outlive them.
    const std::string text = ascii_lower(*origin);
    const auto scheme_end = text.find("://");
    if (scheme_end == std::string::npos) return refused;
    const std::string_view scheme = std::string_view(text).substr(0, scheme_end);
    if (scheme != "http" && scheme != "https") return refused;
    std::string_view authority = std::string_view(text).substr(scheme_end + 3);
    authority = authority.substr(0, authority.find('/'));
    // The port follows the closing bracket of an IPv6 address, else the only colon.
    const auto bracket = authority.rfind(']');
    // For "[::1]:8080" the search starts at the bracket and finds the colon before 8080; from the
    // beginning it would stop inside the address.
    const auto colon = authority.find(':', bracket == std::string_view::npos ? 0 : bracket);
    std::uint32_t port = scheme == "https" ? 443 : 80;
    if (colon != std::string_view::npos) {
        const std::string_view digits = authority.substr(colon + 1);
        // Five digits reach at most 99999, which fits the 32-bit sum; values above 65535 then fail
        // the comparison, as own_port has 16 bits.
        if (digits.empty() || digits.size() > 5) return refused;
        port = 0;
        for (char c : digits) {
            if (c < '0' || c > '9') return refused;
            port = port * 10 + static_cast<std::uint32_t>(c - '0');
        }
    }
    if (port != own_port) return refused;
    return std::nullopt;
}

// ---- The endpoint -------------------------------------------------------------------------------------

McpEndpoint::McpEndpoint(HandlerFactory factory, std::shared_ptr<SessionStore> store)
    : factory_(std::move(factory)), store_(std::move(store)) {}

McpEndpoint::~McpEndpoint() = default;

std::size_t McpEndpoint::session_count() const {
    return store_->size();
}

Async<HttpReply> McpEndpoint::handle(HttpRequest request) {
    // Comes before the method is looked at, so a refused request neither creates nor touches a
    // session.
    if (auto refused = check_host_and_origin(request)) co_return std::move(*refused);
    // post takes the request by reference; that holds because this coroutine owns it and waits for
    // post to finish.
    if (request.method == "POST") co_return co_await post(request);
    if (request.method == "GET") co_return get(request);
    if (request.method == "DELETE") co_return remove(request);
    HttpReply reply = HttpReply::text(405, "Method Not Allowed");
    reply.headers.emplace_back("Allow", "GET, POST, DELETE");
    co_return reply;
}

Async<HttpReply> McpEndpoint::post(HttpRequest& request) {
    boost::system::error_code parse_error;
    json::value body = json::parse(request.body, parse_error);
    if (parse_error)
        co_return HttpReply::json(
            400, rpc_error_body(rpc_code::kParseError, "Parse error: " + parse_error.message()));
    auto message = decode_message(body);
    if (!message)
        co_return HttpReply::json(400, rpc_error_body(message.error().code, message.error().message));

    std::shared_ptr<McpSession> session;
    const std::string* session_header = request.header("mcp-session-id");
    bool created = false;
    // Only an initialize request without a session header creates a session. With the header, even
    // initialize goes to the session it names.
    if (!session_header && message->kind == RpcMessage::Kind::Request && message->method == "initialize") {
        session = store_->create(factory_());
        if (!session) co_return HttpReply::text(503, "Service Unavailable: too many MCP sessions");
        created = true;
    } else if (!session_header) {
        co_return HttpReply::text(400, "Bad Request: Mcp-Session-Id header is required");
    } else {
        session = store_->find(*session_header);
        if (!session) co_return HttpReply::text(404, "Not Found: Session not found");
    }

    // Notifications and responses need no answer: they get an empty 202, open no stream and do not
    // count as use of the session.
    if (message->kind != RpcMessage::Kind::Request) {
        if (message->kind == RpcMessage::Kind::Notification && message->method == "notifications/initialized")
            session->mark_initialized();
        co_return HttpReply::text(202, "");
    }

    // Marks the session busy before the task runs, so it cannot be picked to make room while the
    // request still waits for its turn.
    session->begin();
    // Opened before the task is spawned, so the priming event precedes the answer in the channel.
    auto [stream, events] = session->open_stream();
    const auto executor = co_await boost::asio::this_coro::executor;
    // Runs apart from the reply, so the answer is computed and cached even if the client
    // disconnects, ready to be resumed. The captured pointer keeps the session alive until then.
    auto answer = [session, stream, request = std::move(*message)]() -> Async<void> {
        // Pairs with begin on every way out of the task, an exception included. Declared before
        // the permit, it runs after the permit is released.
        struct End {
            McpSession& session;
            ~End() { session.end(); }
        } end{*session};
        auto permit = co_await session->slots().acquire();
        std::string text = co_await answer_request(*session->handler, request);
        session->finish_stream(stream, text);
    };
    common::async::spawn(executor, std::move(answer));
    HttpReply reply = stream_reply(std::move(events), store_->limits);
    // The client learns its session id here, while the initialize answer may still be pending.
    if (created) reply.headers.emplace_back("Mcp-Session-Id", session->id);
    co_return reply;
}

HttpReply McpEndpoint::get(const HttpRequest& request) {
    const std::string* session_header = request.header("mcp-session-id");
    if (!session_header) return HttpReply::text(400, "Bad Request: Mcp-Session-Id header is required");
    auto session = store_->find(*session_header);
    if (!session) return HttpReply::text(404, "Not Found: Session not found");
    // With a last event id the GET continues an answer stream; without one it asks for the
    // standalone stream.
    if (const std::string* last = request.header("last-event-id")) {
        auto resumed = session->resume(*last);
        if (!resumed) return HttpReply::text(404, "Not Found: the stream cannot be resumed");
        return stream_reply(std::move(*resumed), store_->limits);
    }
    auto standalone = session->open_standalone();
    if (!standalone)
        return HttpReply::text(409, "Conflict: Only one standalone SSE stream is allowed per session");
    return stream_reply(std::move(*standalone), store_->limits);
}

HttpReply McpEndpoint::remove(const HttpRequest& request) {
    const std::string* session_header = request.header("mcp-session-id");
    if (!session_header) return HttpReply::text(400, "Bad Request: Mcp-Session-Id header is required");
    // Removing the session also ends its open streams; a second DELETE with the same id gets the
    // 404.
    if (!store_->remove(*session_header)) return HttpReply::text(404, "Not Found: Session not found");
    return HttpReply::text(200, "");
}

}  // namespace quarn::server::mcp
