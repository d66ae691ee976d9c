// Sessions on real shells: typing and reading the screen back, output to viewers, resize, exit, respawn.

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <optional>
#include <sstream>

#include "pty_test_support.hpp"
#include "session_test_support.hpp"

namespace quarn::server::session::testing {
namespace {

using core::protocol::Output;

class SessionPumpsTest : public SessionTest {};

class ShellSessionTest : public SessionTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(ShellSessionTest, RunsWhatIsTypedAndFollowsItsFolder) {
    // "zsh-plain" runs zsh: the set-up's packages install all three; a machine without one runs the others.
    const std::string spec = GetParam();
    const std::string program = spec.substr(0, spec.find('-'));
    if (!on_path(program)) GTEST_SKIP() << program << " is not installed";
    const auto id = create(GetParam(), {24, 80}, std::nullopt, /*integration=*/true);
    ViewerProbe viewer;
    attach(id, viewer);
    type(id, "printf 'ok%s\\n' 42\r");
    // Only the command's output holds "ok42"; the echo of the typed line holds "ok%s".
    EXPECT_TRUE(wait_for_screen(id, "ok42")) << screen(id);
    EXPECT_TRUE(viewer.wait_for_output("ok42")) << viewer.output();
    // The integrated shell reports its folder (OSC 7), which becomes the session's working path.
    const auto folder = std::filesystem::canonical(temp.path()).string();
    type(id, "cd " + folder + "\r");
    EXPECT_TRUE(wait_until([&] {
        return with_session(id, [](Session& s) { return s.current_working_path; }) == std::optional(folder);
    })) << screen(id);
}

INSTANTIATE_TEST_SUITE_P(Shells, ShellSessionTest, ::testing::Values("bash", "zsh-plain", "fish-plain"));

TEST_F(SessionPumpsTest, OutputReachesViewersWithContiguousOffsets) {
    const auto id = create();
    ViewerProbe viewer;
    attach(id, viewer);
    type(id, "seq 1 20000; echo done-$((6*7))\r");
    ASSERT_TRUE(viewer.wait_for_output("done-42")) << viewer.output().size();
    // The offset after the last output the viewer got; with `check`, each message must start where the
    // one before ended.
    auto viewer_end = [&](bool check) {
        std::uint64_t expected_offset = 0;
        bool first = true;
        for (const auto& message : viewer.messages()) {
            const auto* output = message.get_if<Output>();
            if (!output) continue;
            if (check) {
                EXPECT_EQ(output->session_id, id);
                if (!first) EXPECT_EQ(output->start_offset, expected_offset);
                EXPECT_LE(output->data.size(), SessionManager::kOutputBatchLimit + kPtyReadSize);
            }
            first = false;
            expected_offset = output->start_offset + output->data.size();
        }
        return expected_offset;
    };
    // The shell's prompt may still be on its way after the marker: wait until the viewer has every byte
    // the raw history holds.
    const auto history_end = [&] {
        return with_session(id, [](Session& s) { return s.raw_history.end_offset(); });
    };
    EXPECT_TRUE(wait_until([&] { return viewer_end(false) == history_end(); }))
        << viewer_end(false) << " != " << history_end();
    viewer_end(true);
}

// Small reads may go to the viewers straight from the PTY reader, larger ones through the output queue:
// whatever way each took, the viewer gets exactly the session's history, in order.
TEST_F(SessionPumpsTest, OutputOfMixedSizesReachesViewersWholeAndInOrder) {
    const auto id = create();
    ViewerProbe viewer;
    attach(id, viewer);
    type(id,
         "for i in $(seq 1 90); do printf 'small-%d\\n' $i; [ $((i % 3)) = 0 ] && yes 0123456789 | head -c "
         "20000;"
         " [ $((i % 10)) = 0 ] && sleep 0.02; done; echo done-$((6*7))\r");
    ASSERT_TRUE(viewer.wait_for_output("done-42")) << viewer.output().size();
    std::uint64_t first_offset = 0;
    std::string seen;
    const auto viewer_text = [&] {
        seen.clear();
        for (const auto& message : viewer.messages()) {
            const auto* output = message.get_if<Output>();
            if (!output) continue;
            if (seen.empty()) first_offset = output->start_offset;
            EXPECT_EQ(output->start_offset, first_offset + seen.size());
            seen.append(output->data.begin(), output->data.end());
        }
        return seen;
    };
    const auto history_tail = [&] {
        return with_session(id, [&](Session& s) {
            const auto all = s.raw_history.snapshot();
            const auto skip = static_cast<std::ptrdiff_t>(first_offset - s.raw_history.start_offset());
            return std::string(all.begin() + skip, all.end());
        });
    };
    // The prompt may still be on its way after the marker.
    EXPECT_TRUE(wait_until([&] { return viewer_text().size() == history_tail().size(); }));
    EXPECT_TRUE(viewer_text() == history_tail()) << seen.size() << " bytes seen";
}

// Keys typed one at a time into a program that answers each with the key and 30 000 numbered lines:
// reads taken by the worker that wrote a key and bulk reads through the output queue interleave (most
// keys come while the lines before still flow), and every viewer gets exactly what the program wrote,
// in its order. A viewer that goes away midway holds up nobody.
TEST_F(SessionPumpsTest, TypedKeysAndBulkOutputReachEveryViewerInTheProgramsOrder) {
    const auto id = create();
    ViewerProbe a, b;
    attach(id, a);
    attach(id, b);
    auto [leaving, leaving_end] = common::async::make_unbounded_channel<Message>();
    std::optional<common::async::Receiver<Message>> gone(std::move(leaving_end));
    with_session(id, [&](Session& s) {
        s.viewers.push_back(leaving);
        return 0;
    });
    constexpr int kKeys = 10;
    constexpr int kLines = 30000;
    type(id,
         "stty raw -echo; printf 'go-%s\\n' $((6*7)); i=0; while [ $i -lt 10 ]; do c=$(dd bs=1 count=1 "
         "2>/dev/null);"
         " printf '<%s>' \"$c\"; seq $((i*100000+1)) $((i*100000+30000)); i=$((i+1)); done;"
         " printf 'end-%s' $((6*7)); stty sane\r");
    ASSERT_TRUE(a.wait_for_output("go-42\n")) << a.output();

    const auto line = [](int key, int n) { return "\n" + std::to_string(key * 100000 + n) + "\n"; };
    std::string expected = "go-42\n";
    for (int i = 0; i < kKeys; ++i) {
        const std::string key(1, static_cast<char>('a' + i));
        type(id, key);
        expected += "<" + key + ">";
        for (int n = 1; n <= kLines; ++n)
            expected += std::to_string(i * 100000 + n) + "\n";
        // The next key comes while these lines flow, or now and then once they are all out.
        ASSERT_TRUE(a.wait_for_output(line(i, i % 3 == 0 ? kLines - 1 : kLines / 2))) << i;
        if (i == 2) gone.reset();
    }
    expected += "end-42";
    for (const ViewerProbe* viewer : {&a, &b}) {
        ASSERT_TRUE(viewer->wait_for_output("end-42"));
        const auto text = viewer->output();
        const auto from = text.find("go-42\n");
        EXPECT_TRUE(text.compare(from, expected.size(), expected) == 0)
            << "first difference at "
            << std::mismatch(expected.begin(), expected.end(), text.begin() + from, text.end()).first -
                   expected.begin();
    }
}

// A viewer that reads nothing is cut off at its queue's bound, whichever way the output took; the others
// keep getting theirs.
TEST_F(SessionPumpsTest, AViewerThatStopsReadingStaysBounded) {
    const auto id = create();
    constexpr std::size_t kLimit = 64 * 1024;
    std::atomic<std::size_t> overflowed_at{0};
    auto [stalled, held] = common::async::make_weighed_channel<Message>(
        kLimit, [](const Message& m) { return output_text(m).size() + 256; },
        [&](std::size_t queued) { overflowed_at = queued; });
    with_session(id, [&](Session& s) {
        s.viewers.push_back(stalled);
        return 0;
    });
    ViewerProbe live;
    attach(id, live);
    // About 250 KB: past the bound however the reads batch (a loaded machine reads larger pieces, each
    // weighing less per byte).
    type(id, "for i in $(seq 1 20000); do echo line-$i; done; echo done-$((6*7))\r");
    EXPECT_TRUE(live.wait_for_output("done-42"));
    EXPECT_GT(overflowed_at.load(), 0u);
    EXPECT_LE(overflowed_at.load(), kLimit + 256 + SessionManager::kOutputBatchLimit + kPtyReadSize);
    EXPECT_FALSE(held.try_receive().has_value());  // what it held was dropped
}

// A program floods two viewers with queues bounded and marked as a connection's are. One reads slower
// than the program writes and stops for two seconds on the way, as a busy client does: the program is
// paced to it, so it keeps its queue and gets every byte in order, ending with what the session holds.
// The other reads nothing: its queue overflows once, at its bound, and it is dropped.
TEST_F(SessionPumpsTest, AFloodIsPacedToASlowViewerAndDropsOneThatNeverReads) {
    const auto id = create();
    constexpr std::size_t kLimit = 4 << 20;
    const auto weigh = [](const Message& m) { return output_text(m).size() + 256; };
    std::atomic<std::size_t> slow_overflowed{0}, stalled_overflowed{0};
    auto [slow, slow_rx] = common::async::make_weighed_channel<Message>(
        kLimit, weigh, [&](std::size_t queued) { slow_overflowed = queued; }, kLimit / 4);
    auto [stalled, stalled_rx] = common::async::make_weighed_channel<Message>(
        kLimit, weigh, [&](std::size_t queued) { stalled_overflowed = queued; }, kLimit / 4);
    with_session(id, [&](Session& s) {
        s.viewers.push_back(slow);
        s.viewers.push_back(stalled);
        return 0;
    });

    // About 8 MB/s, with one pause of 2 s once 2 MB have come.
    struct Received {
        std::mutex mutex;
        std::string text;
        std::uint64_t first = 0, end = 0;
        bool contiguous = true;
    } got;
    std::atomic<bool> stop{false};
    std::thread reader([&, rx = std::move(slow_rx)]() mutable {
        bool paused = false;
        while (!stop) {
            auto message = rx.receive_blocking_for(100ms);
            if (!message) {
                if (message.error() == common::async::TryReceiveError::Closed) return;
                continue;
            }
            const auto* output = message->get_if<Output>();
            if (!output) continue;
            std::size_t total = 0;
            {
                std::lock_guard lock(got.mutex);
                if (got.text.empty())
                    got.first = output->start_offset;
                else if (output->start_offset != got.end)
                    got.contiguous = false;
                got.text.append(output->data.begin(), output->data.end());
                got.end = output->start_offset + output->data.size();
                total = got.text.size();
            }
            std::this_thread::sleep_for(std::chrono::microseconds(output->data.size() / 8));
            if (!paused && total > (2 << 20)) {
                paused = true;
                std::this_thread::sleep_for(2s);
            }
        }
    });
    struct JoinOnExit {
        std::thread& t;
        std::atomic<bool>& stop;
        ~JoinOnExit() {
            stop = true;
            t.join();
        }
    } join{reader, stop};

    type(id, "yes flooding | head -c 16000000; echo; echo done-$((6*7))\r");
    const auto history_end = [&] {
        return with_session(id, [](Session& s) { return s.raw_history.end_offset(); });
    };
    const auto received = [&] {
        std::lock_guard lock(got.mutex);
        return got.text;
    };
    ASSERT_TRUE(wait_until(
        [&] { return slow_overflowed > 0 || received().find("done-42") != std::string::npos; }, 120s))
        << received().size();
    ASSERT_EQ(slow_overflowed.load(), 0u)
        << "the slow viewer was dropped after " << received().size() << " bytes";
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard lock(got.mutex);
        return got.end == history_end();
    }));
    EXPECT_FALSE(slow.is_closed());
    const auto held = with_session(id, [](Session& s) {
        return std::make_pair(s.raw_history.start_offset(), s.raw_history.snapshot());
    });
    {
        std::lock_guard lock(got.mutex);
        EXPECT_TRUE(got.contiguous);
        std::size_t lines = 0;
        for (auto at = got.text.find("flooding\r\n"); at != std::string::npos;
             at = got.text.find("flooding\r\n", at + 10))
            ++lines;
        EXPECT_EQ(lines, 16000000u / 9);
        // Its last bytes are the session's.
        ASSERT_GE(held.first, got.first);
        ASSERT_LE(held.first - got.first + held.second.size(), got.text.size());
        EXPECT_TRUE(std::equal(held.second.begin(), held.second.end(),
                               got.text.begin() + static_cast<std::ptrdiff_t>(held.first - got.first)));
    }
    EXPECT_GT(stalled_overflowed.load(), 0u);
    EXPECT_LE(stalled_overflowed.load(), kLimit + 256 + SessionManager::kOutputBatchLimit + kPtyReadSize);
    EXPECT_TRUE(stalled.is_closed());
    EXPECT_FALSE(stalled_rx.try_receive().has_value());
}

