// One screen stream's thread: the media connection, the decode and events threads, registration in the
// shared stream map, and the pump that moves decoded pictures into the stream's slots.

#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <pthread.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <cstring>
#include <thread>

#include "app/app_state/messages.hpp"
#include "app/app_state/state/screen_stream/cursor_shapes.hpp"
#include "app/app_state/state/screen_stream/input_sender.hpp"
#include "app/app_state/state/screen_stream/screen_stream.hpp"
#include "app/i18n/i18n.hpp"
#include "screen/client/annexb.hpp"
#include "screen/client/convert.hpp"
#include "screen/client/error.hpp"
#include "screen/client/vui.hpp"
#include "screen/transport/client/connect.hpp"
#include "screen/transport/server/sockets.hpp"
#include "transport/limits.hpp"

namespace quarn::app::app_state::screen {
namespace {

using namespace std::chrono_literals;
namespace cl = quarn::screen::common::client;
namespace scm = quarn::screen::common;
namespace um = ui_message;

std::uint64_t rotl(std::uint64_t x, int b) {
    return (x << b) | (x >> (64 - b));
}

void sip_round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
}

std::uint64_t key_half(const char* prefix, const std::string& source) {
    std::vector<std::uint8_t> bytes(prefix, prefix + std::strlen(prefix));
    bytes.push_back(0xFF);
    bytes.insert(bytes.end(), source.begin(), source.end());
    bytes.push_back(0xFF);
    return siphash13(0, 0, bytes.data(), bytes.size());
}

std::atomic<std::uint64_t> g_pump_ids{1};

// Thread names are cut to the 15 bytes the system keeps.
void name_thread(const char* name) {
    char cut[16] = {};
    std::strncpy(cut, name, 15);
    ::pthread_setname_np(::pthread_self(), cut);
}
std::atomic<std::uint64_t> g_converted{0};

std::uint64_t wall_us() {
    return cl::system_time_us();
}

// Fails with the transport's error text.
std::string transport_text(const scm::Error& e) {
    return quarn::screen::client::Error::transport(e).message();
}

quarn::expected<cl::Endpoint, std::string> resolve(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (rc != 0) return quarn::unexpected(std::string(::gai_strerror(rc)));
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, ::freeaddrinfo);
    for (addrinfo* a = found; a; a = a->ai_next) {
        if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
        sockaddr_storage storage{};
        std::memcpy(&storage, a->ai_addr, std::min<std::size_t>(a->ai_addrlen, sizeof storage));
        cl::Endpoint e = scm::server::from_sockaddr(storage);
        e.port = port;
        return e;
    }
    return quarn::unexpected(fmt::format("could not resolve {}:{}", host, port));
}

void post_changed(const StreamThreadArgs& a) {
    if (a.post) a.post(AppMessage::Ui{um::ScreenStreamClosed{a.source}});
}

// Removes the source's entry from `map` when it still carries `stop`.
template <class T, class Get>
void remove_if_mine(Locked<T>& map, const std::string& source, const StopFlag& stop, Get get) {
    std::lock_guard lock(map.mutex);
    auto it = map.map.find(source);
    if (it != map.map.end() && get(it->second) == stop) map.map.erase(it);
}

}  // namespace

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, const std::uint8_t* data, std::size_t size) {
    std::uint64_t v0 = 0x736f6d6570736575ULL ^ k0, v1 = 0x646f72616e646f6dULL ^ k1;
    std::uint64_t v2 = 0x6c7967656e657261ULL ^ k0, v3 = 0x7465646279746573ULL ^ k1;
    const std::size_t whole = size - size % 8;
    for (std::size_t i = 0; i < whole; i += 8) {
        std::uint64_t m = 0;
        for (int b = 0; b < 8; ++b)
            m |= std::uint64_t{data[i + b]} << (8 * b);
        v3 ^= m;
        sip_round(v0, v1, v2, v3);
        v0 ^= m;
    }
    std::uint64_t last = std::uint64_t{size & 0xFF} << 56;
    for (std::size_t b = 0; b < size % 8; ++b)
        last |= std::uint64_t{data[whole + b]} << (8 * b);
    v3 ^= last;
    sip_round(v0, v1, v2, v3);
    v0 ^= last;
    v2 ^= 0xFF;
    for (int i = 0; i < 3; ++i)
        sip_round(v0, v1, v2, v3);
    return v0 ^ v1 ^ v2 ^ v3;
}

