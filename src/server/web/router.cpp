#include "server/web/router.hpp"

#include <algorithm>
#include <array>

#include "common/async/async.hpp"
#include "core/json/writer.hpp"
#include "core/utf8.hpp"
#include "server/web/api/addons.hpp"
#include "server/web/api/bridge.hpp"
#include "server/web/api/ddns.hpp"
#include "server/web/api/device_uart.hpp"
#include "server/web/api/environment.hpp"
#include "server/web/api/llm.hpp"
#include "server/web/api/llm_stats.hpp"
#include "server/web/api/mcp.hpp"
#include "server/web/api/port_forwarding.hpp"
#include "server/web/api/remote_desktop.hpp"
#include "server/web/api/server_settings.hpp"
#include "server/web/api/server_state.hpp"
#include "server/web/api/static_http.hpp"
#include "server/web/api/system.hpp"
#include "server/web/api/terminal.hpp"
#include "server/web/api/voice.hpp"
#include "server/web/api/voice_models.hpp"
#include "server/web/files.hpp"

namespace quarn::server::web {

namespace asio = boost::asio;

namespace {

// Within a method the first matching row wins: keep the order.
const std::array kRoutes = {
    Route{"GET", "/api/static-http/services", api::get_static_http_services},
    Route{"GET", "/api/port-forwarding", api::get_port_forwarding},
    Route{"GET", "/api/addons", api::list_addons},
    Route{"GET", "/api/addons/{id}", api::get_addon},
    Route{"GET", "/api/addons/{id}/source", api::get_addon_source},
    Route{"GET", "/api/addons/{id}/export", api::export_addon},
    Route{"GET", "/api/health", api::health},
    Route{"GET", "/api/system/elevation", api::elevation},
    Route{"GET", "/api/config", api::get_config},
    Route{"GET", "/api/config/problems", api::get_config_problems},
    Route{"GET", "/api/relay/pins", api::get_relay_pins},
    Route{"GET", "/api/certificates", api::get_certificates},
    Route{"GET", "/api/certificates/root-ca", api::get_root_ca},
    Route{"GET", "/api/server", api::get_server},
    Route{"GET", "/api/device", api::get_device},
    Route{"GET", "/api/device/serial-ports", api::get_serial_ports},
    Route{"GET", "/api/uart", api::get_uart},
    Route{"GET", "/api/uart/serial-ports", api::get_serial_ports},
    Route{"GET", "/api/notifications", api::get_notifications},
    Route{"GET", "/api/terminal", api::get_terminal},
    Route{"GET", "/api/ddns", api::get_ddns},
    Route{"GET", "/api/ddns/interfaces", api::get_ddns_interfaces},
    Route{"GET", "/api/environment", api::get_environment},
    Route{"GET", "/api/mcp", api::get_mcp},
    Route{"GET", "/api/mcp/endpoints", api::get_mcp_endpoints},
    Route{"GET", "/api/mcp/templates", api::get_mcp_templates},
    Route{"GET", "/api/mcp/status", api::get_mcp_status},
    Route{"GET", "/api/remote-desktop", api::get_remote_desktop},
    Route{"GET", "/api/screen/paths", api::get_screen_paths},
    Route{"GET", "/api/screen/service", api::get_screen_service},
    Route{"GET", "/api/screen/input", api::get_screen_input},
    Route{"GET", "/api/screen/encoder", api::get_screen_encoder},
    Route{"GET", "/api/llm", api::get_llm},
    Route{"GET", "/api/llm/stats", api::get_llm_stats},
    Route{"GET", "/api/voice", api::get_voice_config},
    Route{"GET", "/api/voice/model", api::get_voice_model_status},
    Route{"GET", "/api/voice/models", api::get_voice_models},
    Route{"GET", "/api/ostrel-bridge", api::list_bridges},
    Route{"GET", "/api/ostrel-bridge/{path}", api::get_bridge},
    Route{"POST", "/api/static-http/stop", api::stop_static_http_service},
    Route{"POST", "/api/port-forwarding", api::create_port_forward},
    Route{"POST", "/api/port-forwarding/{port}/stop", api::stop_port_forward},
    Route{"POST", "/api/addons/upload", api::upload_addon},
    Route{"POST", "/api/system/restart-elevated", api::restart_elevated},
    Route{"POST", "/api/system/open-full-disk-access", api::open_full_disk_access},
    Route{"POST", "/api/certificates/reissue", api::reissue_certificate},
    Route{"POST", "/api/notifications/apns/test", api::test_apns},
    Route{"POST", "/api/notifications/fcm/test", api::test_fcm},
    Route{"POST", "/api/notifications/tpns/test", api::test_tpns},
    Route{"POST", "/api/ddns/sync", api::sync_ddns},
    Route{"POST", "/api/relay/pins/accept", api::accept_relay_pin},
    Route{"POST", "/api/environment/nodes", api::create_environment_node},
    Route{"POST", "/api/environment/nodes/{id}/duplicate", api::duplicate_environment_node},
    Route{"POST", "/api/environment/nodes/{id}/move", api::move_environment_node},
    Route{"POST", "/api/remote-desktop/request-permission", api::request_input_permission},
    Route{"POST", "/api/screen/service/install", api::install_screen_service},
    Route{"POST", "/api/screen/service/remove", api::remove_screen_service},
    Route{"POST", "/api/screen/consent/reset", api::reset_screen_consent},
    Route{"POST", "/api/voice/model/load", api::load_voice_model},
    Route{"POST", "/api/voice/model/unload", api::unload_voice_model},
    Route{"POST", "/api/voice/transcribe", api::transcribe},
    Route{"POST", "/api/voice/transcribe/stream", api::transcribe_stream},
    Route{"POST", "/api/voice/server/start", api::start_voice_server},
    Route{"POST", "/api/voice/server/stop", api::stop_voice_server},
    Route{"POST", "/api/voice/models/{id}/download", api::download_voice_model},
    Route{"POST", "/api/ostrel-bridge/{path}", api::post_bridge},
    Route{"DELETE", "/api/addons/{id}/source", api::reset_addon_source},
    Route{"DELETE", "/api/addons/{id}", api::delete_addon},
    Route{"DELETE", "/api/environment/nodes/{id}", api::delete_environment_node},
    Route{"DELETE", "/api/mcp/templates/{id}", api::delete_mcp_template},
    Route{"PATCH", "/api/config", api::patch_config},
    Route{"PUT", "/api/config", api::patch_config},
    Route{"PUT", "/api/certificates/sans", api::put_certificate_sans},
    Route{"PUT", "/api/server", api::put_server},
    Route{"PUT", "/api/port-forwarding", api::put_port_forwarding},
    Route{"PUT", "/api/addons/{id}/config", api::put_addon_config},
    Route{"PUT", "/api/addons/{id}/source", api::put_addon_source},
    Route{"PUT", "/api/device", api::put_device},
    Route{"PUT", "/api/uart", api::put_uart},
    Route{"PUT", "/api/notifications", api::put_notifications},
    Route{"PUT", "/api/terminal", api::put_terminal},
    Route{"PUT", "/api/llm", api::put_llm},
    Route{"PUT", "/api/ddns", api::put_ddns},
    Route{"PUT", "/api/environment/nodes/{id}/variables", api::set_environment_variables},
    Route{"PUT", "/api/environment/nodes/{id}", api::rename_environment_node},
    Route{"PUT", "/api/mcp", api::put_mcp},
    Route{"PUT", "/api/mcp/templates/{id}", api::put_mcp_template},
    Route{"PUT", "/api/remote-desktop", api::put_remote_desktop},
    Route{"PUT", "/api/screen/paths", api::put_screen_paths},
    Route{"PUT", "/api/screen/encoder", api::put_screen_encoder},
    Route{"PUT", "/api/voice", api::put_voice_config},
};

Async<RouteResult> web_files_route(RouteCall call) {
    co_return serve_web_file(normalized_path(call.request.target));
}

Async<RouteResult> options_route(RouteCall) {
    co_return HttpResponse::empty(204);
}

Async<RouteResult> not_found_route(RouteCall) {
    co_return HttpResponse::not_found();
}

const Route kWebFiles{"GET", "", web_files_route};
const Route kOptions{"OPTIONS", "", options_route};
const Route kNotFound{"", "", not_found_route};

// The brace part when `path` matches `pattern`, else nothing.
std::optional<std::string_view> match_pattern(std::string_view pattern, std::string_view path) {
    const std::size_t open = pattern.find('{');
    if (open == std::string_view::npos) {
        if (pattern == path) return std::string_view();
        return std::nullopt;
    }
    const std::string_view prefix = pattern.substr(0, open);
    const std::string_view suffix = pattern.substr(pattern.find('}', open) + 1);
    if (path.size() < prefix.size() + suffix.size() || !path.starts_with(prefix) || !path.ends_with(suffix))
        return std::nullopt;
    return path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
}

}  // namespace

RouteMatch match_route(std::string_view method, std::string_view path) {
    for (const Route& route : kRoutes) {
        if (route.method != method) continue;
        // GET /api/addons/{id} is only a single segment below /api/addons.
        if (route.path == "/api/addons/{id}" && method == "GET" &&
            std::count(path.begin(), path.end(), '/') != 3)
            continue;
        if (auto param = match_pattern(route.path, path)) return {&route, std::string(*param)};
    }
    if (method == "GET") return {&kWebFiles, {}};
    if (method == "OPTIONS") return {&kOptions, {}};
    return {&kNotFound, {}};
}

Async<RouteResult> run_route(const RouteMatch& match, const HttpRequest& request, const WebHandles& handles) {
    co_return co_await match.route->handler(RouteCall{request, match.param, handles});
}

Async<RouteResult> route_request(const HttpRequest& request, const WebHandles& handles) {
    const RouteMatch match = match_route(request.method, normalized_path(request.target));
    co_return co_await run_route(match, request, handles);
}

HttpResponse error_response(const config::ConfigError& error) {
    using Kind = config::ConfigError::Kind;
    const bool server_side = error.kind() == Kind::Io || error.kind() == Kind::Serialize;
    std::string body;
    core::json::Writer writer(body);
    writer.begin_object();
    writer.key("error");
    writer.string(error.to_string());
    writer.end_object();
    if (writer.failed()) body = R"({"error":"internal server error"})";
    return HttpResponse::json_with_status(server_side ? 500 : 400, std::move(body));
}

// ---- Helpers --------------------------------------------------------------------------------------

std::string_view normalized_path(std::string_view target) {
    return target.substr(0, target.find('?'));
}

std::map<std::string, std::string> parse_query_params(std::string_view target) {
    std::map<std::string, std::string> params;
    const std::size_t question = target.find('?');
    if (question == std::string_view::npos) return params;
    std::string_view query = target.substr(question + 1);
    query = query.substr(0, query.find('?'));
    while (true) {
        const std::size_t amp = query.find('&');
        const std::string_view piece = query.substr(0, amp);
        const std::size_t equals = piece.find('=');
        if (equals != std::string_view::npos)
            params.insert_or_assign(urldecode(piece.substr(0, equals)), urldecode(piece.substr(equals + 1)));
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return params;
}

namespace {
int hex_nibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;
}
}  // namespace

std::string urldecode(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            bytes.push_back(' ');
        } else if (c == '%') {
            const int high = i + 1 < text.size() ? hex_nibble(text[i + 1]) : 0;
            const int low = i + 2 < text.size() ? hex_nibble(text[i + 2]) : 0;
            bytes.push_back(static_cast<char>(high << 4 | low));
            i += 2;
        } else {
            bytes.push_back(c);
        }
    }
    return core::lossy_utf8(bytes);
}

