// The JSON of every frame kind: fixtures written by hand from the protocol's field orders (tag first,
// null for an absent optional) against the writer and the reader, and the reader's recognition rules.

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "screen_ctl/frame.hpp"

namespace sc = quarn::screen_ctl;

namespace {

std::string fixture(const std::string& name) {
    std::ifstream in(std::string(QUARN_SOURCE_DIR) + "/tests/screen_ctl/fixtures/" + name + ".json");
    std::stringstream s;
    s << in.rdbuf();
    std::string text = s.str();
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

sc::Paths sample_paths() {
    return {{"/opt/android-sdk", sc::PathOrigin::Auto, true, ""},
            {std::nullopt, sc::PathOrigin::Env, false, "ADB_PATH names no file"},
            {"/home/dev/agent", sc::PathOrigin::Override, true, ""}};
}

constexpr const char* kToken = "00112233445566778899aabbccddeeff";

sc::Frame req(std::uint64_t id, sc::Cmd c) {
    return sc::Request{id, std::move(c)};
}
sc::Frame res(std::uint64_t id, sc::ResponsePayload r) {
    return sc::Response{id, std::move(r)};
}

struct Case {
    const char* name;
    sc::Frame frame;
};

std::vector<Case> cases() {
    using namespace sc::cmd;
    namespace r = sc::result;
    namespace e = sc::event;
    using Status = quarn::core::ScreenSourceStatus;
    const sc::Paths p = sample_paths();
    return {
        {"hello",
         sc::Hello{1, "1.0.0", 4242, 18446744073709551615ULL, 65535, {"v4", "tokens", "multi-source"}}},
        {"cmd_get_status", req(1, GetStatus{})},
        {"cmd_set_config_none", req(2, SetConfig{})},
        {"cmd_set_config_all", req(3, SetConfig{"/opt/android-sdk", "/opt/android-sdk/platform-tools/adb",
                                                "/home/dev/agent", true, false, true})},
        {"cmd_get_paths", req(4, GetPaths{})},
        {"cmd_list_sources", req(5, ListSources{})},
        {"cmd_grant_token_no_addr",
         req(6, GrantToken{kToken, {"screen:0", "sim:5A3F"}, "127.0.0.1:50112", 60000, std::nullopt})},
        {"cmd_grant_token_addr",
         req(7, GrantToken{kToken, {}, "[::1]:50113", 18446744073709551615ULL, "192.168.1.20"})},
        {"cmd_revoke_token", req(8, RevokeToken{kToken})},
        {"cmd_revoke_tokens", req(9, RevokeTokens{"127.0.0.1:50112"})},
        {"cmd_boot_simulator", req(10, BootSimulator{"5A3F-11"})},
        {"cmd_shutdown_simulator", req(11, ShutdownSimulator{"5A3F-11"})},
        {"cmd_boot_android_emulator", req(12, BootAndroidEmulator{"Pixel_7_API_34"})},
        {"cmd_shutdown_android_emulator", req(13, ShutdownAndroidEmulator{"emulator-5554"})},
        {"cmd_rotate_android_device", req(14, RotateAndroidDevice{"R58M12345"})},
        {"cmd_get_clipboard", req(15, GetClipboard{"5A3F-11"})},
        {"cmd_warmup_input", req(16, sc::cmd::WarmupInput{})},
        {"cmd_get_input_status", req(17, GetInputStatus{})},
        {"cmd_reset_screen_consent", req(18, ResetScreenConsent{})},
        {"cmd_grant_screen_consent", req(19, GrantScreenConsent{})},
        {"cmd_service_status", req(20, ServiceStatus{})},
        {"cmd_service_install", req(21, ServiceInstall{})},
        {"cmd_service_remove", req(22, ServiceRemove{})},
        {"cmd_get_encoders", req(23, GetEncoders{})},
        {"cmd_set_stream_config_all", req(4, SetStreamConfig{"auto", 60, "4k", 0, false})},
        {"cmd_set_stream_config_none", req(24, SetStreamConfig{})},
        {"cmd_shutdown", req(25, Shutdown{})},
        {"result_status",
         res(30, sc::Status{7001,
                            {{1, "screen:0", {"10.0.0.2:50000", "10.0.0.3:50001"}, "libx264"},
                             {65535, "sim:5A3F", {}, std::nullopt}},
                            123456,
                            p})},
        {"result_config_applied", res(31, r::ConfigApplied{p})},
        {"result_paths", res(32, p)},
        {"result_sources",
         res(33, r::Sources{{
                     {"screen:0", sc::SourceKind::Screen, "Built-in Display", Status::Available{}, 2560, 1600,
                      true},
                     {"window:77", sc::SourceKind::Window, "Terminal", Status::Busy{}, std::nullopt,
                      std::nullopt, false},
                     {"sim:5A3F", sc::SourceKind::IosSimulator, "iPhone 15", Status::Streaming{}, 1179, 2556,
                      false},
                     {"android:emulator-5554", sc::SourceKind::AndroidDevice, "Pixel_7_API_34",
                      Status::Unavailable{"device offline"}, std::nullopt, std::nullopt, false},
                 }})},
        {"result_sources_empty", res(34, r::Sources{})},
        {"result_grant_result", res(35, r::GrantResult{true})},
        {"result_warmup_input",
         res(36, r::WarmupInput{false, "timed out before every input stream answered"})},
        {"result_encoders_all", res(37, r::Encoders{{{"auto", "Auto (best available)", true, ""},
                                                     {"vendor", "GPU vendor (NVENC / AMF / QSV)", false,
                                                      "Windows-only encoder backend"}},
                                                    "auto",
                                                    60,
                                                    30,
                                                    "2.5k",
                                                    20000,
                                                    true})},
        {"result_encoders_none", res(38, r::Encoders{{}, "auto", 60, {}, {}, {}, {}})},
        {"result_stream_config_all", res(39, r::StreamConfig{"vendor", 15, "2k", 50000, false})},
        {"result_stream_config_none", res(40, r::StreamConfig{"auto", {}, {}, {}, {}})},
        {"result_clipboard", res(41, r::Clipboard{"line one\nline \"two\" \xC3\xA9"})},
        {"result_service", res(42, r::Service{true, false, "installed, stopped"})},
        {"result_input_status_none",
         res(43, sc::InputStatusInfo{true, false, "/dev/uinput is not writable", std::nullopt})},
        {"result_input_status_all",
         res(44, sc::InputStatusInfo{false, false, "uinput is a Linux-only injection route", true})},
        {"result_screen_consent_reset", res(45, r::ScreenConsentReset{4294967295U})},
        {"result_screen_consent_grant", res(46, r::ScreenConsentGrant{true, "granted"})},
        {"result_ok", res(47, r::Ok{})},
        {"result_error", res(48, r::Error{"service management is Windows-only"})},
        {"event_stream_started", sc::Event(e::StreamStarted{3, "screen:0"})},
        {"event_stream_stopped", sc::Event(e::StreamStopped{3})},
        {"event_stream_error", sc::Event(e::StreamError{"window:77", "window closed"})},
        {"event_client_connected", sc::Event(e::ClientConnected{"10.0.0.2:50000", "10.0.0.2:41000"})},
        {"event_client_disconnected", sc::Event(e::ClientDisconnected{"10.0.0.2:50000"})},
        {"event_paths_changed", sc::Event(e::PathsChanged{p})},
        {"event_stats", sc::Event(sc::Stats{600, 598, 850, 3.25, 1200, 2, 2.0, {"10.0.0.2:50000"}})},
    };
}

sc::Frame decode(std::string_view text) {
    auto f = sc::decode_frame(text);
    EXPECT_TRUE(f.has_value()) << text << ": " << (f ? "" : f.error());
    return f ? *f : sc::Frame{};
}

std::string decode_error(std::string_view text) {
    auto f = sc::decode_frame(text);
    EXPECT_FALSE(f.has_value()) << text;
    return f ? "" : f.error();
}

template <class T>
const T& as(const sc::Frame& f) {
    static const T none{};
    const T* p = std::get_if<T>(&f);
    EXPECT_NE(p, nullptr);
    return p ? *p : none;
}

const sc::Cmd& cmd_of(const sc::Frame& f) {
    return as<sc::Request>(f).cmd;
}
const sc::ResponsePayload& result_of(const sc::Frame& f) {
    return as<sc::Response>(f).result;
}

}  // namespace

TEST(ScreenCtlFrames, EveryKindRoundTripsThroughItsFixture) {
    std::size_t commands = 0, results = 0, events = 0;
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        const std::string expected = fixture(c.name);
        ASSERT_FALSE(expected.empty());
        const auto written = sc::encode_frame(c.frame);
        ASSERT_TRUE(written.has_value()) << written.error();
        EXPECT_EQ(*written, expected);
        const auto read = sc::decode_frame(expected);
        ASSERT_TRUE(read.has_value()) << read.error();
        EXPECT_TRUE(*read == c.frame);
        commands += std::holds_alternative<sc::Request>(c.frame);
        results += std::holds_alternative<sc::Response>(c.frame);
        events += std::holds_alternative<sc::Event>(c.frame);
    }
    // Every member of each union appears in the table.
    std::set<std::size_t> cmd_members, result_members, event_members;
    for (const Case& c : cases()) {
        if (auto* q = std::get_if<sc::Request>(&c.frame)) cmd_members.insert(q->cmd.index());
        if (auto* p = std::get_if<sc::Response>(&c.frame)) result_members.insert(p->result.index());
        if (auto* e = std::get_if<sc::Event>(&c.frame)) event_members.insert(e->index());
    }
    EXPECT_EQ(cmd_members.size(), 23U);
    EXPECT_EQ(result_members.size(), 15U);
    EXPECT_EQ(event_members.size(), 7U);
}

