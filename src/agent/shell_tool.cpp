/*
 * Runs short lines of git commands for an agent by parsing them itself and starting git directly,
 * with no shell in between. execute checks the JSON arguments and hands the work to a blocking
 * thread, where run does the rest. parse_shell_line turns the text into unquoted words and refuses
 * syntax and options outside its subset; run then resolves the folder and checks the words against
 * the repository root. Only after all of that do the commands start, one after another, sharing
 * one deadline and one output budget. The options are fixed at construction.
 */
#include "agent/shell_tool.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <boost/json.hpp>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>

#include "agent/process.hpp"
#include "agent/types.hpp"
#include "common/async/spawn_blocking.hpp"
#include "common/unicode_trim.hpp"
#include "core/utf8.hpp"

namespace quarn::agent {

namespace {

using namespace std::string_view_literals;

constexpr std::array kSubcommands = {"diff"sv, "show"sv, "log"sv, "status"sv, "ls-files"sv, "rev-parse"sv};
// Options by which git would write a file, run a program, or read outside the repository.
constexpr std::array kForbidden = {"--ext-diff"sv, "--textconv"sv, "--no-index"sv, "--show-signature"sv,
                                   "--output"sv};

// Carries only the reason; run puts "only read-only git commands may run: " in front of it.
quarn::unexpected<std::string> refuse(std::string why) {
    return quarn::unexpected(std::move(why));
}

std::string describe(std::string_view word) {
    return fmt::format("`{}`", word);
}

// Why git may not run with this argument (before "--"), or nothing.
std::optional<std::string> forbidden_option(std::string_view arg) {
    if (arg.starts_with("-O")) return describe(arg) + " reads an order file";
    if (!arg.starts_with("--")) {
        // "%G" begins the signature placeholders of a git format string, such as "%G?", and
        // expanding them makes git verify the signature.
        if (arg.find("%G") != std::string_view::npos) return describe(arg) + " checks signatures";
        return std::nullopt;
    }
    // Cut at the '=' so that "--output=x" is judged by its name alone.
    const std::string_view name = arg.substr(0, arg.find('='));
    if (name.starts_with("--output")) return describe(name) + " writes a file";
    // Five characters is the shortest abbreviation refused: "--ext" is a prefix of "--ext-diff"
    // and fails, while "--no" is too short to count. "--output" is in the list for the sake of
    // forms like "--out", which the prefix test above does not match.
    for (auto option : kForbidden) {
        // Exact, or an abbreviation that git might accept for it ("--text" is an option of its own).
        if (name == option || (name.size() >= 5 && option.starts_with(name) && name != "--text"))
            return describe(name) + " is not allowed";
    }
    if (arg.find("%G") != std::string_view::npos) return describe(arg) + " checks signatures";
    return std::nullopt;
}

// Resolves links and ".." and needs the path to exist. An empty result means failure with the
// reason in `error`; a resolved path starts with '/', so the two cannot be confused.
std::string real_path(const std::string& path, std::string& error) {
    char buffer[PATH_MAX];
    if (!::realpath(path.c_str(), buffer)) {
        error = std::strerror(errno);
        return {};
    }
    return buffer;
}

// Both paths must already be resolved, since this compares text only. The test for '/' after the
// prefix keeps "/repo-old" from counting as inside "/repo"; the root "/" needs its own case
// because it already ends in the slash.
bool inside(const std::string& path, const std::string& root) {
    if (path == root) return true;
    if (root == "/") return true;
    return path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/';
}

std::string join(const std::string& base, const std::string& path) {
    if (path.starts_with('/')) return path;
    return base + "/" + path;
}

// A C0 control character, DEL, or a C1 control character in its UTF-8 form. A NUL would cut the word
// short where the child reads it, so "--textconv\0x" would pass every check as itself and reach git as
// "--textconv".
bool control_at(std::string_view text, std::size_t i) {
    // Unsigned first: where char is signed, 0xC2 would be negative and pass for a value below
    // 0x20.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return true;
    return c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
           static_cast<unsigned char>(text[i + 1]) <= 0x9f;
}

bool holds_control(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i)
        if (control_at(text, i)) return true;
    return false;
}

// Whether `path`, read in `dir` (a folder inside `root`), names a place outside `root`: an absolute
// path, one that climbs above the root with "..", or one that exists and resolves through a link to a
// place outside. Git reads two such paths as "--no-index" and diffs any file on the machine.
bool leaves_root(std::string_view path, const std::string& dir, const std::string& root) {
    if (path.empty()) return false;
    if (path.front() == '/') return true;
    std::vector<std::string_view> parts;
    // Plays the path's parts onto a stack that stands for the position below the root; ".." on an
    // empty stack means a climb above it.
    const auto walk = [&parts](std::string_view text) {
        while (!text.empty()) {
            const std::size_t slash = text.find('/');
            const std::string_view part = text.substr(0, slash);
            text = slash == std::string_view::npos ? std::string_view() : text.substr(slash + 1);
            if (part.empty() || part == ".") continue;
            if (part == "..") {
                if (parts.empty()) return false;
                parts.pop_back();
            } else {
                parts.push_back(part);
            }
        }
        return true;
    };
    // The folder goes on the stack before the path. With root "/repo" and dir "/repo/src",
    // "../lib" ends at "lib" and is allowed, while "../../etc" finds the stack empty and is
    // refused.
    const std::string_view below =
        root == "/" ? std::string_view(dir) : std::string_view(dir).substr(root.size());
    if (!walk(below) || !walk(path)) return true;
    std::string error;
    // The walk sees only text, so a link that leads out is found here. A word that does not
    // resolve passes, because many words are no files at all, such as the revision "HEAD~1".
    const std::string resolved = real_path(join(dir, std::string(path)), error);
    return !resolved.empty() && !inside(resolved, root);
}

// The first word of a git command (after its subcommand, `words[0]`) that names a place outside the
// repository, before and after "--": every word that is not an option, and the value of a long
// option ("--exclude-from=...") or of ls-files' "-X".
std::optional<std::string> outside_word(const std::vector<std::string>& words, const std::string& dir,
                                        const std::string& root) {
    bool options_done = false;
    for (std::size_t w = 1; w < words.size(); ++w) {
        const std::string& word = words[w];
        std::string_view candidate = word;
        // After the first "--" git reads the remaining words as paths, so from there even a word
        // with a leading '-' is checked.
        if (!options_done && word == "--") {
            options_done = true;
            continue;
        }
        if (!options_done && word.starts_with('-')) {
            // "--exclude-from=../x" is checked as "../x" and "-X../x" likewise. With "-X ../x" the
            // option leaves an empty candidate, which passes, and the path is checked as the next
            // word. Other options are skipped.
            const std::size_t eq = word.find('=');
            if (word.starts_with("--") && eq != std::string::npos)
                candidate = std::string_view(word).substr(eq + 1);
            else if (words[0] == "ls-files" && word.starts_with("-X"))
                candidate = std::string_view(word).substr(2);
            else
                continue;
        }
        if (leaves_root(candidate, dir, root)) return word;
    }
    return std::nullopt;
}

}  // namespace

