/*
 * Runs one chat completion by loading an addon's script into an engine, calling its
 * chat_completion function and reading the JSON text it returns. Control passes in a fixed order:
 * fetch the source, decrypt the settings, settle model and time-out, create the engine, install
 * the "addon" object, evaluate the script, call, parse. A failing step puts its text into the
 * result's error and ends the run there, and each way out hands the result to the statistics
 * recorder. The smaller functions ahead of it choose the addon for a category, prepare its stored
 * settings and take an answer apart; they keep no state between calls.
 */
#include "server/addon/llm_executor.hpp"

#include <spdlog/spdlog.h>

#include <boost/json.hpp>

#include "common/logging.hpp"
#include "common/secrets/secrets.hpp"
#include "common/unicode_trim.hpp"
#include "server/addon/host.hpp"
#include "server/addon/llm_stats.hpp"
#include "server/addon/script_engine.hpp"
#include "server/config/types.hpp"

namespace quarn::server::addon {

namespace {

std::shared_ptr<spdlog::logger> log() {
    static const auto logger = common::logger_for("quarn_server::addon::llm_executor");
    return logger;
}

constexpr std::string_view kProtectedPrefix = "enc-v2:";

// At most `limit` bytes of `text`, never splitting a character.
std::string_view utf8_prefix(std::string_view text, std::size_t limit) {
    // Past this test text[limit] exists, so the byte at the cut can be examined. The cut moves
    // back while that byte is a continuation byte (10xxxxxx): "aé" is 61 C3 A9, so a limit of 2
    // lands on A9, steps back to C3 and returns "a".
    if (text.size() <= limit) return text;
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return text.substr(0, end);
}

}  // namespace

std::optional<std::uint64_t> parse_timeout_seconds(std::string_view text) {
    text = common::trim_unicode_whitespace(text);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        // Checked before multiplying, so that value * 10 + 9 still fits in 64 bits. A digit that
        // follows a value above 1844674407370955160 makes the text unusable instead of wrapping
        // round to a small time-out.
        if (value > (UINT64_MAX - 9) / 10) return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

std::optional<std::string> resolve_llm_addon_id(const config::LlmConfig& llm, std::string_view category) {
    const auto* selection = llm.selection(category);
    if (!selection || !selection->enabled || !selection->provider) return std::nullopt;
    if (common::trim_unicode_whitespace(*selection->provider).empty()) return std::nullopt;
    return *selection->provider;
}

ConfigMap decrypt_config_values(const ConfigMap& config) {
    ConfigMap out;
    for (const auto& [key, value] : config) {
        if (value.starts_with(kProtectedPrefix)) {
            // The value goes to decryption with its prefix still on. The prefix alone decides
            // whether this is tried, and other values are copied unchanged.
            auto plain = common::secrets::decrypt_addon_secret(value);
            out[key] = plain ? std::move(*plain) : value;
        } else {
            out[key] = value;
        }
    }
    return out;
}

ConfigMap resolve_addon_config(const config::TerminalServerConfig& settings, const std::string& addon_id) {
    const auto found = settings.addons.entries.find(addon_id);
    // An addon with no stored entry gives an empty map, which callers cannot tell from an entry
    // without settings.
    if (found == settings.addons.entries.end()) return {};
    return decrypt_config_values(found->second.user_config);
}

std::optional<std::chrono::milliseconds> addon_timeout(const AddonHost& host, const std::string& addon_id,
                                                       const ConfigMap& config) {
    std::optional<std::string> text;
    // A stored setting wins even when it is unusable: "abc" or "0" ends in no time-out below, and
    // the manifest default is not consulted.
    if (const auto found = config.find("timeout"); found != config.end())
        text = found->second;
    else
        text = host.config_field_default(addon_id);
    if (!text) return std::nullopt;
    const auto seconds = parse_timeout_seconds(*text);
    if (!seconds || *seconds == 0 || *seconds > 100'000'000) return std::nullopt;
    return std::chrono::seconds(*seconds);
}

ChatAnswer read_chat_answer(const boost::json::value& answer) {
    ChatAnswer read;
    const auto* object = answer.if_object();
    if (!object) return read;
    // Each level's type is tested before going deeper, so an answer of another shape leaves the
    // content empty instead of throwing. Choices after the first are ignored.
    if (const auto* choices = object->if_contains("choices"); choices && choices->is_array()) {
        const auto& list = choices->get_array();
        if (!list.empty() && list[0].is_object()) {
            if (const auto* message = list[0].get_object().if_contains("message");
                message && message->is_object()) {
                if (const auto* content = message->get_object().if_contains("content");
                    content && content->is_string())
                    read.content = std::string(content->get_string());
            }
        }
    }
    if (const auto* error = object->if_contains("error"); error && error->is_string())
        read.error = std::string(error->get_string());
    if (const auto* model = object->if_contains("model"); model && model->is_string())
        read.model = std::string(model->get_string());
    return read;
}

ChatCompletionResult run_chat_completion(const AddonHost& host, const std::string& addon_id,
                                         std::string_view messages_json, std::string_view options_json,
                                         const ConfigMap& config,
                                         std::optional<std::chrono::milliseconds> default_timeout,
                                         const std::optional<std::string>& category) {
    // The wall clock dates the row, while the steady clock measures the duration, which therefore
    // does not jump when the system time is adjusted.
    const std::int64_t start_ms = unix_timestamp_millis();
    const auto started = std::chrono::steady_clock::now();
    auto elapsed = [&] { return std::chrono::steady_clock::now() - started; };
    ChatCompletionResult result;

    auto source = host.get_source(addon_id);
    if (!source) {
        result.error = "addon not found: " + addon_id;
        // The settings have not been read at this point, so the row carries an empty model name.
        record_completion_stats(addon_id, "", category, start_ms, elapsed(), messages_json, options_json,
                                nullptr, result);
        return result;
    }

    // Values without the prefix pass through, so the caller may hand in settings as stored or
    // already decrypted.
    const ConfigMap plain = decrypt_config_values(config);
    std::string model;
    if (auto m = plain.find("model"); m != plain.end())
        model = m->second;
    else if (auto l = plain.find("llm_model"); l != plain.end())
        model = l->second;

    auto timeout = addon_timeout(host, addon_id, plain);
    if (!timeout) timeout = default_timeout;

    // Holds result and model by reference: whatever they contain when it is called goes into the
    // row, so both must be filled in first. The caller gets a copy of result.
    auto finish = [&](const boost::json::value* answer) {
        record_completion_stats(addon_id, model, category, start_ms, elapsed(), messages_json, options_json,
                                answer, result);
        return result;
    };

    EngineLimits limits;
    // The script's run limit is derived from the same time-out that its HTTP requests are given
    // below.
    limits.run_time = script_time_limit(timeout);
    const std::string file_name = addon_id + ".js";
    auto engine = ScriptEngine::create_for_script(limits, file_name, *source);
    if (!engine) {
        result.error =
            (engine.error().at_context ? "failed to create JS context: " : "failed to create JS runtime: ") +
            engine.error().text;
        return finish(nullptr);
    }
    ScriptEngine& js = **engine;
    std::vector<HostFunction> functions;
    functions.push_back(make_get_config(plain));
    functions.push_back(make_http_request(ExecutorKind::Llm, timeout, RequestThread::Script));
    functions.push_back(make_log(ExecutorKind::Llm));
    // Installed before the source is evaluated, because top-level script code may already use the
    // object.
    if (auto installed = js.install_object("addon", std::move(functions)); !installed) {
        result.error = "failed to create addon object: " + installed.error();
        return finish(nullptr);
    }

    if (auto ran = js.run(*source, file_name); !ran) {
        log()->warn("LLM addon JS source evaluation failed: {}", ran.error());
        js.clear_global("addon");
        result.error = "JS evaluation error: " + ran.error();
        return finish(nullptr);
    }

    // Both arguments are spliced in as script source, so they must already be JSON text: "[]" and
    // "{}" give chat_completion([], {}). The fixed parts take 19 bytes, within the 24 reserved.
    std::string call;
    call.reserve(messages_json.size() + options_json.size() + 24);
    call.append("chat_completion(").append(messages_json).append(", ").append(options_json).append(")");
    log()->debug("[llm-executor] Calling chat_completion, messages_json length = {} bytes",
                 messages_json.size());
    auto returned = js.evaluate_string(call);
    js.clear_global("addon");
    if (!returned) {
        log()->warn("LLM chat_completion failed: {}", returned.error());
        result.error = "JS execution error: " + returned.error();
        return finish(nullptr);
    }

    log()->debug("[llm-executor] Raw response length = {} bytes", returned->size());
    boost::system::error_code ec;
    boost::json::value answer = boost::json::parse(*returned, ec);
    // Text that is not JSON is treated as null, which read_chat_answer turns into neither content
    // nor error. The text itself is still kept in raw_response.
    if (ec) answer = nullptr;
    auto read = read_chat_answer(answer);
    result.content = std::move(read.content);
    result.error = std::move(read.error);
    // The model named by the answer replaces the configured one in the statistics row.
    if (read.model) model = std::move(*read.model);
    if (!result.content && !result.error)
        log()->warn("LLM response has neither content nor error: {}", utf8_prefix(*returned, 500));
    // Content alone decides: an answer with both content and an error counts as a success and
    // keeps its error text.
    result.success = result.content.has_value();
    result.raw_response = std::move(*returned);
    // js refers to this engine and must not be used from here on.
    engine->reset();  // back to the pool before the statistics row
    return finish(&answer);
}

}  // namespace quarn::server::addon
