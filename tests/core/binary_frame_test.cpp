// Compact binary frames: every frame kind against bytes laid out by hand, the tolerant tails that
// older writers rely on, the messages the encoder leaves to JSON, the JSON fallback, and the refusal
// of truncated and malformed frames with their texts.

#include "core/protocol/binary_frame.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "core/protocol/messages.hpp"

namespace proto = quarn::core::protocol;
using proto::FrameBytes;
using proto::Message;
using quarn::core::SessionId;

namespace {

SessionId test_id() {
    std::array<std::uint8_t, 16> b{};
    for (std::size_t i = 0; i < b.size(); ++i)
        b[i] = static_cast<std::uint8_t>(i);
    return SessionId(b);
}

// Writes a frame the long way, from the layout tables: little-endian integers, strings as a u32
// length and the bytes, optional strings behind a 0/1 marker.
class Bytes {
public:
    Bytes& raw(std::string_view s) {
        v_.insert(v_.end(), s.begin(), s.end());
        return *this;
    }
    Bytes& id() {
        for (std::uint8_t i = 0; i < 16; ++i)
            v_.push_back(i);
        return *this;
    }
    Bytes& u8(std::uint8_t x) {
        v_.push_back(x);
        return *this;
    }
    Bytes& u16(std::uint16_t x) { return le(x, 2); }
    Bytes& u32(std::uint32_t x) { return le(x, 4); }
    Bytes& u64(std::uint64_t x) { return le(x, 8); }
    Bytes& f32(float x) { return le(std::bit_cast<std::uint32_t>(x), 4); }
    Bytes& str(std::string_view s) { return u32(static_cast<std::uint32_t>(s.size())).raw(s); }
    Bytes& some(std::string_view s) { return u8(1).str(s); }
    Bytes& none() { return u8(0); }
    Bytes& lines(std::initializer_list<std::string_view> l) {
        u32(static_cast<std::uint32_t>(l.size()));
        for (auto s : l)
            str(s);
        return *this;
    }
    FrameBytes done() const { return v_; }
    operator FrameBytes() const { return v_; }  // NOLINT(google-explicit-constructor)

private:
    Bytes& le(std::uint64_t x, int n) {
        for (int i = 0; i < n; ++i)
            v_.push_back(static_cast<std::uint8_t>(x >> (8 * i)));
        return *this;
    }
    FrameBytes v_;
};

Bytes header(std::string_view magic) {
    return Bytes().raw(magic).id();
}

std::vector<std::uint8_t> bytes_of(std::string_view s) {
    return {s.begin(), s.end()};
}

FrameBytes view(std::string_view s) {
    return bytes_of(s);
}

std::string decode_error(const FrameBytes& frame) {
    auto r = proto::from_transport_binary(frame);
    if (r) return "decoded " + r->debug_text();
    return r.error().message;
}

struct Golden {
    std::string name;
    Message message;
    FrameBytes frame;
};

std::vector<Golden> golden_frames() {
    using namespace quarn::core;
    const SessionId id = test_id();
    std::vector<Golden> g;

    g.push_back({"output", proto::Output{id, 0x0102030405060708, bytes_of("hi\x1b[0m")},
                 header("VTO1").u64(0x0102030405060708).raw("hi\x1b[0m")});
    g.push_back({"output, empty", proto::Output{id, 5, {}}, header("VTO1").u64(5)});
    g.push_back({"input without cursor", proto::Input{id, bytes_of("ls\r"), std::nullopt},
                 header("VTI1").u8(0).raw("ls\r")});
    g.push_back({"input with cursor", proto::Input{id, bytes_of("x"), CursorFromEnd{7, 513}},
                 header("VTI1").u8(1).u32(7).u16(513).raw("x")});
    g.push_back({"history chunk", proto::HistoryRawChunk{id, 100, 103, bytes_of("abc")},
                 header("VTH1").u64(100).u64(103).raw("abc")});
    g.push_back({"history snapshot", proto::HistorySnapshot{id, 42, bytes_of("\x1b[H")},
                 header("VTG1").u64(42).raw("\x1b[H")});

    g.push_back({"path content list",
                 proto::PathContentList{
                     id, "/src", {{"a", true, true, false}, {"b.txt", std::nullopt, false, true}}, 9},
                 header("VTP1").str("/src").u64(9).u32(2).str("a").u8(1).str("b.txt").u8(0).u8(1).u8(2)});
    g.push_back(
        {"find files",
         proto::FindFilesResult{
             id, "r1", "todo", 3, true, {{"a.rs", "/p/a.rs", {{12, "// todo"}, {40, "todo!()"}}}}, "cut"},
         header("VTN1")
             .str("r1")
             .str("todo")
             .u32(3)
             .u8(1)
             .some("cut")
             .u32(1)
             .str("a.rs")
             .str("/p/a.rs")
             .u32(2)
             .u32(12)
             .str("// todo")
             .u32(40)
             .str("todo!()")});
    g.push_back(
        {"search path names",
         proto::SearchPathNamesResult{id, "q", "/r", "ma", false, {{"/r/main.c", "main.c", false}}, {}},
         header("VTY1")
             .str("q")
             .str("/r")
             .str("ma")
             .u8(0)
             .none()
             .u32(1)
             .str("/r/main.c")
             .str("main.c")
             .u8(0)});
    g.push_back({"changed files",
                 proto::GitChangedFilesList{id,
                                            "abc",
                                            "/repo",
                                            {{"x.c", GitFileStatus::Added, true, false, false},
                                             {"sub", GitFileStatus::Conflict, false, true, true}}},
                 header("VTC2")
                     .u32(2)
                     .u8(2)
                     .u8(1)
                     .u8(0)
                     .u8(0)
                     .str("x.c")
                     .u8(5)
                     .u8(0)
                     .u8(1)
                     .u8(1)
                     .str("sub")
                     .some("abc")
                     .some("/repo")});
    g.push_back(
        {"changed files cut to the first",
         proto::GitChangedFilesList{
             id, std::nullopt, "/repo", {{"a", GitFileStatus::Untracked, false, false, false}}, 100000},
         header("VTC2").u32(1).u8(4).u8(0).u8(0).u8(0).str("a").none().some("/repo").u64(100000)});
    g.push_back(
        {"git log",
         proto::GitLogList{
             id, std::nullopt, "main", "/repo", {{"h1", "fix", "ann", "today", "2024-01-02", {"p1", "p2"}}}},
         header("VTL1")
             .u32(1)
             .str("h1")
             .str("fix")
             .str("ann")
             .str("today")
             .str("2024-01-02")
             .lines({"p1", "p2"})
             .none()
             .some("main")
             .some("/repo")});
    g.push_back({"git diff", proto::GitDiffResult{id, "a.c", bytes_of("@@ -1 +1 @@\n")},
                 header("VTD1").str("a.c").raw("@@ -1 +1 @@\n")});
    g.push_back({"git stage", proto::GitStage{id, {"a", "b"}, "/repo"},
                 header("VTS1").lines({"a", "b"}).some("/repo")});
    g.push_back(
        {"git unstage", proto::GitUnstage{id, {"a"}, std::nullopt}, header("VTU1").lines({"a"}).none()});
    g.push_back({"git discard", proto::GitDiscard{id, {}, "/r"}, header("VTQ1").lines({}).some("/r")});
    g.push_back({"analyze diff",
                 proto::GitAnalyzeDiffResult{id, {{1, 2, 3, 4, "renames"}}, std::nullopt, true},
                 header("VTA3").u8(1).u32(1).u32(1).u32(2).u32(3).u32(4).str("renames")});

    g.push_back({"branches, plain",
                 proto::GitBranchesResult{
                     id, "main", std::nullopt, {{"main", true, false, std::nullopt}}, std::nullopt, {"v1"}},
                 header("VTB1").some("main").u32(1).str("main").u8(1).u8(0).none().lines({"v1"})});
    g.push_back(
        {"branches, detached without worktrees",
         proto::GitBranchesResult{id, std::nullopt, "deadbeef", {{"x", false, true, std::nullopt}}, "rt", {}},
         header("VTB1").none().u32(1).str("x").u8(0).u8(1).some("rt").lines({}).u32(0).some("deadbeef")});
    g.push_back(
        {"branches with worktrees",
         proto::GitBranchesResult{
             id, "a", std::nullopt, {{"a", true, false, std::nullopt}, {"b", false, false, "/wt/b"}}, {}, {}},
         header("VTB1")
             .some("a")
             .u32(2)
             .str("a")
             .u8(1)
             .u8(0)
             .str("b")
             .u8(0)
             .u8(0)
             .none()
             .lines({})
             .u32(2)
             .none()
             .some("/wt/b")});
    g.push_back(
        {"rebase start",
         proto::GitRebaseStartResult{id, std::nullopt, "feature", {{"h", "m", "a", "d", "squash"}}},
         header("VTR3").none().some("feature").u32(1).str("h").str("m").str("a").str("d").str("squash")});
    g.push_back(
        {"rebase conflict content",
         proto::GitRebaseConflictContentResult{id, "f.c", "base", std::nullopt, "theirs", std::nullopt,
                                               std::nullopt, GitCommitMeta{"t1", "msg", "bo", "now"}},
         header("VTR1")
             .str("f.c")
             .u8(1 | 4 | 32)
             .str("base")
             .str("theirs")
             .str("t1")
             .str("msg")
             .str("bo")
             .str("now")});
    g.push_back(
        {"rebase conflict content, all present",
         proto::GitRebaseConflictContentResult{id, "f", "b", "o", "t", "e", GitCommitMeta{"1", "2", "3", "4"},
                                               GitCommitMeta{"5", "6", "7", "8"}},
         header("VTR1")
             .str("f")
             .u8(63)
             .str("b")
             .str("o")
             .str("t")
             .str("e")
             .str("1")
             .str("2")
             .str("3")
             .str("4")
             .str("5")
             .str("6")
             .str("7")
             .str("8")});
    g.push_back({"rebase resolve", proto::GitRebaseResolve{id, "f.c", "int x;\n"},
                 header("VTR2").str("f.c").str("int x;\n")});
    g.push_back(
        {"rebase AI resolve",
         proto::GitRebaseAiResolve{
             id, 77, "keep both", std::nullopt, "upstream", {{"f.c", {{2, {"b"}, {"o1", "o2"}, {}}}}}},
         header("VTR4")
             .u32(77)
             .str("keep both")
             .u8(2)
             .str("upstream")
             .u32(1)
             .str("f.c")
             .u32(1)
             .u32(2)
             .lines({"b"})
             .lines({"o1", "o2"})
             .lines({})});
    g.push_back(
        {"rebase AI result with hunk",
         proto::GitRebaseAiResolveResult{id, 5,
                                         GitRebaseAiHunkEvent{"f.c", 3, "done", std::vector<std::string>{"l"},
                                                              std::nullopt, "because", 0.75f, std::nullopt},
                                         std::nullopt, false},
         header("VTR5").u32(5).u8(4).str("f.c").u32(3).u8(1).u8(1 | 4 | 8).lines({"l"}).str("because").f32(
             0.75f)});
    g.push_back({"rebase AI result, error and done",
                 proto::GitRebaseAiResolveResult{id, 6, std::nullopt, "no model", true},
                 header("VTR5").u32(6).u8(1 | 2).str("no model")});
    g.push_back({"file content", proto::FileContent{id, "ü.txt", bytes_of("data"), {{1, 4}}, std::nullopt},
                 header("VTF1").str("ü.txt").u32(1).u32(1).u32(4).raw("data")});
    g.push_back({"save file", proto::SaveFile{id, "/a", bytes_of(std::string_view("\0\1", 2))},
                 header("VTF2").str("/a").raw(std::string_view("\0\1", 2))});
    g.push_back(
        {"conversation",
         proto::AiConversationMessages{
             id,
             "c1",
             {{"m1", AiConversationRole::User, AiConversationMessageKind::Text, "t", "", "hello"},
              {"m2", AiConversationRole::Model, AiConversationMessageKind::Thinking, "t2", "big", "hm"}}},
         header("VTA1")
             .str("c1")
             .u32(2)
             .str("m1")
             .u8(1)
             .u8(1)
             .str("t")
             .str("")
             .str("hello")
             .str("m2")
             .u8(2)
             .u8(2)
             .str("t2")
             .str("big")
             .str("hm")});
    g.push_back(
        {"conversation update",
         proto::AiConversationMessagesUpdate{
             id, "c1", 12, {{"m", AiConversationRole::Model, AiConversationMessageKind::Text, "", "", "x"}}},
         header("VTA2").str("c1").u32(12).u32(1).str("m").u8(2).u8(1).str("").str("").str("x")});
    g.push_back(
        {"transcribe audio",
         proto::TranscribeAudio{0x1122334455667788, "ev-1",
                                VoiceInputOptimizationContext(VoiceContextFile{id, "a.rs", 3, 9}),
                                ByteData{bytes_of("\x01\x02\x03\x04")}, true},
         Bytes()
             .raw("VTV2")
             .u8(1)
             .u64(0x1122334455667788)
             .str("ev-1")
             .str(R"({"kind":"file","session_id":"00010203-0405-0607-0809-0a0b0c0d0e0f","file_path":"a.rs",)"
                  R"("start_line":3,"end_line":9})")
             .raw("\x01\x02\x03\x04")});
    return g;
}

TEST(BinaryFrame, GoldenFramesEncodeAndDecode) {
    for (const Golden& g : golden_frames()) {
        SCOPED_TRACE(g.name);
        const auto frame = proto::to_binary_frame(g.message);
        ASSERT_TRUE(frame.has_value());
        EXPECT_EQ(*frame, g.frame);
        auto decoded = proto::from_transport_binary(g.frame);
        ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
        EXPECT_EQ(*decoded, g.message) << decoded->debug_text();
    }
}

// Peers send anything: every prefix and every single-byte corruption of every frame must decode or
// fail with an error, never read outside the frame (the sanitizer builds check the reads).
TEST(BinaryFrame, CutAndCorruptedFramesFailCleanly) {
    for (const Golden& g : golden_frames()) {
        SCOPED_TRACE(g.name);
        for (std::size_t len = 0; len < g.frame.size(); ++len) {
            auto r = proto::from_transport_binary(proto::FrameView(g.frame).first(len));
            if (!r) {
                EXPECT_FALSE(r.error().message.empty());
            }
        }
        for (std::size_t i = 4; i < g.frame.size(); ++i) {
            for (std::uint8_t v : {std::uint8_t{0x00}, std::uint8_t{0x7f}, std::uint8_t{0xff}}) {
                FrameBytes bad = g.frame;
                bad[i] = v;
                auto r = proto::from_transport_binary(bad);
                if (!r) {
                    EXPECT_FALSE(r.error().message.empty());
                }
            }
        }
    }
}

TEST(BinaryFrame, RawFramesHaveTheirFixedOffsets) {
    const SessionId id = test_id();
    const auto output = *proto::to_binary_frame(proto::Output{id, 1, {}});
    EXPECT_EQ(output.size(), 28u);
    EXPECT_EQ(std::string(output.begin(), output.begin() + 4), "VTO1");
    EXPECT_EQ(output[4], 0x00);
    EXPECT_EQ(output[19], 0x0f);
    EXPECT_EQ(output[20], 1);

    const auto plain = *proto::to_binary_frame(proto::Input{id, {'a'}, std::nullopt});
    EXPECT_EQ(plain.size(), 22u);
    EXPECT_EQ(plain[21], 'a');
    const auto with_cursor =
        *proto::to_binary_frame(proto::Input{id, {'a'}, quarn::core::CursorFromEnd{1, 2}});
    EXPECT_EQ(with_cursor.size(), 28u);
    EXPECT_EQ(with_cursor[25], 2);
    EXPECT_EQ(with_cursor[27], 'a');

    const auto history = *proto::to_binary_frame(proto::HistoryRawChunk{id, 1, 2, {'z'}});
    EXPECT_EQ(history.size(), 37u);
    EXPECT_EQ(history[28], 2);
    EXPECT_EQ(history[36], 'z');
}

TEST(BinaryFrame, OlderAndShorterWritersStayReadable) {
    using namespace quarn::core;
    const SessionId id = test_id();
    struct Case {
        std::string name;
        FrameBytes frame;
        Message expected;
    };
    const std::vector<Case> cases = {
        {"listing without flags pass", header("VTP1").str("/").u64(1).u32(2).str("a").u8(0).str("b").u8(7),
         proto::PathContentList{id, "/", {{"a", std::nullopt, false, false}, {"b", true, false, false}}, 1}},
        {"listing with a partial flags pass",
         header("VTP1").str("/").u64(1).u32(2).str("a").u8(0).str("b").u8(0).u8(3),
         proto::PathContentList{
             id, "/", {{"a", std::nullopt, true, true}, {"b", std::nullopt, false, false}}, 1}},
        {"changed files, older form", header("VTC1").u32(1).u8(4).u8(1).str("new.c").some("c"),
         proto::GitChangedFilesList{
             id, "c", std::nullopt, {{"new.c", GitFileStatus::Untracked, true, false, false}}}},
        {"changed files ending after the entries", header("VTC2").u32(0),
         proto::GitChangedFilesList{id, std::nullopt, std::nullopt, {}}},
        {"git log ending after the commit", header("VTL1").u32(0).some("c"),
         proto::GitLogList{id, "c", std::nullopt, std::nullopt, {}}},
        {"stage ending after the paths", header("VTS1").lines({"p"}),
         proto::GitStage{id, {"p"}, std::nullopt}},
        {"stage with an unknown repo-root marker", header("VTS1").lines({"p"}).u8(7).str("/r"),
         proto::GitStage{id, {"p"}, std::nullopt}},
        {"discard with repo-root marker 1", header("VTQ1").lines({}).u8(1).str("/r"),
         proto::GitDiscard{id, {}, "/r"}},
        {"branches ending after the list", header("VTB1").none().u32(1).str("m").u8(1).u8(0),
         proto::GitBranchesResult{
             id, std::nullopt, std::nullopt, {{"m", true, false, std::nullopt}}, std::nullopt, {}}},
        {"branches ending after the worktrees",
         header("VTB1").none().u32(1).str("m").u8(1).u8(0).none().lines({}).u32(1).some("/w"),
         proto::GitBranchesResult{
             id, std::nullopt, std::nullopt, {{"m", true, false, "/w"}}, std::nullopt, {}}},
        {"hunk status other than running or done", header("VTR5").u32(1).u8(4).str("f").u32(0).u8(9).u8(0),
         proto::GitRebaseAiResolveResult{id, 1, GitRebaseAiHunkEvent{"f", 0, "error"}, std::nullopt, false}},
        {"bytes after the last field", header("VTR2").str("p").str("c").u8(0xff),
         proto::GitRebaseResolve{id, "p", "c"}},
        {"non-zero booleans", header("VTA3").u8(9).u32(0),
         proto::GitAnalyzeDiffResult{id, {}, std::nullopt, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto decoded = proto::from_transport_binary(c.frame);
        ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
        EXPECT_EQ(*decoded, c.expected) << decoded->debug_text();
    }
}

TEST(BinaryFrame, ValuesWithoutAnExactFormComeBackNormalised) {
    using namespace quarn::core;
    const SessionId id = test_id();
    // is_dir false has no byte of its own; a hunk status outside running/done reads as "error".
    const Message listing = proto::PathContentList{id, "/", {{"a", false, false, false}}, 0};
    auto back = proto::from_transport_binary(*proto::to_binary_frame(listing));
    ASSERT_TRUE(back.has_value());
    EXPECT_FALSE(back->get<proto::PathContentList>().items[0].is_dir.has_value());

    const Message result =
        proto::GitRebaseAiResolveResult{id, 1, GitRebaseAiHunkEvent{"f", 0, "cancelled"}, {}, true};
    back = proto::from_transport_binary(*proto::to_binary_frame(result));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->get<proto::GitRebaseAiResolveResult>().hunk->status, "error");

    // A confidence that is no finite number is left out, as the JSON form writes it as null: whether
    // the sender wrote it or a peer's frame carries it.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (const float bad : {nan, std::numeric_limits<float>::infinity()}) {
        GitRebaseAiHunkEvent hunk{"f", 0, "done"};
        hunk.confidence = bad;
        back = proto::from_transport_binary(
            *proto::to_binary_frame(proto::GitRebaseAiResolveResult{id, 1, hunk, {}, false}));
        ASSERT_TRUE(back.has_value());
        EXPECT_FALSE(back->get<proto::GitRebaseAiResolveResult>().hunk->confidence.has_value());
    }
    const FrameBytes peer = header("VTR5").u32(1).u8(4).str("f").u32(0).u8(1).u8(8).f32(nan);
    back = proto::from_transport_binary(peer);
    ASSERT_TRUE(back.has_value()) << back.error().message;
    const auto& read = back->get<proto::GitRebaseAiResolveResult>();
    EXPECT_FALSE(read.hunk->confidence.has_value());
    EXPECT_EQ(*proto::to_binary_frame(*back),
              FrameBytes(header("VTR5").u32(1).u8(4).str("f").u32(0).u8(1).u8(0)));
}

TEST(BinaryFrame, EncoderLeavesSomeMessagesToJson) {
    using namespace quarn::core;
    const SessionId id = test_id();
    const std::string bad_utf8 = "a\xff";
    const std::vector<std::pair<std::string, Message>> cases = {
        {"kind without a frame", proto::Resize{id, TerminalSize{24, 80}}},
        {"unit kind", proto::Ping{}},
        {"file content with an error", proto::FileContent{id, "a", {}, {}, "denied"}},
        {"analysis with an error", proto::GitAnalyzeDiffResult{id, {}, "no model", true}},
        {"search chunk with a skipped file",
         proto::FindFilesResult{id, "r", "q", 0, false, {{"a", "a", {}, "Regex match limit exceeded"}}, {}}},
        {"start index beyond 32 bits",
         proto::AiConversationMessagesUpdate{id, "c", std::uint64_t{1} << 32, {}}},
        {"text that is not UTF-8", proto::SaveFile{id, bad_utf8, {}}},
        {"text deep in a list", proto::GitStage{id, {"ok", bad_utf8}, std::nullopt}},
        {"context that cannot be written",
         proto::TranscribeAudio{
             1, "e", VoiceInputOptimizationContext(VoiceContextFile{id, bad_utf8, 1, 2}), {}, false}},
    };
    for (const auto& [name, message] : cases) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(proto::to_binary_frame(message).has_value());
    }
    // The largest start index that fits still gets its frame.
    EXPECT_TRUE(
        proto::to_binary_frame(proto::AiConversationMessagesUpdate{id, "c", 0xffffffffu, {}}).has_value());
}

