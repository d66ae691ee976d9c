#pragma once
// The software video encoders: libx264 (H.264) and libx265 (HEVC) through libavcodec, fed BGRA frames
// that libswscale converts to 4:2:0 (BT.601, video range).

#include <memory>
#include <optional>
#include <string_view>

#include "screen/server/encoder/policy.hpp"

struct SwsContext;

namespace quarn::screen::server::platform {

// One encoder for one candidate; the hardware candidate fails: no GPU encoder is wired on this host.
quarn::expected<std::unique_ptr<encoder::VideoEncoder>, Error> make_avcodec_encoder(
    const encoder::EncoderConfig& config, encoder::Candidate candidate);

// The processor cores this process may use: those of its CPU affinity, fewer when its cgroups' CPU
// quota allows less (a container limited to three cores on a machine of fifteen gets 3). At least 1.
unsigned usable_cores();
// The cgroup v2 quota "cpu.max" text ("max 100000", "300000 100000") as whole cores, rounded up; none
// without a limit or for text it cannot read.
std::optional<unsigned> cores_of_cpu_max(std::string_view text);

// BGRA to NV12 (or to planar 4:2:0 when `planar`), BT.601 video range, through libswscale, sliced
// across threads. `dst` holds width × height × 3 / 2 bytes. For the benchmark and the tests.
class BgraConverter {
public:
    enum class Target { Nv12, Yuv420p, Yuv420p10 };
    BgraConverter(std::uint32_t width, std::uint32_t height, Target target = Target::Nv12, int threads = 0);
    ~BgraConverter();
    BgraConverter(const BgraConverter&) = delete;
    BgraConverter& operator=(const BgraConverter&) = delete;
    bool ok() const { return ctx_ != nullptr; }
    void convert(const std::uint8_t* bgra, std::uint8_t* const planes[3], const int strides[3]);
    // Into one packed buffer: Y plane, then the chroma plane(s); 8-bit targets only.
    void convert(const std::uint8_t* bgra, std::uint8_t* dst);

private:
    ::SwsContext* ctx_ = nullptr;
    std::uint32_t width_, height_;
    Target target_;
};

}  // namespace quarn::screen::server::platform
