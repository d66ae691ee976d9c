#pragma once
// The process-wide stream tunables that the control socket writes and new streams pick up, and the
// encoder back-ends reported to it. Each value is read and written atomically on its own; a snapshot
// of several is not atomic as a whole.

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace quarn::screen::server::encoder {

enum class EncoderBackend : std::uint8_t { Auto = 0, Vendor = 1, D3d12 = 2, Mf = 3 };
inline constexpr EncoderBackend kEncoderBackends[] = {EncoderBackend::Auto, EncoderBackend::Vendor,
                                                      EncoderBackend::D3d12, EncoderBackend::Mf};

std::string_view backend_id(EncoderBackend backend);
std::string_view backend_label(EncoderBackend backend);

enum class MaxResolution : std::uint8_t { Uhd4k = 0, Qhd25k = 1, Fhd2k = 2, None = 3 };
// "4k", "2.5k", "2k"; nothing for None.
std::optional<std::string_view> max_resolution_text(MaxResolution preset);
// The preset's pixel size; not set counts as 4k.
std::pair<std::uint32_t, std::uint32_t> max_resolution_pixels(MaxResolution preset);

// The largest control or viewer bitrate that is stored, in kbit/s.
inline constexpr std::uint32_t kMaxBitrateKbps = 50000;

struct StreamTunables {
    std::optional<std::uint32_t> fps_override;
    EncoderBackend backend = EncoderBackend::Auto;
    MaxResolution max_resolution = MaxResolution::None;
    std::optional<std::uint32_t> control_bitrate_kbps;
};

StreamTunables stream_tunables();
// Nothing when not set.
std::optional<bool> virtual_display_override();

void set_encoder_backend(EncoderBackend backend);
void set_fps_override(std::uint32_t fps);
void set_max_resolution(MaxResolution preset);
// 0 clears; other values are stored capped at kMaxBitrateKbps.
void set_control_bitrate(std::uint32_t kbps);
void set_virtual_display_override(bool on);
// A viewer's VideoQuality in Mbit/s: 0 clears, else min(q, 50) × 1000 kbit/s.
void set_viewer_bitrate_mbps(std::uint32_t mbps);

// The viewer's override when set, else the control bitrate when set.
std::optional<std::uint32_t> explicit_bitrate_kbps();

// Back to the initial values, for tests.
void reset_tunables_for_tests();

}  // namespace quarn::screen::server::encoder
