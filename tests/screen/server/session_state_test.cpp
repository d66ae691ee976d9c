// The resumable-sessions file: what is written, and how each kind of entry reads back.

#include "screen/server/session_state.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace ss = quarn::screen::server::session_state;
namespace cs = quarn::screen::common::server;
namespace fs = std::filesystem;

namespace {

cs::ResumableSession sample() {
    cs::ResumableSession s;
    s.peer = *ss::parse_endpoint("192.0.2.7:40000");
    s.version = 6;
    s.ext_version = 3;
    s.os = 1;
    s.sources = {"main"};
    s.grant_label = "desk";
    for (std::size_t i = 0; i < s.token.size(); ++i)
        s.token[i] = static_cast<std::uint8_t>(0xa0 + i);
    quarn::screen::common::crypto::SessionKeyMaterial k{};
    for (std::size_t i = 0; i < k.size(); ++i)
        k[i] = static_cast<std::uint8_t>(i);
    s.keys = k;
    s.command_sent_no = 12;
    s.stream_frames = {{"main", 4000000000u}};
    s.v7 = cs::V7State{1, 2, 18446744073709551615ull, 5, 6, 7, 0x1234};
    return s;
}

const std::string kToken = "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf";
std::string entry(const std::string& addr, const std::string& token, const std::string& cipher,
                  const std::string& next_seq = "\"6\"") {
    return R"({"addr":")" + addr +
           R"(","version":6,"ext_version":3,"os":1,"sources":["main"],"client_label":"l","token_hex":")" +
           token + R"(","cipher_hex":)" + cipher +
           R"(,"v7":{"server_cid":1,"peer_cid":2,"video_pn_base":"3","seq_pn_base":"4","next_seq_pn":)" +
           next_seq + R"(,"epoch":5}})";
}

TEST(SessionState, WritesTheFormatAndReadsItBack) {
    const auto text = ss::encode({sample()});
    EXPECT_NE(text.find(R"("addr":"192.0.2.7:40000","version":6,"ext_version":3,"os":1,"sources":["main"],)"
                        R"("grant_sources":null,"client_label":"desk","token_hex":"a0a1)"),
              std::string::npos)
        << text;
    EXPECT_NE(
        text.find(
            R"("command_sent_no":12,"stream_watermarks":[["main",4000000000]],"v7":{"server_cid":1,)"
            R"("peer_cid":2,"video_pn_base":"18446744073709551615","seq_pn_base":"5","next_seq_pn":"6",)"
            R"("epoch":7,"stream_tag_mask":4660}}])"),
        std::string::npos)
        << text;
    auto back = ss::decode(text);
    ASSERT_TRUE(back) << back.error();
    ASSERT_EQ(back->size(), 1u);
    const auto& s = (*back)[0];
    EXPECT_EQ(s.token, sample().token);
    EXPECT_EQ(s.keys, sample().keys);
    EXPECT_EQ(s.v7->video_pn_base, 18446744073709551615ull);
    EXPECT_EQ(s.v7->stream_tag_mask, 0x1234);
    EXPECT_EQ(s.stream_frames, sample().stream_frames);
    EXPECT_FALSE(s.viewer);
    EXPECT_EQ(ss::encode({}), "[]");

    // Where the viewer's window is goes along, so that the next process drops or injects its input as
    // this one did.
    auto placed = sample();
    placed.viewer = quarn::screen::common::token::ViewerScreen{":47", "desk"};
    const auto with_viewer = ss::encode({placed});
    EXPECT_NE(with_viewer.find(R"("stream_tag_mask":4660},"viewer_display":":47","viewer_host":"desk"}])"),
              std::string::npos)
        << with_viewer;
    auto placed_back = ss::decode(with_viewer);
    ASSERT_TRUE(placed_back) << placed_back.error();
    EXPECT_EQ((*placed_back)[0].viewer, placed.viewer);
}

TEST(SessionState, EntriesAreKeptSkippedOrTrimmedAsTheirFieldsAllow) {
    const std::string cipher176 = "\"" + std::string(176, 'A') + "\"";
    struct Case {
        std::string name, text;
        int sessions;  // -1: the file is corrupt
        bool keys, v7;
    };
    const std::vector<Case> cases = {
        {"good", "[" + entry("192.0.2.7:1", kToken, cipher176) + "]", 1, true, true},
        {"IPv6 with scope", "[" + entry("[fe80::1%eth0]:9", kToken, "null") + "]", 1, false, true},
        {"bad address", "[" + entry("192.0.2.7", kToken, "null") + "]", 0, false, false},
        {"bad token beside a good one",
         "[" + entry("192.0.2.7:1", kToken.substr(1) + "g", "null") + "," +
             entry("192.0.2.8:1", kToken, "null") + "]",
         1, false, true},
        {"cipher of 175 digits",
         "[" + entry("192.0.2.7:1", kToken, "\"" + std::string(175, 'a') + "\"") + "]", 1, false, true},
        {"v7 number not a u64",
         "[" + entry("192.0.2.7:1", kToken, cipher176, "\"18446744073709551616\"") + "]", 1, true, false},
        {"minimal",
         R"([{"addr":"192.0.2.7:1","version":6,"ext_version":0,"os":0,"sources":[],"client_label":"","token_hex":")" +
             kToken + R"("}])",
         1, false, false},
        {"missing token",
         R"([{"addr":"192.0.2.7:1","version":6,"ext_version":0,"os":0,"sources":[],"client_label":""}])", -1,
         false, false},
        {"member twice", R"([{"addr":"192.0.2.7:1","addr":"192.0.2.7:2"}])", -1, false, false},
        {"not JSON", "[{", -1, false, false},
        {"not an array", "{}", -1, false, false},
        {"empty", "[]", 0, false, false},
    };
    for (const auto& c : cases) {
        auto got = ss::decode(c.text);
        if (c.sessions < 0) {
            EXPECT_FALSE(got) << c.name;
            continue;
        }
        ASSERT_TRUE(got) << c.name << ": " << got.error();
        ASSERT_EQ(static_cast<int>(got->size()), c.sessions) << c.name;
        if (c.sessions == 0) continue;
        EXPECT_EQ((*got)[0].keys.has_value(), c.keys) << c.name;
        EXPECT_EQ((*got)[0].v7.has_value(), c.v7) << c.name;
    }
}

TEST(SessionState, TheFileIsPrivateAndReplacedWhole) {
    const auto dir = fs::temp_directory_path() / ("quarn-state-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    const auto path = dir / "state" / "resumable-sessions.json";
    ss::save({sample()}, path);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    std::ifstream in(path);
    const std::string before((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(ss::decode(before)->size(), 1u);

    // A write cut short leaves a truncated text, which reads as corrupt (the file itself is only ever
    // replaced by a rename); the next write replaces the file whole.
    EXPECT_FALSE(ss::decode(before.substr(0, before.size() / 2)));
    ss::save({}, path);
    std::ifstream again(path);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), {}), "[]");

    setenv("QUARN_SCREEN_SESSION_STATE", "", 1);
    EXPECT_EQ(ss::state_path().filename(), "resumable-sessions.json");
    setenv("QUARN_SCREEN_SESSION_STATE", path.c_str(), 1);
    EXPECT_EQ(ss::state_path(), path);
    unsetenv("QUARN_SCREEN_SESSION_STATE");
    fs::remove_all(dir);
}

}  // namespace
