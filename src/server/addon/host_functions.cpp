#include "server/addon/host_functions.hpp"

#include <spdlog/spdlog.h>

#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "common/logging.hpp"
#include "core/utf8.hpp"

namespace quarn::server::addon {

namespace {

std::shared_ptr<spdlog::logger> log() {
    static const auto logger = common::logger_for("quarn_server::addon");
    return logger;
}

ScriptTypeError conversion_error(const ScriptArg& arg, std::string_view wanted) {
    return ScriptTypeError{"Error converting from js '" + arg.type_name + "' into type '" +
                           std::string(wanted) + "'"};
}

}  // namespace

std::string_view log_prefix(ExecutorKind kind) {
    switch (kind) {
        case ExecutorKind::Llm:
            return "[llm-addon] ";
        case ExecutorKind::Mcp:
            return "[mcp-addon] ";
        case ExecutorKind::Voice:
            return "[voice-addon] ";
    }
    return "";
}

std::string http_result_json(std::string_view body, unsigned status) {
    boost::json::object object;
    object["body"] = body;
    object["status"] = status;
    return boost::json::serialize(object);
}

HostFunction make_get_config(ConfigMap config) {
    return {"get_config", 1, [config = std::move(config)](const std::vector<ScriptArg>& args) -> HostResult {
                if (args[0].kind != ScriptArg::Kind::String) return conversion_error(args[0], "String");
                const auto found = config.find(args[0].text);
                if (found == config.end()) return ScriptUndefined{};
                return found->second;
            }};
}

HostFunction make_log(ExecutorKind kind) {
    return {"log", 1,
            [prefix = std::string(log_prefix(kind))](const std::vector<ScriptArg>& args) -> HostResult {
                if (args[0].kind != ScriptArg::Kind::String) return conversion_error(args[0], "String");
                log()->debug("{}{}", prefix, args[0].text);
                return ScriptUndefined{};
            }};
}

expected<void, std::string> require_http_request_url(std::string_view url) {
    auto parsed = boost::urls::parse_absolute_uri(url);
    if (!parsed)
        return unexpected("invalid request URL '" + std::string(url) + "': " + parsed.error().message());
    std::string scheme(parsed->scheme());
    for (auto& c : scheme)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme == "http" || scheme == "https") return {};
    if (scheme == "ws" || scheme == "wss")
        return unexpected("WebSocket URL '" + std::string(url) +
                          "' is not supported by this HTTP request operation");
    return unexpected("unsupported request URL scheme '" + scheme + "'; expected http, https, ws, or wss");
}

std::string http_request_job(ExecutorKind kind, const AddonHttpRequest& request, const HttpSender& send) {
    auto outcome = send(request);
    if (!outcome) return http_result_json("HTTP request failed: " + outcome.error().text, 0);
    if (outcome->body_error) {
        const std::string_view lead =
            kind == ExecutorKind::Voice ? "failed to read body: " : "Failed to read body: ";
        return http_result_json(std::string(lead) + *outcome->body_error, outcome->status);
    }
    return http_result_json(core::lossy_utf8(outcome->body), outcome->status);
}

std::string run_on_worker(std::function<std::string()> job, const std::string& closed,
                          const std::function<std::string(const std::string&)>& refused) {
    auto promise = std::make_shared<std::promise<std::string>>();
    auto answer = promise->get_future();
    try {
        // The worker holds the only promise: when it ends without answering, the future sees it.
        std::thread([job = std::move(job), promise = std::move(promise)]() mutable {
            try {
                promise->set_value(job());
            } catch (...) {
                // Dropping the promise unanswered tells the caller that the channel closed.
            }
        }).detach();
    } catch (const std::system_error& error) {
        return refused(error.what());
    }
    try {
        return answer.get();
    } catch (const std::future_error&) {
        return closed;
    }
}

expected<AddonHttpRequest, ScriptTypeError> http_request_of(const std::vector<ScriptArg>& args) {
    if (args[0].kind != ScriptArg::Kind::String) return unexpected(conversion_error(args[0], "String"));
    if (args[1].kind != ScriptArg::Kind::String) return unexpected(conversion_error(args[1], "String"));
    if (args[2].kind != ScriptArg::Kind::Object) return unexpected(conversion_error(args[2], "Object"));
    AddonHttpRequest request;
    if (args.size() > 3) {
        const auto& body = args[3];
        if (body.kind == ScriptArg::Kind::String)
            request.body = body.text;
        else if (body.kind != ScriptArg::Kind::Undefined && body.kind != ScriptArg::Kind::Null)
            return unexpected(conversion_error(body, "String"));
    }
    request.method = args[0].text;
    request.url = args[1].text;
    request.headers = args[2].string_members;
    return request;
}

HostFunction make_http_request(ExecutorKind kind, std::optional<std::chrono::milliseconds> timeout,
                               RequestThread thread) {
    return {"http_request", 3, [kind, timeout, thread](const std::vector<ScriptArg>& args) -> HostResult {
                auto read = http_request_of(args);
                if (!read) return read.error();
                AddonHttpRequest request = std::move(*read);
                if (kind == ExecutorKind::Voice) {
                    auto checked = require_http_request_url(request.url);
                    if (!checked) return http_result_json(checked.error(), 0);
                }
                request.timeout = timeout;
                if (thread == RequestThread::Script) {
                    try {
                        return http_request_job(kind, request, send_addon_request);
                    } catch (...) {
                        return http_result_json("HTTP request channel closed", 0);  // as a worker that died
                    }
                }
                auto job = [kind, request = std::move(request), send = HttpSender(send_addon_request)] {
                    return http_request_job(kind, request, send);
                };
                return run_on_worker(std::move(job), http_result_json("HTTP request channel closed", 0),
                                     [](const std::string& reason) {
                                         return http_result_json(
                                             "HTTP request failed: cannot start a worker: " + reason, 0);
                                     });
            }};
}

}  // namespace quarn::server::addon
