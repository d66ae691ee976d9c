/*
 * Keeps one control connection to a quarn-screen-server and, when it started that process itself,
 * keeps the process running. A request goes through ipc(), which hands out the live client or has
 * ensure_connected attach to a listening server, else spawn one and retry until it answers. The
 * async lock inner_ covers client, child, stdin pipe and watch and is held through a whole
 * connect; live_, under live_mutex_, is the quick copy for callers that must not queue. Settings
 * are pushed before a client appears in live_. stop() raises generation_ first, which ends the
 * watch that restarts a lost child.
 */
#include "server/screen/supervisor.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <signal.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "common/async/spawn_blocking.hpp"
#include "common/async/thread_name.hpp"
#include "common/async/timer.hpp"
#include "common/logging.hpp"
#include "common/spawn.hpp"
#include "screen_ctl/endpoint.hpp"
#include "screen_ctl/stream_settings.hpp"
#include "server/platform/managed_child.hpp"

namespace quarn::server::screen {

namespace async = common::async;
namespace fs = std::filesystem;

namespace {

auto log() {
    static auto logger = common::logger_for("quarn_server::screen::supervisor");
    return logger;
}

constexpr std::size_t kEventDepth = 64;
constexpr std::uint64_t kGrantTtlMs = 60000;
constexpr std::string_view kProgramName = "quarn-screen-server";

std::string system_text(int code) {
    return fmt::format("{} (os error {})", std::strerror(code), code);
}

// Empty when the link cannot be read, which drops this folder from the search. Linux appends "
// (deleted)" to the link once the binary has been replaced on disk; taking the parent folder
// leaves that suffix out.
std::string own_executable_dir() {
    std::error_code error;
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    if (error) return {};
    return self.parent_path().string();
}

// An unset HOME becomes "", since a std::string must not be built from a null pointer.
std::string home_dir() {
    const char* home = std::getenv("HOME");
    return home ? home : "";
}

// T cannot be deduced from the text, so the caller names it; the coroutines need the exact Result
// type for co_return.
template <class T>
Result<T> failure(std::string text) {
    return quarn::unexpected(std::move(text));
}

// A UDP port free on the wildcard address now; 0 when none can be had (the screen server then picks).
std::uint16_t free_udp_port() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    // Zeroed, the address means port 0 on the wildcard address: bind then lets the kernel choose,
    // and getsockname reads the choice back. The socket is closed before returning, so the port is
    // a proposal and not a reservation; ensure_connected later adopts whatever port the Hello
    // reports.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    socklen_t length = sizeof address;
    std::uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

}  // namespace

// ---- The managed child -----------------------------------------------------------------------------

LifetimePipe::~LifetimePipe() {
    // Closing the write end gives the child end-of-file on its standard input.
    if (fd_ >= 0) ::close(fd_);
}

// The screen-server process started here; killed and reaped when dropped.
class ManagedChild {
public:
    // `pid` must be a direct child that nobody else waits for: waitpid works on no other process,
    // and a second reaper would take the exit status away.
    explicit ManagedChild(pid_t pid) : pid_(pid) {}
    // Blocks until the process is gone, unless it was reaped before.
    ~ManagedChild() { kill_and_wait(); }
    // Two owners would both signal and reap the same pid.
    ManagedChild(const ManagedChild&) = delete;
    ManagedChild& operator=(const ManagedChild&) = delete;

    pid_t pid() const { return pid_; }

    // True once it has exited (and is reaped); an error when the question cannot be asked.
    Result<bool> try_wait() {
        if (reaped_) return true;
        int status = 0;
        // WNOHANG makes this a poll: the pid means it has exited and is now reaped, 0 that it
        // still runs, -1 that the wait failed (ECHILD, say).
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            reaped_ = true;
            return true;
        }
        if (r == 0) return false;
        return failure<bool>(system_text(errno));
    }

    void kill_and_wait() {
        // Without this check a second call could send SIGKILL to an unrelated process that has
        // been given the freed pid.
        if (reaped_) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        // A signal that interrupts the wait must not leave a zombie behind. Another failure ends
        // the loop too: there is then no child to reap.
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        reaped_ = true;
    }

