#include "server/debug/launch_runner.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <boost/asio/this_coro.hpp>
#include <filesystem>
#include <map>
#include <stdexcept>

#include "common/async/task.hpp"
#include "common/logging.hpp"
#include "common/unicode_trim.hpp"
#include "core/protocol/messages.hpp"
#include "server/debug/child_process.hpp"
#include "server/session/session_manager.hpp"

namespace quarn::server::debug {

namespace protocol = core::protocol;
using core::DebugLaunchConfig;

namespace {

auto log() {
    static auto logger = common::logger_for("quarn_server::debug");
    return logger;
}

bool is_blank(std::string_view text) {
    return common::trim_unicode_whitespace(text).empty();
}

// A text as the summary quotes it: double quotes, with quotes, backslashes and control characters escaped.
std::string summary_quoted(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                    out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
                } else {
                    out += c;
                }
        }
    }
    return out + "\"";
}

std::string quoted_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (const auto& item : items) {
        if (out.size() > 1) out += ", ";
        out += summary_quoted(item);
    }
    return out + "]";
}

std::string optional_text(const std::optional<std::string>& value) {
    return value ? "Some(" + summary_quoted(*value) + ")" : "None";
}

std::string launch_label(const std::optional<std::string>& name) {
    return name ? *name : "<none>";
}

Async<void> send_output(const Broadcast& broadcast, core::SessionId session, const std::string& launch,
                        std::string_view stream, std::string data) {
    if (!broadcast) co_return;
    protocol::Message message = protocol::DebugOutput{session, launch, std::string(stream), std::move(data)};
    auto sending = broadcast(std::move(message));
    co_await std::move(sending);
}

Async<void> send_start_result(const Broadcast& broadcast, core::SessionId session, const std::string& launch,
                              std::optional<std::string> error) {
    if (!broadcast) co_return;
    protocol::Message message = protocol::DebugStartResult{session, launch, false, std::move(error)};
    auto sending = broadcast(std::move(message));
    co_await std::move(sending);
}

// Spawns the child, forwards both of its output streams line by line and waits for its end: success
// only for exit status 0, after the line "{label} exited with exit status: 0".
Async<quarn::expected<void, ChainError>> run_child(core::SessionId session,
                                                   std::optional<std::string> launch_name, std::string label,
                                                   std::string program, std::vector<std::string> args,
                                                   session::PipeOptions options, Broadcast broadcast) {
    const auto id = session.short_string();
    const std::string name = launch_label(launch_name);
    log()->info("[debug] child spawn begin session={} launch={} label={}", id, name, label);
    const auto executor = co_await boost::asio::this_coro::executor;
    auto spawned = ChildProcess::spawn(executor, program, args, options);
    if (!spawned) co_return quarn::unexpected(ChainError("Failed to spawn " + label, spawned.error()));
    ChildProcess child = std::move(*spawned);
    log()->info("[debug] child spawned session={} launch={} label={} pid=Some({})", id, name, label,
                child.pid());

    auto pump = [](std::unique_ptr<AsyncPipe> pipe, std::string stream, core::SessionId session,
                   std::string launch, Broadcast broadcast) -> Async<void> {
        if (!pipe) co_return;
        auto emit = [&](std::string text) -> Async<void> {
            auto sending = send_output(broadcast, session, launch, stream, std::move(text));
            co_await std::move(sending);
        };
        auto pumping = pump_lines(*pipe, emit);
        co_await std::move(pumping);
    };
    auto out = common::async::spawn(executor, pump(child.take_stdout(), "stdout", session, name, broadcast));
    auto err = common::async::spawn(executor, pump(child.take_stderr(), "stderr", session, name, broadcast));

    auto waiting = child.wait();
    auto status = co_await std::move(waiting);
    if (!status) co_return quarn::unexpected(ChainError("Failed to wait for " + label, status.error()));
    // All output precedes the exit line.
    (void)co_await out.join();
    (void)co_await err.join();
    const std::string text = exit_status_text(*status);
    if (!exited_successfully(*status)) {
        log()->warn("[debug] child exited failure session={} launch={} label={} status={}", id, name, label,
                    text);
        co_return quarn::unexpected(ChainError(label + " exited with " + text));
    }
    log()->info("[debug] child exited success session={} launch={} label={} status={}", id, name, label,
                text);
    auto sending = send_output(broadcast, session, name, "stdout", label + " exited with " + text + "\n");
    co_await std::move(sending);
    co_return quarn::expected<void, ChainError>{};
}

