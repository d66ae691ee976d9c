// The speech-companion supervisor against the stand-in companion (tests/voice/fake_companion.py, HTTPS
// with a fresh key per start) installed as ~/.ostrelterminal/bin/quarn-voice in a private home: attach
// and spawn decisions, the command line, reuse without requests, serialised bring-ups, a killed child
// brought back, the health deadline, the key pin, stop, and a child that prints a lot.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>
#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/async/runtime.hpp"
#include "common/async/task.hpp"
#include "common/scoped_env.hpp"
#include "common/test_deadline.hpp"
#include "common/test_process.hpp"
#include "server/addon/http_client.hpp"
#include "server/voice/supervisor.hpp"

namespace voice = quarn::server::voice;
namespace async = quarn::common::async;
namespace fs = std::filesystem;
namespace tray = quarn::server::trayicon;
using quarn::server::config::AsrConfig;
using quarn::testing::ScopedEnv;
using namespace std::chrono_literals;

namespace {

// Used in two ways: the fixture copies it to the place where the supervisor looks for its program,
// and start_companion runs it directly through the Python interpreter.
const fs::path kFakeCompanion = fs::path(QUARN_SOURCE_DIR) / "tests/voice/fake_companion.py";

// Binds a socket to port 0 on the loopback address, which makes the kernel pick an unused port,
// and reads that port back with getsockname. The socket is closed before returning so that a
// companion can bind the port, which is therefore not reserved for the caller.
std::uint16_t free_port(bool v6 = false) {
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    // Zeroed so that the port field is 0 in either address family; that is what asks the kernel to
    // choose.
    sockaddr_storage address{};
    socklen_t length = 0;
    if (v6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&address);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        length = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&address);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof *a;
    }
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), length);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    const std::uint16_t port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                        : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    ::close(fd);
    return port;
}

