// The MCP host's pieces in process: named keys, terminal ids, the bearer and Host guards, JSON-RPC
// decoding, the schemas against their records, the session layer of an endpoint, and the terminal tools
// over real shells.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cstring>
#include <set>
#include <thread>

#include "common/async/channel.hpp"
#include "common/async/task.hpp"
#include "server/mcp/auth.hpp"
#include "server/mcp/host.hpp"
#include "server/mcp/http2_connection.hpp"
#include "server/mcp/http_transport.hpp"
#include "server/mcp/key_names.hpp"
#include "server/mcp/registry.hpp"
#include "server/mcp/schema.hpp"
#include "server/mcp/terminal_tools.hpp"
#include "server/runtime/services.hpp"
#include "session_test_support.hpp"

namespace quarn::server::mcp {
namespace {

namespace bj = boost::json;
using core::SessionId;
using session::testing::SessionTest;

// Table names match in their exact case, so "Enter" passes and "enter" does not. The Ctrl+ form
// ignores case on both sides of the plus and turns a letter into its place in the alphabet: C
// gives 3, Z gives 26 (0x1a), and M gives 13, which is the same byte as Enter.
TEST(McpKeys, TableAndCtrlCombinations) {
    const std::vector<std::pair<std::string, std::string>> known{
        {"Enter", "\r"},     {"Return", "\r"},      {"Tab", "\t"},      {"Esc", "\x1b"},
        {"Escape", "\x1b"},  {"Backspace", "\x7f"}, {"Up", "\x1b[A"},   {"Down", "\x1b[B"},
        {"Right", "\x1b[C"}, {"Left", "\x1b[D"},    {"Home", "\x1b[H"}, {"End", "\x1b[F"},
        {"PgUp", "\x1b[5~"}, {"PgDn", "\x1b[6~"},   {"Ctrl+C", "\x03"}, {"ctrl+c", "\x03"},
        {"CTRL+a", "\x01"},  {"Ctrl+Z", "\x1a"},    {"cTrL+m", "\r"},
    };
    for (const auto& [name, bytes] : known)
        EXPECT_EQ(key_name_to_bytes(name), bytes) << name;
    // Near misses must give no bytes at all, not a best guess: a digit, no letter, two letters or
    // a second plus after Ctrl+, other modifiers, and a misspelt prefix.
    for (const char* name :
         {"enter", "Ctrl+1", "Ctrl+", "Ctrl+cc", "Ctrl++", "Shift+Tab", "", "Alt+x", "Ctr+c"})
        EXPECT_FALSE(key_name_to_bytes(name)) << name;
}

TEST(McpSessionIds, AnyStandardFormElseInvalidParams) {
    // The canonical form, lower case with hyphens. The accepted spellings below must all come back
    // as this text, whatever case or wrapping they arrived in.
    const std::string id = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
    for (const std::string& text :
         {id, std::string("6BA7B8109DAD11D180B400C04FD430C8"), "{" + id + "}", "urn:uuid:" + id}) {
        auto parsed = parse_session_id(text);
        ASSERT_TRUE(parsed) << text;
        EXPECT_EQ(parsed->to_string(), id);
    }
    // The third text has the right length and hyphens and differs from a good id in its last
    // character alone, so a check of the shape without the digits would let it through.
    for (const char* text :
         {"abc", "", "6ba7b810-9dad-11d1-80b4-00c04fd430cx", "not a uuid at all, clearly"}) {
        auto parsed = parse_session_id(text);
        ASSERT_FALSE(parsed) << text;
        // -32602 is JSON-RPC's "Invalid params". The message is compared by its prefix, which
        // leaves the wording of the parser's detail free to change.
        EXPECT_EQ(parsed.error().code, -32602);
        EXPECT_TRUE(parsed.error().message.starts_with("invalid terminal_id: ")) << parsed.error().message;
    }
}

TEST(McpAccess, BearerTokenRules) {
    const std::string token = "s3cretToken";
    // The header travels as an optional and reaches require_bearer as a pointer, null when there
    // is none. The lambda owns its copy, so the pointer stays valid for the call. The last flag
    // decides the case of a missing header: true passes, false is refused.
    auto passes = [&](std::optional<std::string> header, bool own) {
        return require_bearer(token, header ? &*header : nullptr, own);
    };
    EXPECT_TRUE(passes(std::nullopt, true));
    EXPECT_TRUE(passes("Bearer " + token, false));
    EXPECT_FALSE(passes(std::nullopt, false));
    // The header is matched literally from here on: a lower-case scheme, a trailing space, a
    // doubled space, another scheme and a token short of its first character all fail. Nothing is
    // trimmed or folded before the comparison.
    EXPECT_FALSE(passes("bearer " + token, false));
    EXPECT_FALSE(passes("Bearer " + token + " ", false));
    EXPECT_FALSE(passes("Bearer  " + token, false));
    EXPECT_FALSE(passes("Basic " + token, false));
    EXPECT_FALSE(passes("Bearer " + token.substr(1), false));
    EXPECT_FALSE(require_bearer("", nullptr, false));
    const std::string empty = "Bearer ";
    EXPECT_FALSE(require_bearer("", &empty, false));

    EXPECT_TRUE(is_loopback_peer({"127.0.0.1", 1, false}));
    EXPECT_TRUE(is_loopback_peer({"127.9.8.7", 1, false}));
    EXPECT_TRUE(is_loopback_peer({"::1", 1, true}));
    EXPECT_FALSE(is_loopback_peer({"::ffff:127.0.0.1", 1, true}));
    EXPECT_FALSE(is_loopback_peer({"192.0.2.7", 1, false}));
}

TEST(McpAccess, HostAndOriginGuards) {
    // Folds the guard's optional refusal into one string, "status body" or "pass", so that a case
    // checks the code and the wording together. Header names are given in lower case, the form in
    // which the guard looks them up.
    auto answer = [](std::map<std::string, std::string> headers) {
        HttpRequest request;
        request.headers = std::move(headers);
        auto refused = check_host_and_origin(request);
        return refused ? std::to_string(refused->status) + " " + refused->body : std::string("pass");
    };
    // The port plays no part and the name is matched without regard to case. Brackets around an
    // IPv6 address are taken off before the comparison, so [::1]:7880 passes.
    EXPECT_EQ(answer({{"host", "localhost:7880"}}), "pass");
    EXPECT_EQ(answer({{"host", "LOCALHOST"}}), "pass");
    EXPECT_EQ(answer({{"host", "127.0.0.1:1"}}), "pass");
    EXPECT_EQ(answer({{"host", "[::1]:7880"}}), "pass");
    EXPECT_EQ(answer({{"host", "0.0.0.0"}}), "pass");
    // A well-formed host that is not on the list gets 403, even a private network address. A
    // missing or malformed header gets 400 instead, as "a b" and the unclosed bracket show below.
    EXPECT_EQ(answer({{"host", "evil.example"}}), "403 Forbidden: Host header is not allowed");
    EXPECT_EQ(answer({{"host", "192.168.1.5:7880"}}), "403 Forbidden: Host header is not allowed");
    EXPECT_EQ(answer({}), "400 Bad Request: missing Host header");
    EXPECT_EQ(answer({{"host", "a b"}}), "400 Bad Request: Invalid Host header");
    EXPECT_EQ(answer({{"host", "[::1"}}), "400 Bad Request: Invalid Host header");
    // Origin is optional, as the cases above pass without one. When it is present its host must be
    // a local one too, and the literal "null" that browsers send for opaque origins is refused.
    EXPECT_EQ(answer({{"host", "localhost"}, {"origin", "http://localhost:3000"}}), "pass");
    EXPECT_EQ(answer({{"host", "localhost"}, {"origin", "http://[::1]:3000"}}), "pass");
    EXPECT_EQ(answer({{"host", "localhost"}, {"origin", "https://evil.example"}}),
              "403 Forbidden: Origin is not allowed");
    EXPECT_EQ(answer({{"host", "localhost"}, {"origin", "null"}}), "403 Forbidden: Origin is not allowed");
}

TEST(McpHostSettings, LoopbackModeAndRestartRules) {
    for (const char* host : {"localhost", "LocalHost", "127.0.0.1", "127.0.0.5", "::1"})
        EXPECT_TRUE(is_loopback_host(host)) << host;
    for (const char* host : {"0.0.0.0", "::", "192.0.2.1", "example.com", "::ffff:127.0.0.1"})
        EXPECT_FALSE(is_loopback_host(host)) << host;
    config::McpConfig base;
    base.access_token = "t";
    // Applies one edit to a fresh copy of the base and compares the two, so a true answer can come
    // from that one field alone.
    auto changed = [&](auto edit) {
        config::McpConfig next = base;
        edit(next);
        return restart_needed(base, next);
    };
    EXPECT_TRUE(changed([](auto& c) { c.port = 7881; }));
    EXPECT_TRUE(changed([](auto& c) { c.bind_address = "localhost"; }));
    EXPECT_TRUE(changed([](auto& c) { c.access_token = "u"; }));
    EXPECT_TRUE(changed([](auto& c) { c.enabled = false; }));
    // Stream throttle and templates can change under a running host. The lifecycle test further
    // down checks the same split on a live server by watching whether a session survives.
    EXPECT_FALSE(changed([](auto& c) { c.stream_throttle_ms = 5; }));
    EXPECT_FALSE(changed([](auto& c) { c.templates["x"] = config::McpTemplateConfig{}; }));
}

TEST(McpJsonRpc, DecodesOneMessageAndRefusesBatches) {
    // The texts below are all valid JSON, so bj::parse never throws here and a refusal comes from
    // decode_message itself.
    auto decode = [](std::string_view text) { return decode_message(bj::parse(text)); };
    auto request = decode(R"({"jsonrpc":"2.0","id":7,"method":"tools/list"})");
    ASSERT_TRUE(request);
    // The kind follows from which members are there: id with method is a request, method without
    // id a notification, and id with result a response.
    EXPECT_EQ(request->kind, RpcMessage::Kind::Request);
    auto note = decode(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    ASSERT_TRUE(note);
    EXPECT_EQ(note->kind, RpcMessage::Kind::Notification);
    auto response = decode(R"({"jsonrpc":"2.0","id":"a","result":{}})");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->kind, RpcMessage::Kind::Response);
    // In order: a batch, a missing jsonrpc member, an object as id, a bare string, and a message
    // with neither method nor result. They share -32600, JSON-RPC's "Invalid Request", because the
    // JSON is readable but is not one message.
    for (const char* bad :
         {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", R"({"id":1,"method":"ping"})",
          R"({"jsonrpc":"2.0","id":{},"method":"ping"})", R"("ping")", R"({"jsonrpc":"2.0"})"}) {
        auto refused = decode(bad);
        ASSERT_FALSE(refused) << bad;
        EXPECT_EQ(refused.error().code, -32600) << bad;
    }
    // A version the host speaks is echoed back. Any other string tried here, and a value that is
    // no string, is answered with 2025-06-18, so negotiation offers a version instead of failing.
    EXPECT_EQ(negotiated_protocol_version(bj::value("2025-03-26")), "2025-03-26");
    EXPECT_EQ(negotiated_protocol_version(bj::value("2025-06-18")), "2025-06-18");
    EXPECT_EQ(negotiated_protocol_version(bj::value("2024-11-05")), "2025-06-18");
    EXPECT_EQ(negotiated_protocol_version(bj::value(nullptr)), "2025-06-18");
}

// The published schemas against the records the tools decode and answer.
TEST(McpSchemas, MatchTheRecords) {
    // What one published record must show: its full property names and the subset that is
    // required. Both are sets, so the order in the schema file does not matter, while an added or
    // a dropped name fails the comparison.
    struct Expect {
        std::string record;
        std::set<std::string> properties;
        std::set<std::string> required;
    };
    const std::vector<Expect> records{
        {"TerminalIdParams", {"terminal_id"}, {"terminal_id"}},
        {"GetScreenParams", {"terminal_id", "include_scrollback"}, {"terminal_id"}},
        {"GetScrollbackParams", {"terminal_id", "max_lines"}, {"terminal_id"}},
        {"SendInputParams", {"terminal_id", "text"}, {"terminal_id", "text"}},
        {"SendCommandParams", {"terminal_id", "command"}, {"terminal_id", "command"}},
        {"SendKeysParams", {"terminal_id", "keys"}, {"terminal_id", "keys"}},
        {"ResizeTerminalParams", {"terminal_id", "rows", "cols"}, {"terminal_id", "rows", "cols"}},
        {"WaitForPromptParams", {"terminal_id", "timeout_ms"}, {"terminal_id"}},
        {"Success", {"success"}, {"success"}},
        {"ScreenResult", {"text", "cursor", "size", "timestamp"}, {"text", "cursor", "size", "timestamp"}},
        {"ScrollbackResult", {"lines", "start_line"}, {"lines", "start_line"}},
        {"WaitResult", {"ready", "last_line"}, {"ready", "last_line"}},
        {"TerminalList", {"terminals"}, {"terminals"}},
        {"TerminalInfo",
         {"id", "title", "cwd", "os", "app", "app_status", "sequence"},
         {"id", "title", "app", "app_status", "sequence"}},
    };
    for (const auto& expect : records) {
        // Record schemas are looked up by name. Adding a field to a record means changing its
        // schema and the table above together, or this loop fails.
        const bj::object& schema = record_schema(expect.record);
        EXPECT_EQ(schema.at("type"), "object") << expect.record;
        EXPECT_FALSE(schema.contains("title")) << expect.record;
        std::set<std::string> properties;
        for (const auto& [key, value] : schema.at("properties").as_object())
            properties.emplace(key);
        EXPECT_EQ(properties, expect.properties) << expect.record;
        std::set<std::string> required;
        for (const auto& name : schema.at("required").as_array())
            required.emplace(name.as_string());
        EXPECT_EQ(required, expect.required) << expect.record;
        // Optional members take null and default to it.
        for (const auto& [key, value] : schema.at("properties").as_object()) {
            // The null default is checked for optional members of the Params records alone. The
            // optional cwd and os of TerminalInfo belong to an answer, where no caller relies on a
            // default.
            if (!required.contains(std::string(key)) && expect.record.ends_with("Params"))
                EXPECT_EQ(value.as_object().at("default"), nullptr) << expect.record << "." << key;
        }
    }
    // Integer widths are minimum and maximum: a format outside JSON Schema's own makes clients warn.
    const auto bounds = [](std::string_view record, std::string_view property) {
        // The bounds are compared as serialized text, because 18446744073709551615 (2^64 - 1) is
        // beyond a signed 64-bit integer and would lose digits as a double.
        const auto& schema = record_schema(record).at("properties").at(property).as_object();
        EXPECT_FALSE(schema.contains("format")) << record << "." << property;
        return bj::serialize(schema.at("minimum")) + ".." + bj::serialize(schema.at("maximum"));
    };
    EXPECT_EQ(bounds("ResizeTerminalParams", "rows"), "0..65535");
    EXPECT_EQ(bounds("GetScrollbackParams", "max_lines"), "0..18446744073709551615");
    EXPECT_EQ(bounds("WaitForPromptParams", "timeout_ms"), "0..18446744073709551615");
    EXPECT_EQ(bounds("ScrollbackResult", "start_line"), "0..18446744073709551615");
    EXPECT_EQ(bounds("TerminalInfo", "sequence"), "0..18446744073709551615");
    for (const auto& file : schema_files())
        EXPECT_NO_THROW(check_schema_formats(file.name, bj::parse(file.text))) << file.name;
    // The refused format sits inside a property, so the check has to walk down into nested schemas
    // and not look at the top level alone.
    EXPECT_THROW(
        check_schema_formats("T", bj::parse(R"({"type":"object","properties":{"n":{"type":"integer",)"
                                            R"("format":"uint16"}}})")),
        std::logic_error);
    // A property named "format" is a name, not a format; a standard format passes.
    EXPECT_NO_THROW(check_schema_formats(
        "T",
        bj::parse(R"({"type":"object","properties":{"format":{"type":"string","format":"date-time"}}})")));
    // Pins the length of a published description. Rewording that text, even slightly, means
    // changing this number as well.
    EXPECT_EQ(record_schema("TerminalIdParams").at("description").as_string().size(), 152u);
    // A tool without parameters still publishes a properties object, with nothing in it, so
    // clients that read the member find it.
    EXPECT_EQ(empty_input_schema().at("properties").as_object().size(), 0u);
}

TEST(McpTools, ArgumentsAreCheckedInTheToolsOrder) {
    // Flattens the check's three outcomes. No value means that the arguments are good, "ok". An
    // error inside becomes "code message", a JSON-RPC error. A value inside is a finished tool
    // result, shown as its JSON.
    auto outcome = [](std::string name, std::string_view arguments) -> std::string {
        auto checked = check_tool_arguments(name, bj::parse(arguments));
        if (!checked) return "ok";
        if (!*checked) return std::to_string(checked->error().code) + " " + checked->error().message;
        return bj::serialize(checked->value());
    };
    const std::string id = R"("terminal_id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8")";
    EXPECT_EQ(outcome("list_terminals", "{}"), "ok");
    EXPECT_EQ(outcome("no_such_tool", "{}"), "-32602 tool not found");
    // The id and the key are both bad here, and the key is the one reported: send_keys looks at
    // its keys before its terminal_id. With a valid key, two checks further down, the same bad id
    // comes to light.
    EXPECT_EQ(outcome("send_keys", R"({"terminal_id":"bad","keys":"enter"})"), "-32602 unknown key: enter");
    EXPECT_EQ(outcome("send_keys", R"({"terminal_id":"bad","keys":"Ctrl+1"})"), "-32602 unknown key: Ctrl+1");
    EXPECT_TRUE(outcome("send_keys", R"({"terminal_id":"bad","keys":"Enter"})")
                    .starts_with("-32602 invalid terminal_id: "));
    // Arguments that do not fit the record come back as a tool result with isError set, not as a
    // JSON-RPC error, so a model calling the tool can read what was missing.
    EXPECT_EQ(
        outcome("get_screen", "{}"),
        R"({"content":[{"type":"text","text":"failed to deserialize parameters: missing field `terminal_id`"}],"isError":true})");
    // 65536 is one past what a 16-bit row count holds, so decoding fails. Zero rows do fit the
    // type and pass this stage; the tool itself refuses them later, as the terminal tests show.
    EXPECT_TRUE(outcome("resize_terminal", "{" + id + R"(,"rows":65536,"cols":80})")
                    .find("failed to deserialize parameters: ") != std::string::npos);
    EXPECT_EQ(outcome("resize_terminal", "{" + id + R"(,"rows":0,"cols":80})"), "ok");
    // Null counts as leaving an optional member out, and a member the record does not know is
    // ignored. The next case shows that the largest unsigned 64-bit timeout decodes as well.
    EXPECT_EQ(outcome("get_scrollback", "{" + id + R"(,"max_lines":null,"unknown":1})"), "ok");
    EXPECT_EQ(outcome("wait_for_prompt", "{" + id + R"(,"timeout_ms":18446744073709551615})"), "ok");
}

// ---- The session layer of an endpoint --------------------------------------------------------------------

class EchoHandler final : public McpHandler {
public:
    ServerIdentity identity() const override { return {"echo", "1.0.0", "Echoes."}; }
    quarn::Async<quarn::expected<bj::value, RpcError>> list_tools() override {
        co_return bj::value(bj::array());
    }
    // Sends the tool's name back and ignores the arguments. The caller thus picks the size of the
    // answer through the name, which the cache test uses to make answers of about 10,000 bytes.
    Async<ToolOutcome> call_tool(std::string name, bj::value arguments) override {
        co_return structured_result(bj::object{{"name", name}});
    }
};

// Calls an endpoint directly, without sockets: send() hands it a request and blocks for the reply,
// and events() then drains a streamed body. A test that changes limits must call SetUp() again,
// which puts a new endpoint with no sessions in place of the old one.
class EndpointTest : public ::testing::Test {
protected:
    HttpReply send(std::string method, std::string body, std::map<std::string, std::string> headers = {}) {
        HttpRequest request;
        request.method = std::move(method);
        request.target = request.path = "/echo/mcp";
        request.headers = std::move(headers);
        // emplace leaves an existing entry alone, so a test can pass its own host header. Without
        // one the request gets a local host.
        request.headers.emplace("host", "localhost:7880");
        request.body = std::move(body);
        return runtime.block_on(endpoint->handle(std::move(request)));
    }
    // Every event text of a streamed answer.
    std::vector<std::string> events(HttpReply& reply) {
        // Receives until the channel closes, so it returns only once the endpoint has ended the
        // stream. Called on an open standalone stream it would block. A reply without a stream
        // gives an empty list.
        std::vector<std::string> out;
        if (!reply.stream) return out;
        for (;;) {
            auto next = runtime.block_on(reply.stream->events.receive());
            if (!next) return out;
            out.push_back(*next);
        }
    }
    std::string initialize() {
        HttpReply reply = send("POST", R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})");
        // EXPECT and ADD_FAILURE are used because gtest's ASSERT macros return void and cannot
        // stand in a function that returns a string.
        EXPECT_EQ(reply.status, 200);
        for (const auto& [name, value] : reply.headers) {
            if (name == "Mcp-Session-Id") {
                // The initialize answer is itself a stream. It is drained before the id is handed
                // out, so the session's first exchange has finished when the test goes on.
                events(reply);
                return value;
            }
        }
        ADD_FAILURE() << "no session id";
        return "";
    }

