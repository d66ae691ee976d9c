#include "server/session/shell_integration.hpp"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/rand.h>
#include <pwd.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "common/async/async.hpp"
#include "common/async/spawn_blocking.hpp"
#include "server/session/shell_integration_process.hpp"

namespace quarn::server::session {

namespace {

std::optional<std::string> server_env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

std::optional<std::string> lookup(const std::map<std::string, std::string>& env, const std::string& name) {
    if (auto it = env.find(name); it != env.end()) return it->second;
    return std::nullopt;
}

std::filesystem::path home_folder() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
    if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr) {
        return entry->pw_dir;
    }
    return "/";
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool is_unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '~' || c == '_' || c == '-';
}

// Makes `dir` a 0700 folder owned by us, creating it when missing.
quarn::expected<void, std::string> ensure_private_folder(const std::filesystem::path& dir) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return quarn::unexpected(fmt::format("cannot create {}: {}", dir.string(), std::strerror(errno)));
    }
    struct stat info {};
    if (::lstat(dir.c_str(), &info) != 0) {
        return quarn::unexpected(fmt::format("cannot inspect {}: {}", dir.string(), std::strerror(errno)));
    }
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
        return quarn::unexpected(fmt::format("{} is not a folder of this user", dir.string()));
    }
    if ((info.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
        return quarn::unexpected(fmt::format("cannot protect {}: {}", dir.string(), std::strerror(errno)));
    }
    return {};
}

SessionError fs_error(std::string text) {
    return SessionError::file_system_error(std::move(text));
}

constexpr std::string_view kHeader = "# quarn shell integration\n";

// Percent-encoding in the shells works on bytes (bash under the C locale, zsh without multibyte
// support), so every encoded text decodes back to the exact bytes, also for UTF-8 text. An optional
// second argument keeps "/" as it is, for the folder report.
constexpr std::string_view kBashScript = R"SH(if [ -f /etc/bash.bashrc ]; then
  . /etc/bash.bashrc
fi
{user_rc}
# Marks carry this session's nonce: text a program prints cannot pass for them. Never exported.
__quarn_nonce='{nonce}'
export -n __quarn_nonce

__quarn_urlencode() {
  local input="$1" keep="${2:-}" output="" char hex i
  local LC_ALL=C
  for (( i = 0; i < ${#input}; i++ )); do
    char="${input:i:1}"
    case "$char" in
      [A-Za-z0-9.~_-]) output+="$char" ;;
      /) if [ -n "$keep" ]; then output+="/"; else output+="%2F"; fi ;;
      *) printf -v hex '%02X' "'$char"; output+="%$hex" ;;
    esac
  done
  printf '%s' "$output"
}

# The folder goes out percent-encoded, so that ";", "%" and spaces in it survive the OSC 7 URL.
__quarn_osc7() {
  printf '\033]7;file://%s%s\007' "$HOSTNAME" "$(__quarn_urlencode "$PWD" /)"
}

__quarn_command_start() {
  local cmdline="$1"
  case "$cmdline" in
    ""|__quarn_*) return ;;
  esac
  local encoded
  encoded="$(__quarn_urlencode "$cmdline")"
  printf '\033]133;C;aid=%s;nonce=%s;cmdline_url=%s\007' "$$" "$__quarn_nonce" "$encoded"
  __quarn_executing=1
}

# An end mark follows only a start mark.
__quarn_command_end() {
  local exit_code="$1"
  [ -n "${__quarn_executing:-}" ] || return
  printf '\033]133;D;%s;aid=%s;nonce=%s\007' "$exit_code" "$$" "$__quarn_nonce"
  unset __quarn_executing
}

