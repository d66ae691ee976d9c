#pragma once
// Mutes the default audio output while the voice dialog records, and unmutes it afterwards unless it
// was muted before. Runs `pactl` with argv, each run bounded in time; every outcome goes to the log.

#include <chrono>
#include <string>
#include <vector>

#include "core/expected.hpp"

namespace quarn::app::platform::audio {

// Mutes the default output if it is not muted. True means "leave the output alone afterwards" (it was
// muted already, or muting failed); false means this call muted it.
bool mute_default_output();
// Unmutes the default output unless `was_muted`.
void restore_default_output(bool was_muted);

// Runs pactl with these arguments; its trimmed standard output on success.
expected<std::string, std::string> run_pactl(const std::vector<std::string>& args);
// Whether a program named "pactl" lies in a directory of PATH.
bool has_in_path();
void log_env_diagnostics();

inline constexpr std::chrono::milliseconds kPactlTimeout{2000};

}  // namespace quarn::app::platform::audio