// Sessions whose output would wait an hour for viewers that are all behind: a test on them passes only
// if nothing waits.
class UnpacedSessionTest : public SessionTest {
protected:
    UnpacedSessionTest() { manager_options.viewer_catch_up_wait = std::chrono::hours(1); }
};

// A viewer that stops reading holds nobody while another keeps up: the reading one gets the whole flood
// while the stalled one's queue stays past its backlog mark (with room to stay attached).
TEST_F(UnpacedSessionTest, AStalledViewerDoesNotHoldAReadingOne) {
    const auto id = create();
    auto [stalled, held] = common::async::make_weighed_channel<Message>(
        std::size_t{256} << 20, [](const Message& m) { return output_text(m).size() + 256; }, {},
        std::size_t{64} << 10);
    with_session(id, [&](Session& s) {
        s.viewers.push_back(stalled);
        return 0;
    });
    ViewerProbe live;
    attach(id, live);
    type(id, "yes flooding | head -c 4000000; echo done-$((6*7))\r");
    EXPECT_TRUE(live.wait_for_output("done-42"));
    EXPECT_TRUE(stalled.backlogged());
    EXPECT_FALSE(stalled.is_closed());
}

TEST_F(SessionPumpsTest, ResizeIsAppliedBeforeTheNextInput) {
    const auto id = create();
    ViewerProbe viewer;
    attach(id, viewer);
    ASSERT_TRUE(run(manager->resize_session(id, viewer.sender(), 40, 120)));
    // Typed at once, within the 10 ms the deferred resize waits: the input path applies it first.
    type(id, "stty size\r");
    EXPECT_TRUE(wait_for_screen(id, "40 120")) << screen(id);
    const auto size = with_session(id, [](Session& s) { return std::pair{s.size, s.terminal.size()}; });
    EXPECT_EQ(size.first, (TerminalSize{40, 120}));
    EXPECT_EQ(size.second.cols, 120);
}

