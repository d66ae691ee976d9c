// The instance socket's records, framing and socket path.

#include "common/instance_ipc.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/test_process.hpp"

namespace ipc = quarn::common::ipc;

namespace {

// Checks the exact text written, then reading back, then the refusals. Exact text matters because
// both ends of the socket depend on these field names.
TEST(InstanceIpcTest, ClientRecordsReadAndWrite) {
    using M = ipc::IpcClientMessage;
    // Written forms: "type" first, empty envs and an absent file left out.
    EXPECT_EQ(ipc::to_json(M(ipc::Hello{})), R"({"type":"hello","proto":1})");
    EXPECT_EQ(ipc::to_json(M(ipc::OpenTerminal{"/w", {}, std::nullopt})),
              R"({"type":"open_terminal","cwd":"/w"})");
    // Covers the cases that need care in a string: quotes and the line feed are escaped, while é
    // stays as it is.
    const M full = ipc::OpenTerminal{"/w \"x\"", {{"A", "1"}, {"B", "é\n"}}, "/w/readme.md"};
    EXPECT_EQ(
        ipc::to_json(full),
        R"({"type":"open_terminal","cwd":"/w \"x\"","envs":{"A":"1","B":"é\n"},"file":"/w/readme.md"})");
    // Each record must survive being written and read again. Hello{7} differs from the 1 that a
    // default Hello writes, so a reader that ignored the field would be caught.
    for (const M& m : {M(ipc::Hello{7}), M(ipc::Query{}), M(ipc::Activate{}), full})
        EXPECT_EQ(*ipc::parse_client_message(ipc::to_json(m)), m);

    // Field order is free and unknown keys are ignored; cwd alone gives no envs and no file.
    EXPECT_EQ(*ipc::parse_client_message(R"({"cwd":"/p","x":[1,{}],"type":"open_terminal"})"),
              M(ipc::OpenTerminal{"/p", {}, std::nullopt}));

    // These messages are compared in full, so changing their wording or the order of the listed
    // variants breaks the test.
    const std::pair<const char*, const char*> bad[] = {
        {R"({"type":"open_terminal"})", "missing field `cwd`"},
        {R"({"type":"hello"})", "missing field `proto`"},
        {R"({"type":"bye"})",
         "unknown variant `bye`, expected one of `hello`, `query`, `open_terminal`, `activate`"},
        {R"({"proto":1})", "missing field `type`"},
    };
    for (const auto& [line, error] : bad)
        EXPECT_EQ(ipc::parse_client_message(line).error(), error) << line;
    // Here only the refusal counts, not its text: no JSON, an empty line, text after the record, a
    // negative number and an environment value that is not a string.
    for (const char* line : {"hello", "", R"({"type":"query"} x)", R"({"type":"hello","proto":-1})",
                             R"({"type":"open_terminal","cwd":"/p","envs":{"A":1}})"})
        EXPECT_FALSE(ipc::parse_client_message(line)) << line;
}

TEST(InstanceIpcTest, ServerRecordsReadAndWrite) {
    using R = ipc::IpcServerMessage;
    EXPECT_EQ(ipc::to_json(R(ipc::HelloOk{1, 812})), R"({"type":"hello_ok","proto":1,"pid":812})");
    EXPECT_EQ(ipc::to_json(R(ipc::InstanceState{true, true, 2})),
              R"({"type":"state","connected":true,"is_local":true,"windows":2})");
    EXPECT_EQ(ipc::to_json(R(ipc::ReplyErr{"no"})), R"({"type":"err","reason":"no"})");
    EXPECT_EQ(*ipc::parse_server_message(R"({"windows":3,"is_local":false,"connected":true,"type":"state"})"),
              R(ipc::InstanceState{true, false, 3}));
    // Spaces around a record and unknown keys are accepted, whereas the list below shows that
    // other text after it is not.
    EXPECT_EQ(*ipc::parse_server_message(R"( {"type":"ok","extra":[1]} )"), R(ipc::ReplyOk{}));
    // The value 4294967296 is 2 to the power of 32, one more than an unsigned 32-bit number can
    // hold, so it must be refused rather than wrap to 0.
    for (const auto* bad :
         {R"({"type":"hello_ok","proto":1})", R"({"pid":1})",
          R"({"type":"hello_ok","proto":1,"pid":4294967296})", R"({"type":"ok"} x)", "not json", ""}) {
        EXPECT_FALSE(ipc::parse_server_message(bad)) << bad;
    }
    EXPECT_EQ(ipc::parse_server_message(R"({"type":"bye"})").error(),
              "unknown variant `bye`, expected one of `hello_ok`, `state`, `ok`, `err`");
}

TEST(InstanceIpcTest, LinesEndAtLineFeedsLessOneCarriageReturn) {
    // The third line is two carriage returns before the line feed, and only one is removed, so
    // "\r" remains.
    std::string buffer = "a\r\nb\n\r\r\npartial";
    EXPECT_EQ(ipc::take_line(buffer), "a");
    EXPECT_EQ(ipc::take_line(buffer), "b");
    EXPECT_EQ(ipc::take_line(buffer), "\r");
    EXPECT_EQ(ipc::take_line(buffer), std::nullopt);
    // Text without a line feed stays in the buffer, where the next bytes received can complete it.
    EXPECT_EQ(buffer, "partial");
}

TEST(InstanceIpcTest, SocketFolderIsPrivateAndOurs) {
    quarn::test::TempDir temp;
    const auto home = temp / "home";
    std::filesystem::create_directories(home);
    // The call does more than build a name: it also creates the folder, whose mode is checked
    // below.
    const auto path = ipc::endpoint_for_pid(812, home);
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(*path, home / ".ostrelterminal/instances/ostrel-terminal-client-812.sock");
    struct stat st {};
    ASSERT_EQ(::stat(path->parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // A folder opened to others is closed again; a link in its place is refused.
    ::chmod(path->parent_path().c_str(), 0755);
    ASSERT_TRUE(ipc::endpoint_for_pid(812, home));
    ::stat(path->parent_path().c_str(), &st);
    // The second call for the same process has to repair the mode, not just accept the folder that
    // exists.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    const auto other = temp / "other";
    std::filesystem::create_directories(other / ".ostrelterminal");
    std::filesystem::create_directory_symlink(temp / "elsewhere", other / ".ostrelterminal/instances");
    // The link's target is created before the call, so the refusal is due to the link itself and
    // not to a missing folder.
    std::filesystem::create_directories(temp / "elsewhere");
    EXPECT_FALSE(ipc::endpoint_for_pid(1, other));

    // A path that does not fit a socket address gives no socket.
    const auto deep = temp / std::string(90, 'd');
    std::filesystem::create_directories(deep);
    // Linux allows 108 bytes for a socket path; the 90-character folder and the parts added below
    // it exceed that. The largest 32-bit number gives the longest file name. Finding the text at
    // position 0 means that the error starts with it.
    EXPECT_EQ(ipc::endpoint_for_pid(4294967295u, deep).error().rfind("socket path too long", 0), 0u);
}

}  // namespace