// Signal 0 delivers nothing and only checks that the pid exists. A zombie still exists, so this
// turns true only after the parent has reaped the child; a failure other than ESRCH does not count
// as gone.
bool process_gone(pid_t pid) {
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// Dead: gone, or a zombie waiting for its parent.
bool process_dead(pid_t pid) {
    // If the process has no entry any more the stream does not open, the text stays empty and the
    // search below finds nothing, which counts as dead.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The program name stands in parentheses and may itself contain spaces or parentheses, so the
    // last ')' is the one that ends it. The state letter follows after one space: in "123
    // (python3) Z 1" it is the Z at close + 2.
    const auto close = text.rfind(')');
    return close == std::string::npos || text.substr(close + 2, 1) == "Z";
}

// Polls every 10 ms until the condition holds or the shared test deadline has passed. The
// condition is checked before the clock, so one that already holds returns at once and one that
// came true during the last sleep still counts.
template <class F>
bool wait_for(F condition) {
    const auto deadline = std::chrono::steady_clock::now() + quarn::test::kDeadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Gives each test a private home with the fake companion installed, a log file in which the fake
// records its starts and requests, a runtime for the supervisor's coroutines and settings with a
// free port. Tests act through run() and then read the log through starts(), requests() or
// records() to see what really reached the companion.
class VoiceSupervisorTest : public ::testing::Test {
protected:
    VoiceSupervisorTest()
        : home_env("HOME", home.path().string()),
          log_env("FAKE_COMPANION_LOG", (home.path() / "companion.log").string()) {
        const fs::path bin = home.path() / ".ostrelterminal" / "bin";
        fs::create_directories(bin);
        fs::copy_file(kFakeCompanion, bin / "quarn-voice");
        // The supervisor executes this copy directly, so its owner needs the execute permission.
        fs::permissions(bin / "quarn-voice", fs::perms::owner_all);
        settings.port = free_port();
    }

    template <class T>
    T run(quarn::Async<T> task) {
        return runtime.block_on(std::move(task));
    }

    // The fake's records: one object per start ({"argv", "pid"}) or request ({"method", "path"}).
    std::vector<boost::json::object> records() {
        // The log is read anew on each call and holds everything since the fixture was built, over
        // all companions started. With no log file yet the list is empty; a line that is not a
        // complete JSON object makes the parser throw.
        std::vector<boost::json::object> out;
        std::ifstream in(home.path() / "companion.log");
        for (std::string line; std::getline(in, line);)
            out.push_back(boost::json::parse(line).as_object());
        return out;
    }
    // Counts the companions started by the test as well as those spawned by the supervisor, since
    // both write to the same log.
    std::vector<boost::json::object> starts() {
        std::vector<boost::json::object> out;
        for (auto& record : records())
            if (record.contains("argv")) out.push_back(record);
        return out;
    }
    // Reads the log twice and subtracts, so the number is meaningful only while no companion is
    // writing to it.
    std::size_t requests() { return records().size() - starts().size(); }

    // A companion started by the test itself (not supervised), answering once it is up.
    std::unique_ptr<quarn::test::ChildProcess> start_companion(std::vector<std::string> extra = {}) {
        // Listens on the address and port in settings, so a supervisor given the same settings
        // finds this companion already running there.
        std::vector<std::string> argv{"/usr/bin/python3", kFakeCompanion.string(),
                                      "--host",           settings.bind_address,
                                      "--port",           std::to_string(settings.port)};
        argv.insert(argv.end(), extra.begin(), extra.end());
        // The caller owns the process. Tests reset the pointer or let it go out of scope before
        // they start another companion on the same port.
        auto child = std::make_unique<quarn::test::ChildProcess>(argv);
        const std::string base = voice::management_base_url(settings.bind_address, settings.port);
        const auto deadline = std::chrono::steady_clock::now() + quarn::test::kDeadline;
        while (!voice::probe_health(base, std::nullopt, 2s)) {
            // Throwing ends the test here, so no caller goes on with a companion that does not
            // answer.
            if (std::chrono::steady_clock::now() > deadline)
                throw std::runtime_error("the companion did not start");
            std::this_thread::sleep_for(50ms);
        }
        return child;
    }

    // Members are built in this order and destroyed in reverse: the directory must exist before
    // the two environment values are made from its path, and it outlives the runtime.
    quarn::test::TempDir home;
    ScopedEnv home_env;
    ScopedEnv log_env;
    async::Runtime runtime{async::Runtime::Options{2, {}}};
    AsrConfig settings;
};

}  // namespace

TEST(VoiceSupervisorRules, BaseUrlsCommandLineAndModelStates) {
    // A wildcard bind address, even the IPv6 one, is reached through 127.0.0.1. Other IPv6
    // addresses get brackets exactly once, whether or not they came with them, and surrounding
    // spaces are dropped.
    const std::pair<const char*, const char*> bases[] = {
        {"0.0.0.0", "https://127.0.0.1:9000"},   {"::", "https://127.0.0.1:9000"},
        {"[::]", "https://127.0.0.1:9000"},      {"::1", "https://[::1]:9000"},
        {"[::1]", "https://[::1]:9000"},         {" 127.0.0.1 ", "https://127.0.0.1:9000"},
        {"localhost", "https://localhost:9000"},
    };
    for (const auto& [host, base] : bases)
        EXPECT_EQ(voice::management_base_url(host, 9000), base) << host;

    AsrConfig config;
    config.bind_address = "127.0.0.1";
    config.port = 8400;
    // An empty device and a model path of spaces both count as not set, so neither flag appears on
    // the command line.
    config.device = "";
    config.model_path = "  ";
    EXPECT_EQ(voice::companion_arguments(config, std::nullopt),
              (std::vector<std::string>{"--host", "127.0.0.1", "--port", "8400"}));
    // The two model settings are joined into one path, "/models" and "tiny.en" giving
    // "/models/tiny.en" for the single --model flag.
    config.model_path = "/models";
    config.model_relative_path = "tiny.en";
    config.device = "cuda";
    EXPECT_EQ(voice::companion_arguments(config, std::string("t0k")),
              (std::vector<std::string>{"--host", "127.0.0.1", "--port", "8400", "--model", "/models/tiny.en",
                                        "--device", "cuda", "--access-token", "t0k"}));

    struct Reply {
        long status;
        const char* body;
        quarn::server::runtime::VoiceServiceState state;
    };
    // The state is read from the body only when the status is 200: a 503 that says "loaded" is
    // still idle. Unknown status words, a missing status and unparsable text are idle too. Within
    // a known status, a field that is missing or of the wrong type falls back to a default, so a
    // model_id of 7 gives an empty id and an error without a message reads "Unknown error".
    const Reply replies[] = {
        {200, R"({"status":"loading"})", tray::VoiceLoading{}},
        {200, R"({"status":"loaded","model_id":"m","device":"cpu"})", tray::VoiceLoaded{"m", "cpu"}},
        {200, R"({"status":"loaded","model_id":7})", tray::VoiceLoaded{"", ""}},
        {200, R"({"status":"error"})", tray::VoiceFailed{"Unknown error"}},
        {200, R"({"status":"error","message":"no GPU"})", tray::VoiceFailed{"no GPU"}},
        {200, R"({"status":"ready"})", tray::VoiceIdle{}},
        {200, R"({"status":"not_loaded"})", tray::VoiceIdle{}},
        {200, R"({})", tray::VoiceIdle{}},
        {200, "not json", tray::VoiceIdle{}},
        {503, R"({"status":"loaded"})", tray::VoiceIdle{}},
    };
    for (const auto& reply : replies)
        EXPECT_EQ(voice::model_state_from_reply(reply.status, reply.body), reply.state) << reply.body;
}

TEST_F(VoiceSupervisorTest, SpawnsOnceReusesWithoutRequestsAndPinsTheKey) {
    voice::AsrSupervisor supervisor;
    settings.port = free_port();
    // Nothing has been brought up yet, so the URL uses the fallback port 8398; the supervisor has
    // not been given these settings.
    EXPECT_EQ(run(supervisor.url_for("/v1/model/load")), "https://127.0.0.1:8398/v1/model/load");
    // Set before the bring-up, because the token goes to the child on its command line and comes
    // back from bearer_token().
    settings.access_token = "s3cret";
    auto started = run(supervisor.ensure_running(settings));
    ASSERT_TRUE(started) << started.error();
    const std::string base = "https://127.0.0.1:" + std::to_string(settings.port);
    EXPECT_EQ(run(supervisor.endpoint()), base);
    EXPECT_EQ(run(supervisor.bearer_token()), "s3cret");
    EXPECT_EQ(run(supervisor.url_for("/v1/x")), base + "/v1/x");
    EXPECT_TRUE(run(supervisor.pinned_key()));
    EXPECT_EQ(supervisor.supervised_config(), settings);
    auto spawned = starts();
    ASSERT_EQ(spawned.size(), 1u);
    // Comparing the whole argument list also shows that the untouched model and device settings
    // add no flags.
    EXPECT_EQ(boost::json::serialize(spawned[0].at("argv")), R"(["--host","127.0.0.1","--port",")" +
                                                                 std::to_string(settings.port) +
                                                                 R"(","--access-token","s3cret"])");

    // Taken after the bring-up, whose own requests are in the log already. The second
    // ensure_running must add none, and model_status is called only after the comparison because
    // it does ask the companion.
    const std::size_t before = requests();
    ASSERT_TRUE(run(supervisor.ensure_running(settings)));
    EXPECT_EQ(requests(), before);
    EXPECT_EQ(run(supervisor.model_status()),
              (quarn::server::runtime::VoiceServiceState{tray::VoiceLoaded{"tiny", "cpu"}}));

    // The addon client reaches it through the pin (no public root signs its certificate).
    quarn::server::addon::AddonHttpRequest request{
        "GET", base + "/v1/config", {{"Authorization", "Bearer s3cret"}}};
    auto answered = quarn::server::addon::send_addon_request(request);
    ASSERT_TRUE(answered) << answered.error().text;
    EXPECT_EQ(answered->status, 200);

    run(supervisor.stop());
    EXPECT_FALSE(run(supervisor.endpoint()));
    EXPECT_FALSE(supervisor.supervised_config());
    // The very request that was answered with 200 above, sent again after stop().
    EXPECT_FALSE(quarn::server::addon::send_addon_request(request));  // the pin is forgotten
}