    // Declared before the endpoint and so destroyed after it: the endpoint never outlives the
    // runtime its work ran on.
    common::async::Runtime runtime{common::async::Runtime::Options{.worker_threads = 2}};
    TransportLimits limits;
    std::shared_ptr<McpEndpoint> endpoint;
    void SetUp() override {
        // The endpoint gets a factory rather than a handler, so it can make handlers itself when
        // it needs them.
        endpoint = std::make_shared<McpEndpoint>([] { return std::make_shared<EchoHandler>(); },
                                                 local_session_manager(limits));
    }
};

TEST_F(EndpointTest, SessionsStreamsAndResumption) {
    const std::string id = initialize();
    // A notification has no id and expects no answer, so accepting it is a plain 202 without a
    // stream.
    EXPECT_EQ(
        send("POST", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", {{"mcp-session-id", id}})
            .status,
        202);
    // Anything but initialize needs a session. Leaving the header out is a malformed request, 400,
    // while naming a session the endpoint does not know is 404, which tells a client to initialize
    // again.
    EXPECT_EQ(send("POST", R"({"jsonrpc":"2.0","id":2,"method":"ping"})").status, 400);
    HttpReply unknown =
        send("POST", R"({"jsonrpc":"2.0","id":2,"method":"ping"})", {{"mcp-session-id", "nope"}});
    EXPECT_EQ(unknown.status, 404);

    HttpReply call = send("POST", R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"x"}})",
                          {{"mcp-session-id", id}});
    ASSERT_TRUE(call.stream);
    auto sent = events(call);
    // The first event is a primer with no answer in it: it gives the client an event id to resume
    // from and a retry delay of 3000 ms. The second event is the tool's answer.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_TRUE(sent[0].starts_with("id: 2-0\nretry: 3000\n")) << sent[0];
    EXPECT_NE(sent[1].find(R"("structuredContent":{"name":"x"})"), std::string::npos) << sent[1];

    // A client that lost the stream after its priming event gets the answer again.
    HttpReply resumed = send("GET", "", {{"mcp-session-id", id}, {"last-event-id", "2-0"}});
    // Resuming after 2-0 replays what followed that event, so the primer is not repeated and the
    // answer comes back byte for byte.
    EXPECT_EQ(events(resumed), std::vector<std::string>{sent[1]});
    // An event id that belongs to no stream of this session is refused with 404; it does not open
    // a fresh stream.
    EXPECT_EQ(send("GET", "", {{"mcp-session-id", id}, {"last-event-id", "99-0"}}).status, 404);

    // One standalone stream at a time; DELETE ends it and the session.
    HttpReply standalone = send("GET", "", {{"mcp-session-id", id}});
    ASSERT_TRUE(standalone.stream);
    EXPECT_EQ(send("GET", "", {{"mcp-session-id", id}}).status, 409);
    EXPECT_EQ(send("DELETE", "", {{"mcp-session-id", id}}).status, 200);
    // Draining comes after the DELETE on purpose: the stream closes with the session, and before
    // that events() would not return.
    EXPECT_EQ(events(standalone).size(), 1u);  // the retry advice, then the end
    EXPECT_EQ(send("DELETE", "", {{"mcp-session-id", id}}).status, 404);

    EXPECT_EQ(send("PUT", "").status, 405);
    // These bodies fail before any session is looked for: broken JSON and a batch both give 400
    // although no session header is sent.
    EXPECT_EQ(send("POST", "{").status, 400);
    EXPECT_EQ(send("POST", R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])").status, 400);
}

