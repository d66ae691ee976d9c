#pragma once
// The JSON text of a dictation's context inside a "VTV2" frame: the same text that the context has in
// the message's JSON form. Kept apart so that only one file pulls in the JSON record codec.

#include <optional>
#include <string>
#include <string_view>

#include "core/expected.hpp"
#include "core/protocol/binary_frame_io.hpp"
#include "core/records/voice.hpp"

namespace quarn::core::protocol {

// Nothing when the context cannot be written (a text field that is not valid UTF-8).
std::optional<std::string> voice_context_to_json(const VoiceInputOptimizationContext& context);
// Fails with "Invalid voice transcription context", the JSON reader's error as the cause.
expected<VoiceInputOptimizationContext, BinaryFrameError> voice_context_from_json(std::string_view text);

}  // namespace quarn::core::protocol
