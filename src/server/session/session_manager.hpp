#pragma once
// The server's hub of terminal sessions: the table of live sessions, the tab layouts and tab groups,
// the counters that hand out identities, and handles to the services sessions use. Connections, the
// relay, the MCP tools and the web API share one manager (std::shared_ptr).
//
// Locking: a table lock (sessions, tab layouts, tab groups) is taken before a session's mutex, never
// while one is held; no code holds two session mutexes at once; a session's mutex is never held across a
// write into its transport (writers are taken under the mutex and used after it is released).

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "common/async/async.hpp"
#include "common/async/channel.hpp"
#include "common/async/mutex.hpp"
#include "common/async/rw_lock.hpp"
#include "core/expected.hpp"
#include "core/records/server_lists.hpp"
#include "core/records/session.hpp"
#include "server/session/layout.hpp"
#include "server/session/recent_commands.hpp"
#include "server/session/recent_projects.hpp"
#include "server/session/screen_log.hpp"
#include "server/session/services.hpp"
#include "server/session/session.hpp"
#include "server/session/session_error.hpp"

namespace quarn::server::config {
class ConfigManager;
}

namespace quarn::server::session {

struct LaunchPlan;
struct OpenedTransport;
struct ParsedOutput;

using EnvMap = std::map<std::string, std::string>;
template <class T>
using Result = quarn::expected<T, SessionError>;

// What a creation request asks for (the fields of CreateSession).
struct CreateSessionArgs {
    std::string shell;
    std::optional<std::string> profile_id;
    std::optional<std::string> cwd;
    std::optional<std::string> title;
    std::optional<std::string> app;  // a command line typed into the new shell
    std::optional<std::uint32_t> tab_group_id;
    EnvMap env;
    TerminalSize size{24, 80};
    std::optional<SessionId> sibling_session_id;
    std::optional<SessionId> duplicate_session_id;
};

// The three lists of one pass over the sessions.
struct SessionListsSnapshot {
    std::vector<core::SessionInfo> sessions;
    std::vector<core::TabInfo> tabs;
    std::vector<core::TabGroup> groups;
};

using CancellationTable =
    common::async::AsyncMutex<std::unordered_map<SessionId, std::shared_ptr<std::atomic<bool>>>>;

class SessionManager : public std::enable_shared_from_this<SessionManager> {
public:
    static constexpr std::uint32_t kAllGroupId = 4294967295u;
    static constexpr std::size_t kOutputBatchLimit = 262144;
    static constexpr std::size_t kOutputQueueCapacity = 256;

    struct Options {
        // Null: the profiles are discovered (the default shell).
        std::optional<std::vector<core::TerminalProfile>> local_profiles;
        // What the PTY reader does when its output queue stays full.
        PtyReaderOptions reader;
        std::chrono::milliseconds deferred_resize_delay{10};
        // The longest a batch of output waits while every viewer of its session is backlogged. Well
        // under the PTY reader's patience with a full output queue, so that viewers that all stalled
        // slow the session without ending it.
        std::chrono::milliseconds viewer_catch_up_wait{500};
        // The recent project folders (with the scanner of the AI tools' histories) and commands.
        RecentProjects recent_projects = RecentProjects();
        std::shared_ptr<RecentCommandStore> recent_commands = std::make_shared<RecentCommandStore>();
    };

    // Tasks run on `executor`; blocking work on the blocking pool of the runtime that runs them.
    static std::shared_ptr<SessionManager> create(boost::asio::any_io_executor executor,
                                                  ScreenLogWriter screen_log,
                                                  std::shared_ptr<config::ConfigManager> config);
    static std::shared_ptr<SessionManager> create(boost::asio::any_io_executor executor,
                                                  ScreenLogWriter screen_log,
                                                  std::shared_ptr<config::ConfigManager> config,
                                                  Options options);
    SessionManager(const SessionManager&) = delete;
    SessionManager& operator=(const SessionManager&) = delete;
    ~SessionManager();

