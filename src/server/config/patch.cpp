#include "server/config/patch.hpp"

#include <algorithm>

#include "common/unicode_trim.hpp"
#include "core/json/codec.hpp"

namespace quarn::server::config {

// ---- Three-state fields -------------------------------------------------------------------------

template <class T>
bool json_read(json::Reader& r, Nullable<T>& out) {
    if (r.consume_null()) {
        out = Nullable<T>();
        return true;
    }
    if (r.failed()) return false;
    T value{};
    if (!json::read_value(r, value)) return false;
    out = Nullable<T>(std::move(value));
    return true;
}

template <class T>
void json_write(json::Writer& w, const Nullable<T>& value) {
    if (value.has_value()) {
        json::write_value(w, value.value());
    } else {
        w.null();
    }
}

template <class T>
void json_debug(std::string& out, const Nullable<T>& value) {
    if (value.has_value()) {
        json::debug_value(out, value.value());
    } else {
        out += value.is_cleared() ? "cleared" : "absent";
    }
}

template bool json_read(json::Reader&, Nullable<std::string>&);
template bool json_read(json::Reader&, Nullable<std::uint8_t>&);
template void json_write(json::Writer&, const Nullable<std::string>&);
template void json_write(json::Writer&, const Nullable<std::uint8_t>&);
template void json_debug(std::string&, const Nullable<std::string>&);
template void json_debug(std::string&, const Nullable<std::uint8_t>&);

// ---- Reading ------------------------------------------------------------------------------------

namespace {

template <class T>
expected<T, core::json::Error> parse_whole(std::string_view text) {
    json::Reader r(text, json::ReadOptions{.max_depth = 128, .track_path = true});
    T value{};
    if (!json::read_value(r, value)) return unexpected(r.error());
    if (!r.at_end()) {
        r.fail_here("trailing characters");
        return unexpected(r.error());
    }
    return value;
}

}  // namespace

expected<ConfigPatchRequest, core::json::Error> parse_config_patch(std::string_view text) {
    return parse_whole<ConfigPatchRequest>(text);
}

expected<NotificationConfigPatch, core::json::Error> parse_notification_patch(std::string_view text) {
    return parse_whole<NotificationConfigPatch>(text);
}

expected<WebUartPortConfig, core::json::Error> parse_web_uart_port(std::string_view text) {
    return parse_whole<WebUartPortConfig>(text);
}

expected<std::vector<WebUartPortConfig>, core::json::Error> parse_web_uart_ports(std::string_view text) {
    return parse_whole<std::vector<WebUartPortConfig>>(text);
}

// ---- Applying -----------------------------------------------------------------------------------

std::string normalize_optional_string(std::string_view text) {
    return std::string(common::trim_unicode_whitespace(text));
}

LlmProviderConfigPatch TranslationLlmConfigPatch::provider_part() const {
    return LlmProviderConfigPatch{enabled, provider, user_config, max_failures, retry_cooldown_secs};
}

namespace {

template <class T>
void set_plain(T& field, const std::optional<T>& value) {
    if (value) field = *value;
}

// Plain value; true when it differs from the stored one.
template <class T>
bool set_plain_changed(T& field, const std::optional<T>& value) {
    if (!value || *value == field) return false;
    field = *value;
    return true;
}

void set_text(std::string& field, const std::optional<std::string>& value) {
    if (value) field = normalize_optional_string(*value);
}

// Nullable text: cleared unsets, a text sets its trimmed copy (unset instead when `blank_clears`).
void set_nullable_text(std::optional<std::string>& field, const Nullable<std::string>& value,
                       bool blank_clears = false) {
    if (value.is_cleared()) {
        field.reset();
    } else if (value.has_value()) {
        std::string text = normalize_optional_string(value.value());
        if (blank_clears && text.empty()) {
            field.reset();
        } else {
            field = std::move(text);
        }
    }
}

bool apply_server(ServerConfig& s, const ServerConfigPatch& p) {
    bool restart = false;
    restart |= set_plain_changed(s.relay_port, p.relay_port);
    restart |= set_plain_changed(s.config_port, p.config_port);
    restart |= set_plain_changed(s.proxy_port_start, p.proxy_port_start);
    restart |= set_plain_changed(s.proxy_port_end, p.proxy_port_end);
    set_plain(s.static_http_port_start, p.static_http_port_start);
    set_plain(s.static_http_port_end, p.static_http_port_end);
    set_plain(s.static_http_bind_address, p.static_http_bind_address);
    set_text(s.name, p.name);
    set_text(s.relay_address, p.relay_address);
    set_text(s.secret_key, p.secret_key);
    set_text(s.relay_secret_key, p.relay_secret_key);
    set_plain(s.relay_strict_tls, p.relay_strict_tls);
    set_text(s.relay_ca_pem, p.relay_ca_pem);
    for (auto [field, value] : {std::pair{&s.cert_path, &p.cert_path}, std::pair{&s.key_path, &p.key_path}}) {
        if (!*value) continue;
        std::string text = normalize_optional_string(**value);
        if (text != normalize_optional_string(*field)) restart = true;
        *field = std::move(text);
    }
    if (p.tls_extra_sans) {
        s.tls_extra_sans.clear();
        for (const auto& san : *p.tls_extra_sans) {
            std::string text = normalize_optional_string(san);
            if (!text.empty()) s.tls_extra_sans.push_back(std::move(text));
        }
    }
    restart |= set_plain_changed(s.log_to_file, p.log_to_file);
    return restart;
}

void apply_device(DeviceConfig& d, const DeviceConfigPatch& p) {
    set_plain(d.power_selection, p.power_selection);
    set_plain(d.serial_baud_rate, p.serial_baud_rate);
    set_text(d.serial_port, p.serial_port);
    if (p.flash_gpio.is_cleared()) d.flash_gpio.reset();
    if (p.flash_gpio.has_value()) d.flash_gpio = p.flash_gpio.value();
    set_plain(d.firmware_update_method, p.firmware_update_method);
}

void apply_ddns(DdnsConfig& d, const DdnsConfigPatch& p) {
    set_plain(d.enabled, p.enabled);
    set_plain(d.polling_interval_minutes, p.polling_interval_minutes);
    set_nullable_text(d.provider, p.provider);
    if (p.ip_family && (*p.ip_family == "ipv4" || *p.ip_family == "ipv6" || *p.ip_family == "dual"))
        d.ip_family = *p.ip_family;
    set_plain(d.user_config, p.user_config);
    // The interface name is taken exactly as given; an empty one clears it.
    if (p.network_interface.is_cleared() ||
        (p.network_interface.has_value() && p.network_interface.value().empty())) {
        d.network_interface.reset();
    } else if (p.network_interface.has_value()) {
        d.network_interface = p.network_interface.value();
    }
}

void apply_notification(NotificationConfig& n, const NotificationConfigPatch& p) {
    set_plain(n.enabled, p.enabled);
    set_plain(n.queue_capacity, p.queue_capacity);
    set_plain(n.max_retries, p.max_retries);
    set_plain(n.notify_on_startup, p.notify_on_startup);
    if (p.targets) {
        n.targets.clear();
        for (const auto& t : *p.targets) {
            NotificationTargetConfig target;
            target.id = normalize_optional_string(t.id.value_or(""));
            target.channel = t.channel.value_or(NotificationChannel::Apns);
            target.device_token = normalize_optional_string(t.device_token.value_or(""));
            set_nullable_text(target.topic, t.topic);
            target.enabled = t.enabled.value_or(true);
            n.targets.push_back(std::move(target));
        }
    }
    if (p.apns) {
        set_plain(n.apns.enabled, p.apns->enabled);
        set_nullable_text(n.apns.topic, p.apns->topic);
        set_nullable_text(n.apns.certificate_path, p.apns->certificate_path);
        set_nullable_text(n.apns.certificate_password, p.apns->certificate_password);
        set_text(n.apns.environment, p.apns->environment);
    }
    if (p.fcm) {
        set_plain(n.fcm.enabled, p.fcm->enabled);
        set_nullable_text(n.fcm.project_id, p.fcm->project_id);
        set_nullable_text(n.fcm.service_account_json, p.fcm->service_account_json);
    }
    if (p.tpns) {
        set_plain(n.tpns.enabled, p.tpns->enabled);
        set_nullable_text(n.tpns.access_id, p.tpns->access_id);
        set_nullable_text(n.tpns.secret_key, p.tpns->secret_key);
    }
}

void apply_terminal(TerminalConfig& t, const TerminalConfigPatch& p) {
    set_plain(t.enabled, p.enabled);
    set_plain(t.auto_confirm, p.auto_confirm);
    set_plain(t.analysis_delay_seconds, p.analysis_delay_seconds);
    set_plain(t.confirmation_grace_seconds, p.confirmation_grace_seconds);
    set_plain(t.notify_on_completion, p.notify_on_completion);
    if (p.patterns) {
        t.patterns.clear();
        for (const auto& q : *p.patterns) {
            TerminalObserverPatternConfig pattern;
            pattern.id = normalize_optional_string(q.id.value_or(""));
            pattern.kind = q.kind.value_or(TerminalObserverPatternKind::Confirmation);
            if (q.substrings) {
                for (const auto& s : *q.substrings) {
                    std::string text = normalize_optional_string(s);
                    if (!text.empty()) pattern.substrings.push_back(std::move(text));
                }
            }
            pattern.enabled = q.enabled.value_or(true);
            t.patterns.push_back(std::move(pattern));
        }
    }
    set_nullable_text(t.llm_provider, p.llm_provider, /*blank_clears=*/true);
}

template <class Selection>
void apply_with_language(Selection& selection, const std::optional<TranslationLlmConfigPatch>& p) {
    if (!p) return;
    apply_llm_provider_patch(selection, p->provider_part());
    if (p->output_language) selection.output_language = *p->output_language;
}

void apply_llm(LlmConfig& l, const LlmConfigPatch& p) {
    if (p.terminal) apply_llm_provider_patch(l.terminal, *p.terminal);
    if (p.git) apply_llm_provider_patch(l.git, *p.git);
    if (p.git_conflict) apply_llm_provider_patch(l.git_conflict, *p.git_conflict);
    if (p.chat) apply_llm_provider_patch(l.chat, *p.chat);
    if (p.voice_polish) apply_llm_provider_patch(l.voice_polish, *p.voice_polish);
    apply_with_language(l.code_analysis, p.code_analysis);
    apply_with_language(l.translation, p.translation);
}

}  // namespace

void apply_llm_provider_patch(LlmProviderConfig& selection, const LlmProviderConfigPatch& patch) {
    set_plain(selection.enabled, patch.enabled);
    set_nullable_text(selection.provider, patch.provider, /*blank_clears=*/true);
    set_plain(selection.user_config, patch.user_config);
    if (patch.max_failures) selection.max_failures = std::max<std::uint16_t>(*patch.max_failures, 3);
    if (patch.retry_cooldown_secs)
        selection.retry_cooldown_secs = std::max<std::uint32_t>(*patch.retry_cooldown_secs, 10);
}

bool apply_config_patch(TerminalServerConfig& config, const ConfigPatchRequest& patch) {
    bool restart = false;
    if (patch.server) restart = apply_server(config.server, *patch.server);
    if (patch.device) apply_device(config.device, *patch.device);
    if (patch.ddns) apply_ddns(config.ddns, *patch.ddns);
    if (patch.notification) apply_notification(config.notification, *patch.notification);
    if (patch.terminal) apply_terminal(config.terminal, *patch.terminal);
    if (patch.llm) apply_llm(config.llm, *patch.llm);
    return restart;
}

}  // namespace quarn::server::config
