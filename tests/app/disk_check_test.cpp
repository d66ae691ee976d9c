// The rule every save of the editor and of the diff view follows, in the model over a stand-in
// connection: a save reads its file again and writes only over what its view last read or wrote;
// otherwise it asks, and the answer overwrites, reloads or leaves the file. A clean diff follows its
// file, one with unsaved edits keeps them. The working file's bytes a whole-file diff shows are checked
// against git's own diffs of files with CRLF endings, without a final line break and untracked.

#include "app/app_state/disk_check.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "app/support/model.hpp"
#include "app/support/model_events.hpp"
#include "common/test_process.hpp"
#include "core/protocol/messages.hpp"

namespace quarn::app {
namespace {

namespace protocol = core::protocol;
namespace um = app_state::ui_message;
namespace ev = app_state::model_event;
using app_state::DiskChangeChoice;
using app_state::SaveOrigin;
using app_state::WindowId;
using Bytes = std::vector<std::uint8_t>;

Bytes bytes(std::string_view text) {
    return {text.begin(), text.end()};
}

TEST(WorktreeBytes, GitsWholeFileDiffsGiveBackTheFile) {
    quarn::test::TempDir dir;
    const auto git = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"git", "-C", dir.path().string(), "-c", "core.autocrlf=false"});
        return quarn::test::run_process(args).out;
    };
    git({"init", "-q"});
    const std::vector<std::pair<std::string, std::string>> files = {
        {"lf.txt", "one\ntwo\nthree\n"},
        {"crlf.txt", "one\r\ntwo\r\nthree\r\n"},
        {"open.txt", "one\ntwo\nno final break"},
        {"blank.txt", "\n\n  \n"},
        {"minus.txt", "-- not a header\n+ nor this\n"}};
    std::string many;
    for (int n = 0; n < 40; ++n)
        many += "line " + std::to_string(n) + "\n";
    std::ofstream(dir / "many.txt", std::ios::binary) << many;
    for (const auto& [name, text] : files)
        std::ofstream(dir / name, std::ios::binary) << "old\n" << text;
    git({"add", "-A"});
    git({"-c", "user.name=T", "-c", "user.email=t@example.invalid", "commit", "-qm", "first"});
    for (const auto& [name, text] : files) {
        std::ofstream(dir / name, std::ios::binary | std::ios::trunc) << text;
        const auto diff = git({"diff", "-U999999", "--", name});
        ASSERT_FALSE(diff.empty()) << name;
        EXPECT_EQ(app_state::worktree_bytes_from_diff(diff), bytes(text)) << name << "\n" << diff;
    }
    // An untracked file, as the server shows it: against /dev/null.
    std::ofstream(dir / "new.txt", std::ios::binary) << "fresh\r\nfile";
    const auto untracked = git({"diff", "--no-index", "--", "/dev/null", "new.txt"});
    EXPECT_EQ(app_state::worktree_bytes_from_diff(untracked), bytes("fresh\r\nfile"));

    // Not the whole file: a diff with little context, a deleted file, two files, nothing at all.
    std::ofstream(dir / "many.txt", std::ios::binary | std::ios::app) << "appended\n";
    EXPECT_FALSE(app_state::worktree_bytes_from_diff(git({"diff", "-U1", "--", "many.txt"})));
    EXPECT_TRUE(app_state::worktree_bytes_from_diff(git({"diff", "-U999999", "--", "many.txt"})));
    std::filesystem::remove(dir / "crlf.txt");
    EXPECT_FALSE(app_state::worktree_bytes_from_diff(git({"diff", "-U999999", "--", "crlf.txt"})));
    EXPECT_FALSE(app_state::worktree_bytes_from_diff(git({"diff", "-U999999", "--", "lf.txt", "open.txt"})));
    EXPECT_FALSE(app_state::worktree_bytes_from_diff(""));
}

TEST(WorktreeBytes, UnknownAndUnreadableFilesCountAsChanged) {
    EXPECT_TRUE(app_state::unchanged_on_disk(bytes("a"), bytes("a")));
    EXPECT_FALSE(app_state::unchanged_on_disk(bytes("a"), bytes("a\n")));
    EXPECT_FALSE(app_state::unchanged_on_disk(std::nullopt, bytes("a")));
    EXPECT_FALSE(app_state::unchanged_on_disk(bytes("a"), std::nullopt));
}

