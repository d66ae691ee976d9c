/*
 * Reads and saves the provider settings for each LLM purpose. A GET turns a configuration snapshot
 * into the web form. A PUT applies the whole form to a copy of the LLM section, protecting
 * settings on the way, and then, inside the store's update, takes over only the purposes that the
 * user changed. Both answer through llm_config_to_web, so a saved form comes back in the shape in
 * which it is read.
 */
#include "server/web/api/llm.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>

#include "common/logging.hpp"
#include "server/web/api/json_body.hpp"

namespace quarn::server::web::api {

namespace json = ::quarn::core::json;
using config::ConfigError;
using config::LlmProviderConfig;
using config::TerminalServerConfig;

struct WebLlmProviderConfig {
    bool enabled = false;
    std::optional<std::string> provider;
    config::StringMap config;
    // The default equals the floor kMinFailures, so apply_provider stores it unaltered; the
    // cooldown default lies well above its own floor.
    std::uint16_t max_failures = 3;
    std::uint32_t retry_cooldown_secs = 300;
    // merge_entry decides with this whether a purpose was changed. It covers every field, so one
    // added to the struct takes part in the decision without further code.
    bool operator==(const WebLlmProviderConfig&) const = default;
};
QUARN_DESCRIBE(WebLlmProviderConfig, (enabled, provider, config, max_failures, retry_cooldown_secs))
QUARN_JSON_RECORD(WebLlmProviderConfig, json::camel_keys, config::omitted_when_absent("provider"),
                  json::defaulted("config"), json::defaulted("max_failures"),
                  json::defaulted("retry_cooldown_secs"))

// The provider keys and the output language in one object.
struct WebGitConfig {
    bool enabled = false;
    std::optional<std::string> provider;
    config::StringMap config;
    std::uint16_t max_failures = 3;
    std::uint32_t retry_cooldown_secs = 300;
    std::string output_language = std::string(config::kDefaultAutoOutputLanguage);
    bool operator==(const WebGitConfig&) const = default;
};
QUARN_DESCRIBE(WebGitConfig, (enabled, provider, config, max_failures, retry_cooldown_secs, output_language))
QUARN_JSON_RECORD(WebGitConfig, json::camel_keys, config::omitted_when_absent("provider"),
                  json::defaulted("config"), json::defaulted("max_failures"),
                  json::defaulted("retry_cooldown_secs"), json::defaulted("output_language"))

struct WebTranslationConfig {
    bool enabled = false;
    std::optional<std::string> provider;
    config::StringMap config;
    std::uint16_t max_failures = 3;
    std::uint32_t retry_cooldown_secs = 300;
    // This default is the only difference from WebGitConfig; the fields and their JSON keys are
    // the same.
    std::string output_language = std::string(config::kDefaultOutputLanguage);
    bool operator==(const WebTranslationConfig&) const = default;
};
QUARN_DESCRIBE(WebTranslationConfig,
               (enabled, provider, config, max_failures, retry_cooldown_secs, output_language))
QUARN_JSON_RECORD(WebTranslationConfig, json::camel_keys, config::omitted_when_absent("provider"),
                  json::defaulted("config"), json::defaulted("max_failures"),
                  json::defaulted("retry_cooldown_secs"), json::defaulted("output_language"))

struct WebLlmConfig {
    // Uses WebGitConfig for its fields and its default language, although the purpose is not git.
    WebGitConfig terminal;
    WebGitConfig git;
    WebGitConfig git_conflict;
    WebLlmProviderConfig chat;
    WebLlmProviderConfig voice_polish;
    WebTranslationConfig code_analysis;
    WebTranslationConfig translation;
};
QUARN_DESCRIBE(WebLlmConfig, (terminal, git, git_conflict, chat, voice_polish, code_analysis, translation))
QUARN_JSON_RECORD(WebLlmConfig, json::camel_keys, json::defaulted("git_conflict"),
                  json::defaulted("voice_polish"), json::defaulted("code_analysis"),
                  json::defaulted("translation"))

// Beside the purposes a page may send "shown": the form as it showed it before the user's edits. Only
// a purpose that differs from it counts as changed; a page read before another browser's save then
// does not write that browser's purposes back.
struct WebLlmShown {
    // Read from the same body as the purposes themselves, so the reader has to accept the keys of
    // the one form while it reads the other.
    std::optional<WebLlmConfig> shown;
};
QUARN_DESCRIBE(WebLlmShown, (shown))
QUARN_JSON_RECORD(WebLlmShown, json::camel_keys, config::omitted_when_absent("shown"))

namespace {

constexpr std::uint16_t kMinFailures = 3;
constexpr std::uint32_t kMinCooldownSecs = 10;

std::shared_ptr<spdlog::logger> log() {
    static const auto logger = common::logger_for("quarn_server::config::api::llm");
    return logger;
}

// The provider keys of any of the three web forms from a stored selection.
template <class Web>
Web provider_to_web(const LlmProviderConfig& stored, const WebHandles& handles) {
    Web web;
    web.enabled = stored.enabled;
    web.provider = stored.provider;
    web.max_failures = stored.max_failures;
    web.retry_cooldown_secs = stored.retry_cooldown_secs;
    // The same test by which apply_provider chooses what to protect. Values of a provider that is
    // not installed were stored as sent and are therefore shown without a conversion.
    const bool installed = stored.provider && installed_addon(handles, *stored.provider);
    for (const auto& [key, value] : stored.user_config)
        web.config[key] = installed ? shown_secret(value) : value;
    return web;
}

template <class Web>
Web with_language(const LlmProviderConfig& stored, const std::string& language, const WebHandles& handles) {
    // For purposes with an output language; chat and voice polish have none and call
    // provider_to_web directly.
    Web web = provider_to_web<Web>(stored, handles);
    web.output_language = language;
    return web;
}

WebLlmConfig llm_config_to_web(const TerminalServerConfig& config, const WebHandles& handles) {
    const auto& llm = config.llm;
    // The values are matched to the members of WebLlmConfig by position. Several neighbours have
    // the same type, so a swapped pair would still compile and show one purpose's settings under
    // another.
    return WebLlmConfig{
        with_language<WebGitConfig>(llm.terminal, llm.terminal.output_language, handles),
        with_language<WebGitConfig>(llm.git, llm.git.output_language, handles),
        with_language<WebGitConfig>(llm.git_conflict, llm.git_conflict.output_language, handles),
        provider_to_web<WebLlmProviderConfig>(llm.chat, handles),
        provider_to_web<WebLlmProviderConfig>(llm.voice_polish, handles),
        with_language<WebTranslationConfig>(llm.code_analysis, llm.code_analysis.output_language, handles),
        with_language<WebTranslationConfig>(llm.translation, llm.translation.output_language, handles)};
}

// One web selection onto the stored one: a blank provider clears it, the settings of an installed
// provider are protected, and the failure limits are raised to their floors.
template <class Web>
expected<void, ConfigError> apply_provider(LlmProviderConfig& stored, const WebHandles& handles,
                                           const Web& web) {
    stored.enabled = web.enabled;
    // A provider of blanks only becomes nullopt, while any other is kept as sent, outer blanks
    // included. The installed test below thus looks at the new provider and not at the one stored
    // before.
    stored.provider = web.provider && trimmed_or_none(*web.provider) ? web.provider : std::nullopt;
    if (stored.provider && installed_addon(handles, *stored.provider)) {
        auto values = protected_values(web.config);
        // By now enabled and provider are already overwritten. That does no harm, because put_llm
        // works on a copy and drops it on an error.
        if (!values)
            return unexpected(ConfigError::validation("failed to encrypt LLM config: " + values.error()));
        // Replaces the whole map: a key that the form does not send is no longer stored.
        stored.user_config = std::move(*values);
    } else {
        stored.user_config = web.config;
    }
    // Values that are too low are raised without an error: 1 failure becomes 3, and a cooldown of
    // 0 seconds becomes 10. The answer to the PUT shows the raised values.
    stored.max_failures = std::max(web.max_failures, kMinFailures);
    stored.retry_cooldown_secs = std::max(web.retry_cooldown_secs, kMinCooldownSecs);
    return {};
}

template <class Stored, class Web>
expected<void, ConfigError> apply_with_language(Stored& stored, const WebHandles& handles, const Web& web) {
    if (auto applied = apply_provider(stored, handles, web); !applied) return applied;
    stored.output_language = web.output_language;
    return {};
}

expected<void, ConfigError> apply_llm(config::LlmConfig& llm, const WebHandles& handles,
                                      const WebLlmConfig& web) {
    // Stops at the first purpose that fails and passes its error on, leaving the later ones
    // unapplied.
    if (auto r = apply_with_language(llm.terminal, handles, web.terminal); !r) return r;
    if (auto r = apply_with_language(llm.git, handles, web.git); !r) return r;
    if (auto r = apply_with_language(llm.git_conflict, handles, web.git_conflict); !r) return r;
    if (auto r = apply_provider(llm.chat, handles, web.chat); !r) return r;
    if (auto r = apply_provider(llm.voice_polish, handles, web.voice_polish); !r) return r;
    if (auto r = apply_with_language(llm.code_analysis, handles, web.code_analysis); !r) return r;
    return apply_with_language(llm.translation, handles, web.translation);
}

// An entry is the form's change when it differs from what was shown. (Comparing the stored values would
// not do: protecting a setting again gives a new ciphertext.)
template <class Entry, class Web>
void merge_entry(Entry& next, const Entry& sent, const Web& shown, const Web& form) {
    // Works on a whole purpose, not on single fields. If the page showed 3 failures for git and
    // sends 5, the complete git entry is taken from `sent`; a chat form equal to what was shown
    // leaves next.chat alone, even if another browser has saved it since.
    if (!(form == shown)) next = sent;
}

void merge_changed(config::LlmConfig& next, const config::LlmConfig& sent, const WebLlmConfig& shown,
                   const WebLlmConfig& form) {
    // A purpose without a line here would be read and applied to the copy but not stored. A new
    // one is also needed in llm_config_to_web and apply_llm.
    merge_entry(next.terminal, sent.terminal, shown.terminal, form.terminal);
    merge_entry(next.git, sent.git, shown.git, form.git);
    merge_entry(next.git_conflict, sent.git_conflict, shown.git_conflict, form.git_conflict);
    merge_entry(next.chat, sent.chat, shown.chat, form.chat);
    merge_entry(next.voice_polish, sent.voice_polish, shown.voice_polish, form.voice_polish);
    merge_entry(next.code_analysis, sent.code_analysis, shown.code_analysis, form.code_analysis);
    merge_entry(next.translation, sent.translation, shown.translation, form.translation);
}

}  // namespace

Async<RouteResult> get_llm(RouteCall call) {
    // Written out instead of using section_answer, because that takes a conversion without
    // captures and this one needs the handles.
    auto store = config_store(call.handles);
    if (!store) co_return unexpected(store.error());
    log()->debug("API: get_llm_config()");
    const TerminalServerConfig snapshot = co_await (*store)->snapshot();
    co_return json_answer(llm_config_to_web(snapshot, call.handles));
}

Async<RouteResult> put_llm(RouteCall call) {
    auto form = parse_body<WebLlmConfig>(call.request);
    if (!form) co_return unexpected(form.error());
    // The body is parsed a second time for "shown" alone, which keeps that key out of WebLlmConfig
    // and so out of the answers.
    auto shown = parse_body<WebLlmShown>(call.request);
    if (!shown) co_return unexpected(shown.error());
    auto store = config_store(call.handles);
    if (!store) co_return unexpected(store.error());
    log()->info("API: save_llm_config()");
    const TerminalServerConfig base = co_await (*store)->snapshot();
    // The form is applied to this copy before the update, so a failure to protect a setting ends
    // the request with nothing stored.
    config::LlmConfig sent = base.llm;
    if (auto applied = apply_llm(sent, call.handles, *form); !applied) co_return unexpected(applied.error());
    // Only the purposes this form changed are stored, onto the configuration as it is when the update's
    // turn comes: two browsers saving different purposes both keep their change. Without "shown" the
    // change is judged against the configuration as this request read it.
    const WebLlmConfig before = shown->shown ? *shown->shown : llm_config_to_web(base, call.handles);
    // The captures are references to locals of this coroutine. They stay valid because the update
    // is awaited below before the function returns.
    config::ConfigManager::Change change = [&](TerminalServerConfig& next) -> expected<void, ConfigError> {
        merge_changed(next.llm, sent, before, *form);
        return {};
    };
    auto updating = (*store)->update(std::move(change));
    auto stored = co_await std::move(updating);
    if (!stored) co_return unexpected(stored.error());
    // Answers from the configuration that was stored, not from the form, so the page also receives
    // what other browsers have saved in the meantime.
    co_return json_answer(llm_config_to_web(*stored, call.handles));
}

}  // namespace quarn::server::web::api
