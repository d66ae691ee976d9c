#pragma once
// Typed partial updates of the configuration (`ConfigPatchRequest`) and the web form of a serial
// port. Every field is optional; an absent field leaves the configuration as it is. JSON readers
// follow the document's rules (keys exact, unknown keys skipped, a key twice an error); a null reads
// as "not given", also for the three-state fields, whose cleared state only callers that build the
// record themselves can set.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/expected.hpp"
#include "core/json/error.hpp"
#include "server/config/types.hpp"

namespace quarn::server::config {

// Not given, given as none (the stored value is removed), or given with a value.
template <class T>
class Nullable {
public:
    Nullable() = default;
    // Implicit, so that a value can be assigned as it is.
    Nullable(T value) : state_(State::Set), value_(std::move(value)) {}
    static Nullable cleared() {
        Nullable n;
        n.state_ = State::Cleared;
        return n;
    }

    bool is_absent() const { return state_ == State::Absent; }
    bool is_cleared() const { return state_ == State::Cleared; }
    bool has_value() const { return state_ == State::Set; }
    const T& value() const { return value_; }
    bool operator==(const Nullable&) const = default;

private:
    enum class State : std::uint8_t { Absent, Cleared, Set };
    State state_ = State::Absent;
    T value_{};
};
template <class T>
bool json_read(json::Reader& r, Nullable<T>& out);
template <class T>
void json_write(json::Writer& w, const Nullable<T>& value);
template <class T>
void json_debug(std::string& out, const Nullable<T>& value);

// A three-state field: missing and null read as not given.
constexpr json::FieldRule three_state(std::string_view f) {
    return json::FieldRule{f, json::Write::Always, json::Read::Default};
}

// ---- Sections -------------------------------------------------------------------------------------

struct ServerConfigPatch {
    std::optional<std::uint16_t> relay_port;
    std::optional<std::uint16_t> config_port;
    std::optional<std::uint16_t> proxy_port_start;
    std::optional<std::uint16_t> proxy_port_end;
    std::optional<std::uint16_t> static_http_port_start;
    std::optional<std::uint16_t> static_http_port_end;
    std::optional<StaticHttpBindAddress> static_http_bind_address;
    std::optional<std::string> name;
    std::optional<std::string> relay_address;
    std::optional<std::string> secret_key;
    std::optional<std::string> relay_secret_key;
    std::optional<bool> relay_strict_tls;
    std::optional<std::string> relay_ca_pem;
    std::optional<std::string> cert_path;
    std::optional<std::string> key_path;
    std::optional<std::vector<std::string>> tls_extra_sans;
    std::optional<bool> log_to_file;
};
QUARN_DESCRIBE(ServerConfigPatch, (relay_port, config_port, proxy_port_start, proxy_port_end,
                                   static_http_port_start, static_http_port_end, static_http_bind_address,
                                   name, relay_address, secret_key, relay_secret_key, relay_strict_tls,
                                   relay_ca_pem, cert_path, key_path, tls_extra_sans, log_to_file))
QUARN_JSON_RECORD(ServerConfigPatch, json::plain, json::field("secret_key").secret(),
                  json::field("relay_secret_key").secret())

struct DeviceConfigPatch {
    std::optional<DevicePowerSelection> power_selection;
    std::optional<std::string> serial_port;
    std::optional<std::uint32_t> serial_baud_rate;
    Nullable<std::uint8_t> flash_gpio;
    std::optional<FirmwareUpdateMethod> firmware_update_method;
};
QUARN_DESCRIBE(DeviceConfigPatch,
               (power_selection, serial_port, serial_baud_rate, flash_gpio, firmware_update_method))
QUARN_JSON_RECORD(DeviceConfigPatch, json::plain, three_state("flash_gpio"))

struct DdnsConfigPatch {
    std::optional<bool> enabled;
    Nullable<std::string> provider;
    std::optional<std::uint32_t> polling_interval_minutes;
    std::optional<std::string> ip_family;
    Nullable<std::string> network_interface;
    std::optional<StringMap> user_config;
};
QUARN_DESCRIBE(DdnsConfigPatch,
               (enabled, provider, polling_interval_minutes, ip_family, network_interface, user_config))
QUARN_JSON_RECORD(DdnsConfigPatch, json::plain, three_state("provider"), three_state("network_interface"))

struct NotificationTargetConfigPatch {
    std::optional<std::string> id;
    std::optional<NotificationChannel> channel;
    std::optional<std::string> device_token;
    Nullable<std::string> topic;
    std::optional<bool> enabled;
};
QUARN_DESCRIBE(NotificationTargetConfigPatch, (id, channel, device_token, topic, enabled))
QUARN_JSON_RECORD(NotificationTargetConfigPatch, json::plain, three_state("topic"))

struct ApnsNotificationConfigPatch {
    std::optional<bool> enabled;
    Nullable<std::string> certificate_path;
    Nullable<std::string> certificate_password;
    std::optional<std::string> environment;
    Nullable<std::string> topic;
};
QUARN_DESCRIBE(ApnsNotificationConfigPatch,
               (enabled, certificate_path, certificate_password, environment, topic))
QUARN_JSON_RECORD(ApnsNotificationConfigPatch, json::plain, three_state("certificate_path"),
                  three_state("certificate_password").secret(), three_state("topic"))

struct FcmNotificationConfigPatch {
    std::optional<bool> enabled;
    Nullable<std::string> service_account_json;
    Nullable<std::string> project_id;
};
QUARN_DESCRIBE(FcmNotificationConfigPatch, (enabled, service_account_json, project_id))
QUARN_JSON_RECORD(FcmNotificationConfigPatch, json::plain, three_state("service_account_json"),
                  three_state("project_id"))

struct TpnsNotificationConfigPatch {
    std::optional<bool> enabled;
    Nullable<std::string> access_id;
    Nullable<std::string> secret_key;
};
QUARN_DESCRIBE(TpnsNotificationConfigPatch, (enabled, access_id, secret_key))
QUARN_JSON_RECORD(TpnsNotificationConfigPatch, json::plain, three_state("access_id"),
                  three_state("secret_key"))

struct NotificationConfigPatch {
    std::optional<bool> enabled;
    std::optional<std::uint16_t> queue_capacity;
    std::optional<std::uint8_t> max_retries;
    std::optional<bool> notify_on_startup;
    std::optional<std::vector<NotificationTargetConfigPatch>> targets;
    std::optional<ApnsNotificationConfigPatch> apns;
    std::optional<FcmNotificationConfigPatch> fcm;
    std::optional<TpnsNotificationConfigPatch> tpns;
};
QUARN_DESCRIBE(NotificationConfigPatch,
               (enabled, queue_capacity, max_retries, notify_on_startup, targets, apns, fcm, tpns))

struct TerminalObserverPatternConfigPatch {
    std::optional<std::string> id;
    std::optional<TerminalObserverPatternKind> kind;
    std::optional<std::vector<std::string>> substrings;
    std::optional<bool> enabled;
};
QUARN_DESCRIBE(TerminalObserverPatternConfigPatch, (id, kind, substrings, enabled))

struct TerminalConfigPatch {
    std::optional<bool> enabled;
    std::optional<bool> auto_confirm;
    std::optional<std::uint16_t> analysis_delay_seconds;
    std::optional<std::uint16_t> confirmation_grace_seconds;
    std::optional<bool> notify_on_completion;
    std::optional<std::vector<TerminalObserverPatternConfigPatch>> patterns;
    Nullable<std::string> llm_provider;
};
QUARN_DESCRIBE(TerminalConfigPatch,
               (enabled, auto_confirm, analysis_delay_seconds, confirmation_grace_seconds,
                notify_on_completion, patterns, llm_provider))
QUARN_JSON_RECORD(TerminalConfigPatch, json::plain, three_state("llm_provider"))

struct LlmProviderConfigPatch {
    std::optional<bool> enabled;
    Nullable<std::string> provider;
    std::optional<StringMap> user_config;
    std::optional<std::uint16_t> max_failures;
    std::optional<std::uint32_t> retry_cooldown_secs;
};
QUARN_DESCRIBE(LlmProviderConfigPatch, (enabled, provider, user_config, max_failures, retry_cooldown_secs))
QUARN_JSON_RECORD(LlmProviderConfigPatch, json::plain, three_state("provider"))

// A selection with an output language (code analysis, translation): the provider's keys and
// "output_language" in one object.
struct TranslationLlmConfigPatch {
    std::optional<bool> enabled;
    Nullable<std::string> provider;
    std::optional<StringMap> user_config;
    std::optional<std::uint16_t> max_failures;
    std::optional<std::uint32_t> retry_cooldown_secs;
    std::optional<std::string> output_language;

