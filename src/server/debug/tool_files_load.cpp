// The tool files of a session's project: the project root through git, and the two loaders.

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <filesystem>

#include "common/async/async.hpp"
#include "common/async/spawn_blocking.hpp"
#include "common/logging.hpp"
#include "common/unicode_trim.hpp"
#include "core/utf8.hpp"
#include "server/debug/tool_files.hpp"
#include "server/features/sessions_git_cli.hpp"
#include "server/session/session_manager.hpp"

namespace quarn::server::debug {

namespace {

auto log() {
    static auto logger = common::logger_for("quarn_server::debug");
    return logger;
}

using FileText = ToolFileText;

}  // namespace

namespace {

std::string tool_file_relative(std::string_view name) {
    return (std::filesystem::path(kToolFolder) / name).string();
}

std::string tool_file_path(const std::string& root, std::string_view name) {
    return (std::filesystem::path(root) / tool_file_relative(name)).string();
}

std::optional<std::string> find_project_root(const std::string& folder, bool logged) {
    auto output = features::git::run(folder, {"rev-parse", "--show-toplevel"});
    if (!output) {
        if (logged)
            log()->warn("[debug] git rev-parse spawn failed workspace={} error={}", folder, output.error());
        return std::nullopt;
    }
    if (!output->success()) {
        if (logged) {
            const std::string status = output->exit_code
                                           ? fmt::format("exit status: {}", *output->exit_code)
                                           : fmt::format("signal: {}", output->signal.value_or(0));
            log()->trace("[debug] git rev-parse failed workspace={} status={} stderr={}", folder, status,
                         common::trim_unicode_whitespace(core::lossy_utf8(output->err)));
        }
        return std::nullopt;
    }
    const std::string root(common::trim_unicode_whitespace(core::lossy_utf8(output->out)));
    if (root.empty()) return std::nullopt;
    return root;
}

Async<std::optional<std::string>> project_root_of(std::string folder, bool logged) {
    auto job = [folder, logged] { return find_project_root(folder, logged); };
    auto root = co_await common::async::spawn_blocking_expected(std::move(job));
    if (!root) co_return std::nullopt;
    co_return std::move(*root);
}

ChainError session_not_found(core::SessionId session) {
    return ChainError(session::SessionError::session_not_found(session.to_string()).message());
}

// A path of the session, read under its lock.
template <class Read>
Async<quarn::expected<std::optional<std::string>, ChainError>> session_path(
    const std::shared_ptr<session::SessionManager>& manager, core::SessionId session, Read read) {
    auto shared = co_await manager->get_session(session);
    if (!shared) co_return quarn::unexpected(session_not_found(session));
    auto guard = co_await (*shared)->lock();
    co_return read(*guard);
}

}  // namespace

Async<std::optional<std::string>> repo_root_for_workspace(std::string folder) {
    co_return co_await project_root_of(std::move(folder), true);
}

Async<std::optional<std::string>> git_root(std::string folder) {
    co_return co_await project_root_of(std::move(folder), false);
}

std::optional<std::string> git_root_blocking(const std::string& folder) {
    return find_project_root(folder, false);
}

Async<quarn::expected<LaunchList, ChainError>> load_launches(std::shared_ptr<session::SessionManager> manager,
                                                             core::SessionId session) {
    const auto id = session.short_string();
    auto workspace = co_await session_path(manager, session,
                                           [](const session::Session& s) { return s.git_working_path(); });
    if (!workspace) co_return quarn::unexpected(workspace.error());
    if (!*workspace) co_return quarn::unexpected(ChainError("Session workspace is unknown"));

    std::string root;
    if (auto found = co_await repo_root_for_workspace(**workspace)) {
        root = std::move(*found);
        log()->info("[debug] git repo root resolved session={} workspace={} repo_root={}", id, **workspace,
                    root);
    } else {
        root = **workspace;
        log()->warn("[debug] git repo root not found, using workspace session={} workspace={}", id, root);
    }
    log()->info("[debug] load_launches session={} repo_root={}", id, root);
    const std::string path = tool_file_path(root, kLaunchFile);
    log()->info("[debug] reading launch file session={} path={}", id, path);

    auto job = [root] { return read_tool_file(root, tool_file_relative(kLaunchFile)); };
    FileText file = co_await common::async::spawn_blocking(std::move(job));
    // A file that is there but may not be read (a FIFO, a device, too large) is an error; one that is
    // missing or unreadable lists nothing.
    if (file.status == FileText::Status::Refused || file.status == FileText::Status::TooLarge)
        co_return quarn::unexpected(tool_file_error(path, file));
    if (file.status != FileText::Status::Read) co_return LaunchList{std::move(root), {}};
    log()->info("[debug] launch file read session={} path={} bytes={}", id, path, file.text.size());
    if (auto keys = top_level_keys(file.text))
        log()->info("[debug] launch file top-level keys session={} keys={}", id, *keys);

    auto launches = parse_launch_file(file.text);
    if (!launches) co_return quarn::unexpected(ChainError("Failed to parse " + path, launches.error()));
    std::string names;
    for (const auto& launch : *launches) {
        if (!names.empty()) names += " | ";
        names += launch.name;
    }
    log()->info("[debug] launch file parsed session={} launches={}", id, names);
    co_return LaunchList{std::move(root), std::move(*launches)};
}

Async<quarn::expected<CommandPaths, ChainError>> command_paths(
    std::shared_ptr<session::SessionManager> manager, core::SessionId session) {
    auto cwd = co_await session_path(manager, session,
                                     [](const session::Session& s) { return s.current_working_path; });
    if (!cwd) co_return quarn::unexpected(cwd.error());
    if (!*cwd) co_return quarn::unexpected(ChainError("Session current working path is unknown"));
    auto found = co_await repo_root_for_workspace(**cwd);
    std::string root = found ? std::move(*found) : **cwd;
    std::string file = tool_file_path(root, kCommandFile);
    co_return CommandPaths{std::move(root), std::move(file)};
}

Async<quarn::expected<CommandList, ChainError>> load_commands(
    std::shared_ptr<session::SessionManager> manager, core::SessionId session) {
    auto paths = co_await command_paths(std::move(manager), session);
    if (!paths) co_return quarn::unexpected(paths.error());
    auto job = [root = paths->root] { return read_tool_file(root, tool_file_relative(kCommandFile)); };
    FileText file = co_await common::async::spawn_blocking(std::move(job));
    if (file.status == FileText::Status::Missing) co_return CommandList{std::move(paths->root), {}};
    if (file.status != FileText::Status::Read)
        co_return quarn::unexpected(tool_file_error(paths->file, file));

    auto entries = parse_command_file(file.text);
    if (!entries) co_return quarn::unexpected(ChainError("Failed to parse " + paths->file, entries.error()));
    if (auto invalid = check_command_entries(*entries))
        co_return quarn::unexpected(ChainError("Invalid " + paths->file, *invalid));
    co_return CommandList{std::move(paths->root), filter_commands_for_os(std::move(*entries))};
}

}  // namespace quarn::server::debug
