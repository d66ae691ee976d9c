#pragma once
// The core of quarn-screen-server: the media transport's server side and the event loop that turns
// its events into streaming events for the control socket. The desktop pipelines, the restore of
// saved sessions and the input injector join it with their own back-ends.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "core/expected.hpp"
#include "screen/common/token.hpp"
#include "screen/server/args.hpp"
#include "screen/server/ctl/backend.hpp"
#include "screen/server/error.hpp"
#include "screen/server/input/loopback.hpp"
#include "screen/server/pipeline_manager.hpp"
#include "screen/transport/server/config.hpp"
#include "screen/transport/server/media_server.hpp"

namespace quarn::screen::server {

struct StreamingServerConfig {
    common::server::ServerConfig transport;
    SourceSelection default_source;
    std::uint32_t fps = 60;
    std::uint32_t bitrate = 5000;
    Codec codec = Codec::H264;
    PixelFormat format = PixelFormat::Nv12;
    bool stats = true;
    bool virtual_display = false;
    std::uint8_t hardware_preference = 2;  // automatic
};

// The transport bound on 0.0.0.0 at the command line's port, dual-stack unless IPv4 only, its HS1
// handshakes opened by the grants of `authorizer`; the rest from the command line.
StreamingServerConfig server_config(const Args& args,
                                    std::shared_ptr<common::token::TokenAuthorizer> authorizer);

class StreamingServer final : public ctl::CtlBackend {
public:
    // `deps` replaces the capture and the encoders, for tests.
    static quarn::expected<std::shared_ptr<StreamingServer>, Error> start(StreamingServerConfig config,
                                                                          capture::PipelineDeps deps);
    static quarn::expected<std::shared_ptr<StreamingServer>, Error> start(StreamingServerConfig config);
    ~StreamingServer() override;
    StreamingServer(const StreamingServer&) = delete;
    StreamingServer& operator=(const StreamingServer&) = delete;

    // Stops the event loop and the transport; later calls do nothing more.
    void shutdown_blocking();
    // The addresses the transport's sockets are bound to.
    std::vector<Endpoint> local_addresses() const;
    // Each live viewer gets its sealed DISCONNECT three times.
    void say_goodbye();
    // Writes the live sessions for the next process (with the resumable-sessions file).
    void save_resumable_sessions();

    std::uint16_t udp_port() override;
    std::vector<Endpoint> clients() override;
    std::vector<Endpoint> stream_clients(std::uint16_t stream) override;
    std::vector<std::pair<std::uint16_t, std::string>> active_streams() override;
    std::vector<SourceEntry> source_catalog() override;
    ctl::WarmupAck warmup_input(std::chrono::milliseconds timeout) override;
    NextEvent next_event(std::chrono::milliseconds timeout) override;

private:
    StreamingServer() = default;
    void event_loop();
    void handle_event(PipelineManager& manager, common::server::ServerEvent& event);

    StreamingServerConfig config_;
    std::unique_ptr<common::server::MediaServer> transport_;
    std::shared_ptr<StreamingEventChannel> events_ = std::make_shared<StreamingEventChannel>();
    std::atomic<bool> stop_{false};
    std::shared_ptr<ActiveSources> active_ = std::make_shared<ActiveSources>();
    std::mutex save_mutex_;
    std::mutex loop_mutex_;
    std::thread loop_;
    std::mutex next_event_mutex_;
    capture::PipelineDeps deps_;
    std::shared_ptr<input::InputRegistry> inputs_ = std::make_shared<input::InputRegistry>();
    // Serves the warm-up while no stream has an injector; receives no input.
    std::unique_ptr<input::InputInjector> server_input_;
    // This machine's name, and the viewers told that their input to a stream is dropped.
    std::string own_host_ = input::own_host_name();
    std::set<std::pair<common::server::Endpoint, std::uint16_t>> told_dropped_;
};

}  // namespace quarn::screen::server
