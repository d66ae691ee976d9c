#include <algorithm>

#include "core/json/debug_quote.hpp"
#include "server/config/types.hpp"
#include "server/mcp/templates.hpp"
#include "server/web/api/common.hpp"
#include "server/web/api/json_body.hpp"
#include "server/web/api/mcp.hpp"

namespace quarn::server::web::api {

namespace json = ::quarn::core::json;
using config::ConfigError;
using config::TerminalServerConfig;

struct WebMcpTemplate {
    std::string id;
    std::string display_name;
    std::string executable;
    std::string command_template;
    std::string description;
    bool builtin = false;
    bool modified = false;
    std::string preview;
};
QUARN_DESCRIBE(WebMcpTemplate,
               (id, display_name, executable, command_template, description, builtin, modified, preview))
QUARN_JSON_RECORD(WebMcpTemplate, json::camel_keys, json::field("command_template").key("template"))

struct WebMcpTemplateUpdate {
    std::string display_name;
    std::string executable;
    std::string command_template;
    std::optional<std::string> description;
};
QUARN_DESCRIBE(WebMcpTemplateUpdate, (display_name, executable, command_template, description))
QUARN_JSON_RECORD(WebMcpTemplateUpdate, json::camel_keys, json::field("command_template").key("template"))

namespace {

constexpr std::string_view kTemplatesPrefix = "/api/mcp/templates/";

WebMcpTemplate template_to_web(const mcp::McpTemplateView& view, const config::McpConfig& mcp) {
    return {view.id,   view.display_name, view.executable, view.command_template,
            view.note, view.builtin,      view.modified,   mcp::render_for_view(view, view.executable, mcp)};
}

// The id of a template route: the raw path after every leading "/api/mcp/templates/", neither decoded nor
// trimmed.
std::string template_id(const HttpRequest& request) {
    std::string_view rest = normalized_path(request.target);
    while (rest.starts_with(kTemplatesPrefix))
        rest.remove_prefix(kTemplatesPrefix.size());
    return std::string(rest);
}

std::string debug_text(std::string_view id) {
    std::string out;
    json::debug_quoted(out, id);
    return out;
}

const mcp::McpTemplateView* find_view(const std::vector<mcp::McpTemplateView>& views, std::string_view id) {
    const auto found = std::ranges::find_if(views, [id](const auto& view) { return view.id == id; });
    return found == views.end() ? nullptr : &*found;
}

}  // namespace

Async<RouteResult> get_mcp_templates(RouteCall call) {
    co_return co_await section_answer(call, [](const TerminalServerConfig& config) {
        std::vector<WebMcpTemplate> out;
        for (const auto& view : mcp::merged_templates(config.mcp))
            out.push_back(template_to_web(view, config.mcp));
        return out;
    });
}

Async<RouteResult> put_mcp_template(RouteCall call) {
    auto form = parse_body<WebMcpTemplateUpdate>(call.request);
    if (!form) co_return unexpected(form.error());
    auto store = config_store(call.handles);
    if (!store) co_return unexpected(store.error());
    const std::string id = template_id(call.request);
    config::ConfigManager::Change change =
        [id, &form](TerminalServerConfig& next) -> expected<void, ConfigError> {
        if (id.empty() || id.find('/') != std::string::npos)
            return unexpected(ConfigError::bad_request("invalid MCP template id: " + debug_text(id)));
        config::McpTemplateConfig entry;
        entry.display_name = trimmed(form->display_name);
        if (entry.display_name.empty())
            return unexpected(ConfigError::bad_request("MCP template display name must not be empty"));
        entry.executable = trimmed(form->executable);
        if (entry.executable.empty())
            return unexpected(ConfigError::bad_request("MCP template executable must not be empty"));
        entry.command_template = form->command_template;
        if (form->description) {
            entry.description = trimmed(*form->description);
        } else {
            // Left out: the description the template has now.
            const auto views = mcp::merged_templates(next.mcp);
            const auto* current = find_view(views, id);
            entry.description = current ? current->note : std::string();
        }
        next.mcp.templates[id] = std::move(entry);
        return {};
    };
    auto updating = (*store)->update(std::move(change));
    auto stored = co_await std::move(updating);
    if (!stored) co_return unexpected(stored.error());
    const auto views = mcp::merged_templates(stored->mcp);
    const auto* saved = find_view(views, id);
    if (!saved) co_return unexpected(ConfigError::validation("updated MCP template was not persisted"));
    co_return json_answer(template_to_web(*saved, stored->mcp));
}

Async<RouteResult> delete_mcp_template(RouteCall call) {
    auto store = config_store(call.handles);
    if (!store) co_return unexpected(store.error());
    const std::string id = template_id(call.request);
    config::ConfigManager::Change change = [id](TerminalServerConfig& next) -> expected<void, ConfigError> {
        if (!find_view(mcp::merged_templates(next.mcp), id))
            return unexpected(ConfigError::bad_request("unknown MCP template id: " + debug_text(id)));
        next.mcp.templates.erase(id);
        return {};
    };
    auto updating = (*store)->update(std::move(change));
    auto stored = co_await std::move(updating);
    if (!stored) co_return unexpected(stored.error());
    co_return HttpResponse::empty(200);
}

}  // namespace quarn::server::web::api
