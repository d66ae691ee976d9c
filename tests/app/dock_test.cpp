// The desktop entry as desktop-file-validate and the install script see it, and the launcher's "New
// Window": the program started again without arguments, its streams on /dev/null, nothing left for
// the caller to reap.

#include "app/ui/platform/dock.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "app/support/fixtures.hpp"
#include "common/test_process.hpp"

namespace quarn::app::ui::platform {
namespace {

using namespace std::chrono_literals;

// The spawned script reports on itself: it records its argument count and where its stdin and
// stdout point, and the test compares that record.
TEST(Dock, NewInstancesStartBareAndDetached) {
    test::TempHome home;
    const auto record = home.path() / "record.txt";
    const auto program = home.path() / "program.sh";
    // `$$` stays the script's own pid inside `$(...)`, so fd 1 is read from the script and not
    // from the substitution's pipe. The record is written under a temporary name and renamed, so
    // the polling loop never reads half of it. The stream is a temporary, closed at the end of
    // this statement and so before the program is run.
    std::ofstream(program) << "#!/bin/sh\nin=$(readlink /proc/$$/fd/0)\nout=$(readlink /proc/$$/fd/1)\n"
                              "printf 'args=%s\\n%s\\n%s\\n' \"$#\" \"$in\" \"$out\" > '"
                           << record.string() << ".tmp'\nmv '" << record.string() << ".tmp' '"
                           << record.string() << "'\n";
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    ASSERT_TRUE(spawn_detached(program));
    std::string text;
    // The script runs on its own after the spawn returns, hence the polling; if the deadline
    // passes, the comparison below fails on an empty text.
    for (auto end = std::chrono::steady_clock::now() + 20s;
         text.empty() && std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(20ms))
        text = test::read_file(record);
    EXPECT_EQ(text, "args=0\n/dev/null\n/dev/null\n");
    // Nothing of it is this process's child.
    int status = 0;
    // With WNOHANG, a child still running would give 0 and an unreaped one its pid; -1 means there
    // is no child at all.
    EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);

    // A program that cannot be started is reported to the caller, as the system's text for ENOENT.
    const auto missing = spawn_detached(home.path() / "missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory");
}

TEST(DesktopEntry, ValidatesAndInstallsWithTheProgramsPath) {
    const std::filesystem::path source(QUARN_SOURCE_DIR);
    const auto entry = source / "share/applications/quarn.desktop";
    auto checked = quarn::test::run_process({"desktop-file-validate", entry.string()});
    EXPECT_EQ(checked.exit_code, 0) << checked.out << checked.err;
    // The validator may print warnings and still exit with 0, so its output has to be empty too.
    EXPECT_EQ(checked.out + checked.err, "");

    test::TempHome home;
    // The space in the folder's name makes the quotes around the Exec path matter.
    const auto program = home.path() / "my apps" / "quarn";
    std::filesystem::create_directories(program.parent_path());
    std::ofstream(program) << "#!/bin/sh\n";
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    auto installed =
        quarn::test::run_process({"env", "XDG_DATA_HOME=" + home.path().string(), "bash",
                                  (source / "scripts/install-desktop-entry.sh").string(), program.string()});
    ASSERT_EQ(installed.exit_code, 0) << installed.err;
    const auto target = home.path() / "applications/quarn.desktop";
    const std::string text = test::read_file(target);
    // The newlines at both ends make each search match a whole line: one Exec takes files through
    // `%F`, the other takes no arguments.
    EXPECT_NE(text.find("\nExec=\"" + program.string() + "\" %F\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nExec=\"" + program.string() + "\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nMimeType=inode/directory;\n"), std::string::npos);
    checked = quarn::test::run_process({"desktop-file-validate", target.string()});
    EXPECT_EQ(checked.exit_code, 0) << checked.out << checked.err;
    // A path the Exec value cannot hold unescaped is refused.
    const auto odd = home.path() / "a$b";
    // The copy is executable like the original, so the name is what differs from the accepted run.
    std::filesystem::copy_file(program, odd);
    installed =
        quarn::test::run_process({"env", "XDG_DATA_HOME=" + home.path().string(), "bash",
                                  (source / "scripts/install-desktop-entry.sh").string(), odd.string()});
    EXPECT_EQ(installed.exit_code, 1);
}

}  // namespace
}  // namespace quarn::app::ui::platform