ui::FrameKey nv12_frame_key(const std::string& source) {
    return {key_half("quarn-nv12-a", source), key_half("quarn-nv12-b", source)};
}

std::string host_from_server_address(const std::string& address) {
    std::string rest = address;
    if (auto p = rest.find("://"); p != std::string::npos) rest = rest.substr(p + 3);
    if (auto p = rest.find('/'); p != std::string::npos) rest = rest.substr(0, p);
    if (!rest.empty() && rest.front() == '[') {
        const auto close = rest.find(']');
        return close == std::string::npos ? rest.substr(1) : rest.substr(1, close - 1);
    }
    return rest.substr(0, rest.find(':'));
}

quarn::expected<std::array<std::uint8_t, 16>, std::string> parse_stream_token(const std::string& text) {
    std::size_t b = 0, e = text.size();
    while (b < e && std::isspace(static_cast<unsigned char>(text[b])))
        ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1])))
        --e;
    auto invalid = [&] { return quarn::unexpected(fmt::format("invalid stream token \"{}\"", text)); };
    if (e - b != 32) return invalid();
    std::array<std::uint8_t, 16> out{};
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < 16; ++i) {
        const int hi = nibble(text[b + 2 * i]), lo = nibble(text[b + 2 * i + 1]);
        if (hi < 0 || lo < 0) return invalid();
        out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return out;
}

void maybe_dump_frame(const std::vector<std::uint8_t>& bgra, std::uint32_t width, std::uint32_t height) {
    static const std::uint64_t wanted = [] {
        const char* v = std::getenv("QUARN_DUMP_FRAME");
        if (!v) return std::uint64_t{0};
        char* end = nullptr;
        const unsigned long long n = std::strtoull(v, &end, 10);
        return end != v ? static_cast<std::uint64_t>(n) : std::uint64_t{0};
    }();
    const std::uint64_t n = ++g_converted;
    if (wanted == 0 || n != wanted) return;
    const auto dir = transport::per_user_temp_dir();
    std::error_code ec;
    std::filesystem::create_directories(dir.parent_path(), ec);
    ::mkdir(dir.c_str(), 0700);
    struct stat st {};
    const auto path = dir / fmt::format("quarn-dump-{}-{}x{}.rgba", ::getpid(), width, height);
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() ||
        (st.st_mode & 0077)) {
        spdlog::warn("frame dump to {} failed: {}", path.string(), "the per-user folder is not private");
        return;
    }
    ::unlink(path.c_str());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    bool ok = fd >= 0;
    int error = ok ? 0 : errno;
    for (std::size_t done = 0; ok && done < bgra.size();) {
        const ssize_t w = ::write(fd, bgra.data() + done, bgra.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            ok = false;
            error = errno;
        } else {
            done += static_cast<std::size_t>(w);
        }
    }
    if (fd >= 0) ::close(fd);
    if (ok)
        spdlog::info("frame dumped to {}", path.string());
    else
        spdlog::warn("frame dump to {} failed: {}", path.string(), std::strerror(error));
}

StreamThreads::~StreamThreads() {
    std::vector<Entry> threads;
    {
        std::lock_guard lock(mutex_);
        threads.swap(threads_);
    }
    for (auto& e : threads)
        e.stop->store(true);
    for (auto& e : threads)
        if (e.thread.joinable()) e.thread.join();
}

