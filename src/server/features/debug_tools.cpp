#include "server/features/debug_tools.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "common/async/async.hpp"
#include "common/logging.hpp"
#include "core/protocol/messages.hpp"
#include "server/config/store.hpp"
#include "server/connection/connection.hpp"
#include "server/debug/generate.hpp"
#include "server/debug/launch_runner.hpp"
#include "server/debug/quick_commands.hpp"
#include "server/debug/tool_files.hpp"
#include "server/mcp/templates.hpp"
#include "server/session/session_manager.hpp"

namespace quarn::server::features {

namespace protocol = core::protocol;
using Task = Async<DebugToolStatus>;

namespace {

auto log() {
    static auto logger = common::logger_for("quarn_server::features::debug_tools");
    return logger;
}

std::string quoted_names(const std::vector<core::DebugLaunchConfig>& launches) {
    std::string out = "[";
    for (const auto& launch : launches) {
        if (out.size() > 1) out += ", ";
        out += '"' + launch.name + '"';
    }
    return out + "]";
}

class Lister final : public session::QuickCommandLister {
public:
    Async<protocol::Message> command_list(std::shared_ptr<session::SessionManager> manager,
                                          core::SessionId session) override {
        auto list = co_await debug::command_list(std::move(manager), session);
        co_return protocol::Message(std::move(list));
    }
};

enum class Access { Allowed, Refused };

// The connection's access to the session: an error ends the handler, a refusal ends it silently.
Async<quarn::expected<Access, connection::ConnectionError>> check_access(connection::Connection& connection,
                                                                         core::SessionId session) {
    auto allowed = co_await connection.ensure_session_access(session);
    if (!allowed) co_return quarn::unexpected(allowed.error());
    co_return *allowed ? Access::Allowed : Access::Refused;
}

}  // namespace

DebugTools::DebugTools(std::shared_ptr<session::SessionManager> manager,
                       std::shared_ptr<config::ConfigManager> config, debug::Broadcast broadcast)
    : manager_(std::move(manager)), config_(std::move(config)), broadcast_(std::move(broadcast)) {}

Task DebugTools::handle(connection::Connection& connection, protocol::Message message) {
    if (auto* dap = message.get_if<protocol::DebugDap>()) {
        log()->info("{} connection {} forwarding DAP message for session {} launch={} message={}",
                    connection::connection_kind_name(connection.kind()), connection.peer_text(),
                    dap->session_id.short_string(), dap->launch_name.value_or("<none>"),
                    dap->message.to_text());
    }

    // Requests that name a session (a starter file's request may name none) are answered only where the
    // connection may act on it.
    if (const auto session = message.session_id()) {
        auto access = co_await check_access(connection, *session);
        if (!access) co_return quarn::unexpected(access.error());
        if (*access == Access::Refused) co_return DebugToolStatus{};
    }

    if (auto* list = message.get_if<protocol::DebugLaunchList>()) {
        const auto id = list->session_id.short_string();
        log()->info("[debug] launch_list requested session={}", id);
        auto loaded = co_await debug::load_launches(manager_, list->session_id);
        std::optional<protocol::Message> reply;
        if (loaded) {
            log()->info("[debug] launch_list loaded session={} repo_root={} launches={}", id, loaded->root,
                        quoted_names(loaded->launches));
            reply = protocol::DebugLaunchListResult{list->session_id, std::move(loaded->root),
                                                    std::move(loaded->launches), std::nullopt};
        } else {
            log()->warn("[debug] launch_list failed session={} error={}", id, loaded.error().chain());
            reply =
                protocol::DebugLaunchListResult{list->session_id, std::nullopt, {}, loaded.error().chain()};
        }
        co_return co_await connection.send_message(std::move(*reply));
    }

    if (auto* list = message.get_if<protocol::QuickCommandList>()) {
        auto listed = co_await debug::command_list(manager_, list->session_id);
        protocol::Message reply = std::move(listed);
        co_return co_await connection.send_message(std::move(reply));
    }

    if (auto* run = message.get_if<protocol::RunQuickCommand>()) {
        auto ran = co_await debug::run_command(manager_, run->session_id, run->name);
        protocol::Message reply = protocol::RunQuickCommandResult{
            run->session_id, run->name, ran.has_value(),
            ran ? std::nullopt : std::optional<std::string>(ran.error().chain())};
        co_return co_await connection.send_message(std::move(reply));
    }

    if (auto* request = message.get_if<protocol::GenerateQuarnConfig>()) {
        std::string session_debug = "None";
        if (request->session_id) session_debug = "Some(" + request->session_id->to_string() + ")";
        log()->info("Client {} requested .quarn config generation session={} path={} type={}",
                    connection.peer_text(), session_debug, request->quarn_path, request->config_type);
        auto generated = co_await debug::generate(request->quarn_path, request->config_type);
        protocol::Message reply = protocol::GenerateQuarnConfigResult{
            request->session_id, request->quarn_path, request->config_type,
            generated ? std::nullopt : std::optional<std::string>(generated.error().chain())};
        co_return co_await connection.send_message(std::move(reply));
    }

    if (auto* setup = message.get_if<protocol::SetupMcpApp>()) {
        const auto settings = co_await config_->snapshot();
        if (!settings.mcp.enabled) {
            log()->warn("{} connection {} requested MCP setup for session {} but MCP is disabled",
                        connection::connection_kind_name(connection.kind()), connection.peer_text(),
                        setup->session_id.short_string());
            co_await connection.send_error(core::ErrorCode::ServerError,
                                           "MCP server is not enabled on this host");
            co_return DebugToolStatus{};
        }
        const auto templates = mcp::merged_templates(settings.mcp);
        const auto& chosen = mcp::find_template(templates, setup->executable);
        const std::string text = mcp::render_for_view(chosen, setup->executable, settings.mcp);
        std::vector<std::uint8_t> bytes(text.begin(), text.end());
        auto typed = co_await manager_->forward_input(setup->session_id, std::move(bytes));
        protocol::Message reply = protocol::SetupMcpAppResult{
            setup->session_id, typed ? std::nullopt : std::optional<std::string>(typed.error().message())};
        co_return co_await connection.send_message(std::move(reply));
    }

    if (auto* start = message.get_if<protocol::DebugStart>()) {
        auto starting = debug::start_launch(manager_, broadcast_, start->session_id, start->launch_name);
        auto started = co_await std::move(starting);
        protocol::Message reply = protocol::DebugStartResult{
            start->session_id, start->launch_name, started.has_value(),
            started ? std::nullopt : std::optional<std::string>(started.error().chain())};
        co_return co_await connection.send_message(std::move(reply));
    }

    if (auto* dap = message.get_if<protocol::DebugDap>()) {
        auto forwarded = debug::forward_to_adapter(dap->session_id, std::move(dap->message));
        if (!forwarded) {
            log()->warn("Failed to forward DAP message for session {} launch={}: {}",
                        dap->session_id.short_string(), dap->launch_name.value_or("<none>"),
                        forwarded.error().chain());
            co_await connection.send_error(core::ErrorCode::ServerError, forwarded.error().top());
        }
        co_return DebugToolStatus{};
    }

    log()->warn("Unhandled debug tool message: {}", message.msg_name());
    co_return DebugToolStatus{};
}

std::function<Task(connection::Connection&, protocol::Message)> debug_tools_handler(
    std::shared_ptr<DebugTools> tools) {
    return [tools = std::move(tools)](connection::Connection& connection, protocol::Message message) -> Task {
        co_return co_await tools->handle(connection, std::move(message));
    };
}

std::shared_ptr<session::QuickCommandLister> make_quick_command_lister() {
    return std::make_shared<Lister>();
}

}  // namespace quarn::server::features
