// The JSON text form of Message: what the reader accepts and refuses (with its error texts and
// positions), what the writer produces, and the diagnostic text.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/protocol/messages.hpp"
#include "text_case.hpp"

namespace quarn::core::protocol {
namespace {

using testing::check;
using testing::kId;
using testing::TextCase;

TEST(MessageText, UnitKindsAndTheOuterForm) {
    const std::vector<TextCase> cases = {
        {R"("Ping")", R"("Ping")", ""},
        {R"({"Ping":null})", R"("Ping")", ""},
        {R"( {"ListSessions" : null} )", R"("ListSessions")", ""},
        {R"({"Ping":{}})", "", "invalid type: map, expected unit variant at line 1 column 9"},
        {R"({"Ping":false})", "", "invalid type: boolean `false`, expected unit variant"},
        {R"("Hello")", "", "invalid type: unit variant, expected struct variant at line 1 column 7"},
        {R"("ScreenStreamReady")", "", "invalid type: unit variant, expected newtype variant"},
        {R"("hello")", "", "unknown variant `hello`, expected one of `Hello`, `AuthChallenge`, "},
        {R"({"ping":null})", "", "unknown variant `ping`, expected one of `Hello`"},
        {R"({"AuthResponse":{}})", R"({"AuthResponse":{}})", ""},
        {R"({"Ping":null,"Pong":null})", "", "expected value at line 1 column 13"},
        {"{\"Ping\":null} \n\t", R"("Ping")", ""},
        {R"({"Ping":null}x)", "", "trailing characters at line 1 column 14"},
        {"\"Ping\"\n  x", "", "trailing characters at line 2 column 3"},
        {"", "", "EOF while parsing a value at line 1 column 0"},
        {" \n ", "", "EOF while parsing a value"},
        {"[\"Ping\"]", "", "expected value at line 1 column 1"},
        {"7", "", "expected value at line 1 column 1"},
        {"\xEF\xBB\xBF\"Ping\"", "", "expected value at line 1 column 1"},
        {R"({"Ping")", "", "EOF while parsing an object"},
        {R"({"Ping" null})", "", "expected `:` at line 1 column 9"},
        {R"({"Ping":null)", "", "EOF while parsing an object"},
        {R"({})", "", "expected value"},
        {R"({"Hello":5})", "", "invalid type: integer `5`, expected struct variant Message::Hello"},
        {R"({"Hello":"x"})", "", "invalid type: string \"x\", expected struct variant Message::Hello"},
    };
    for (const auto& c : cases)
        check(c);
}

TEST(MessageText, UnknownVariantListsEveryNameInOrder) {
    auto m = Message::from_text(R"("Nope")");
    ASSERT_FALSE(m);
    const std::string& text = m.error().message;
    std::string names;
    for (std::size_t i = 0; i < kMessageKindCount; ++i) {
        names += (i ? ", `" : "`") + std::string(message_kind_name(static_cast<MessageKind>(i))) + "`";
    }
    EXPECT_EQ(text, "Failed to deserialize message: unknown variant `Nope`, expected one of " + names +
                        " at line 1 column 6");
}

TEST(MessageText, StructPayloads) {
    const std::vector<TextCase> cases = {
        // Keys in any order; unknown keys skipped with their value, however nested; malformed still fails.
        {R"({"AuthResponse":{"x":{"y":[1,{"z":null}]},"proof":"p"}})", R"({"AuthResponse":{"proof":"p"}})",
         ""},
        {R"({"AuthResponse":{"x":[1,]}})", "", "trailing comma"},
        {R"({"AuthResponse":{"x":[1,}})", "", "expected value"},
        {R"({"AuthResponse":{"x":tru}})", "", "expected ident"},
        // Missing, duplicate: every key read first, then the first missing one in declaration order.
        {R"({"Hello":{}})", "", "missing field `protocol_version` at line 1 column 11"},
        {R"({"Hello":{"protocol_version":10}})", "", "missing field `client_version`"},
        {R"({"CloseTab":{"tab_id":"$ID","tab_id":"$ID"}})", "", "duplicate field `tab_id`"},
        {R"({"Hello":{"client_version":1}})", "", "invalid type: integer `1`, expected a string"},
        // Array form: fields in order; may end early where the rest have defaults.
        {R"({"HelloAck":[10,"1.0.0"]})", "",
         "invalid length 2, expected struct variant Message::HelloAck with 5 elements at line 1 column 24"},
        {R"({"HelloAck":[10,"1.0.0",null]})",
         R"({"HelloAck":{"protocol_version":10,"server_version":"1.0.0","auth_token":null,"message_encryption":false}})",
         ""},
        {R"({"HelloAck":{"protocol_version":10,"server_version":"1.0.0"}})",
         R"({"HelloAck":{"protocol_version":10,"server_version":"1.0.0","auth_token":null,"message_encryption":false}})",
         ""},
        {R"({"SessionCreated":["$ID","x"]})", "",
         "invalid length 2, expected struct variant Message::SessionCreated with 1 elements"},
        {R"({"SessionCreated":[]})", "",
         "invalid length 0, expected struct variant Message::SessionCreated with 1 elements"},
        {R"({"SessionCreated":["$ID"]})", R"({"SessionCreated":{"session_id":"$ID"}})", ""},
        // Integers: exact ranges, no fraction or exponent.
        {R"({"RequestReverseProxy":{"target_port":65535}})",
         R"({"RequestReverseProxy":{"target_port":65535,"auth_token":null}})", ""},
        {R"({"RequestReverseProxy":{"target_port":65536}})", "",
         "invalid value: integer `65536`, expected u16"},
        {R"({"RequestReverseProxy":{"target_port":-1}})", "", "invalid value: integer `-1`, expected u16"},
        {R"({"RequestReverseProxy":{"target_port":1.0}})", "",
         "invalid type: floating point `1.0`, expected u16"},
        {R"({"RequestReverseProxy":{"target_port":1e2}})", "",
         "invalid type: floating point `100.0`, expected u16"},
        {R"({"RequestReverseProxy":{"target_port":"80"}})", "", "invalid type: string \"80\", expected u16"},
        {R"({"RelayScreenSourcesRequest":{"request_id":18446744073709551615}})",
         R"({"RelayScreenSourcesRequest":{"request_id":18446744073709551615}})", ""},
        {R"({"RelayScreenSourcesRequest":{"request_id":18446744073709551616}})", "",
         "invalid value: integer `18446744073709551616`, expected u64"},
        {R"({"RelayScreenSourcesRequest":{"request_id":01}})", "", "invalid number"},
        // Floats: any number, integers included; the shortest text that reads back.
        {R"({"ScreenStreamStats":{"frames":1,"avg_pickup_us":2,"avg_encode_ms":3,"delivered":4,"dropped":5,"avg_net_ms":1e-7}})",
         R"({"ScreenStreamStats":{"frames":1,"avg_pickup_us":2,"avg_encode_ms":3.0,"delivered":4,"dropped":5,"avg_net_ms":1e-07}})",
         ""},
        {R"({"ScreenStreamStats":{"frames":1,"avg_pickup_us":2,"avg_encode_ms":null,"delivered":4,"dropped":5,"avg_net_ms":1}})",
         "", "invalid type: null, expected f64"},
        // Booleans are true or false only; null stands for absent in optional fields only.
        {R"({"ApplyEnvironment":{"session_id":"$ID","environment_id":"e","enabled":"true"}})", "",
         "invalid type: string \"true\", expected a boolean"},
        {R"({"AuthResponse":{"proof":null}})", R"({"AuthResponse":{}})", ""},
        {R"({"FindFiles":{"session_id":"$ID","query":"q","request_id":null}})", "",
         "invalid type: null, expected a string"},
        // Session identifiers: any standard form in, the hyphenated lower case out.
        {R"({"SessionCreated":{"session_id":"67E55044-10B1-426F-9247-BB680E5FE0C8"}})",
         R"({"SessionCreated":{"session_id":"$ID"}})", ""},
        {R"({"SessionCreated":{"session_id":"67e5504410b1426f9247bb680e5fe0c8"}})",
         R"({"SessionCreated":{"session_id":"$ID"}})", ""},
        {R"({"SessionCreated":{"session_id":"{67e55044-10b1-426f-9247-bb680e5fe0c8}"}})",
         R"({"SessionCreated":{"session_id":"$ID"}})", ""},
        {R"({"SessionCreated":{"session_id":"urn:uuid:67E55044-10b1-426f-9247-bb680e5fe0c8"}})",
         R"({"SessionCreated":{"session_id":"$ID"}})", ""},
        {R"({"SessionCreated":{"session_id":"67e55044-10b1-426f-9247-bb680e5fe0c"}})", "",
         "invalid value: string \"67e55044-10b1-426f-9247-bb680e5fe0c\", expected a formatted UUID string"},
        {R"({"SessionCreated":{"session_id":"67e55044+10b1-426f-9247-bb680e5fe0c8"}})", "",
         "invalid value: string"},
        {R"({"SessionCreated":{"session_id":7}})", "",
         "invalid type: integer `7`, expected a formatted UUID string"},
        // Strings: escapes read; the writer escapes only what it must.
        {R"({"Error":{"code":"ServerError","message":"a\"b\\c\/d\b\f\n\r\t\u0001\u00e9\ud83d\ude00"}})",
         "{\"Error\":{\"code\":\"ServerError\",\"message\":\"a\\\"b\\\\c/"
         "d\\b\\f\\n\\r\\t\\u0001\xC3\xA9\xF0\x9F\x98\x80\"}}",
         ""},
        {R"({"Error":{"code":"ServerError","message":"\ud83d"}})", "",
         "lone leading surrogate in hex escape"},
        {R"({"Error":{"code":"ServerError","message":"\x"}})", "", "invalid escape"},
        {"{\"Error\":{\"code\":\"ServerError\",\"message\":\"a\tb\"}}", "",
         "control character (\\u0000-\\u001F) found while parsing a string"},
        {R"({"Error":{"code":"ServerError","message":"abc)", "", "EOF while parsing a string"},
        // Enumerations: the name, or the object with the name and null.
        {R"({"Error":{"code":{"RateLimited":null},"message":""}})",
         R"({"Error":{"code":"RateLimited","message":""}})", ""},
        {R"({"Error":{"code":"rate_limited","message":""}})", "",
         "unknown variant `rate_limited`, expected one of `UnknownSession`, `SessionAlreadyExists`, "
         "`InvalidMessage`, "
         "`EncryptionError`, `AuthenticationFailed`, `ServerError`, `RateLimited`"},
        {R"({"Error":{"code":{"RateLimited":1},"message":""}})", "",
         "invalid type: integer `1`, expected unit variant"},
    };
    for (const auto& c : cases)
        check(c);
}

