#pragma once
// The running pipelines of the screen server: for each transport stream at most one pipeline that
// captures its source, encodes it and pushes the video into the media transport, with the per-stream
// control record the event loop uses. Only the event loop's thread calls it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "screen/server/android/agent_proto.hpp"
#include "screen/server/capture/pipeline.hpp"
#include "screen/server/clipboard/clipboard.hpp"
#include "screen/server/cursor/cursor.hpp"
#include "screen/server/input/injector.hpp"
#include "screen/server/mobile_input.hpp"
#include "screen/server/source.hpp"
#include "screen/server/streaming_event.hpp"
#include "screen/transport/server/media_server.hpp"

namespace quarn::screen::server {

namespace platform {
struct X11Monitor;
}

struct StreamingServerConfig;

// The sources of running streams, also read by the control back-end.
struct ActiveSources {
    std::mutex mutex;
    std::map<std::uint16_t, SourceSelection> map;
};

// What the event loop holds of a running stream.
class StreamControl {
public:
    using Instant = std::chrono::steady_clock::time_point;
    static constexpr std::chrono::milliseconds kJoinSpacing{250};
    static constexpr std::chrono::milliseconds kRecoverySpacing{100};

    explicit StreamControl(std::shared_ptr<std::atomic<bool>> keyframe) : keyframe_(std::move(keyframe)) {}
    // A keyframe for a late joiner, at most every 250 ms; true when the request was set.
    bool request_join_keyframe(Instant now = std::chrono::steady_clock::now());
    // A keyframe for recovery, at most every 100 ms; true when the request was set.
    bool request_recovery_keyframe(const std::string& reason, Instant now = std::chrono::steady_clock::now());
    const std::shared_ptr<std::atomic<bool>>& keyframe() const { return keyframe_; }
    // The text last applied from a viewer, shared with the stream's clipboard thread.
    const std::shared_ptr<clipboard::EchoSuppress>& echo() const { return echo_; }
    // The stream's mobile input worker; nothing for a desktop stream or a read-only device.
    MobileInput* mobile_input() const { return mobile_.get(); }
    void set_mobile_input(std::unique_ptr<MobileInput> input) { mobile_ = std::move(input); }
    // The screen-sharing agent of an Android stream that runs on it: viewers' clipboard texts go there.
    android::AgentControl* agent_control() const { return agent_.get(); }
    void set_agent_control(std::unique_ptr<android::AgentControl> agent) { agent_ = std::move(agent); }
    // The X display a desktop stream shows and injects into.
    const std::string& x_display() const { return x_display_; }
    void set_x_display(std::string display) { x_display_ = std::move(display); }
    // The stream's desktop injector; nothing for a stream without input.
    const input::InputHandle* desktop_input() const { return injector_ ? &desktop_input_ : nullptr; }
    void set_injector(std::unique_ptr<input::InputInjector> injector,
                      std::unique_ptr<input::InputRegistry::Registration> registration) {
        injector_ = std::move(injector);
        desktop_input_ = injector_->handle();
        registration_ = std::move(registration);
    }

private:
    std::shared_ptr<std::atomic<bool>> keyframe_;
    std::string x_display_;
    std::shared_ptr<clipboard::EchoSuppress> echo_ = std::make_shared<clipboard::EchoSuppress>();
    // Declared before the registration, so the registry forgets the handle before the worker stops.
    std::unique_ptr<input::InputInjector> injector_;
    input::InputHandle desktop_input_;
    std::unique_ptr<input::InputRegistry::Registration> registration_;
    std::unique_ptr<MobileInput> mobile_;
    std::unique_ptr<android::AgentControl> agent_;
    std::mutex join_mutex_;
    std::optional<Instant> last_join_;
    std::mutex recovery_mutex_;
    std::optional<Instant> last_recovery_;
};

// The input mapping of a display source onto its monitor among `monitors`; one to one onto the screen
// for other sources or when the monitor is not found.
input::Rect input_mapping(const SourceSelection& source, const std::vector<platform::X11Monitor>& monitors);

// True for the same source: same variant and the same payload.
bool same_source(const SourceSelection& a, const SourceSelection& b);

class PipelineManager {
public:
    struct Settings {
        SourceSelection default_source;
        std::uint32_t fps = 60;
        std::uint32_t bitrate_kbps = 5000;
        std::uint8_t codec = 0;
        std::uint8_t pixel_format = 0;
        bool stats = true;
        common::server::StreamKnobs knobs;
        // Bit 0: apply a viewer's clipboard to the host; 2 or more: relay host and viewer text.
        std::uint8_t clipboard_mode = 3;
        // Display sources of a host without a usable X display are served from a virtual display.
        bool virtual_display = false;
    };

