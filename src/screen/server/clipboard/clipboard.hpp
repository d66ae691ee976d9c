#pragma once
// The host clipboard channel of desktop streams: a thread per stream polls the host clipboard every
// 250 ms and broadcasts new text to the stream's viewers; a viewer's text is put on the host
// clipboard, and its echo (the poll finding that same text within 2 s) is not broadcast back.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/expected.hpp"
#include "screen/server/error.hpp"
#include "screen/transport/server/media_server.hpp"

namespace quarn::screen::server::clipboard {

using Clock = std::chrono::steady_clock;

// The text last applied from a viewer, shared by the event loop and the stream's clipboard thread.
struct EchoSuppress {
    static constexpr std::chrono::seconds kWindow{2};
    std::mutex mutex;
    std::uint64_t hash = 0;
    std::optional<Clock::time_point> at;
};

// Plain text on the host clipboard.
class Facility {
public:
    virtual ~Facility() = default;
    // The text; nothing when there is none; an error text for any other failure.
    virtual quarn::expected<std::optional<std::string>, std::string> get_text() = 0;
    virtual quarn::expected<void, std::string> set_text(const std::string& text) = 0;
};
using FacilityFactory = std::function<quarn::expected<std::unique_ptr<Facility>, std::string>()>;

// The host clipboard handle: created on first use, rebuilt after a failed read or write.
class HostClipboard {
public:
    explicit HostClipboard(FacilityFactory factory);
    // The process-wide handle, on the X display.
    static HostClipboard& process();
    // A handle on another X display (a virtual display's).
    static std::shared_ptr<HostClipboard> on_display(std::string display);

    std::optional<std::string> get_text();
    // The hash of the text, 0 without text.
    std::uint64_t sequence_number();
    // Records the text in `echo`, then writes it.
    quarn::expected<void, Error> set_text(const std::string& text, EchoSuppress& echo,
                                          Clock::time_point now = Clock::now());

private:
    void rebuild_locked();
    FacilityFactory factory_;
    std::mutex mutex_;
    bool created_ = false;
    std::unique_ptr<Facility> facility_;
};

// The clipboard thread's state; `poll` is one iteration and gives the text to broadcast.
class Watcher {
public:
    Watcher(HostClipboard& host, std::shared_ptr<EchoSuppress> echo);
    std::optional<std::string> poll(Clock::time_point now = Clock::now());

private:
    HostClipboard& host_;
    std::shared_ptr<EchoSuppress> echo_;
    std::uint64_t last_;
};

// The thread body of "quarn-screen-clipboard": polls every 250 ms until the stop flag is set.
void run(HostClipboard& host, std::shared_ptr<EchoSuppress> echo, common::server::MediaServer& transport,
         std::shared_ptr<std::atomic<bool>> stop, std::uint16_t stream);

}  // namespace quarn::screen::server::clipboard
