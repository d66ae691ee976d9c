#include "server/ddns/executor.hpp"

#include <spdlog/spdlog.h>

#include <boost/json.hpp>
#include <memory>
#include <mutex>
#include <vector>

#include "common/logging.hpp"
#include "core/utf8.hpp"
#include "server/addon/host_functions.hpp"
#include "server/addon/http_client.hpp"
#include "server/addon/script_engine.hpp"

namespace quarn::server::ddns {

namespace {

using addon::HostFunction;
using addon::HostResult;
using addon::ScriptArg;

std::shared_ptr<spdlog::logger> log() {
    static const auto logger = common::logger_for("quarn_server::ddns_client::executor");
    return logger;
}

// The lines a script logs live outside the engine's memory limit, so they have a bound of their own;
// lines past it are dropped.
constexpr std::size_t kMaxLogBytes = std::size_t{1} << 20;

struct LogLines {
    std::mutex mutex;
    std::vector<std::string> lines;
    std::size_t bytes = 0;
    std::vector<std::string> take() {
        std::lock_guard lock(mutex);
        return lines;
    }
};

addon::ScriptTypeError conversion_error(const ScriptArg& arg, std::string_view wanted) {
    return {"Error converting from js '" + arg.type_name + "' into type '" + std::string(wanted) + "'"};
}

HostFunction text_or_undefined(std::string name, std::optional<std::string> value) {
    return {std::move(name), 0, [value = std::move(value)](const std::vector<ScriptArg>&) -> HostResult {
                if (value) return *value;
                return addon::ScriptUndefined{};
            }};
}

HostFunction log_function(std::shared_ptr<LogLines> logs) {
    return {"log", 1, [logs = std::move(logs)](const std::vector<ScriptArg>& args) -> HostResult {
                if (args[0].kind != ScriptArg::Kind::String) return conversion_error(args[0], "String");
                std::lock_guard lock(logs->mutex);
                if (logs->bytes + args[0].text.size() > kMaxLogBytes) return addon::ScriptUndefined{};
                logs->bytes += args[0].text.size();
                logs->lines.push_back(args[0].text);
                return addon::ScriptUndefined{};
            }};
}

// The request runs on a thread of its own, so the blocking pool's thread only waits; the answer is the
// JSON text {"body": ..., "status": ...}, never an exception for a transport failure.
HostFunction http_request_function() {
    return {"http_request", 3, [](const std::vector<ScriptArg>& args) -> HostResult {
                auto read = addon::http_request_of(args);
                if (!read) return read.error();
                addon::AddonHttpRequest request = std::move(*read);
                request.timeout = kRequestTimeout;
                auto job = [request = std::move(request)] {
                    auto outcome = addon::send_addon_request(request);
                    if (!outcome)
                        return addon::http_result_json("HTTP request failed: " + outcome.error().text, 0);
                    if (outcome->body_error) return addon::http_result_json("", outcome->status);
                    return addon::http_result_json(core::lossy_utf8(outcome->body), outcome->status);
                };
                return addon::run_on_worker(
                    std::move(job), addon::http_result_json("HTTP request channel closed", 0),
                    [](const std::string& reason) {
                        return addon::http_result_json(
                            "HTTP request failed: cannot start a worker: " + reason, 0);
                    });
            }};
}

AddonRunResult failed(std::string error, std::vector<std::string> logs = {}) {
    AddonRunResult result;
    result.error = std::move(error);
    result.logs = std::move(logs);
    return result;
}

// run()'s JSON text: an object may set success, error and ip; any other value is a success without an
// address.
AddonRunResult read_answer(std::string_view text, std::vector<std::string> logs) {
    AddonRunResult result;
    result.success = true;
    result.logs = std::move(logs);
    boost::system::error_code ec;
    const boost::json::value value =
        boost::json::parse(boost::json::string_view(text.data(), text.size()), ec);
    if (ec || !value.is_object()) return result;
    const auto& object = value.as_object();
    if (const auto* success = object.if_contains("success"); success && success->is_bool())
        result.success = success->as_bool();
    if (const auto* error = object.if_contains("error"); error && error->is_string())
        result.error = std::string(error->as_string());
    if (const auto* ip = object.if_contains("ip"); ip && ip->is_string())
        result.ip = std::string(ip->as_string());
    return result;
}

}  // namespace

AddonRunResult execute_addon(const std::string& source, const std::map<std::string, std::string>& config,
                             std::optional<std::string> ipv4, std::optional<std::string> ipv6,
                             std::chrono::milliseconds time_limit) {
    log()->info("execute_addon: creating JS runtime");
    addon::EngineLimits limits;
    limits.run_time = time_limit;
    auto engine = addon::ScriptEngine::create(limits);
    if (!engine) {
        if (engine.error().at_context) {
            log()->warn("execute_addon: failed to create JS context: {}", engine.error().text);
            return failed("failed to create JS context: " + engine.error().text);
        }
        log()->warn("execute_addon: failed to create JS runtime: {}", engine.error().text);
        return failed("failed to create JS runtime: " + engine.error().text);
    }
    addon::ScriptEngine& js = **engine;
    log()->info("execute_addon: JS runtime and context ready, evaluating addon source ({} bytes)",
                source.size());

    auto logs = std::make_shared<LogLines>();
    std::vector<HostFunction> functions;
    functions.push_back(text_or_undefined("get_ipv4", std::move(ipv4)));
    functions.push_back(text_or_undefined("get_ipv6", std::move(ipv6)));
    HostFunction get_config{"get_config", 0, nullptr, std::vector<std::pair<std::string, std::string>>()};
    for (const auto& [key, value] : config)
        get_config.constant_object->emplace_back(key, value);
    functions.push_back(std::move(get_config));
    functions.push_back(log_function(logs));
    functions.push_back(http_request_function());
    if (auto installed = js.install_object("addon", std::move(functions)); !installed) {
        log()->warn("Addon JS execution failed: {}", installed.error());
        return failed("JS execution error: " + installed.error());
    }

    log()->debug("execute_addon: evaluating addon JS source");
    if (auto ran = js.run(source); !ran) {
        log()->warn("Addon JS source evaluation failed: {}", ran.error());
        js.clear_global("addon");
        return failed("JS execution error: " + ran.error(), logs->take());
    }
    log()->info("execute_addon: JS source evaluated, calling run()");
    auto answer = js.evaluate_string("JSON.stringify(run())");
    js.clear_global("addon");
    if (!answer) {
        log()->warn("Addon JS run() failed: {}", answer.error());
        return failed("JS execution error: " + answer.error(), logs->take());
    }
    log()->debug("execute_addon: run() returned: {}", *answer);
    AddonRunResult result = read_answer(*answer, logs->take());
    log()->info("execute_addon: finished success={}", result.success);
    return result;
}

}  // namespace quarn::server::ddns