std::string_view content_type_for(std::string_view path) {
    static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
        {"html", "text/html; charset=utf-8"},
        {"htm", "text/html; charset=utf-8"},
        {"js", "application/javascript; charset=utf-8"},
        {"mjs", "application/javascript; charset=utf-8"},
        {"css", "text/css; charset=utf-8"},
        {"json", "application/json; charset=utf-8"},
        {"webmanifest", "application/json; charset=utf-8"},
        {"svg", "image/svg+xml"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},
        {"webp", "image/webp"},
        {"avif", "image/avif"},
        {"ico", "image/x-icon"},
        {"bmp", "image/bmp"},
        {"txt", "text/plain; charset=utf-8"},
        {"gltf", "model/gltf+json"},
        {"glb", "model/gltf-binary"},
        {"woff", "font/woff"},
        {"woff2", "font/woff2"},
        {"ttf", "font/ttf"},
        {"otf", "font/otf"},
        {"mp4", "video/mp4"},
        {"webm", "video/webm"},
        {"mp3", "audio/mpeg"},
        {"wav", "audio/wav"},
        {"ogg", "audio/ogg"},
    };
    const std::size_t dot = path.rfind('.');
    if (dot == std::string_view::npos) return "application/octet-stream";
    std::string extension(path.substr(dot + 1));
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const auto& [ext, type] : kTypes)
        if (ext == extension) return type;
    return "application/octet-stream";
}

HttpResponse serve_web_file(std::string_view path) {
    const bool index = path == "/" || path == "/index.html";
    std::string_view rest = index ? std::string_view("index.html") : path;
    if (!index) {
        if (!rest.starts_with('/')) return HttpResponse::not_found();
        rest.remove_prefix(1);
        if (rest.empty() || rest.find('\\') != std::string_view::npos ||
            rest.find("..") != std::string_view::npos)
            return HttpResponse::not_found();
    }
    const WebFile* file = find_web_file(rest);
    if (!file) return HttpResponse::not_found();
    return HttpResponse::bytes_with_headers(
        std::string(content_type_for(rest)), std::string(file->bytes()),
        {{"Cache-Control", index ? "no-cache" : "no-cache, no-store, must-revalidate"}});
}

}  // namespace quarn::server::web