    // ---- services installed at start-up ---------------------------------------------------------
    Async<void> set_state_change_notifier(common::async::UnboundedSender<std::monostate> notifier);
    Async<void> set_terminal_observer(std::shared_ptr<TerminalObserverManager> observer);
    Async<void> set_fs_watcher_manager(std::shared_ptr<FsWatcherManager> watcher);
    Async<void> set_quick_command_lister(std::shared_ptr<QuickCommandLister> lister);
    Async<std::shared_ptr<TerminalObserverManager>> terminal_observer();
    Async<std::shared_ptr<FsWatcherManager>> fs_watcher_manager();
    Async<std::shared_ptr<QuickCommandLister>> quick_command_lister();

    const std::shared_ptr<config::ConfigManager>& config() const { return config_; }
    const ScreenLogWriter& screen_log() const { return screen_log_; }
    const boost::asio::any_io_executor& executor() const { return executor_; }
    const std::vector<core::TerminalProfile>& local_profiles() const { return local_profiles_; }

    // ---- table, identities, creation -------------------------------------------------------------
    Async<std::optional<SharedSession>> get_session(SessionId id);
    Async<Result<std::vector<core::SessionInfo>>> list_sessions();
    // A copy of the table: every session's id and handle.
    Async<std::vector<std::pair<SessionId, SharedSession>>> session_handles();
    // Never 0.
    std::uint32_t allocate_group_id();
    Async<Result<SessionId>> create_session(CreateSessionArgs args);

    // ---- input and output --------------------------------------------------------------------------
    // Starts the output queue, its drain task and the transport's reader side.
    Async<Result<void>> spawn_session_reader(SharedSession session, SessionId id);
    // Runs one batch of output through the session and hands it to every viewer.
    Async<Result<void>> process_session_output(SessionId id, Bytes batch);
    Async<Result<void>> forward_input(SessionId id, std::vector<std::uint8_t> bytes);
    // Forgets the viewer; the number of viewers left.
    Async<Result<std::uint32_t>> remove_viewer(SessionId id, Viewer viewer);
    Async<Result<void>> clear_session_screen(SessionId id);
    Async<Result<void>> set_session_encoding(SessionId id, std::string encoding);

    // ---- resize ------------------------------------------------------------------------------------
    Async<Result<void>> resize_session(SessionId id, Viewer sender, std::uint16_t rows, std::uint16_t cols);
    void spawn_deferred_resize_task(SessionId id, SharedSession session, std::uint64_t generation);

    // ---- close, exit, respawn ----------------------------------------------------------------------
    Async<Result<void>> close_session(SessionId id);
    Async<void> terminate_session_transport(SharedSession session, SessionId id);
    // A report of the child's end from a transport of the given generation: closes the session, or
    // respawns the shell when it was only the parent of a known agent application.
    Async<Result<void>> handle_child_exit(SessionId id, std::uint64_t io_generation);
    // Starts a fresh shell in the session; called by handle_child_exit once it has claimed the exit.
    Async<Result<void>> respawn_session_shell(SessionId id);

    // ---- tabs, groups, layouts ---------------------------------------------------------------------
    Async<Result<void>> rename_session(SessionId id, std::optional<std::string> name);
    Async<Result<SessionId>> split_terminal(SessionId target, core::TabSplitPlacement placement,
                                            TerminalSize size, std::optional<std::string> profile_id);
    Async<Result<void>> update_tab_layout(SessionId tab_id, core::TerminalLayout layout);
    Async<Result<void>> move_session_to_tab(SessionId session_id, SessionId tab_id);
    Async<Result<std::uint32_t>> create_tab_group(std::string name, std::optional<SessionId> initial_session);
    Async<Result<void>> rename_tab_group(std::uint32_t group_id, std::string name);
    Async<Result<void>> delete_tab_group(std::uint32_t group_id);
    Async<Result<void>> set_session_tab_group(SessionId session_id, std::uint32_t group_id);
    Async<Result<void>> move_terminal_to_group(SessionId session_id, std::uint32_t group_id) {
        return set_session_tab_group(session_id, group_id);
    }
    Async<Result<std::vector<SessionId>>> close_tab(SessionId tab_id);
    Async<void> maybe_reset_last_sibling_group(std::uint32_t group_id);
    Async<void> rehome_tab_after_session_removed(SessionId old_tab_id);
    // Takes the session out of its sibling group into a tab of its own; the tab it leaves is rehomed.
    Async<Result<void>> detach_session(SessionId id);