    // Starts `program --standalone` and `extra` with its three standard streams on new pipes; the write
    // end of stdin is handed back in `stdin_pipe`.
    static Result<std::unique_ptr<ManagedChild>> spawn(const std::string& program,
                                                       const std::vector<std::string>& extra,
                                                       std::unique_ptr<LifetimePipe>& stdin_pipe) {
        int in[2], out[2], err[2];
        if (::pipe2(in, O_CLOEXEC) != 0) return failure<std::unique_ptr<ManagedChild>>(system_text(errno));
        if (::pipe2(out, O_CLOEXEC) != 0) {
            // Saved before the clean-up, because close may overwrite errno.
            const int e = errno;
            ::close(in[0]), ::close(in[1]);
            return failure<std::unique_ptr<ManagedChild>>(system_text(e));
        }
        if (::pipe2(err, O_CLOEXEC) != 0) {
            const int e = errno;
            ::close(in[0]), ::close(in[1]), ::close(out[0]), ::close(out[1]);
            return failure<std::unique_ptr<ManagedChild>>(system_text(e));
        }
        common::SpawnOptions options;
        options.streams = {common::ChildStream::descriptor(in[0]), common::ChildStream::descriptor(out[1]),
                           common::ChildStream::descriptor(err[1])};
        // Nothing else of the server's (its listeners, connections, log files) goes along.
        options.close_other_descriptors = true;
        options.signals = common::ChildSignals::PipeDefault;
        // The program's own path comes first, as argv[0]. With `extra` = {"--port", "40000"} the
        // child sees `<program> --standalone --port 40000`.
        std::vector<std::string> words{program, "--standalone"};
        words.insert(words.end(), extra.begin(), extra.end());
        auto spawned = common::spawn_process(program, words, options);
        ::close(in[0]), ::close(out[1]), ::close(err[1]);
        // The child's ends are closed by now on success and on failure alike: a write end of its
        // output kept open here would hold back the end-of-file after the child exits.
        if (!spawned) {
            ::close(in[1]), ::close(out[0]), ::close(err[0]);
            return failure<std::unique_ptr<ManagedChild>>(system_text(spawned.error().value()));
        }
        const pid_t pid = *spawned;
        // From here the pipe object owns the write end. On the failure paths above, the caller's
        // `stdin_pipe` is left as it was.
        stdin_pipe = std::make_unique<LifetimePipe>(in[1]);
        // Drained so that a screen server writing there never blocks on a full pipe.
        std::thread(platform::drain_child_output, out[0], err[0], std::string("[screen]"), "quarn-screen-out")
            .detach();
        return std::make_unique<ManagedChild>(pid);
    }

private:
    pid_t pid_;
    // Set once the process has been waited for; from then on pid_ may belong to a stranger and
    // must be neither waited for nor signalled.
    bool reaped_ = false;
};

// ---- Free helpers ----------------------------------------------------------------------------------

std::optional<std::string> find_screen_server_program(const std::string& own_dir, const std::string& home) {
    // In order of preference: the binary beside the server wins over those under the home folder.
    // An empty folder is skipped, since joining it with the name would give a relative path and
    // search the current directory.
    std::vector<fs::path> candidates;
    if (!own_dir.empty()) candidates.push_back(fs::path(own_dir) / kProgramName);
    if (!home.empty()) {
        candidates.push_back(fs::path(home) / ".ostrelterminal" / "bin" / kProgramName);
        candidates.push_back(fs::path(home) / ".ostrelterminaldev" / "bin" / kProgramName);
    }
    for (const auto& candidate : candidates) {
        // With an error code the check does not throw: a folder that cannot be searched counts as
        // a miss and the next candidate is tried. Symbolic links are followed, so a link to the
        // binary is found as well.
        std::error_code error;
        if (fs::is_regular_file(candidate, error)) return candidate.string();
    }
    return std::nullopt;
}

core::ScreenSourceInfo source_info(sc::SourceEntry entry) {
    // Filled by position, so the order here must follow the order of the fields in
    // ScreenSourceInfo.
    return core::ScreenSourceInfo{
        std::move(entry.spec), entry.kind,   std::move(entry.title), std::move(entry.status),
        entry.width,           entry.height, entry.primary};
}