void StreamThreads::spawn(StopFlag stop, std::function<void()> body) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread thread([body = std::move(body), done] {
        body();
        done->store(true);
    });
    std::vector<Entry> finished;
    {
        std::lock_guard lock(mutex_);
        for (auto it = threads_.begin(); it != threads_.end();) {
            if (it->done->load()) {
                finished.push_back(std::move(*it));
                it = threads_.erase(it);
            } else {
                ++it;
            }
        }
        threads_.push_back({std::move(thread), std::move(stop), std::move(done)});
    }
    for (auto& e : finished)
        e.thread.join();
}

// ---- the pump ------------------------------------------------------------------------------------

FramePump::FramePump(std::string source, SharedStream stream, std::shared_ptr<Nv12Sink> nv12,
                     std::uint64_t pump_id, std::shared_ptr<std::atomic<bool>> gpu_output,
                     std::shared_ptr<std::atomic<std::uint8_t>> cpu_colour, std::function<void()> notify_ui)
    : source_(std::move(source)),
      stream_(std::move(stream)),
      nv12_(std::move(nv12)),
      pump_id_(pump_id),
      gpu_output_(std::move(gpu_output)),
      cpu_colour_(std::move(cpu_colour)),
      notify_ui_(std::move(notify_ui)),
      key_(nv12_frame_key(source_)) {}

void FramePump::follow_renderer() {
    const bool available = nv12_ && nv12_->available();
    if (available) {
        if (!gpu_output_->exchange(true)) {
            std::lock_guard lock(*stream_->frame_mutex);
            stream_->frame->reset();
        }
    } else if (gpu_output_->exchange(false)) {
        spdlog::warn("screen stream {}: GPU render path lost; falling back to CPU frames", source_);
    }
}

void FramePump::cpu_frame(sclient::decoder::DecodedFrame f, const sclient::FrameMeta& meta) {
    const bool available = nv12_ && nv12_->available();
    if (available && stream_->latest_gpu_frame()) {
        std::lock_guard lock(*stream_->frame_mutex);
        stream_->frame->reset();
        return;
    }
    auto pixels = std::make_shared<std::vector<std::uint8_t>>(std::size_t(f.width) * f.height * 4);
    if (!sclient::nv12_to_bgra(f.data, f.width, f.height, cpu_colour_->load(), pixels->data())) {
        spdlog::warn("screen stream {}: dropping a decoded frame of {}x{} with {} bytes (needs {})", source_,
                     f.width, f.height, f.data.size(), sclient::nv12_size(f.width, f.height));
        return;
    }
    maybe_dump_frame(*pixels, f.width, f.height);
    std::lock_guard lock(*stream_->frame_mutex);
    *stream_->frame = LatestFrame{std::move(pixels), f.width, f.height, meta};
}

bool FramePump::pump_once(sclient::StampedChannel& frames, std::chrono::milliseconds wait,
                          Clock::time_point now) {
    const auto started = Clock::now();
    auto first = frames.receive(wait);
    if (!first) return false;
    sclient::StampedFrame newest = std::move(*first);
    while (auto more = frames.receive(0ms))
        newest = std::move(*more);
    spdlog::trace("pump frame source={} wait={:.2f}ms", source_,
                  std::chrono::duration<double, std::milli>(Clock::now() - started).count());

    bool size_changed = false;
    if (auto* gpu = std::get_if<sclient::decoder::GpuFrame>(&newest.picture)) {
        const std::pair<std::uint32_t, std::uint32_t> size{gpu->width, gpu->height};
        size_changed = !last_gpu_size_ || *last_gpu_size_ != size;
        last_gpu_size_ = size;
        auto stats = stream_->stats;
        const sclient::FrameMeta meta = newest.meta;
        if (nv12_)
            nv12_->put(key_, std::move(*gpu), pump_id_,
                       [stats, meta] { stats->record_rendered(meta, Clock::now()); });
        std::lock_guard lock(*stream_->gpu_mutex);
        *stream_->gpu_frame = GpuFrameInfo{key_, size.first, size.second, meta};
    } else {
        cpu_frame(std::move(std::get<sclient::decoder::DecodedFrame>(newest.picture)), newest.meta);
    }
    stream_->stats->published.fetch_add(1);
    const bool available = nv12_ && nv12_->available();
    if (!available || !last_gpu_size_ || size_changed || !last_notice_ || now - *last_notice_ >= 1s) {
        last_notice_ = now;
        ++notices_;
        spdlog::trace(
            "pump notify UI source={} arrived_to_notify={:.2f}ms", source_,
            std::chrono::duration<double, std::milli>(Clock::now() - newest.meta.completed).count());
        if (notify_ui_) notify_ui_();
    }
    return true;
}

