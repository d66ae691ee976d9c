#include "server/autostart.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <cctype>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "common/atomic_write.hpp"
#include "common/unicode_trim.hpp"
#include "server/session/shell_integration_process.hpp"

namespace quarn::server::autostart {

namespace {

std::optional<std::string> env_value(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

// A path written in double quotes with special characters escaped, as error texts show paths.
std::string debug_quoted(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else if (u < 0x20 || u == 0x7f) {
            out += fmt::format("\\u{{{:x}}}", u);
        } else {
            out += c;
        }
    }
    return out + "\"";
}

quarn::expected<std::string, std::string> path_str(const std::filesystem::path& path) {
    const auto& text = path.native();
    if (!session::valid_utf8(text))
        return quarn::unexpected(fmt::format("non-UTF-8 path: {}", debug_quoted(text)));
    return text;
}

// One ExecStart word in double quotes: backslash and quote escaped, "%" (specifiers) and "$"
// (variable expansion) doubled, control characters as C escapes, which systemd decodes.
std::string exec_word(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '\\' || c == '"') {
            out += '\\';
            out += c;
        } else if (c == '%') {
            out += "%%";
        } else if (c == '$') {
            out += "$$";
        } else if (u < 0x20 || u == 0x7f) {
            out += fmt::format("\\x{:02x}", u);
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string joined(const std::vector<std::string>& args) {
    std::string out;
    for (const auto& arg : args) {
        if (!out.empty()) out += ' ';
        out += arg;
    }
    return out;
}

quarn::expected<void, std::string> systemctl(std::vector<std::string> args) {
    args.insert(args.begin(), "--user");
    session::ProcessOptions options;
    options.capture_stdout = false;
    auto run = session::run_captured("systemctl", args, options);
    if (!run) return quarn::unexpected(fmt::format("cannot run systemctl: {}", run.error()));
    if (!run->success()) {
        return quarn::unexpected(fmt::format("systemctl {} failed: {}", joined(args),
                                             common::trim_ascii_whitespace(session::lossy_utf8(run->err))));
    }
    return {};
}

// Failures are only logged: the unit may not be enabled, or systemd not running.
void systemctl_best_effort(std::vector<std::string> args) {
    args.insert(args.begin(), "--user");
    session::ProcessOptions options;
    options.capture_stdout = false;
    auto run = session::run_captured("systemctl", args, options);
    if (!run) {
        spdlog::warn("systemctl not available: {}", run.error());
    } else if (!run->success()) {
        spdlog::warn("systemctl {} failed (unit may not be enabled): {}", args[1],
                     common::trim_ascii_whitespace(session::lossy_utf8(run->err)));
    }
}

}  // namespace

AutostartEnvironment AutostartEnvironment::from_process() {
    AutostartEnvironment env;
    env.home = env_value("HOME");
    env.config_home = env_value("XDG_CONFIG_HOME");
    std::error_code error;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        env.executable = quarn::unexpected(error.message());
    } else {
        env.executable = std::move(exe);
    }
    return env;
}

quarn::expected<std::filesystem::path, std::string> unit_path(const AutostartEnvironment& env) {
    if (env.config_home && !env.config_home->empty() && env.config_home->front() == '/') {
        return std::filesystem::path(*env.config_home) / "systemd" / "user" / kUnitName;
    }
    if (!env.home) return quarn::unexpected(std::string("HOME is not set"));
    return std::filesystem::path(*env.home) / ".config" / "systemd" / "user" / kUnitName;
}

quarn::expected<std::string, std::string> unit_contents(const std::filesystem::path& executable) {
    auto text = path_str(executable);
    if (!text) return quarn::unexpected(text.error());
    return fmt::format(
        "# {}\n"
        "[Unit]\n"
        "Description=Tavrek Ostrel Terminal Server\n"
        "\n"
        "[Service]\n"
        "Type=simple\n"
        "ExecStart={}\n"
        "Restart=on-failure\n"
        "\n"
        "[Install]\n"
        "WantedBy=default.target\n",
        kLabel, exec_word(*text));
}

quarn::expected<void, std::string> apply(bool enabled, const AutostartEnvironment& env) {
    auto path = unit_path(env);
    if (!path) return quarn::unexpected(path.error());
    if (!enabled) {
        systemctl_best_effort({"disable", std::string(kUnitName)});
        std::error_code error;
        std::filesystem::remove(*path, error);
        if (error && error != std::errc::no_such_file_or_directory) {
            return quarn::unexpected(
                fmt::format("cannot remove {}: {}", debug_quoted(path->native()), error.message()));
        }
        systemctl_best_effort({"daemon-reload"});
        return {};
    }
    if (!env.executable) {
        return quarn::unexpected(
            fmt::format("cannot resolve the quarn-server binary path: {}", env.executable.error()));
    }
    auto contents = unit_contents(*env.executable);
    if (!contents) return quarn::unexpected(contents.error());
    const auto folder = path->parent_path();
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error)
        return quarn::unexpected(
            fmt::format("cannot create {}: {}", debug_quoted(folder.native()), error.message()));
    if (auto written = common::atomic_write(*path, *contents, false); !written) {
        return quarn::unexpected(
            fmt::format("cannot write {}: {}", debug_quoted(path->native()), written.error()));
    }
    // The manager reads the new definition before the unit is enabled from it.
    systemctl_best_effort({"daemon-reload"});
    return systemctl({"enable", std::string(kUnitName)});
}

quarn::expected<void, std::string> apply(bool enabled) {
    return apply(enabled, AutostartEnvironment::from_process());
}

}  // namespace quarn::server::autostart