// Finished answers stay resumable within the cache's bounds: per session, and over all sessions of the
// endpoint, the oldest leave first. The answers are large beside the initialize answers, so that the
// bounds count them.
TEST_F(EndpointTest, TheAnswerCacheIsBoundedPerSessionAndInAll) {
    const std::string tool(10000, 'x');
    // Makes one large answer in the session and returns the id of its primer event, the place to
    // resume from. With "id: 2-0\n..." the newline is at index 7, so substr(4, 3) cuts out "2-0".
    auto call = [&](const std::string& session) {
        HttpReply reply = send(
            "POST", R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":")" + tool + R"("}})",
            {{"mcp-session-id", session}});
        auto sent = events(reply);
        EXPECT_EQ(sent.size(), 2u);
        return sent.empty() ? std::string() : sent[0].substr(4, sent[0].find('\n') - 4);  // "2-0"
    };
    // Tells whether the answer behind an event is still cached, by trying to resume it. The replay
    // is drained so that no half-read stream is left behind for the next step.
    auto resumable = [&](const std::string& session, const std::string& event) {
        HttpReply reply = send("GET", "", {{"mcp-session-id", session}, {"last-event-id", event}});
        events(reply);
        return reply.status == 200;
    };
    // The size of one answer is measured on a throwaway session instead of being written down, so
    // a change in the event framing does not upset the bounds set from it.
    std::size_t answer = 0;
    {
        const std::string probe = initialize();
        HttpReply reply = send(
            "POST", R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":")" + tool + R"("}})",
            {{"mcp-session-id", probe}});
        answer = events(reply).at(1).size();
    }

    // Room for two answers of a session, and for three of all sessions together.
    limits.response_cache_bytes = 2 * answer + answer / 2;
    // The extra half answer makes room for the small initialize answers without letting another
    // large one in. With answers of 10,000 bytes the bounds would be 25,000 for a session and
    // 35,000 in all.
    limits.response_cache_total_bytes = 3 * answer + answer / 2;
    // Replaces the endpoint so that the new bounds apply. The probe's session and its cached
    // answer go with the old one and do not count below.
    SetUp();
    const std::string a = initialize(), b = initialize();
    // Declarators in one statement are initialized from left to right, so a1 is the oldest. The
    // third answer would bring the session to three, over its room for two and a half, and a1
    // leaves.
    const auto a1 = call(a), a2 = call(a), a3 = call(a);
    EXPECT_FALSE(resumable(a, a1));
    EXPECT_TRUE(resumable(a, a2));
    EXPECT_TRUE(resumable(a, a3));
    // b's first answer makes three in all; its second pushes a's oldest out.
    const auto b1 = call(b);
    EXPECT_TRUE(resumable(a, a2));
    const auto b2 = call(b);
    // Now a2, a3, b1 and b2 make four against room for three and a half. The oldest goes although
    // it belongs to the other session, which is within its own bound.
    EXPECT_FALSE(resumable(a, a2));
    EXPECT_TRUE(resumable(a, a3));
    EXPECT_TRUE(resumable(b, b1));
    EXPECT_TRUE(resumable(b, b2));
    // A session that ends gives its room back.
    EXPECT_EQ(send("DELETE", "", {{"mcp-session-id", a}}).status, 200);
    // With a's remaining answer gone, b1 and b2 leave room for one more, so c1 fits without
    // pushing out anything of b's.
    const std::string c = initialize();
    const auto c1 = call(c);
    EXPECT_TRUE(resumable(b, b1));
    EXPECT_TRUE(resumable(c, c1));

    // Past the cache's time an answer is gone.
    limits.response_cache_ttl = std::chrono::seconds(0);
    SetUp();
    const std::string d = initialize();
    const auto d1 = call(d);
    // With a lifetime of zero the clock merely has to move on. The byte bounds are still set, but
    // one answer is well within them, so time alone explains the loss.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(resumable(d, d1));
}

