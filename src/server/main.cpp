// quarn-server's entry: a command-line action runs once and exits; otherwise logging and the crash
// handler are set up, the server thread starts, and the main thread waits for it (headless: there is
// no menu-bar loop on this platform) after opening the Web UI help page on the very first start.

#include <signal.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <thread>

#include "common/async/runtime.hpp"
#include "common/async/thread_name.hpp"
#include "common/diagnostics.hpp"
#include "common/log_cleanup.hpp"
#include "server/cli.hpp"
#include "server/config/store.hpp"
#include "server/diagnostics.hpp"
#include "server/platform/heap_trim.hpp"
#include "server/runtime/env.hpp"
#include "server/runtime/open_url.hpp"
#include "server/runtime/seams.hpp"
#include "server/runtime/server_thread.hpp"
#include "server/runtime/web_ticket_socket.hpp"
#include "server/trayicon/tray_actions.hpp"
#include "server/web/static_http/manager.hpp"

#ifndef QUARN_COMMIT
#define QUARN_COMMIT "unknown"
#endif
#ifndef QUARN_COMMIT_TIME
#define QUARN_COMMIT_TIME "unknown"
#endif

namespace {

namespace rt = quarn::server::runtime;
using quarn::server::kVersion;

int run_action(const quarn::server::cli::Cli& cli) {
    // Actions print their own results; only warnings of the services they use reach the terminal.
    auto logger = spdlog::stderr_logger_mt("quarn-server-cli");
    logger->set_level(spdlog::level::warn);
    spdlog::set_default_logger(logger);
    quarn::expected<void, std::string> outcome;
    try {
        quarn::common::async::Runtime runtime;
        outcome = runtime.block_on(quarn::server::cli::run_inner(cli));
    } catch (const std::exception& e) {
        outcome = quarn::unexpected(std::string(e.what()));
    }
    std::cout.flush();
    if (!outcome) {
        std::cerr << "Error: " << outcome.error() << "\n";
        return 1;
    }
    return 0;
}

// The language of the help page: the locale's identifier ("de_DE") without encoding or modifier.
std::string locale_identifier() {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        if (!value || !*value) continue;
        std::string id(value);
        id = id.substr(0, id.find_first_of(".@"));
        if (id == "C" || id == "POSIX") return {};
        return id;
    }
    return {};
}

// A desktop session's soft limit of open files (often 1024) is far below what the listeners, the
// connections and the terminals need together: the server takes as many as the hard limit allows.
void raise_open_file_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    const rlim_t before = limit.rlim_cur;
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) == 0)
        rt::server_log()->info("Raised the limit of open files from {} to {}", before, limit.rlim_cur);
    else
        rt::server_log()->warn("Could not raise the limit of open files from {}: {}", before,
                               std::strerror(errno));
}

// A sign-in ticket, only while the Web UI listens: its port may be another program's.
quarn::expected<std::string, std::string> web_ui_ticket(const rt::StartupSeams& seams,
                                                        const rt::ListenerStatus& status,
                                                        const std::string& purpose) {
    if (!seams.issue_settings_ticket)
        return quarn::unexpected(std::string("the Web UI is not available in this build"));
    if (const auto state = status.get(); state.kind == rt::ListenerState::Kind::Failed)
        return quarn::unexpected("The Web UI is not running: " + state.detail);
    return seams.issue_settings_ticket(purpose);
}

void open_first_start_help(std::uint16_t port, const rt::StartupSeams& seams,
                           const rt::ListenerStatus& status) {
    const auto log = rt::server_log();
    if (!rt::display_available()) return;  // headless: nobody to show a page to
    auto fail = [&](const std::string& error) {
        log->warn("First start: failed to open the Web UI on port {}: {}", port, error);
    };
    auto ticket = web_ui_ticket(seams, status, "local-first-run");
    if (!ticket) return fail(ticket.error());
    const std::string language = locale_identifier();
    const std::string address = "http://localhost:" + std::to_string(port) + "/?section=help" +
                                (language.empty() ? "" : "&lang=" + language) + "&ticket=" + *ticket;
    if (auto opened = rt::open_url_privately(address); !opened) return fail(opened.error());
    log->info("First start: opened the Web UI help page on port {}", port);
}

}  // namespace

