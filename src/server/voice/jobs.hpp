#pragma once
// The two addon jobs behind voice input: a recording turned into text by the voice addon that the
// speech settings name, and a transcript polished by the LLM addon chosen for voice polishing with
// the context the request handler gathered. Both block (the script engine is synchronous): callers run
// them on the blocking pool. Neither keeps state between calls.

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/expected.hpp"
#include "core/records/voice.hpp"

namespace quarn::server::config {
struct TerminalServerConfig;
}
namespace quarn::server::addon {
class AddonHost;
}

namespace quarn::server::voice {

// Which system prompt a polish uses: chosen by the context expansion.
enum class VoicePolishMode { NoTerminal = 0, Shell = 1, Application = 2 };

// The base prompt, followed by the shell or application addendum for those modes.
std::string polish_system_prompt(VoicePolishMode mode);
// "Terminal session: ..." for the context's variant.
std::string polish_context_summary(const core::VoiceInputOptimizationContext& context);
// The user message: summary, expanded context (or a placeholder when blank) and the trimmed transcript.
std::string polish_user_message(std::string_view summary, std::string_view expanded, std::string_view text);
// The model's answer trimmed, with one enclosing pair of apostrophes or double quotes removed.
std::string clean_polish_answer(std::string_view content);

// The built-in addon that speaks to the local speech companion.
inline constexpr std::string_view kCompanionAddon = "ostrel-voice";

// The provider settings the voice addon runs with: those of the speech settings, and for the
// companion's addon without an address of its own, the address the companion is set to listen on (so
// that a changed speech port carries over).
std::map<std::string, std::string> voice_addon_settings(const config::TerminalServerConfig& config,
                                                        const std::string& provider);
// The companion addon's own address when the settings give one (decrypted), else nothing.
std::optional<std::string> companion_addon_address(const config::TerminalServerConfig& config);

// Runs the voice addon `provider` over mono 16 kHz samples: the transcript or the error text.
expected<std::string, std::string> transcribe_with_voice_addon(const config::TerminalServerConfig& config,
                                                               const std::string& provider,
                                                               std::span<const float> samples,
                                                               const addon::AddonHost& host);

// Polishes `text` (an empty text for a blank one, without asking any model).
expected<std::string, std::string> polish_voice_text(const std::string& text,
                                                     const core::VoiceInputOptimizationContext& context,
                                                     VoicePolishMode mode, const std::string& expanded,
                                                     const config::TerminalServerConfig& config,
                                                     const addon::AddonHost& host);

}  // namespace quarn::server::voice
