#include "server/web/api/server_settings.hpp"

#include <spdlog/spdlog.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "common/async/async.hpp"
#include "common/async/spawn_blocking.hpp"
#include "common/private_ca.hpp"
#include "common/share_link.hpp"
#include "server/autostart.hpp"
#include "server/private_ca.hpp"
#include "server/runtime/env.hpp"
#include "server/runtime/host_network.hpp"
#include "server/runtime/services.hpp"
#include "server/web/api/common.hpp"
#include "server/web/api/json_body.hpp"
#include "server/web/api/network_interfaces.hpp"

namespace quarn::server::web::api {

namespace asio = boost::asio;
namespace json = ::quarn::core::json;
using config::ConfigError;
using config::TerminalServerConfig;

struct WebServerConfig {
    std::string server_id;
    std::uint16_t port = 0;
    std::uint16_t config_port = 0;
    std::uint16_t static_http_port_start = 0;
    std::uint16_t static_http_port_end = 0;
    std::string static_http_bind_address;
    std::string name;
    std::string secret_key;
    std::string relay_address;
    std::string relay_secret_key;
    bool relay_strict_tls = false;
    std::string relay_ca_pem;
    std::string cert_path;
    std::string key_path;
    bool log_to_file = false;
    bool autostart = false;
    bool autostart_supported = false;
    std::string platform;
    std::string ddns_domain;
    std::vector<WebNetworkInterface> network_interfaces;
    // Read-only: the key of the share strings and QR codes (QUARN_SHARE_LINK_KEY or the default).
    std::string pairing_key_hex;
};
QUARN_DESCRIBE(WebServerConfig,
               (server_id, port, config_port, static_http_port_start, static_http_port_end,
                static_http_bind_address, name, secret_key, relay_address, relay_secret_key, relay_strict_tls,
                relay_ca_pem, cert_path, key_path, log_to_file, autostart, autostart_supported, platform,
                ddns_domain, network_interfaces, pairing_key_hex))
QUARN_JSON_RECORD(WebServerConfig, json::camel_keys, json::defaulted("relay_strict_tls"),
                  json::defaulted("relay_ca_pem"), json::defaulted("autostart"),
                  json::defaulted("autostart_supported"), json::defaulted("platform"),
                  json::defaulted("pairing_key_hex"))

struct CertificateInfoView {
    std::string subject;
    std::string fingerprint_sha256;
    std::string not_before;
    std::string not_after;
    std::vector<std::string> sans;
    bool is_ca = false;
};
QUARN_DESCRIBE(CertificateInfoView, (subject, fingerprint_sha256, not_before, not_after, sans, is_ca))
QUARN_JSON_RECORD(CertificateInfoView, json::camel_keys)

struct CertificateStatus {
    std::optional<CertificateInfoView> root_ca;
    std::optional<CertificateInfoView> leaf_certificate;
    std::vector<std::string> automatic_sans;
    std::vector<std::string> extra_sans;
    std::vector<std::string> san_preview;
    bool managed_identity_active = false;
    std::optional<std::string> last_error;
};
QUARN_DESCRIBE(CertificateStatus, (root_ca, leaf_certificate, automatic_sans, extra_sans, san_preview,
                                   managed_identity_active, last_error))
QUARN_JSON_RECORD(CertificateStatus, json::camel_keys, config::nullable_field("root_ca"),
                  config::nullable_field("leaf_certificate"), config::nullable_field("last_error"))

struct ExtraSansRequest {
    std::vector<std::string> extra_sans;
};
QUARN_DESCRIBE(ExtraSansRequest, (extra_sans))
QUARN_JSON_RECORD(ExtraSansRequest, json::camel_keys)

namespace {

std::string pairing_key_hex() {
    auto key = common::share_link::share_key_setting();
    const common::share_link::ShareKey bytes = key ? *key : common::share_link::default_share_key();
    return common::share_link::encode_hex(bytes);
}

// Interface detection reads the system's address list: kept off the async workers.
Async<WebServerConfig> server_config_to_web(TerminalServerConfig config) {
    auto job = [] { return runtime::detect_network_interfaces(); };
    const std::vector<runtime::NetworkInterface> interfaces =
        co_await common::async::spawn_blocking(std::move(job));
    const auto& server = config.server;
    WebServerConfig form;
    form.server_id = server.server_id;
    form.port = server.relay_port;
    form.config_port = server.config_port;
    form.static_http_port_start = server.static_http_port_start;
    form.static_http_port_end = server.static_http_port_end;
    form.static_http_bind_address =
        server.static_http_bind_address == config::StaticHttpBindAddress::Any ? "any" : "local";
    form.name = server.name;
    form.secret_key = server.secret_key;
    form.relay_address = server.relay_address;
    form.relay_secret_key = server.relay_secret_key;
    form.relay_strict_tls = server.relay_strict_tls;
    form.relay_ca_pem = server.relay_ca_pem;
    form.cert_path = server.cert_path;
    form.key_path = server.key_path;
    form.log_to_file = server.log_to_file;
    form.autostart = server.autostart;
    form.autostart_supported = true;
    form.platform = "linux";
    form.ddns_domain = runtime::ddns_domain_from_config(config);
    form.network_interfaces = to_web(interfaces);
    form.pairing_key_hex = pairing_key_hex();
    co_return form;
}

void apply_web_server_config(config::ServerConfig& server, const WebServerConfig& form) {
    if (auto id = trimmed_or_none(form.server_id)) server.server_id = std::move(*id);
    server.relay_port = form.port;
    server.config_port = form.config_port;
    server.static_http_port_start = form.static_http_port_start;
    server.static_http_port_end = form.static_http_port_end;
    server.static_http_bind_address = form.static_http_bind_address == "any"
                                          ? config::StaticHttpBindAddress::Any
                                          : config::StaticHttpBindAddress::Local;
    server.name = trimmed(form.name);
    server.secret_key = trimmed(form.secret_key);
    server.relay_address = trimmed(form.relay_address);
    server.relay_secret_key = trimmed(form.relay_secret_key);
    server.relay_strict_tls = form.relay_strict_tls;
    server.relay_ca_pem = trimmed(form.relay_ca_pem);
    server.cert_path = trimmed(form.cert_path);
    server.key_path = trimmed(form.key_path);
    server.log_to_file = form.log_to_file;
    server.autostart = form.autostart;
}

// The start-at-login switch, on the blocking pool.
Async<expected<void, std::string>> switch_autostart(bool enabled) {
    auto job = [enabled] { return autostart::apply(enabled); };
    co_return co_await common::async::spawn_blocking(std::move(job));
}

std::optional<CertificateInfoView> certificate_view(const std::filesystem::path& path) {
    auto info = common::certificate_info(path);
    if (!info) return std::nullopt;
    return CertificateInfoView{
        info->subject, info->fingerprint_sha256, info->not_before, info->not_after, info->sans, info->is_ca};
}

expected<std::shared_ptr<PrivateCaManager>, ConfigError> ca_manager(const WebHandles& handles) {
    if (!handles.context || !handles.context->ca)
        return unexpected(ConfigError::io("the private certificate authority is not available"));
    return handles.context->ca;
}

Async<CertificateStatus> certificate_status(std::shared_ptr<PrivateCaManager> ca,
                                            std::vector<std::string> extra) {
    auto job = [ca, extra] {
        CertificateStatus status;
        status.root_ca = certificate_view(ca->paths().ca_cert);
        status.leaf_certificate = certificate_view(ca->paths().cert);
        status.automatic_sans = automatic_sans();
        status.extra_sans = extra;
        status.san_preview = combined_sans(status.automatic_sans, extra).value_or(std::vector<std::string>{});
        status.managed_identity_active = ca->in_use();
        status.last_error = ca->last_error();
        return status;
    };
    co_return co_await common::async::spawn_blocking(std::move(job));
}

Async<expected<void, ConfigError>> reissue(std::shared_ptr<PrivateCaManager> ca,
                                           std::vector<std::string> extra) {
    auto job = [ca, extra] { return ca->reissue_certificate(extra); };
    auto issued = co_await common::async::spawn_blocking(std::move(job));
    if (!issued) co_return unexpected(ConfigError::bad_request(issued.error()));
    co_return expected<void, ConfigError>{};
}

}  // namespace

Async<RouteResult> get_server(RouteCall call) {
    auto store = config_store(call.handles);
    if (!store) co_return unexpected(store.error());
    TerminalServerConfig snapshot = co_await (*store)->snapshot();
    const WebServerConfig form = co_await server_config_to_web(std::move(snapshot));
    co_return json_answer(form);
}

Async<RouteResult> put_server(RouteCall call) {
    auto form = parse_body<WebServerConfig>(call.request);
    if (!form) co_return unexpected(form.error());
    auto store = config_store(call.handles);
    if (!store) co_return unexpected(store.error());
    // The switch runs before the save, as the form asks; it is set back when the save then fails.
    const bool was_on = (co_await (*store)->snapshot()).server.autostart;
    const bool switching = was_on != form->autostart;
    if (switching) {
        auto switched = co_await switch_autostart(form->autostart);
        if (!switched) co_return unexpected(ConfigError::io(switched.error()));
    }
    config::ConfigManager::Change change =
        [&form](TerminalServerConfig& next) -> expected<void, ConfigError> {
        apply_web_server_config(next.server, *form);
        return {};
    };
    auto updating = (*store)->update(std::move(change));
    auto stored = co_await std::move(updating);
    if (!stored) {
        if (switching) {
            auto restored = co_await switch_autostart(was_on);
            if (!restored)
                runtime::server_log()->warn("Could not set start at login back after a failed save: {}",
                                            restored.error());
        }
        co_return unexpected(stored.error());
    }
    const WebServerConfig answer = co_await server_config_to_web(std::move(*stored));
    co_return json_answer(answer);
}

Async<RouteResult> get_certificates(RouteCall call) {
    auto store = config_store(call.handles);
    if (!store) co_return unexpected(store.error());
    auto ca = ca_manager(call.handles);
    if (!ca) co_return unexpected(ca.error());
    const TerminalServerConfig snapshot = co_await (*store)->snapshot();
    const CertificateStatus status = co_await certificate_status(*ca, snapshot.server.tls_extra_sans);
    co_return json_answer(status);
}

Async<RouteResult> get_root_ca(RouteCall call) {
    auto ca = ca_manager(call.handles);
    if (!ca) co_return unexpected(ca.error());
    auto job = [path = (*ca)->paths().ca_cert]() -> expected<std::string, std::string> {
        std::ifstream file(path, std::ios::binary);
        if (!file) return unexpected(std::string(std::strerror(errno)));
        std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        if (file.bad()) return unexpected(std::string("read failed"));
        return text;
    };
    auto text = co_await common::async::spawn_blocking(std::move(job));
    if (!text) co_return unexpected(ConfigError::io(text.error()));
    co_return HttpResponse::bytes_with_headers(
        "application/x-pem-file", std::move(*text),
        {{"Content-Disposition", "attachment; filename=\"ostrel-terminal-root-ca.pem\""},
         {"Cache-Control", "no-store"}});
}

Async<RouteResult> reissue_certificate(RouteCall call) {
    auto store = config_store(call.handles);
    if (!store) co_return unexpected(store.error());
    auto ca = ca_manager(call.handles);
    if (!ca) co_return unexpected(ca.error());
    const TerminalServerConfig snapshot = co_await (*store)->snapshot();
    auto issuing = reissue(*ca, snapshot.server.tls_extra_sans);
    auto issued = co_await std::move(issuing);
    if (!issued) co_return unexpected(issued.error());
    const CertificateStatus status = co_await certificate_status(*ca, snapshot.server.tls_extra_sans);
    co_return json_answer(status);
}

Async<RouteResult> put_certificate_sans(RouteCall call) {
    // This route reports an unreadable body as a serialisation error (500), as its clients expect.
    auto request = core::json::read_document<ExtraSansRequest>(call.request.body, {.max_depth = 128});
    if (!request) co_return unexpected(ConfigError::serialize(request.error().message()));
    auto normalized = common::normalize_sans(request->extra_sans);
    if (!normalized) co_return unexpected(ConfigError::bad_request(normalized.error()));
    auto store = config_store(call.handles);
    if (!store) co_return unexpected(store.error());
    auto ca = ca_manager(call.handles);
    if (!ca) co_return unexpected(ca.error());
    auto issuing = reissue(*ca, *normalized);
    auto issued = co_await std::move(issuing);
    if (!issued) co_return unexpected(issued.error());
    config::ConfigManager::Change change =
        [&normalized](TerminalServerConfig& next) -> expected<void, ConfigError> {
        next.server.tls_extra_sans = *normalized;
        return {};
    };
    auto updating = (*store)->update(std::move(change));
    auto stored = co_await std::move(updating);
    if (!stored) co_return unexpected(stored.error());
    const CertificateStatus status = co_await certificate_status(*ca, stored->server.tls_extra_sans);
    co_return json_answer(status);
}

}  // namespace quarn::server::web::api
