// The launch runner's pure parts (commands, adapter selection, summary, variables, working folders,
// exit texts), the line splitter of child output, and the Debug Adapter Protocol framing.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include "server/debug/child_process.hpp"
#include "server/debug/dap_codec.hpp"
#include "server/debug/dap_session.hpp"
#include "server/debug/launch_runner.hpp"

namespace quarn::server::debug {
namespace {

using core::DebugLaunchConfig;
using Command = std::optional<std::pair<std::string, std::vector<std::string>>>;

// The cases fix the precedence command, then runtime_executable, then program. In the first, a
// command of one space is passed over, so node runs with runtime_args, then the program, then
// args: node --inspect app.js x. When command wins, program and runtime are left out and args
// follow directly. Blankness decides the choice, but the chosen text keeps its spaces, as " p "
// shows. With pre_tasks alone there is nothing to run and the result is nullopt.
TEST(LaunchRunnerTest, CommandComesFromTheFirstFieldThatIsNotBlank) {
    struct Case {
        DebugLaunchConfig config;
        Command command;
    };
    const std::vector<Case> cases = {
        {{.command = " ",
          .program = "app.js",
          .runtime_executable = "node",
          .runtime_args = {"--inspect"},
          .args = {"x"}},
         std::pair<std::string, std::vector<std::string>>{"node", {"--inspect", "app.js", "x"}}},
        {{.command = "make", .program = "p", .runtime_executable = "r", .args = {"-j"}},
         std::pair<std::string, std::vector<std::string>>{"make", {"-j"}}},
        {{.program = " p ", .args = {"a"}}, std::pair<std::string, std::vector<std::string>>{" p ", {"a"}}},
        {{.program = "", .runtime_executable = "python3", .args = {"a"}},
         std::pair<std::string, std::vector<std::string>>{"python3", {"a"}}},
        {{.name = "n", .pre_tasks = {"make"}}, std::nullopt},
    };
    // The cases carry no names, so the summary is streamed to tell which one failed.
    for (const auto& c : cases)
        EXPECT_EQ(launch_command(c.config), c.command) << launch_summary(c.config);
}

TEST(LaunchRunnerTest, AdapterSelection) {
    struct Case {
        DebugLaunchConfig config;
        bool dap;
        bool codelldb;
    };
    // A type is compared without surrounding spaces or case, so " LLDB " selects CodeLLDB. An
    // adapter that is present counts even when it is empty, and so do an attach request and a
    // debug_server without a type. A blank type counts as no type, which leaves the last case a
    // plain command.
    const std::vector<Case> cases = {
        {{.type = " LLDB "}, true, true},
        {{.type = "cppdbg"}, true, false},
        {{.type = "cppdbg", .adapter = "CodeLLDB"}, true, true},
        {{.adapter = ""}, true, false},
        {{.request = "attach"}, true, false},
        {{.debug_server = 4711}, true, false},
        {{.command = "make", .type = " "}, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_dap_config(c.config), c.dap) << launch_summary(c.config);
        EXPECT_EQ(selects_codelldb(c.config), c.codelldb) << launch_summary(c.config);
    }
}

TEST(LaunchRunnerTest, SummaryVariablesAndWorkingFolder) {
    // The three spellings of the folder variable are spread over a value of each kind: cwd, an
    // environment value, an environment name and a pre-task. The quote and the backslash in args
    // exercise the escaping of the summary.
    DebugLaunchConfig config{.name = "n",
                             .command = "c",
                             .type = "t",
                             .debug_server = 9,
                             .args = {"a \"q\"", "b\\"},
                             .cwd = "${workspaceFolder}/out",
                             .env = {{"A", "${workspaceRoot}"}, {"${workspaceFolder}", "k"}},
                             .pre_tasks = {"${workspace_folder}/x"}};
    // Optional fields print as Some(...) or None and lists as quoted, escaped strings. The
    // environment appears as a count, so neither its names nor its values reach the text.
    EXPECT_EQ(
        launch_summary(config),
        "name='n' type='t' request='' command='c' program='' runtimeExecutable='' args=[\"a \\\"q\\\"\", "
        "\"b\\\\\"] runtimeArgs=[] cwd=Some(\"${workspaceFolder}/out\") preLaunchTask=None "
        "preTasks=[\"${workspace_folder}/x\"] adapter=None adapterArgs=[] debugServer=Some(9) "
        "debugServerHost=None env_count=2");
    // The summary above still showed the raw variables; the replaced texts are in the returned
    // config.
    const auto expanded = expand_launch_config(config, "/p");
    EXPECT_EQ(expanded.cwd, "/p/out");
    EXPECT_EQ(expanded.pre_tasks, std::vector<std::string>{"/p/x"});
    // Environment values are expanded but names are not: the entry named ${workspaceFolder} keeps
    // its name.
    EXPECT_EQ(expanded.env, (std::map<std::string, std::string>{{"A", "/p"}, {"${workspaceFolder}", "k"}}));
    EXPECT_EQ(expanded.name, "n");

    EXPECT_EQ(launch_working_folder({}, "/p"), "/p");
    EXPECT_EQ(launch_working_folder({.cwd = "/tmp"}, "/p"), "/tmp");
    EXPECT_EQ(launch_working_folder({.cwd = "build"}, "/p"), "/p/build");
    // An empty cwd is present, not absent, so it is joined like any relative path and leaves a
    // trailing slash, unlike the missing cwd in the first of these calls.
    EXPECT_EQ(launch_working_folder({.cwd = ""}, "/p"), "/p/");
}

TEST(LaunchRunnerTest, ExitTexts) {
    EXPECT_EQ(exit_status_text(0), "exit status: 0");
    // These are raw wait statuses, not exit codes. The exit code sits in the second byte, hence 2
    // << 8, while a signal number sits in the low seven bits with 0x80 as the core dump flag:
    // SIGSEGV | 0x80 is 11 + 128 = 139.
    EXPECT_EQ(exit_status_text(2 << 8), "exit status: 2");
    EXPECT_EQ(exit_status_text(SIGKILL), "signal: 9 (SIGKILL)");
    EXPECT_EQ(exit_status_text(SIGSEGV | 0x80), "signal: 11 (SIGSEGV) (core dumped)");
    EXPECT_TRUE(exited_successfully(0));
    EXPECT_FALSE(exited_successfully(SIGKILL));
}

// The texts of the feeds; the joined form (what a launch sends per read) must join the same texts, in
// messages of at most a piece and a line feed.
std::vector<std::string> split(std::vector<std::string> feeds, std::size_t piece = 1 << 20) {
    // A splitter keeps the unfinished line between feeds, so the two forms need an instance each,
    // fed with the same texts in the same order. With the default piece of 1 MiB none of the short
    // texts is cut; cutting shows in the tests that pass a small piece.
    LineSplitter splitter(piece), joining(piece);
    std::vector<std::string> out, batches;
    for (const auto& f : feeds) {
        splitter.feed(f, out);
        joining.feed_joined(f, batches);
    }
    // Comes after the last feed: it gives out the line still under way and ends it with a line
    // feed, so a trailing "b" becomes "b\n".
    splitter.finish(out);
    joining.finish(batches);
    std::string joined, expected;
    for (const auto& batch : batches) {
        joined += batch;
        // The one extra byte is the line feed. With a piece of 4, "klmn\n" is five bytes long.
        EXPECT_LE(batch.size(), piece + 1) << batch;
    }
    for (const auto& text : out)
        expected += text;
    // The batches may hold several lines, so their boundaries differ from those of the single
    // texts; what must agree is the concatenation.
    EXPECT_EQ(joined, expected);
    return out;
}

TEST(LineSplitterTest, OneByteThatIsNotPlainTextAnywhereInARunOfLinesIsSeen) {
    // A carriage return, a byte that is not UTF-8 or a character beyond ASCII at every place of a run
    // of lines: the joined form must cut and mend them as the line-by-line form does.
    std::string lines;
    for (int i = 0; lines.size() < 100; ++i)
        lines += "line " + std::to_string(i) + "\n";
    for (const std::string odd : {"\r", "\xff", "\xc3\xa9"})
        for (std::size_t at = 0; at <= lines.size(); ++at)
            split({std::string(lines).insert(at, odd), "tail\n"});
}

TEST(LineSplitterTest, LinesPiecesAndBytesThatAreNotText) {
    using V = std::vector<std::string>;
    EXPECT_EQ(split({"a\r\nb"}), (V{"a\n", "b\n"}));
    // The carriage return ends one feed and its line feed starts the next, so it has to be held
    // back until the following byte is known.
    EXPECT_EQ(split({"a\r", "\nb\n"}), (V{"a\n", "b\n"}));
    EXPECT_EQ(split({"\n\n"}), (V{"\n", "\n"}));
    // Each byte that is not UTF-8 becomes one replacement character of three bytes, here two for
    // \xff\xfe, and the line after it is unharmed.
    EXPECT_EQ(split({"ok\n\xff\xfe\nafter\n"}), (V{"ok\n", "\xEF\xBF\xBD\xEF\xBF\xBD\n", "after\n"}));
    EXPECT_EQ(split({""}), V{});
    // A line longer than a piece goes in pieces without line feeds, cut between characters.
    EXPECT_EQ(split({"abcdefghij\n"}, 4), (V{"abcd", "efgh", "ij\n"}));
    EXPECT_EQ(split({"abcdefghij", "\n"}, 4), (V{"abcd", "efgh", "ij\n"}));
    EXPECT_EQ(split({"abcdef", "ghij\n"}, 4), (V{"abcd", "efgh", "ij\n"}));
    // With a piece of 3, "ab" plus a two-byte character would be four bytes, so the cut falls
    // early after "ab". Two such characters are again four, so the first goes alone, and the
    // second fits with "x" to make exactly three.
    EXPECT_EQ(split({"ab\xC3\xA9\xC3\xA9xy"}, 3), (V{"ab", "\xC3\xA9", "\xC3\xA9x", "y\n"}));
    // The three bytes go out before the line feed is seen, so the line feed becomes a text of its
    // own.
    EXPECT_EQ(split({"abc\r", "\nd"}, 3), (V{"abc", "\n", "d\n"}));
    // A piece that is exactly full still goes out together with its line feed: "cd\n", not "cd"
    // and "\n".
    EXPECT_EQ(split({"abcd"}, 2), (V{"ab", "cd\n"}));
    // Runs of whole lines, with a line under way before and after them.
    EXPECT_EQ(split({"1\n2\n3\n"}), (V{"1\n", "2\n", "3\n"}));
    EXPECT_EQ(split({"ab", "c\nd\ne\nf", "g\n"}), (V{"abc\n", "d\n", "e\n", "fg\n"}));
    EXPECT_EQ(split({"x\ny\r\nz\n"}), (V{"x\n", "y\n", "z\n"}));
    // A character divided between two feeds is put together again and is not replaced as broken
    // bytes.
    EXPECT_EQ(split({"\xC3", "\xA9\n\xC3\xA9\n\xff\n"}), (V{"\xC3\xA9\n", "\xC3\xA9\n", "\xEF\xBF\xBD\n"}));
    EXPECT_EQ(split({"abcdefghij", "\nk\n"}, 4), (V{"abcd", "efgh", "ij\n", "k\n"}));
    EXPECT_EQ(split({"ab\ncd\nef\n", "ghijkl", "mn\n"}, 4), (V{"ab\n", "cd\n", "ef\n", "ghij", "klmn\n"}));
}

// ---- framing ----------------------------------------------------------------------------------------

struct Read {
    // Held as text written again from the parsed value, so keys appear sorted whatever order the
    // sender used.
    std::vector<std::string> messages;
    std::string end;  // "end", or the error's chain
};

// Polls the reader after each feed, so a message is collected as soon as its last byte is in. With
// finish false the result shows what the reader says while the stream is still open; an empty end
// then means it is waiting.
Read read_all(std::vector<std::string> feeds, bool finish = true) {
    DapReader reader;
    Read out;
    // One pass more than there are feeds: the extra one reports the end of the stream, or just
    // polls again.
    for (std::size_t i = 0; i <= feeds.size(); ++i) {
        if (i < feeds.size()) {
            reader.feed(feeds[i]);
        } else if (finish) {
            reader.finish();
        }
        // One feed can complete several messages, so the reader is drained until it returns
        // something else. A kind that is neither End nor Error leaves end empty and the next feed
        // follows.
        for (;;) {
            auto next = reader.next();
            if (next.kind == DapReader::Next::Kind::Message) {
                out.messages.push_back(next.message.to_text());
                continue;
            }
            if (next.kind == DapReader::Next::Kind::End) out.end = "end";
            if (next.kind == DapReader::Next::Kind::Error) out.end = next.error->chain();
            break;
        }
        // The first end or error is final; later feeds are not handed to the reader.
        if (!out.end.empty()) break;
    }
    return out;
}

TEST(DapCodecTest, ReaderFollowsTheHeaderRules) {
    using V = std::vector<std::string>;
    const std::string body = R"({"type":"event","b":1,"a":2})";
    const std::string framed = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    struct Case {
        std::vector<std::string> feeds;
        V messages;
        std::string end;
    };
    // The last Content-Length wins, a plus sign and bare line feeds are accepted, and the header
    // name is case-sensitive. Lengths of 16 MiB plus one byte and above are refused from the
    // header alone, with no body sent. A stream that stops inside a body is an error, while one
    // that stops inside a header ends normally, as the case with the trailing "Content-Length: 5"
    // shows.
    const std::vector<Case> cases = {
        {{framed + framed}, {R"({"a":2,"b":1,"type":"event"})", R"({"a":2,"b":1,"type":"event"})"}, "end"},
        {{"Content-Type: application/vscode-jsonrpc\r\n" + framed},
         {R"({"a":2,"b":1,"type":"event"})"},
         "end"},
        {{"Content-Length: 99\r\nContent-Length: +2\n\n{}"}, {"{}"}, "end"},
        {{"content-length: 2\r\n\r\n{}"}, {}, "DAP message missing Content-Length"},
        {{"Content-Length: x\r\n\r\n"}, {}, "Invalid DAP Content-Length: invalid digit found in string"},
        {{"Content-Length:\r\n\r\n"},
         {},
         "Invalid DAP Content-Length: cannot parse integer from empty string"},
        {{"Content-Length: 99999999999999999999999\r\n\r\n"},
         {},
         "Invalid DAP Content-Length: number too large to fit in target type"},
        {{"Content-Length: 1099511627776\r\n\r\n"}, {}, "DAP message too large: 1099511627776 bytes"},
        {{"Content-Length: 16777217\r\n\r\n"}, {}, "DAP message too large: 16777217 bytes"},
        {{"Content-Length: 10\r\n\r\n{\"a\":"}, {}, "early eof"},
        {{"Content-Length: 3\r\n\r\n{x}"}, {}, "Invalid DAP JSON body: "},
        {{framed, "Content-Length: 5\r\n"}, {R"({"a":2,"b":1,"type":"event"})"}, "end"},
        {{"Content-Le\xff: 1\r\n\r\n"}, {}, "stream did not contain valid UTF-8"},
        {{std::string(70000, 'x')}, {}, "DAP header line longer than 65536 bytes"},
    };
    for (const auto& c : cases) {
        const auto got = read_all(c.feeds);
        // Cut to 60 characters because one case feeds 70000 of them.
        EXPECT_EQ(got.messages, c.messages) << c.feeds[0].substr(0, 60);
        // Compared as a prefix, since the JSON case goes on with the parser's own words.
        EXPECT_EQ(got.end.substr(0, c.end.size()), c.end) << c.feeds[0].substr(0, 60) << " -> " << got.end;
    }
    // Byte by byte, the same message.
    std::vector<std::string> bytes;
    for (char ch : framed)
        bytes.emplace_back(1, ch);
    EXPECT_EQ(read_all(bytes).messages, V{R"({"a":2,"b":1,"type":"event"})"});
    // Without the end of the stream an incomplete message is only waited for.
    EXPECT_EQ(read_all({framed.substr(0, 25)}, false).end, "");
}

TEST(DapCodecTest, TheServersRequestsAreCompactWithSortedKeys) {
    EXPECT_EQ(
        encode_dap_message(initialize_request()),
        "Content-Length: 301\r\n\r\n"
        R"({"arguments":{"adapterID":"lldb","clientID":"ostrel-terminal","clientName":"Ostrel Terminal",)"
        R"("columnsStartAt1":true,"linesStartAt1":true,"pathFormat":"path","supportsRunInTerminalRequest":false,)"
        R"("supportsVariablePaging":true,"supportsVariableType":true},"command":"initialize","seq":1,"type":"request"})");
    // The sequence numbers are fixed parts of the requests: 1 for initialize, 2 for launch or
    // attach, 3 for configurationDone.
    EXPECT_EQ(configuration_done_request().to_text(),
              R"({"arguments":{},"command":"configurationDone","seq":3,"type":"request"})");
    struct Case {
        DebugLaunchConfig config;
        std::string text;
    };
    // The command is the trimmed, lower-case request, while the arguments repeat it as written: "
    // Attach " gives "attach". A blank request becomes launch in both places. A missing cwd takes
    // the given folder, but a relative one is passed on unjoined. An empty program and an empty
    // environment are left out, and a missing type is sent as lldb.
    const std::vector<Case> cases = {
        {{.name = "n", .request = " Attach ", .cwd = "build"},
         R"({"arguments":{"args":[],"cwd":"build","name":"n","request":" Attach ","stopOnEntry":false,"type":"lldb"},)"
         R"("command":"attach","seq":2,"type":"request"})"},
        {{.name = "n", .program = "/p/prog", .request = " ", .args = {"a"}, .env = {{"K", "v"}}},
         R"({"arguments":{"args":["a"],"cwd":"/work","env":{"K":"v"},"name":"n","program":"/p/prog","request":"launch",)"
         R"("stopOnEntry":false,"type":"lldb"},"command":"launch","seq":2,"type":"request"})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(launch_request(c.config, "/work").to_text(), c.text);
}

TEST(DapSessionTest, ForwardingNeedsARunningSessionAndTheAdapterPathNamesThisBuild) {
    // A fresh random id belongs to no running session, so the lookup has to fail.
    const auto id = core::SessionId::new_random();
    EXPECT_EQ(forward_to_adapter(id, core::json::Value()).error().chain(),
              "No active DAP session for " + id.short_string());
    EXPECT_EQ(codelldb_adapter_path("/home/u"),
              "/home/u/.ostrelterminal/extensions/codelldb/adapter/codelldb");
    const std::string text = missing_adapter_text("/x");
#if defined(__aarch64__)
    EXPECT_EQ(text,
              "CodeLLDB adapter not found at /x. Install codelldb-linux-arm64 under "
              "~/.ostrelterminal/extensions first.");
#else
    EXPECT_EQ(text,
              "CodeLLDB adapter not found at /x. Install codelldb-linux-x64 under "
              "~/.ostrelterminal/extensions first.");
#endif
}

}  // namespace
}  // namespace quarn::server::debug