TEST(BinaryFrame, BytesWithoutAMagicAreReadAsJson) {
    for (const Message& m : {Message(proto::Ping{}), Message(proto::Resize{test_id(), {30, 100}}),
                             Message(proto::Output{test_id(), 3, {1, 2}})}) {
        const std::string text = *m.to_text();
        auto decoded = proto::from_transport_binary(view(text));
        ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
        EXPECT_EQ(*decoded, m);
    }
    // Three bytes match no magic, even the start of one; an unknown magic is not JSON either.
    EXPECT_EQ(decode_error(view("VTO")).rfind("Failed to deserialize message: ", 0), 0u);
    EXPECT_EQ(decode_error(header("VTZ9").u64(0)).rfind("Failed to deserialize message: ", 0), 0u);
}

TEST(BinaryFrame, MalformedFramesAreRefusedWithTheirTexts) {
    const auto id_only = [](std::string_view magic) { return header(magic); };
    struct Case {
        std::string name;
        FrameBytes frame;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"output one byte short", id_only("VTO1").u32(0).u16(0).u8(0),
         "Binary output frame too short: expected at least 28 bytes, got 27"},
        {"input without marker", id_only("VTI1"),
         "Binary input frame too short: expected at least 21 bytes, got 20"},
        {"input with marker 2", id_only("VTI1").u8(2).raw("abcdef"), "Unknown binary input cursor flag 2"},
        {"input cursor cut short", id_only("VTI1").u8(1).u32(1).u8(0),
         "Binary input frame too short for cursor metadata: expected at least 27 bytes, got 26"},
        {"history cut short", id_only("VTH1").u64(0).u32(0).u16(0).u8(0),
         "Binary history frame too short: expected at least 36 bytes, got 35"},
        {"snapshot cut short", id_only("VTG1").u32(0).u16(0).u8(0),
         "Binary history snapshot frame too short: expected at least 28 bytes, got 27"},
        {"header cut short", Bytes().raw("VTP1").u64(0),
         "Binary frame too short: expected at least 20 bytes, got 12"},
        {"string beyond the end", id_only("VTR2").u32(10).raw("abc"),
         "Binary frame ended while reading string"},
        {"string length cut", id_only("VTR2").u16(1), "Binary frame ended while reading u32"},
        {"missing byte", id_only("VTA3"), "Binary frame ended while reading byte"},
        {"missing u64", id_only("VTP1").str("/").u32(0), "Binary frame ended while reading u64"},
        {"missing f32", id_only("VTR5").u32(1).u8(4).str("f").u32(0).u8(0).u8(8).u16(0),
         "Binary frame ended while reading f32"},
        {"string not UTF-8", id_only("VTR2").str("ok").str("a\xc3("),
         "Binary frame string is not valid UTF-8: invalid sequence at byte 1"},
        {"surrogate in a string", id_only("VTF2").str("\xed\xa0\x80"),
         "Binary frame string is not valid UTF-8: invalid sequence at byte 0"},
        {"optional marker 7", id_only("VTN1").str("r").str("q").u32(0).u8(0).u8(7),
         "Invalid optional string marker 7"},
        {"git status 6", id_only("VTC2").u32(1).u8(6).u8(0).u8(0).u8(0).str("f"),
         "Unknown git file status 6"},
        {"git status 0, older form", id_only("VTC1").u32(1).u8(0).u8(0).str("f"),
         "Unknown git file status 0"},
        {"conversation role 3", id_only("VTA1").str("c").u32(1).str("m").u8(3).u8(1).str("").str("").str(""),
         "Unknown AI conversation role 3"},
        {"conversation kind 0",
         id_only("VTA2").str("c").u32(0).u32(1).str("m").u8(1).u8(0).str("").str("").str(""),
         "Unknown AI conversation message kind 0"},
        {"transcription of four bytes", Bytes().raw("VTV2"),
         "Binary transcribe audio frame too short: expected at least 5 bytes, got 4"},
        {"transcription without a window id", Bytes().raw("VTV2").u8(0).u32(0),
         "Binary frame ended while reading u64"},
        {"worktree count of neither 0 nor the branches",
         id_only("VTB1")
             .none()
             .u32(2)
             .str("a")
             .u8(0)
             .u8(0)
             .str("b")
             .u8(0)
             .u8(0)
             .none()
             .lines({})
             .u32(1)
             .none(),
         "Git branches binary frame has 1 worktree paths for 2 branches"},
        {"branches with one byte too many",
         id_only("VTB1").none().u32(0).none().lines({}).u32(0).some("h").u8(0),
         "Git branches binary frame has 1 trailing bytes"},
        {"list count far beyond the frame", id_only("VTL1").u32(0xffffffff).str("h"),
         "Binary frame ended while reading u32"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decode_error(c.frame), c.error);
    }
}