# The DEBUG trap fires before every simple command: those of PROMPT_COMMAND and what it calls, those of
# completions and key bindings, and each command of the line the user entered. Only the first of the
# last kind marks a command start, and it reports the whole line as history took it ("cd x && tool"),
# or, when history did not take it, the command itself.
__quarn_debug_trap() {
  [ -n "${__quarn_at_prompt:-}" ] || return
  [ -z "${FUNCNAME[1]:-}" ] || return
  [ -z "${COMP_LINE:-}" ] || return
  [ -z "${READLINE_POINT+x}" ] || return
  case "$BASH_COMMAND" in
    __quarn_prompt_command*) __quarn_at_prompt=; return ;;
  esac
  __quarn_at_prompt=
  local line="$BASH_COMMAND" entry pattern='^ *[0-9]+[* ] (.*)$'
  entry="$(HISTTIMEFORMAT= builtin history 1 2>/dev/null)"
  # The entry is this line when history numbered it as the prompt expected, or, with ignoredups, when
  # it repeats the previous line.
  if [[ $entry =~ $pattern ]]; then
    entry="${BASH_REMATCH[1]}"
    if [ "$HISTCMD" = "${__quarn_histcmd:-}" ] || [[ "$entry" == "$BASH_COMMAND"* ]]; then
      line="$entry"
    fi
  fi
  __quarn_command_start "$line"
}

__quarn_prompt_command() {
  local exit_code="$?"
  __quarn_command_end "$exit_code"
  __quarn_osc7
  return "$exit_code"
}

# Last in PROMPT_COMMAND: the prompt is up, the next command the trap sees is the user's.
__quarn_prompt_ready() {
  local exit_code="$?"
  __quarn_histcmd="$HISTCMD"
  printf '\033]133;A;aid=%s;nonce=%s\007' "$$" "$__quarn_nonce"
  __quarn_at_prompt=1
  return "$exit_code"
}

# First and last around the user's own PROMPT_COMMAND, a list or a text (joined by line ends: a text
# ending in ";" or "&" stays valid).
if [[ "$(declare -p PROMPT_COMMAND 2>/dev/null)" == "declare -a"* ]]; then
  case " ${PROMPT_COMMAND[*]} " in
    *" __quarn_prompt_ready "*) ;;
    *) PROMPT_COMMAND=(__quarn_prompt_command "${PROMPT_COMMAND[@]}" __quarn_prompt_ready) ;;
  esac
else
  case "${PROMPT_COMMAND:-}" in
    *__quarn_prompt_ready*) ;;
    "") PROMPT_COMMAND=$'__quarn_prompt_command\n__quarn_prompt_ready' ;;
    *) PROMPT_COMMAND=$'__quarn_prompt_command\n'"$PROMPT_COMMAND"$'\n__quarn_prompt_ready' ;;
  esac
  export PROMPT_COMMAND
fi

{initial}

# Installed last: the trap would otherwise see the rest of this script's own commands.
trap '__quarn_debug_trap' DEBUG
)SH";

constexpr std::string_view kZshBridge = R"SH(export QUARN_REAL_ZDOTDIR='{real}'

if [ -f "$QUARN_REAL_ZDOTDIR/{file}" ]; then
  . "$QUARN_REAL_ZDOTDIR/{file}"
fi
)SH";

constexpr std::string_view kZshRc = R"SH(export QUARN_REAL_ZDOTDIR='{real}'

# Marks carry this session's nonce: text a program prints cannot pass for them. Never exported.
typeset -g +x __quarn_nonce='{nonce}'

# zsh has read .zshenv and .zprofile from the bridge folder by now. Anything that looks at $ZDOTDIR
# later (installers, the completion dump, child shells) must find the user's real files, so it is
# restored here; restoring it in .zshenv would make zsh skip this file. .zlogin then comes from the
# real folder directly.
export ZDOTDIR="$QUARN_REAL_ZDOTDIR"

if [ -f "$QUARN_REAL_ZDOTDIR/.zshrc" ]; then
  . "$QUARN_REAL_ZDOTDIR/.zshrc"
fi

__quarn_urlencode() {
  emulate -L zsh
  unsetopt multibyte
  local input="$1" keep="${2:-}" output="" char hex i
  for (( i = 1; i <= ${#input}; i++ )); do
    char="${input[i]}"
    case "$char" in
      [A-Za-z0-9.~_-]) output+="$char" ;;
      /) if [[ -n "$keep" ]]; then output+="/"; else output+="%2F"; fi ;;
      *) printf -v hex '%02X' "'$char"; output+="%$hex" ;;
    esac
  done
  print -rn -- "$output"
}

# The folder goes out percent-encoded, so that ";", "%" and spaces in it survive the OSC 7 URL.
__quarn_osc7() {
  printf '\033]7;file://%s%s\007' "$HOST" "$(__quarn_urlencode "$PWD" /)"
}