TEST_F(EndpointTest, SessionCountIsBounded) {
    limits.max_sessions = 8;
    SetUp();
    // initialize() expects status 200 each time, so the twelve calls past the limit succeed as
    // well: a new session takes the place of an existing one and is not turned away.
    for (int i = 0; i < 20; ++i)
        initialize();
    EXPECT_EQ(endpoint->session_count(), 8u);
}

TEST(McpHttp2, SettingsHeaderDecoding) {
    // Unpadded base64url of whole six-byte entries; padding is tolerated.
    EXPECT_EQ(decode_http2_settings("AAMAAABkAAQAoAAAAAIAAAAA"),
              std::string("\x00\x03\x00\x00\x00\x64\x00\x04\x00\xa0\x00\x00\x00\x02\x00\x00\x00\x00", 18));
    // The underscore belongs to the URL-safe base64 alphabet. The length is given to std::string
    // because the bytes contain zeros, at which a plain literal would end.
    EXPECT_EQ(decode_http2_settings("AAP__wAA"), std::string("\x00\x03\xff\xff\x00\x00", 6));
    EXPECT_EQ(decode_http2_settings(""), std::string());
    // Refused are a plus sign from the standard alphabet, a space, and lengths that do not come to
    // whole entries: four characters make three bytes, where one six-byte entry takes eight
    // characters.
    for (const char* bad : {"AAMAAABk+AQA", "AAMAAAB", "AAMA", "AAMAAABkA", "AAMAAABk AQA"})
        EXPECT_FALSE(decode_http2_settings(bad)) << bad;
}

