#pragma once
// The upload of recorded speech: one multipart/form-data part "file" holding audio.wav.

#include <span>
#include <string>

namespace quarn::server::addon {

// "----ostrelsupervisor" and the lower-case hex of (nanoseconds since 1970 XOR the process id).
std::string multipart_boundary();

// The whole form body, the WAV written straight into it (one allocation of the final size).
std::string wav_form_body(std::span<const float> samples, const std::string& boundary);

}  // namespace quarn::server::addon
