// The MCP tool executor against a daemon stand-in registered in the bridge hub (a thread that reads the
// daemon's frames and answers them), the spill step of oversized results, the hub's own bookkeeping, and
// the built-in easyeda addon through the executor.

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "addon_test_support.hpp"
#include "server/addon/host.hpp"
#include "server/addon/mcp_executor.hpp"
#include "server/config/types.hpp"
#include "server/mcp/bridge_hub.hpp"

namespace addon = quarn::server::addon;
namespace config = quarn::server::config;
namespace mcp = quarn::server::mcp;
namespace fs = std::filesystem;
using quarn::test::TempHome;
using quarn::test::write_file;
using Clock = std::chrono::steady_clock;

namespace {

// call_tool("bridge", payload) sends the payload through the bridge; any other tool evaluates the "js"
// member of its arguments and returns that value.
constexpr const char* kTestAddonSource = R"(
function list_tools() { return '[{"name":"t","description":"d","inputSchema":{"type":"object"}}]'; }
function call_tool(name, argsJson) {
  if (name === "bridge") return addon.bridge_request(argsJson);
  return eval(JSON.parse(argsJson).js);
}
function get_instructions() { return "use t"; }
)";

std::shared_ptr<addon::AddonHost> test_host(const TempHome& home) {
    write_file(home.addons() / "mcpt.json",
               R"({"id": "mcpt", "name": "T", "description": "d", "author": "a", "email": "e", "date": "d",
"type": "mcp", "config_fields": [{"key": "timeout", "label": "T", "default": "30"}]})");
    write_file(home.addons() / "mcpt.js", kTestAddonSource);
    return addon::AddonHost::with_dir(home.addons());
}

config::TerminalServerConfig settings_with_timeout(const std::string& addon_id,
                                                   std::optional<std::string> timeout) {
    config::TerminalServerConfig settings;
    if (timeout) settings.addons.entries[addon_id].user_config["timeout"] = *timeout;
    return settings;
}

std::string js_call(const std::string& js) {
    return boost::json::serialize(boost::json::object{{"js", js}});
}

// A daemon for `addon_id`: every frame is recorded and handed to `answer`, whose text (if any) goes back
// as the reply. Unregisters when it goes.
class FakeDaemon {
public:
    using Answer = std::function<std::optional<std::string>(const boost::json::object&)>;
    FakeDaemon(const std::string& addon_id, Answer answer, bool reads = true)
        : connection_(mcp::global_hub().register_daemon(addon_id)), answer_(std::move(answer)) {
        if (reads) reader_ = std::thread([this] { loop(); });
    }
    ~FakeDaemon() {
        stop_ = true;
        if (reader_.joinable()) reader_.join();
        mcp::global_hub().unregister(connection_);
    }
    std::vector<boost::json::object> frames() {
        std::lock_guard lock(mutex_);
        return frames_;
    }
    mcp::BridgeConnection& connection() { return *connection_; }

private:
    void loop() {
        while (!stop_) {
            auto frame = connection_->next_frame(std::chrono::milliseconds(20));
            if (!frame) continue;
            auto object = boost::json::parse(*frame).as_object();
            {
                std::lock_guard lock(mutex_);
                frames_.push_back(object);
            }
            if (auto reply = answer_(object)) mcp::global_hub().deliver_reply(*connection_, *reply);
        }
    }

    std::shared_ptr<mcp::BridgeConnection> connection_;
    Answer answer_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<boost::json::object> frames_;
    std::thread reader_;
};

// A reply to `frame` with the given members.
std::string reply_to(const boost::json::object& frame, const std::string& members) {
    std::string id = boost::json::serialize(frame.at("id"));
    return R"({"type":"response","id":)" + id + (members.empty() ? "" : "," + members) + "}";
}

boost::json::object parse_object(const std::string& text) {
    return boost::json::parse(text).as_object();
}

// The spill record inside the first content item of a result.
boost::json::object spill_record_of(const std::string& result, std::size_t item = 0) {
    auto object = parse_object(result);
    const auto& text = object.at("content").as_array().at(item).as_object().at("text").as_string();
    return parse_object(std::string(text));
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

long resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * ::sysconf(_SC_PAGESIZE);
}