sc::cmd::SetConfig paths_command(const config::RemoteDesktopConfig& settings) {
    sc::cmd::SetConfig command;
    // An explicit SDK path wins. Otherwise it is derived by going up two levels from adb:
    // "/opt/sdk/platform-tools/adb" gives "/opt/sdk".
    if (settings.android_sdk_path) {
        command.sdk_path = settings.android_sdk_path;
    } else if (settings.adb_path) {
        // The SDK folder that holds platform-tools/adb.
        command.sdk_path = fs::path(*settings.adb_path).parent_path().parent_path().string();
    }
    command.adb_path = settings.adb_path;
    command.agent_dir = settings.android_studio_path;
    // Each clear flag is true exactly when its path is absent, so a setting that was removed is
    // told apart from one that is merely not mentioned. The SDK counts as absent only without an
    // adb path too, because that one yields an SDK folder above.
    command.clear_sdk = !settings.android_sdk_path && !settings.adb_path;
    command.clear_adb = !settings.adb_path;
    command.clear_agent = !settings.android_studio_path;
    return command;
}

sc::cmd::SetStreamConfig stream_config_command(const config::RemoteDesktopConfig& settings) {
    sc::cmd::SetStreamConfig command;
    // Encoder, frame rate, resolution and bitrate go out even when unset, with the defaults given
    // here, so a value removed from the settings does not just go missing from the command. With
    // nothing set that is "auto", the rate for 60, "4k" and the bitrate for 0.
    command.encoder = settings.screen_encoder.value_or("auto");
    command.fps = sc::frame_rate_for(settings.screen_fps.value_or(60));
    command.max_resolution = settings.screen_max_resolution.value_or("4k");
    command.bitrate_kbps = sc::bitrate_kbps_for(settings.screen_bitrate_mbps.value_or(0));
    command.virtual_display = settings.screen_virtual_display;
    return command;
}

// ---- The supervisor --------------------------------------------------------------------------------

ScreenServerSupervisor::ScreenServerSupervisor(std::function<config::RemoteDesktopConfig()> settings,
                                               Options options)
    : settings_(std::move(settings)),
      options_(options),
      events_(async::make_broadcast<sc::Event>(kEventDepth).first) {}

// Defined in this file because ManagedChild is complete only here, and deleting the one held in
// inner_ needs the full type. A child still held is killed and reaped at that point.
ScreenServerSupervisor::~ScreenServerSupervisor() = default;

std::shared_ptr<IpcClient> ScreenServerSupervisor::live_client() {
    // Takes the plain mutex alone, so it never waits for a connect in progress. A dead client is
    // reported as none but stays in live_ until a new one replaces it or stop() clears it.
    std::lock_guard lock(live_mutex_);
    if (live_ && !live_->dead()) return live_;
    return nullptr;
}

bool ScreenServerSupervisor::has_live_client() {
    return live_client() != nullptr;
}

std::optional<pid_t> ScreenServerSupervisor::managed_pid() {
    // Does not wait: while a connect or a stop holds the lock the answer is empty, so an empty
    // result does not prove that there is no child.
    auto guard = inner_.try_lock();
    if (!guard || !(*guard)->child) return std::nullopt;
    return (*guard)->child->pid();
}

std::optional<std::uint16_t> ScreenServerSupervisor::media_port() {
    // 0 stands for "no port". The value is stored when a spawned screen server has come up;
    // attaching to a running one does not set it.
    const auto port = media_port_.load();
    return port ? std::optional<std::uint16_t>(port) : std::nullopt;
}

Async<Result<std::shared_ptr<IpcClient>>> ScreenServerSupervisor::ipc() {
    // The usual case, a live client whose settings went out, without queueing on the async lock.
    if (auto live = live_client()) co_return live;
    {
        // A task that queued here behind a connect finds the new client at once. The block ends
        // the guard before ensure_connected, which takes the same lock itself and would otherwise
        // wait for its own caller.
        auto inner = co_await inner_.lock();
        if (inner->client && !inner->client->dead()) co_return inner->client;
    }
    // Asked only when a new connection is needed: a live client is handed out even after the
    // feature has been turned off.
    if (!settings_().enabled) {
        co_return failure<std::shared_ptr<IpcClient>>(std::string(kRemoteDesktopDisabled));
    }
    co_return co_await ensure_connected();
}

