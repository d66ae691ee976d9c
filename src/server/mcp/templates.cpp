#include "server/mcp/templates.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <stdexcept>

#include "common/unicode_trim.hpp"

namespace quarn::server::mcp {

namespace {

struct Builtin {
    std::string_view id;
    std::string_view display_name;
    std::string_view executable;
    std::string_view command_template;
    std::string_view note;
};

// Single quotes: the shell hands the variable's name to the agent, which reads its value itself, so the
// secret never appears in a command line.
constexpr std::string_view kClaudeCommand =
    R"({executable} mcp add --transport http quarn-mcp {url}{#token} --header 'Authorization: Bearer {token}'{/token})";
constexpr std::string_view kCodexCommand =
    "{executable} mcp add quarn-mcp --url {url}{#token} --bearer-token-env-var QUARN_MCP_TOKEN{/token}";
constexpr std::string_view kKimiCommand =
    "/mcp-config add an HTTP MCP, url is {url}{#token}, bearerTokenEnvVar is QUARN_MCP_TOKEN{/token}";
constexpr std::string_view kPromptCommand =
    "Add an HTTP MCP server named quarn-mcp with URL {url}.{#token} Authenticate with the Bearer token from "
    "the "
    "QUARN_MCP_TOKEN environment variable.{/token} Update your MCP configuration directly.";

constexpr std::array<Builtin, 8> kBuiltins{{
    {"claude", "Claude Code", "claude", kClaudeCommand, ""},
    {"codex", "Codex", "codex", kCodexCommand,
     "Apply the 'Ostrel Terminal MCP Bearer Token' environment profile to the terminal before running this "
     "command \u2014 Codex reads the access token from the QUARN_MCP_TOKEN environment variable it defines."},
    {"kimi", "Kimi Code", "kimi", kKimiCommand,
     "Kimi Code has no MCP add command \u2014 this text is a chat prompt, not a shell command. Apply the "
     "'Ostrel "
     "Terminal MCP Bearer Token' environment profile to the terminal BEFORE launching Kimi (a running "
     "process "
     "won't see new variables); the prompt registers the server with bearerTokenEnvVar=QUARN_MCP_TOKEN, so "
     "the "
     "token itself never appears in the chat."},
    {"pi", "Pi Agent", "pi", kPromptCommand,
     "This text is a chat prompt, not a shell command. Apply the 'Ostrel Terminal MCP Bearer Token' "
     "environment "
     "profile to the terminal BEFORE launching Pi, then send the prompt in the Pi session so the agent can "
     "update its MCP configuration directly. Run /mcp in the session to inspect the connection."},
    {"opencode", "OpenCode", "opencode", kPromptCommand,
     "This text is a chat prompt, not a shell command. Apply the 'Ostrel Terminal MCP Bearer Token' "
     "environment "
     "profile to the terminal BEFORE launching OpenCode, then send the prompt in the OpenCode session so the "
     "agent can update its MCP configuration directly."},
    {"qwen", "Qwen Code", "qwen", kPromptCommand,
     "This text is a chat prompt, not a shell command. Apply the 'Ostrel Terminal MCP Bearer Token' "
     "environment "
     "profile to the terminal BEFORE launching Qwen Code, then send the prompt in the Qwen Code session so "
     "the "
     "agent can update its MCP configuration directly. Run /mcp in the session to inspect the connection."},
    {"deepseek", "Brenn Harness", "brenn", kPromptCommand,
     "This text is a chat prompt, not a shell command. Apply the 'Ostrel Terminal MCP Bearer Token' "
     "environment "
     "profile to the terminal BEFORE launching Brenn Harness, then send the prompt in the Brenn Harness "
     "session "
     "so the agent can update its MCP configuration directly."},
    {"default", "Generic", "", kPromptCommand,
     "This text is a chat prompt, not a shell command. Apply the 'Ostrel Terminal MCP Bearer Token' "
     "environment "
     "profile to the terminal BEFORE launching your agent, then send the prompt in its conversation so the "
     "agent "
     "can update its MCP configuration directly."},
}};

constexpr std::string_view kTokenReference = "${QUARN_MCP_TOKEN}";

bool is_builtin_id(std::string_view id) {
    return std::ranges::any_of(kBuiltins, [id](const Builtin& b) { return b.id == id; });
}

McpTemplateView configured_view(std::string id, const config::McpTemplateConfig& c, bool builtin) {
    return {std::move(id), c.display_name, c.executable, c.command_template, c.description, builtin, true};
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// The template with each closed "{#token}...{/token}" passage kept (without its markers) or dropped.
std::string token_passages(std::string_view text, bool keep) {
    constexpr std::string_view open = "{#token}", close = "{/token}";
    std::string out;
    for (;;) {
        const auto start = text.find(open);
        if (start == std::string_view::npos) break;
        out += text.substr(0, start);
        const auto end = text.find(close, start + open.size());
        if (end == std::string_view::npos) {
            out += text.substr(start);
            return out;
        }
        if (keep) out += text.substr(start + open.size(), end - start - open.size());
        text.remove_prefix(end + close.size());
    }
    out += text;
    return out;
}

}  // namespace

std::vector<McpTemplateView> merged_templates(const config::McpConfig& mcp) {
    std::vector<McpTemplateView> views;
    for (const auto& b : kBuiltins) {
        if (auto it = mcp.templates.find(std::string(b.id)); it != mcp.templates.end()) {
            views.push_back(configured_view(it->first, it->second, true));
        } else {
            views.push_back({std::string(b.id), std::string(b.display_name), std::string(b.executable),
                             std::string(b.command_template), std::string(b.note), true, false});
        }
    }
    // The map is ordered by key in byte order already.
    for (const auto& [id, c] : mcp.templates) {
        if (!is_builtin_id(id)) views.push_back(configured_view(id, c, false));
    }
    return views;
}

const McpTemplateView& find_template(const std::vector<McpTemplateView>& templates, std::string_view key) {
    for (const auto& t : templates)
        if (!t.executable.empty() && t.executable == key) return t;
    for (const auto& t : templates)
        if (t.id == key) return t;
    for (const auto& t : templates)
        if (t.id == "default") return t;
    throw std::logic_error("the default MCP template is always present");
}

std::string render_for_view(const McpTemplateView& view, std::string_view default_executable,
                            const config::McpConfig& mcp) {
    const std::string_view executable = view.executable.empty() ? default_executable : view.executable;
    const std::string url = fmt::format("http://localhost:{}/terminal/mcp", mcp.port);
    std::string text = token_passages(view.command_template, !mcp.access_token.empty());
    replace_all(text, "{executable}", executable);
    replace_all(text, "{url}", url);
    // Set-up texts are typed into terminals and chats, where another user reads a command line: they
    // name the variable that carries the token, never the token itself.
    replace_all(text, "{token}", kTokenReference);
    return std::string(common::trim_unicode_whitespace(text));
}

bool presentable_mcp_token(std::string_view token) {
    return std::ranges::all_of(token, [](char c) {
        return c > ' ' && c < 0x7f && c != '"' && c != '\'' && c != '\\' && c != '$' && c != '`';
    });
}

}  // namespace quarn::server::mcp