    LlmProviderConfigPatch provider_part() const;
};
QUARN_DESCRIBE(TranslationLlmConfigPatch,
               (enabled, provider, user_config, max_failures, retry_cooldown_secs, output_language))
QUARN_JSON_RECORD(TranslationLlmConfigPatch, json::plain, three_state("provider"))
using CodeAnalysisLlmConfigPatch = TranslationLlmConfigPatch;

struct LlmConfigPatch {
    std::optional<LlmProviderConfigPatch> terminal;
    std::optional<LlmProviderConfigPatch> git;
    std::optional<LlmProviderConfigPatch> git_conflict;
    std::optional<LlmProviderConfigPatch> chat;
    std::optional<LlmProviderConfigPatch> voice_polish;
    std::optional<CodeAnalysisLlmConfigPatch> code_analysis;
    std::optional<TranslationLlmConfigPatch> translation;
};
QUARN_DESCRIBE(LlmConfigPatch, (terminal, git, git_conflict, chat, voice_polish, code_analysis, translation))

struct ConfigPatchRequest {
    std::optional<ServerConfigPatch> server;
    std::optional<DeviceConfigPatch> device;
    std::optional<DdnsConfigPatch> ddns;
    std::optional<NotificationConfigPatch> notification;
    std::optional<TerminalConfigPatch> terminal;  // also read under "terminal_observer"
    std::optional<LlmConfigPatch> llm;
};
QUARN_DESCRIBE(ConfigPatchRequest, (server, device, ddns, notification, terminal, llm))
QUARN_JSON_RECORD(ConfigPatchRequest, json::plain, json::field("terminal").alias("terminal_observer"))

// ---- The web form of a serial port ----------------------------------------------------------------

// One serial port as the web UI sends it (camelCase keys); stop bits, parity and flow control are
// free text that the web API maps onto the enumerations.
struct WebUartPortConfig {
    std::string id;
    std::string name;
    std::string port;
    std::uint32_t baud_rate = 0;
    std::uint8_t data_bits = 0;
    std::string stop_bits;
    std::string parity;
    std::string flow_control;
    std::string terminal_type = default_uart_terminal_type();
    std::optional<std::string> encoding;
};
QUARN_DESCRIBE(WebUartPortConfig, (id, name, port, baud_rate, data_bits, stop_bits, parity, flow_control,
                                   terminal_type, encoding))
QUARN_JSON_RECORD(WebUartPortConfig, json::camel_keys, json::defaulted("terminal_type"))

// ---- Reading --------------------------------------------------------------------------------------

expected<ConfigPatchRequest, core::json::Error> parse_config_patch(std::string_view text);
expected<NotificationConfigPatch, core::json::Error> parse_notification_patch(std::string_view text);
expected<WebUartPortConfig, core::json::Error> parse_web_uart_port(std::string_view text);
expected<std::vector<WebUartPortConfig>, core::json::Error> parse_web_uart_ports(std::string_view text);

// ---- Applying -------------------------------------------------------------------------------------

// The trimmed copy of a text.
std::string normalize_optional_string(std::string_view text);

// enabled; provider (trimmed, blank clears); user_config (whole); max_failures (at least 3);
// retry_cooldown_secs (at least 10).
void apply_llm_provider_patch(LlmProviderConfig& selection, const LlmProviderConfigPatch& patch);

// Applies every present part in the order server, device, ddns, notification, terminal, llm. Returns
// whether the change takes effect only after a restart (a listener port, the TLS files or logging).
bool apply_config_patch(TerminalServerConfig& config, const ConfigPatchRequest& patch);

}  // namespace quarn::server::config
