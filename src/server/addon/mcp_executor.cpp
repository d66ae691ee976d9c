/*
 * Runs an MCP addon's script for one call and hands back the string that an entry expression
 * yields. The entry points differ in the expression and in what they do with its text; they share
 * one path that finds the source, settles the time-out, builds an engine, installs `addon`, runs
 * the source and only then evaluates. That order matters, because the source may use `addon` while
 * it loads and the expression calls functions the source defines. One time-out bounds both the
 * host requests and the script's own run time.
 */
#include "server/addon/mcp_executor.hpp"

#include <spdlog/spdlog.h>

#include <boost/json.hpp>
#include <functional>

#include "common/logging.hpp"
#include "core/json/string_literal.hpp"
#include "server/addon/host.hpp"
#include "server/addon/llm_executor.hpp"
#include "server/addon/script_engine.hpp"
#include "server/mcp/bridge_hub.hpp"

namespace quarn::server::addon {

namespace {

// Created on first use, not at program start; a function-local static is initialised once even
// when several threads arrive together.
std::shared_ptr<spdlog::logger> log() {
    static const auto logger = common::logger_for("quarn_server::addon::mcp_executor");
    return logger;
}

constexpr std::uint64_t kDefaultTimeoutSeconds = 120;
// Longer waits than this are no waits at all: the request waits for as long as it takes.
constexpr std::uint64_t kLongestTimeoutSeconds = 100'000'000;

}  // namespace

// A setting that is present but unusable goes straight to 120, not to the manifest default: "0"
// gives 120 even when the manifest names another number.
McpTimeout mcp_timeout(const AddonHost& host, const std::string& addon_id, const ConfigMap& config) {
    std::optional<std::string> text;
    if (const auto found = config.find("timeout"); found != config.end())
        text = found->second;
    else
        text = host.config_field_default(addon_id);
    McpTimeout timeout;
    const auto seconds = text ? parse_timeout_seconds(*text) : std::nullopt;
    timeout.seconds = seconds && *seconds > 0 ? *seconds : kDefaultTimeoutSeconds;
    // The bound itself still waits: 100000000 is a timed wait, 100000001 an unbounded one, though
    // `seconds` keeps the number. The reset is needed because a new McpTimeout starts with a wait
    // of 120 s.
    if (timeout.seconds > kLongestTimeoutSeconds)
        timeout.wait.reset();
    else
        timeout.wait = std::chrono::seconds(timeout.seconds);
    return timeout;
}

// The minimum of one argument is checked by the engine before the lambda runs, so args[0] exists;
// further arguments are ignored. The engine adds the time spent here to its deadline, so waiting
// for the daemon does not use up script time.
HostFunction make_bridge_request(std::string addon_id, McpTimeout timeout) {
    return {"bridge_request", 1,
            [addon_id = std::move(addon_id), timeout](const std::vector<ScriptArg>& args) -> HostResult {
                if (args[0].kind != ScriptArg::Kind::String)
                    return ScriptTypeError{"Error converting from js '" + args[0].type_name +
                                           "' into type 'String'"};
                // The job owns copies of all it needs and so does not depend on `args`, which
                // lives only for this call.
                auto job = [addon_id, timeout, payload = args[0].text] {
                    return mcp::bridge_answer_text(
                        mcp::global_hub().request(addon_id, payload, timeout.wait, timeout.seconds));
                };
                // Failures to get an answer take the same JSON error form as a failed request, so
                // the script reads them as data and sees no exception.
                return run_on_worker(
                    std::move(job),
                    mcp::bridge_answer_text(unexpected(std::string("bridge request channel closed"))),
                    [](const std::string& reason) {
                        return mcp::bridge_answer_text(unexpected("cannot start a worker: " + reason));
                    });
            }};
}

namespace {

// run_entry, with `finish` making the answer out of the script's text while the engine still holds it.
expected<std::string, std::string> run_entry_with(
    const AddonHost& host, const config::TerminalServerConfig& settings, const std::string& addon_id,
    std::string_view expression, const std::function<std::string(std::string_view)>& finish) {
    auto source = host.get_source(addon_id);
    if (!source) return unexpected("addon not found: " + addon_id);
    const ConfigMap config = resolve_addon_config(settings, addon_id);
    const McpTimeout timeout = mcp_timeout(host, addon_id, config);

    EngineLimits limits;
    // The script may outlast a single request by 30 s: a wait of 120 s gives 150 s, and no wait
    // gives ten minutes.
    limits.run_time = script_time_limit(timeout.wait);
    auto engine = ScriptEngine::create(limits);
    if (!engine)
        return unexpected(
            (engine.error().at_context ? "failed to create JS context: " : "failed to create JS runtime: ") +
            engine.error().text);
    ScriptEngine& js = **engine;
    std::vector<HostFunction> functions;
    functions.push_back(make_get_config(config));
    functions.push_back(make_log(ExecutorKind::Mcp));
    functions.push_back(make_bridge_request(addon_id, timeout));
    functions.push_back(make_http_request(ExecutorKind::Mcp, timeout.wait));
    if (auto installed = js.install_object("addon", std::move(functions)); !installed)
        return unexpected("failed to create addon object: " + installed.error());

    // The file name is what the script's stack traces show.
    if (auto ran = js.run(*source, addon_id + ".js"); !ran) {
        log()->warn("MCP addon JS source evaluation failed: {}", ran.error());
        js.clear_global("addon");
        return unexpected("JS evaluation error: " + ran.error());
    }
    std::string answer;
    // `finish` runs inside the evaluation, while the engine's string is alive; the view must not
    // be kept. A value that is not a string is an error, and `finish` is then not called.
    auto evaluated =
        js.evaluate_string_with(expression, [&](std::string_view text) { answer = finish(text); });
    // Done before the result is checked, so that success and failure both drop the object.
    js.clear_global("addon");
    if (!evaluated) return unexpected("JS execution error: " + evaluated.error());
    return answer;
}

}  // namespace

expected<std::string, std::string> run_entry(const AddonHost& host,
                                             const config::TerminalServerConfig& settings,
                                             const std::string& addon_id, std::string_view expression) {
    return run_entry_with(host, settings, addon_id, expression,
                          [](std::string_view text) { return std::string(text); });
}

expected<std::string, std::string> run_list_tools(const AddonHost& host,
                                                  const config::TerminalServerConfig& settings,
                                                  const std::string& addon_id) {
    return run_entry(host, settings, addon_id, "list_tools()");
}

expected<std::string, std::string> run_call_tool(const AddonHost& host,
                                                 const config::TerminalServerConfig& settings,
                                                 const std::string& addon_id, std::string_view tool_name,
                                                 std::string_view arguments_json,
                                                 const std::filesystem::path& spill_dir) {
    // Both values become string literals, so quotes in them cannot end the argument early. The
    // script receives the arguments as JSON text, not as an object. The 32 spare bytes cover the
    // 13 fixed characters, the quotes and a few escapes; more escapes only cost a reallocation.
    std::string call;
    call.reserve(tool_name.size() + arguments_json.size() + 32);
    call.append("call_tool(")
        .append(core::json::string_literal(tool_name))
        .append(", ")
        .append(core::json::string_literal(arguments_json));
    call.append(")");
    // The spill step reads the script's text where the engine keeps it: a large result is not copied.
    return run_entry_with(host, settings, addon_id, call, [&](std::string_view result) {
        return spill_oversized_items(result, tool_name, spill_dir);
    });
}

expected<std::string, std::string> read_instructions(const AddonHost& host,
                                                     const config::TerminalServerConfig& settings,
                                                     const std::string& addon_id) {
    // `typeof` on an undeclared name gives "undefined" where a plain use would throw. String() is
    // there because the evaluation accepts only strings: a returned 5 becomes "5".
    return run_entry(host, settings, addon_id,
                     R"(typeof get_instructions === "function" ? String(get_instructions()) : "")");
}

}  // namespace quarn::server::addon
