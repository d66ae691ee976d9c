#include "server/observer/app_detection.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <span>
#include <vector>

#include "common/text_search.hpp"
#include "common/unicode_trim.hpp"
#include "core/utf8.hpp"
#include "server/addon/builtin_files.hpp"
#include "server/addon/host.hpp"
#include "server/observer/app_events.hpp"

namespace quarn::server::observer {

namespace {

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool contains_any(std::string_view text, std::string_view chars) {
    return text.find_first_of(chars) != std::string_view::npos;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Path::file_stem: the name before its last dot, unless that leaves nothing (".bashrc" stays whole).
std::string_view file_stem(std::string_view name) {
    if (name == "..") return name;
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return name;
    return name.substr(0, dot);
}

// One prompt character of the typed-line rule: the candidate after it, or nothing.
std::optional<std::string_view> candidate_after(std::string_view line, char prompt) {
    const auto at = line.rfind(prompt);
    if (at == std::string_view::npos) return std::nullopt;
    const std::string_view prefix = line.substr(0, at);
    const std::string_view rest = line.substr(at + 1);
    const bool rest_ok = rest.empty() || rest.front() == ' ';
    if (!rest_ok) return std::nullopt;
    if (!contains_any(prefix, "/:~@")) {
        // A bare prompt ("$ ") has an empty prefix and counts as well.
        const std::string_view word = common::trim_ascii_whitespace(prefix);
        if (word.size() > 80) return std::nullopt;
        if (contains_any(word, " \t\n\r\f\v;|><")) return std::nullopt;
    }
    return common::trim_ascii_whitespace(rest);
}

// A word of a command line, or the operator between two commands ("&&", "||", ";", "|", "&", "(", ")",
// a line end). Quotes group a word and go; backslashes stay as they are, for Windows paths.
struct Token {
    std::string text;
    bool op = false;
};

// The first tokens of a line: enough to look through the commands and wrappers before a program.
std::vector<Token> shell_tokens(std::string_view line) {
    constexpr std::size_t kMaxBytes = 4096, kMaxTokens = 64;
    line = line.substr(0, std::min(line.size(), kMaxBytes));
    std::vector<Token> tokens;
    std::size_t i = 0;
    while (i < line.size() && tokens.size() < kMaxTokens) {
        const char c = line[i];
        if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
            ++i;
            continue;
        }
        if (c == '\n' || c == ';' || c == '(' || c == ')') {
            tokens.push_back({std::string(1, c), true});
            ++i;
            continue;
        }
        if (c == '&' || c == '|') {
            const bool doubled = i + 1 < line.size() && line[i + 1] == c;
            tokens.push_back({std::string(doubled ? 2 : 1, c), true});
            i += doubled ? 2 : 1;
            continue;
        }
        std::string word;
        while (i < line.size()) {
            const char d = line[i];
            if (d == '\'' || d == '"') {
                const auto close = line.find(d, i + 1);
                const auto end = close == std::string_view::npos ? line.size() : close;
                word.append(line.substr(i + 1, end - i - 1));
                i = close == std::string_view::npos ? line.size() : close + 1;
                continue;
            }
            if (is_space(d) || d == ';' || d == '&' || d == '|' || d == '(' || d == ')') break;
            word += d;
            ++i;
        }
        tokens.push_back({std::move(word), false});
    }
    return tokens;
}

bool is_assignment(std::string_view word) {
    const auto eq = word.find('=');
    if (eq == std::string_view::npos || eq == 0) return false;
    const auto first = static_cast<unsigned char>(word[0]);
    if (!(std::isalpha(first) || first == '_')) return false;
    return std::all_of(word.begin() + 1, word.begin() + static_cast<std::ptrdiff_t>(eq),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

// The words of one command after the assignments and wrappers that run the real program: "VAR=x",
// "env [options] [VAR=x ...]", "command [-p]", "exec [-cl] [-a name]", "time [-p]", "nohup". Empty when
// the command runs none ("command -v x" only looks one up).
std::span<const Token> program_words(std::span<const Token> words) {
    auto skip = [&](std::size_t n) { words = words.subspan(std::min(n, words.size())); };
    auto skip_assignments = [&] {
        while (!words.empty() && is_assignment(words.front().text))
            skip(1);
    };
    skip_assignments();
    while (!words.empty()) {
        const std::string& wrapper = words.front().text;
        if (wrapper == "env") {
            skip(1);
            while (!words.empty() && words.front().text.starts_with("-")) {
                const std::string& option = words.front().text;
                if (option == "--") {
                    skip(1);
                    break;
                }
                // Options that take the next word as their value.
                const bool valued = option == "-u" || option == "--unset" || option == "-C" ||
                                    option == "--chdir" || option == "-S" || option == "--split-string";
                skip(valued ? 2 : 1);
            }
            skip_assignments();
        } else if (wrapper == "command") {
            skip(1);
            while (!words.empty() && words.front().text.starts_with("-")) {
                if (words.front().text.find_first_of("vV") != std::string::npos) return {};
                skip(1);
            }
        } else if (wrapper == "exec") {
            skip(1);
            while (!words.empty() && words.front().text.starts_with("-"))
                skip(words.front().text == "-a" ? 2 : 1);
        } else if (wrapper == "time") {
            skip(1);
            while (!words.empty() && words.front().text == "-p")
                skip(1);
        } else if (wrapper == "nohup") {
            skip(1);
            if (!words.empty() && words.front().text == "--") skip(1);
        } else {
            break;
        }
    }
    return words;
}

constexpr std::array<std::string_view, 17> kShellWords = {
    "case",  "esac",  "if", "then", "elif", "else",     "fi",   "for",   "select",
    "while", "until", "do", "done", "in",   "function", "time", "coproc"};

}  // namespace

std::optional<std::string> extract_command_executable(std::string_view command_line) {
    std::string_view text = common::trim_ascii_whitespace(command_line);
    if (text.empty()) return std::nullopt;
    if (text.starts_with("& "))
        text.remove_prefix(2);
    else if (text.starts_with(". "))
        text.remove_prefix(2);
    text = common::trim_ascii_whitespace_start(text);
    if (text.empty()) return std::nullopt;
    const auto tokens = shell_tokens(text);
    std::optional<std::string> first;
    std::size_t at = 0;
    while (at < tokens.size()) {
        while (at < tokens.size() && tokens[at].op)
            ++at;
        std::size_t end = at;
        while (end < tokens.size() && !tokens[end].op)
            ++end;
        const auto words = program_words(std::span<const Token>(tokens).subspan(at, end - at));
        const std::string_view next = end < tokens.size() ? std::string_view(tokens[end].text) : "";
        at = end;
        if (words.empty()) {
            // Only assignments, or a look-up: the program comes after it, if anything.
            if (next == "&&" || next == ";" || next == "\n") continue;
            break;
        }
        const std::string& program = words.front().text;
        if (!first) first = program;
        // A change of folder first ("cd ~/demo && tool"): the tool is the program.
        const bool folder = program == "cd" || program == "pushd" || program == "popd";
        if (folder && (next == "&&" || next == ";" || next == "\n")) continue;
        return program;
    }
    if (first) return first;
    // Nothing but wrappers and assignments: the first word stands.
    if (!tokens.empty() && !tokens.front().op) return tokens.front().text;
    return std::nullopt;
}

std::string normalize_program_name(std::string_view name) {
    const auto slash = name.find_last_of("/\\");
    if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
    name = common::trim_chars(common::trim_chars(name, "\""), "'");
    std::string_view stem = file_stem(name);
    if (stem.empty() || !core::valid_utf8(stem)) stem = name;
    std::string out(stem);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

const AppAddonEntry* match_app_addon(const std::vector<AppAddonEntry>& cache, std::string_view command_line) {
    const auto executable = extract_command_executable(command_line);
    if (!executable) return nullptr;
    const std::string program = normalize_program_name(*executable);
    for (const auto& entry : cache)
        if (normalize_program_name(entry.program_name) == program) return &entry;
    return nullptr;
}

std::optional<std::string> typed_command_line(std::string_view cursor_line) {
    const std::string_view line = common::trim_ascii_whitespace_end(cursor_line);
    if (line.empty() || line.size() >= 512) return std::nullopt;
    std::string_view candidate;
    // A Windows prompt: a drive and folder path, then ">".
    if (const auto gt = line.rfind('>'); gt != std::string_view::npos) {
        const std::string_view prefix = line.substr(0, gt);
        if (const auto backslash = prefix.rfind('\\'); backslash != std::string_view::npos) {
            const std::string_view last = prefix.substr(backslash + 1);
            if (last.size() < 64 && !contains_any(last, ".;"))
                candidate = common::trim_ascii_whitespace(line.substr(gt + 1));
        }
    }
    if (candidate.empty()) {
        for (char prompt : {'$', '#', '%'}) {
            auto found = candidate_after(line, prompt);
            if (found && !found->empty()) {
                candidate = *found;
                break;
            }
        }
    }
    if (candidate.empty()) return std::nullopt;
    return common::lowercase_for_search(candidate);
}

std::optional<std::string> decode_cmdline_url(std::string_view encoded) {
    std::string out;
    out.reserve(encoded.size());
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        const char c = encoded[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%') {
            if (encoded.size() - i < 3) {
                out += '%';
                continue;
            }
            const int high = hex_value(encoded[i + 1]), low = hex_value(encoded[i + 2]);
            if (high < 0 || low < 0) return std::nullopt;
            out += static_cast<char>(high * 16 + low);
            i += 2;
        } else {
            out += c;
        }
    }
    if (!core::valid_utf8(out)) return std::nullopt;
    return out;
}

std::optional<ShellCommandReport> parse_shell_command_report(std::string_view rest) {
    if (!core::valid_utf8(rest)) return std::nullopt;
    ShellCommandReport report;
    bool first = true;
    std::size_t start = 0;
    for (;;) {
        const auto end = rest.find(';', start);
        const std::string_view part = rest.substr(start, end == std::string_view::npos ? end : end - start);
        if (first) {
            report.marker = std::string(common::trim_ascii_whitespace(part));
            first = false;
        } else if (part.starts_with("cmdline_url=")) {
            report.command_line = decode_cmdline_url(part.substr(12));
        } else if (part.starts_with("cmdline=")) {
            report.command_line = std::string(part.substr(8));
        } else if (part.starts_with("nonce=")) {
            report.nonce = std::string(part.substr(6));
        }
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return report;
}

bool is_shell_internal(std::string_view program) {
    if (program.empty() || program.starts_with("__quarn_") || program.starts_with("__vte_")) return true;
    return std::find(kShellWords.begin(), kShellWords.end(), program) != kShellWords.end();
}

std::vector<AppAddonEntry> build_app_addon_cache(const addon::AddonHost& host) {
    auto instances = host.instances();
    // Built-ins in their registration order, then uploaded addons by id.
    auto rank = [](const addon::AddonInstance& instance) {
        const auto& ids = addon::kBuiltinAddonIds;
        const auto at = std::find(ids.begin(), ids.end(), instance.manifest.id);
        return static_cast<std::size_t>(at - ids.begin());
    };
    std::stable_sort(instances.begin(), instances.end(),
                     [&](const auto& a, const auto& b) { return rank(a) < rank(b); });
    std::vector<AppAddonEntry> entries;
    for (const auto& instance : instances) {
        if (instance.manifest.type != "app") continue;
        const auto& id = instance.manifest.id;
        auto source = host.get_source(id);
        if (!source) continue;
        auto program = execute_string_fn(*source, "get_program_name");
        if (!program) continue;
        auto commands = run_get_supported_commands(*source);
        spdlog::debug("App addon cached: addon_id={}, program_name={}, commands={}", id, *program,
                      commands.size());
        entries.push_back(AppAddonEntry{id, std::move(*program), std::move(commands)});
    }
    return entries;
}

bool output_never_reports_busy(std::string_view addon_id, std::string_view source) {
    static constexpr std::array<std::string_view, 4> kNeverBusy = {"claude-code", "codex", "kimi-code",
                                                                   "brenn-harness"};
    if (std::find(kNeverBusy.begin(), kNeverBusy.end(), addon_id) == kNeverBusy.end()) return false;
    const std::string script = std::string(addon_id) + ".js";
    for (const auto& file : addon::builtin_files())
        if (file.name == script) return file.text == source;
    return false;
}

}  // namespace quarn::server::observer
