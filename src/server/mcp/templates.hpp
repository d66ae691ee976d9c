#pragma once
// Set-up texts that register this server's terminal MCP endpoint with an AI coding agent: eight
// built-in templates, each of which the "mcp" settings' "templates" map can replace by id, plus the
// configured ones. Rendering fills in the executable and the endpoint URL, refers to the bearer token by
// the environment variable the terminals carry ("${QUARN_MCP_TOKEN}"), and keeps the
// "{#token}...{/token}" passages only when a token is configured.

#include <string>
#include <string_view>
#include <vector>

#include "server/config/types.hpp"

namespace quarn::server::mcp {

struct McpTemplateView {
    std::string id;
    std::string display_name;
    std::string executable;  // may be empty
    std::string command_template;
    std::string note;  // may be empty
    bool builtin = false;
    bool modified = false;  // the texts come from the configuration
    bool operator==(const McpTemplateView&) const = default;
};

// The built-ins in their fixed order (each replaced by a configured template of the same id), then the
// other configured templates by id in byte order.
std::vector<McpTemplateView> merged_templates(const config::McpConfig& mcp);

// The first template whose non-empty executable is `key`, else the first whose id is `key`, else the
// "default" one.
const McpTemplateView& find_template(const std::vector<McpTemplateView>& templates, std::string_view key);

// The set-up text of a template: "{executable}" becomes its executable (or `default_executable` when
// it has none), "{url}" the local endpoint on the configured port, "{token}" the reference
// "${QUARN_MCP_TOKEN}" (the token itself never goes into a set-up text); white space around the result is
// removed.
std::string render_for_view(const McpTemplateView& view, std::string_view default_executable,
                            const config::McpConfig& mcp);

// Whether a token can go into the rendered set-up commands, which users paste into a shell inside
// double quotes: visible ASCII without quotes, backslashes, "$" or "`".
bool presentable_mcp_token(std::string_view token);

}  // namespace quarn::server::mcp