TEST(MessageText, NestingLimitCountsWhatIsRead) {
    // The outer object and the payload count; arrays inside an arbitrary JSON value count too.
    auto dap = [](int arrays) {
        return R"({"DebugDap":{"session_id":")" + std::string(kId) + R"(","message":)" +
               std::string(arrays, '[') + std::string(arrays, ']') + "}}";
    };
    EXPECT_TRUE(Message::from_text(dap(125)));
    auto deep = Message::from_text(dap(126));
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().detail.description, "recursion limit exceeded");
    // A value that is only skipped does not count, however deep.
    const std::string skipped =
        R"({"AuthResponse":{"x":)" + std::string(5000, '[') + std::string(5000, ']') + "}}";
    EXPECT_TRUE(Message::from_text(skipped));
}

TEST(MessageText, ByteInputMustBeUtf8InsideStrings) {
    const std::string text = "{\"Error\":{\"code\":\"ServerError\",\"message\":\"a\xFF\"}}";
    const std::vector<std::uint8_t> bytes(text.begin(), text.end());
    auto m = Message::deserialize(bytes);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message,
              "Failed to deserialize message: invalid unicode code point at line 1 column 44");
    for (std::string bad : {"\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82"}) {
        const std::string t = "{\"Error\":{\"code\":\"ServerError\",\"message\":\"" + bad + "\"}}";
        EXPECT_FALSE(Message::deserialize(std::vector<std::uint8_t>(t.begin(), t.end()))) << bad.size();
    }
    const std::string good = "{\"Error\":{\"code\":\"ServerError\",\"message\":\"\xF0\x9F\x98\x80\"}}";
    EXPECT_TRUE(Message::deserialize(std::vector<std::uint8_t>(good.begin(), good.end())));
}