Async<quarn::expected<void, ChainError>> run_shell_command(core::SessionId session, std::string launch_name,
                                                           std::string command, std::string cwd,
                                                           std::map<std::string, std::string> env,
                                                           Broadcast broadcast) {
    log()->info(
        "[debug] shell command spawn session={} launch={} label=preTask cwd={} command={} env_count={}",
        session.short_string(), launch_name, cwd, command, env.size());
    auto echo = send_output(broadcast, session, launch_name, "stdout", "$ " + command + "\n");
    co_await std::move(echo);
    session::PipeOptions options;
    options.env = std::move(env);
    options.cwd = cwd;
    auto running = run_child(session, launch_name, "preTask", "sh", {"-lc", command}, std::move(options),
                             std::move(broadcast));
    co_return co_await std::move(running);
}

Async<quarn::expected<void, ChainError>> run_program(core::SessionId session, const DebugLaunchConfig& config,
                                                     std::string cwd, Broadcast broadcast) {
    auto command = launch_command(config);
    if (!command) throw std::logic_error("launch_command checked before run_program");
    auto& [program, args] = *command;
    log()->info("[debug] program spawn session={} launch={} cwd={} program={} args={} env_count={}",
                session.short_string(), config.name, cwd, program, quoted_list(args), config.env.size());
    std::string line = "$ " + program + " ";
    for (std::size_t i = 0; i < args.size(); ++i)
        line += (i ? " " : "") + args[i];
    auto echo = send_output(broadcast, session, config.name, "stdout", line + "\n");
    co_await std::move(echo);
    session::PipeOptions options;
    options.env = config.env;
    options.cwd = cwd;
    auto running =
        run_child(session, config.name, "launch", program, args, std::move(options), std::move(broadcast));
    co_return co_await std::move(running);
}

// Reports a failed step: the line on "stderr" and the final result with the top message.
Async<void> report_failure(const Broadcast& broadcast, core::SessionId session, const std::string& launch,
                           std::string_view prefix, const ChainError& error) {
    auto line = send_output(broadcast, session, launch, "stderr", std::string(prefix) + error.chain() + "\n");
    co_await std::move(line);
    auto result = send_start_result(broadcast, session, launch, error.top());
    co_await std::move(result);
}

// A refusal: its text (which ends with a line feed) on "stderr" and as the result's error.
Async<void> report_refusal(const Broadcast& broadcast, core::SessionId session, const std::string& launch,
                           std::string text) {
    auto line = send_output(broadcast, session, launch, "stderr", text);
    co_await std::move(line);
    auto result = send_start_result(broadcast, session, launch, std::move(text));
    co_await std::move(result);
}

}  // namespace

bool is_dap_config(const DebugLaunchConfig& config) {
    return !is_blank(config.type) || !is_blank(config.request) || config.adapter.has_value() ||
           config.debug_server.has_value();
}

std::optional<std::pair<std::string, std::vector<std::string>>> launch_command(
    const DebugLaunchConfig& config) {
    if (!is_blank(config.command)) return std::pair{config.command, config.args};
    if (!is_blank(config.runtime_executable)) {
        std::vector<std::string> args = config.runtime_args;
        if (!is_blank(config.program)) args.push_back(config.program);
        args.insert(args.end(), config.args.begin(), config.args.end());
        return std::pair{config.runtime_executable, std::move(args)};
    }
    if (!is_blank(config.program)) return std::pair{config.program, config.args};
    return std::nullopt;
}

std::string launch_summary(const DebugLaunchConfig& c) {
    return fmt::format(
        "name='{}' type='{}' request='{}' command='{}' program='{}' runtimeExecutable='{}' args={} "
        "runtimeArgs={} "
        "cwd={} preLaunchTask={} preTasks={} adapter={} adapterArgs={} debugServer={} debugServerHost={} "
        "env_count={}",
        c.name, c.type, c.request, c.command, c.program, c.runtime_executable, quoted_list(c.args),
        quoted_list(c.runtime_args), optional_text(c.cwd), optional_text(c.pre_launch_task),
        quoted_list(c.pre_tasks), optional_text(c.adapter), quoted_list(c.adapter_args),
        c.debug_server ? "Some(" + std::to_string(*c.debug_server) + ")" : std::string("None"),
        optional_text(c.debug_server_host), c.env.size());
}

DebugLaunchConfig expand_launch_config(DebugLaunchConfig config, const std::string& root) {
    const auto expand = [&root](std::string& text) { text = expand_workspace_vars(text, root); };
    // Pre-tasks are shell lines: the folder goes in quoted, so its name cannot run anything.
    const auto expand_shell = [&root](std::string& line) {
        line = expand_workspace_vars_in_shell_line(line, root);
    };
    expand(config.command);
    expand(config.program);
    expand(config.runtime_executable);
    for (auto* list : {&config.args, &config.runtime_args})
        for (auto& item : *list)
            expand(item);
    for (auto& line : config.pre_tasks)
        expand_shell(line);
    if (config.pre_launch_task) expand_shell(*config.pre_launch_task);
    if (config.cwd) expand(*config.cwd);
    for (auto& [key, value] : config.env)
        expand(value);
    return config;
}