__quarn_command_start() {
  local cmdline="$1"
  [ -n "$cmdline" ] || return
  local encoded
  encoded="$(__quarn_urlencode "$cmdline")"
  printf '\033]133;C;aid=%s;nonce=%s;cmdline_url=%s\007' "$$" "$__quarn_nonce" "$encoded"
  __quarn_executing=1
}

__quarn_command_end() {
  local exit_code="$1"
  [ -n "${__quarn_executing:-}" ] || return
  printf '\033]133;D;%s;aid=%s;nonce=%s\007' "$exit_code" "$$" "$__quarn_nonce"
  unset __quarn_executing
}

# The line as the user typed it; without history, the command as zsh will run it.
__quarn_preexec() {
  __quarn_command_start "${1:-$2}"
}

__quarn_precmd() {
  local exit_code="$?"
  __quarn_command_end "$exit_code"
  __quarn_osc7
  printf '\033]133;A;aid=%s;nonce=%s\007' "$$" "$__quarn_nonce"
  return "$exit_code"
}

chpwd_functions=(__quarn_osc7 $chpwd_functions)
preexec_functions=(__quarn_preexec ${preexec_functions:#__quarn_preexec})
precmd_functions=(__quarn_precmd ${precmd_functions:#__quarn_precmd})

# The server replays raw output when a viewer attaches or the emulator is rebuilt; zsh's padding of
# partial lines before each prompt, replayed at another width, leaves stray "%" lines behind.
unsetopt prompt_sp
PROMPT_EOL_MARK=''

{initial}
)SH";

constexpr std::string_view kFishScript =
    R"SH(# Marks carry this session's nonce: text a program prints cannot pass for them. Never exported.
set -g __quarn_nonce '{nonce}'

function __quarn_urlencode
    string escape --style=url -- "$argv[1]" 2>/dev/null; or string replace -a ' ' '%20' -- "$argv[1]"
end

# URL escaping keeps "/" and encodes ";", "%" and spaces, so the folder survives the OSC 7 URL.
function __quarn_osc7 --on-variable PWD
    printf '\033]7;file://%s%s\007' "$hostname" (__quarn_urlencode "$PWD")
end

function __quarn_command_start --on-event fish_preexec
    set -l cmdline "$argv[1]"
    test -n "$cmdline"; or return
    set -l encoded (__quarn_urlencode "$cmdline")
    printf '\033]133;C;aid=%s;nonce=%s;cmdline_url=%s\007' "$fish_pid" "$__quarn_nonce" "$encoded"
    set -g __quarn_executing 1
end

# $status is the command's only until the first command of the handler has run.
function __quarn_command_end --on-event fish_postexec
    set -l exit_code $status
    set -q __quarn_executing; or return
    printf '\033]133;D;%s;aid=%s;nonce=%s\007' "$exit_code" "$fish_pid" "$__quarn_nonce"
    set -e __quarn_executing
end

function __quarn_prompt_mark --on-event fish_prompt
    printf '\033]133;A;aid=%s;nonce=%s\007' "$fish_pid" "$__quarn_nonce"
end

{initial}
)SH";

std::string fill(std::string_view templ,
                 std::initializer_list<std::pair<std::string_view, std::string_view>> values) {
    std::string out;
    out.reserve(templ.size() + 256);
    std::size_t at = 0;
    while (at < templ.size()) {
        const auto open = templ.find('{', at);
        if (open == std::string_view::npos) break;
        const auto close = templ.find('}', open);
        bool replaced = false;
        if (close != std::string_view::npos) {
            const auto key = templ.substr(open + 1, close - open - 1);
            for (const auto& [name, value] : values) {
                if (name == key) {
                    out.append(templ.substr(at, open - at));
                    out.append(value);
                    at = close + 1;
                    replaced = true;
                    break;
                }
            }
        }
        if (!replaced) {
            out.append(templ.substr(at, open + 1 - at));
            at = open + 1;
        }
    }
    out.append(templ.substr(at));
    return out;
}

std::uint64_t nanos_since_epoch() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    return nanos < 0 ? 0 : static_cast<std::uint64_t>(nanos);
}

quarn::expected<std::filesystem::path, SessionError> temp_dir_or_error() {
    auto dir = private_temp_dir();
    if (!dir) return quarn::unexpected(fs_error(dir.error()));
    return *dir;
}

quarn::expected<std::optional<ShellIntegration>, SessionError> prepare_zsh(
    const core::SessionId& session, const std::optional<std::string>& cwd,
    const std::map<std::string, std::string>& env, std::string_view nonce) {
    auto dir = temp_dir_or_error();
    if (!dir) return quarn::unexpected(dir.error());
    const auto folder = integration_temp_path(*dir, session, "zdotdir", "d");
    if (::mkdir(folder.c_str(), 0700) != 0) {
        return quarn::unexpected(fs_error(fmt::format("{}: {}", folder.string(), std::strerror(errno))));
    }
    // The folder zsh itself would read: ZDOTDIR, else HOME, the requested value before the server's.
    std::string real = lookup(env, "ZDOTDIR")
                           .or_else([] { return server_env("ZDOTDIR"); })
                           .or_else([&] { return lookup(env, "HOME"); })
                           .or_else([] { return server_env("HOME"); })
                           .value_or("/");
    const auto quoted_real = shell_single_quote(real);
    ShellIntegration result;
    for (const char* name : {".zshenv", ".zprofile", ".zshrc", ".zlogin"}) {
        const auto path = folder / name;
        std::string contents(kHeader);
        if (std::string_view(name) == ".zshrc") {
            const auto initial = initial_osc7_expr(ShellKind::Zsh, cwd);
            contents += fill(kZshRc, {{"real", quoted_real}, {"initial", initial}, {"nonce", nonce}});
        } else {
            contents += fill(kZshBridge, {{"real", quoted_real}, {"file", name}});
        }
        if (auto written = write_script(path, contents); !written) return quarn::unexpected(written.error());
        result.cleanup_paths.push_back(path);
    }
    result.cleanup_paths.push_back(folder);
    result.env.emplace_back("ZDOTDIR", folder.string());
    return result;
}

quarn::expected<std::optional<ShellIntegration>, SessionError> prepare_bash(
    const core::SessionId& session, const std::vector<std::string>& args,
    const std::optional<std::string>& cwd, const std::map<std::string, std::string>& env,
    std::string_view nonce) {
    auto dir = temp_dir_or_error();
    if (!dir) return quarn::unexpected(dir.error());
    const auto path = integration_temp_path(*dir, session, "bashrc", "sh");
    std::string user_rc;
    if (auto home = lookup(env, "HOME").or_else([] { return server_env("HOME"); })) {
        const auto rc = shell_single_quote((std::filesystem::path(*home) / ".bashrc").string());
        user_rc = fmt::format("if [ -f '{0}' ]; then\n  . '{0}'\nfi\n", rc);
    }
    const auto contents =
        std::string(kHeader) +
        fill(kBashScript,
             {{"user_rc", user_rc}, {"initial", initial_osc7_expr(ShellKind::Bash, cwd)}, {"nonce", nonce}});
    if (auto written = write_script(path, contents); !written) return quarn::unexpected(written.error());
    ShellIntegration result;
    // bash takes long options only before its single-letter ones: the profile's own lead.
    const auto first_short = std::find_if(args.begin(), args.end(), [](const std::string& arg) {
        return !arg.starts_with("--") || arg == "--";
    });
    std::vector<std::string> new_args(args.begin(), first_short);
    new_args.insert(new_args.end(), {"--rcfile", path.string(), "-i"});
    new_args.insert(new_args.end(), first_short, args.end());
    result.args = std::move(new_args);
    result.cleanup_paths.push_back(path);
    return result;
}

quarn::expected<std::optional<ShellIntegration>, SessionError> prepare_fish(
    const core::SessionId& session, const std::vector<std::string>& args,
    const std::optional<std::string>& cwd, std::string_view nonce) {
    auto dir = temp_dir_or_error();
    if (!dir) return quarn::unexpected(dir.error());
    const auto path = integration_temp_path(*dir, session, "fish", "fish");
    const auto contents =
        std::string(kHeader) +
        fill(kFishScript, {{"initial", initial_osc7_expr(ShellKind::Fish, cwd)}, {"nonce", nonce}});
    if (auto written = write_script(path, contents); !written) return quarn::unexpected(written.error());
    ShellIntegration result;
    std::vector<std::string> new_args = args;
    // Sourced by the starting fish itself, after its configuration, so the handlers live in the
    // interactive shell; the file needs no execute permission.
    new_args.push_back("--init-command");
    new_args.push_back("source '" + fish_single_quote(path.string()) + "'");
    result.args = std::move(new_args);
    result.cleanup_paths.push_back(path);
    return result;
}

bool valid_name(std::string_view name) {
    if (name.empty()) return false;
    const auto first = static_cast<unsigned char>(name[0]);
    if (!(std::isalpha(first) || first == '_')) return false;
    for (const char c : name.substr(1)) {
        const auto u = static_cast<unsigned char>(c);
        if (!(std::isalnum(u) || u == '_')) return false;
    }
    return true;
}

}  // namespace