Async<Result<std::shared_ptr<IpcClient>>> ScreenServerSupervisor::try_attach() {
    // The pump runs on the runtime itself, not on this task's strand.
    boost::asio::any_io_executor ex = co_await boost::asio::this_coro::executor;
    // Another kind of executor gives null here and is used as it is.
    if (const auto* strand = ex.target<boost::asio::strand<boost::asio::any_io_executor>>())
        ex = strand->get_inner_executor();
    // IpcClient::connect blocks, up to the Hello time-out, so it is packed up for the blocking
    // pool. The sender is a copy of events_: successive clients feed the same broadcast, and
    // subscribers need not subscribe again after a reconnect.
    auto connect = [path = sc::endpoint(), events = events_, ex, options = options_.client]() mutable {
        return IpcClient::connect(path, std::move(events), ex, options);
    };
    auto joined = co_await async::spawn_blocking_expected(std::move(connect));
    if (!joined)
        co_return failure<std::shared_ptr<IpcClient>>("connect task join: " + joined.error().message);
    // Two layers of result: the outer one, checked above, tells whether the blocking call ran
    // through; the inner one is connect's own success or failure.
    co_return std::move(*joined);
}

// Failures are logged and not returned, so a rejected setting does not cost the connection.
// `after` serves the log text alone. The caller must keep the client alive until this finishes, as
// it is held by reference across the waits.
Async<void> ScreenServerSupervisor::push_settings(IpcClient& client, const char* after) {
    const config::RemoteDesktopConfig settings = settings_();
    // Commands are named first: GCC 12 destroys temporaries inside a co_await expression twice.
    const sc::Cmd paths_cmd{paths_command(settings)};
    auto paths = co_await client.request_with_timeout(paths_cmd, options_.request_timeout);
    // The client counts an "error" result as an answer; passing it through expect_answer makes a
    // refusal show up in the warning below.
    if (paths) paths = sc::expect_answer(paths_cmd, std::move(*paths));
    if (!paths) log()->warn("screen-server config push after {} failed: {}", after, paths.error());
    const sc::Cmd stream_cmd{stream_config_command(settings)};
    auto stream = co_await client.request_with_timeout(stream_cmd, options_.request_timeout);
    if (stream) stream = sc::expect_answer(stream_cmd, std::move(*stream));
    if (!stream) log()->warn("screen-server stream-config push after {} failed: {}", after, stream.error());
}

