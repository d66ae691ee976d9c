/*
 * Computes the voice dialog's frames by plain arithmetic in window coordinates and formats its
 * clock text. Nothing here keeps state: parts sized by their text take measured widths as
 * arguments, so neighbours in a row must be given the same widths to line up. Content runs from x
 * 16 to x 464. The phase changes only the stage's height, and the waveform, particle and caption
 * frames follow from the stage.
 */
#include "app/ui/voice_input/layout.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

namespace quarn::app::ui::voice_input {

using quarn::ui::Rect;

Rect close_btn_frame() {
    return {444, 8, 28, 28};
}
Rect picker_frame() {
    return {112, 28, 348, 48};
}
Rect picker_box_frame() {
    return {112, 48, 348, 28};
}

Rect stage_frame(VoicePhase phase) {
    return {16, 130, 448, phase == VoicePhase::Recording ? 236 : 270};
}

// At most 200 high and centred in the stage: while recording the stage is 236 high, so the top is
// 130 + 18 = 148.
Rect waveform_frame(VoicePhase phase) {
    const Rect s = stage_frame(phase);
    const std::int32_t h = std::min(s.h, 200);
    return {s.x, s.y + std::max(s.h - 200, 0) / 2, s.w, h};
}

// Keeps 24 free below for the caption: when processing, max(200, 270 - 24) = 246, so the caption
// spans y 376 to 400, the stage's end.
Rect particle_frame(VoicePhase phase) {
    const Rect s = stage_frame(phase);
    return {s.x, s.y, s.w, std::max(std::min(s.h, 200), s.h - 24)};
}

Rect processing_caption_frame(VoicePhase phase) {
    const Rect p = particle_frame(phase);
    return {p.x, p.y + p.h, p.w, 24};
}

Rect stop_btn_frame(std::int32_t stop_w) {
    return {464 - stop_w, kButtonRowY, stop_w, kButtonHeight};
}
// Ends 8 left of the stop button: with widths 60 and 50, stop starts at 404 and reset covers 346
// to 396.
Rect reset_btn_frame(std::int32_t stop_w, std::int32_t reset_w) {
    return {456 - stop_w - reset_w, kButtonRowY, reset_w, kButtonHeight};
}
Rect mode_pill_frame(std::int32_t pill_w) {
    return {16, 96, pill_w, 24};
}
Rect auto_polish_chk_frame(std::int32_t check_w, bool polish_available) {
    if (!polish_available) return {464, 96, 0, 24};
    // The extra 16 of width keeps the right edge at 464 whatever the label measures.
    return {448 - check_w, 96, check_w + 16, 24};
}
Rect textarea_frame(bool has_timings) {
    return {16, 132, 448, has_timings ? 250 : 268};
}
Rect rerecord_btn_frame(std::int32_t w) {
    return {16, kButtonRowY, w, kButtonHeight};
}
// 24 is the left margin of 16 plus a gap of 8; polish_btn_frame adds a second gap, hence its 32.
Rect insert_btn_frame(std::int32_t rerecord_w, std::int32_t w) {
    return {rerecord_w + 24, kButtonRowY, w, kButtonHeight};
}
Rect polish_btn_frame(std::int32_t rerecord_w, std::int32_t insert_w, std::int32_t w) {
    return {rerecord_w + insert_w + 32, kButtonRowY, w, kButtonHeight};
}
Rect submit_btn_frame(std::int32_t w) {
    return {464 - w, kButtonRowY, w, kButtonHeight};
}
Rect copy_overlay_frame(const Rect& t) {
    return {t.x + t.w - 34, t.y + 8, 26, 26};
}

// Part seconds are dropped, not rounded: 61999 ms gives "01:01".
std::string format_duration_mmss(std::uint64_t ms) {
    return fmt::format("{:02}:{:02}", ms / 60000, (ms / 1000) % 60);
}

std::string timing_line(std::uint64_t elapsed_ms, const std::optional<VoiceTimings>& timings,
                        std::optional<std::uint64_t> polish_ms) {
    std::vector<std::string> parts;
    // A missing decompress time counts as 0, so this part appears whenever there are timings;
    // Transcribe needs its own value.
    if (timings)
        parts.push_back(fmt::format("Prepare {:.1f}ms", timings->decompress_ms.value_or(0) +
                                                            timings->encode_ms + timings->upload_ms));
    if (timings && timings->transcribe_ms)
        parts.push_back(fmt::format("Transcribe {:.1f}ms", *timings->transcribe_ms));
    if (polish_ms) parts.push_back(fmt::format("Polish {:.1f}s", static_cast<double>(*polish_ms) / 1000.0));
    std::string line = format_duration_mmss(elapsed_ms);
    if (!parts.empty()) {
        line += " (";
        for (std::size_t i = 0; i < parts.size(); ++i) {
            if (i > 0) line += " · ";
            line += parts[i];
        }
        line += ")";
    }
    return line;
}

}  // namespace quarn::app::ui::voice_input