// Works in two passes: the first splits the text into commands and words and removes the quoting,
// the second judges the words. The order matters, since quotes can hide an option: `git diff
// "--out"put=x` becomes the word "--output=x" and is refused as such.
quarn::expected<ShellLine, std::string> parse_shell_line(std::string_view command) {
    // Before any other check: tabs separate words and line breaks are refused below with their reason.
    for (std::size_t i = 0; i < command.size(); ++i) {
        if (command[i] == '\t' || command[i] == '\n' || command[i] == '\r') continue;
        if (control_at(command, i)) return refuse("control characters are not allowed");
    }
    // Starts with one empty command so that commands.back() is valid from the first character.
    std::vector<std::vector<std::string>> commands(1);
    // Entry k stands between commands k and k + 1.
    std::vector<bool> joins;  // per separator: "&&"
    std::string word;
    // Tells an empty quoted word from no word: `git diff ''` has a third word, though it is empty.
    bool in_word = false;
    auto end_word = [&] {
        if (in_word) commands.back().push_back(std::move(word));
        word.clear();
        in_word = false;
    };
    for (std::size_t i = 0; i < command.size(); ++i) {
        const char c = command[i];
        switch (c) {
            case ' ':
            case '\t':
                end_word();
                break;
            case '\n':
            case '\r':
                return refuse("line breaks are not allowed");
            case '$':
            case '`':
                return refuse("variables and command substitution are not allowed");
            case '>':
            case '<':
                return refuse("redirections are not allowed");
            case '|':
                return refuse("pipes are not allowed");
            case '(':
            case ')':
                return refuse("subshells are not allowed");
            case '#':
                // '#' starts a comment only at the beginning of a word, so "a#b" is kept; in the
                // same way '~' is refused in "~/x" but kept in "HEAD~2".
                if (!in_word) return refuse("comments are not allowed");
                word += c;
                break;
            case '~':
                if (!in_word) return refuse("home folder expansion is not allowed");
                word += c;
                break;
            case '&':
            case ';': {
                bool and_then = false;
                if (c == '&') {
                    if (i + 1 >= command.size() || command[i + 1] != '&')
                        return refuse("background jobs are not allowed");
                    ++i;
                    and_then = true;
                }
                end_word();
                // Refuses a separator with nothing before it, as in "; git log" or "git log ;; git
                // status".
                if (commands.back().empty()) return refuse("empty command");
                commands.emplace_back();
                joins.push_back(and_then);
                break;
            }
            case '\\':
                if (i + 1 >= command.size()) return refuse("a trailing backslash is not allowed");
                if (command[i + 1] == '\n' || command[i + 1] == '\r')
                    return refuse("line breaks are not allowed");
                // The escaped character is taken as it is and skips the switch, so `\$` gives a
                // plain "$" instead of a refusal.
                word += command[++i];
                in_word = true;
                break;
            case '\'': {
                const std::size_t end = command.find('\'', i + 1);
                if (end == std::string_view::npos) return refuse("unterminated quote");
                // Nothing is special between single quotes, so '$x' stays as typed.
                const auto quoted = command.substr(i + 1, end - i - 1);
                if (quoted.find_first_of("\r\n") != std::string_view::npos)
                    return refuse("line breaks are not allowed");
                word += quoted;
                in_word = true;
                i = end;
                break;
            }
            case '"': {
                in_word = true;
                for (++i;; ++i) {
                    if (i >= command.size()) return refuse("unterminated quote");
                    const char q = command[i];
                    if (q == '"') break;
                    if (q == '$' || q == '`')
                        return refuse("variables and command substitution are not allowed");
                    if (q == '\n' || q == '\r') return refuse("line breaks are not allowed");
                    // Inside double quotes a backslash escapes only these four characters; before
                    // another one it stays, so "a\d" keeps its backslash.
                    if (q == '\\' && i + 1 < command.size() &&
                        std::string_view("\"\\$`").find(command[i + 1]) != std::string_view::npos) {
                        word += command[++i];
                        continue;
                    }
                    word += q;
                }
                break;
            }
            // Wildcards end up here and stay literal: git receives "*.cpp" itself, as no shell
            // expands it.
            default:
                word += c;
                in_word = true;
        }
    }
    end_word();
    if (commands.back().empty()) {
        if (commands.size() == 1) return refuse("empty command");
        // A trailing ";" ends the line as in a shell; a trailing "&&" has nothing to run.
        if (joins.back()) return refuse("empty command");
        commands.pop_back();
        joins.pop_back();
    }

    ShellLine line;
    std::size_t first = 0;
    // No command is empty at this point, so front() is valid on both levels.
    if (commands.front().front() == "cd") {
        if (commands.front().size() != 2) return refuse("cd takes exactly one folder");
        if (commands.size() == 1) return refuse("cd alone runs nothing");
        line.cd = commands.front()[1];
        first = 1;
    }
    if (commands.size() - first > kShellMaxCommands)
        return refuse(fmt::format("at most {} commands may run in one call", kShellMaxCommands));
    for (const auto& words : commands) {
        for (const auto& word : words)  // a quoted tab
            if (holds_control(word)) return refuse("control characters are not allowed");
    }
    for (std::size_t c = first; c < commands.size(); ++c) {
        auto& words = commands[c];
        if (words.front() == "cd") return refuse("cd may only begin the line");
        if (words.front() != "git") return refuse(describe(words.front()) + " is not git");
        if (words.size() < 2) return refuse("git needs a subcommand");
        // Options in this place, such as -c and -C, can change git's configuration or the folder
        // it works in.
        if (words[1].starts_with('-')) return refuse("git options before the subcommand are not allowed");
        if (std::find(kSubcommands.begin(), kSubcommands.end(), words[1]) == kSubcommands.end())
            return refuse("git " + words[1] + " is not one of diff, show, log, status, ls-files, rev-parse");
        for (std::size_t w = 2; w < words.size(); ++w) {
            // The words after "--" are paths, not options; outside_word checks those later.
            if (words[w] == "--") break;
            if (auto why = forbidden_option(words[w])) return refuse(*why);
        }
        // Dropping "git" puts the subcommand at index 0, where outside_word and
        // basic_read_arguments look for it.
        words.erase(words.begin());
        line.commands.push_back(std::move(words));
        // The separator after a leading cd is left out, as run gives up anyway when the folder
        // cannot be entered. "cd a && git log; git status" has joins {true, false} and and_then
        // {false}, one fewer than the commands.
        if (c > first) line.and_then.push_back(joins[c - 1]);
    }
    return line;
}

