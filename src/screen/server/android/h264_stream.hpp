#pragma once
// Cuts a raw H.264 byte stream (Annex B, as a device's screen recorder writes it) into access units
// without decoding: only start codes and NAL types are read. The parameter sets and SEI that precede
// a picture travel in that picture's unit.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace spdlog {
class logger;
}

namespace quarn::screen::server::android::h264_stream {

struct StartCode {
    std::size_t start = 0;    // the first byte of the start code (3 or 4 bytes)
    std::size_t payload = 0;  // the NAL unit's first byte
    bool operator==(const StartCode&) const = default;
};

// Every 00 00 01 (with the 00 before it, when there is one, as a 4-byte code), scanning on after each.
std::vector<StartCode> find_start_codes(std::span<const std::uint8_t> bytes);

struct SplitAu {
    std::vector<std::uint8_t> bytes;
    bool keyframe = false;
};

// Bytes held without an access-unit boundary before the buffer is given up and the stream resynced.
inline constexpr std::size_t kMaxBuffered = 16u << 20;

class AuSplitter {
public:
    AuSplitter();
    ~AuSplitter();
    AuSplitter(AuSplitter&&) noexcept;
    AuSplitter& operator=(AuSplitter&&) noexcept;

    // The access units completed by `bytes`, in order.
    std::vector<SplitAu> push(std::span<const std::uint8_t> bytes);
    // The unit being collected, when it holds a slice and its last slice is an IDR slice: emitted now
    // as a keyframe (the opening picture of a run that nothing follows yet).
    std::optional<SplitAu> flush_keyframe();

    // SPS then PPS, each with its start code; empty until both were seen once.
    const std::vector<std::uint8_t>& parameter_sets() const { return parameter_sets_; }
    // True once after the parameter sets changed.
    bool take_parameter_sets_changed() {
        const bool c = changed_;
        changed_ = false;
        return c;
    }
    // Bytes held, not yet emitted.
    std::size_t buffered() const { return buffer_.size() - head_; }

private:
    void scan();
    void examine(std::vector<SplitAu>& out);
    SplitAu take_until(std::size_t end, bool keyframe);
    void cache_parameter_set(int type, std::size_t start, std::size_t end);
    void warn_garbage(std::size_t count);
    void drop_front(std::size_t end);
    void reset();
    void compact();

    std::vector<std::uint8_t> buffer_;
    std::size_t head_ = 0;       // buffer_[head_..] is live
    std::size_t scan_from_ = 0;  // where the next start-code scan begins
    std::vector<StartCode> codes_;
    std::size_t first_code_ = 0;                // codes_[first_code_..] lie in the live bytes
    std::size_t next_nal_ = 0;                  // the first NAL unit not yet examined
    std::optional<std::size_t> pending_param_;  // an SPS/PPS examined before it was complete
    bool vcl_seen_ = false;
    std::optional<std::size_t> boundary_;
    bool last_idr_ = false;
    std::vector<std::uint8_t> sps_, pps_, parameter_sets_;
    bool changed_ = false;
    bool garbage_warned_ = false;
    std::shared_ptr<spdlog::logger> log_;
};

}  // namespace quarn::screen::server::android::h264_stream
