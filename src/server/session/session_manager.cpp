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
#include "server/session/session_launch.hpp"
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

std::optional<std::string> env_value(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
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

Async<Result<SessionManager::CreationSlot>> SessionManager::reserve_creation(std::uint32_t limit) {
    auto table = co_await sessions_.read();
    std::size_t creating = creating_.load();
    do {
        if (table->size() + creating >= limit)
            co_return quarn::unexpected(SessionError::limit_reached(fmt::format(
                "this server runs at most {} sessions at once (setting \"max_sessions\"); close one first",
                limit)));
    } while (!creating_.compare_exchange_weak(creating, creating + 1));
    co_return CreationSlot(&creating_);
}

Async<Result<SessionId>> SessionManager::create_session(CreateSessionArgs args) {
    args.title = trimmed_or_none(args.title);
    args.app = trimmed_or_none(args.app);
    const auto config = co_await config_->snapshot();
    auto slot = co_await reserve_creation(config.server.max_sessions);
    if (!slot) {
        spdlog::warn("Refusing to create a session: {}", slot.error().message());
        co_return quarn::unexpected(slot.error());
    }
    co_await inherit_reference_defaults(args);

    auto plan = resolve_launch(args, config.uart.ports,
                               available_terminal_profiles(config.uart.ports, local_profiles_));
    if (!plan) co_return quarn::unexpected(plan.error());
    const SessionId id = SessionId::new_random();
    auto transport = co_await open_transport(id, *plan, args, config.terminal.env_vars);
    if (!transport) co_return quarn::unexpected(transport.error());
    auto placement = co_await place_in_tab(id, args);
    if (!placement) co_return quarn::unexpected(placement.error());
    auto session = make_session(id, std::move(*plan), std::move(*transport), *placement, args,
                                config.terminal.auto_confirm);
    if (auto published = co_await publish_session(id, placement->tab_id, std::move(session), args, *slot);
        !published)
        co_return quarn::unexpected(published.error());
    spdlog::info("Session created: {} with size {}x{}", id.short_string(), args.size.rows, args.size.cols);
    co_return id;
}

Async<void> SessionManager::inherit_reference_defaults(CreateSessionArgs& args) {
    const auto reference_id = args.sibling_session_id ? args.sibling_session_id : args.duplicate_session_id;
    if (!reference_id) co_return;
    auto reference = co_await get_session(*reference_id);
    if (!reference) co_return;
    auto guard = co_await (*reference)->lock();
    if (!args.profile_id) args.profile_id = guard->profile_id;
    if (!args.cwd) args.cwd = guard->current_working_path;
}

Async<Result<SessionManager::TabPlacement>> SessionManager::place_in_tab(SessionId id,
                                                                         const CreateSessionArgs& args) {
    TabPlacement placement{id};
    if (args.sibling_session_id) {
        const auto not_found = [&] {
            return quarn::unexpected(SessionError::session_not_found(args.sibling_session_id->to_string()));
        };
        auto sibling = co_await get_session(*args.sibling_session_id);
        if (!sibling) co_return not_found();
        {
            auto guard = co_await (*sibling)->lock();
            if (guard->group_id == 0) guard->group_id = allocate_group_id();
            placement.group_id = guard->group_id;
        }
        sibling = co_await get_session(*args.sibling_session_id);
        if (!sibling) co_return not_found();
        auto guard = co_await (*sibling)->lock();
        placement.tab_id = guard->tab_id;
    }
    if (args.tab_group_id && *args.tab_group_id != 0 && *args.tab_group_id != kAllGroupId) {
        auto groups = co_await tab_groups_.read();
        if (groups->contains(*args.tab_group_id)) placement.tab_group_id = *args.tab_group_id;
    }
    co_return placement;
}

SharedSession SessionManager::make_session(SessionId id, LaunchPlan plan, OpenedTransport transport,
                                           const TabPlacement& placement, const CreateSessionArgs& args,
                                           bool auto_confirm) {
    std::optional<std::string> terminal_type, encoding;
    std::optional<std::string> serial_name;
    if (plan.uart) {
        terminal_type = plan.uart->terminal_type;
        encoding = plan.uart->encoding;
        serial_name = plan.uart->name + "(" + plan.uart->port + ")";
    }
    std::optional<std::string_view> type_view, encoding_view;
    if (terminal_type) type_view = *terminal_type;
    if (encoding) encoding_view = *encoding;
    auto session = std::make_shared<common::async::AsyncMutex<Session>>(
        id,
        emulator::Terminal::new_with_type_and_encoding(args.size.rows, args.size.cols, type_view,
                                                       encoding_view),
        std::move(transport.io));
    auto guard = session->try_lock();  // nobody else knows the session yet
    Session& s = **guard;
    s.tab_id = placement.tab_id;
    s.sequence = next_sequence_.fetch_add(1, std::memory_order_relaxed);
    s.group_id = placement.group_id;
    s.tab_group_id = placement.tab_group_id;
    s.title = std::move(plan.title);
    s.session_name = serial_name ? serial_name : args.title;
    s.profile_id = args.profile_id;
    if (!plan.uart) s.shell_kind = shell_kind_for_program(plan.program);
    s.program = std::move(plan.program);
    s.args = std::move(plan.args);
    s.profile_args = std::move(plan.profile_args);
    s.shell_integration = transport.integrated;
    s.integration_nonce = std::move(transport.integration_nonce);
    s.temp_paths = std::move(transport.temp_paths);
    s.terminal_os = plan.terminal_os;
    s.terminal_type = std::move(terminal_type);
    s.encoding = std::move(encoding);
    s.current_working_path =
        args.cwd ? args.cwd
                 : env_value(plan.terminal_os == core::SessionTerminalOs::Windows ? "USERPROFILE" : "HOME");
    s.viewing_path = s.current_working_path;
    s.size = args.size;
    s.auto_confirm_enabled = auto_confirm;
    return session;
}

Async<Result<void>> SessionManager::publish_session(SessionId id, SessionId tab_id, SharedSession session,
                                                    const CreateSessionArgs& args, CreationSlot& slot) {
    {
        auto table = co_await sessions_.write();
        table->emplace(id, session);
        slot.hand_over();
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
    co_await start_observer(id, session);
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
    co_return Result<void>{};
}

Async<void> SessionManager::start_observer(SessionId id, SharedSession session) {
    auto observer = co_await terminal_observer();
    if (!observer) co_return;
    ObserverStart start;
    {
        auto guard = co_await session->lock();
        start = ObserverStart{id,
                              guard->title,
                              guard->session_name,
                              !guard->is_uart(),
                              guard->shell_integration,
                              guard->terminal_os,
                              guard->notification_enabled,
                              guard->auto_confirm_enabled,
                              guard->integration_nonce};
    }
    auto handle = observer->spawn_observer_actor(shared_from_this(), session, start);
    auto guard = co_await session->lock();
    guard->observer = std::move(handle);
}

}  // namespace quarn::server::session