class McpExecutor : public ::testing::Test {
protected:
    TempHome home;
    std::shared_ptr<addon::AddonHost> host = test_host(home);
    config::TerminalServerConfig settings = settings_with_timeout("mcpt", std::nullopt);

    quarn::expected<std::string, std::string> call(const std::string& tool, const std::string& args) {
        return addon::run_call_tool(*host, settings, "mcpt", tool, args);
    }
};

}  // namespace

TEST_F(McpExecutor, ResultsAndBridgeAnswers) {
    // The daemon answers each frame with what its "want" member asks for.
    FakeDaemon daemon("mcpt", [](const boost::json::object& frame) -> std::optional<std::string> {
        return reply_to(frame, std::string(frame.at("want").as_string()));
    });
    const std::string big_text =
        "JSON.stringify({content: [{type: 'text', text: 'x'.repeat(%N%)}], isError: false})";
    auto sized = [&](std::size_t n) {
        std::string js = big_text;
        js.replace(js.find("%N%"), 3, std::to_string(n));
        return js_call(js);
    };
    struct Case {
        std::string name;
        std::string tool;
        std::string args;
        std::function<void(const std::string&)> check;
    };
    const Case cases[] = {
        {"exactly the cap stays inline (re-serialised, keys sorted)", "t", sized(262144),
         [](const std::string& out) {
             EXPECT_TRUE(out.starts_with(R"({"content":[{"text":"xxx)")) << out.substr(0, 40);
             EXPECT_TRUE(out.ends_with(R"("type":"text"}],"isError":false})"));
             EXPECT_EQ(out.size(), 262144 + 55u);
         }},
        {"one byte over the cap spills", "t", sized(262145),
         [&](const std::string& out) {
             const auto record = spill_record_of(out);
             EXPECT_EQ(record.at("sizeBytes").as_int64(), 262145);
             EXPECT_EQ(record.at("preview").as_string(), std::string(2048, 'x'));
             EXPECT_TRUE(
                 record.at("note").as_string().starts_with("Result exceeded the executor size cap and was"));
             const fs::path saved(std::string(record.at("savedTo").as_string()));
             EXPECT_EQ(saved.parent_path(), home.path() / ".ostrelterminal/tmp/quarn-mcp-spill");
             EXPECT_EQ(read_file(saved), std::string(262145, 'x'));
             struct stat info {};
             ASSERT_EQ(::stat(saved.c_str(), &info), 0);
             EXPECT_EQ(info.st_mode & 0777, 0600u);
             ASSERT_EQ(::stat(saved.parent_path().c_str(), &info), 0);
             EXPECT_EQ(info.st_mode & 0777, 0700u);
             EXPECT_TRUE(parse_object(out).at("content").as_array()[0].as_object().at("type") == "text");
         }},
        {"two oversized items go to two files", "t",
         js_call("JSON.stringify({content: [{type: 'text', text: 'a'.repeat(300000)}, {type: 'image', data: "
                 "'b'.repeat(300000)}, {type: 'text', text: 'c'.repeat(300001)}]})"),
         [](const std::string& out) {
             const auto first = spill_record_of(out, 0);
             const auto second = spill_record_of(out, 2);
             EXPECT_NE(first.at("savedTo"), second.at("savedTo"));
             EXPECT_EQ(read_file(std::string(first.at("savedTo").as_string())), std::string(300000, 'a'));
             EXPECT_EQ(read_file(std::string(second.at("savedTo").as_string())), std::string(300001, 'c'));
             // An image item of any size is left alone.
             EXPECT_EQ(
                 parse_object(out).at("content").as_array()[1].as_object().at("data").as_string().size(),
                 300000u);
         }},
        {"a slash and a blank in the tool name become underscores", "a/b c", sized(262145),
         [](const std::string& out) {
             const fs::path saved(std::string(spill_record_of(out).at("savedTo").as_string()));
             EXPECT_TRUE(saved.filename().string().starts_with("a_b_c-")) << saved;
         }},
        {"a character across byte 2048 ends the preview before it", "t",
         js_call("JSON.stringify({content: [{type: 'text', text: 'a'.repeat(2047) + '\\u00e9' + "
                 "'z'.repeat(300000)}]})"),
         [](const std::string& out) {
             EXPECT_EQ(spill_record_of(out).at("preview").as_string(), std::string(2047, 'a'));
         }},
        {"a result that is not JSON is returned unchanged", "t", js_call("'plain {text'"),
         [](const std::string& out) { EXPECT_EQ(out, "plain {text"); }},
        {"content that is no array leaves the text byte for byte", "t",
         js_call("'{\"b\": 1, \"content\": \"x\"}'"),
         [](const std::string& out) { EXPECT_EQ(out, R"({"b": 1, "content": "x"})"); }},
        {"the script's own id and type give way to the request's", "bridge",
         R"({"action": "probe", "id": "mine", "type": "mine", "want": "\"ok\":true,\"result\":{\"n\":1}"})",
         [&](const std::string& out) {
             EXPECT_EQ(out, R"({"ok":true,"result":{"n":1}})");
             const auto frame = daemon.frames().back();
             EXPECT_EQ(frame.at("type"), "request");
             EXPECT_TRUE(frame.at("id").as_string().starts_with("req-"));
             EXPECT_EQ(frame.at("action"), "probe");
         }},
        {"ok without a result gives null", "bridge", R"({"want": "\"ok\":true"})",
         [](const std::string& out) { EXPECT_EQ(out, R"({"ok":true,"result":null})"); }},
        {"ok false without an error", "bridge", R"({"want": "\"ok\":false"})",
         [](const std::string& out) { EXPECT_EQ(out, R"({"error":"daemon request failed","ok":false})"); }},
        {"an error object's message", "bridge",
         R"({"want": "\"ok\":false,\"error\":{\"message\":\"busy\"}"})",
         [](const std::string& out) { EXPECT_EQ(out, R"({"error":"busy","ok":false})"); }},
        {"ok as the string true is no success", "bridge", R"({"want": "\"ok\":\"true\",\"error\":42"})",
         [](const std::string& out) { EXPECT_EQ(out, R"({"error":"daemon request failed","ok":false})"); }},
        {"a payload that is no object", "bridge", "[1]",
         [](const std::string& out) {
             EXPECT_EQ(out, R"({"error":"bridge payload must be a JSON object","ok":false})");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto out = call(c.tool, c.args);
        ASSERT_TRUE(out) << out.error();
        c.check(*out);
    }
}