TEST_F(SessionPumpsTest, TheMostRecentViewerSizeWins) {
    const auto id = create();
    ViewerProbe a, b;
    attach(id, a);
    attach(id, b);
    auto size_is = [&](TerminalSize wanted) {
        return wait_until([&] { return with_session(id, [](Session& s) { return s.size; }) == wanted; });
    };
    ASSERT_TRUE(run(manager->resize_session(id, a.sender(), 30, 100)));
    ASSERT_TRUE(size_is({30, 100}));
    ASSERT_TRUE(run(manager->resize_session(id, b.sender(), 40, 120)));
    ASSERT_TRUE(size_is({40, 120}));

    // B reported last; once it leaves, A's last size is taken again.
    auto left = run(manager->remove_viewer(id, b.sender()));
    ASSERT_TRUE(left);
    EXPECT_EQ(*left, 1u);
    EXPECT_TRUE(size_is({30, 100}));
    // The last viewer leaving keeps the size.
    ASSERT_TRUE(run(manager->remove_viewer(id, a.sender())));
    EXPECT_FALSE(with_session(id, [](Session& s) { return s.pending_resize.has_value(); }));

    // A tool that is no viewer still resizes the session.
    ViewerProbe tool;
    ASSERT_TRUE(run(manager->resize_session(id, tool.sender(), 25, 90)));
    EXPECT_TRUE(size_is({25, 90}));
    EXPECT_TRUE(with_session(id, [](Session& s) { return s.viewer_sizes.empty(); }));
}

