#pragma once
// Which encoder a pipeline gets and at which bitrate it runs: the frame-size scaling, the bitrate a
// viewer or the control socket pinned, and the congestion ceiling that the event loop moves.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "screen/common/records.hpp"
#include "screen/server/encoder/video_encoder.hpp"
#include "screen/server/source.hpp"

namespace quarn::screen::server::encoder {

inline constexpr std::uint32_t kBitrateCapKbps = 50000;

// The congestion ceiling: three deadline drops engage or halve it, sixty clean reports at least 4 s
// after the last drop double it, and 30 s without drops clear it.
class Congestion {
public:
    // The messages to log, if any, after the lock is released.
    struct Note {
        std::optional<std::uint32_t> backoff_kbps;
        std::optional<std::uint32_t> raised_kbps;  // 0: cleared
    };
    Note frame_dropped(Instant now);
    Note frame_delivered(std::uint64_t lost, std::uint64_t total, Instant now);
    // `rate` limited by the ceiling; a drop-free idle span of 30 s clears it first (true in `cleared`).
    std::uint32_t apply(std::uint32_t rate, Instant now, bool* cleared = nullptr);

    bool engaged() const;
    std::uint32_t ceiling_kbps() const;
    float loss_average() const;
    void reset();

private:
    mutable std::mutex mutex_;
    bool engaged_ = false;
    std::uint32_t ceiling_ = 0;
    std::optional<Instant> last_drop_;
    std::uint64_t clean_ = 0;
    std::uint64_t reports_ = 0;
    std::uint32_t streak_ = 0;
    float loss_ = 0;
};

// The process-wide congestion state.
Congestion& congestion();

// The event loop's steps: they update the state and log.
void congestion_note_frame_dropped(Instant now = std::chrono::steady_clock::now());
void congestion_note_frame_delivered(std::uint64_t lost, std::uint64_t total,
                                     Instant now = std::chrono::steady_clock::now());

// The configured rate scaled by the frame size (2× up to 2560×1440, rising to 4× at 4K and 5× at
// 8K), at least the configured rate, capped at 50,000 kbit/s, then held under the congestion
// ceiling. A pinned bitrate is returned unchanged.
std::uint32_t effective_bitrate(std::uint32_t kbps, std::uint32_t width, std::uint32_t height,
                                Instant now = std::chrono::steady_clock::now());
// The scaling alone, without a pinned rate or the ceiling.
std::uint32_t scaled_bitrate(std::uint32_t kbps, std::uint32_t width, std::uint32_t height);

// The candidates of the hardware preference, as their displayed form: "Some(true)", "None",
// "Some(false)".
enum class Candidate : std::uint8_t { Hardware, Unspecified, Software };
std::string_view candidate_text(Candidate candidate);

// Builds an encoder for one candidate.
using EncoderFactory =
    std::function<quarn::expected<std::unique_ptr<VideoEncoder>, Error>(const EncoderConfig&, Candidate)>;

// Tries the candidates of the hardware preference in order with `factory`; every failure is listed
// in the error.
quarn::expected<std::unique_ptr<VideoEncoder>, Error> create_encoder(const EncoderConfig& config,
                                                                     const EncoderFactory& factory);
// With the libavcodec encoders.
quarn::expected<std::unique_ptr<VideoEncoder>, Error> create_encoder(const EncoderConfig& config);

// The record that announces a stream to its viewers.
common::VideoInfo make_video_info(const SourceSelection& source, std::vector<std::uint8_t> parameter_sets,
                                  std::uint32_t width, std::uint32_t height, std::uint8_t codec,
                                  std::uint8_t pixel_format);

// The per-frame byte budget of padding: 0 when QUARN_VT_CBR_PADDING is "0", else one frame's share
// of the target rate.
std::size_t padding_budget(std::uint32_t bitrate_kbps, std::uint32_t fps);
// Fills `unit` to exactly `budget` bytes with a filler-data NAL unit when the gap allows one (7 bytes
// for H.264, 8 for HEVC).
void pad_access_unit(std::vector<std::uint8_t>& unit, std::size_t budget, VideoCodec codec);

// Walks Annex-B NAL units (3- or 4-byte start codes), calling `f` with each unit's bytes without the
// start code.
void for_each_nal(std::span<const std::uint8_t> bytes,
                  const std::function<void(std::span<const std::uint8_t>)>& f);
// The NAL type of a unit's first byte(s).
int nal_type(std::span<const std::uint8_t> nal, VideoCodec codec);

}  // namespace quarn::screen::server::encoder