TEST_F(VoiceSupervisorTest, ConcurrentBringUpsStartOneChildAndAKilledChildComesBack) {
    voice::AsrSupervisor supervisor;
    // The closure holds the captured references while the coroutine runs, so it is a named local
    // that outlives the run() call and not a temporary.
    auto both =
        [&]() -> quarn::Async<std::pair<quarn::server::runtime::Status, quarn::server::runtime::Status>> {
        const auto executor = co_await boost::asio::this_coro::executor;
        // Both tasks are spawned before either is joined; awaiting the first one directly would
        // run the bring-ups one after the other and prove nothing about overlap.
        auto first = async::spawn(executor, supervisor.ensure_running(settings));
        auto second = async::spawn(executor, supervisor.ensure_running(settings));
        auto a = co_await first.join();
        auto b = co_await second.join();
        co_return std::pair{std::move(*a), std::move(*b)};
    };
    auto [a, b] = run(both());
    ASSERT_TRUE(a) << a.error();
    ASSERT_TRUE(b) << b.error();
    // Two successful results but a single start in the log: the second caller was served by the
    // child of the first.
    ASSERT_EQ(starts().size(), 1u);

    const auto pid = supervisor.managed_pid();
    ASSERT_TRUE(pid);
    ::kill(*pid, SIGKILL);
    // Checks for dead and not for gone, since the killed child stays a zombie until the supervisor
    // reaps it. Without the wait, the next ensure_running could still find the old process alive.
    ASSERT_TRUE(wait_for([&] { return process_dead(*pid); }));
    auto again = run(supervisor.ensure_running(settings));
    ASSERT_TRUE(again) << again.error();
    // The log goes on across restarts, so the total is the first start plus one replacement.
    EXPECT_EQ(starts().size(), 2u);
    EXPECT_NE(supervisor.managed_pid(), pid);
    EXPECT_EQ(run(supervisor.model_status()).index(), 2u);  // loaded
    run(supervisor.stop());
}