ShellKind shell_kind_for_program(std::string_view program) {
    const auto slash = program.find_last_of('/');
    const auto name = ascii_lower(slash == std::string_view::npos ? program : program.substr(slash + 1));
    if (name == "zsh") return ShellKind::Zsh;
    if (name == "bash") return ShellKind::Bash;
    if (name == "fish") return ShellKind::Fish;
    return ShellKind::Other;
}

quarn::expected<std::filesystem::path, std::string> private_temp_dir() {
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/') {
        const auto dir = std::filesystem::path(runtime) / "quarn";
        if (auto ok = ensure_private_folder(dir); !ok) return quarn::unexpected(ok.error());
        return dir;
    }
    // The data folder is created private when missing; an existing one is left as it is.
    const auto base = home_folder() / ".ostrelterminal";
    if (::mkdir(base.c_str(), 0700) != 0 && errno != EEXIST) {
        return quarn::unexpected(fmt::format("cannot create {}: {}", base.string(), std::strerror(errno)));
    }
    const auto dir = base / "tmp";
    if (auto ok = ensure_private_folder(dir); !ok) return quarn::unexpected(ok.error());
    return dir;
}

std::filesystem::path integration_temp_path(const std::filesystem::path& dir, const core::SessionId& session,
                                            std::string_view kind, std::string_view extension) {
    return dir /
           fmt::format("quarn-shell-{}-{}-{}.{}", kind, session.to_string(), nanos_since_epoch(), extension);
}