TEST(ScreenCtlFrames, UntaggedRecognitionFollowsTheKindOrder) {
    const std::string hello =
        R"("hello":{"protocol":1,"version":"1.0.0","pid":1,"session_id":2,"udp_port":3,"capabilities":[]})";
    // A complete hello wins over the request keys beside it.
    EXPECT_TRUE(std::holds_alternative<sc::Hello>(decode("{\"id\":1,\"cmd\":\"get_paths\"," + hello + "}")));
    // "cmd" and "result" together: the request comes first.
    EXPECT_TRUE(std::holds_alternative<sc::Request>(decode(R"({"id":1,"cmd":"get_paths","result":"ok"})")));
    const sc::Frame ok = decode(R"({"id":7,"result":"ok"})");
    EXPECT_EQ(as<sc::Response>(ok).id, 7U);
    EXPECT_TRUE(std::holds_alternative<sc::result::Ok>(result_of(ok)));

    const std::string no_variant = "data did not match any variant of untagged enum Frame";
    EXPECT_EQ(decode_error(R"({"id":7})"), no_variant);
    EXPECT_EQ(decode_error(
                  R"({"hello":{"protocol":1,"version":"1.0.0","pid":1,"session_id":2,"capabilities":[]}})"),
              no_variant);
    EXPECT_EQ(decode_error("[]"), no_variant);
    EXPECT_EQ(decode_error("17"), no_variant);
}