// Each block starts its own companion on the same port and ends it with the scope, which frees the
// port for the next block. One supervisor goes through all three refusals.
TEST_F(VoiceSupervisorTest, WrongTokenModeOrConfigReplyRefusesWithoutSpawning) {
    voice::AsrSupervisor supervisor;
    {
        // The companion demands a token while settings has none, so its check of the configuration
        // gets HTTP 401.
        auto running = start_companion({"--access-token", "theirs"});
        auto refused = run(supervisor.ensure_running(settings));
        ASSERT_FALSE(refused);
        EXPECT_EQ(
            refused.error(),
            "quarn-asr-server is already running at https://127.0.0.1:" + std::to_string(settings.port) +
                ", but its access-token configuration does not match this server: HTTP 401");
    }
    {
        // Set before the companion starts, because a child process takes its environment from the
        // parent at that moment. The reply claims a token although the companion was started
        // without one.
        ScopedEnv config_reply("FAKE_COMPANION_CONFIG", R"({"server": {"hasAccessToken": true}})");
        auto running = start_companion();
        auto refused = run(supervisor.ensure_running(settings));
        ASSERT_FALSE(refused);
        EXPECT_TRUE(
            refused.error().ends_with("Voice API authentication mode differs (server requires token: true, "
                                      "supervisor has token: false)"))
            << refused.error();
    }
    {
        // A reply without the field is refused; it is not read as "no token needed", although that
        // would match these settings.
        ScopedEnv config_reply("FAKE_COMPANION_CONFIG", R"({"server": {}})");
        auto running = start_companion();
        auto refused = run(supervisor.ensure_running(settings));
        ASSERT_FALSE(refused);
        EXPECT_TRUE(refused.error().ends_with("Voice API config response lacks server.hasAccessToken"))
            << refused.error();
    }
    EXPECT_EQ(starts().size(), 3u);  // the three the test started
    // A refusal leaves nothing behind: no child and no endpoint to send requests to.
    EXPECT_FALSE(supervisor.managed_pid());
    EXPECT_FALSE(run(supervisor.endpoint()));
}

TEST_F(VoiceSupervisorTest, AttachesAndDropsACompanionWhoseKeyChanged) {
    voice::AsrSupervisor supervisor;
    auto first = start_companion();
    ASSERT_TRUE(run(supervisor.ensure_running(settings)));
    // Attached, not spawned: the supervisor uses the running companion but has no child process of
    // its own.
    EXPECT_FALSE(supervisor.managed_pid());
    EXPECT_EQ(run(supervisor.model_status()).index(), 2u);
    // Ends the first companion so that the next one can bind the same port.
    first.reset();
    // Another process on the same address, with another key.
    auto impostor = start_companion();
    // The second companion is healthy and would report index 2, the loaded state, but its key is
    // not the pinned one. This call is also what makes the supervisor notice, so it has to come
    // before the endpoint check.
    EXPECT_EQ(run(supervisor.model_status()).index(), 0u);
    EXPECT_FALSE(run(supervisor.endpoint()));
    const std::string base = "https://127.0.0.1:" + std::to_string(settings.port);
    EXPECT_FALSE(quarn::server::addon::send_addon_request({"GET", base + "/v1/config"}));
}