struct Saving : test::ShownSession {
    const std::string path = "/p/a.txt";
    const WindowId window{1};
    app_state::UiEvents save(const std::string& text, SaveOrigin origin = SaveOrigin::Editor) {
        um::SaveEditorFile m{window, id, path, text, origin};
        return state.handle_ui_message(m);
    }
    app_state::UiEvents answer(DiskChangeChoice choice, SaveOrigin origin = SaveOrigin::Editor) {
        um::AnswerDiskChange m{window, origin, choice};
        return state.handle_ui_message(m);
    }
    app_state::UiEvents disk(std::string_view text) {
        return message(protocol::FileContent{id, path, bytes(text), {}, std::nullopt});
    }
    std::vector<std::string> written() const {
        std::vector<std::string> out;
        for (const auto& m : client->sent_of<protocol::SaveFile>())
            out.emplace_back(m.data.begin(), m.data.end());
        return out;
    }
};

TEST(DiskCheck, TheEditorWritesOnlyOverWhatItRead) {
    Saving s;
    s.state.request_file_content_for_editor(s.id, s.path);
    s.disk("old");
    EXPECT_EQ(s.tab().file_editor_disk, bytes("old"));

    // Unchanged on disk: the fresh read (no longer than what was read) lets the save through.
    EXPECT_TRUE(s.save("mine").empty());
    ASSERT_EQ(s.client->sent_of<protocol::FetchFile>().size(), 2u);
    EXPECT_EQ(s.client->sent_of<protocol::FetchFile>().back().max_size, 3u);
    EXPECT_TRUE(s.written().empty());
    s.tab().file_editor_dirty = true;
    s.disk("old");
    EXPECT_EQ(s.written(), (std::vector<std::string>{"mine"}));
    s.message(protocol::SaveFileResult{s.id, s.path, std::nullopt});
    EXPECT_EQ(s.tab().file_editor_disk, bytes("mine"));

    // Another program wrote meanwhile: nothing is written, the window is asked, and the unsaved edits
    // are not replaced by the new copy.
    s.tab().file_editor_dirty = true;
    s.save("mine, more");
    const auto events = s.disk("theirs");
    EXPECT_TRUE(test::has_event<ev::FileChangedOnDisk>(events));
    EXPECT_FALSE(test::status_of(events)) << "the question says it, not a status line";
    EXPECT_EQ(s.written().size(), 1u);
    EXPECT_EQ(s.tab().file_editor_content->data, bytes("mine"));
    // A second read while the question is open answers nothing.
    EXPECT_FALSE(test::has_event<ev::FileChangedOnDisk>(s.disk("theirs")));

    // Cancel: the save ends unwritten; a later save asks again.
    auto kept = s.answer(DiskChangeChoice::Keep);
    ASSERT_TRUE(test::has_event<ev::FileSaved>(kept));
    EXPECT_EQ(s.written().size(), 1u);
    s.save("mine, more");
    EXPECT_TRUE(test::has_event<ev::FileChangedOnDisk>(s.disk("theirs")));
    // Overwrite: the user's word writes the view's text.
    s.answer(DiskChangeChoice::Overwrite);
    EXPECT_EQ(s.written().back(), "mine, more");
    s.message(protocol::SaveFileResult{s.id, s.path, std::nullopt});

    // Reload: the edits go, the file is read again and shown.
    s.tab().file_editor_dirty = true;
    s.save("again");
    s.disk("theirs again");
    const auto fetches = s.client->sent_of<protocol::FetchFile>().size();
    EXPECT_TRUE(test::has_event<ev::FileSaved>(s.answer(DiskChangeChoice::Reload)));
    EXPECT_EQ(s.client->sent_of<protocol::FetchFile>().size(), fetches + 1);
    EXPECT_TRUE(test::has_event<ev::EditorContentChanged>(s.disk("theirs again")));
    EXPECT_EQ(s.tab().file_editor_disk, bytes("theirs again"));
    EXPECT_EQ(s.written().size(), 2u);

    // A file that cannot be read counts as changed, and the question names the error.
    s.tab().file_editor_dirty = true;
    s.save("late");
    const auto gone = s.message(protocol::FileContent{s.id, s.path, {}, {}, std::string("No such file")});
    bool named = false;
    for (const auto& e : gone)
        if (const auto* q = app_state::get_if<ev::FileChangedOnDisk>(e)) named = q->error == "No such file";
    EXPECT_TRUE(named);
    EXPECT_EQ(s.written().size(), 2u);
}

