// quarn-screen-server's entry: crash reporting first, then the command line; in standalone mode the
// streaming server, the control socket and the wait for the end of the parent's pipe or a shutdown
// command, then an orderly stop that says goodbye to every viewer.

#include <signal.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "common/async/thread_name.hpp"
#include "common/diagnostics.hpp"
#include "screen/server/args.hpp"
#include "screen/server/ctl/server.hpp"
#include "screen/server/logging.hpp"
#include "screen/server/streaming_server.hpp"

namespace {

namespace ss = quarn::screen::server;
using namespace std::chrono_literals;

std::atomic<bool> g_parent_gone{false};

void thread_sleep() {
    std::this_thread::sleep_for(200ms);
}

std::uint64_t session_id() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    std::uint64_t seconds = 0, nanos = 0;
    if (since.count() > 0) {
        const auto whole = std::chrono::duration_cast<std::chrono::seconds>(since);
        seconds = static_cast<std::uint64_t>(whole.count());
        nanos = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(since - whole).count());
    }
    return static_cast<std::uint64_t>(static_cast<std::uint32_t>(::getpid())) ^ (nanos << 7) ^
           std::rotl(seconds, 21);
}

int finish(int status) {
    ss::logging::flush(2s);
    return status;
}

void print_line(std::FILE* stream, const std::string& text) {
    if (text.empty()) return;
    std::fprintf(stream, "%s\n", text.c_str());
    std::fflush(stream);
}

int list_sources() {
    for (const auto& row : ss::source::catalog()) {
        std::printf("%-24s %s %s (%s)\n", row.id.c_str(), std::string(ss::kind_name(row.kind)).c_str(),
                    row.title.c_str(), ss::status_debug(row.status).c_str());
    }
    std::fflush(stdout);
    return 0;
}

// Starts the streaming server; a configured port that stays busy is tried five times in all, then
// the system chooses one.
quarn::expected<std::shared_ptr<ss::StreamingServer>, ss::Error> start_server(
    const ss::Args& args, const std::shared_ptr<quarn::screen::common::token::TokenAuthorizer>& authorizer) {
    auto server = ss::StreamingServer::start(ss::server_config(args, authorizer));
    if (server || args.port == 0 || !ss::is_addr_in_use(server.error())) return server;
    const auto log = ss::logging::log();
    server = ss::StreamingServer::start(ss::server_config(args, authorizer));
    for (int retry = 1; retry <= 3 && !server && ss::is_addr_in_use(server.error()); ++retry) {
        log->warn("UDP port {} still in use; retrying ({}/3)", args.port, retry);
        thread_sleep();
        thread_sleep();
        server = ss::StreamingServer::start(ss::server_config(args, authorizer));
    }
    if (server || !ss::is_addr_in_use(server.error())) return server;
    ss::Args ephemeral = args;
    ephemeral.port = 0;
    server = ss::StreamingServer::start(ss::server_config(ephemeral, authorizer));
    if (server) log->warn("UDP port {} stayed busy; fell back to an ephemeral port", args.port);
    return server;
}

void watch_parent_pipe() {
    const auto log = ss::logging::log();
    struct stat st {};
    if (::fstat(STDIN_FILENO, &st) != 0 || !S_ISFIFO(st.st_mode)) {
        log->debug("stdin is not a pipe; parent-lifetime watch disabled");
        return;
    }
    std::thread([] {
        quarn::common::async::set_current_thread_name("parent-pipe-watch");
        char buffer[64];
        for (;;) {
            const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
        }
        g_parent_gone.store(true, std::memory_order_release);
    }).detach();
    log->debug("parent-lifetime pipe watch active");
}

}  // namespace

int main(int argc, char** argv) {
    // A closed standard output or control peer must not end the process. A handler rather than
    // SIG_IGN: ignored signals are inherited across exec by the tools this program starts.
    struct sigaction on_pipe {};
    on_pipe.sa_handler = [](int) {};
    sigemptyset(&on_pipe.sa_mask);
    ::sigaction(SIGPIPE, &on_pipe, nullptr);

    const auto log_folder = ss::logging::effective_log_dir();
    quarn::common::install_crash_handlers(log_folder, ss::kVersion);

    auto parsed = ss::parse_args(std::vector<std::string>(argv + 1, argv + argc));
    if (auto* exit = std::get_if<ss::ArgsExit>(&parsed)) {
        print_line(stdout, exit->out);
        print_line(stderr, exit->err);
        return exit->status;
    }
    const auto& args = std::get<ss::Args>(parsed);
    if (auto missing = ss::platform_missing_mode(args.mode)) {
        print_line(stderr, missing->err);
        return missing->status;
    }

    ss::logging::init(log_folder, QUARN_COMMIT, QUARN_COMMIT_TIME);
    if (args.mode == ss::Mode::List) return finish(list_sources());
    const auto log = ss::logging::log();

    auto authorizer = std::make_shared<quarn::screen::common::token::TokenAuthorizer>();
    auto server = start_server(args, authorizer);
    if (!server) {
        log->error("failed to start server: {}", server.error().message());
        return finish(1);
    }
    for (const auto& address : (*server)->local_addresses())
        log->info("UDP listening on {}", quarn::screen::common::server::to_string(address));

    auto state = std::make_shared<ss::ctl::CtlState>();
    state->backend = *server;
    state->authorizer = authorizer;
    state->session_id = session_id();
    state->base_fps = args.fps;
    auto ctl = ss::ctl::CtlServer::open(state);
    if (!ctl) {
        log->error("failed to start the ctl endpoint: {}", ctl.error());
        (*server)->shutdown_blocking();
        return finish(1);
    }
    log->info("ctl endpoint: {}", (*ctl)->path());

    watch_parent_pipe();
    for (int passes = 0;; thread_sleep()) {
        if (state->shutdown_requested.load()) {
            log->info("coordinator requested shutdown");
            break;
        }
        if (g_parent_gone.load(std::memory_order_acquire)) {
            log->warn("supervisor lifetime pipe closed (quarn-server gone); shutting down");
            break;
        }
        if (++passes >= 150) {
            (*server)->save_resumable_sessions();
            passes = 0;
        }
    }

    ctl->reset();
    (*server)->say_goodbye();
    (*server)->shutdown_blocking();
    // Connection threads may still be inside a command: the process ends without destroying what
    // they use.
    ss::logging::flush(2s);
    std::fflush(stdout);
    std::_Exit(0);
}
