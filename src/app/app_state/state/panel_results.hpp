#pragma once
// Answers for the panels of a tab (debug console, quick commands, AI conversations) and for single
// widgets (translations, voice transcriptions and polishing), and what those widgets receive.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace quarn::app::app_state {

// The debug console keeps this many entries; older ones leave from the front.
inline constexpr std::size_t kDebugOutputLimit = 2000;

// Payload of kTranslation (32), for the component that asked.
struct TranslationResultPayload {
    std::string message_id;
    std::string translation;
    std::optional<std::string> error;
    std::uint64_t component_id = 0;
    bool operator==(const TranslationResultPayload&) const = default;
};

// Payload of kVoiceTranscription (23).
struct VoiceTranscriptionResultPayload {
    std::optional<double> decompress_ms;
    std::optional<double> transcribe_ms;
    std::string text;
    std::optional<std::string> error;
    bool operator==(const VoiceTranscriptionResultPayload&) const = default;
};

// Payload of kVoicePolish (33), for the component that asked.
struct VoicePolishResultPayload {
    std::string request_id;
    std::string text;
    std::optional<std::string> error;
    std::uint64_t component_id = 0;
    bool operator==(const VoicePolishResultPayload&) const = default;
};

}  // namespace quarn::app::app_state