TEST(BinaryFrame, InvalidVoiceContextKeepsTheReaderErrorAsCause) {
    for (std::string_view context :
         {R"({"kind":"screen","session_id":"x"})", R"({"kind":"transparent"})",
          R"({"kind":"transparent","session_id":"00010203-0405-0607-0809-0a0b0c0d0e0f"} x)", "not json"}) {
        SCOPED_TRACE(context);
        auto r = proto::from_transport_binary(Bytes().raw("VTV2").u8(0).u64(1).str("e").str(context).done());
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message, "Invalid voice transcription context");
        EXPECT_FALSE(r.error().cause.empty());
    }
}

TEST(BinaryFrame, WritingHelpersRefuseWhatDoesNotFit) {
    FrameBytes out = {9};
    EXPECT_FALSE(proto::append_u32(out, std::uint64_t{1} << 32));
    EXPECT_TRUE(proto::append_u32(out, 0xffffffffu));
    EXPECT_FALSE(proto::append_lines(out, {"fine", "\xc0\x80"}));
    EXPECT_FALSE(proto::append_optional_string(out, std::string("\xf4\x90\x80\x80")));
    EXPECT_EQ(out, (FrameBytes{9, 0xff, 0xff, 0xff, 0xff}));  // failed appends left nothing behind
}

}  // namespace