std::string fish_single_quote(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\'') {
            out += "\\'";
        } else {
            out += c;
        }
    }
    return out;
}

std::string percent_encode(std::string_view text, bool keep_slash) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (is_unreserved(u) || (keep_slash && c == '/')) {
            out += c;
        } else {
            out += '%';
            out += kHex[u >> 4];
            out += kHex[u & 0xF];
        }
    }
    return out;
}

std::string initial_osc7_expr(ShellKind kind, const std::optional<std::string>& cwd) {
    if (!cwd) return "__quarn_osc7";
    const auto encoded = percent_encode(*cwd, true);
    switch (kind) {
        case ShellKind::Fish:
            return fmt::format("printf '\\033]7;file://%s%s\\007' \"$hostname\" '{}'",
                               fish_single_quote(encoded));
        case ShellKind::Zsh:
            return fmt::format("printf '\\033]7;file://%s%s\\007' \"$HOST\" '{}'",
                               shell_single_quote(encoded));
        default:
            return fmt::format("printf '\\033]7;file://%s%s\\007' \"$HOSTNAME\" '{}'",
                               shell_single_quote(encoded));
    }
}

std::string new_integration_nonce() {
    std::array<unsigned char, 16> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
        throw std::runtime_error("The system random generator failed.");
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (const unsigned char b : bytes) {
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
    }
    return out;
}

