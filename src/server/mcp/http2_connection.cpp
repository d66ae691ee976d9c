#include "server/mcp/http2_connection.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <boost/asio/this_coro.hpp>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "common/async/channel.hpp"
#include "common/async/interrupt.hpp"
#include "common/async/select.hpp"
#include "common/async/task.hpp"
#include "common/async/timer.hpp"
#include "server/mcp/auth.hpp"
#include "server/mcp/body_budget.hpp"

namespace quarn::server::mcp {

namespace {

constexpr std::size_t kHeaderLimit = 65536;
constexpr std::size_t kBodyLimit = 8u << 20;
// Event bytes a stream may hold while its peer does not read them; past it the stream is reset.
constexpr std::size_t kPendingLimit = 8u << 20;
constexpr std::uint32_t kMaxStreams = 100;
constexpr std::size_t kWriteBatch = 64u << 10;

struct Stream {
    std::int32_t id = 0;
    HttpRequest request;
    std::optional<std::string> authorization;
    std::size_t header_bytes = 0;
    bool has_authority = false;
    bool checked = false;  // the head check has run
    bool dispatched = false;
    int refused = 0;  // the status of an early refusal (401, 413, 431, 503), answered without the handler
    common::async::Clock::time_point opened = common::async::Clock::now();
    BodyHold body_hold;  // the body's bytes, within the connection's and the process's budgets
    // The answer's body: bytes not yet taken by the library, and whether more will follow.
    std::string out;
    std::size_t taken = 0;
    bool out_done = false;
    bool closed = false;
    common::async::Interrupt closing;  // ends the event stream's wait once the stream has closed
};

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool hop_by_hop(std::string_view name) {
    return name == "connection" || name == "keep-alive" || name == "transfer-encoding" || name == "upgrade" ||
           name == "proxy-connection";
}

nghttp2_nv header(const std::string& name, const std::string& value) {
    return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                      value.size(), NGHTTP2_NV_FLAG_NONE};
}

class Session : public std::enable_shared_from_this<Session> {
public:
    Session(common::PeerAddress peer, RequestHandler handler, HeadCheck check,
            common::async::Clock::duration idle)
        : peer_(std::move(peer)), handler_(std::move(handler)), check_(std::move(check)), idle_(idle) {
        auto [tx, rx] = common::async::make_channel<char>(1);
        wake_tx_.emplace(std::move(tx));
        wake_rx_.emplace(std::move(rx));
    }

    ~Session() {
        if (h2_) nghttp2_session_del(h2_);
    }

