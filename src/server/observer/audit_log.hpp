#pragma once
// The per-session audit file of auto-confirm, ~/.ostrelterminal/sessions/<session id>/auto_confirm.log:
// one record per analysis and per automatic Enter, appended while the session's auto-confirm is on. It
// holds screen text, so it is created 0600 in a 0700 folder; failures are logged and never stop the
// observer.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/records/session_id.hpp"
#include "server/observer/analysis.hpp"

namespace quarn::server::observer {

// Creates the session's log folder (0700) and gives the file's path; nothing when that fails.
std::optional<std::filesystem::path> auto_confirm_log_path(const core::SessionId& session);
std::optional<std::filesystem::path> auto_confirm_log_path_in(const std::filesystem::path& dir);

// Appends the text (creating the file 0600); a failure is a warning in the log.
void append_auto_confirm_log(const std::filesystem::path& path, std::string_view text);

// "selection", "confirm", "confirm_special", "other" for a prompt, "idle" without one.
std::string_view audit_status_text(const std::optional<PromptMatch>& prompt);

// The two records; `now_ms` is milliseconds since the Unix epoch.
std::string analysis_record(std::int64_t now_ms, bool llm_succeeded, const std::optional<PromptMatch>& prompt,
                            std::string_view snapshot);
std::string executed_record(std::int64_t now_ms, const PromptMatch& prompt);

// Milliseconds since the Unix epoch, 0 before it.
std::int64_t unix_millis_now();

void log_analysis(const core::SessionId& session, bool llm_succeeded,
                  const std::optional<PromptMatch>& prompt, std::string_view snapshot);
void log_auto_confirm_executed(const core::SessionId& session, const PromptMatch& prompt);

}  // namespace quarn::server::observer
