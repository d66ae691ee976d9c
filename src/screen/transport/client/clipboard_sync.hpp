#pragma once
// The viewer's clipboard towards the server: local text split into acknowledged 1,000-byte chunks with a
// window of 32, a watcher thread that polls the local clipboard, and the echo guard that keeps text the
// server just placed locally from going back.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "screen/transport/client/input_queue.hpp"

namespace quarn::screen::common::platform {
class X11Clipboard;
}

namespace quarn::screen::common::client {

inline constexpr auto kEchoWindow = std::chrono::seconds(2);
inline constexpr auto kClipboardPoll = std::chrono::milliseconds(250);

// The hash and time of the text last written to the local clipboard from the server.
class EchoSuppress {
public:
    void wrote(std::uint64_t hash, Clock::time_point now);
    // True (and forgets the entry) when `hash` is the text written within the last 2 s.
    bool take_echo(std::uint64_t hash, Clock::time_point now);

private:
    std::mutex mutex_;
    std::optional<std::pair<std::uint64_t, Clock::time_point>> last_;
};

// Starts an outgoing transfer of `text` on the primary stream and appends the chunks due now.
void start_clipboard_transfer(ClientState& s, std::span<const std::uint8_t> text, Clock::time_point now,
                              std::vector<Bytes>& out);
// Resends due chunks, drops finished or 5-second-old transfers, forgets idle incoming ones.
void clipboard_timers(ClientState& s, Clock::time_point now, std::vector<Bytes>& out);

// The local clipboard as the watcher sees it; read from the watcher's own thread.
struct LocalClipboard {
    virtual ~LocalClipboard() = default;
    virtual std::optional<std::string> read_text() = 0;
};

// The viewer's X CLIPBOARD, read on the watcher's thread through its own X connection.
class X11LocalClipboard : public LocalClipboard {
public:
    explicit X11LocalClipboard(std::shared_ptr<platform::X11Clipboard> clipboard)
        : clipboard_(std::move(clipboard)) {}
    std::optional<std::string> read_text() override;

private:
    std::shared_ptr<platform::X11Clipboard> clipboard_;
};

// Places text the server sent on the viewer's X CLIPBOARD and notes it, so that the watcher does not
// send it back; false (nothing noted) when the selection could not be taken.
bool write_server_clipboard(platform::X11Clipboard& clipboard, EchoSuppress& echo, const std::string& text,
                            Clock::time_point now);

// Polls the local clipboard every 250 ms and sends new text (1 byte to 1 MiB) unless it is the echo of
// what the server wrote. Runs "quarn-screen-clipboard" until destroyed or the stop flag is set.
class ClipboardWatcher {
public:
    ClipboardWatcher(InputHandle handle, std::shared_ptr<std::atomic<bool>> stop,
                     std::shared_ptr<EchoSuppress> echo, std::unique_ptr<LocalClipboard> clipboard);
    ~ClipboardWatcher();
    ClipboardWatcher(const ClipboardWatcher&) = delete;
    ClipboardWatcher& operator=(const ClipboardWatcher&) = delete;

    // One poll's decision, for the thread and for tests: whether `text` was sent.
    bool poll_once(const std::optional<std::string>& text, Clock::time_point now);

private:
    void run();

    InputHandle handle_;
    std::shared_ptr<std::atomic<bool>> stop_;
    std::shared_ptr<EchoSuppress> echo_;
    std::unique_ptr<LocalClipboard> clipboard_;
    std::optional<std::uint64_t> last_hash_;
    std::atomic<bool> own_stop_{false};
    std::thread thread_;
};

}  // namespace quarn::screen::common::client