TEST_F(SessionPumpsTest, ExitOfTheShellClosesTheSession) {
    const auto id = create();
    ViewerProbe viewer;
    attach(id, viewer);
    type(id, "exit\r");
    auto closed = viewer.wait_for_kind(MessageKind::SessionClosed);
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->get<core::protocol::SessionClosed>().session_id, id);
    EXPECT_TRUE(wait_until([&] { return !exists(id); }));
    // The exit watcher and the reader both report the exit; the second report changes nothing.
    EXPECT_EQ(viewer.count(MessageKind::SessionClosed), 1u);

    auto again = run(manager->close_session(id));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "Session not found: " + id.to_string());
}

TEST_F(SessionPumpsTest, AShellWhoseAgentWasRunningIsRespawned) {
    // A bash as users start it: the respawned shell gets the integration (a respawn asks for no
    // variables, so nothing switches it off), which bash started with --norc would not take.
    const auto id = create("bash");
    ViewerProbe viewer;
    attach(id, viewer);
    with_session(id, [](Session& s) {
        s.app = core::SessionApp{"opencode"};
        return 0;
    });
    type(id, "exit\r");
    ASSERT_TRUE(wait_until([&] { return with_session(id, [](Session& s) { return s.app.name.empty(); }); }));
    // One shell replaced the old one although both the exit watcher and the reader reported its end.
    EXPECT_EQ(with_session(id, [](Session& s) { return s.io_generation; }), 1u);
    // Viewers leave the departed application's modes.
    EXPECT_TRUE(viewer.wait_for_output("\x1b[?1049l\x1b[?1000l"));
    type(id, "printf 'again%s\\n' 7\r");
    EXPECT_TRUE(viewer.wait_for_output("again7")) << viewer.output();
    const auto output = viewer.output();
    EXPECT_EQ(output.find("\x1b[?1049l"), output.rfind("\x1b[?1049l")) << "the modes were reset twice";
    EXPECT_EQ(viewer.count(MessageKind::SessionClosed), 0u);
    EXPECT_TRUE(exists(id));
}