std::string launch_working_folder(const DebugLaunchConfig& config, const std::string& root) {
    if (!config.cwd) return root;
    if (config.cwd->starts_with('/')) return *config.cwd;
    return (std::filesystem::path(root) / *config.cwd).string();
}

bool selects_codelldb(const DebugLaunchConfig& config) {
    std::string type(common::trim_unicode_whitespace(config.type));
    for (auto& c : type)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (type == "lldb") return true;
    if (!config.adapter) return false;
    std::string adapter = *config.adapter;
    for (auto& c : adapter)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return adapter.find("lldb") != std::string::npos;
}

Async<void> run_launch_task(core::SessionId session, std::string root, DebugLaunchConfig config,
                            Broadcast broadcast) {
    const auto id = session.short_string();
    config = expand_launch_config(std::move(config), root);
    const std::string& name = config.name;
    log()->info("[debug] task begin session={} repo_root={} config={}", id, root, launch_summary(config));
    const std::string cwd = launch_working_folder(config, root);
    log()->info("[debug] task cwd resolved session={} launch={} cwd={}", id, name, cwd);

    std::vector<std::string> pre_tasks;
    if (config.pre_launch_task) pre_tasks.push_back(*config.pre_launch_task);
    pre_tasks.insert(pre_tasks.end(), config.pre_tasks.begin(), config.pre_tasks.end());
    for (std::size_t index = 0; index < pre_tasks.size(); ++index) {
        log()->info("[debug] preTask start session={} launch={} index={} command={}", id, name, index,
                    pre_tasks[index]);
        auto running = run_shell_command(session, name, pre_tasks[index], cwd, config.env, broadcast);
        auto ran = co_await std::move(running);
        if (!ran) {
            log()->warn("[debug] preTask failed session={} launch={} index={} error={}", id, name, index,
                        ran.error().chain());
            auto reporting = report_failure(broadcast, session, name, "preTask failed: ", ran.error());
            co_await std::move(reporting);
            co_return;
        }
        log()->info("[debug] preTask finished session={} launch={} index={}", id, name, index);
    }

    if (is_dap_config(config)) {
        if (!selects_codelldb(config)) {
            log()->warn("[debug] unsupported DAP adapter session={} launch={} config={}", id, name,
                        launch_summary(config));
            auto reporting = report_refusal(
                broadcast, session, name,
                fmt::format("Unsupported DAP adapter type '{}': {}\n", config.type, launch_summary(config)));
            co_await std::move(reporting);
            co_return;
        }
        log()->info("[debug] DAP codelldb start session={} launch={}", id, name);
        auto starting = start_codelldb(DapLaunch{session, root, config, cwd, broadcast});
        auto started = co_await std::move(starting);
        if (!started) {
            log()->warn("[debug] DAP codelldb failed session={} launch={} error={}", id, name,
                        started.error().chain());
            auto reporting = report_failure(broadcast, session, name, "DAP failed: ", started.error());
            co_await std::move(reporting);
        }
        co_return;
    }

    if (!launch_command(config)) {
        log()->warn("[debug] no executable after preTasks session={} launch={} dap=false config={}", id, name,
                    launch_summary(config));
        auto reporting =
            report_refusal(broadcast, session, name,
                           fmt::format("No launch command configured: {}\n", launch_summary(config)));
        co_await std::move(reporting);
        co_return;
    }
    log()->info("[debug] launch command start session={} launch={}", id, name);
    auto running = run_program(session, config, cwd, broadcast);
    auto ran = co_await std::move(running);
    if (!ran) {
        log()->warn("[debug] launch command failed session={} launch={} error={}", id, name,
                    ran.error().chain());
        auto reporting = report_failure(broadcast, session, name, "launch failed: ", ran.error());
        co_await std::move(reporting);
        co_return;
    }
    log()->info("[debug] launch command finished session={} launch={}", id, name);
    auto result = send_start_result(broadcast, session, name, std::nullopt);
    co_await std::move(result);
}

Async<quarn::expected<void, ChainError>> start_launch(std::shared_ptr<session::SessionManager> manager,
                                                      Broadcast broadcast, core::SessionId session,
                                                      std::string name) {
    auto loading = load_launches(manager, session);
    auto loaded = co_await std::move(loading);
    if (!loaded) co_return quarn::unexpected(loaded.error());
    for (auto& config : loaded->launches) {
        if (config.name != name) continue;
        const bool runnable = launch_command(config) || !config.pre_tasks.empty() || is_dap_config(config) ||
                              config.pre_launch_task.has_value();
        if (!runnable) {
            co_return quarn::unexpected(
                ChainError("Launch command is empty and no DAP/preTask fields were provided"));
        }
        common::async::spawn(manager->executor(), run_launch_task(session, std::move(loaded->root),
                                                                  std::move(config), std::move(broadcast)));
        co_return quarn::expected<void, ChainError>{};
    }
    co_return quarn::unexpected(ChainError("Launch configuration not found"));
}

}  // namespace quarn::server::debug