Async<Result<std::shared_ptr<IpcClient>>> ScreenServerSupervisor::ensure_connected() {
    using ClientResult = Result<std::shared_ptr<IpcClient>>;
    // Held until this returns, through attaching, spawning and the pauses between. Callers that
    // arrive meanwhile queue here and take the client at the next line, so two of them cannot
    // start two screen servers.
    auto inner = co_await inner_.lock();
    if (inner->client && !inner->client->dead()) co_return inner->client;
    inner->client.reset();

    // Attaching comes first so that a screen server already listening is used and no second one is
    // started beside it. This path records no child and starts no watch.
    auto attached = co_await try_attach();
    if (attached) {
        log()->info("attached to a running quarn-screen-server (session {})",
                    (*attached)->hello().session_id);
        // Pushed before live_ is set: once live_client() returns this client, the attempt to bring
        // its settings up to date is over.
        co_await push_settings(**attached, "attach");
        inner->client = *attached;
        // live_mutex_ is taken inside inner_, here and in stop(); taking them the other way round
        // could deadlock.
        std::lock_guard lock(live_mutex_);
        live_ = *attached;
        co_return std::move(*attached);
    }
    log()->debug("no attachable screen-server ({}); spawning", attached.error());

    const auto program = find_screen_server_program(own_executable_dir(), home_dir());
    if (!program) {
        co_return failure<std::shared_ptr<IpcClient>>(
            "quarn-screen-server binary not found: build it with `cmake --build build --target "
            "quarn-screen-server` and place it next to quarn-server (or under ~/.ostrelterminal/bin/)");
    }
    // The port of the last one when there was one: its viewers resume with the next.
    if (!inner->udp_port) inner->udp_port = free_udp_port();
    std::vector<std::string> extra;
    // Port 0 means none was found, and the option is left out. For 40000 the words are "--port"
    // "40000".
    if (*inner->udp_port != 0) extra = {"--port", std::to_string(*inner->udp_port)};
    log()->info("spawning quarn-screen-server: \"{}\" (udp port {})", *program, *inner->udp_port);
    std::unique_ptr<LifetimePipe> stdin_pipe;
    auto spawned = ManagedChild::spawn(*program, extra, stdin_pipe);
    if (!spawned)
        co_return failure<std::shared_ptr<IpcClient>>(
            fmt::format("failed to spawn {}: {}", *program, spawned.error()));
    // Dropping the handle (an abandoned wait, say) kills the new child.
    std::unique_ptr<ManagedChild> child = std::move(*spawned);
    // Replacing the pipe closes the one to the previous child, if there was one.
    inner->stdin_pipe = std::move(stdin_pipe);

    const auto deadline = async::Clock::now() + options_.spawn_deadline;
    ClientResult client = co_await try_attach();
    // `client` holds the latest attempt, so the messages below carry its error and not the first
    // one's. A try_wait that itself fails is not taken for an exit; the loop then goes on to the
    // deadline.
    while (!client) {
        // One that ended at start (a bad build, say) is not waited for the whole deadline.
        if (auto exited = child->try_wait(); exited && *exited) {
            inner->stdin_pipe.reset();
            child.reset();
            co_return failure<std::shared_ptr<IpcClient>>("quarn-screen-server exited during start-up: " +
                                                          client.error());
        }
        // Looked at between attempts, so the total wait can exceed the deadline by one pause and
        // one attempt. udp_port is kept on failure, and the next try asks for the same port.
        if (async::Clock::now() >= deadline) {
            child->kill_and_wait();
            inner->stdin_pipe.reset();
            child.reset();
            co_return failure<std::shared_ptr<IpcClient>>("quarn-screen-server never came up: " +
                                                          client.error());
        }
        co_await async::sleep_for(options_.attach_pause);
        client = co_await try_attach();
    }
    log()->info("quarn-screen-server is up (session {}, udp {})", (*client)->hello().session_id,
                (*client)->hello().udp_port);
    // The previous child may still run although its connection is dead; it is killed and reaped
    // before the new one takes its place.
    if (inner->child) inner->child->kill_and_wait();
    inner->child = std::move(child);
    inner->client = *client;
    // It may have fallen back to another port when ours was taken: the next one is given that.
    if ((*client)->hello().udp_port != 0) inner->udp_port = (*client)->hello().udp_port;
    // Still 0 when no port could be found and the Hello named none; media_port() reports that as
    // empty.
    media_port_.store(inner->udp_port.value_or(0));
    co_await push_settings(**client, "spawn");
    {
        std::lock_guard lock(live_mutex_);
        live_ = *client;
    }
    const std::uint64_t generation = generation_.load();
    // When the watch itself called this, it is still running for the current generation and no
    // second one is started. A new one is needed the first time, after the old one has ended, or
    // after stop() has raised the generation.
    if (!inner->watcher.valid() || inner->watcher.is_finished() || inner->watcher_generation != generation) {
        boost::asio::any_io_executor ex = co_await boost::asio::this_coro::executor;
        if (const auto* strand = ex.target<boost::asio::strand<boost::asio::any_io_executor>>())
            ex = strand->get_inner_executor();
        inner->watcher_generation = generation;
        // The weak pointer requires that the supervisor is owned by a shared_ptr; without that it
        // is empty and the watch ends at its first look.
        inner->watcher = async::spawn(ex, watch_child(weak_from_this(), generation, options_));
    }
    co_return std::move(*client);
}

