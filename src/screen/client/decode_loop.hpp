#pragma once
// The two worker threads of a stream next to the media client: "quarn-screen-decode" feeds access
// units to the decoder, resynchronises on key frames after losses and errors and hands pictures to the
// pump; "quarn-screen-events" consumes the client's events, forwards parameter sets, keeps the clock
// offset and tears the stream down when the transport reports the session dead.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "screen/client/decoder.hpp"
#include "screen/client/pipeline_stats.hpp"
#include "screen/transport/client/state.hpp"
#include "screen/transport/client/types.hpp"

namespace quarn::screen::client {

using Bytes = std::vector<std::uint8_t>;
using common::client::Channel;
using common::client::VideoFrame;

struct StampedFrame {
    std::variant<decoder::GpuFrame, decoder::DecodedFrame> picture;
    FrameMeta meta;
};

inline constexpr std::size_t kPumpChannelEntries = 2;
using StampedChannel = Channel<StampedFrame>;
using ParamsChannel = Channel<Bytes>;

// The last decoder failure, for the viewer to show.
struct DecoderErrorSlot {
    std::mutex mutex;
    std::optional<std::string> text;
    void set(std::string t) {
        std::lock_guard lock(mutex);
        text = std::move(t);
    }
};

// Writes the first 150 access units of the process to one file in the per-user private folder
// (0600, created exclusively, links not followed), for offline inspection.
class AccessUnitDump {
public:
    static constexpr std::uint64_t kUnits = 150;
    explicit AccessUnitDump(std::filesystem::path file) : file_(std::move(file)) {}
    // The process's dump: "quarn-dump-au-<pid>.h264" under the per-user temporary folder.
    static AccessUnitDump& process();
    // Writes unit number n (counted here) when n < 150; true when written.
    bool write(std::span<const std::uint8_t> unit);
    const std::filesystem::path& file() const { return file_; }

private:
    std::filesystem::path file_;
    std::mutex mutex_;
    std::uint64_t count_ = 0;
};

using DecoderFactory = std::function<quarn::expected<std::unique_ptr<decoder::VideoDecoder>, std::string>(
    const decoder::DecoderConfig&)>;

struct DecodeLoopConfig {
    decoder::DecoderConfig decoder;
    std::shared_ptr<PipelineStats> stats;
    std::shared_ptr<DecoderErrorSlot> error_slot;
    std::shared_ptr<common::client::ClientState> client_state;  // the decode-delay hint goes here
    std::shared_ptr<std::atomic<std::uint8_t>> cpu_colour;      // colour byte of the BGRA conversion
    std::function<void()> refresh;                              // asks the server for a key frame
    std::shared_ptr<StampedChannel> pump;
    std::shared_ptr<ParamsChannel> params;
    DecoderFactory make_decoder = decoder::create;
    bool dump = false;                 // QUARN_DUMP_H264
    AccessUnitDump* dumper = nullptr;  // the process's when null
};

class DecodeLoop {
public:
    // Creates the decoder; its failure is logged, stored in the error slot and returned.
    static quarn::expected<std::unique_ptr<DecodeLoop>, std::string> create(DecodeLoopConfig config);

    // Statistics window (every 5 s) and waiting parameter sets, then one frame when given. False when
    // the pump is gone.
    void tick(Clock::time_point now);
    bool on_frame(VideoFrame frame, Clock::time_point now);

    // The thread's body: until `stop`, or until `source_done` says the frame channel has no sender.
    void run(Channel<VideoFrame>& frames, const std::atomic<bool>& stop,
             const std::function<bool()>& source_done);

    bool awaiting_key_frame() const { return awaiting_; }
    std::uint64_t refresh_requests() const { return refreshes_; }
    bool recreated_once() const { return recreated_; }
    const Bytes& current_parameter_sets() const { return current_params_; }
    decoder::VideoDecoder& decoder() { return *decoder_; }

private:
    explicit DecodeLoop(DecodeLoopConfig config) : cfg_(std::move(config)) {}
    void request_key_frame(Clock::time_point now);
    void recreate(const Bytes& params);
    bool send(StampedFrame frame);

    DecodeLoopConfig cfg_;
    std::unique_ptr<decoder::VideoDecoder> decoder_;
    Bytes current_params_;
    std::map<std::uint16_t, std::uint32_t> last_number_;
    bool awaiting_ = false;
    std::optional<Clock::time_point> last_request_;
    std::chrono::milliseconds backoff_{200};
    bool recreated_ = false;
    std::uint64_t decode_avg_us_ = 0;
    std::uint64_t refreshes_ = 0;
    struct Window {
        Clock::time_point start;
        std::uint64_t frames = 0, sum_r2d = 0, sum_decode = 0, dropped = 0;
    } window_;
};

// What the events thread hands to the others.
struct EventSinks {
    std::shared_ptr<ParamsChannel> params;
    // A refused subscription (status, stream) for the pump.
    std::function<void(common::SubscribeResult)> subscribe_failed;
    // The screen server's notices for the stream's window; dropped when unset.
    std::function<void(common::Notice)> notice;
    // Cursor shape, position and clipboard events for the cursor thread; dropped when unset.
    std::function<void(common::client::ClientEvent)> cursor;
    std::shared_ptr<ClockSync> clock;
    std::shared_ptr<PipelineStats> stats;
    std::shared_ptr<std::atomic<std::uint8_t>> colour;  // the stream's colour slot
    std::uint8_t codec = 0;
};

// One event; false when the stream must end (the transport declared the session dead).
bool handle_client_event(common::client::ClientEvent event, const EventSinks& sinks, Clock::time_point now);

// The events thread's body: sets `stop` when the session dies or `source_done` says no more events come.
void events_loop(Channel<common::client::ClientEvent>& events, std::atomic<bool>& stop,
                 const EventSinks& sinks, const std::function<bool()>& source_done);

}  // namespace quarn::screen::client
