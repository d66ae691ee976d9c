// The addon tool sets in process: the mappings of a script's tool list and results, which addon ids get
// an endpoint, the handler over a real addon host (a replaced script is read by the next request), and
// the bridge socket's handling of a daemon's frames.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "addon_test_support.hpp"
#include "common/async/runtime.hpp"
#include "server/addon/host.hpp"
#include "server/mcp/addon_service.hpp"
#include "server/mcp/bridge_socket.hpp"

namespace quarn::server::mcp {
namespace {

namespace bj = boost::json;
using quarn::test::TempHome;
using quarn::test::write_file;

bj::value tools_of(const std::string& text) {
    auto tools = tools_from_list_text(text);
    if (!tools) return bj::object{{"code", tools.error().code}, {"message", tools.error().message}};
    return *tools;
}

TEST(AddonToolList, Descriptors) {
    struct Case {
        std::string script;
        std::string want;  // JSON of the tools array, or of the error
    };
    const Case cases[] = {
        {"[]", "[]"},
        {R"([{"name":"a"}])", R"([{"name":"a","description":"","inputSchema":{"type":"object"}}])"},
        // A schema that is not an object, an output schema and a title are left behind.
        {R"([{"name":"a","description":"d","inputSchema":"x","outputSchema":{},"title":"T"}])",
         R"([{"name":"a","description":"d","inputSchema":{"type":"object"}}])"},
        {R"([{"name":"a","description":7,"inputSchema":{"type":"object","properties":{"n":{"type":"number"}}}}])",
         R"([{"name":"a","description":"","inputSchema":{"type":"object","properties":{"n":{"type":"number"}}}}])"},
        {R"([{"name":"a","annotations":{"readOnlyHint":true,"title":"A","other":1}}])",
         R"([{"name":"a","description":"","inputSchema":{"type":"object"},"annotations":{"title":"A","readOnlyHint":true}}])"},
        {R"([{"name":"a","annotations":{"readOnlyHint":"yes"}}])",
         R"([{"name":"a","description":"","inputSchema":{"type":"object"}}])"},
        {R"([{"name":"b"},{"name":"a"}])",
         R"([{"name":"b","description":"","inputSchema":{"type":"object"}},{"name":"a","description":"","inputSchema":{"type":"object"}}])"},
        {"{}",
         R"({"code":-32603,"message":"addon returned invalid tool list: expected an array, found an object"})"},
        {R"([{"name":"a"},{"description":"no name"}])",
         R"({"code":-32603,"message":"tool descriptor missing 'name'"})"},
        {R"([{"name":"a"},7])", R"({"code":-32603,"message":"tool descriptor missing 'name'"})"},
        {R"([{"name":5}])", R"({"code":-32603,"message":"tool descriptor missing 'name'"})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(bj::serialize(tools_of(c.script)), c.want) << c.script;
    const auto broken = tools_of("[{");
    EXPECT_EQ(broken.at("code"), -32603);
    EXPECT_TRUE(broken.at("message").as_string().starts_with("addon returned invalid tool list: ")) << broken;
}

TEST(AddonToolResult, Items) {
    struct Case {
        expected<std::string, std::string> script;
        std::string want;
    };
    const std::string none = R"J({"content":[{"type":"text","text":"(no content)"}],"isError":false})J";
    const Case cases[] = {
        {"[]", none},
        {"{}", none},
        {R"({"content":[]})", none},
        {R"({"content":{"type":"text","text":"x"}})", none},
        {R"({"content":[{"type":"text","text":"hi"}],"isError":true})",
         R"({"content":[{"type":"text","text":"hi"}],"isError":true})"},
        {R"({"content":[{"type":"text","text":"hi"}],"isError":"true"})",
         R"({"content":[{"type":"text","text":"hi"}],"isError":false})"},
        {R"({"content":[{"type":"image","data":"AAAA"}]})",
         R"({"content":[{"type":"image","data":"AAAA","mimeType":"image/png"}],"isError":false})"},
        {R"({"content":[{"type":"image","mimeType":"image/gif"},{"type":"resource"},{"text":"t"},3]})",
         R"({"content":[{"type":"image","data":"","mimeType":"image/gif"},{"type":"text","text":""},)"
         R"({"type":"text","text":"t"},{"type":"text","text":""}],"isError":false})"},
        {unexpected(std::string("JS execution error: boom")),
         R"({"content":[{"type":"text","text":"JS execution error: boom"}],"isError":true})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(bj::serialize(tool_result_from_text(c.script)), c.want)
            << (c.script ? *c.script : c.script.error());
    const auto broken = tool_result_from_text(std::string("not json"));
    EXPECT_EQ(broken.at("isError"), true);
    EXPECT_TRUE(broken.at("content").at(0).at("text").as_string().starts_with(
        "addon returned invalid result JSON: "));
}

TEST(AddonRoutes, WhichIdsGetAnEndpoint) {
    const std::vector<std::string> taken{"/terminal/mcp", "/device/mcp"};
    for (const std::string id : {"demo", "a-b_c", "addon", "Émile"})
        EXPECT_EQ(addon_route_problem(id, taken), std::nullopt) << id;
    for (const std::string id : {"", "bad/id", "a?b", "a#b", "50%", "a b", "a\tb", "terminal", "device"})
        EXPECT_NE(addon_route_problem(id, taken), std::nullopt) << id;
}

TEST(AddonInstructions, BlankOrFailedGivesTheDefault) {
    const std::string fallback =
        "Tools provided by the 'demo' MCP addon. The tool list is dynamic: it is declared by the addon's "
        "JavaScript source and may change between calls.";
    EXPECT_EQ(addon_instructions("demo", std::string(" use it \n")), " use it \n");
    EXPECT_EQ(addon_instructions("demo", std::string("  ")), fallback);
    EXPECT_EQ(addon_instructions("demo", std::string("")), fallback);
    EXPECT_EQ(addon_instructions("demo", unexpected(std::string("JS evaluation error: x"))), fallback);
}

// The handler over a real addon host: every request reads the script as it is at that moment.
TEST(AddonHandler, ReadsTheScriptAfreshEachRequest) {
    TempHome home;
    write_file(
        home.addons() / "demo.json",
        R"({"id":"demo","name":"D","description":"d","author":"a","email":"e","date":"d","type":"mcp"})");
    write_file(home.addons() / "demo.js", R"(
function list_tools() { return JSON.stringify([{name: "one"}]); }
function call_tool(name, args) { return JSON.stringify({content: [{type: "text", text: name + " " + args}]}); })");
    auto host = addon::AddonHost::with_dir(home.addons());
    common::async::Runtime runtime;
    AddonMcpHandler handler("demo", host, nullptr);

    const ServerIdentity identity = handler.identity();
    EXPECT_EQ(identity.name, "quarn-addon-mcp-demo");
    EXPECT_EQ(identity.version, "1.0.0");
    EXPECT_EQ(identity.instructions, addon_instructions("demo", std::string()));

    auto listed = runtime.block_on(handler.list_tools());
    ASSERT_TRUE(listed) << listed.error().message;
    EXPECT_EQ(listed->at(0).at("name"), "one");
    auto called = runtime.block_on(handler.call_tool("echo", bj::object()));
    ASSERT_TRUE(called);
    EXPECT_EQ(called->at("content").at(0).at("text"), "echo {}");

    ASSERT_TRUE(host->save_source_override("demo", R"(
function get_instructions() { return "new instructions"; }
function list_tools() { return JSON.stringify([{name: "two"}, {name: "three"}]); }
function call_tool() { throw new Error("no"); })"));
    EXPECT_EQ(handler.identity().instructions, "new instructions");
    listed = runtime.block_on(handler.list_tools());
    ASSERT_TRUE(listed);
    EXPECT_EQ(bj::serialize(*listed),
              R"([{"name":"two","description":"","inputSchema":{"type":"object"}},)"
              R"({"name":"three","description":"","inputSchema":{"type":"object"}}])");
    called = runtime.block_on(handler.call_tool("echo", bj::object()));
    ASSERT_TRUE(called);
    EXPECT_EQ(called->at("isError"), true);
    EXPECT_TRUE(called->at("content").at(0).at("text").as_string().starts_with("JS execution error: "))
        << *called;

    ASSERT_TRUE(host->save_source_override("demo", "function list_tools() { throw 1; }"));
    listed = runtime.block_on(handler.list_tools());
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().code, -32603);
    EXPECT_TRUE(listed.error().message.starts_with("list_tools failed: JS execution error: "))
        << listed.error().message;
}

TEST(BridgeFrames, HelloPongAndResponsesOfOtherConnections) {
    EXPECT_EQ(read_hello(R"({"type":"hello","addon":""})"), "");
    EXPECT_EQ(read_hello(R"({"addon":"a","type":"hello","extra":1})"), "a");
    for (const char* bad : {R"({"type":"hello"})", R"({"type":"hello","addon":7})",
                            R"({"type":"Hello","addon":"a"})", R"(["hello"])", "hello"})
        EXPECT_EQ(read_hello(bad), std::nullopt) << bad;
    EXPECT_EQ(
        welcome_text("a"),
        R"({"addon":"a","server":"quarn-server 1.0.0","service":"quarn-addon-bridge","type":"welcome"})");

    AddonBridgeHub hub;
    auto demo = hub.register_daemon("demo");
    auto other = hub.register_daemon("b");
    EXPECT_EQ(handle_bridge_frame(hub, *demo, R"({"type":"ping","id":5})"), BridgeFrame::Pong);
    EXPECT_EQ(handle_bridge_frame(hub, *demo, R"({"type":"ping"})"), BridgeFrame::Pong);
    EXPECT_EQ(demo->next_frame(std::chrono::milliseconds(0)), R"({"id":5,"type":"pong"})");
    EXPECT_EQ(demo->next_frame(std::chrono::milliseconds(0)), R"({"id":null,"type":"pong"})");
    EXPECT_EQ(handle_bridge_frame(hub, *demo, R"({"type":"event"})"), BridgeFrame::Ignored);
    EXPECT_EQ(handle_bridge_frame(hub, *demo, "{"), BridgeFrame::InvalidJson);

    std::thread requester;
    expected<std::string, std::string> answer;
    requester = std::thread([&] { answer = hub.request("demo", R"({"action":"read"})", std::nullopt, 0); });
    auto sent = demo->next_frame(std::chrono::seconds(60));
    ASSERT_TRUE(sent);
    const std::string id(bj::parse(*sent).at("id").as_string());
    // The daemon of another addon cannot complete demo's request.
    const std::string response = R"({"type":"response","id":")" + id + R"(","ok":true,"result":1})";
    EXPECT_EQ(handle_bridge_frame(hub, *other, response), BridgeFrame::Unmatched);
    EXPECT_EQ(handle_bridge_frame(hub, *demo, response), BridgeFrame::Delivered);
    requester.join();
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, "1");
    hub.unregister(demo);
    hub.unregister(other);
}

}  // namespace
}  // namespace quarn::server::mcp
