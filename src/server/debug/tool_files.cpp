// The tool files' formats: pure parsing, checks and variable expansion (no file or process access, so
// the fuzz target links this file alone).

#include "server/debug/tool_files.hpp"

#include <algorithm>
#include <iterator>
#include <set>
#include <string_view>
#include <vector>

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

namespace {

// A folder name that means the same, and nothing more, wherever it stands in a shell line.
bool plain_shell_word(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view("/._-+,:@%=").find(c) != std::string_view::npos;
    });
}

// `text` with a backslash before each of `special`.
std::string backslash_escaped(std::string_view text, std::string_view special) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (special.find(c) != std::string_view::npos) out += '\\';
        out += c;
    }
    return out;
}

}  // namespace

std::string expand_workspace_vars_in_shell_line(std::string_view line, std::string_view workspace) {
    if (plain_shell_word(workspace)) return expand_workspace_vars(line, workspace);
    static constexpr std::string_view kNames[] = {"${workspaceFolder}", "${workspaceRoot}",
                                                  "${workspace_folder}"};
    // Where the scan stands: the quoting, and the command substitutions it is nested in ("$(" ... ")"
    // with the parentheses opened inside it, or backquotes), each of which starts unquoted.
    enum class Quote { None, Single, Double, Comment };
    enum class Closer { Line, Parenthesis, Backquote };
    struct Level {
        Quote quote = Quote::None;
        Closer closer = Closer::Line;
        int parentheses = 0;
    };
    std::vector<Level> levels(1);
    std::string out;
    out.reserve(line.size());
    for (std::size_t i = 0; i < line.size();) {
        Level& level = levels.back();
        const auto name = std::find_if(std::begin(kNames), std::end(kNames),
                                       [&](std::string_view n) { return line.substr(i).starts_with(n); });
        if (name != std::end(kNames)) {
            // The folder as one literal word: its own quotes outside any, escaped inside double quotes,
            // and inside single quotes each ' closes, escapes and reopens. In a comment it stays as it
            // is, since a line break in the name would end the comment.
            std::string word;
            switch (level.quote) {
                case Quote::None:
                    word = '\'' + common::shell_single_quote(workspace) + '\'';
                    break;
                case Quote::Single:
                    word = common::shell_single_quote(workspace);
                    break;
                case Quote::Double:
                    word = backslash_escaped(workspace, "\"\\$`");
                    break;
                case Quote::Comment:
                    word = *name;
                    break;
            }
            // Between backquotes the shell first takes one backslash off \\, \` and \$: each level
            // adds one.
            for (auto nested = levels.rbegin(); nested != levels.rend(); ++nested)
                if (nested->closer == Closer::Backquote) word = backslash_escaped(word, "\\`$");
            out += word;
            i += name->size();
            continue;
        }
        const char c = line[i];
        const bool word_start =
            i == 0 || std::string_view(" \t\n;&|()<>").find(line[i - 1]) != std::string_view::npos;
        out += c;
        ++i;
        switch (level.quote) {
            case Quote::Single:
                if (c == '\'') level.quote = Quote::None;
                continue;
            case Quote::Comment:
                if (c == '\n') level.quote = Quote::None;
                continue;
            case Quote::None:
            case Quote::Double:
                break;
        }
        if (c == '\\' && i < line.size()) {
            out += line[i++];  // an escaped character, a quote or a placeholder included, stays as it is
        } else if (c == '$' && i < line.size() && line[i] == '(') {
            out += line[i++];
            levels.push_back({Quote::None, Closer::Parenthesis, 0});
        } else if (c == '`') {
            if (level.closer == Closer::Backquote && level.quote == Quote::None)
                levels.pop_back();
            else
                levels.push_back({Quote::None, Closer::Backquote, 0});
        } else if (c == '"') {
            level.quote = level.quote == Quote::Double ? Quote::None : Quote::Double;
        } else if (level.quote == Quote::Double) {
            continue;
        } else if (c == '\'') {
            level.quote = Quote::Single;
        } else if (c == '#' && word_start) {
            level.quote = Quote::Comment;
        } else if (c == '(' && level.closer == Closer::Parenthesis) {
            ++level.parentheses;
        } else if (c == ')' && level.closer == Closer::Parenthesis) {
            if (level.parentheses == 0)
                levels.pop_back();
            else
                --level.parentheses;
        }
    }
    return out;
}

}  // namespace quarn::server::debug