// A peer that sends the client preface and then nothing: its reads wait until the connection ends.
class SilentPeer final : public Http2Io {
public:
    // The channel serves as a latch and never carries a value. While hold_ keeps the sender, a
    // receive on wait_ stays pending; cancel() drops the sender and thereby ends that wait.
    explicit SilentPeer(std::string hello = {}) : hello_(std::move(hello)) {
        auto [tx, rx] = common::async::make_channel<int>(1);
        hold_.emplace(std::move(tx));
        wait_.emplace(std::move(rx));
    }
    // The first read hands over the whole opening at once. Later reads wait on the latch and then
    // report zero bytes, the end of input, so the connection sees silence and not a closed peer
    // until it cancels.
    Async<expected<std::size_t, std::string>> read(std::span<char> into) override {
        if (!sent_) {
            sent_ = true;
            // The nine bytes are a bare frame header: length 0, type 4 (SETTINGS), no flags,
            // stream 0. Their count is spelled out because most of them are zero.
            const std::string hello =
                std::string(kHttp2Preface) + std::string("\0\0\0\x04\0\0\0\0\0", 9) + hello_;
            std::memcpy(into.data(), hello.data(), hello.size());
            co_return hello.size();
        }
        (void)co_await wait_->receive();
        co_return std::size_t{0};
    }
    // Takes all bytes at once and keeps them for the test. Nothing ever stalls in the transport,
    // so any holding back that a test sees comes from HTTP/2's own flow control.
    Async<expected<void, std::string>> write(std::string_view bytes) override {
        written += bytes;
        co_return expected<void, std::string>{};
    }
    // Resetting the sender closes the channel, which wakes a pending read and makes later ones
    // return at once.
    void cancel() override { hold_.reset(); }
    std::string written;

private:
    std::string hello_;  // what follows the preface and an empty SETTINGS
    bool sent_ = false;
    std::optional<common::async::Sender<int>> hold_;
    std::optional<common::async::Receiver<int>> wait_;
};

TEST(McpHttp2, AnIdleConnectionEndsWithGoaway) {
    common::async::Runtime runtime{common::async::Runtime::Options{.worker_threads = 2}};
    SilentPeer peer;
    // The peer never closes, so block_on comes back only because the server ends the connection by
    // itself after 200 ms without work. The handler is there to fill the signature; no request
    // reaches it.
    const auto ended = runtime.block_on(serve_http2(
        peer, {}, common::PeerAddress{"127.0.0.1", 5000, false},
        [](HttpRequest, std::optional<std::string>) -> Async<HttpReply> {
            co_return HttpReply::text(200, "");
        },
        std::chrono::milliseconds(200)));
    EXPECT_FALSE(ended) << *ended;
    // SETTINGS, the acknowledgement of the peer's, then GOAWAY with NO_ERROR.
    ASSERT_GE(peer.written.size(), 17u);
    // A frame starts with three bytes of length, so its type is at index 3. The error code of the
    // GOAWAY begins at 9 + 4 = 13.
    EXPECT_EQ(peer.written[3], '\x04');
    const std::string goaway = peer.written.substr(peer.written.size() - 17);
    EXPECT_EQ(goaway[3], '\x07');
    EXPECT_EQ(goaway.substr(13), std::string(4, '\0'));
}

TEST(McpHttp2, AnEventStreamItsPeerDoesNotReadIsResetPastItsBound) {
    common::async::Runtime runtime{common::async::Runtime::Options{.worker_threads = 2}};
    // GET /terminal/mcp on stream 1; the peer's window stays at 64 KiB and it never reads more.
    SilentPeer peer(
        std::string("\x00\x00\x2a\x01\x05\x00\x00\x00\x01\x82\x04\x8a\x61\x25\xb2\x93\x54\x3a\x18\xa4"
                    "\x95\xff\x86\x41\x8b\x08\x9d\x5c\x0b\x81\x70\xdc\x6d\xd6\x80\xff\x7a\x88\x25\xb6"
                    "\x50\xc3\xab\xbc\xf2\xe1\x53\x03\x2a\x2f\x2a",
                    51));
    // Answers with an event stream whose producer outruns the peer: 16 chunks of 1 MiB through a
    // channel that holds four. The producer runs as its own task, because the reply has to be
    // returned before anyone reads from the channel.
    auto handler = [&runtime](HttpRequest, std::optional<std::string>) -> Async<HttpReply> {
        auto [tx, rx] = common::async::make_channel<std::string>(4);
        runtime.spawn([tx = std::move(tx)]() mutable -> Async<void> {
            for (int i = 0; i < 16; ++i) {
                // send reports false once the receiving side is gone, so the reset of the stream
                // also ends the producer.
                if (!co_await tx.send(std::string(1u << 20, 'e'))) co_return;
            }
        });
        HttpReply reply;
        reply.content_type = "text/event-stream";
        reply.stream = std::make_shared<EventStream>(EventStream{std::move(rx)});
        co_return reply;
    };
    const auto ended = runtime.block_on(serve_http2(peer, {}, common::PeerAddress{"127.0.0.1", 5000, false},
                                                    handler, std::chrono::milliseconds(200)));
    // Resetting one stream is not a connection error: the connection lives on and then closes
    // normally after its idle time.
    EXPECT_FALSE(ended) << *ended;
    // RST_STREAM on stream 1 with ENHANCE_YOUR_CALM, and no more than the window's worth of body.
    EXPECT_NE(peer.written.find(std::string("\0\0\x04\x03\0\0\0\0\x01\0\0\0\x0b", 13)), std::string::npos);
    // The limit is one chunk of the sixteen. Staying under it shows that the body was held to the
    // peer's window of about 64 KiB and that the rest was never written.
    EXPECT_LT(peer.written.size(), 1u << 20);
}

