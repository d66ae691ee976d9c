#pragma once
// Entries of a project's ".quarn/launch.json" and ".quarn/commands.json", and what a reverse proxy is
// for.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json/rules.hpp"

namespace quarn::core {

// One launch configuration. Camel-case keys; the older snake-case spellings are read too.
struct DebugLaunchConfig {
    std::string name;
    std::string command;
    std::string program;
    std::string type;
    std::string request;
    std::string runtime_executable;
    std::vector<std::string> runtime_args;
    std::optional<std::uint16_t> debug_server;
    std::optional<std::string> debug_server_host;
    std::vector<std::string> args;
    std::optional<std::string> cwd;
    std::map<std::string, std::string> env;
    std::vector<std::string> pre_tasks;
    std::optional<std::string> pre_launch_task;
    std::optional<std::string> adapter;
    std::vector<std::string> adapter_args;
    bool operator==(const DebugLaunchConfig&) const = default;
};
QUARN_DESCRIBE(DebugLaunchConfig,
               (name, command, program, type, request, runtime_executable, runtime_args, debug_server,
                debug_server_host, args, cwd, env, pre_tasks, pre_launch_task, adapter, adapter_args))
QUARN_JSON_RECORD(DebugLaunchConfig, json::camel_keys, json::defaulted("command"), json::defaulted("program"),
                  json::defaulted("type").alias("adapterType"), json::defaulted("request"),
                  json::defaulted("runtime_executable").alias("runtime_executable"),
                  json::defaulted("runtime_args").alias("runtime_args"),
                  json::defaulted("debug_server").alias("debug_server"),
                  json::defaulted("debug_server_host").alias("debug_server_host"), json::defaulted("args"),
                  json::omit_empty("env"), json::omit_empty("pre_tasks").alias("pre_tasks"),
                  json::field("pre_launch_task").alias("pre_launch_task"), json::omit_empty("adapter_args"))

// One named shell command.
struct QuickCommand {
    std::string name;
    std::string command;
    std::map<std::string, std::string> env;
    bool operator==(const QuickCommand&) const = default;
};
QUARN_DESCRIBE(QuickCommand, (name, command, env))
QUARN_JSON_RECORD(QuickCommand, json::plain, json::field("command").alias("value"), json::defaulted("env"))

enum class ReverseProxyPurpose { ServerSettings };
QUARN_DESCRIBE_ENUM(ReverseProxyPurpose, ServerSettings)

}  // namespace quarn::core