    Async<std::optional<std::string>> run(Http2Io& io, std::string_view received,
                                          std::optional<Http2Upgrade> upgrade) {
        if (auto failed = start(upgrade)) co_return failed;
        executor_ = co_await boost::asio::this_coro::executor;
        if (upgrade) dispatch(stream_of(1));
        if (!received.empty()) feed(received.data(), received.size());
        auto reader = common::async::spawn(executor_, read_loop(io));
        auto watchdog = common::async::spawn(executor_, watch_idle());

        std::string batch;
        while (!failed_) {
            batch.clear();
            while (batch.size() < kWriteBatch) {
                const std::uint8_t* data = nullptr;
                const auto n = nghttp2_session_mem_send(h2_, &data);
                if (n < 0) {
                    fail(nghttp2_strerror(static_cast<int>(n)));
                    break;
                }
                if (n == 0) break;
                batch.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
            }
            if (!batch.empty()) {
                auto written = co_await io.write(batch);
                if (!written) fail(written.error());
                continue;
            }
            // Nothing to send now: done once the peer is gone or the session has wound down.
            if (reader_ended_ || (!nghttp2_session_want_read(h2_) && !nghttp2_session_want_write(h2_))) break;
            (void)co_await wake_rx_->receive();
        }

        // From here on the library is left alone: the event streams end and their tasks see `done_`.
        done_ = true;
        io.cancel();
        watchdog.abort();
        (void)co_await reader.join();
        for (auto& [id, stream] : streams_)
            stream->closing.trigger();
        streams_.clear();
        if (failed_) co_return error_;
        if (!protocol_error_.empty()) co_return protocol_error_;
        co_return std::nullopt;
    }

private:
    std::optional<std::string> start(const std::optional<Http2Upgrade>& upgrade) {
        nghttp2_session_callbacks* callbacks = nullptr;
        if (nghttp2_session_callbacks_new(&callbacks) != 0) return std::string("out of memory");
        nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &Session::on_begin_headers);
        nghttp2_session_callbacks_set_on_header_callback(callbacks, &Session::on_header);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &Session::on_data);
        nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &Session::on_frame);
        nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, &Session::on_frame_sent);
        nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &Session::on_close);
        nghttp2_option* options = nullptr;
        if (nghttp2_option_new(&options) != 0) {
            nghttp2_session_callbacks_del(callbacks);
            return std::string("out of memory");
        }
        // A value with a space around it reaches the bearer check as sent, as over HTTP/1.1.
        nghttp2_option_set_no_rfc9113_leading_and_trailing_ws_validation(options, 1);
        const int rv = nghttp2_session_server_new2(&h2_, callbacks, this, options);
        nghttp2_option_del(options);
        nghttp2_session_callbacks_del(callbacks);
        if (rv != 0) return std::string(nghttp2_strerror(rv));

        const std::array<nghttp2_settings_entry, 2> settings{{
            {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxStreams},
            {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(kHeaderLimit)},
        }};
        if (upgrade) {
            const bool head = upgrade->request.method == "HEAD";
            const int up =
                nghttp2_session_upgrade2(h2_, reinterpret_cast<const std::uint8_t*>(upgrade->settings.data()),
                                         upgrade->settings.size(), head ? 1 : 0, nullptr);
            if (up != 0) return std::string(nghttp2_strerror(up));
            auto stream = std::make_shared<Stream>();
            stream->id = 1;
            stream->request = upgrade->request;
            stream->authorization = upgrade->authorization;
            stream->checked = true;  // its head was checked as an HTTP/1.1 request
            streams_[1] = std::move(stream);
        }
        const int submitted =
            nghttp2_submit_settings(h2_, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
        if (submitted != 0) return std::string(nghttp2_strerror(submitted));
        return std::nullopt;
    }

    Async<void> read_loop(Http2Io& io) {
        auto self = shared_from_this();
        std::vector<char> buffer(16384);
        while (!done_ && !failed_) {
            auto n = co_await io.read(buffer);
            if (done_) break;
            if (!n) {
                fail(n.error());
                break;
            }
            if (*n == 0) break;
            feed(buffer.data(), *n);
        }
        reader_ended_ = true;
        wake();
    }

    // Resets requests whose body has not ended within the deadline, and ends the connection with GOAWAY
    // once no stream has been open, and nothing has arrived, for `idle_`.
    Async<void> watch_idle() {
        auto self = shared_from_this();
        const auto tick = std::min<common::async::Clock::duration>(idle_ / 4, std::chrono::seconds(1));
        while (!done_) {
            co_await common::async::sleep_for(tick);
            if (done_) co_return;
            const auto now = common::async::Clock::now();
            for (auto& [id, stream] : streams_) {
                if (stream->dispatched || now - stream->opened < kHttp2RequestDeadline) continue;
                stream->dispatched = true;
                stream->request.body = std::string();
                stream->body_hold.release();
                nghttp2_submit_rst_stream(h2_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
                wake();
            }
            if (!streams_.empty() || now - last_activity_ < idle_) continue;
            nghttp2_session_terminate_session(h2_, NGHTTP2_NO_ERROR);
            wake();
            co_return;
        }
    }

    void feed(const char* data, std::size_t size) {
        last_activity_ = common::async::Clock::now();
        const auto rv = nghttp2_session_mem_recv(h2_, reinterpret_cast<const std::uint8_t*>(data), size);
        if (rv < 0) {
            // The library has queued its GOAWAY where the protocol asks for one; it goes out first.
            protocol_error_ = nghttp2_strerror(static_cast<int>(rv));
            reader_ended_ = true;
            nghttp2_session_terminate_session(h2_, NGHTTP2_PROTOCOL_ERROR);
        }
        wake();
    }

    void fail(std::string error) {
        if (failed_) return;
        failed_ = true;
        error_ = std::move(error);
        wake();
    }

    void wake() {
        if (wake_tx_) (void)wake_tx_->try_send(0);
    }

    std::shared_ptr<Stream> stream_of(std::int32_t id) const {
        auto found = streams_.find(id);
        return found == streams_.end() ? nullptr : found->second;
    }

    // ---- requests ----

    static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
        auto& self = *static_cast<Session*>(user);
        if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
        auto stream = std::make_shared<Stream>();
        stream->id = frame->hd.stream_id;
        stream->request.peer = self.peer_;
        stream->body_hold = BodyHold(&self.body_budget_);
        self.streams_[stream->id] = std::move(stream);
        return 0;
    }

    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name_data,
                         std::size_t name_size, const std::uint8_t* value_data, std::size_t value_size,
                         std::uint8_t, void* user) {
        auto& self = *static_cast<Session*>(user);
        auto stream = self.stream_of(frame->hd.stream_id);
        if (!stream || stream->dispatched || stream->refused) return 0;
        stream->header_bytes += name_size + value_size + 32;
        if (stream->header_bytes > kHeaderLimit) {
            stream->refused = 431;
            return 0;
        }
        const std::string_view name(reinterpret_cast<const char*>(name_data), name_size);
        std::string value(reinterpret_cast<const char*>(value_data), value_size);
        HttpRequest& request = stream->request;
        if (name == ":method") {
            request.method = std::move(value);
        } else if (name == ":path") {
            request.target = std::move(value);
            request.path = request.target.substr(0, request.target.find('?'));
        } else if (name == ":authority") {
            stream->has_authority = true;
            request.headers["host"] = std::move(value);
        } else if (name.starts_with(':')) {
            return 0;
        } else if (name == "host") {
            if (!stream->has_authority) request.headers["host"] = std::move(value);
        } else {
            if (name == "authorization") stream->authorization = value;
            request.headers[std::string(name)] = std::move(value);
        }
        return 0;
    }

    static int on_data(nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                       std::size_t size, void* user) {
        auto& self = *static_cast<Session*>(user);
        auto stream = self.stream_of(stream_id);
        if (!stream || stream->dispatched || stream->refused) return 0;
        if (stream->request.body.size() + size > kBodyLimit) {
            stream->refused = 413;
            self.refuse(*stream);
            return 0;
        }
        if (!stream->body_hold.add(size)) {
            stream->refused = 503;
            self.refuse(*stream);
            return 0;
        }
        stream->request.body.append(reinterpret_cast<const char*>(data), size);
        return 0;
    }

    static int on_frame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
        auto& self = *static_cast<Session*>(user);
        if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
        auto stream = self.stream_of(frame->hd.stream_id);
        if (!stream || stream->dispatched) return 0;
        if (stream->refused) {
            // A head past the limit is refused as soon as it is whole; a body as soon as it grows past it.
            if (frame->hd.type == NGHTTP2_HEADERS && (frame->hd.flags & NGHTTP2_FLAG_END_HEADERS))
                self.refuse(*stream);
            return 0;
        }
        // The bearer is checked on the head: a request without it is answered before its body is taken.
        if (frame->hd.type == NGHTTP2_HEADERS && !stream->checked) {
            stream->checked = true;
            if (const int status = self.check_ ? self.check_(stream->authorization) : 0; status != 0) {
                stream->refused = status;
                self.refuse(*stream);
                return 0;
            }
        }
        if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) self.dispatch(stream);
        return 0;
    }

    static int on_frame_sent(nghttp2_session* h2, const nghttp2_frame* frame, void* user) {
        auto& self = *static_cast<Session*>(user);
        if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
            !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM))
            return 0;
        // A refusal sent before the request's end asks the peer to stop sending it.
        auto stream = self.stream_of(frame->hd.stream_id);
        if (stream && stream->refused && !nghttp2_session_get_stream_remote_close(h2, stream->id))
            nghttp2_submit_rst_stream(h2, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_NO_ERROR);
        return 0;
    }

    static int on_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user) {
        auto& self = *static_cast<Session*>(user);
        auto found = self.streams_.find(stream_id);
        if (found == self.streams_.end()) return 0;
        found->second->closed = true;
        found->second->closing.trigger();
        self.streams_.erase(found);
        self.last_activity_ = common::async::Clock::now();
        return 0;
    }

    void refuse(Stream& stream) {
        stream.dispatched = true;
        stream.request.body = std::string();
        stream.body_hold.release();
        switch (stream.refused) {
            case 401:
                submit(stream, HttpReply::text(401, std::string(kBearerRefusal)));
                break;
            case 413:
                submit(stream, HttpReply::text(413, "Payload Too Large"));
                break;
            case 431:
                submit(stream, HttpReply::text(431, "Request Header Fields Too Large"));
                break;
            default:
                submit(stream, HttpReply::text(503, "Service Unavailable: the server is busy"));
                break;
        }
    }

    void dispatch(const std::shared_ptr<Stream>& stream) {
        if (!stream) return;
        stream->dispatched = true;
        common::async::spawn(executor_, respond(shared_from_this(), stream));
    }

    // ---- answers ----

    static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* into, std::size_t room,
                             std::uint32_t* flags, nghttp2_data_source* source, void*) {
        auto& stream = *static_cast<Stream*>(source->ptr);
        const std::size_t n = std::min(room, stream.out.size() - stream.taken);
        std::memcpy(into, stream.out.data() + stream.taken, n);
        stream.taken += n;
        if (stream.taken == stream.out.size()) {
            stream.out.clear();
            stream.taken = 0;
            if (stream.out_done) {
                *flags |= NGHTTP2_DATA_FLAG_EOF;
            } else if (n == 0) {
                return NGHTTP2_ERR_DEFERRED;
            }
        }
        return static_cast<ssize_t>(n);
    }

    void submit(Stream& stream, const HttpReply& reply) {
        std::vector<std::pair<std::string, std::string>> fields;
        fields.emplace_back(":status", std::to_string(reply.status));
        fields.emplace_back("content-type", reply.content_type);
        if (!reply.stream) fields.emplace_back("content-length", std::to_string(reply.body.size()));
        for (const auto& [name, value] : reply.headers) {
            std::string lowered = lower(name);
            if (!hop_by_hop(lowered)) fields.emplace_back(std::move(lowered), value);
        }
        std::vector<nghttp2_nv> nva;
        nva.reserve(fields.size());
        for (const auto& [name, value] : fields)
            nva.push_back(header(name, value));

        stream.out = reply.body;
        stream.taken = 0;
        stream.out_done = !reply.stream;
        nghttp2_data_provider body{};
        body.source.ptr = &stream;
        body.read_callback = &Session::read_body;
        const int rv = nghttp2_submit_response(h2_, stream.id, nva.data(), nva.size(), &body);
        if (rv != 0) nghttp2_submit_rst_stream(h2_, NGHTTP2_FLAG_NONE, stream.id, NGHTTP2_INTERNAL_ERROR);
        wake();
    }

    // Runs the handler, sends its answer, and keeps an event stream flowing until it ends or the peer
    // closes the stream.
    static Async<void> respond(std::shared_ptr<Session> self, std::shared_ptr<Stream> stream) {
        std::optional<std::string> authorization = std::move(stream->authorization);
        HttpReply reply;
        {
            // The body counts against the budgets until the handler is done with it.
            BodyHold body = std::move(stream->body_hold);
            reply = co_await self->handler_(std::move(stream->request), std::move(authorization));
        }
        if (self->done_ || stream->closed) co_return;
        self->submit(*stream, reply);
        if (!reply.stream) co_return;

        EventStream& events = *reply.stream;
        for (;;) {
            auto next = co_await common::async::select_biased(events.events.receive(stream->closing),
                                                              common::async::sleep_for(events.keep_alive));
            if (self->done_ || stream->closed) co_return;
            bool ended = false;
            if (next.index() == 0) {
                auto& received = std::get<0>(next);
                if (!received) co_return;  // the stream closed
                if (!*received) {
                    ended = true;
                } else {
                    stream->out += **received;
                    for (;;) {
                        auto more = events.events.try_receive();
                        if (more) {
                            stream->out += *more;
                        } else {
                            ended = more.error() == common::async::TryReceiveError::Closed;
                            break;
                        }
                    }
                }
            } else {
                stream->out += ":keep-alive\n\n";
            }
            if (stream->out.size() - stream->taken > kPendingLimit) {
                nghttp2_submit_rst_stream(self->h2_, NGHTTP2_FLAG_NONE, stream->id,
                                          NGHTTP2_ENHANCE_YOUR_CALM);
                self->wake();
                co_return;
            }
            stream->out_done = ended;
            nghttp2_session_resume_data(self->h2_, stream->id);
            self->wake();
            if (ended) co_return;
        }
    }

    common::PeerAddress peer_;
    RequestHandler handler_;
    HeadCheck check_;
    common::async::Clock::duration idle_;
    BodyBudget body_budget_{kConnectionBodyBudget};  // before `streams_`, whose holds give back to it
    common::async::Clock::time_point last_activity_ = common::async::Clock::now();
    nghttp2_session* h2_ = nullptr;
    boost::asio::any_io_executor executor_;
    std::map<std::int32_t, std::shared_ptr<Stream>> streams_;
    std::optional<common::async::Sender<char>> wake_tx_;
    std::optional<common::async::Receiver<char>> wake_rx_;
    bool reader_ended_ = false;
    bool failed_ = false;
    bool done_ = false;
    std::string error_;
    std::string protocol_error_;
};

int base64url_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
}

}  // namespace

std::optional<std::string> decode_http2_settings(std::string_view text) {
    while (!text.empty() && text.back() == '=')
        text.remove_suffix(1);
    if (text.size() % 4 == 1) return std::nullopt;
    std::string out;
    std::uint32_t bits = 0;
    int count = 0;
    for (const char c : text) {
        const int value = base64url_value(c);
        if (value < 0) return std::nullopt;
        bits = (bits << 6) | static_cast<std::uint32_t>(value);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out += static_cast<char>((bits >> count) & 0xFF);
        }
    }
    // A SETTINGS payload is a whole number of six-byte entries.
    if (out.size() % 6 != 0) return std::nullopt;
    return out;
}

Async<std::optional<std::string>> serve_http2(Http2Io& io, std::string_view received,
                                              common::PeerAddress peer, RequestHandler handler,
                                              std::chrono::steady_clock::duration idle,
                                              std::optional<Http2Upgrade> upgrade, HeadCheck check) {
    auto session = std::make_shared<Session>(std::move(peer), std::move(handler), std::move(check), idle);
    co_return co_await session->run(io, received, std::move(upgrade));
}

}  // namespace quarn::server::mcp
