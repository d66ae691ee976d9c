#include "screen/transport/client/clipboard_sync.hpp"

#include <algorithm>

#include "common/async/thread_name.hpp"
#include "screen/common/platform/x11_clipboard.hpp"

namespace quarn::screen::common::client {

using packet::PacketType;

std::vector<std::size_t> OutTransfer::due(Clock::time_point now) const {
    const std::size_t first =
        static_cast<std::size_t>(std::find(acked.begin(), acked.end(), false) - acked.begin());
    std::vector<std::size_t> out;
    for (std::size_t i = first; i < std::min(chunks.size(), first + kClipboardWindow); ++i)
        if (!acked[i] && (!sent[i] || now - *sent[i] >= kClipboardResend)) out.push_back(i);
    return out;
}

bool OutTransfer::complete() const {
    return std::all_of(acked.begin(), acked.end(), [](bool a) { return a; });
}

bool OutTransfer::stalled(Clock::time_point now) {
    const auto count = static_cast<std::size_t>(std::count(acked.begin(), acked.end(), true));
    if (count > acked_seen) {
        acked_seen = count;
        progressed = now;
    }
    return now - progressed >= kClipboardGiveUp;
}

void EchoSuppress::wrote(std::uint64_t hash, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    last_ = {hash, now};
}

bool EchoSuppress::take_echo(std::uint64_t hash, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    if (!last_ || now - last_->second > kEchoWindow || last_->first != hash) return false;
    last_.reset();
    return true;
}

void start_clipboard_transfer(ClientState& s, std::span<const std::uint8_t> text, Clock::time_point now,
                              std::vector<Bytes>& out) {
    OutTransfer t;
    t.number = ++s.clipboard_counter;
    t.created = t.progressed = now;
    for (std::size_t at = 0, i = 0; at < text.size(); at += kClipboardChunkBytes, ++i) {
        const auto piece = text.subspan(at, std::min(kClipboardChunkBytes, text.size() - at));
        const ClipboardChunk chunk{t.number, static_cast<std::uint32_t>(text.size()),
                                   static_cast<std::uint16_t>(i), 0, piece};
        t.chunks.push_back(v7_out(s, static_cast<std::uint8_t>(PacketType::Clipboard), s.primary_stream,
                                  t.number, static_cast<std::uint16_t>(i), chunk.encode()));
    }
    t.acked.assign(t.chunks.size(), false);
    t.sent.assign(t.chunks.size(), std::nullopt);
    for (const auto i : t.due(now)) {
        out.push_back(t.packet(i));
        t.mark_sent(i, now);
    }
    s.clipboard_out.push_back(std::move(t));
}

void clipboard_timers(ClientState& s, Clock::time_point now, std::vector<Bytes>& out) {
    std::erase_if(s.clipboard_out, [&](OutTransfer& t) { return t.complete() || t.stalled(now); });
    for (auto& t : s.clipboard_out)
        for (const auto i : t.due(now)) {
            out.push_back(t.packet(i));
            t.mark_sent(i, now);
        }
    s.clipboard_in.expire(now);
}

std::optional<std::string> X11LocalClipboard::read_text() {
    auto text = clipboard_->get_text();
    if (!text) return std::nullopt;
    return std::move(*text);
}

bool write_server_clipboard(platform::X11Clipboard& clipboard, EchoSuppress& echo, const std::string& text,
                            Clock::time_point now) {
    if (!clipboard.set_text(text)) return false;
    echo.wrote(hash_text({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}), now);
    return true;
}

ClipboardWatcher::ClipboardWatcher(InputHandle handle, std::shared_ptr<std::atomic<bool>> stop,
                                   std::shared_ptr<EchoSuppress> echo,
                                   std::unique_ptr<LocalClipboard> clipboard)
    : handle_(std::move(handle)),
      stop_(std::move(stop)),
      echo_(std::move(echo)),
      clipboard_(std::move(clipboard)) {
    if (clipboard_) {
        if (const auto text = clipboard_->read_text())
            last_hash_ = hash_text({reinterpret_cast<const std::uint8_t*>(text->data()), text->size()});
        thread_ = std::thread([this] { run(); });
    }
}

ClipboardWatcher::~ClipboardWatcher() {
    own_stop_ = true;
    if (thread_.joinable()) thread_.join();
}

bool ClipboardWatcher::poll_once(const std::optional<std::string>& text, Clock::time_point now) {
    if (!text || text->empty() || text->size() > clipboard::kMaxText) return false;
    const std::span bytes(reinterpret_cast<const std::uint8_t*>(text->data()), text->size());
    const auto hash = hash_text(bytes);
    if (last_hash_ == hash) return false;
    last_hash_ = hash;
    if (echo_ && echo_->take_echo(hash, now)) return false;
    std::vector<Bytes> out;
    {
        std::lock_guard lock(handle_.state()->mutex);
        start_clipboard_transfer(*handle_.state(), bytes, now, out);
    }
    handle_.socket()->send_all(handle_.target(), out);
    return true;
}

void ClipboardWatcher::run() {
    ::quarn::common::async::set_current_thread_name("quarn-screen-clipboard");
    const auto stopping = [&] { return own_stop_.load() || (stop_ && stop_->load()); };
    while (!stopping()) {
        // Short naps so that a stop is noticed well within one poll.
        for (auto waited = std::chrono::milliseconds(0); waited < kClipboardPoll && !stopping();
             waited += std::chrono::milliseconds(25))
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        if (stopping()) break;
        poll_once(clipboard_->read_text(), Clock::now());
    }
}

}  // namespace quarn::screen::common::client
