/*
 * Turns recorded samples into text in two phases. First a fresh script engine loads the addon's
 * source and calls its transcribe_descriptor, and read_transcription_envelope checks the returned
 * string and converts it into a descriptor. Then the descriptor becomes a multipart POST, which
 * execute_descriptor sends on a separate thread while the caller waits on a future, and
 * read_transcript picks the text out of the answer. A failed step yields an error string and
 * run_transcription returns at the first one, so the samples are not uploaded unless the script
 * phase succeeded.
 */
#include "server/addon/transcription.hpp"

#include <spdlog/spdlog.h>

#include <boost/json.hpp>
#include <future>
#include <thread>

#include "common/logging.hpp"
#include "common/unicode_trim.hpp"
#include "core/utf8.hpp"
#include "server/addon/host.hpp"
#include "server/addon/llm_executor.hpp"
#include "server/addon/multipart.hpp"
#include "server/addon/script_engine.hpp"
#include "server/addon/wav.hpp"

namespace quarn::server::addon {

namespace {

std::shared_ptr<spdlog::logger> log() {
    static const auto logger = common::logger_for("quarn_server::addon::transcription");
    return logger;
}

// An answer that arrived in full, whatever its status: a 500 is an Upload too, and
// run_transcription is what turns it into an error.
struct Upload {
    std::uint16_t status = 0;
    std::string body;
};

std::map<std::string, std::string> string_members(const boost::json::object& descriptor,
                                                  std::string_view key) {
    std::map<std::string, std::string> members;
    const auto* value = descriptor.if_contains(key);
    // A missing member, or one that is not an object, counts as empty instead of failing. {"a":
    // "x", "n": 5} yields only "a", so a script has to quote a number for it to be sent.
    if (!value || !value->is_object()) return members;
    for (const auto& [name, member] : value->get_object())
        if (member.is_string()) members.emplace(std::string(name), std::string(member.get_string()));
    return members;
}

// {"duration_s": ..., "filename": "audio.wav", "mime": "audio/wav", "sample_count": n}
std::string audio_description(std::size_t samples) {
    boost::json::object audio;
    // The cast makes this a floating-point division: at 16 kHz, 24000 samples give 1.5, not 1.
    audio["duration_s"] = static_cast<double>(samples) / kSpeechSampleRate;
    audio["filename"] = "audio.wav";
    audio["mime"] = "audio/wav";
    audio["sample_count"] = static_cast<std::uint64_t>(samples);
    return boost::json::serialize(audio);
}

// The POST of one descriptor: status and body, or the readable error.
expected<Upload, std::string> execute_descriptor(const AddonHttpRequest& request) {
    auto response = send_addon_request(request);
    if (!response) return unexpected(format_http_error(response.error()));
    // A status can arrive even though reading the body failed; that counts as an error, so a
    // partial body never reaches read_transcript.
    if (response->body_error) return unexpected("response read failed: " + *response->body_error);
    return Upload{response->status, core::lossy_utf8(response->body)};
}

}  // namespace

expected<TranscriptionDescriptor, std::string> read_transcription_envelope(std::string_view text) {
    boost::system::error_code ec;
    const boost::json::value envelope = boost::json::parse(text, ec);
    if (ec) return unexpected("addon return is not valid JSON: " + ec.message());
    const auto* object = envelope.if_object();
    if (!object) return unexpected(std::string("addon return must be a JSON object"));
    const auto* code = object->if_contains("code");
    // Boost.JSON stores an integer as int64 when it fits and as uint64 only above that range, so
    // both kinds are examined. A value beyond INT64_MAX is clamped to it, which keeps it nonzero
    // and therefore an error. A code written as 0.0 or "0" is neither kind and is refused as
    // missing.
    std::optional<std::int64_t> number;
    if (code && code->is_int64()) number = code->get_int64();
    if (code && code->is_uint64())
        number = code->get_uint64() > static_cast<std::uint64_t>(INT64_MAX)
                     ? INT64_MAX
                     : static_cast<std::int64_t>(code->get_uint64());
    if (!number) return unexpected(std::string("addon return missing numeric 'code'"));
    // {"code": 3, "error": "no key"} becomes "addon error (code=3): no key"; a descriptor sent
    // along with a nonzero code is ignored.
    if (*number != 0) {
        const auto* error = object->if_contains("error");
        const std::string message = error && error->is_string() ? std::string(error->get_string())
                                                                : "(addon reported an error with no message)";
        return unexpected("addon error (code=" + std::to_string(*number) + "): " + message);
    }
    const auto* descriptor = object->if_contains("descriptor");
    if (!descriptor) return unexpected(std::string("addon return code=0 but missing 'descriptor'"));
    const auto* fields = descriptor->if_object();
    if (!fields) return unexpected(std::string("descriptor must be a JSON object"));
    const auto* url = fields->if_contains("url");
    if (!url || !url->is_string() || common::trim_unicode_whitespace(url->get_string()).empty())
        return unexpected(std::string("descriptor missing non-empty 'url'"));

    TranscriptionDescriptor read;
    read.url = std::string(common::trim_unicode_whitespace(url->get_string()));
    read.headers = string_members(*fields, "headers");
    read.query = string_members(*fields, "query");
    // An absent or non-string member leaves the struct's default key in place.
    if (const auto* path = fields->if_contains("response_text_path"); path && path->is_string())
        read.response_text_path = std::string(path->get_string());
    return read;
}

expected<std::string, std::string> read_transcript(std::string_view body, const std::string& path) {
    boost::system::error_code ec;
    const boost::json::value answer = boost::json::parse(body, ec);
    // A body that does not parse is itself the transcript, returned untrimmed. Once it parses,
    // only an object with a string under `path` succeeds; an array or a bare number ends in the
    // missing-key error.
    if (ec) return std::string(body);
    if (const auto* object = answer.if_object()) {
        if (const auto* text = object->if_contains(path); text && text->is_string())
            return std::string(text->get_string());
    }
    return unexpected("response missing key '" + path + "'");
}

expected<std::string, std::string> run_transcription(const AddonHost& host, const std::string& addon_id,
                                                     const ConfigMap& config, std::span<const float> samples,
                                                     const TranscriptionOptions& options) {
    auto source = host.get_source(addon_id);
    if (!source) return unexpected("addon not found: " + addon_id);
    // Declared before the engine and so destroyed after it: the decrypted settings exist for as
    // long as the script functions built from them.
    const ConfigMap plain = decrypt_config_values(config);

    EngineLimits limits;
    // One timeout serves three times: the script's time limit is derived from it, the script's own
    // HTTP calls receive it, and the upload gets it in full, whatever the script has used.
    limits.run_time = script_time_limit(options.timeout);
    auto engine = ScriptEngine::create(limits);
    if (!engine)
        return unexpected((engine.error().at_context ? "failed to create QuickJS context: "
                                                     : "failed to create QuickJS runtime: ") +
                          engine.error().text);
    ScriptEngine& js = **engine;
    std::vector<HostFunction> functions;
    functions.push_back(make_get_config(plain));
    functions.push_back(make_http_request(ExecutorKind::Voice, options.timeout));
    functions.push_back(make_log(ExecutorKind::Voice));
    if (auto installed = js.install_object("addon", std::move(functions)); !installed)
        return unexpected("failed to create addon object: " + installed.error());
    // Running the source is what defines transcribe_descriptor, so it must come before the call
    // below and after "addon" is installed, which top-level code may already use.
    if (auto ran = js.run(*source, addon_id + ".js"); !ran) {
        js.clear_global("addon");
        return unexpected("addon eval failed: " + ran.error());
    }
    auto returned =
        js.evaluate_string("transcribe_descriptor(" + audio_description(samples.size()) + ", {})");
    // Comes before the result check so that a failed call clears the global as well.
    js.clear_global("addon");
    if (!returned) return unexpected("transcribe_descriptor failed: " + returned.error());

    auto descriptor = read_transcription_envelope(*returned);
    if (!descriptor) return unexpected(descriptor.error());
    if (descriptor->url.empty()) return unexpected(std::string("addon descriptor missing 'url'"));
    if (auto checked = require_http_request_url(descriptor->url); !checked)
        return unexpected(checked.error());

    const std::string boundary = multipart_boundary();
    AddonHttpRequest request;
    request.method = "POST";
    request.url = descriptor->url;
    // The boundary named here must be the very string that wav_form_body puts between the parts,
    // or the receiver cannot split the form.
    request.headers.emplace_back("content-type", "multipart/form-data; boundary=" + boundary);
    for (auto& header : descriptor->headers)
        request.headers.emplace_back(header.first, header.second);
    for (auto& pair : descriptor->query)
        request.query.emplace_back(pair.first, pair.second);
    request.body = wav_form_body(samples, boundary);
    request.timeout = options.timeout;
    log()->debug("[voice] uploading {} samples ({} bytes)", samples.size(), request.body->size());

    // The upload runs on a thread of its own, as every network request of addon code does.
    std::promise<expected<Upload, std::string>> promise;
    // The future has to be taken before the promise is moved into the thread.
    auto answer = promise.get_future();
    try {
        // The closure owns the request and the promise, so the detached thread touches no local of
        // this function.
        std::thread([request = std::move(request), promise = std::move(promise)]() mutable {
            try {
                promise.set_value(execute_descriptor(request));
            } catch (const std::exception& error) {
                promise.set_value(unexpected(std::string(error.what())));
            }
        }).detach();
    } catch (const std::system_error& error) {
        // Without a thread nobody would fulfil the promise, hence the return before the wait.
        return unexpected(std::string("addon http worker could not start: ") + error.what());
    }
    expected<Upload, std::string> upload = unexpected(std::string());
    try {
        // Blocks until the thread delivers. A promise destroyed without a value makes get() throw
        // future_error, so the wait ends in that case too.
        upload = answer.get();
    } catch (const std::future_error& error) {
        return unexpected(std::string("addon http worker dropped: ") + error.what());
    }
    if (!upload) return unexpected(upload.error());
    if (upload->status < 200 || upload->status > 299)
        return unexpected("HTTP " + std::to_string(upload->status));
    return read_transcript(upload->body, descriptor->response_text_path);
}

}  // namespace quarn::server::addon