TEST_F(McpExecutor, EntryPointsAndTheirErrors) {
    auto listed = addon::run_list_tools(*host, settings, "mcpt");
    ASSERT_TRUE(listed);
    EXPECT_EQ(*listed, R"([{"name":"t","description":"d","inputSchema":{"type":"object"}}])");
    EXPECT_EQ(*addon::read_instructions(*host, settings, "mcpt"), "use t");
    EXPECT_EQ(addon::run_list_tools(*host, settings, "nope").error(), "addon not found: nope");
    auto thrown = call("t", js_call("(function () { throw new Error('boom'); })()"));
    EXPECT_TRUE(thrown.error().starts_with("JS execution error: Error: boom")) << thrown.error();
    auto number = call("t", js_call("42"));
    EXPECT_TRUE(number.error().starts_with("JS execution error: ")) << number.error();

    write_file(
        home.addons() / "noinstr.json",
        R"({"id": "noinstr", "name": "T", "description": "d", "author": "a", "email": "e", "date": "d", "type": "mcp"})");
    write_file(home.addons() / "noinstr.js", "function list_tools() { return '[]'; } syntax error here");
    host->reload();
    EXPECT_TRUE(
        addon::run_list_tools(*host, settings, "noinstr").error().starts_with("JS evaluation error: "));
    write_file(home.addons() / "noinstr.js", "function list_tools() { return '[]'; }");
    host->reload();
    EXPECT_EQ(*addon::read_instructions(*host, settings, "noinstr"), "");
}