TEST_F(SessionPumpsTest, ARespawnStartsTheShellAsTheFirstStartDid) {
    // Started without integration (switched off, and bash without rc files): the respawn has none of
    // the variables that switched it off, yet starts the shell the same way.
    for (const std::string profile : {"default-shell", "zsh"}) {
        const auto id = create(profile);
        ViewerProbe viewer;
        attach(id, viewer);
        const auto first_args = with_session(id, [](Session& s) { return s.args; });
        with_session(id, [](Session& s) {
            s.app = core::SessionApp{"opencode"};
            return 0;
        });
        type(id, "exit\r");
        ASSERT_TRUE(wait_until([&] {
            return with_session(id, [](Session& s) { return s.app.name.empty(); });
        })) << profile;
        type(id, "printf 'again%s\\n' 7\r");
        EXPECT_TRUE(viewer.wait_for_output("again7")) << profile << ": " << viewer.output();
        EXPECT_TRUE(exists(id)) << profile;
        EXPECT_EQ(with_session(id, [](Session& s) { return s.args; }), first_args) << profile;
        EXPECT_TRUE(with_session(id, [](Session& s) { return s.temp_paths.empty(); })) << profile;
    }
}

TEST_F(SessionPumpsTest, AProgramFloodingQueriesKeepsItsSession) {
    // `yes` prints terminal queries without end and never reads its raw-mode input: the replies fill the
    // input path, after which they are dropped while the output keeps flowing.
    const auto id = create("query-flood");
    // Filling takes over a thousand parsed output chunks (one queued write each): slow on a loaded machine.
    ASSERT_TRUE(wait_until([&] { return manager->dropped_query_replies() > 0; }, 300s));
    const auto offset = with_session(id, [](Session& s) { return s.raw_history.end_offset(); });
    EXPECT_TRUE(wait_until(
        [&] {
            return with_session(id, [](Session& s) { return s.raw_history.end_offset(); }) >
                   offset + (1u << 20);
        },
        90s));
    EXPECT_TRUE(exists(id));
}