Async<void> ScreenServerSupervisor::watch_child(std::weak_ptr<ScreenServerSupervisor> weak,
                                                std::uint64_t generation, Options options) {
    // The supervisor is held only while it is looked at: the watch never keeps it alive.
    auto current = [&]() -> std::shared_ptr<ScreenServerSupervisor> {
        // Null tells the watch to end: the supervisor is gone, or stop() has moved on to another
        // generation.
        auto self = weak.lock();
        if (!self || self->generation_.load() != generation) return nullptr;
        return self;
    };
    for (;;) {
        co_await async::sleep_for(options.watch_interval);
        // Declared inside the loop, so the strong reference is gone again before the next sleep.
        auto self = current();
        if (!self) co_return;
        if (self->live_client()) continue;
        {
            auto inner = co_await self->inner_.lock();
            // A screen server somebody else started is theirs to bring back.
            if (!inner->child) co_return;
        }
        // Ends the watch for good while the feature is off; a later spawn sees it finished and
        // starts another.
        if (!self->settings_().enabled) co_return;
        log()->warn("quarn-screen-server stopped; starting it again on udp port {}",
                    self->media_port_.load());
        for (;;) {
            // Goes through the attach step first, so a screen server that somebody has started
            // meanwhile is used. It is called with inner_ released, since it locks inner_ itself.
            auto up = co_await self->ensure_connected();
            if (up) break;
            log()->warn("restarting quarn-screen-server failed: {}", up.error());
            // Given up before the pause, so that the supervisor can be destroyed during it;
            // current() then decides whether to go on.
            self.reset();
            co_await async::sleep_for(options.restart_retry);
            self = current();
            if (!self || !self->settings_().enabled) co_return;
        }
    }
}

Async<Result<sc::ResponsePayload>> ScreenServerSupervisor::call(sc::Cmd command) {
    auto client = co_await ipc();
    if (!client) co_return quarn::unexpected(std::move(client.error()));
    // Kept for the retry, as the first attempt moves the command away. A connection can break
    // after the command was carried out, so what is sent through here must bear being done twice.
    sc::Cmd copy = command;
    // The test below reads the error's wording too. "ctl request 7 timed out" on a live client is
    // returned; "ctl connection lost mid-request" is retried; a failed write is retried because
    // the client has been marked dead. Rewording those messages in IpcClient can change what is
    // retried.
    auto answer = co_await (*client)->request_with_timeout(std::move(command), options_.request_timeout);
    // A lost connection (also one whose request could not be written) is retried; a time-out is not.
    if (answer || (!(*client)->dead() && answer.error().find("connection") == std::string::npos))
        co_return answer;
    log()->warn("screen-server ctl request failed ({}); reconnecting and retrying once", answer.error());
    // Finds the old client dead and connects again, spawning if need be. The second attempt's
    // result is final, whatever it is.
    client = co_await ipc();
    if (!client) co_return quarn::unexpected(std::move(client.error()));
    co_return co_await (*client)->request_with_timeout(std::move(copy), options_.request_timeout);
}

Async<Result<std::vector<sc::SourceEntry>>> ScreenServerSupervisor::list_sources() {
    const sc::Cmd command{sc::cmd::ListSources{}};
    auto answer = co_await call(command);
    // This check must come before std::get, which throws if the payload holds another kind of
    // result. The calls below follow the same order.
    if (answer) answer = sc::expect_answer(command, std::move(*answer));
    if (!answer) co_return quarn::unexpected(std::move(answer.error()));
    co_return std::move(std::get<sc::result::Sources>(*answer).entries);
}