TEST_F(McpExecutor, TimeoutSettings) {
    struct Case {
        std::optional<std::string> setting;
        std::uint64_t seconds;
        bool bounded;
    };
    const Case cases[] = {{std::nullopt, 30, true},
                          {"5", 5, true},
                          {" 7 ", 7, true},
                          {"0", 120, true},
                          {"abc", 120, true},
                          {"-3", 120, true},
                          {"100000001", 100000001, false}};
    for (const auto& c : cases) {
        addon::ConfigMap config;
        if (c.setting) config["timeout"] = *c.setting;
        const auto timeout = addon::mcp_timeout(*host, "mcpt", config);
        EXPECT_EQ(timeout.seconds, c.seconds) << c.setting.value_or("(none)");
        EXPECT_EQ(timeout.wait.has_value(), c.bounded);
    }
    EXPECT_EQ(addon::mcp_timeout(*host, "easyeda", {}).seconds, 120u);
}

TEST_F(McpExecutor, NoDaemonAndASilentDaemon) {
    EXPECT_EQ(*call("bridge", R"({"action":"ping"})"),
              R"({"error":"no daemon connected for addon 'mcpt'","ok":false})");

    settings = settings_with_timeout("mcpt", "5");
    FakeDaemon silent("mcpt", [](const boost::json::object&) { return std::nullopt; });
    const auto started = Clock::now();
    auto out = call("bridge", R"({"action":"ping"})");
    EXPECT_GE(Clock::now() - started, std::chrono::seconds(5));
    EXPECT_EQ(*out, R"({"error":"daemon request timed out after 5s for addon 'mcpt'","ok":false})");
    EXPECT_EQ(silent.connection().pending_requests(), 0u);
}

TEST_F(McpExecutor, ADaemonThatStopsReadingCostsAtMostItsQueue) {
    // glibc raises its mmap threshold once a mapped block is freed (an earlier test's results of
    // 300 KB in this process): blocks of these calls' size then come from the 64 threads' arenas,
    // which keep more of them than the calls do (35 MB against the bound's 32 MB after
    // ResultsAndBridgeAnswers). Pinned at its starting value, as in a fresh process, the bound
    // measures the calls.
    ASSERT_EQ(::mallopt(M_MMAP_THRESHOLD, 128 * 1024), 1);
    settings = settings_with_timeout("mcpt", "1");
    FakeDaemon stalled("mcpt", nullptr, /*reads=*/false);
    // Frames of 100 KiB: the byte bound fills before the frame count does.
    const std::string payload = R"({"action":"fill","pad":")" + std::string(100 * 1024, 'p') + "\"}";
    auto bridge = addon::make_bridge_request("mcpt", addon::mcp_timeout(*host, "mcpt", {{"timeout", "1"}}));
    std::atomic<int> closed{0};
    auto run_calls = [&](int calls, int threads) {
        std::atomic<int> next{0};
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t)
            workers.emplace_back([&] {
                addon::ScriptArg arg;
                arg.kind = addon::ScriptArg::Kind::String;
                arg.text = payload;
                while (next.fetch_add(1) < calls) {
                    auto answer = std::get<std::string>(bridge.call({arg}));
                    if (answer.find("daemon connection closed for addon 'mcpt'") != std::string::npos)
                        ++closed;
                }
            });
        for (auto& worker : workers)
            worker.join();
    };
    // Both rounds run on as many threads, so the baseline holds their stacks and arenas and the bound
    // is on what the later calls add.
    constexpr int kThreads = 64;
    run_calls(100, kThreads);
    ::malloc_trim(0);
    const long after_first = resident_bytes();
    run_calls(9900, kThreads);
    ::malloc_trim(0);
    const long after_all = resident_bytes();
    EXPECT_LE(stalled.connection().queued_frames(), mcp::kBridgeQueueFrames);
    EXPECT_GT(closed.load(), 9000);
    EXPECT_LT(after_all - after_first, 32L << 20) << "first 100: " << after_first << ", all: " << after_all;
    // The requests still in the queue are the daemon's to answer; none is left waiting.
    EXPECT_EQ(stalled.connection().pending_requests(), 0u);
}