TEST_F(VoiceSupervisorTest, StopOnIpv6LoopbackAsksForShutdownAndKillsTheChild) {
    voice::AsrSupervisor supervisor;
    settings.bind_address = "::1";
    settings.port = free_port(true);
    auto started = run(supervisor.ensure_running(settings));
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(run(supervisor.endpoint()), "https://[::1]:" + std::to_string(settings.port));
    // Kept before stop(), after which managed_pid() is empty and the process could no longer be
    // checked.
    const auto pid = supervisor.managed_pid();
    ASSERT_TRUE(pid);
    run(supervisor.stop());
    bool asked = false;
    for (auto& record : records())
        asked = asked || (record.contains("path") && record.at("path") == "/v1/shutdown");
    EXPECT_TRUE(asked);
    EXPECT_FALSE(supervisor.managed_pid());
    // Checked without waiting and with the stricter test: when stop() returns, the child must have
    // ended and been reaped, as a zombie would still count as present.
    EXPECT_TRUE(process_gone(*pid));
}

TEST_F(VoiceSupervisorTest, ACompanionThatNeverAnswersIsKilledAtTheDeadline) {
    ScopedEnv unhealthy("FAKE_COMPANION_UNHEALTHY", "1");
    // Long enough for the fake companion's interpreter to start and log its start on a loaded machine.
    voice::AsrSupervisor supervisor(voice::AsrSupervisor::Options{.health_timeout = 15s});
    auto failed = run(supervisor.ensure_running(settings));
    ASSERT_FALSE(failed);
    const std::string address = "127.0.0.1:" + std::to_string(settings.port);
    // The error names the address twice, plain and as a URL, and the configured 15 s limit appears
    // in it as "15s".
    EXPECT_EQ(failed.error(), "Failed to start quarn-asr-server at " + address +
                                  ": asr-server never became healthy at https://" + address +
                                  ": health probe timed out after 15s");
    auto spawned = starts();
    // One start means that the supervisor did not try a second child after the first failed to
    // become healthy.
    ASSERT_EQ(spawned.size(), 1u);
    // The pid comes from the fake's own record, as the supervisor has given the child up by now.
    EXPECT_TRUE(process_gone(static_cast<pid_t>(spawned[0].at("pid").as_int64())));
    EXPECT_FALSE(run(supervisor.endpoint()));
}

TEST_F(VoiceSupervisorTest, ATalkativeCompanionKeepsAnswering) {
    // Makes the fake print with a setting of 1 << 20 = 1048576. A child whose output goes to a
    // pipe that nobody reads blocks once the pipe is full, and would then stop answering the
    // status calls below.
    ScopedEnv chatter("FAKE_COMPANION_CHATTER", std::to_string(1 << 20));
    voice::AsrSupervisor supervisor;
    auto started = run(supervisor.ensure_running(settings));
    ASSERT_TRUE(started) << started.error();
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(run(supervisor.model_status()).index(), 2u);
    run(supervisor.stop());
}

TEST_F(VoiceSupervisorTest, MissingProgramIsLookedForAgainAtTheNextRequest) {
    const fs::path program = home.path() / ".ostrelterminal" / "bin" / "quarn-voice";
    // Takes away the copy that the fixture installed. The same supervisor object is used to the
    // end, so a failed lookup must not be remembered.
    fs::remove(program);
    voice::AsrSupervisor supervisor;
    auto failed = run(supervisor.ensure_running(settings));
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("Failed to start quarn-asr-server at 127.0.0.1:" +
                                           std::to_string(settings.port) + ": quarn-voice binary not found."))
        << failed.error();
    // A folder of that name is no program.
    fs::create_directory(program);
    EXPECT_FALSE(run(supervisor.ensure_running(settings)));
    // The directory has to go first, because copy_file cannot put a file in its place.
    fs::remove(program);
    // Placed while the server runs, it is found by the next request.
    fs::copy_file(kFakeCompanion, program);
    fs::permissions(program, fs::perms::owner_all);
    auto started = run(supervisor.ensure_running(settings));
    ASSERT_TRUE(started) << started.error();
    // The two failed attempts left no start in the log; only the last request ran the program.
    EXPECT_EQ(starts().size(), 1u);
    run(supervisor.stop());
}