int main(int argc, char** argv) {
    auto parsed = quarn::server::cli::parse_command_line(argc, argv);
    if (auto* code = std::get_if<int>(&parsed)) return *code;
    const auto& cli = std::get<quarn::server::cli::Cli>(parsed);
    if (cli.has_action()) return run_action(cli);

    // A closed standard output (the program that started the server went away) must not end the
    // server at its next log line. A handler rather than SIG_IGN: ignored signals are inherited across
    // exec, and the shells the server starts need the default behaviour.
    struct sigaction on_pipe {};
    on_pipe.sa_handler = [](int) {};
    sigemptyset(&on_pipe.sa_mask);
    ::sigaction(SIGPIPE, &on_pipe, nullptr);

    // What a burst leaves free is given back by the trimmer instead.
    quarn::server::platform::raise_heap_thresholds();
    quarn::server::platform::start_heap_trimmer();

    const auto config_file = quarn::server::config::config_file_path();
    const bool log_to_file = !config_file || quarn::server::read_log_to_file_switch(*config_file);
    const auto log_folder = quarn::server::log_folder();
    quarn::common::install_crash_handlers(log_folder, kVersion);
    auto log_file = quarn::server::init_tracing(log_to_file, log_folder);
    if (!log_file) {
        std::cerr << log_file.error() << "\n";
        return 1;
    }
    quarn::common::spawn_log_cleanup(log_folder, "Cleaned up old server log files", "quarn_server");
    rt::server_log()->info(
        "Ostrel Terminal Server process started pid={} version={} commit={} commit_time={} log_dir={:?} "
        "tracing_log={}",
        ::getpid(), kVersion, QUARN_COMMIT, QUARN_COMMIT_TIME, log_folder.string(),
        *log_file ? "Some(\"" + (*log_file)->string() + "\")" : std::string("None"));
    raise_open_file_limit();

    auto port_channel = quarn::common::async::make_unbounded_channel<std::uint16_t>();
    auto tray_channel = quarn::common::async::make_unbounded_channel<rt::TrayAction>();
    rt::ServerInputs inputs;
    inputs.config_port = std::move(port_channel.first);
    inputs.tray_voice = std::make_shared<rt::TrayVoiceCell>();
    inputs.tray_actions = std::move(tray_channel.second);
    inputs.stop_on_signals = true;
    auto web_ui_status = std::make_shared<rt::ListenerStatus>();
    inputs.web_ui_status = web_ui_status;
    rt::set_tray_action_sender(tray_channel.first);
    std::error_code ec;
    const bool first_start = config_file && !std::filesystem::exists(*config_file, ec);

    rt::StartupSeams seams = rt::default_startup_seams();
    // The menu of the menu-bar item. There is no tray icon on this platform; the menu's model and
    // actions run for whatever front end presents them, on the same channel and voice state as the
    // server's menu command handler.
    auto web_ui_port = std::make_shared<std::atomic<std::uint16_t>>(0);
    quarn::server::trayicon::TraySeams tray_seams;
    tray_seams.issue_settings_ticket =
        [issue = seams.issue_settings_ticket](
            std::string_view label) -> quarn::expected<std::string, std::string> {
        if (!issue) return quarn::unexpected(std::string("the Web UI is not available in this build"));
        return issue(std::string(label));
    };
    tray_seams.web_ui_port = [web_ui_port]() -> std::optional<std::uint16_t> {
        const auto port = web_ui_port->load();
        if (port == 0) return std::nullopt;
        return port;
    };
    tray_seams.hosted_services = [] {
        std::vector<quarn::server::trayicon::HostedHttpService> items;
        for (auto& row : quarn::server::web::static_http::hosted_service_rows())
            items.push_back({std::move(row.root), std::move(row.url), row.port});
        return items;
    };
    auto tray = std::make_shared<quarn::server::trayicon::TrayController>(std::move(tray_seams));
    tray->set_voice_state(inputs.tray_voice);
    tray->set_action_sender(std::move(tray_channel.first));
    std::thread server([inputs = std::move(inputs), seams]() mutable {
        quarn::common::async::set_current_thread_name("quarn-server");
        rt::run_server_thread(std::move(inputs), std::move(seams));
    });

    const std::optional<std::uint16_t> port = port_channel.second.receive_blocking();
    if (!port) {
        // The server ended before it reported the port; it ends the process itself once its last
        // records are written, so wait for that rather than race it.
        server.join();
        quarn::server::flush_and_exit(1);
    }
    web_ui_port->store(*port);
    // `quarn-server --open` asks this socket for a sign-in ticket. The port came after the instance
    // lock was taken, so this process owns the socket's path.
    std::unique_ptr<rt::WebTicketSocket> ticket_socket;
    if (seams.issue_settings_ticket) {
        const auto path = rt::web_ticket_socket_path();
        auto started = rt::WebTicketSocket::start(path, *port, [seams, web_ui_status] {
            return web_ui_ticket(seams, *web_ui_status, "local-command");
        });
        if (started) {
            ticket_socket = std::move(*started);
            rt::server_log()->info("Serving Web UI tickets to local commands on {}", path.string());
        } else
            rt::server_log()->warn("Web UI tickets for local commands are not available: {}",
                                   started.error());
    }
    if (first_start) open_first_start_help(*port, seams, *web_ui_status);
    // Headless: the server thread ends the process itself.
    server.join();
    return 0;
}