TEST(MessageText, WriterEscapesOnlyWhatItMust) {
    const Message m = Error{ErrorCode::ServerError, std::string("\x01/\xC3\xA9\x7F\x1F\"\\", 8)};
    EXPECT_EQ(*m.to_text(),
              "{\"Error\":{\"code\":\"ServerError\",\"message\":\"\\u0001/\xC3\xA9\x7F\\u001f\\\"\\\\\"}}");
    // A string that is not UTF-8 cannot be written.
    auto bad = Message(Error{ErrorCode::ServerError, "a\xFF"}).to_text();
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "Failed to serialize message: invalid UTF-8 in a string");
}

TEST(MessageText, NotFiniteFloatsAreWrittenAsNull) {
    const Message m = ScreenStreamStats{1, 2, std::nan(""), 4, 5, INFINITY};
    const std::string text = *m.to_text();
    EXPECT_EQ(
        text,
        R"({"ScreenStreamStats":{"frames":1,"avg_pickup_us":2,"avg_encode_ms":null,"delivered":4,"dropped":5,"avg_net_ms":null}})");
    EXPECT_FALSE(Message::from_text(text));  // the fields are not optional
    const Message result =
        TranscribeAudioResult{.window_id = 1, .event_id = "e", .text = "t", .transcribe_ms = NAN};
    auto back = Message::from_text(*result.to_text());  // optional: null reads as absent
    ASSERT_TRUE(back);
    EXPECT_EQ(back->get<TranscribeAudioResult>().transcribe_ms, std::nullopt);
}

