#pragma once
// server.json as text: the lenient reader (unknown keys skipped, missing keys defaulted, a key given
// twice an error, numbers checked against their width) and the complete writer (every field in a fixed
// order, pretty with two-space indentation).
//
// Secrets at rest are handled here: the reader decrypts the server keys (an undecryptable key stays in
// its stored form) and environment values (an undecryptable value fails the whole read); the writer
// stores both protected and fails rather than write either in clear. Addon, provider and speech
// secrets pass unchanged (the store protects them when it persists).

#include <string>
#include <string_view>

#include "core/expected.hpp"
#include "core/json/error.hpp"
#include "server/config/types.hpp"

namespace quarn::server::config {

struct ParsedConfig {
    TerminalServerConfig config;
    // A default that generates a secret (a missing "server" or "mcp" section, a missing MCP token)
    // was used: the document must be written back so the secret stays the same on the next start.
    bool generated_secrets = false;
    // A secret that is stored protected (the MCP token) was read in clear: the document must be written
    // back so that it is protected on disk.
    bool clear_secrets = false;
};

// Reads a whole document; trailing characters fail. Errors carry line, column and the JSON path.
expected<ParsedConfig, core::json::Error> parse_config_document(std::string_view text);
expected<TerminalServerConfig, core::json::Error> parse_config(std::string_view text);

struct DocumentWriteError {
    enum class Kind {
        Protect,  // a server key, the MCP token or an environment value could not be encrypted (nothing is
                  // written in clear)
        Json,     // the writer refused a value (text that is not UTF-8)
    };
    Kind kind;
    std::string message;
};

// The stored form of the document as pretty JSON without a trailing newline.
expected<std::string, DocumentWriteError> serialize_config(const TerminalServerConfig& config);
// The same as one value of a larger document (a web answer that embeds the configuration).
expected<void, DocumentWriteError> write_config(json::Writer& w, const TerminalServerConfig& config);

// "description at line L column C", with the JSON path in front when there is one.
std::string describe_json_error(const core::json::Error& error);

}  // namespace quarn::server::config