TEST(McpRoutes, PathsAndDuplicates) {
    McpRouter router;
    auto endpoint = std::make_shared<McpEndpoint>([] { return std::make_shared<EchoHandler>(); },
                                                  local_session_manager());
    router.merge({McpRoute{"/terminal/mcp", endpoint}});
    // A route matches its own path and whatever lies below it after a slash, so /terminal/mcp/x is
    // found while /terminal/mcpx, which merely shares the letters, is not.
    EXPECT_EQ(router.find("/terminal/mcp"), endpoint);
    EXPECT_EQ(router.find("/terminal/mcp/x"), endpoint);
    EXPECT_EQ(router.find("/terminal/mcpx"), nullptr);
    EXPECT_EQ(router.find("/device/mcp"), nullptr);
    // Registering a path twice throws instead of letting one endpoint silently hide the other.
    EXPECT_THROW(router.merge({McpRoute{"/terminal/mcp", endpoint}}), std::logic_error);
    auto services = all_services();
    // The order is part of what is checked, as the services are compared by index. The count is
    // asserted first so that those lookups stay within the vector.
    ASSERT_EQ(services.size(), 3u);
    EXPECT_EQ(services[0]->path(), "terminal");
    EXPECT_EQ(services[0]->name(), "quarn-terminal-mcp");
    EXPECT_EQ(services[1]->path(), "device");
    EXPECT_EQ(services[1]->name(), "quarn-device-mcp");
    EXPECT_EQ(services[2]->path(), "addon");
    EXPECT_EQ(services[2]->name(), "quarn-addon-mcp");
}

// ---- The terminal tools over real shells -----------------------------------------------------------------

class TerminalToolsTest : public SessionTest {
protected:
    // Runs one tool to its end and gives back a plain JSON value: the structuredContent on
    // success, or an object of code and message on a JSON-RPC error. Tests can so compare failures
    // with the same EXPECT_EQ as answers.
    bj::value call(std::string name, bj::object arguments) {
        TerminalTools tools(manager);
        auto outcome = run(tools.call_tool(std::move(name), std::move(arguments)));
        if (!outcome) return bj::object{{"code", outcome.error().code}, {"message", outcome.error().message}};
        return outcome->as_object().at("structuredContent");
    }
    // Puts bytes straight into the session's terminal as if the shell had printed them. The shell
    // does not know of it, so the screen is exact as long as the shell writes nothing itself.
    void feed(SessionId id, std::string_view bytes) {
        with_session(id, [&](session::Session& s) {
            s.terminal.process(bytes);
            return 0;
        });
    }
};

TEST_F(TerminalToolsTest, ScreenScrollbackAndInfo) {
    const SessionId id = create("default-shell", {24, 80});
    ASSERT_TRUE(wait_for_screen(id, "$ "));
    const std::string text_id = id.to_string();

    // The line's own echo shows "ready" with the cursor on row 1 as well: only the cleared screen holding
    // the printed line alone says the shell has written all it will before the test's bytes go in. The
    // shell becomes the sleep, which ends with the session: a job started as the session closes can
    // miss the hang-up and outlive the test.
    type(id, "stty -echo; clear; printf 'ready\\n'; exec sleep 3600\r");
    const bj::value below_ready = bj::object{{"row", 1}, {"col", 0}};
    // Text and cursor have to be right in the same answer. The text alone could match before the
    // cursor has settled on the row below.
    ASSERT_TRUE(session::testing::wait_until([&] {
        const bj::value shown = call("get_screen", {{"terminal_id", text_id}});
        return shown.at("text") == "ready\n" && shown.at("cursor") == below_ready;
    })) << screen(id);

    // A screen whose only rows are "$ ls" and an indented row joins them into one line.
    feed(id, "\x1b[H\x1b[2J$ ls\r\n  foo  bar   \r\n");
    // From here on the local value hides the fixture's screen() helper, so the rest of this test
    // reads the screen through the tool.
    bj::value screen = call("get_screen", {{"terminal_id", text_id}});
    // The blanks that indent the second row shrink to one space at the join and those at its end
    // go, while the two between foo and bar stay.
    EXPECT_EQ(screen.at("text"), "$ ls foo  bar\n");
    EXPECT_EQ(screen.at("size"), (bj::object{{"rows", 24}, {"cols", 80}}));
    // Cursor positions count from 0 on the real grid: two line feeds put it on row 2 even though
    // the text was joined into one line.
    EXPECT_EQ(screen.at("cursor"), (bj::object{{"row", 2}, {"col", 0}}));
    EXPECT_TRUE(screen.at("timestamp").as_string().starts_with("unix:"));

    // A soft-wrapped long line is one line.
    feed(id, "\x1b[H\x1b[2J" + std::string(100, 'w') + "\r\n");
    // 100 characters fill one row of 80 and 20 cells of the next. The wrap was the terminal's, so
    // no line break may show up in the text.
    EXPECT_EQ(call("get_screen", {{"terminal_id", text_id}}).at("text"),
              bj::value(std::string(100, 'w') + "\n"));
    feed(id, "\x1b[H\x1b[2J");
    EXPECT_EQ(call("get_screen", {{"terminal_id", text_id}, {"include_scrollback", true}}).at("text"), "");

    // 10 rows into the scrollback, then a full screen: 34 lines, the screen rows last.
    feed(id, "\x1b[3J\x1b[H\x1b[2J");
    std::string rows;
    // The last row goes without a line feed, which would scroll once more. 34 rows on a 24-row
    // screen then leave exactly 10 in the scrollback.
    for (int i = 1; i <= 34; ++i)
        rows += "row" + std::to_string(i) + (i < 34 ? "\r\n" : "");
    feed(id, rows);
    bj::value scrollback = call("get_scrollback", {{"terminal_id", text_id}});
    const auto& lines = scrollback.at("lines").as_array();
    ASSERT_EQ(lines.size(), 34u);
    EXPECT_EQ(scrollback.at("start_line"), 0);
    // The blank after "row1" is part of the check; without it row10 to row19 would match as well.
    EXPECT_EQ(std::string(lines.front().as_string()).substr(0, 5), "row1 ");
    EXPECT_EQ(lines.back().as_string().size(), 80u);  // trailing blanks kept
    bj::value none = call("get_scrollback", {{"terminal_id", text_id}, {"max_lines", 0}});
    EXPECT_EQ(none.at("lines").as_array().size(), 0u);
    // start_line is the index of the first line returned, counted from the oldest: 34 lines less
    // the number asked for. Asking for none gives 34, asking for 5 gives 29.
    EXPECT_EQ(none.at("start_line"), 34);
    EXPECT_EQ(call("get_scrollback", {{"terminal_id", text_id}, {"max_lines", 5}}).at("start_line"), 29);

    // Metadata from the session list; the reading tools and the writing tools disagree on a missing id.
    with_session(id, [](session::Session& s) {
        s.app = core::SessionApp{"Claude"};
        s.app_status = core::SessionAppStatus::ConfirmingSpecial;
        return 0;
    });
    bj::value info = call("get_terminal_info", {{"terminal_id", text_id}});
    EXPECT_EQ(info.at("id"), bj::value(text_id));
    // App names and status names are both answered in lower case, and a status of two words is run
    // together without a separator.
    EXPECT_EQ(info.at("app"), "claude");
    EXPECT_EQ(info.at("app_status"), "confirmingspecial");
    EXPECT_TRUE(info.at("os").is_null() || info.at("os") == bj::value("linux") ||
                info.at("os") == bj::value("macos") || info.at("os") == bj::value("windows"))
        << info.at("os");
    bj::value listed = call("list_terminals", {});
    ASSERT_EQ(listed.at("terminals").as_array().size(), 1u);
    // The list must hold the very record that get_terminal_info gives, sequence included. That
    // works because nothing changes the session between the two calls.
    EXPECT_EQ(listed.at("terminals").at(0), info);

    // A well-formed id that no session has, so it gets past the parser and the error comes from
    // the lookup.
    const std::string missing = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
    const bj::value not_found = bj::object{{"code", -32602}, {"message", "terminal not found"}};
    for (const char* tool : {"get_screen", "get_scrollback", "get_terminal_info", "wait_for_prompt"})
        EXPECT_EQ(call(tool, {{"terminal_id", missing}}), not_found) << tool;
    // Tools that act on the session pass on the manager's own error text under -32603, "Internal
    // error", whereas the reading tools above answer -32602 with a fixed message.
    const bj::value session_missing =
        bj::object{{"code", -32603}, {"message", "SessionNotFound(SessionId(" + missing + "))"}};
    EXPECT_EQ(call("send_input", {{"terminal_id", missing}, {"text", "y"}}), session_missing);
    EXPECT_EQ(call("clear_screen", {{"terminal_id", missing}}), session_missing);
    // Zero is a valid 16-bit value and passes the argument check, so the range is enforced here.
    // 1001 is the first value past the upper end.
    EXPECT_EQ(call("resize_terminal", {{"terminal_id", text_id}, {"rows", 0}, {"cols", 80}}),
              (bj::object{{"code", -32602}, {"message", "rows and cols must be between 1 and 1000"}}));
    EXPECT_EQ(call("resize_terminal", {{"terminal_id", text_id}, {"rows", 24}, {"cols", 1001}}).at("code"),
              -32602);
}