TEST_F(McpExecutor, SpillFailuresAndPlantedLinks) {
    // A folder that cannot be made (a file holds its name) keeps the preview and says why.
    const fs::path blocked = home.path() / "blocked";
    write_file(blocked, "not a folder");
    const std::string big = R"({"content":[{"type":"text","text":")" + std::string(262145, 'q') + "\"}]}";
    const auto failed = spill_record_of(addon::spill_oversized_items(big, "t", blocked));
    EXPECT_FALSE(failed.contains("savedTo"));
    EXPECT_EQ(failed.at("sizeBytes").as_int64(), 262145);
    EXPECT_EQ(failed.at("preview").as_string().size(), 2048u);
    EXPECT_TRUE(
        failed.at("note").as_string().starts_with("Result exceeded the executor size cap and spilling to a "
                                                  "file failed (" +
                                                  blocked.string()))
        << failed.at("note");
    EXPECT_TRUE(failed.at("note").as_string().ends_with("); it was truncated to the preview."));

    // Links planted at every name of the next seconds are never followed.
    const fs::path dir = home.path() / "spill";
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::owner_all);
    const fs::path victim = home.path() / "victim";
    write_file(victim, "untouched");
    const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    for (std::int64_t ms = now_ms; ms < now_ms + 3000; ++ms)
        fs::create_symlink(victim, dir / (addon::spill_file_stem("sym", ms) + ".txt"));
    const auto record = spill_record_of(addon::spill_oversized_items(big, "sym", dir));
    const fs::path saved(std::string(record.at("savedTo").as_string()));
    EXPECT_TRUE(saved.filename().string().ends_with("-1.txt")) << saved;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(saved)));
    EXPECT_EQ(read_file(saved).size(), 262145u);
    EXPECT_EQ(read_file(victim), "untouched");

    // A folder that is a link is not used either.
    const fs::path linked = home.path() / "linked";
    fs::create_symlink(dir, linked);
    EXPECT_FALSE(spill_record_of(addon::spill_oversized_items(big, "t", linked)).contains("savedTo"));
}

TEST(McpSpill, NumbersPastADoubleComeOutAsNullSoTheResultParsesAgain) {
    // The parser reads 1E400 as infinity and 0E99999 as NaN, which JSON has no text for.
    const std::string out = addon::spill_oversized_items(
        R"({"content":[{"type":"text","text":"t","size":1E400}],"n":-1E400,"z":0E99999})", "t");
    EXPECT_EQ(out, R"({"content":[{"size":null,"text":"t","type":"text"}],"n":null,"z":null})");
    boost::system::error_code ec;
    (void)boost::json::parse(out, ec);
    EXPECT_FALSE(ec) << out;
}