// A loose scan for a word whose last path part is git; run uses it only to choose the output
// limit. It ignores quoting, and "&&" merely yields an empty segment.
bool is_git_command(std::string_view command) {
    std::size_t start = 0;
    // The last segment ends at size(), which sets start to size() + 1 and ends the loop; "<=" lets
    // an empty last segment through.
    while (start <= command.size()) {
        std::size_t end = command.find_first_of("\n&;|", start);
        if (end == std::string_view::npos) end = command.size();
        std::string_view segment = command.substr(start, end - start);
        std::size_t i = 0;
        while (i < segment.size()) {
            // Unicode white space separates words.
            std::size_t j = i;
            while (j < segment.size()) {
                const auto* p = reinterpret_cast<const unsigned char*>(segment.data() + j);
                std::size_t n = *p < 0x80 ? 1 : core::utf8_sequence_length(p, segment.size() - j);
                // A length of 0 would stall the scan, so such a byte counts as one character.
                if (!n) n = 1;
                if (!common::trim_unicode_whitespace(segment.substr(j, n)).empty()) {
                    j += n;
                    continue;
                }
                break;
            }
            std::string_view w = segment.substr(i, j - i);
            while (!w.empty() && (w.front() == '"' || w.front() == '\''))
                w.remove_prefix(1);
            while (!w.empty() && (w.back() == '"' || w.back() == '\''))
                w.remove_suffix(1);
            // Drops the folders, so "/usr/bin/git" is compared as "git".
            if (auto slash = w.find_last_of("/\\"); slash != std::string_view::npos) w = w.substr(slash + 1);
            if (w == "git" || w == "git.exe") return true;
            // Skip the white space character.
            if (j < segment.size()) {
                const auto* p = reinterpret_cast<const unsigned char*>(segment.data() + j);
                std::size_t n = *p < 0x80 ? 1 : core::utf8_sequence_length(p, segment.size() - j);
                j += n ? n : 1;
            }
            i = j;
        }
        start = end + 1;
    }
    return false;
}

