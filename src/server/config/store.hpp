#pragma once
// ConfigManager: the one live server configuration. It finds server.json, reads or creates it, brings
// old or incomplete documents up to date, validates them, rewrites the file when anything changed, and
// then serves the configuration to every service: copies (`snapshot`), whole replacement (`replace`),
// typed partial updates (`apply_patch`), read-change-write updates (`update`) and a change channel
// (`subscribe`).
//
// Changes run one at a time: each takes the update lock, starts from the configuration as it is at
// that moment, validates, writes the file (temporary file, fsync, rename; 0600 in a 0700 folder),
// swaps the live copy and publishes it, all before the next change starts. So overlapping changes
// never lose one another, file writes never interleave, and subscribers see changes in order. A
// failed change leaves both the file and the live configuration as they were.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "common/async/async.hpp"
#include "common/async/mutex.hpp"
#include "common/async/watch.hpp"
#include "core/expected.hpp"
#include "core/records/connection.hpp"
#include "server/config/patch.hpp"
#include "server/config/types.hpp"
#include "server/config/validation.hpp"

namespace quarn::server::config {

class ConfigError {
public:
    enum class Kind { Io, Serialize, Validation, BadRequest };

    static ConfigError io(std::string message) { return {Kind::Io, std::move(message)}; }
    static ConfigError serialize(std::string message) { return {Kind::Serialize, std::move(message)}; }
    static ConfigError validation(std::string message) { return {Kind::Validation, std::move(message)}; }
    static ConfigError bad_request(std::string message) { return {Kind::BadRequest, std::move(message)}; }

    Kind kind() const { return kind_; }
    // The inner text (the validation message, the I/O or JSON error).
    const std::string& message() const { return message_; }
    // "I/O error: ...", "Failed to serialize configuration: ...", "Configuration validation failed: ...",
    // "Bad request: ...".
    std::string to_string() const;
    // The kind's name and the inner text: `Validation("...")`.
    std::string debug_string() const;
    bool operator==(const ConfigError&) const = default;

private:
    ConfigError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
    Kind kind_;
    std::string message_;
};

struct ConfigUpdateResult {
    TerminalServerConfig config;  // as stored
    bool restart_required = false;
};

using ConfigReceiver = common::async::WatchReceiver<TerminalServerConfig>;

// TERMINAL_SERVER_CONFIG_FILE as it is, else <home>/.ostrelterminal/server.json with the home from
// USERPROFILE, else HOME.
expected<std::filesystem::path, ConfigError> config_file_path();

// The text that persisting writes: every secret in its stored form (addon, provider, speech and LLM
// secrets protected here, server keys and environment values by the document writer). Answers that
// show the configuration "as stored" use this, so no secret held in clear in memory leaves.
expected<std::string, ConfigError> stored_config_text(const TerminalServerConfig& config);

// Writes stored_config_text() to `path` (temporary file, fsync, rename; 0600, missing folders 0700).
expected<void, ConfigError> persist_config_blocking(const std::filesystem::path& path,
                                                    const TerminalServerConfig& config);
Async<expected<void, ConfigError>> persist_config(std::filesystem::path path, TerminalServerConfig config);

// Fill a blank server id (a new UUID) or name (the host name, else "Ostrel Terminal"); true when
// they changed the configuration.
bool ensure_server_id(TerminalServerConfig& config);
bool ensure_server_name(TerminalServerConfig& config);

// The capability summary that connections send to clients.
core::ServerInfo public_server_info(const TerminalServerConfig& config);

class ConfigManager : public std::enable_shared_from_this<ConfigManager> {
public:
    using Result = expected<std::shared_ptr<ConfigManager>, ConfigError>;
    using Change = std::function<expected<void, ConfigError>(TerminalServerConfig&)>;

    static Async<Result> load();
    static Async<Result> load_from_path(std::filesystem::path path);
    // For plain threads (command-line actions); never on a runtime worker.
    static Result load_from_path_blocking(const std::filesystem::path& path);

    ConfigManager(const ConfigManager&) = delete;
    ConfigManager& operator=(const ConfigManager&) = delete;

    const std::filesystem::path& path() const { return path_; }

    // A deep, independent copy of the live configuration.
    Async<TerminalServerConfig> snapshot() const;
    TerminalServerConfig current() const;

    Async<expected<TerminalServerConfig, ConfigError>> replace(TerminalServerConfig config);
    Async<expected<ConfigUpdateResult, ConfigError>> apply_patch(ConfigPatchRequest patch);
    // Runs `change` on a copy of the configuration as it is when the update's turn comes, then stores
    // the result as `replace` does. An error from `change` leaves everything as it was.
    Async<expected<TerminalServerConfig, ConfigError>> update(Change change);

    // A receiver whose waits complete for changes made after this call; reading it gives the newest
    // configuration. Closed when the manager is gone.
    ConfigReceiver subscribe() const { return sender_.subscribe(); }

    // The feature sections that failed their checks at load. Each is live in its off form (its feature
    // switched off, see switch_off_section) while server.json keeps it as the user wrote it, until a
    // change gives the section a new value that passes.
    std::vector<SectionProblem> section_problems() const;

private:
    struct Private {};

public:
    // `as_read`: the configuration before the sections of `held` were switched off.
    ConfigManager(Private, std::filesystem::path path, TerminalServerConfig config,
                  TerminalServerConfig as_read = {}, std::vector<SectionProblem> held = {});

private:
    // Validates, persists and publishes `next`; the caller holds the update lock.
    Async<expected<void, ConfigError>> commit(const TerminalServerConfig& next);

    std::filesystem::path path_;
    common::async::AsyncMutex<> update_lock_;
    // The held sections and their text as read; changed only under the update lock.
    mutable std::mutex held_mutex_;
    std::vector<SectionProblem> held_;
    TerminalServerConfig as_read_;
    // The live configuration: the value of the change channel, read under its shared lock.
    common::async::WatchSender<TerminalServerConfig> sender_;
};

}  // namespace quarn::server::config
