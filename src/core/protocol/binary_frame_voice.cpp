#include "core/protocol/binary_frame_voice.hpp"

#include "core/json/codec.hpp"

namespace quarn::core::protocol {

namespace {
// The message reader's own nesting limit; the context stands alone here, so it gets all of it.
constexpr std::size_t kContextMaxDepth = 128;
}  // namespace

std::optional<std::string> voice_context_to_json(const VoiceInputOptimizationContext& context) {
    std::string out;
    json::Writer w(out);
    json::write_value(w, context);
    if (w.failed()) return std::nullopt;
    return out;
}

expected<VoiceInputOptimizationContext, BinaryFrameError> voice_context_from_json(std::string_view text) {
    json::Reader r(text, json::ReadOptions{.max_depth = kContextMaxDepth});
    VoiceInputOptimizationContext context;
    if (json::read_value(r, context) && !r.at_end()) r.fail_here("trailing characters");
    if (r.failed()) {
        return unexpected(BinaryFrameError{"Invalid voice transcription context", r.error().message()});
    }
    return context;
}

}  // namespace quarn::core::protocol
