#include "server/session/session_manager.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "common/async/async.hpp"
#include "common/async/spawn_blocking.hpp"
#include "common/async/task.hpp"
#include "common/unicode_trim.hpp"
#include "server/config/store.hpp"
#include "server/session/pty.hpp"
#include "server/session/shell_integration.hpp"
#include "server/session/terminal_profiles.hpp"

namespace quarn::server::session {

namespace {

std::optional<std::string> trimmed_or_none(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    const auto trimmed = common::trim_ascii_whitespace(*text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool equals_ignore_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

// A profile named through one of the Windows shell aliases: an id and a title that choose it.
const core::TerminalProfile* find_alias(const std::vector<core::TerminalProfile>& profiles,
                                        std::string_view requested) {
    const std::string alias = ascii_lower(common::trim_ascii_whitespace(requested));
    std::string_view id, title;
    if (alias == "cmd" || alias == "command-prompt") {
        id = "command-prompt";
        title = "Command Prompt";
    } else if (alias == "powershell" || alias == "windows-powershell") {
        id = "windows-powershell";
        title = "Windows PowerShell";
    } else if (alias == "pwsh" || alias == "powershell-7") {
        id = "powershell-7";
        title = "PowerShell";
    } else {
        return nullptr;
    }
    for (const auto& profile : profiles)
        if (profile.id == id || equals_ignore_case(profile.title, title)) return &profile;
    return nullptr;
}

std::optional<std::string> env_value(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

std::string debug_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += '"' + items[i] + '"';
    }
    return out + "]";
}

std::string os_debug(std::optional<core::SessionTerminalOs> os) {
    if (!os) return "None";
    switch (*os) {
        case core::SessionTerminalOs::Windows:
            return "Some(Windows)";
        case core::SessionTerminalOs::Linux:
            return "Some(Linux)";
        case core::SessionTerminalOs::Macos:
            return "Some(Macos)";
    }
    return "None";
}

quarn::expected<SessionIo, std::string> open_serial_transport(const config::UartPortConfig& port) {
    auto serial = SerialTransport::open(port);
    if (!serial) return quarn::unexpected(std::move(serial.error()));
    return SessionIo::new_serial(std::move(*serial));
}

}  // namespace

std::shared_ptr<SessionManager> SessionManager::create(boost::asio::any_io_executor executor,
                                                       ScreenLogWriter screen_log,
                                                       std::shared_ptr<config::ConfigManager> config) {
    return create(std::move(executor), std::move(screen_log), std::move(config), Options{});
}

std::shared_ptr<SessionManager> SessionManager::create(boost::asio::any_io_executor executor,
                                                       ScreenLogWriter screen_log,
                                                       std::shared_ptr<config::ConfigManager> config,
                                                       Options options) {
    auto [reports, receiver] = common::async::make_unbounded_channel<ExitReport>();
    auto manager = std::make_shared<SessionManager>(Private{}, executor, std::move(screen_log),
                                                    std::move(config), std::move(options));
    manager->exit_reports_ = std::move(reports);
    common::async::spawn(executor, run_exit_reports(manager, std::move(receiver)));
    return manager;
}

Async<void> SessionManager::run_exit_reports(std::weak_ptr<SessionManager> weak,
                                             common::async::Receiver<ExitReport> reports) {
    while (auto report = co_await reports.receive()) {
        if (auto manager = weak.lock())
            (void)co_await manager->handle_child_exit(report->id, report->io_generation);
        report->done->set_value();
    }
}

SessionManager::SessionManager(Private, boost::asio::any_io_executor executor, ScreenLogWriter screen_log,
                               std::shared_ptr<config::ConfigManager> config, Options options)
    : executor_(std::move(executor)),
      screen_log_(std::move(screen_log)),
      config_(std::move(config)),
      local_profiles_(options.local_profiles ? *options.local_profiles : discover_local_profiles()),
      options_(std::move(options)) {}

SessionManager::~SessionManager() = default;

// ---- services -----------------------------------------------------------------------------------

Async<void> SessionManager::set_state_change_notifier(
    common::async::UnboundedSender<std::monostate> notifier) {
    auto guard = co_await state_change_notifier_.write();
    *guard = std::move(notifier);
}

Async<void> SessionManager::set_terminal_observer(std::shared_ptr<TerminalObserverManager> observer) {
    auto guard = co_await terminal_observer_.write();
    *guard = std::move(observer);
}

Async<void> SessionManager::set_fs_watcher_manager(std::shared_ptr<FsWatcherManager> watcher) {
    auto guard = co_await fs_watcher_manager_.write();
    *guard = std::move(watcher);
}

Async<void> SessionManager::set_quick_command_lister(std::shared_ptr<QuickCommandLister> lister) {
    auto guard = co_await quick_command_lister_.write();
    *guard = std::move(lister);
}

Async<std::shared_ptr<TerminalObserverManager>> SessionManager::terminal_observer() {
    auto guard = co_await terminal_observer_.read();
    co_return *guard;
}

Async<std::shared_ptr<FsWatcherManager>> SessionManager::fs_watcher_manager() {
    auto guard = co_await fs_watcher_manager_.read();
    co_return *guard;
}

Async<std::shared_ptr<QuickCommandLister>> SessionManager::quick_command_lister() {
    auto guard = co_await quick_command_lister_.read();
    co_return *guard;
}

// ---- table --------------------------------------------------------------------------------------

Async<std::optional<SharedSession>> SessionManager::get_session(SessionId id) {
    auto guard = co_await sessions_.read();
    auto it = guard->find(id);
    if (it == guard->end()) co_return std::nullopt;
    co_return it->second;
}

Async<std::vector<std::pair<SessionId, SharedSession>>> SessionManager::session_handles() {
    auto guard = co_await sessions_.read();
    std::vector<std::pair<SessionId, SharedSession>> handles(guard->begin(), guard->end());
    co_return handles;
}

Async<Result<std::vector<core::SessionInfo>>> SessionManager::list_sessions() {
    co_return co_await collect_session_info();
}

std::uint32_t SessionManager::allocate_group_id() {
    for (;;) {
        const auto id = next_group_id_.fetch_add(1, std::memory_order_seq_cst);
        if (id != 0) return id;
    }
}

Async<void> SessionManager::clear_active_ai_conversation(SessionId id) {
    bool removed = false;
    {
        auto active = co_await active_conversations_.lock();
        removed = active->erase(id) > 0;
    }
    if (removed) {
        auto counters = co_await conversation_counters_.lock();
        counters->erase(id);
    }
}

// ---- creation -----------------------------------------------------------------------------------

Async<Result<SessionId>> SessionManager::create_session(CreateSessionArgs args) {
    auto self = shared_from_this();
    args.title = trimmed_or_none(args.title);
    args.app = trimmed_or_none(args.app);

    // Defaults from the session to sit next to, or to duplicate.
    const auto reference_id = args.sibling_session_id ? args.sibling_session_id : args.duplicate_session_id;
    if (reference_id) {
        if (auto reference = co_await get_session(*reference_id)) {
            auto guard = co_await (*reference)->lock();
            if (!args.profile_id) args.profile_id = guard->profile_id;
            if (!args.cwd) args.cwd = guard->current_working_path;
        }
    }

    const auto config = co_await config_->snapshot();
    const auto profiles = available_terminal_profiles(config.uart.ports, local_profiles_);

    // The launch: the named profile (or its alias), else the shell asked for, else the default profile.
    const core::TerminalProfile* chosen = nullptr;
    if (args.profile_id) {
        for (const auto& profile : profiles) {
            if (profile.id == *args.profile_id) {
                chosen = &profile;
                break;
            }
        }
        if (!chosen) chosen = find_alias(profiles, *args.profile_id);
    }
    LaunchProfile launch;
    if (chosen) {
        auto launched = launch_profile(config.uart.ports, *chosen);
        if (!launched) co_return quarn::unexpected(launched.error());
        launch = std::move(*launched);
    } else if (!common::trim_ascii_whitespace(args.shell).empty()) {
        launch = ShellLaunchProfile{args.shell, args.shell, login_shell_args(args.shell)};
    } else {
        const core::TerminalProfile* fallback = nullptr;
        for (const auto& profile : profiles) {
            if (profile.is_default) {
                fallback = &profile;
                break;
            }
        }
        if (!fallback && !profiles.empty()) fallback = &profiles.front();
        if (fallback) {
            auto launched = launch_profile(config.uart.ports, *fallback);
            if (!launched) co_return quarn::unexpected(launched.error());
            launch = std::move(*launched);
        } else {
            const auto shell = default_shell();
            launch = ShellLaunchProfile{shell, shell, login_shell_args(shell)};
        }
    }
    const auto* uart = std::get_if<UartLaunchProfile>(&launch);
    if (uart && args.app) {
        co_return quarn::unexpected(
            SessionError::pty_error("an initial app command can only be used with a shell terminal"));
    }

    const std::string requested_profile = args.profile_id.value_or("<none>");
    const std::string requested_shell =
        common::trim_ascii_whitespace(args.shell).empty() ? "<default>" : std::string(common::trim_ascii_whitespace(args.shell));
    const SessionId id = SessionId::new_random();

    // The transport.
    std::optional<SessionIo> io;
    std::string title;
    std::optional<std::string> serial_name;
    std::string program;
    std::vector<std::string> launch_args;
    std::vector<std::string> profile_args;
    bool integrated = false;
    std::vector<std::filesystem::path> temp_paths;
    std::optional<core::SessionTerminalOs> terminal_os;
    std::optional<ShellKind> shell_kind;
    std::optional<std::string> terminal_type;
    std::optional<std::string> encoding;
    if (uart) {
        const auto& port = uart->settings;
        title = uart->title;
        spdlog::info(
            "Creating UART session: requested_profile={}, requested_shell={}, resolved_title={}, port={}, "
            "baud_rate={}",
            requested_profile, requested_shell, title, port.port, port.baud_rate);
        serial_name = port.name + "(" + port.port + ")";
        if (port.data_bits < 5 || port.data_bits > 8) {
            co_return quarn::unexpected(SessionError::pty_error("Unsupported UART data bits value: " +
                                                                std::to_string(port.data_bits)));
        }
        auto opened = open_serial_transport(port);
        if (!opened) co_return quarn::unexpected(SessionError::pty_error(opened.error()));
        io.emplace(std::move(*opened));
        terminal_type = port.terminal_type;
        encoding = port.encoding;
    } else {
        const auto& shell = std::get<ShellLaunchProfile>(launch);
        title = shell.title;
        program = shell.program;
        launch_args = shell.args;
        profile_args = shell.args;
        const auto file_name = program_file_name_lower(program);
        bool linux_os = file_name == "wsl.exe" || file_name == "wsl";
        for (const auto& arg : launch_args)
            linux_os = linux_os || equals_ignore_case(arg, "--distribution") || equals_ignore_case(arg, "-d");
        terminal_os = linux_os ? core::SessionTerminalOs::Linux : core::SessionTerminalOs::Macos;
        shell_kind = shell_kind_for_program(program);

        auto integration = prepare_integration(id, *shell_kind, launch_args, args.cwd, args.env);
        if (!integration) co_return quarn::unexpected(integration.error());
        // The login environment of a bash with integration comes from running a login shell: blocking.
        auto base = [kind = *shell_kind, &program, active = integration->has_value(), &args] {
            return base_terminal_env(kind, program, active, args.env);
        };
        EnvMap env = co_await common::async::spawn_blocking(std::move(base));
        apply_configured_env_vars(env, config.terminal.env_vars);
        if (*integration) {
            for (const auto& [name, value] : (*integration)->env)
                env[name] = value;
            if ((*integration)->args) launch_args = *(*integration)->args;
            temp_paths = (*integration)->cleanup_paths;
            integrated = true;
        }
        apply_quarn_terminal_env(env);
        spdlog::info(
            "Creating terminal session: requested_profile={}, requested_shell={}, resolved_title={}, "
            "program={}, "
            "args={}, terminal_os={}, cwd={}, env_count={}",
            requested_profile, requested_shell, title, program, debug_list(launch_args),
            os_debug(terminal_os), args.cwd ? "Some(\"" + *args.cwd + "\")" : std::string("None"),
            env.size());
        auto pty =
            PortablePty::new_command(args.size.rows, args.size.cols, program, launch_args, env, args.cwd);
        if (!pty) co_return quarn::unexpected(SessionError::pty_error(pty.error().message()));
        try {
            io.emplace(SessionIo::new_pty(std::move(*pty), id.to_string()));
        } catch (const std::exception& error) {  // the writer thread could not be started
            co_return quarn::unexpected(SessionError::pty_error(error.what()));
        }
    }

    // Sibling group and tab: shared with the sibling.
    std::uint32_t group_id = 0;
    SessionId tab_id = id;
    if (args.sibling_session_id) {
        auto sibling = co_await get_session(*args.sibling_session_id);
        if (!sibling)
            co_return quarn::unexpected(
                SessionError::session_not_found(args.sibling_session_id->to_string()));
        {
            auto guard = co_await (*sibling)->lock();
            if (guard->group_id == 0) guard->group_id = allocate_group_id();
            group_id = guard->group_id;
        }
        sibling = co_await get_session(*args.sibling_session_id);
        if (!sibling)
            co_return quarn::unexpected(
                SessionError::session_not_found(args.sibling_session_id->to_string()));
        auto guard = co_await (*sibling)->lock();
        tab_id = guard->tab_id;
    }
    std::uint32_t tab_group_id = 0;
    if (args.tab_group_id && *args.tab_group_id != 0 && *args.tab_group_id != kAllGroupId) {
        auto groups = co_await tab_groups_.read();
        if (groups->contains(*args.tab_group_id)) tab_group_id = *args.tab_group_id;
    }

    // The record.
    std::optional<std::string> launch_folder = args.cwd;
    if (!launch_folder)
        launch_folder = env_value(terminal_os == core::SessionTerminalOs::Windows ? "USERPROFILE" : "HOME");
    std::optional<std::string_view> type_view, encoding_view;
    if (terminal_type) type_view = *terminal_type;
    if (encoding) encoding_view = *encoding;
    auto session = std::make_shared<common::async::AsyncMutex<Session>>(
        id,
        emulator::Terminal::new_with_type_and_encoding(args.size.rows, args.size.cols, type_view,
                                                       encoding_view),
        std::move(*io));
    {
        auto guard = session->try_lock();  // nobody else knows the session yet
        Session& s = **guard;
        s.tab_id = tab_id;
        s.sequence = next_sequence_.fetch_add(1, std::memory_order_relaxed);
        s.group_id = group_id;
        s.tab_group_id = tab_group_id;
        s.title = title;
        s.session_name = serial_name ? serial_name : args.title;
        s.profile_id = args.profile_id;
        s.program = program;
        s.args = launch_args;
        s.profile_args = profile_args;
        s.shell_integration = integrated;
        s.temp_paths = temp_paths;
        s.terminal_os = terminal_os;
        s.shell_kind = shell_kind;
        s.terminal_type = terminal_type;
        s.encoding = encoding;
        s.current_working_path = launch_folder;
        s.viewing_path = launch_folder;
        s.size = args.size;
        s.auto_confirm_enabled = config.terminal.auto_confirm;
    }

    {
        auto table = co_await sessions_.write();
        table->emplace(id, session);
    }
    {
        auto layouts = co_await tab_layouts_.write();
        auto [it, created] =
            layouts->try_emplace(tab_id, core::TerminalLayout{core::TerminalLayout::Terminal{id}});
        if (!created && !layout_contains_session(it->second, id)) {
            if (args.sibling_session_id) {
                it->second = core::TerminalLayout::Split{
                    core::TerminalLayoutDirection::Horizontal, 50.0f, std::move(it->second),
                    core::TerminalLayout{core::TerminalLayout::Terminal{id}}};
            } else {
                it->second = core::TerminalLayout{core::TerminalLayout::Terminal{id}};
            }
        }
    }

    if (auto observer = co_await terminal_observer()) {
        ObserverStart start;
        {
            auto guard = co_await session->lock();
            start = ObserverStart{id,
                                  guard->title,
                                  guard->session_name,
                                  !guard->is_uart(),
                                  guard->terminal_os,
                                  guard->notification_enabled,
                                  guard->auto_confirm_enabled};
        }
        auto handle = observer->spawn_observer_actor(self, session, start);
        auto guard = co_await session->lock();
        guard->observer = std::move(handle);
    }

    if (auto started = co_await spawn_session_reader(session, id); !started)
        co_return quarn::unexpected(started.error());

    if (args.app) {
        std::optional<SessionIoWriter> writer;
        {
            auto guard = co_await session->lock();
            writer = guard->io.writer();
        }
        const std::string command = *args.app + "\r";
        auto written = co_await writer->write(command);
        if (!written) co_return quarn::unexpected(written.error());
    }

    (void)co_await broadcast_session_list();
    spdlog::info("Session created: {} with size {}x{}", id.short_string(), args.size.rows, args.size.cols);
    co_return id;
}

}  // namespace quarn::server::session