// Each query a program may send gets its reply on the PTY, read back by the integrated shell that sent
// it (tmux's start-up probe sends DA2 the same way).
TEST_F(SessionPumpsTest, QueriesAreAnsweredOnThePty) {
    struct Query {
        const char* name;
        const char* sequence;
        char final;
        const char* reply;  // without its leading ESC
    };
    const Query queries[] = {
        {"DA1", "\\e[c", 'c', "[?1;2c"},         {"DA2", "\\e[>c", 'c', "[>0;1;0c"},
        {"DA2P", "\\e[>0c", 'c', "[>0;1;0c"},    {"DSR", "\\e[5n", 'n', "[0n"},
        {"CPR", "\\e[3;7H\\e[6n", 'R', "[3;7R"}, {"KITTY", "\\e[?u", 'u', "[?0u"},
        {"SIZE", "\\e[18t", 't', "[8;24;80t"},
    };
    const auto id = create("bash", {24, 80}, std::nullopt, /*integration=*/true);
    ASSERT_TRUE(wait_for_screen(id, "@")) << screen(id);
    for (const auto& q : queries) {
        // The reply lands in the shell's input: `read` takes it up to its final byte, and the shell
        // prints it without its ESC on a line of its own.
        type(id, std::string("printf '") + q.sequence + "'; IFS= read -rs -t 10 -d " + q.final +
                     " r; printf '\\n" + q.name + "=%s" + q.final + "=\\n' \"${r#?}\"\r");
        EXPECT_TRUE(wait_for_screen(id, std::string(q.name) + "=" + q.reply + "=")) << q.name << "\n"
                                                                                    << screen(id);
    }
}