    PipelineManager(Settings settings, common::server::MediaServer& transport,
                    std::shared_ptr<StreamingEventChannel> events, std::shared_ptr<ActiveSources> active,
                    capture::PipelineDeps deps = capture::default_deps(),
                    std::shared_ptr<input::InputRegistry> inputs = std::make_shared<input::InputRegistry>(),
                    input::BackendFactory input_backend = {},
                    clipboard::HostClipboard* host_clipboard = nullptr);
    ~PipelineManager();
    PipelineManager(const PipelineManager&) = delete;
    PipelineManager& operator=(const PipelineManager&) = delete;

    // A viewer subscribed: a late joiner of a running stream gets a keyframe; stream 0 switches to
    // another source; otherwise the stream starts.
    void on_subscribed(std::uint16_t stream, const std::string& spec, const common::server::Endpoint& client);
    void start_stream(const common::server::Endpoint& client, std::uint16_t stream,
                      const SourceSelection& source, const std::string& spec);
    // False when no pipeline runs under the id.
    bool stop_stream(std::uint16_t stream);
    // Pipelines that ended by themselves: each gets its PipelineError, is stopped, and its viewers are
    // told that the stream has ended.
    void reap_ended();

    StreamControl* control(std::uint16_t stream);
    std::vector<std::uint16_t> running() const;
    std::optional<SourceSelection> running_source(std::uint16_t stream) const;
    std::shared_ptr<capture::EndedChannel> ended() const { return ended_; }
    // A viewer's clipboard text: put on the host for a desktop stream, relayed to the other viewers.
    void handle_clipboard(std::uint16_t stream, const std::string& text,
                          const common::server::Endpoint& client);
    // A viewer reported its screen: kept for virtual displays, and the streams served from a virtual
    // display of another size are started again at it.
    void on_client_resolution(const common::mgmt::Resolution& resolution,
                              const common::server::Endpoint& client);
    // Tells every running stream's injector that a viewer left.
    void viewer_gone(const common::server::Endpoint& viewer);

private:
    struct Handle {
        std::vector<std::thread> threads;
        SourceSelection source;
        std::shared_ptr<std::atomic<bool>> stop;
        std::shared_ptr<cursor::CursorCache> cursor = std::make_shared<cursor::CursorCache>();
        // Released after the threads have ended.
        std::shared_ptr<platform::virtual_display::VirtualDisplay> virtual_display;
        std::shared_ptr<clipboard::HostClipboard> clipboard;  // the virtual display's; else the host's
    };

    // The virtual display a display source is served from; none for the physical display.
    quarn::expected<std::shared_ptr<platform::virtual_display::VirtualDisplay>, Error> open_virtual(
        const SourceSelection& source);
    clipboard::HostClipboard& host_clipboard(std::uint16_t stream);

    quarn::expected<std::thread, Error> start_capture(const capture::CaptureShared& shared);
    // The cursor and clipboard threads of a desktop stream.
    void start_helpers(Handle& handle, const capture::CaptureShared& shared, const StreamControl& control);
    // A late joiner gets the stream's last cursor shape and position.
    void replay_cursor(std::uint16_t stream, const Handle& handle);
    void register_stream(std::uint16_t stream, const std::string& spec,
                         std::unique_ptr<StreamControl> control, Handle handle);
    // The device's video relayed from its own encoder; the serial it resolved to. `agent` is set when the
    // stream runs on the screen-sharing agent.
    quarn::expected<std::pair<std::thread, std::string>, Error> start_android(
        const std::string& serial, const capture::CaptureShared& shared,
        std::shared_ptr<FrameSize> frame_size, std::shared_ptr<android::agent::Shared>& agent);

    Settings settings_;
    common::server::MediaServer& transport_;
    std::shared_ptr<StreamingEventChannel> events_;
    std::shared_ptr<ActiveSources> active_;
    capture::PipelineDeps deps_;
    std::shared_ptr<input::InputRegistry> inputs_;
    input::BackendFactory input_backend_;
    clipboard::HostClipboard* host_clipboard_;
    bool own_clipboard_;  // the process's host clipboard, not one a test gave
    std::shared_ptr<capture::EndedChannel> ended_ = std::make_shared<capture::EndedChannel>();
    std::map<std::uint16_t, std::unique_ptr<StreamControl>> streams_;
    std::map<std::uint16_t, Handle> pipelines_;
};

}  // namespace quarn::screen::server