// Typing goes on while a save is on its way: its answer leaves the editor modified (the view says when
// it is clean), so another program's write that comes next is not taken as the editor's file, and the
// next save asks before writing over it.
TEST(DiskCheck, TextTypedWhileASaveIsOnItsWayStaysGuarded) {
    Saving s;
    s.state.request_file_content_for_editor(s.id, s.path);
    s.disk("old");
    um::SetViewDirty dirty{s.window, SaveOrigin::Editor, s.path};
    s.state.handle_ui_message(dirty);
    s.save("mine");
    s.disk("old");
    ASSERT_EQ(s.written(), (std::vector<std::string>{"mine"}));
    s.message(protocol::SaveFileResult{s.id, s.path, std::nullopt});
    EXPECT_EQ(s.tab().file_editor_disk, bytes("mine"));
    EXPECT_TRUE(s.tab().file_editor_dirty) << "the view, typing on, has not said it is clean";
    // The echo of the editor's own write is no news.
    EXPECT_FALSE(test::status_of(s.disk("mine")));

    // Another program writes; the watch brings it; the edits stay and the next save asks.
    EXPECT_FALSE(test::has_event<ev::EditorContentChanged>(s.disk("theirs")));
    EXPECT_EQ(s.tab().file_editor_disk, bytes("mine"));
    s.save("mine, more");
    EXPECT_TRUE(test::has_event<ev::FileChangedOnDisk>(s.disk("theirs")));
    EXPECT_EQ(s.written().size(), 1u);

    // Once the view says it is clean, the editor follows its file again.
    s.answer(DiskChangeChoice::Keep);
    um::SetViewDirty clean{s.window, SaveOrigin::Editor, std::nullopt};
    s.state.handle_ui_message(clean);
    EXPECT_TRUE(test::has_event<ev::EditorContentChanged>(s.disk("theirs")));
    EXPECT_EQ(s.tab().file_editor_disk, bytes("theirs"));
}

TEST(DiskCheck, ADiffFollowsItsFileUntilItHoldsEditsAndItsCheckLeavesTheEditorAlone) {
    Saving s;
    const std::string raw =
        "diff --git a/a.txt b/a.txt\n--- a/a.txt\n+++ b/a.txt\n@@ -1 +1,2 @@\n-x\n+one\n+two\n";
    s.tab().git_changed_files = {};
    s.state.request_git_diff_for_session(s.id, "a.txt", std::nullopt, false, false);
    s.message(protocol::GitDiffResult{s.id, "a.txt", bytes(raw)});
    EXPECT_TRUE(s.tab().git_diff_open);
    EXPECT_EQ(s.tab().git_diff_disk, bytes("one\ntwo\n"));

    // Clean, it is asked for again when the working tree changed.
    const auto diffs = [&] { return s.client->sent_of<protocol::GitDiff>().size(); };
    s.message(protocol::GitChangedFilesList{s.id, std::nullopt, std::nullopt, {}, std::nullopt});
    EXPECT_EQ(diffs(), 2u);
    // With unsaved edits it is not, and a new copy does not replace what the view holds.
    um::SetViewDirty dirty{s.window, SaveOrigin::Diff, std::string("a.txt")};
    s.state.handle_ui_message(dirty);
    s.message(protocol::GitChangedFilesList{s.id, std::nullopt, std::nullopt, {}, std::nullopt});
    EXPECT_EQ(diffs(), 2u);
    const std::string theirs = raw + "+three\n";
    EXPECT_TRUE(s.message(protocol::GitDiffResult{s.id, "a.txt", bytes(theirs)}).empty());
    EXPECT_EQ(s.tab().git_diff, raw);

    // The diff's save reads the file without touching the editor's file or its state.
    s.tab().file_editor_current_file = "/p/other.txt";
    s.save("one\ntwo\nmine\n", SaveOrigin::Diff);
    const auto events = s.disk("one\ntwo\n");
    EXPECT_FALSE(test::has_event<ev::EditorContentChanged>(events));
    EXPECT_EQ(s.tab().file_editor_current_file, "/p/other.txt");
    EXPECT_FALSE(s.tab().file_editor_content);
    EXPECT_EQ(s.written(), (std::vector<std::string>{"one\ntwo\nmine\n"}));
    s.message(protocol::SaveFileResult{s.id, s.path, std::nullopt});
    EXPECT_EQ(s.tab().git_diff_disk, bytes("one\ntwo\nmine\n"));
    EXPECT_FALSE(s.tab().file_editor_content) << "the diff's save is not the editor's";

    // Closed, the diff no longer follows its file.
    um::DiffViewClosed closed{s.window};
    s.state.handle_ui_message(closed);
    s.message(protocol::GitChangedFilesList{s.id, std::nullopt, std::nullopt, {}, std::nullopt});
    EXPECT_EQ(diffs(), 2u);
}

}  // namespace
}  // namespace quarn::app