TEST_F(McpExecutor, TheSpillFolderKeepsWithinItsCapOldestFirst) {
    // Results that keep coming leave at most the cap on disk: the oldest files go, the newest stays.
    const fs::path dir = home.path() / "capped";
    const std::size_t item = 300 * 1024;
    const std::size_t cap = 4 * item + item / 2;
    std::vector<fs::path> saved;
    for (int i = 0; i < 12; ++i) {
        const std::string big = R"({"content":[{"type":"text","text":")" +
                                std::string(item, static_cast<char>('a' + i)) + "\"}]}";
        const auto record = spill_record_of(addon::spill_oversized_items(big, "t", dir, cap));
        ASSERT_TRUE(record.contains("savedTo")) << record;
        saved.emplace_back(std::string(record.at("savedTo").as_string()));
        std::size_t total = 0;
        for (const auto& entry : fs::directory_iterator(dir))
            total += fs::file_size(entry.path());
        EXPECT_LE(total, cap) << "after " << i + 1 << " results";
        EXPECT_EQ(read_file(saved.back()), std::string(item, static_cast<char>('a' + i)));
    }
    // The four newest remain; every older one is gone.
    for (std::size_t i = 0; i < saved.size(); ++i)
        EXPECT_EQ(fs::exists(saved[i]), i + 4 >= saved.size()) << saved[i];
    // One result larger than the whole cap is still kept: the record names it.
    const std::string huge = R"({"content":[{"type":"text","text":")" + std::string(cap + 1, 'z') + "\"}]}";
    const auto record = spill_record_of(addon::spill_oversized_items(huge, "t", dir, cap));
    EXPECT_EQ(fs::file_size(std::string(record.at("savedTo").as_string())), cap + 1);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST(BridgeHub, RepliesAreMatchedPerConnectionAndDisconnectsFailWhatIsOwed) {
    auto& hub = mcp::global_hub();
    auto daemon = hub.register_daemon("hub-a");
    ASSERT_TRUE(daemon);
    // A second daemon for a connected addon is refused: it cannot take the addon's requests over.
    EXPECT_EQ(hub.register_daemon("hub-a"), nullptr);
    auto other = hub.register_daemon("hub-b");
    ASSERT_TRUE(other);
    // Three requests to hub-a's daemon; another daemon cannot answer them.
    std::vector<std::thread> waiting;
    std::vector<std::string> answers(3);
    for (int i = 0; i < 3; ++i)
        waiting.emplace_back([&, i] {
            answers[i] = mcp::bridge_answer_text(
                hub.request("hub-a", R"({"action":"x"})", std::chrono::seconds(60), 60));
        });
    std::vector<std::string> ids;
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (ids.size() < 3 && Clock::now() < deadline)
        if (auto frame = daemon->next_frame(std::chrono::milliseconds(50)))
            ids.emplace_back(boost::json::parse(*frame).at("id").as_string());
    ASSERT_EQ(ids.size(), 3u);
    EXPECT_EQ(hub.deliver_reply(*other, R"({"type":"response","id":")" + ids[0] + R"(","ok":true})"),
              mcp::AddonBridgeHub::Reply::Unmatched);
    EXPECT_EQ(hub.deliver_reply(*daemon, R"({"type":"event"})"), mcp::AddonBridgeHub::Reply::NotAResponse);
    EXPECT_EQ(hub.deliver_reply(*daemon, "{not json"), mcp::AddonBridgeHub::Reply::InvalidJson);
    EXPECT_EQ(hub.deliver_reply(*daemon, std::string(mcp::kMaxBridgeReplyBytes + 1, ' ')),
              mcp::AddonBridgeHub::Reply::TooLarge);
    EXPECT_EQ(
        hub.deliver_reply(*daemon, R"({"type":"response","id":")" + ids[0] + R"(","ok":true,"result":5})"),
        mcp::AddonBridgeHub::Reply::Delivered);
    // The other daemon's end leaves hub-a's registration and its requests alone.
    hub.unregister(other);
    EXPECT_EQ(hub.connections()->count("hub-a"), 1u);
    EXPECT_EQ(daemon->pending_requests(), 2u);
    hub.unregister(daemon);
    for (auto& thread : waiting)
        thread.join();
    std::sort(answers.begin(), answers.end());
    EXPECT_EQ(answers[0], R"({"error":"daemon disconnected for addon 'hub-a'","ok":false})");
    EXPECT_EQ(answers[1], answers[0]);
    EXPECT_EQ(answers[2], R"({"ok":true,"result":5})");
    EXPECT_EQ(hub.connections()->count("hub-a"), 0u);
    EXPECT_FALSE(daemon->send("late"));
    // Once its daemon has gone, the addon takes a new one.
    auto next = hub.register_daemon("hub-a");
    ASSERT_TRUE(next);
    hub.unregister(next);
}

class EasyedaAddon : public ::testing::Test {
protected:
    TempHome home;
    std::shared_ptr<addon::AddonHost> host = addon::AddonHost::with_dir(home.addons());
    config::TerminalServerConfig settings;

    boost::json::object call(const std::string& tool, const std::string& args) {
        auto out = addon::run_call_tool(*host, settings, "easyeda", tool, args);
        EXPECT_TRUE(out) << out.error();
        return out ? parse_object(*out) : boost::json::object{};
    }
    static std::string text_of(const boost::json::object& result) {
        return std::string(result.at("content").as_array()[0].as_object().at("text").as_string());
    }
};

