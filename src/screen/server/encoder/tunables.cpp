/*
 * Keeps the process-wide stream settings in separate atomics, so setters and readers on different
 * threads need no lock. Optional numbers carry a flag bit beside the value, which unpack turns
 * back into an optional. Readers see a change at their next call; nothing here notifies running
 * streams. The viewer and control bitrates are stored apart and ranked only when read.
 */
#include "screen/server/encoder/tunables.hpp"

#include <algorithm>
#include <atomic>

namespace quarn::screen::server::encoder {

namespace {

// A set flag and a value in one word, so that each tunable is read and written atomically.
constexpr std::uint64_t kSet = std::uint64_t{1} << 32;

std::atomic<std::uint64_t> g_fps_override{0};
std::atomic<std::uint8_t> g_backend{0};
std::atomic<std::uint8_t> g_max_resolution{static_cast<std::uint8_t>(MaxResolution::None)};
// A third state is needed because an explicit off differs from no override.
std::atomic<std::uint8_t> g_virtual_display{2};  // 0 off, 1 on, 2 not set
std::atomic<std::uint64_t> g_control_bitrate{0};
std::atomic<std::uint64_t> g_viewer_bitrate{0};

// The flag sits above the low 32 bits, so the cast drops it and a stored 0 remains distinct from
// not set.
std::optional<std::uint32_t> unpack(std::uint64_t word) {
    if (!(word & kSet)) return std::nullopt;
    return static_cast<std::uint32_t>(word);
}

}  // namespace

std::string_view backend_id(EncoderBackend backend) {
    switch (backend) {
        case EncoderBackend::Auto:
            return "auto";
        case EncoderBackend::Vendor:
            return "vendor";
        case EncoderBackend::D3d12:
            return "d3d12";
        case EncoderBackend::Mf:
            return "mf";
    }
    // Reached only by a value outside the enumerators.
    return "auto";
}

std::string_view backend_label(EncoderBackend backend) {
    switch (backend) {
        case EncoderBackend::Auto:
            return "Auto (best available)";
        case EncoderBackend::Vendor:
            return "GPU vendor (NVENC / AMF / QSV)";
        case EncoderBackend::D3d12:
            return "D3D12 Video Encode (Windows 11+)";
        case EncoderBackend::Mf:
            return "Media Foundation";
    }
    return "";
}

std::pair<std::uint32_t, std::uint32_t> max_resolution_pixels(MaxResolution preset) {
    switch (preset) {
        case MaxResolution::Qhd25k:
            return {2560, 1440};
        case MaxResolution::Fhd2k:
            return {1920, 1080};
        // Serves both Uhd4k and None.
        default:
            return {3840, 2160};
    }
}

std::optional<std::string_view> max_resolution_text(MaxResolution preset) {
    switch (preset) {
        case MaxResolution::Uhd4k:
            return "4k";
        case MaxResolution::Qhd25k:
            return "2.5k";
        case MaxResolution::Fhd2k:
            return "2k";
        case MaxResolution::None:
            return std::nullopt;
    }
    return std::nullopt;
}

// The viewer bitrate isn't part of the snapshot; explicit_bitrate_kbps is what takes it into
// account.
StreamTunables stream_tunables() {
    StreamTunables t;
    t.fps_override = unpack(g_fps_override.load());
    t.backend = static_cast<EncoderBackend>(g_backend.load());
    t.max_resolution = static_cast<MaxResolution>(g_max_resolution.load());
    t.control_bitrate_kbps = unpack(g_control_bitrate.load());
    return t;
}

std::optional<bool> virtual_display_override() {
    const auto v = g_virtual_display.load();
    if (v == 2) return std::nullopt;
    return v == 1;
}

void set_encoder_backend(EncoderBackend backend) {
    g_backend.store(static_cast<std::uint8_t>(backend));
}

void set_fps_override(std::uint32_t fps) {
    // Unlike the bitrate setters, 0 doesn't clear here: it is stored as a set value of 0.
    g_fps_override.store(kSet | fps);
}

void set_max_resolution(MaxResolution preset) {
    g_max_resolution.store(static_cast<std::uint8_t>(preset));
}

void set_control_bitrate(std::uint32_t kbps) {
    // The bare 0 has no flag bit, so it reads back as not set.
    g_control_bitrate.store(kbps == 0 ? 0 : kSet | std::min(kbps, kMaxBitrateKbps));
}

void set_virtual_display_override(bool on) {
    g_virtual_display.store(on ? 1 : 0);
}

void set_viewer_bitrate_mbps(std::uint32_t mbps) {
    // Capped before the multiplication, which therefore can't overflow: 80 becomes 50 and is
    // stored as 50000, the same limit as kMaxBitrateKbps.
    g_viewer_bitrate.store(mbps == 0 ? 0 : kSet | (std::min(mbps, 50u) * 1000));
}

std::optional<std::uint32_t> explicit_bitrate_kbps() {
    // Setting a viewer rate leaves the control rate stored, so clearing the viewer's brings the
    // control rate back into force.
    if (auto viewer = unpack(g_viewer_bitrate.load())) return viewer;
    return unpack(g_control_bitrate.load());
}

void reset_tunables_for_tests() {
    // These must match the initialisers above; the congestion state is separate and has its own
    // reset.
    g_fps_override.store(0);
    g_backend.store(0);
    g_max_resolution.store(static_cast<std::uint8_t>(MaxResolution::None));
    g_virtual_display.store(2);
    g_control_bitrate.store(0);
    g_viewer_bitrate.store(0);
}

}  // namespace quarn::screen::server::encoder