// The -c settings go first because git takes them only before the subcommand. They switch off what
// the repository's own configuration could start: a file system monitor, hooks and signature
// checks.
std::vector<std::string> basic_read_arguments(const std::vector<std::string>& args) {
    std::vector<std::string> out{"-c", "core.fsmonitor=false",   "-c", "core.hooksPath=/dev/null",
                                 "-c", "log.showSignature=false"};
    if (args.empty()) return out;
    out.push_back(args.front());
    const std::string& sub = args.front();
    // Placed before the caller's words and so before a "--", after which git would read them as
    // paths: {"diff", "--", "a"} becomes diff --no-ext-diff --no-textconv -- a.
    if (sub == "diff" || sub == "show" || sub == "log") {
        out.emplace_back("--no-ext-diff");
        out.emplace_back("--no-textconv");
    }
    out.insert(out.end(), args.begin() + 1, args.end());
    return out;
}

ShellTool::ShellTool(ShellToolOptions options) {
    std::string error;
    // Resolved once here because inside() compares the root with resolved paths; a root reached
    // through a link would otherwise match nothing. If it cannot be resolved it stays as given.
    auto root = real_path(options.root, error);
    if (!root.empty()) options.root = std::move(root);
    options_ = std::make_shared<const ShellToolOptions>(std::move(options));
}

// The default of 30 seconds in this text is set in execute; the two must change together.
ToolDefinition ShellTool::definition() const {
    return function_tool(
        "shell", "Execute a shell command and return its output.",
        R"json({"type":"object","properties":{"command":{"type":"string","description":"Shell command to execute"},"cwd":{"type":"string","description":"Working directory"},"timeout":{"type":"integer","description":"Timeout in seconds (default 30)"}},"required":["command"]})json");
}