TEST_F(SessionPumpsTest, CompletedLinesReachTheScreenLogAndRecentLines) {
    const auto id = create();
    // Lines complete when they leave the screen (24 rows).
    type(id, "seq 1 50; echo end-$((6*7)); seq 1 30\r");
    const auto log = temp / "sessions" / id.to_string() / "screen.log";
    auto log_text = [&] {
        std::ifstream in(log);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    };
    ASSERT_TRUE(wait_until([&] { return log_text().find("\nend-42\n") != std::string::npos; })) << log_text();
    EXPECT_NE(log_text().find("\n1\n2\n3\n"), std::string::npos);

    struct stat st {};
    ASSERT_EQ(::stat(log.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(log.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    const auto recent = with_session(id, [](Session& s) {
        return std::vector<std::string>(s.recent_output_lines.begin(), s.recent_output_lines.end());
    });
    EXPECT_NE(std::find(recent.begin(), recent.end(), "25"), recent.end());
}

TEST_F(SessionPumpsTest, CompletedLinesKeepComingOnceTheScrollbackIsFull) {
    const auto id = create();
    with_session(id, [](Session& s) {
        s.terminal.set_scrollback_limit(50);
        return 0;
    });
    type(id, "seq 1 3000\r");
    ASSERT_TRUE(wait_for_screen(id, "3000"));
    type(id, "echo marker-$((6*7)); seq 1 60\r");
    EXPECT_TRUE(wait_until([&] {
        return with_session(id, [](Session& s) {
            return std::find(s.recent_output_lines.begin(), s.recent_output_lines.end(), "marker-42") !=
                   s.recent_output_lines.end();
        });
    }));
}

TEST_F(SessionPumpsTest, TheReportedFolderBecomesTheWorkingPath) {
    const auto id = create();
    with_session(id, [](Session& s) {
        s.viewing_path = s.current_working_path;
        return 0;
    });
    type(id, "printf '\\033]7;file://host/tmp/work\\007'\r");
    ASSERT_TRUE(wait_until([&] {
        return with_session(id, [](Session& s) { return s.current_working_path; }) ==
               std::optional<std::string>("/tmp/work");
    }));
    // The viewing path followed, as it equalled the old working path.
    EXPECT_EQ(with_session(id, [](Session& s) { return s.viewing_path; }),
              std::optional<std::string>("/tmp/work"));
}

}  // namespace
}  // namespace quarn::server::session::testing

namespace quarn::server::session::testing {
namespace {

// An observer manager that records every command its sessions' observers receive.
class RecordingObserver : public TerminalObserverManager {
public:
    ObserverHandle spawn_observer_actor(std::shared_ptr<SessionManager>, SharedSession,
                                        const ObserverStart& start) override {
        auto [sender, receiver] = make_observer_channel();
        std::thread([state = state_, receiver = std::move(receiver)]() mutable {
            while (auto command = receiver.receive_blocking()) {
                std::lock_guard lock(state->mutex);
                state->commands.push_back(std::move(*command));
            }
        }).detach();
        std::lock_guard lock(state_->mutex);
        state_->starts.push_back(start);
        return ObserverHandle(std::move(sender));
    }
    std::vector<AppAddonEntry> app_addon_entries() const override { return {}; }
    std::optional<std::string> installed_addon_name(const std::string&) const override {
        return std::nullopt;
    }

    template <class T>
    std::vector<T> received() const {
        std::lock_guard lock(state_->mutex);
        std::vector<T> out;
        for (const auto& command : state_->commands)
            if (const auto* c = std::get_if<T>(&command)) out.push_back(*c);
        return out;
    }
    std::vector<ObserverStart> starts() const {
        std::lock_guard lock(state_->mutex);
        return state_->starts;
    }

private:
    struct State {
        std::mutex mutex;
        std::vector<ObserverCommand> commands;
        std::vector<ObserverStart> starts;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

TEST_F(SessionPumpsTest, TheObserverHearsOfInputOutputAndTheEnd) {
    auto observer = std::make_shared<RecordingObserver>();
    run(manager->set_terminal_observer(observer));
    const auto id = create();
    ASSERT_EQ(observer->starts().size(), 1u);
    EXPECT_EQ(observer->starts()[0].session_id, id);
    EXPECT_TRUE(observer->starts()[0].is_pty);

    ASSERT_TRUE(wait_for_screen(id, "$ "));
    type(id, "echo observed");
    ASSERT_TRUE(wait_for_screen(id, "$ echo observed"));
    type(id, "\r");
    ASSERT_TRUE(wait_until([&] { return observer->received<observer_command::Input>().size() == 2; }));
    const auto inputs = observer->received<observer_command::Input>();
    EXPECT_FALSE(inputs[0].submitted_line);
    EXPECT_EQ(inputs[0].current_line, std::nullopt);
    EXPECT_TRUE(inputs[1].submitted_line);
    ASSERT_TRUE(inputs[1].current_line);
    EXPECT_TRUE(inputs[1].current_line->starts_with("$ echo observed")) << *inputs[1].current_line;
    ASSERT_TRUE(wait_until([&] {
        std::string bytes;
        for (const auto& output : observer->received<observer_command::Output>())
            bytes += output.data.text();
        return bytes.find("\robserved\r\n") != std::string::npos;  // the output, not the echo
    }));

    ASSERT_TRUE(run(manager->rename_session(id, std::string("named"))));
    ASSERT_TRUE(run(manager->set_auto_confirm(id, true)));
    ASSERT_TRUE(run(manager->close_session(id)));
    ASSERT_TRUE(wait_until([&] { return observer->received<observer_command::Shutdown>().size() == 1; }));
    EXPECT_EQ(observer->received<observer_command::Rename>().at(0).session_name,
              std::optional<std::string>("named"));
    EXPECT_TRUE(observer->received<observer_command::AutoConfirmEnabled>().at(0).enabled);
    EXPECT_EQ(observer->received<observer_command::ResolveAttention>().size(), 1u);
}

TEST_F(SessionPumpsTest, AViewerThatWentAwayDoesNotStopTheOthers) {
    const auto id = create();
    ViewerProbe live;
    {
        auto [gone, receiver] = common::async::make_unbounded_channel<Message>();
        with_session(id, [&](Session& s) {
            s.viewers.push_back(gone);
            return 0;
        });
    }
    attach(id, live);
    type(id, "printf 'both%s\\n' 1\r");
    EXPECT_TRUE(live.wait_for_output("both1"));
}

}  // namespace
}  // namespace quarn::server::session::testing