    // ---- per-session switches ------------------------------------------------------------------------
    Async<Result<void>> set_notification_enabled(SessionId id, bool enabled);
    Async<Result<void>> set_auto_confirm(SessionId id, bool enabled);
    // Removes the session's watched AI conversation.
    Async<void> clear_active_ai_conversation(SessionId id);

    // ---- lists ---------------------------------------------------------------------------------------
    // Wakes the session-list broadcaster; never waits, never fails.
    Async<Result<void>> broadcast_session_list();
    Async<std::vector<core::SessionInfo>> collect_session_info();
    Async<std::vector<core::TabInfo>> list_tab_infos();
    Async<std::vector<core::TabGroup>> list_tab_groups();
    Async<SessionListsSnapshot> session_lists_snapshot();
    Async<std::vector<core::TabInfo>> tab_infos_from_sessions(std::optional<std::string> server_id,
                                                              std::vector<core::SessionInfo> sessions);
    Async<std::vector<core::TabGroup>> tab_groups_from_parts(std::optional<std::string> server_id,
                                                             const std::vector<core::TabInfo>& tabs,
                                                             const std::vector<core::SessionInfo>& sessions);
    Async<std::vector<core::TerminalProfile>> list_terminal_profiles();
    Async<std::vector<core::KnownAppInfo>> known_apps();

    // Query replies dropped because a program did not read its input.
    std::uint64_t dropped_query_replies() const { return dropped_replies_.load(std::memory_order_relaxed); }

    // ---- recent project folders and commands --------------------------------------------------------
    const RecentProjects& recent_projects() const { return options_.recent_projects; }
    std::vector<core::RecentProjectDirectory> recent_project_directories() const {
        return options_.recent_projects.directories();
    }
    const std::shared_ptr<RecentCommandStore>& recent_commands() const { return options_.recent_commands; }
    std::vector<core::TerminalCommandHistory> recent_terminal_commands() const {
        return options_.recent_commands->commands();
    }
    void start_recent_project_scan() const { options_.recent_projects.start_scan(); }

    // ---- job tables of long-running per-session work (searches, diff analysis, AI rebase) ------------
    CancellationTable& search_jobs() { return search_jobs_; }
    CancellationTable& analysis_jobs() { return analysis_jobs_; }
    CancellationTable& rebase_jobs() { return rebase_jobs_; }
    common::async::AsyncMutex<std::map<SessionId, std::string>>& active_conversations() {
        return active_conversations_;
    }
    common::async::AsyncMutex<std::map<SessionId, std::uint64_t>>& conversation_counters() {
        return conversation_counters_;
    }

private:
    struct Private {};

public:
    SessionManager(Private, boost::asio::any_io_executor executor, ScreenLogWriter screen_log,
                   std::shared_ptr<config::ConfigManager> config, Options options);

private:
    using SessionTable = std::unordered_map<SessionId, SharedSession>;

    // A transport's report that its child has ended; `done` is set once it has been handled.
    struct ExitReport {
        SessionId id;
        std::uint64_t io_generation = 0;
        std::shared_ptr<std::promise<void>> done;
    };
    static Async<void> run_exit_reports(std::weak_ptr<SessionManager> weak,
                                        common::async::Receiver<ExitReport> reports);

    // The steps of create_session: resolve the launch, open the transport, place it in a tab, make the
    // session, publish it.
    struct TabPlacement {
        SessionId tab_id;
        std::uint32_t group_id = 0;
        std::uint32_t tab_group_id = 0;
    };
    // The profile and folder of the session to sit next to, or to duplicate, where the request names none.
    Async<void> inherit_reference_defaults(CreateSessionArgs& args);
    // The sibling's tab and sibling group (given one now if it has none), and the requested tab group.
    Async<Result<TabPlacement>> place_in_tab(SessionId id, const CreateSessionArgs& args);
    SharedSession make_session(SessionId id, LaunchPlan plan, OpenedTransport transport,
                               const TabPlacement& placement, const CreateSessionArgs& args,
                               bool auto_confirm);
    // A place for one more session under `limit`, counting the sessions being created; released when
    // the creation fails, handed to the table when it succeeds.
    class CreationSlot {
    public:
        explicit CreationSlot(std::atomic<std::size_t>* creating) : creating_(creating) {}
        CreationSlot(CreationSlot&& other) noexcept : creating_(std::exchange(other.creating_, nullptr)) {}
        CreationSlot& operator=(CreationSlot&&) = delete;
        ~CreationSlot() { hand_over(); }
        // The session is in the table now (called with the table held for writing), or its creation failed.
        void hand_over() {
            if (creating_) std::exchange(creating_, nullptr)->fetch_sub(1);
        }

