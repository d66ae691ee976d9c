#pragma once
// The functions a script reaches through its global `addon` object, and the worker threads that run
// their network requests. Each function owns copies of what it needs (the decrypted settings, the
// time-out); none refers back to the registry.

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "server/addon/http_client.hpp"
#include "server/addon/script_engine.hpp"

namespace quarn::server::addon {

using ConfigMap = std::map<std::string, std::string>;

// Which executor a function serves: its log prefix and the wording of its failures.
enum class ExecutorKind { Llm, Mcp, Voice };

std::string_view log_prefix(ExecutorKind kind);  // "[llm-addon] ", "[mcp-addon] ", "[voice-addon] "

// addon.get_config(key): the value, or undefined when the map has no such key.
HostFunction make_get_config(ConfigMap config);
// addon.log(message): one debug line with the executor's prefix.
HostFunction make_log(ExecutorKind kind);
// Where http_request sends: on a thread started for the request, or on the script's own thread, which
// the caller keeps off the asynchronous workers (a thread per request costs more than a local round
// trip).
enum class RequestThread { Own, Script };

// addon.http_request(method, url, headers, body): the JSON text {"body": ..., "status": ...}. The
// voice variant checks the URL first.
HostFunction make_http_request(ExecutorKind kind, std::optional<std::chrono::milliseconds> timeout,
                               RequestThread thread = RequestThread::Own);

// http_request's arguments (method, url, headers object, optional body) as a request without time-out;
// the conversion error a script sees when one is of the wrong type.
expected<AddonHttpRequest, ScriptTypeError> http_request_of(const std::vector<ScriptArg>& args);

// The request as a script's worker runs it: sends it and renders the answer as the script's JSON text.
using HttpSender = std::function<expected<AddonHttpResponse, HttpClientError>(const AddonHttpRequest&)>;
std::string http_request_job(ExecutorKind kind, const AddonHttpRequest& request, const HttpSender& send);

// Runs `job` on a new detached thread and blocks until it hands its text back; `closed` when the thread
// ended without an answer, `refused` (with the reason) when no thread could be started.
std::string run_on_worker(std::function<std::string()> job, const std::string& closed,
                          const std::function<std::string(const std::string&)>& refused);

// {"body": body, "status": status}, keys in ascending order.
std::string http_result_json(std::string_view body, unsigned status);

// The voice executor's URL check: http and https pass; ws and wss and other schemes are refused.
expected<void, std::string> require_http_request_url(std::string_view url);

}  // namespace quarn::server::addon