TEST_F(TerminalToolsTest, WaitForPromptAndClearScreen) {
    const SessionId id = create("default-shell", {24, 80});
    ASSERT_TRUE(wait_for_screen(id, "$ "));
    const std::string text_id = id.to_string();

    // Any status but Busy counts as ready, including none at all and one that waits for a
    // confirmation, so these calls return without waiting.
    for (auto status : {core::SessionAppStatus::Idle, core::SessionAppStatus::None,
                        core::SessionAppStatus::ConfirmingNormal}) {
        with_session(id, [status](session::Session& s) {
            s.app_status = status;
            return 0;
        });
        bj::value ready = call("wait_for_prompt", {{"terminal_id", text_id}});
        EXPECT_EQ(ready.at("ready"), true);
        // The cursor's whole row, untrimmed.
        EXPECT_EQ(ready.at("last_line"), bj::value("$ " + std::string(78, ' ')));
    }
    with_session(id, [](session::Session& s) {
        s.app_status = core::SessionAppStatus::Busy;
        return 0;
    });
    // A timeout of zero asks for the state as it is now. Running out of time is an ordinary answer
    // with ready false, not an error.
    EXPECT_EQ(call("wait_for_prompt", {{"terminal_id", text_id}, {"timeout_ms", 0}}).at("ready"), false);
    // The largest timeout saturates instead of overflowing; leaving Busy ends the wait.
    std::thread idle([&] {
        // The pause gives the call below time to start waiting while the session is still Busy.
        // Without it the status could change first and the wait itself would go untested.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        with_session(id, [](session::Session& s) {
            s.app_status = core::SessionAppStatus::Idle;
            return 0;
        });
    });
    // If this timeout were simply added to the current time it could wrap into the past, and the
    // call would answer false at once instead of waiting for the thread.
    bj::value waited = call("wait_for_prompt", {{"terminal_id", text_id},
                                                {"timeout_ms", std::numeric_limits<std::uint64_t>::max()}});
    // The thread refers to locals of this test, so it is joined before anything is done with the
    // result.
    idle.join();
    EXPECT_EQ(waited.at("ready"), true);

    // 60 lines are more than the 24 rows of the screen, so there is scrollback for clear_screen to
    // remove.
    type(id, "seq 1 60\r");
    // The prompt after the output too, so that nothing the shell prints lands after the clear.
    ASSERT_TRUE(session::testing::wait_until([&] {
        const std::string text = screen(id);
        const auto at = text.find("\n60 ");
        return at != std::string::npos && text.find("\n$ ", at) != std::string::npos;
    }));
    EXPECT_EQ(call("clear_screen", {{"terminal_id", text_id}}), (bj::object{{"success", true}}));
    bj::value screen = call("get_screen", {{"terminal_id", text_id}});
    EXPECT_EQ(screen.at("text"), "");
    EXPECT_EQ(screen.at("cursor"), (bj::object{{"row", 0}, {"col", 0}}));
    // The 24 lines left are the rows of the empty screen itself: clearing removed the scrollback
    // too, as well as the recent output lines checked next.
    EXPECT_EQ(call("get_scrollback", {{"terminal_id", text_id}}).at("lines").as_array().size(), 24u);
    with_session(id, [](session::Session& s) {
        EXPECT_TRUE(s.recent_output_lines.empty());
        return 0;
    });
    // The shell still runs.
    type(id, "echo alive-$((40+2))\r");
    // The typed text holds the sum and not its result, so "alive-42" can appear only if the shell
    // really ran the command, not through the echo.
    EXPECT_TRUE(wait_for_screen(id, "alive-42"));
}

// ---- The host's start, restart and binding ---------------------------------------------------------------

namespace lifecycle {

// The port field stays zero, which asks the kernel to pick an unused port for the bind;
// getsockname then reads back which one it chose. The socket is closed again so that the host can
// bind the port.
std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// One HTTP/1.1 exchange with 127.0.0.1:port: the status and the Mcp-Session-Id, or status 0 when nothing
// answers.
struct Answer {
    int status = 0;
    std::string session;
};
// Connection: close makes the server end the connection after its answer, and that is what stops
// the read loop. No Authorization header is sent although the config sets a token, so a 200 rests
// on the host admitting this local caller without one.
Answer exchange(std::uint16_t port, const std::string& body, const std::string& session = "") {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return {};
    }
    std::string request =
        "POST /terminal/mcp HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
        "Content-Type: application/json\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n";
    if (!session.empty()) request += "Mcp-Session-Id: " + session + "\r\n";
    request += "\r\n" + body;
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string reply;
    char chunk[4096];
    for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;)
        reply.append(chunk, static_cast<std::size_t>(n));
    ::close(fd);
    Answer answer;
    // In "HTTP/1.1 200" the code starts at index 9 and has three digits. A reply too short to hold
    // it leaves the status at 0, the same as no connection.
    if (reply.size() > 12) answer.status = std::stoi(reply.substr(9, 3));
    const auto at = reply.find("Mcp-Session-Id: ");
    // 16 is the length of the header's name with its colon and blank, 36 that of an id in
    // hyphenated form.
    if (at != std::string::npos) answer.session = reply.substr(at + 16, 36);
    return answer;
}