Async<Result<StreamGrant>> ScreenServerSupervisor::start_stream(std::string source, std::string client_label,
                                                                std::optional<std::string> client_addr,
                                                                std::optional<std::string> viewer_display,
                                                                std::optional<std::string> viewer_host) {
    // One client serves the whole call, so the grant and the port returned with it come from the
    // same screen server.
    auto client = co_await ipc();
    if (!client) co_return quarn::unexpected(std::move(client.error()));
    StreamGrant grant;
    // RAND_bytes returns 1 on success only; on anything else the buffer must not be used as a
    // token.
    if (RAND_bytes(grant.token.data(), static_cast<int>(grant.token.size())) != 1)
        co_return failure<StreamGrant>("no random bytes for the stream token");
    sc::cmd::GrantToken command{
        sc::token_to_hex(grant.token), {std::move(source)},       std::move(client_label), kGrantTtlMs,
        std::move(client_addr),        std::move(viewer_display), std::move(viewer_host)};
    const sc::Cmd cmd{command};
    // A lost connection is not retried here: the grant would go to a screen server nobody asked.
    auto answer = co_await (*client)->request_with_timeout(cmd, options_.request_timeout);
    if (answer) answer = sc::expect_answer(cmd, std::move(*answer));
    if (!answer) co_return quarn::unexpected(std::move(answer.error()));
    // A refusal here is a regular answer with `granted` false, not an error result, so it needs a
    // check of its own.
    if (!std::get<sc::result::GrantResult>(*answer).granted)
        co_return failure<StreamGrant>("screen-server refused the token grant");
    // Taken from the Hello and not from media_port_, which is not set for a screen server that was
    // attached to.
    grant.udp_port = (*client)->hello().udp_port;
    co_return grant;
}

Async<Result<void>> ScreenServerSupervisor::stop_stream(sc::StreamToken token) {
    // The same hex form in which start_stream sent the token.
    const sc::Cmd command{sc::cmd::RevokeToken{sc::token_to_hex(token)}};
    auto answer = co_await call(command);
    if (answer) answer = sc::expect_answer(command, std::move(*answer));
    if (!answer) co_return quarn::unexpected(std::move(answer.error()));
    co_return Result<void>{};
}

Async<Result<void>> ScreenServerSupervisor::revoke_tokens(std::string client_label) {
    const sc::Cmd command{sc::cmd::RevokeTokens{std::move(client_label)}};
    auto answer = co_await call(command);
    if (answer) answer = sc::expect_answer(command, std::move(*answer));
    if (!answer) co_return quarn::unexpected(std::move(answer.error()));
    co_return Result<void>{};
}

Async<Result<sc::result::Encoders>> ScreenServerSupervisor::get_encoders() {
    const sc::Cmd command{sc::cmd::GetEncoders{}};
    auto answer = co_await call(command);
    if (answer) answer = sc::expect_answer(command, std::move(*answer));
    if (!answer) co_return quarn::unexpected(std::move(answer.error()));
    co_return std::move(std::get<sc::result::Encoders>(*answer));
}

Async<Result<sc::InputStatusInfo>> ScreenServerSupervisor::get_input_status() {
    const sc::Cmd command{sc::cmd::GetInputStatus{}};
    auto answer = co_await call(command);
    if (answer) answer = sc::expect_answer(command, std::move(*answer));
    if (!answer) co_return quarn::unexpected(std::move(answer.error()));
    co_return std::move(std::get<sc::InputStatusInfo>(*answer));
}

Async<Result<void>> ScreenServerSupervisor::wait_for_simulator_state(std::string udid,
                                                                     SimulatorState wanted) {
    const std::string spec = "sim:" + udid;
    // The deadline is tested after a look, so the sources are listed at least once even with a
    // wait of zero.
    const auto deadline = async::Clock::now() + options_.simulator_wait;
    // A failed listing does not end the wait. The latest failure is kept for the time-out message,
    // even when later listings succeed.
    std::optional<std::string> last_failure;
    for (;;) {
        auto sources = co_await list_sources();
        if (!sources) {
            last_failure = std::move(sources.error());
        } else {
            for (const auto& entry : *sources) {
                if (entry.spec != spec) continue;
                // Booted accepts a source that is available or already streaming. Shutdown needs
                // the exact reason text: a simulator unavailable for another reason does not
                // count, nor does one missing from the list, for either state.
                const bool reached =
                    wanted == SimulatorState::Booted
                        ? (std::holds_alternative<core::ScreenSourceAvailable>(entry.status) ||
                           std::holds_alternative<core::ScreenSourceStreaming>(entry.status))
                        : (std::holds_alternative<core::ScreenSourceUnavailable>(entry.status) &&
                           std::get<core::ScreenSourceUnavailable>(entry.status).reason ==
                               "simulator is Shutdown");
                if (reached) co_return Result<void>{};
                break;
            }
        }
        if (async::Clock::now() >= deadline) break;
        co_await async::sleep_for(options_.simulator_poll);
    }
    const char* state = wanted == SimulatorState::Booted ? "Booted" : "Shutdown";
    if (last_failure)
        co_return failure<void>(
            fmt::format("timed out waiting for simulator {} to become {}: {}", udid, state, *last_failure));
    co_return failure<void>(fmt::format("timed out waiting for simulator {} to become {}", udid, state));
}

