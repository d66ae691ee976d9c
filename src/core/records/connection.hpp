#pragma once
// The role a connection declares in its Hello, and the public capabilities of a server.

#include <cstdint>

#include "core/json/rules.hpp"

namespace quarn::core {

enum class ConnectionKind { Primary, Terminal, Request, Debug, RelayPrimary, RelayRequest };
QUARN_DESCRIBE_ENUM(ConnectionKind, Primary, Terminal, Request, Debug, RelayPrimary, RelayRequest)

// The public capabilities of a server (the record the ServerInfo message carries). Camel-case keys.
struct ServerInfo {
    std::uint16_t config_port = 0;
    bool voice_enabled = false;
    bool voice_polish_enabled = false;
    bool git_commit_message_llm_valid = false;
    bool translation_llm_valid = false;
    bool remote_desktop_enabled = false;
    bool operator==(const ServerInfo&) const = default;
};
QUARN_DESCRIBE(ServerInfo, (config_port, voice_enabled, voice_polish_enabled, git_commit_message_llm_valid,
                            translation_llm_valid, remote_desktop_enabled))
QUARN_JSON_RECORD(ServerInfo, json::camel_keys, json::defaulted("voice_polish_enabled"),
                  json::defaulted("remote_desktop_enabled"))

}  // namespace quarn::core