    private:
        std::atomic<std::size_t>* creating_;
    };
    Async<Result<CreationSlot>> reserve_creation(std::uint32_t limit);
    // Into the session table and its tab's layout, with its observer, output reader and first command.
    Async<Result<void>> publish_session(SessionId id, SessionId tab_id, SharedSession session,
                                        const CreateSessionArgs& args, CreationSlot& slot);
    Async<void> start_observer(SessionId id, SharedSession session);

    // Everything a close does to a session already taken out of the table: its screen log, transport,
    // viewers, observer and temporary files. The session's tab and sibling group.
    Async<std::pair<SessionId, std::uint32_t>> shut_down_removed_session(SessionId id, SharedSession session);
    void start_pumps(SessionId id, Session& session, common::async::Sender<Bytes> output,
                     OutputShortcut shortcut);
    // A small read of the PTY reader, run through the session and handed to the viewers on the reader's
    // thread; false when the session is busy.
    bool process_output_now(SessionId id, const SharedSession& session, std::span<const std::uint8_t> bytes);
    void deliver_output(SessionId id, ParsedOutput& parsed, const std::shared_ptr<const Bytes>& data,
                        std::chrono::steady_clock::time_point started);
    Async<void> working_path_follow_up(SessionId id);
    void log_dropped_reply(SessionId id);

    boost::asio::any_io_executor executor_;
    ScreenLogWriter screen_log_;
    common::async::AsyncRwLock<SessionTable> sessions_;
    // Sessions being created, not yet in the table; changed under the table's lock or by a CAS while it
    // is held for reading.
    std::atomic<std::size_t> creating_{0};
    common::async::AsyncRwLock<std::unordered_map<SessionId, core::TerminalLayout>> tab_layouts_;
    std::atomic<std::uint32_t> next_group_id_{1};
    common::async::AsyncRwLock<std::map<std::uint32_t, std::string>> tab_groups_;
    std::atomic<std::uint32_t> next_tab_group_id_{1};
    std::atomic<std::uint64_t> next_sequence_{1};
    common::async::AsyncRwLock<std::optional<common::async::UnboundedSender<std::monostate>>>
        state_change_notifier_;
    common::async::AsyncRwLock<std::shared_ptr<TerminalObserverManager>> terminal_observer_;
    common::async::AsyncRwLock<std::shared_ptr<FsWatcherManager>> fs_watcher_manager_;
    common::async::AsyncRwLock<std::shared_ptr<QuickCommandLister>> quick_command_lister_;
    std::shared_ptr<config::ConfigManager> config_;
    std::vector<core::TerminalProfile> local_profiles_;
    common::async::AsyncMutex<std::map<SessionId, std::string>> active_conversations_;
    common::async::AsyncMutex<std::map<SessionId, std::uint64_t>> conversation_counters_;
    CancellationTable search_jobs_;
    CancellationTable analysis_jobs_;
    CancellationTable rebase_jobs_;
    std::atomic<std::uint64_t> dropped_replies_{0};
    // PTY threads hand their exit reports to one task on the runtime instead of spawning tasks of their
    // own from outside it.
    common::async::UnboundedSender<ExitReport> exit_reports_;
    Options options_;
};

// Applies a pending size now (the session's mutex is held by the caller): the emulator with reflow,
// then the PTY.
Result<void> flush_pending_resize_for_session(Session& session);

// Lines around a requested window of a text, numbered from 1: (first, last, "{n}: {line}\n"...).
std::tuple<std::uint32_t, std::uint32_t, std::string> extract_line_window(std::string_view text,
                                                                          std::uint32_t first,
                                                                          std::uint32_t last);

}  // namespace quarn::server::session