TEST(ScreenCtlFrames, ReaderRulesForTagsKeysAndRanges) {
    // The tag as the member's index, anywhere in the object.
    EXPECT_TRUE(std::holds_alternative<sc::cmd::GetPaths>(cmd_of(decode(R"({"id":1,"cmd":2})"))));
    EXPECT_TRUE(std::holds_alternative<sc::result::Ok>(result_of(decode(R"({"id":7,"result":13})"))));
    EXPECT_TRUE(std::holds_alternative<sc::Stats>(std::get<sc::Event>(decode(
        R"({"frames":1,"access_units":1,"avg_pickup_us":1,"avg_encode_ms":1,"delivered":1,"dropped":0,"avg_net_ms":0.5,"clients":[],"event":6})"))));
    EXPECT_EQ(std::get<sc::event::StreamStopped>(
                  std::get<sc::Event>(decode(R"({"stream_id":5,"event":"stream_stopped"})")))
                  .stream_id,
              5);
    // Unknown keys are ignored, also every key beside a member without fields.
    EXPECT_TRUE(std::holds_alternative<sc::cmd::GetPaths>(
        cmd_of(decode(R"({"id":1,"cmd":"get_paths","extra":true})"))));
    EXPECT_TRUE(
        std::holds_alternative<sc::result::Ok>(result_of(decode(R"({"id":7,"result":"ok","message":"x"})"))));
    EXPECT_EQ(std::get<sc::event::ClientConnected>(
                  std::get<sc::Event>(
                      decode(R"({"event":"client_connected","addr":"a","client_label":"b","x":[1]})")))
                  .client_label,
              "b");
    // Defaults and absent optionals.
    EXPECT_EQ(std::get<sc::cmd::SetConfig>(cmd_of(decode(R"({"id":1,"cmd":"set_config"})"))),
              sc::cmd::SetConfig{});
    const auto grant = std::get<sc::cmd::GrantToken>(cmd_of(
        decode(R"({"id":1,"cmd":"grant_token","token":"t","sources":[],"client_label":"l","ttl_ms":1})")));
    EXPECT_FALSE(grant.client_addr.has_value());
    const auto sources = std::get<sc::result::Sources>(result_of(decode(
        R"({"id":1,"result":"sources","entries":[{"spec":"s","kind":"window","title":"t","status":"busy","reason":"ignored"}]})")));
    ASSERT_EQ(sources.entries.size(), 1U);
    EXPECT_FALSE(sources.entries[0].primary);
    EXPECT_FALSE(sources.entries[0].width.has_value());
    EXPECT_EQ(
        std::get<sc::Paths>(
            result_of(decode(
                R"({"id":1,"result":"paths","sdk":{"origin":"auto","valid":false,"detail":""},"adb":{"value":null,"origin":"env","valid":false,"detail":""},"agent_dir":{"value":"/a","origin":"override","valid":true,"detail":""}})")))
            .sdk.value,
        std::nullopt);
    // The array form of an event.
    EXPECT_EQ(
        std::get<sc::event::StreamStopped>(std::get<sc::Event>(decode(R"(["stream_stopped",5])"))).stream_id,
        5);

    // Frames that decode to nothing: each would match its kind but for one fault.
    const std::string no_variant = "data did not match any variant of untagged enum Frame";
    for (
        const char* text : {
            R"({"id":1,"cmd":23})",                             // index out of range
            R"({"id":1,"cmd":"reboot"})",                       // unknown name
            R"({"id":1,"cmd":"set_config","clear_adb":null})",  // null for a flag
            R"({"id":1,"cmd":"grant_token","token":"t","sources":[],"client_label":"l"})",  // no ttl_ms
            R"({"id":1,"cmd":"revoke_tokens","client_label":"a","client_label":"b"})",      // duplicate key
            R"({"id":1,"cmd":"get_paths","cmd":"get_paths"})",                              // duplicate tag
            R"({"id":1,"id":2,"cmd":"get_paths"})",                                         // duplicate id
            R"({"id":-1,"cmd":"get_paths"})",                                               // negative id
            R"({"id":7,"result":15})",
            R"({"id":1,"result":"status","udp_port":65536,"active_streams":[],"uptime_ms":0,"paths":{"sdk":{"origin":"auto","valid":true,"detail":""},"adb":{"origin":"auto","valid":true,"detail":""},"agent_dir":{"origin":"auto","valid":true,"detail":""}}})",
            R"({"id":1,"result":"sources","entries":[{"spec":"s","kind":"window","title":"t","status":"unavailable"}]})",
            R"({"id":1,"result":"sources","entries":[{"spec":"s","kind":"tv","title":"t","status":"busy"}]})",
            R"({"id":1,"result":"sources","entries":[{"spec":"s","kind":"window","title":"t"}]})",
            R"({"id":1,"result":"encoders","entries":[],"fps":60})",  // no current
            R"({"id":1,"result":"paths","sdk":{"origin":"found","valid":true,"detail":""},"adb":{"origin":"auto","valid":true,"detail":""},"agent_dir":{"origin":"auto","valid":true,"detail":""}})",
            R"({"event":"stream_stopped","stream_id":70000})",
            R"({"event":7})",
            R"({"event":"stats","frames":1,"access_units":1,"avg_pickup_us":1,"avg_encode_ms":1,"delivered":1,"dropped":0,"avg_net_ms":0.5})",
            R"(["stream_error","only one"])",
            R"({"event":"stream_started","stream_id":1.5,"source":"s"})",
        }) {
        EXPECT_EQ(decode_error(text), no_variant) << text;
    }
    EXPECT_EQ(
        decode(
            R"({"id":1,"result":"status","udp_port":65535,"active_streams":[],"uptime_ms":0,"paths":{"sdk":{"origin":"auto","valid":true,"detail":""},"adb":{"origin":"auto","valid":true,"detail":""},"agent_dir":{"origin":"auto","valid":true,"detail":""}}})")
            .index(),
        2U);
}