Async<runtime::Status> ScreenServerSupervisor::bring_up() {
    // The client is not needed here: inner_ and live_ keep it for later calls. With a live one
    // this does nothing.
    auto client = co_await ipc();
    if (!client) co_return quarn::unexpected(std::move(client.error()));
    co_return runtime::Status{};
}

Async<void> ScreenServerSupervisor::stop() {
    // First of all: the watch must not take the child's exit for a crash and start it again.
    generation_.fetch_add(1);
    std::shared_ptr<IpcClient> client;
    {
        // The lock is released again before the request, which may take the whole request
        // time-out.
        auto inner = co_await inner_.lock();
        client = inner->client;
    }
    if (client) {
        const sc::Cmd shutdown{sc::cmd::Shutdown{}};
        // Sent to whichever screen server is connected, also one that was only attached to. A
        // failure is no obstacle, since a child started here is killed below if it stays.
        auto answer = co_await client->request_with_timeout(shutdown, options_.request_timeout);
        if (!answer) log()->debug("graceful screen-server shutdown request failed: {}", answer.error());
    }
    // This copy has to go too: the socket is closed when the last holder lets go of the client.
    client.reset();

    // Kept to the end, so no new connect can begin while the old child is still on its way out.
    auto inner = co_await inner_.lock();
    inner->watcher.abort();
    inner->client.reset();
    {
        std::lock_guard lock(live_mutex_);
        live_.reset();
    }
    inner->stdin_pipe.reset();
    std::unique_ptr<ManagedChild> child = std::move(inner->child);
    // Without a child of its own there is no process here to wait for.
    if (!child) co_return;
    log()->info("stopping managed quarn-screen-server child");
    const auto deadline = async::Clock::now() + options_.stop_grace;
    for (;;) {
        // Seeing the exit also reaps the process, so destroying the handle on return does nothing
        // more. If the question itself fails, waiting is pointless and the kill follows at once.
        auto exited = child->try_wait();
        if (exited && *exited) co_return;
        if (!exited || async::Clock::now() >= deadline) break;
        co_await async::sleep_for(options_.stop_poll);
    }
    log()->debug("screen-server did not exit after Shutdown; force-killing");
    // The wait after SIGKILL blocks, so it runs on the blocking pool and not on a runtime thread.
    // The closure owns the child from here on.
    auto kill = [child = std::move(child)]() mutable { child->kill_and_wait(); };
    co_await async::spawn_blocking(std::move(kill));
}

Async<runtime::Status> ScreenServerSupervisor::push_paths(const config::RemoteDesktopConfig& settings) {
    // Uses live_client() and not ipc(): a change of settings does not start a screen server. One
    // connected later gets the settings from push_settings.
    auto client = live_client();
    if (!client) co_return quarn::unexpected(std::string("ctl connection is dead"));
    const sc::Cmd command{paths_command(settings)};
    auto answer = co_await client->request_with_timeout(command, options_.request_timeout);
    if (answer) answer = sc::expect_answer(command, std::move(*answer));
    if (!answer) co_return quarn::unexpected(std::move(answer.error()));
    co_return runtime::Status{};
}

Async<runtime::Status> ScreenServerSupervisor::push_stream_config(
    const config::RemoteDesktopConfig& settings) {
    // As in push_paths, without a live client this fails at once and starts nothing.
    auto client = live_client();
    if (!client) co_return quarn::unexpected(std::string("ctl connection is dead"));
    const sc::Cmd command{stream_config_command(settings)};
    auto answer = co_await client->request_with_timeout(command, options_.request_timeout);
    if (answer) answer = sc::expect_answer(command, std::move(*answer));
    if (!answer) co_return quarn::unexpected(std::move(answer.error()));
    co_return runtime::Status{};
}

}  // namespace quarn::server::screen
