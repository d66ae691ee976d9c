#include "server/web/api/terminal.hpp"

#include "common/async/async.hpp"
#include "server/config/types.hpp"
#include "server/web/api/common.hpp"
#include "server/web/api/json_body.hpp"

namespace quarn::server::web::api {

namespace asio = boost::asio;
namespace json = ::quarn::core::json;
using config::ConfigError;
using config::TerminalServerConfig;

struct WebTerminalPatternConfig {
    std::string id;
    std::string kind;
    std::vector<std::string> substrings;
    bool enabled = false;
};
QUARN_DESCRIBE(WebTerminalPatternConfig, (id, kind, substrings, enabled))
QUARN_JSON_RECORD(WebTerminalPatternConfig, json::camel_keys)

struct WebTerminalEnvVar {
    std::string name;
    std::string value;
    bool enabled = false;
};
QUARN_DESCRIBE(WebTerminalEnvVar, (name, value, enabled))
QUARN_JSON_RECORD(WebTerminalEnvVar, json::camel_keys)

struct WebTerminalConfig {
    bool enabled = false;
    bool auto_confirm = false;
    std::uint16_t analysis_delay_seconds = 0;
    std::uint16_t confirmation_grace_seconds = 0;
    bool notify_on_completion = false;
    std::vector<WebTerminalPatternConfig> patterns;
    std::optional<std::string> llm_provider;
    std::vector<WebTerminalEnvVar> env_vars;
};
QUARN_DESCRIBE(WebTerminalConfig, (enabled, auto_confirm, analysis_delay_seconds, confirmation_grace_seconds,
                                   notify_on_completion, patterns, llm_provider, env_vars))
QUARN_JSON_RECORD(WebTerminalConfig, json::camel_keys, config::omitted_when_absent("llm_provider"))

struct WebApnsConfig {
    bool enabled = false;
    std::string certificate_path;
    std::string certificate_password;
    std::string environment;
    std::string topic;
};
QUARN_DESCRIBE(WebApnsConfig, (enabled, certificate_path, certificate_password, environment, topic))
QUARN_JSON_RECORD(WebApnsConfig, json::camel_keys)

struct WebFcmConfig {
    bool enabled = false;
    std::string service_account_json;
    std::string project_id;
};
QUARN_DESCRIBE(WebFcmConfig, (enabled, service_account_json, project_id))
QUARN_JSON_RECORD(WebFcmConfig, json::camel_keys)

struct WebTpnsConfig {
    bool enabled = false;
    std::string access_id;
    std::string secret_key;
};
QUARN_DESCRIBE(WebTpnsConfig, (enabled, access_id, secret_key))
QUARN_JSON_RECORD(WebTpnsConfig, json::camel_keys)

struct WebNotificationConfig {
    WebApnsConfig apns;
    WebFcmConfig fcm;
    WebTpnsConfig tpns;
};
QUARN_DESCRIBE(WebNotificationConfig, (apns, fcm, tpns))
QUARN_JSON_RECORD(WebNotificationConfig, json::camel_keys)

struct WebNotificationTestResult {
    bool success = false;
    std::string message;
};
QUARN_DESCRIBE(WebNotificationTestResult, (success, message))
QUARN_JSON_RECORD(WebNotificationTestResult, json::camel_keys)

namespace {

const char* kind_name(config::TerminalObserverPatternKind kind) {
    switch (kind) {
        case config::TerminalObserverPatternKind::Selection:
            return "selection";
        case config::TerminalObserverPatternKind::Completion:
            return "completion";
        case config::TerminalObserverPatternKind::Ignore:
            return "ignore";
        case config::TerminalObserverPatternKind::Confirmation:
            break;
    }
    return "confirmation";
}

config::TerminalObserverPatternKind kind_of(std::string_view text) {
    if (text == "selection") return config::TerminalObserverPatternKind::Selection;
    if (text == "completion") return config::TerminalObserverPatternKind::Completion;
    if (text == "ignore") return config::TerminalObserverPatternKind::Ignore;
    return config::TerminalObserverPatternKind::Confirmation;
}

WebTerminalConfig terminal_config_to_web(const config::TerminalConfig& section) {
    WebTerminalConfig form{section.enabled,
                           section.auto_confirm,
                           section.analysis_delay_seconds,
                           section.confirmation_grace_seconds,
                           section.notify_on_completion,
                           {},
                           section.llm_provider,
                           {}};
    for (const auto& pattern : section.patterns)
        form.patterns.push_back({pattern.id, kind_name(pattern.kind), pattern.substrings, pattern.enabled});
    for (const auto& var : section.env_vars)
        form.env_vars.push_back({var.name, var.value, var.enabled});
    return form;
}

void apply_web_terminal_config(config::TerminalConfig& section, const WebTerminalConfig& form) {
    section.enabled = form.enabled;
    section.auto_confirm = form.auto_confirm;
    section.analysis_delay_seconds = form.analysis_delay_seconds;
    section.confirmation_grace_seconds = form.confirmation_grace_seconds;
    section.notify_on_completion = form.notify_on_completion;
    section.patterns.clear();
    for (const auto& pattern : form.patterns) {
        config::TerminalObserverPatternConfig kept;
        kept.id = trimmed(pattern.id);
        for (const auto& substring : pattern.substrings)
            if (auto text = trimmed_or_none(substring)) kept.substrings.push_back(std::move(*text));
        if (kept.id.empty() || kept.substrings.empty()) continue;
        kept.kind = kind_of(trimmed(pattern.kind));
        kept.enabled = pattern.enabled;
        section.patterns.push_back(std::move(kept));
    }
    section.llm_provider = std::nullopt;
    if (form.llm_provider && !trimmed(*form.llm_provider).empty()) section.llm_provider = form.llm_provider;
    section.env_vars.clear();
    for (const auto& var : form.env_vars)
        section.env_vars.push_back({var.name, var.value, var.enabled});
}

WebNotificationConfig notification_config_to_web(const config::NotificationConfig& section) {
    WebNotificationConfig form;
    form.apns = {section.apns.enabled, section.apns.certificate_path.value_or(""),
                 section.apns.certificate_password.value_or(""), section.apns.environment,
                 section.apns.topic.value_or("")};
    form.fcm = {section.fcm.enabled, section.fcm.service_account_json.value_or(""),
                section.fcm.project_id.value_or("")};
    form.tpns = {section.tpns.enabled, section.tpns.access_id.value_or(""),
                 section.tpns.secret_key.value_or("")};
    return form;
}

void apply_web_notification_config(config::NotificationConfig& section, const WebNotificationConfig& form) {
    section.enabled = form.apns.enabled || form.fcm.enabled || form.tpns.enabled;
    section.apns.enabled = form.apns.enabled;
    section.apns.certificate_path = trimmed_or_none(form.apns.certificate_path);
    section.apns.certificate_password = trimmed_or_none(form.apns.certificate_password);
    section.apns.environment = trimmed(form.apns.environment);
    section.apns.topic = trimmed_or_none(form.apns.topic);
    section.fcm.enabled = form.fcm.enabled;
    section.fcm.service_account_json = trimmed_or_none(form.fcm.service_account_json);
    section.fcm.project_id = trimmed_or_none(form.fcm.project_id);
    section.tpns.enabled = form.tpns.enabled;
    section.tpns.access_id = trimmed_or_none(form.tpns.access_id);
    section.tpns.secret_key = trimmed_or_none(form.tpns.secret_key);
}

// Takes only trivially destructible arguments: they are temporaries inside the callers' co_await.
Async<RouteResult> test_provider(RouteCall call, std::string_view label,
                                 bool (*enabled)(const config::NotificationConfig&)) {
    auto store = config_store(call.handles);
    if (!store) co_return unexpected(store.error());
    const TerminalServerConfig snapshot = co_await (*store)->snapshot();
    const bool on = enabled(snapshot.notification);
    const std::string name(label);
    co_return json_answer(
        WebNotificationTestResult{on, on ? name + " test request accepted" : name + " is not enabled"});
}

}  // namespace

Async<RouteResult> get_terminal(RouteCall call) {
    co_return co_await section_answer(
        call, [](const TerminalServerConfig& config) { return terminal_config_to_web(config.terminal); });
}

Async<RouteResult> put_terminal(RouteCall call) {
    auto stored = co_await store_form<WebTerminalConfig>(
        call, [](TerminalServerConfig& next, const WebTerminalConfig& form) -> expected<void, ConfigError> {
            apply_web_terminal_config(next.terminal, form);
            return {};
        });
    if (!stored) co_return unexpected(stored.error());
    co_return json_answer(terminal_config_to_web(stored->terminal));
}

Async<RouteResult> get_notifications(RouteCall call) {
    co_return co_await section_answer(call, [](const TerminalServerConfig& config) {
        return notification_config_to_web(config.notification);
    });
}

Async<RouteResult> put_notifications(RouteCall call) {
    auto stored = co_await store_form<WebNotificationConfig>(
        call,
        [](TerminalServerConfig& next, const WebNotificationConfig& form) -> expected<void, ConfigError> {
            apply_web_notification_config(next.notification, form);
            return {};
        });
    if (!stored) co_return unexpected(stored.error());
    co_return json_answer(notification_config_to_web(stored->notification));
}

Async<RouteResult> test_apns(RouteCall call) {
    co_return co_await test_provider(call, "APNs",
                                     [](const config::NotificationConfig& n) { return n.apns.enabled; });
}

Async<RouteResult> test_fcm(RouteCall call) {
    co_return co_await test_provider(call, "FCM",
                                     [](const config::NotificationConfig& n) { return n.fcm.enabled; });
}

Async<RouteResult> test_tpns(RouteCall call) {
    co_return co_await test_provider(call, "TPNS",
                                     [](const config::NotificationConfig& n) { return n.tpns.enabled; });
}

}  // namespace quarn::server::web::api