void FramePump::leave(bool keep_gpu) {
    if (!keep_gpu && nv12_) nv12_->remove_if_owner(key_, pump_id_);
}

// ---- connection and pump -------------------------------------------------------------------------

namespace {

// A media client that has finished its handshake, with what the server told it.
struct Connection {
    std::unique_ptr<cl::MediaClient> client;
    cl::ConnectedInfo info;
};

// Resolves the server, connects and waits up to 5 s for the handshake; the source's frames are asked
// for at once.
quarn::expected<Connection, std::string> connect_media_client(const StreamThreadArgs& a) {
    auto token = parse_stream_token(a.token);
    if (!token) return quarn::unexpected(token.error());
    auto target = resolve(a.host, a.port);
    if (!target) return quarn::unexpected(target.error());
    spdlog::info("connect_and_pump: source={} connecting media client to {} (host={}, port={})", a.source,
                 scm::server::to_string(*target), a.host, a.port);

    cl::ClientConfig config;
    config.sources = {a.source};
    config.command_resend = 500ms;
    config.handshake_timeout = 4000ms;
    config.idle_timeout = 15000ms;
    config.input_resend_min = 15ms;
    config.input_resend_max = 200ms;
    config.input_give_up = 500ms;
    config.server = *target;
    config.bind = {scm::token::IpAddress{target->ip.v6, {}}, 0};
    config.token = *token;
    config.version = 6;
    auto connected = cl::MediaClient::connect(config);
    if (!connected) return quarn::unexpected(transport_text(connected.error()));
    std::unique_ptr<cl::MediaClient> client = std::move(*connected);

    std::optional<cl::ConnectedInfo> info;
    const auto deadline = Clock::now() + 5s;
    while (!info && Clock::now() < deadline) {
        auto e = client->events()->receive(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
        if (!e) {
            if (client->finished()) break;
            continue;
        }
        if (auto* c = std::get_if<cl::event::Connected>(&*e)) info = c->info;
    }
    if (!info) {
        client->disconnect();
        return quarn::unexpected(transport_text(scm::Error{scm::Error::Kind::HandshakeTimeout}));
    }
    client->refresh_handle().refresh();
    return Connection{std::move(client), std::move(*info)};
}

// The channels and flags the stream's threads share with the pump.
struct StreamParts {
    std::uint8_t codec = 0;
    SharedStream stream;
    std::shared_ptr<std::atomic<std::uint8_t>> cpu_colour;
    std::shared_ptr<sclient::ClockSync> clock = std::make_shared<sclient::ClockSync>();
    std::shared_ptr<sclient::StampedChannel> pump_frames =
        std::make_shared<sclient::StampedChannel>(sclient::kPumpChannelEntries, SIZE_MAX);
    std::shared_ptr<sclient::ParamsChannel> params = std::make_shared<sclient::ParamsChannel>(
        64, 4u << 20, [](const sclient::Bytes& b) { return b.size(); });
    std::shared_ptr<std::atomic<bool>> gpu_output = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> decode_done = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::pair<std::mutex, std::optional<scm::SubscribeResult>>> subscribe_failure =
        std::make_shared<std::pair<std::mutex, std::optional<scm::SubscribeResult>>>();
    std::shared_ptr<CursorEvents> cursor_events = make_cursor_events();
};

// The stream's record, its colour read from the video's parameter sets.
StreamParts make_stream_parts(const StreamThreadArgs& a, const cl::ConnectedInfo& info) {
    StreamParts p;
    p.codec = (a.codec == "hevc" || a.codec == "h265") ? sclient::annexb::kHevc : sclient::annexb::kH264;
    p.stream = std::make_shared<ScreenStream>();
    p.stream->source = a.source;
    p.stream->platform = info.server_platform;
    p.stream->stop = a.stop;
    const std::uint8_t colour =
        sclient::vui::colour_descriptor(sclient::vui::sps_colour(p.codec, info.video_info.parameter_sets));
    p.stream->colour->store(colour);
    p.cpu_colour = std::make_shared<std::atomic<std::uint8_t>>(colour);
    return p;
}

// Where the events thread delivers what the server sends beside the video.
sclient::EventSinks event_sinks(const StreamThreadArgs& a, const StreamParts& p) {
    sclient::EventSinks sinks;
    sinks.params = p.params;
    sinks.subscribe_failed = [subscribe_failure = p.subscribe_failure](scm::SubscribeResult r) {
        std::lock_guard lock(subscribe_failure->first);
        if (!subscribe_failure->second) subscribe_failure->second = std::move(r);
    };
    sinks.cursor = [cursor_events = p.cursor_events](cl::ClientEvent e) {
        (void)cursor_events->send(std::move(e));
    };
    sinks.notice = [stream = p.stream, post = a.post, source = a.source](scm::Notice n) {
        {
            std::lock_guard lock(*stream->notice_mutex);
            *stream->notice = std::move(n.text);
        }
        if (post) post(AppMessage::Ui{um::ScreenStreamFrame{source}});
    };
    sinks.clock = p.clock;
    sinks.stats = p.stream->stats;
    sinks.colour = p.stream->colour;
    sinks.codec = p.codec;
    return sinks;
}

// The stream's events, decode, input and cursor threads; join() waits for them all.
struct Workers {
    std::thread events;
    std::thread decode;
    std::thread input;
    std::thread cursor;
    std::shared_ptr<CursorEvents> cursor_events;

    void join() {
        if (events.joinable()) events.join();
        if (decode.joinable()) decode.join();
        if (input.joinable()) input.join();
        if (cursor.joinable()) cursor.join();
        cursor_events->close();
    }
};

// Starts the four threads; a thread that cannot start throws std::system_error, and those already
// started are the caller's to stop and join.
void start_workers(Workers& w, const StreamThreadArgs& a, const Connection& c, const StreamParts& p) {
    std::atomic<bool>& stop = *a.stop;
    auto client_done = [raw = c.client.get()] { return raw->finished(); };
    w.events = std::thread([&stop, events = c.client->events(), sinks = event_sinks(a, p), client_done] {
        name_thread("quarn-screen-events");
        sclient::events_loop(*events, stop, sinks, client_done);
    });
    sclient::DecodeLoopConfig dc;
    dc.decoder.parameter_sets = c.info.video_info.parameter_sets;
    dc.decoder.gpu_output = p.gpu_output;
    dc.decoder.codec = p.codec;
    dc.decoder.preference = sclient::decoder::decoder_preference(std::getenv("QUARN_DECODER"));
    dc.stats = p.stream->stats;
    dc.error_slot = std::make_shared<sclient::DecoderErrorSlot>();
    dc.client_state = c.client->state();
    dc.cpu_colour = p.cpu_colour;
    dc.refresh = [handle = c.client->refresh_handle()] { handle.refresh(); };
    dc.pump = p.pump_frames;
    dc.params = p.params;
    dc.dump = std::getenv("QUARN_DUMP_H264") != nullptr;
    w.decode = std::thread([dc = std::move(dc), frames = c.client->frames(), &stop, client_done,
                            decode_done = p.decode_done]() mutable {
        name_thread("quarn-screen-decode");
        if (auto loop = sclient::DecodeLoop::create(std::move(dc))) (*loop)->run(*frames, stop, client_done);
        decode_done->store(true);
    });
    w.input = std::thread([source = a.source, handle = c.client->input_handle(), queue = p.stream->input,
                           stats = p.stream->stats, stop = a.stop] {
        name_thread("quarn-screen-input-send");
        input_sender_loop(
            source, [&](const InputEvent& e) { send_input_event(source, handle, *stats, e); }, queue, stop);
    });
    CursorThreadArgs cursor_args;
    cursor_args.source = a.source;
    cursor_args.events = p.cursor_events;
    cursor_args.stream = p.stream;
    cursor_args.cursors = installed_cursor_sink();
    cursor_args.echo = std::make_shared<cl::EchoSuppress>();
    cursor_args.set_clipboard = installed_host_clipboard();
    cursor_args.notify = [post = a.post, source = a.source] {
        if (post) post(AppMessage::Ui{um::ScreenStreamCursor{source}});
    };
    cursor_args.stop = a.stop;
    w.cursor = std::thread([cursor_args = std::move(cursor_args)] {
        name_thread("quarn-screen-cursor");
        cursor_thread_loop(cursor_args);
    });
}

// Tells the server the local display's size in pixels and its scale, when they are known and fit
// the wire format.
void report_local_display(const StreamThreadArgs& a, cl::MediaClient& client) {
    const std::string& source = a.source;
    auto display = a.local_display ? a.local_display() : std::nullopt;
    if (!display) {
        spdlog::info("screen stream {}: local display resolution unavailable; not reporting", source);
        return;
    }
    const auto [size, scale_read] = *display;
    const double scale = scale_read > 0 ? scale_read : 1.0;
    const long w = std::lround(size.first * scale), h = std::lround(size.second * scale);
    if (w <= 0 || h <= 0) {
        spdlog::info("screen stream {}: local display resolution unavailable; not reporting", source);
    } else if (w >= 65536 || h >= 65536) {
        spdlog::warn("screen stream {}: local display {}x{} exceeds the wire format", source, w, h);
    } else {
        spdlog::info("screen stream {}: reporting local display resolution {}x{} (scale {:.2f})", source, w,
                     h, scale);
        const auto s = static_cast<std::uint16_t>(std::min<long>(std::lround(scale * 100), 65535));
        const auto sw = static_cast<std::uint16_t>(w), sh = static_cast<std::uint16_t>(h);
        if (auto r = client.enqueue_mgmt(scm::mgmt::Resolution{sw, sh, sw, sh, s}); !r)
            spdlog::warn("screen stream {}: set_resolution({}x{}) failed: {}", source, w, h,
                         r.error().message());
    }
}

// The stream becomes the source's in the shared map, and the UI is told.
void publish_stream(const StreamThreadArgs& a, const SharedStream& stream) {
    {
        std::lock_guard lock(a.streams->mutex);
        a.streams->map[a.source] = stream;
    }
    remove_if_mine(*a.stop_flags, a.source, a.stop, [](const StopFlag& f) { return f; });
    post_changed(a);
}

// One turn's requests to the server: a quality the UI asked for, and a clock probe when one is due.
void send_pending_requests(const std::string& source, cl::MediaClient& client, const StreamParts& p) {
    std::optional<std::uint8_t> quality;
    {
        std::lock_guard lock(*p.stream->quality_mutex);
        quality = std::exchange(*p.stream->quality_request, std::nullopt);
    }
    if (quality)
        if (auto r = client.enqueue_mgmt(scm::mgmt::VideoQuality{*quality}); !r)
            spdlog::warn("screen stream {}: set_quality({}) failed: {}", source, *quality,
                         r.error().message());
    const auto now = Clock::now();
    if (p.clock->probe_due(now)) {
        const std::uint64_t wall = wall_us();
        const std::uint16_t seq = p.clock->begin_probe(wall, now);
        if (auto r = client.enqueue_mgmt(scm::mgmt::Ping{seq, wall}); !r)
            spdlog::debug("clock-sync probe send failed: {}", r.error().message());
    }
}

// Moves decoded pictures into the stream's slots until a stop, a refused subscription or the end of
// the decoded frames.
PumpOutcome run_pump(const StreamThreadArgs& a, cl::MediaClient& client, const StreamParts& p,
                     FramePump& pump) {
    const std::string& source = a.source;
    std::atomic<bool>& stop = *a.stop;
    PumpOutcome outcome{true, false, 0};
    for (;;) {
        if (stop.load()) {
            spdlog::info("screen stream {}: pump exiting (stop requested)", source);
            break;
        }
        {
            std::lock_guard lock(p.subscribe_failure->first);
            if (p.subscribe_failure->second) {
                const auto& r = *p.subscribe_failure->second;
                spdlog::info("screen stream {}: subscribe to '{}' failed (status {}); pump exiting", source,
                             r.stream, r.status);
                outcome.subscribe_failed = true;
                outcome.status = r.status;
                break;
            }
        }
        send_pending_requests(source, client, p);
        pump.follow_renderer();
        if (!pump.pump_once(*p.pump_frames, 8ms, Clock::now()) && p.decode_done->load() &&
            p.pump_frames->size() == 0) {
            spdlog::info("screen stream {}: pump exiting (decode channel closed)", source);
            break;
        }
    }
    return outcome;
}

}  // namespace

quarn::expected<PumpOutcome, std::string> connect_and_pump(const StreamThreadArgs& a) {
    auto connected = connect_media_client(a);
    if (!connected) return quarn::unexpected(connected.error());
    Connection& c = *connected;
    cl::MediaClient& client = *c.client;
    StreamParts parts = make_stream_parts(a, c.info);

    std::atomic<bool>& stop = *a.stop;
    Workers workers{.cursor_events = parts.cursor_events};
    try {
        start_workers(workers, a, c, parts);
    } catch (const std::system_error& e) {
        stop = true;
        client.disconnect();
        workers.join();
        return quarn::unexpected(std::string(e.what()));
    }
    if (stop.load()) {
        spdlog::info("screen stream {}: stop requested during connect; aborting before pump", a.source);
        client.disconnect();
        workers.join();
        return PumpOutcome{false, false, 0};
    }

    report_local_display(a, client);
    publish_stream(a, parts.stream);

    FramePump pump(a.source, parts.stream, a.nv12, g_pump_ids.fetch_add(1), parts.gpu_output,
                   parts.cpu_colour, [&a] {
                       if (a.post) a.post(AppMessage::Ui{um::ScreenStreamFrame{a.source}});
                   });
    const PumpOutcome outcome = run_pump(a, client, parts, pump);

    client.disconnect();
    stop = true;
    workers.join();
    parts.pump_frames->close();
    pump.leave(parts.stream->keep_last_gpu_frame->load());
    remove_if_mine(*a.streams, a.source, a.stop, [](const SharedStream& s) { return s->stop; });
    return outcome;
}

void run_stream_thread(StreamThreadArgs args) {
    name_thread(("screen-stream-" + args.source).c_str());
    auto result = connect_and_pump(args);
    remove_if_mine(*args.stop_flags, args.source, args.stop, [](const StopFlag& f) { return f; });
    if (!result) {
        post_changed(args);
        spdlog::warn("Screen stream {} failed: {}", args.source, result.error());
        if (args.post)
            args.post(AppMessage::Ui{um::ShowStatus{StatusMessage{
                i18n::t_fmt2("status.error", fmt::format("Screen stream {}", args.source), result.error()),
                args.window, StatusLevel::Error}}});
        return;
    }
    if (!result->ended) return;
    if (!args.post) return;
    if (result->subscribe_failed)
        args.post(AppMessage::Ui{um::ScreenStreamSubscribeFailed{args.source, result->status}});
    else
        post_changed(args);
}

}  // namespace quarn::app::app_state::screen