TEST_F(EasyedaAddon, ToolsThroughTheExecutor) {
    auto listed = boost::json::parse(*addon::run_list_tools(*host, settings, "easyeda")).as_array();
    ASSERT_EQ(listed.size(), 12u);
    EXPECT_EQ(listed[0].as_object().at("name"), "easyeda_health");
    EXPECT_FALSE(addon::read_instructions(*host, settings, "easyeda")->empty());

    const auto health = parse_object(text_of(call("easyeda_health", "{}")));
    EXPECT_EQ(health.at("connected"), false);
    EXPECT_FALSE(health.at("hint").as_string().empty());

    struct Case {
        std::string tool;
        std::string args;
        std::string text;  // the error result's text starts with it
    };
    const std::string many_calls = [] {
        boost::json::array calls;
        for (int i = 0; i < 51; ++i)
            calls.push_back(boost::json::object{{"path", "sys.version"}});
        return boost::json::serialize(boost::json::object{{"calls", calls}});
    }();
    const Case errors[] = {
        {"easyeda_batch", many_calls, "at most 50 calls per batch"},
        {"easyeda_invoke", "{path:", "invalid tool arguments JSON: "},
        {"easyeda_nope", "{}", "unknown tool: easyeda_nope"},
        {"easyeda_invoke", R"({"path":"sys.version"})", "no daemon connected for addon 'easyeda'"},
    };
    for (const auto& e : errors) {
        const auto result = call(e.tool, e.args);
        EXPECT_EQ(result.at("isError"), true) << e.tool;
        EXPECT_TRUE(text_of(result).starts_with(e.text)) << text_of(result);
    }

    struct Page {
        std::string args;
        std::int64_t total, offset, limit;
        std::size_t items;
    };
    const Page pages[] = {
        {"{}", 77, 0, 50, 50},
        {R"({"offset": 70})", 77, 70, 50, 7},
        {R"({"limit": 500})", 77, 0, 200, 77},
        {R"({"category": "pcb", "limit": 10, "offset": 20})", 25, 20, 10, 5},
        {R"({"query": "NETLIST"})", 1, 0, 50, 1},
    };
    for (const auto& p : pages) {
        const auto page = parse_object(text_of(call("easyeda_search_tools", p.args)));
        EXPECT_EQ(page.at("total").as_int64(), p.total) << p.args;
        EXPECT_EQ(page.at("offset").as_int64(), p.offset) << p.args;
        EXPECT_EQ(page.at("limit").as_int64(), p.limit) << p.args;
        EXPECT_EQ(page.at("items").as_array().size(), p.items) << p.args;
    }
}

TEST_F(EasyedaAddon, FramesToTheDaemon) {
    FakeDaemon daemon("easyeda", [](const boost::json::object& frame) -> std::optional<std::string> {
        if (frame.at("action") == "screenshot")
            return reply_to(frame, R"("ok":true,"result":{"data":"iVBO","mimeType":"image/png"})");
        return reply_to(frame, R"("ok":true,"result":{"echo":)" + boost::json::serialize(frame) + "}");
    });
    const auto health = parse_object(text_of(call("easyeda_health", "{}")));
    EXPECT_EQ(health.at("connected"), true);
    EXPECT_EQ(health.at("pong").at("echo").at("action"), "ping");

    const auto ran = parse_object(
        text_of(call("easyeda_run", R"({"name":"sch_move_component","args":{"id":"c1","x":5}})")));
    const auto& sent = ran.at("echo").as_object();
    EXPECT_EQ(sent.at("action"), "invoke");
    EXPECT_EQ(sent.at("path"), "sch.component.move");
    EXPECT_EQ(boost::json::serialize(sent.at("args")), R"(["c1",5])");
    const auto saved = parse_object(text_of(call("easyeda_run", R"({"name":"doc_save"})")));
    EXPECT_EQ(saved.at("echo").at("action"), "save_invoke");

    const auto shot = call("easyeda_screenshot", "{}");
    const auto& item = shot.at("content").as_array()[0].as_object();
    EXPECT_EQ(item.at("type"), "image");
    EXPECT_EQ(item.at("data"), "iVBO");
    EXPECT_EQ(item.at("mimeType"), "image/png");
}