ToolOutput ShellTool::run(std::string_view command, std::optional<std::string> cwd,
                          std::chrono::seconds timeout) const {
    const auto& options = *options_;
    // The folder argument does not go through parse_shell_line, so it needs this check of its own.
    if (cwd && holds_control(*cwd))
        return quarn::unexpected(
            std::string("only read-only git commands may run: control characters are "
                        "not allowed"));
    auto line = parse_shell_line(command);
    if (!line) return quarn::unexpected("only read-only git commands may run: " + line.error());

    std::string error;
    std::string dir = options.root;
    // Each step starts from the folder the one before it reached: cwd "src" and a line with "cd
    // ui" end in "src/ui" below the root. Both are checked, so cwd may not leave the root even if
    // cd would return to it.
    for (const std::optional<std::string>& step : {cwd, line->cd}) {
        if (!step) continue;
        const std::string target = join(dir, *step);
        std::string resolved = real_path(target, error);
        if (resolved.empty())
            return quarn::unexpected(fmt::format("Command failed: cannot enter {}: {}", *step, error));
        if (!inside(resolved, options.root))
            return quarn::unexpected(
                fmt::format("only read-only git commands may run: {} is outside the repository", *step));
        dir = std::move(resolved);
    }
    // The words of all commands are checked before the first one starts, so a line refused here
    // has run nothing. It must follow the loop above, as relative paths are read from the final
    // folder.
    for (const auto& words : line->commands) {
        if (auto word = outside_word(words, dir, options.root))
            return quarn::unexpected(fmt::format(
                "only read-only git commands may run: {} is outside the repository", describe(*word)));
    }

    auto env = options.env;
    // Keeps git status from taking the index lock to write back refreshed data, which could get in
    // the way of other git processes.
    env["GIT_OPTIONAL_LOCKS"] = "0";
    // Set once for the whole line, so a later command gets only the time that the earlier ones
    // left.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string out, err;
    std::size_t dropped = 0;
    std::string tail;  // the end of output that was only counted
    std::optional<int> exit_code = 0;
    for (std::size_t c = 0; c < line->commands.size(); ++c) {
        // A command ended by a signal has no exit code, which also differs from 0, so "&&" does
        // not go on after it.
        if (c > 0 && line->and_then[c - 1] && exit_code != 0) break;
        auto prepared = options.prepare ? options.prepare(line->commands[c], dir)
                                        : quarn::expected<std::vector<std::string>, std::string>(
                                              basic_read_arguments(line->commands[c]));
        if (!prepared) return quarn::unexpected("Command failed: " + prepared.error());
        BoundedRun run;
        run.program = options.git_program;
        run.args = {"--no-pager"};
        run.args.insert(run.args.end(), prepared->begin(), prepared->end());
        run.cwd = dir;
        run.env = env;
        run.deadline = deadline;
        // The budget is shared by the whole line; once it is used up keep is 0 and further output
        // is only counted.
        run.keep = kShellKeepBytes > out.size() ? kShellKeepBytes - out.size() : 0;
        auto ran = run_bounded(run);
        if (!ran) return quarn::unexpected("Command failed: " + ran.error());
        if (ran->timed_out) {
            spdlog::warn("[agent] shell: timed out: command={} timeout_secs={}", command, timeout.count());
            return quarn::unexpected(fmt::format("Command timed out after {}s", timeout.count()));
        }
        out += ran->out;
        dropped += ran->out_total - ran->out.size();
        // Needed only if this command's output was cut; otherwise its end is in `out` already.
        tail = ran->out_total > ran->out.size() ? ran->out_tail : std::string();
        if (err.size() < kShellKeepBytes) err += ran->err.substr(0, kShellKeepBytes - err.size());
        exit_code = ran->exit_code;
    }

    const std::string out_text = core::lossy_utf8(out);
    const std::string err_text = core::lossy_utf8(err);
    const std::string_view trimmed_out = common::trim_unicode_whitespace(out_text);
    const std::string_view trimmed_err = common::trim_unicode_whitespace(err_text);
    // The last command that ran decides the outcome, and a missing exit code counts as a failure.
    if (exit_code != 0) {
        spdlog::warn("[agent] shell: failed: command={} exit_code={} stderr_len={}", command,
                     exit_code ? std::to_string(*exit_code) : "none", err.size());
        return quarn::unexpected(fmt::format(
            "Exit code {}\nstdout: {}\nstderr: {}",
            exit_code ? fmt::format("Some({})", *exit_code) : std::string("None"), trimmed_out, trimmed_err));
    }
    // The true size of the trimmed output: what was kept, then what was only counted less its trailing space.
    std::size_t total = trimmed_out.size();
    // White space that ended the kept part lies inside the full output, so it is added back. With
    // "abc\n" kept and 10 more bytes that end in a line break, the size is 3 + 1 + 10 - 1 = 13.
    if (dropped) {
        const std::size_t kept_end =
            static_cast<std::size_t>(trimmed_out.data() - out_text.data()) + trimmed_out.size();
        std::size_t trailing = 0;
        while (trailing < tail.size() &&
               std::isspace(static_cast<unsigned char>(tail[tail.size() - 1 - trailing])))
            ++trailing;
        // The tail can reach back into bytes that were kept, so no more than the dropped bytes are
        // taken off.
        total = total + (out_text.size() - kept_end) + dropped - std::min(trailing, dropped);
    }
    std::string result;
    bool truncated = false;
    if (is_git_command(command) && total > kShellGitOutputLimit) {
        std::string_view head = first_chars(trimmed_out, 1024);
        // The text was trimmed as a whole, but the cut can fall right after white space.
        while (!head.empty() && std::isspace(static_cast<unsigned char>(head.back())))
            head.remove_suffix(1);
        result = fmt::format("{}\n[output truncated: {} bytes total, kept first {}]", head, total, 1024);
        truncated = true;
    } else {
        result = std::string(trimmed_out);
    }
    // A command that succeeds without output may still have warned; this passes the warning on
    // instead of an empty result.
    if (result.empty() && !trimmed_err.empty()) result = fmt::format("(stderr: {})", trimmed_err);
    spdlog::debug("[agent] shell: completed: command={} exit_code=0 stdout_len={} truncated={}", command,
                  out.size(), truncated);
    return result;
}

