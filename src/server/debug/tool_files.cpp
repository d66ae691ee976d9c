// The tool files' formats: pure parsing, checks and variable expansion (no file or process access, so
// the fuzz target links this file alone).

#include "server/debug/tool_files.hpp"

#include <algorithm>
#include <iterator>
#include <set>

#include "common/shell_quote.hpp"
#include "common/unicode_trim.hpp"
#include "core/json/document.hpp"

namespace quarn::server::debug {

namespace json = core::json;

namespace {

// A launch configuration as the file holds it: the protocol record, but with every key optional.
struct LaunchFileEntry : core::DebugLaunchConfig {};
QUARN_DESCRIBE(LaunchFileEntry,
               (name, command, program, type, request, runtime_executable, runtime_args, debug_server,
                debug_server_host, args, cwd, env, pre_tasks, pre_launch_task, adapter, adapter_args))
QUARN_JSON_RECORD(LaunchFileEntry, json::camel_keys, json::defaulted("name"), json::defaulted("command"),
                  json::defaulted("program"), json::defaulted("type").alias("adapterType"),
                  json::defaulted("request"),
                  json::defaulted("runtime_executable").alias("runtime_executable"),
                  json::defaulted("runtime_args").alias("runtime_args"),
                  json::defaulted("debug_server").alias("debug_server"),
                  json::defaulted("debug_server_host").alias("debug_server_host"), json::defaulted("args"),
                  json::defaulted("env"), json::defaulted("pre_tasks").alias("pre_tasks"),
                  json::defaulted("pre_launch_task").alias("pre_launch_task"), json::defaulted("adapter"),
                  json::defaulted("adapter_args"))

struct LaunchFile {
    std::vector<LaunchFileEntry> launch;
    std::vector<LaunchFileEntry> configurations;
};
QUARN_DESCRIBE(LaunchFile, (launch, configurations))
QUARN_JSON_RECORD(LaunchFile, json::plain, json::defaulted("launch"), json::defaulted("configurations"))

struct CommandFileEntry {
    std::string name;
    std::string command;
    std::map<std::string, std::string> env;
    std::optional<std::string> os;
};
QUARN_DESCRIBE(CommandFileEntry, (name, command, env, os))
QUARN_JSON_RECORD(CommandFileEntry, json::plain, json::field("command").alias("value"),
                  json::defaulted("env"))

struct CommandFileObject {
    std::optional<std::vector<CommandFileEntry>> commands;
};
QUARN_DESCRIBE(CommandFileObject, (commands))
QUARN_JSON_RECORD(CommandFileObject, json::plain, json::field("commands").alias("quickCommands"))

bool is_blank(std::string_view text) {
    return common::trim_unicode_whitespace(text).empty();
}

CommandOs os_of(const std::optional<std::string>& os) {
    if (!os) return CommandOs::Any;
    if (*os == "win") return CommandOs::Windows;
    if (*os == "linux") return CommandOs::Linux;
    if (*os == "osx") return CommandOs::Macos;
    return CommandOs::Any;
}

std::string_view os_name(CommandOs os) {
    switch (os) {
        case CommandOs::Windows:
            return "windows";
        case CommandOs::Linux:
            return "linux";
        case CommandOs::Macos:
            return "macos";
        case CommandOs::Any:
            break;
    }
    return {};
}

std::vector<CommandEntry> to_entries(std::vector<CommandFileEntry> records) {
    std::vector<CommandEntry> entries;
    entries.reserve(records.size());
    for (auto& r : records) {
        entries.push_back(CommandEntry{
            core::QuickCommand{std::move(r.name), std::move(r.command), std::move(r.env)}, os_of(r.os)});
    }
    return entries;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

}  // namespace

quarn::expected<std::vector<core::DebugLaunchConfig>, std::string> parse_launch_file(std::string_view text) {
    auto file = json::read_document<LaunchFile>(text);
    if (!file) return quarn::unexpected(file.error().message());
    std::vector<core::DebugLaunchConfig> launches;
    launches.reserve(file->launch.size() + file->configurations.size());
    for (auto* list : {&file->launch, &file->configurations}) {
        for (auto& config : *list) {
            if (!is_blank(config.name)) launches.push_back(static_cast<core::DebugLaunchConfig&&>(config));
        }
    }
    return launches;
}

std::optional<std::string> top_level_keys(std::string_view text) {
    json::Reader r(text);
    std::string keys = "[";
    if (r.peek() == json::Token::Object) {
        r.begin_object();
        for (bool first = true;; first = false) {
            std::string_view key;
            const auto next = r.next_member(first, key);
            if (next == json::Reader::Next::Error) return std::nullopt;
            if (next == json::Reader::Next::End) break;
            if (!first) keys += ", ";
            keys += '"';
            keys += key;
            keys += '"';
            if (!r.skip_value()) return std::nullopt;
        }
    } else if (!r.skip_value()) {
        return std::nullopt;
    }
    if (!r.at_end()) return std::nullopt;
    return keys + "]";
}

quarn::expected<std::vector<CommandEntry>, std::string> parse_command_file(std::string_view text) {
    // Text that is no JSON at all reports the reader's own fault; well-formed JSON of the wrong shape
    // reports that neither form fits.
    {
        json::Reader r(text);
        if (r.skip_value() && !r.at_end()) r.fail_here("trailing characters");
        if (r.failed()) return quarn::unexpected(r.error().message());
    }
    if (auto list = json::read_document<std::vector<CommandFileEntry>>(text))
        return to_entries(std::move(*list));
    if (auto object = json::read_document<CommandFileObject>(text)) {
        if (!object->commands) return std::vector<CommandEntry>{};
        return to_entries(std::move(*object->commands));
    }
    return quarn::unexpected(std::string(kNoCommandFileForm));
}

std::optional<std::string> check_command_entries(const std::vector<CommandEntry>& entries) {
    std::set<std::string_view> names;
    for (const auto& entry : entries) {
        const auto& c = entry.command;
        if (is_blank(c.name)) return std::string("command name cannot be empty");
        if (is_blank(c.command)) return "command '" + c.name + "' has an empty command";
        if (!names.insert(c.name).second) return "command name '" + c.name + "' is duplicated";
    }
    return std::nullopt;
}

std::vector<core::QuickCommand> filter_commands_for_os(std::vector<CommandEntry> entries,
                                                       std::string_view os) {
    std::vector<core::QuickCommand> commands;
    commands.reserve(entries.size());
    for (auto& entry : entries) {
        if (entry.os == CommandOs::Any || os_name(entry.os) == os)
            commands.push_back(std::move(entry.command));
    }
    return commands;
}

std::string expand_workspace_vars(std::string_view text, std::string_view workspace) {
    std::string out(text);
    if (out.empty()) return out;
    for (const std::string_view name : {"${workspaceFolder}", "${workspaceRoot}", "${workspace_folder}"})
        replace_all(out, name, workspace);
    return out;
}

std::string expand_workspace_vars_in_shell_line(std::string_view line, std::string_view workspace) {
    static constexpr std::string_view kNames[] = {"${workspaceFolder}", "${workspaceRoot}",
                                                  "${workspace_folder}"};
    enum class Quote { None, Single, Double };
    Quote quote = Quote::None;
    std::string out;
    out.reserve(line.size());
    for (std::size_t i = 0; i < line.size();) {
        const auto name = std::find_if(std::begin(kNames), std::end(kNames),
                                       [&](std::string_view n) { return line.substr(i).starts_with(n); });
        if (name != std::end(kNames)) {
            // The folder as one literal word wherever it stands: its own quotes outside any, escaped
            // inside double quotes, and inside single quotes each ' closes, escapes and reopens.
            switch (quote) {
                case Quote::None:
                    out += '\'';
                    out += common::shell_single_quote(workspace);
                    out += '\'';
                    break;
                case Quote::Single:
                    out += common::shell_single_quote(workspace);
                    break;
                case Quote::Double:
                    for (const char c : workspace) {
                        if (c == '"' || c == '\\' || c == '$' || c == '`') out += '\\';
                        out += c;
                    }
                    break;
            }
            i += name->size();
            continue;
        }
        const char c = line[i];
        out += c;
        ++i;
        if (quote == Quote::Single) {
            if (c == '\'') quote = Quote::None;
        } else if (c == '\\' && i < line.size()) {
            out += line[i++];  // an escaped character, a quote or a placeholder included, stays as it is
        } else if (c == '"') {
            quote = quote == Quote::Double ? Quote::None : Quote::Double;
        } else if (c == '\'' && quote == Quote::None) {
            quote = Quote::Single;
        }
    }
    return out;
}

}  // namespace quarn::server::debug