TEST(ScreenCtlFrames, EventReaderExplainsItsRefusals) {
    // The frame reader folds these into the untagged text; the event codec's own texts say why.
    const std::pair<const char*, const char*> refusals[] = {
        {R"({"event":7})", "invalid value: integer `7`, expected variant index 0 <= i < 7"},
        {R"({"event":"stream_paused"})", "unknown variant `stream_paused`, expected one of `stream_started`"},
        {R"({"event":true})", "invalid type: boolean `true`"},
        {R"({"stream_id":1})", "missing field `event`"},
        {R"({"event":"stream_stopped","event":"stream_stopped","stream_id":1})", "duplicate field `event`"},
        {R"({"event":"stream_stopped","stream_id":1,"stream_id":1})", "duplicate field `stream_id`"},
        {R"({"event":"stream_stopped","stream_id":70000})", "invalid value: integer `70000`"},
        {R"({"event":"stats","frames":1,"access_units":1,"avg_pickup_us":1,"avg_encode_ms":1,"delivered":1,"dropped":0,"avg_net_ms":0.5})",
         "missing field `clients`"},
        {R"(["stream_error","only one"])",
         "invalid length 1, expected struct variant Event::StreamError with 2 elements"},
        {R"(["stream_stopped"])",
         "invalid length 0, expected struct variant Event::StreamStopped with 1 element"},
        {R"(["stats",1,1,1,1.5,1,0])", "invalid length 6, expected struct Stats with 8 elements"},
        {R"("stats")", "invalid type: string \"stats\", expected internally tagged enum Event"},
    };
    for (const auto& [text, expected] : refusals) {
        const auto e = sc::decode_event(text);
        ASSERT_FALSE(e.has_value()) << text;
        EXPECT_NE(e.error().find(expected), std::string::npos) << text << " -> " << e.error();
    }
    const auto stats = sc::decode_event(R"([6,600,598,850,3.25,1200,2,2,["c"]])");
    ASSERT_TRUE(stats.has_value()) << stats.error();
    EXPECT_EQ(std::get<sc::Stats>(*stats), (sc::Stats{600, 598, 850, 3.25, 1200, 2, 2.0, {"c"}}));
}

TEST(ScreenCtlFrames, SyntaxFaultsAreParseErrors) {
    EXPECT_NE(decode_error("").find("EOF while parsing"), std::string::npos);
    EXPECT_NE(decode_error(R"({"id":7,"result":"ok"} x)").find("trailing characters"), std::string::npos);
    EXPECT_TRUE(sc::decode_frame("  {\"id\":7,\"result\":\"ok\"} \n").has_value());
    EXPECT_NE(decode_error(R"({"id":7,"result":"ok")").find("EOF while parsing"), std::string::npos);
}

TEST(ScreenCtlFrames, ToolPathsMustBeUtf8ToBeWritten) {
    sc::Paths p = sample_paths();
    p.adb.value = "/opt/\xFF/adb";
    for (const sc::Frame& f :
         {sc::Frame(sc::Response{1, p}), sc::Frame(sc::Event(sc::event::PathsChanged{p})),
          sc::Frame(sc::Response{1, sc::result::ConfigApplied{p}})}) {
        const auto written = sc::encode_frame(f);
        ASSERT_FALSE(written.has_value());
        EXPECT_EQ(written.error(), "path contains invalid UTF-8 characters");
    }
}