Async<ToolOutput> ShellTool::execute(core::json::Value arguments) const {
    const auto& value = arguments.get();
    if (!value.is_object()) co_return quarn::unexpected(std::string("Invalid arguments: expected an object"));
    const auto& object = value.as_object();
    const auto* command = object.if_contains("command");
    if (!command) co_return quarn::unexpected(std::string("Invalid arguments: missing field `command`"));
    if (!command->is_string())
        co_return quarn::unexpected(std::string("Invalid arguments: `command` must be a string"));
    std::optional<std::string> cwd;
    // A null counts as absent, here and for the timeout.
    if (const auto* c = object.if_contains("cwd"); c && !c->is_null()) {
        if (!c->is_string())
            co_return quarn::unexpected(std::string("Invalid arguments: `cwd` must be a string"));
        cwd = std::string(c->as_string());
    }
    std::uint64_t timeout = 30;
    if (const auto* t = object.if_contains("timeout"); t && !t->is_null()) {
        // Boost.JSON parses an integer as int64 when it fits and as uint64 only above that, so
        // both kinds are accepted. A negative number or a fraction such as 1.5 is refused.
        if (t->is_uint64()) {
            timeout = t->as_uint64();
        } else if (t->is_int64() && t->as_int64() >= 0) {
            timeout = static_cast<std::uint64_t>(t->as_int64());
        } else {
            co_return quarn::unexpected(
                std::string("Invalid arguments: `timeout` must be an unsigned integer"));
        }
    }
    // A limit beyond a day is a day: the deadline must not overflow.
    timeout = std::min<std::uint64_t>(timeout, 86400);
    std::string text(command->as_string());
    spdlog::info("[agent] shell: executing: command={} cwd={} timeout_secs={}", text, cwd.value_or(""),
                 timeout);
    // The job owns its copies of the tool and the strings: if the waiting coroutine is abandoned,
    // the job still runs to its end, and references into the coroutine's frame would dangle.
    auto job = [tool = ShellTool(*this), text = std::move(text), cwd = std::move(cwd), timeout] {
        return tool.run(text, cwd, std::chrono::seconds(timeout));
    };
    co_return co_await common::async::spawn_blocking(std::move(job));
}

}  // namespace quarn::agent