const std::string kInitialize = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})";
const std::string kPing = R"({"jsonrpc":"2.0","id":2,"method":"ping"})";

class McpServerTest : public SessionTest {
protected:
    // The port and the config text are set before the base SetUp runs, so that the config is there
    // when the base prepares the session manager and settings.
    void SetUp() override {
        port = free_port();
        config_text = R"({"server": {"server_id": "local-server"}, "mcp": {"port": )" + std::to_string(port) +
                      R"(, "access_token": "tok"}})";
        SessionTest::SetUp();
    }
    void TearDown() override {
        // The host works on the manager and the config of the base fixture, so its task is aborted
        // and joined before the base takes them down. Tests that start their own host leave the
        // optional empty.
        if (task) {
            task->abort();
            (void)run(task->join());
        }
        SessionTest::TearDown();
    }
    void start() {
        // The lambda holds a shared pointer to the host, so the server lives as long as its task
        // needs it and not just until start() returns.
        auto host = std::make_shared<McpServer>(manager, config, nullptr, nullptr, nullptr);
        task =
            common::async::spawn(runtime.executor(), [host]() -> Async<void> { (void)co_await host->run(); });
    }
    template <class F>
    void change(F edit) {
        // Edits the MCP part through the config's own update, the way a saved setting arrives, so
        // a running host has to notice the change by itself.
        auto changed = run(
            config->update([edit](config::TerminalServerConfig& c) -> expected<void, config::ConfigError> {
                edit(c.mcp);
                return {};
            }));
        ASSERT_TRUE(changed);
    }
    // Polls, because binding happens in the host's task some time after a start or a change. The
    // port is a parameter since a test may have moved the host away from the fixture's port.
    bool answers(std::uint16_t at) {
        return session::testing::wait_until([&] { return exchange(at, kInitialize).status == 200; });
    }

    std::uint16_t port = 0;
    std::optional<common::async::TaskHandle<void>> task;
};

TEST_F(McpServerTest, RelevantChangesRestartTheHostAndOthersDoNot) {
    start();
    ASSERT_TRUE(answers(port));
    const std::string session = exchange(port, kInitialize).session;
    ASSERT_EQ(session.size(), 36u);
    // The session serves as the probe for restarts: sessions do not carry over to a new endpoint,
    // so a ping that still gets 200 shows that the host was not restarted.
    EXPECT_EQ(exchange(port, kPing, session).status, 200);

    change([](config::McpConfig& mcp) { mcp.stream_throttle_ms = 500; });
    change([](config::McpConfig& mcp) { mcp.templates["mine"] = config::McpTemplateConfig{}; });
    EXPECT_EQ(exchange(port, kPing, session).status, 200);

    change([](config::McpConfig& mcp) { mcp.access_token = "other"; });
    // The port stays the same here, so the restart shows in the session: the new endpoint does not
    // know it and answers 404.
    EXPECT_TRUE(session::testing::wait_until([&] { return exchange(port, kPing, session).status == 404; }));

    const std::uint16_t moved = free_port();
    change([moved](config::McpConfig& mcp) { mcp.port = moved; });
    ASSERT_TRUE(answers(moved));
    // Status 0 means that the connection was refused, so the old port has been given up and is not
    // served beside the new one.
    EXPECT_TRUE(session::testing::wait_until([&] { return exchange(port, kInitialize).status == 0; }));

    // Switching the host off closes its port but does not end its task. The switch back on is
    // picked up without another start().
    change([](config::McpConfig& mcp) { mcp.enabled = false; });
    EXPECT_TRUE(session::testing::wait_until([&] { return exchange(moved, kInitialize).status == 0; }));
    change([](config::McpConfig& mcp) { mcp.enabled = true; });
    EXPECT_TRUE(answers(moved));
}

// Another program on the port, on 127.0.0.1 or on [::1] (where "localhost" may lead an agent and its
// token): the host says so and serves nothing there; a new port is bound as soon as it is saved.
TEST_F(McpServerTest, APortInUseIsReportedAndANewPortIsBoundWithoutARestart) {
    for (const int family : {AF_INET, AF_INET6}) {
        SCOPED_TRACE(family == AF_INET ? "127.0.0.1" : "[::1]");
        // A fresh port for each round, saved before the host exists, so that its very first bind
        // meets the occupied port.
        port = free_port();
        change([this](config::McpConfig& mcp) { mcp.port = port; });
        const int holder = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_storage storage{};
        socklen_t length = 0;
        if (family == AF_INET) {
            auto* address = reinterpret_cast<sockaddr_in*>(&storage);
            address->sin_family = AF_INET;
            address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address->sin_port = htons(port);
            length = sizeof *address;
        } else {
            auto* address = reinterpret_cast<sockaddr_in6*>(&storage);
            address->sin6_family = AF_INET6;
            address->sin6_addr = in6addr_loopback;
            address->sin6_port = htons(port);
            length = sizeof *address;
            const int on = 1;
            ::setsockopt(holder, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        }
        ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&storage), length), 0);
        ASSERT_EQ(::listen(holder, 1), 0);

        auto status = std::make_shared<runtime::ListenerStatus>();
        auto host = std::make_shared<McpServer>(manager, config, nullptr, nullptr, nullptr, status);
        auto running =
            common::async::spawn(runtime.executor(), [host]() -> Async<void> { (void)co_await host->run(); });
        // The failure must show in the shared status while the host's task goes on, as the same
        // host binds the next port below.
        ASSERT_TRUE(session::testing::wait_until(
            [&] { return status->get().kind == runtime::ListenerState::Kind::Failed; }));
        EXPECT_EQ(status->get().port, port);
        EXPECT_TRUE(status->get().detail.starts_with("Port " + std::to_string(port) +
                                                     " is in use by another program"))
            << status->get().detail;
        // With [::1] held, 127.0.0.1 is not served alone.
        if (family == AF_INET6) EXPECT_EQ(exchange(port, kInitialize).status, 0);

        const std::uint16_t moved = free_port();
        // The holder keeps the old port throughout, so the host recovers through the saved change
        // alone and not because the port became free.
        change([moved](config::McpConfig& mcp) { mcp.port = moved; });
        EXPECT_TRUE(answers(moved));
        EXPECT_EQ(status->get().kind, runtime::ListenerState::Kind::Listening);
        EXPECT_EQ(status->get().port, moved);
        // This task is not the fixture's, so TearDown would not end it. It is joined here so that
        // the host does not react to the port saved in the next round.
        running.abort();
        (void)run(running.join());
        ::close(holder);
    }
}

}  // namespace lifecycle

}  // namespace
}  // namespace quarn::server::mcp