bool is_integration_nonce(std::string_view nonce) {
    return nonce.size() == 32 && std::all_of(nonce.begin(), nonce.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

quarn::expected<std::optional<ShellIntegration>, SessionError> prepare_integration(
    const core::SessionId& session, ShellKind kind, const std::vector<std::string>& args,
    const std::optional<std::string>& cwd, const std::map<std::string, std::string>& env,
    std::string_view nonce) {
    if (kind == ShellKind::Other) return std::optional<ShellIntegration>();
    // Written into the scripts between single quotes: only the form new_integration_nonce makes.
    if (!is_integration_nonce(nonce))
        return quarn::unexpected(fs_error("the shell integration's nonce is not 32 hexadecimal digits"));
    if (lookup(env, "QUARN_SHELL_INTEGRATION") == "0") return std::optional<ShellIntegration>();
    switch (kind) {
        case ShellKind::Zsh:
            return prepare_zsh(session, cwd, env, nonce);
        case ShellKind::Bash:
            for (const auto& arg : args) {
                if (arg == "--rcfile" || arg == "--init-file" || arg == "--norc" || arg == "-c")
                    return std::optional<ShellIntegration>();
            }
            return prepare_bash(session, args, cwd, env, nonce);
        case ShellKind::Fish:
            return prepare_fish(session, args, cwd, nonce);
        case ShellKind::Other:
            break;
    }
    return std::optional<ShellIntegration>();
}

quarn::expected<void, SessionError> write_script(const std::filesystem::path& path,
                                                 std::string_view contents) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return quarn::unexpected(fs_error(fmt::format("{}: {}", path.string(), std::strerror(errno))));
    std::size_t written = 0;
    while (written < contents.size()) {
        const ssize_t n = ::write(fd, contents.data() + written, contents.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int error = n < 0 ? errno : EIO;
            ::close(fd);
            return quarn::unexpected(fs_error(fmt::format("{}: {}", path.string(), std::strerror(error))));
        }
        written += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0)
        return quarn::unexpected(fs_error(fmt::format("{}: {}", path.string(), std::strerror(errno))));
    return {};
}

void remove_integration_files(const std::vector<std::filesystem::path>& paths) {
    for (const auto& path : paths) {
        std::error_code error;
        if (std::filesystem::is_directory(std::filesystem::symlink_status(path, error))) {
            std::filesystem::remove_all(path, error);
        } else {
            std::filesystem::remove(path, error);
        }
        if (error && error != std::errc::no_such_file_or_directory) {
            spdlog::warn("[shell] Failed to remove shell integration file {}: {}", path.string(),
                         error.message());
        }
    }
}

std::map<std::string, std::string> parse_login_environment(std::string_view output) {
    std::map<std::string, std::string> result;
    const auto marker = output.find(kLoginEnvironmentMarker);
    if (marker == std::string_view::npos) return result;
    std::string_view rest = output.substr(marker + kLoginEnvironmentMarker.size());
    static constexpr std::string_view kSkipped[] = {
        "PWD", "OLDPWD", "SHLVL", "BASHPID", "BASH_SUBSHELL", "BASH_EXECUTION_STRING", "_"};
    while (!rest.empty()) {
        const auto nul = rest.find('\0');
        const auto entry = rest.substr(0, nul);
        rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
        const auto eq = entry.find('=');
        if (eq == std::string_view::npos || !valid_utf8(entry)) continue;
        const auto name = entry.substr(0, eq);
        if (!valid_name(name)) continue;
        if (std::find(std::begin(kSkipped), std::end(kSkipped), name) != std::end(kSkipped)) continue;
        result.insert_or_assign(std::string(name), std::string(entry.substr(eq + 1)));
    }
    return result;
}

std::map<std::string, std::string> bash_login_environment(const std::string& program,
                                                          const std::map<std::string, std::string>& env,
                                                          std::chrono::milliseconds timeout) {
    ProcessOptions options;
    options.env = env;
    options.capture_stderr = false;
    options.new_session = true;
    options.timeout = timeout;
    auto run =
        run_captured(program, {"--login", "-c", "printf '\\036QUARN_LOGIN_ENV\\037' && env -0"}, options);
    if (!run) {
        spdlog::debug("[shell] Cannot start {} to capture the login environment: {}", program, run.error());
        return {};
    }
    if (run->timed_out) {
        spdlog::warn("[shell] Login environment of {} not captured: no answer within {} ms", program,
                     timeout.count());
        return {};
    }
    if (!run->success()) {
        spdlog::debug("[shell] Login shell {} failed while capturing its environment", program);
        return {};
    }
    return parse_login_environment(run->out);
}

Async<std::map<std::string, std::string>> bash_login_environment_async(std::string program,
                                                                       std::map<std::string, std::string> env,
                                                                       std::chrono::milliseconds timeout) {
    auto job = [program = std::move(program), env = std::move(env), timeout] {
        return bash_login_environment(program, env, timeout);
    };
    co_return co_await common::async::spawn_blocking(common::async::current_blocking_pool(), std::move(job));
}

}  // namespace quarn::server::session