TEST(MessageText, DiagnosticText) {
    const SessionId id = *SessionId::parse(kId);
    EXPECT_EQ(Message(Ping{}).debug_text(), "Ping");
    EXPECT_EQ(Message(Resize{id, {24, 80}}).debug_text(),
              "Resize { session_id: " + std::string(kId) + ", size: TerminalSize { rows: 24, cols: 80 } }");
    // A byte list shows its bytes; ByteData only its length.
    EXPECT_EQ(Message(Output{id, 7, {104, 105}}).debug_text(),
              "Output { session_id: " + std::string(kId) + ", start_offset: 7, data: [104, 105] }");
    TranscribeAudio audio{.window_id = 1, .event_id = "e", .context = VoiceContextFile{id, "f.rs", 2, 3}};
    audio.data.bytes.assign(1048576, 0x41);
    EXPECT_EQ(
        Message(audio).debug_text(),
        "TranscribeAudio { window_id: 1, event_id: \"e\", context: File { session_id: " + std::string(kId) +
            ", file_path: \"f.rs\", start_line: 2, end_line: 3 }, data: <1048576 bytes>, compressed: false "
            "}");
    EXPECT_EQ(Message(Input{id, {}, CursorFromEnd{2, 17}}).debug_text(),
              "Input { session_id: " + std::string(kId) +
                  ", data: [], cursor_from_end: CursorFromEnd { lines_from_end: 2, column: 17 } }");
    // Tokens show only their first 8 characters.
    const std::string ack = Message(HelloAck{10, "1.0.0", "0123456789abcdef", "srv", true}).debug_text();
    EXPECT_EQ(
        ack,
        "HelloAck { protocol_version: 10, server_version: \"1.0.0\", auth_token: \"01234567\xE2\x80\xA6\", "
        "server_id: \"srv\", message_encryption: true }");
    EXPECT_EQ(ack.find("89abcdef"), std::string::npos);
}

TEST(MessageText, PayloadAccess) {
    Message m = SessionCreated{SessionId::new_random()};
    EXPECT_TRUE(m.is<SessionCreated>());
    EXPECT_EQ(m.get_if<Output>(), nullptr);
    EXPECT_NE(m.get_if<SessionCreated>(), nullptr);
    EXPECT_THROW(m.get<Output>(), std::logic_error);
    m.get<SessionCreated>().session_id = *SessionId::parse(kId);
    EXPECT_EQ(*m.to_text(), R"({"SessionCreated":{"session_id":")" + std::string(kId) + R"("}})");
    EXPECT_EQ(Message(Ping{}).msg_name(), "Ping");
    EXPECT_EQ(m.msg_name(), "SessionCreated");
}

}  // namespace
}  // namespace quarn::core::protocol
