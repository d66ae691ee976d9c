#pragma once
// Where the voice dialog's parts go in its 480 × 460 window, phase by phase, and the texts of its clock
// and timing line.

#include <cstdint>
#include <optional>
#include <string>

#include "ui/types.hpp"

namespace quarn::app::ui::voice_input {

enum class VoicePhase : std::uint8_t { Recording = 0, Processing = 1, Result = 2 };

// The last transcription's timings: the server's, and the sending side's.
struct VoiceTimings {
    std::optional<double> decompress_ms;
    std::optional<double> transcribe_ms;
    double encode_ms = 0;
    double upload_ms = 0;
};

inline constexpr std::int32_t kDialogWidth = 480;
inline constexpr std::int32_t kDialogHeight = 460;
inline constexpr std::int32_t kButtonRowY = 427;
inline constexpr std::int32_t kButtonHeight = 22;

quarn::ui::Rect close_btn_frame();
quarn::ui::Rect picker_frame();
quarn::ui::Rect picker_box_frame();
quarn::ui::Rect stage_frame(VoicePhase phase);
quarn::ui::Rect waveform_frame(VoicePhase phase);
quarn::ui::Rect particle_frame(VoicePhase phase);
quarn::ui::Rect processing_caption_frame(VoicePhase phase);
quarn::ui::Rect stop_btn_frame(std::int32_t stop_w);
quarn::ui::Rect reset_btn_frame(std::int32_t stop_w, std::int32_t reset_w);
quarn::ui::Rect mode_pill_frame(std::int32_t pill_w);
// The checkbox's measured width; the empty frame (464, 96, 0, 24) when polishing is unavailable.
quarn::ui::Rect auto_polish_chk_frame(std::int32_t check_w, bool polish_available);
quarn::ui::Rect textarea_frame(bool has_timings);
quarn::ui::Rect rerecord_btn_frame(std::int32_t rerecord_w);
quarn::ui::Rect insert_btn_frame(std::int32_t rerecord_w, std::int32_t insert_w);
quarn::ui::Rect polish_btn_frame(std::int32_t rerecord_w, std::int32_t insert_w, std::int32_t polish_w);
quarn::ui::Rect submit_btn_frame(std::int32_t submit_w);
quarn::ui::Rect copy_overlay_frame(const quarn::ui::Rect& textarea);

// "mm:ss", minutes uncapped.
std::string format_duration_mmss(std::uint64_t ms);
// "00:07 (Prepare 35.2ms · Transcribe 812.5ms · Polish 1.4s)"; the parentheses only with parts.
std::string timing_line(std::uint64_t elapsed_ms, const std::optional<VoiceTimings>& timings,
                        std::optional<std::uint64_t> polish_ms);

}  // namespace quarn::app::ui::voice_input
