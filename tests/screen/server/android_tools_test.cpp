/*
 * Checks how the host side finds and drives the Android command-line tools. The parser tests feed
 * canned adb and shell text to pure functions, the path tests build fake SDK and Studio trees in a
 * temporary folder, and the run tests start real programs under /bin. The fixture tests then join
 * these parts: they hide the machine's own SDK behind a private PATH and HOME, plant small shell
 * scripts as adb and emulator, and ask the shared tools object what it finds. That object outlives
 * a single call and remembers results, so the order of planting a file, resetting an override and
 * asking again matters.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <vector>

#include "common/scoped_env.hpp"
#include "common/test_process.hpp"
#include "screen/server/android/tools.hpp"

namespace quarn::screen::server::android {
namespace {

namespace fs = std::filesystem;
namespace sc = screen_ctl;
using namespace std::chrono_literals;
using Tag = DeviceState::Tag;

// Creates missing parent folders first, since an ofstream does not. The stream is a temporary, so
// the file is written and closed when the statement ends.
void touch(const fs::path& p, const std::string& body = "") {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << body;
}

// The file has to be closed before anyone runs it: Linux refuses to execute a file that is still
// open for writing. Replaces the mode with 0700, which is enough as the same user runs it.
void executable(const fs::path& p, const std::string& body) {
    touch(p, body);
    fs::permissions(p, fs::perms::owner_all);
}

// Lines that must yield no entry are mixed in: the header, the daemon notice, a blank line, and
// "lonely", which has a serial but no state. Text after the state, such as "usb:1", is dropped,
// and a state without its own tag keeps its word under Other.
TEST(AndroidTools, ParsesTheDeviceList) {
    const auto entries = parse_devices(
        "List of devices attached\n* daemon started "
        "successfully\nR58M\tdevice\n\nemulator-5554\tunauthorized "
        "usb:1\n  10.0.0.2:5555\trecovery\nlonely\n");
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0], (DeviceEntry{"R58M", {Tag::Device, ""}}));
    EXPECT_EQ(entries[1], (DeviceEntry{"emulator-5554", {Tag::Unauthorized, ""}}));
    EXPECT_EQ(entries[2], (DeviceEntry{"10.0.0.2:5555", {Tag::Other, "recovery"}}));
}

TEST(AndroidTools, ParsesThePropertyBatch) {
    const std::string head = "noise\n==QUARN_MODEL==\n\n Pixel 7 \n==QUARN_SIZE==\n";
    const std::string tail =
        "==QUARN_DENSITY==\nPhysical density: 420\nOverride density: 300\n==QUARN_ROTATION==\n1\n";
    struct Case {
        const char* size;
        std::uint32_t w, h;
    };
    // The physical size wins whichever line comes first, and the override serves when it stands
    // alone. Blanks around the "x" are accepted.
    for (const Case& c : {Case{"Physical size: 1080x2400\nOverride size: 720x1600\n", 1080, 2400},
                          Case{"Override size: 720x1600\nPhysical size: 1080x2400\n", 1080, 2400},
                          Case{"Override size: 720 x 1600\n", 720, 1600}}) {
        auto p = parse_props_batch(head + c.size + tail);
        ASSERT_TRUE(p) << c.size << p.error().message();
        EXPECT_EQ(p->model, "Pixel 7");
        EXPECT_EQ(std::pair(p->width, p->height), std::pair(c.w, c.h)) << c.size;
        // Density follows the same preference as size: physical 420 beats override 300.
        EXPECT_EQ(p->density, 420u);
        EXPECT_EQ(p->rotation, 1);
    }
    // A zero side is rejected as unparsable, and the message quotes the size section with its
    // newline escaped.
    auto bad = parse_props_batch(head + "Physical size: 0x2400\n" + tail);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(),
              "capture error: could not parse `wm size` output from device: \"Physical size: 0x2400\\n\"");

    // Rotation falls back to 0 when its text is not a number or is empty. The batch also leaves
    // out the model and density sections, which gives an empty string and no value rather than an
    // error.
    for (const char* rotation : {"abc", "", "0"}) {
        auto p = parse_props_batch(std::string("==QUARN_SIZE==\nPhysical size: 10x20\n==QUARN_ROTATION==\n") +
                                   rotation);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->rotation, 0);
        EXPECT_EQ(p->model, "");
        EXPECT_FALSE(p->density);
    }
}

TEST(AndroidTools, FindsAvdmanagerAndTheAgentFolder) {
    quarn::test::TempDir dir;
    const auto sdk = dir / "sdk";
    touch(sdk / "cmdline-tools/11.0/bin/avdmanager");
    touch(sdk / "cmdline-tools/9.0/bin/avdmanager");
    EXPECT_EQ(avdmanager_path_in(sdk), sdk / "cmdline-tools/9.0/bin/avdmanager");  // "11.0" < "9.0"
    // The older tools/bin location wins over any cmdline-tools version once it exists.
    touch(sdk / "tools/bin/avdmanager");
    EXPECT_EQ(avdmanager_path_in(sdk), sdk / "tools/bin/avdmanager");
    EXPECT_FALSE(avdmanager_path_in(dir / "none"));

    EXPECT_EQ(validate_sdk_root(dir / "none").error().detail,
              "Android SDK path " + (dir / "none").string() + " is not a directory");
    EXPECT_EQ(validate_sdk_root(sdk).error().detail,
              "Android SDK path " + sdk.string() + " does not contain platform-tools/adb");
    // An empty file without the execute bit satisfies this check, so it tests presence and not
    // whether adb can run.
    touch(sdk / "platform-tools/adb");
    EXPECT_TRUE(validate_sdk_root(sdk));

    const auto studio = dir / "studio";
    // This is the macOS bundle layout, with Contents in the path; the fixture test below uses the
    // layout without it. Either the Studio root or the agent folder itself may be given.
    const auto agent = studio / "Contents/plugins/android/resources/screen-sharing-agent";
    touch(agent / "screen-sharing-agent.jar");
    EXPECT_EQ(resolve_agent_dir(studio), agent);
    EXPECT_EQ(resolve_agent_dir(agent), agent);
    EXPECT_FALSE(resolve_agent_dir(sdk));
}

TEST(AndroidTools, RunsToolsAsArgv) {
    // No shell sits between: the argument with a blank stays one argument and "$(id)" arrives
    // unexpanded.
    auto out = run_command("/bin/echo", {"a b", "$(id)"}, 10s);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, "a b $(id)\n");

    // On a non-zero exit the message carries the command line, the status and the trimmed stderr
    // text.
    auto failed = run_command("/bin/sh", {"-c", "echo oops >&2; exit 3"}, 10s);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(),
              "capture error: /bin/sh -c echo oops >&2; exit 3 failed (exit status: 3): oops");

    auto missing = run_command("/nonexistent/adb", {"devices"}, 10s);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(),
              "capture error: failed to spawn /nonexistent/adb: No such file or directory");
}

TEST(AndroidTools, RunEndsOnTimeOutForkedDaemonsAndFloods) {
    const auto start = std::chrono::steady_clock::now();
    // The message counts whole seconds, so a 300ms limit reads as 0s.
    auto hung = run_command("/bin/sleep", {"30"}, 300ms);
    ASSERT_FALSE(hung);
    EXPECT_EQ(hung.error().message(),
              "capture error: /bin/sleep 30 timed out after 0s — is the process hung?");

    // A daemon that keeps the pipes open (as the first adb call's server does) holds the run up for at
    // most the grace, not for its own life.
    auto forked = run_command("/bin/sh", {"-c", "echo started; sleep 30 & exit 0"}, 20s);
    ASSERT_TRUE(forked) << forked.error().message();
    EXPECT_EQ(*forked, "started\n");
    // The clock started before the hung run, so this bound covers both runs. It stays below the
    // sleeper's 30 seconds, which shows that nobody waited for it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);

    // 20,000,000 bytes exceed the cap of 16 MiB (16,777,216), so the run ends in an error instead
    // of returning cut output.
    auto flood = run_command("/bin/sh", {"-c", "head -c 20000000 /dev/zero"}, 60s);
    ASSERT_FALSE(flood);
    EXPECT_NE(flood.error().message().find("wrote more than 16 MiB"), std::string::npos);
}

class SdkSearch : public ::testing::Test {
protected:
    // Every variable the search reads, tests' own changes included, is put back afterwards: later tests
    // of the same process find their tools through PATH.
    void SetUp() override {
        for (const char* v : {"QUARN_ADB", "QUARN_EMULATOR", "ANDROID_HOME", "ANDROID_SDK_ROOT",
                              "QUARN_SCREEN_SHARING_AGENT"})
            env.push_back(std::make_unique<quarn::testing::ScopedEnv>(v, std::nullopt));
        // PATH holds nothing but the test's own bin folder, so planted scripts name /bin/sh in
        // full and rely on shell builtins such as echo.
        env.push_back(std::make_unique<quarn::testing::ScopedEnv>("PATH", (dir / "bin").string()));
        env.push_back(std::make_unique<quarn::testing::ScopedEnv>("HOME", (dir / "home").string()));
        set_tools(nullptr);
    }
    void TearDown() override {
        // Drops the tools object along with the overrides and cached paths of this test before the
        // environment comes back.
        set_tools(nullptr);
        env.clear();
    }
    quarn::test::TempDir dir;
    std::vector<std::unique_ptr<quarn::testing::ScopedEnv>> env;
};

TEST_F(SdkSearch, AdbIsSearchedOnceAndAgainAfterAnOverrideChange) {
    auto& t = tools();
    auto first = t.adb_path();
    ASSERT_FALSE(first);
    EXPECT_TRUE(first.error().detail.starts_with("adb binary not found"));
    EXPECT_EQ(t.adb_path_info().origin, sc::PathOrigin::Auto);

    executable(dir / "bin/adb", "#!/bin/sh\necho \"adb $*\"\n");
    EXPECT_FALSE(t.adb_path()) << "the error is cached";
    // Clearing an override that was never set still discards the cached error, so the next call
    // searches again and finds the script.
    ASSERT_TRUE(t.set_sdk_override(std::nullopt));
    EXPECT_EQ(t.adb_path(), (dir / "bin/adb").string());
    EXPECT_EQ(t.run_adb({"devices"}, 10s), "adb devices\n");

    // An SDK root that fails its check changes nothing.
    EXPECT_FALSE(t.set_sdk_override((dir / "nosdk").string()));
    EXPECT_EQ(t.sdk_path_info().origin, sc::PathOrigin::Auto);

    ::setenv("QUARN_ADB", "/nonexistent/adb", 1);
    // Changing the variable alone is not enough after a cached search; this call makes the new
    // value count. A path from the environment is reported as valid although nothing exists there,
    // while an override is checked first.
    ASSERT_TRUE(t.set_adb_override(std::nullopt));
    const auto env = t.adb_path_info();
    EXPECT_EQ(env, (sc::PathInfo{"/nonexistent/adb", sc::PathOrigin::Env, true, ""}));

    EXPECT_FALSE(t.set_adb_override("/nonexistent/other"));
    // A rejected override leaves the earlier answer in place.
    EXPECT_EQ(t.adb_path_info(), env);
    auto over = t.set_adb_override((dir / "bin/adb").string());
    ASSERT_TRUE(over);
    EXPECT_EQ(*over, (sc::PathInfo{(dir / "bin/adb").string(), sc::PathOrigin::Override, true, ""}));
}

TEST_F(SdkSearch, SdkFromTheHomeFolderAndItsTools) {
    auto& t = tools();
    const auto info = t.sdk_path_info();
    EXPECT_FALSE(info.valid);
    EXPECT_EQ(info.detail,
              "capture source not found: Android SDK not found: set the Android SDK path, ANDROID_HOME, or "
              "ANDROID_SDK_ROOT");
    const auto sdk = dir / "home/Android/Sdk";
    executable(sdk / "platform-tools/adb", "#!/bin/sh\n");
    // Found but incomplete: no value.
    EXPECT_EQ(t.sdk_path_info().value, std::nullopt);
    executable(sdk / "emulator/emulator", "#!/bin/sh\nprintf 'Pixel_7\\n\\n  Tablet \\n'\n");
    // The SDK answer changed with no reset in between, so unlike the adb path it is looked up
    // afresh on each call here.
    EXPECT_EQ(t.sdk_path_info(), (sc::PathInfo{sdk.string(), sc::PathOrigin::Auto, true, ""}));
    ASSERT_TRUE(t.set_sdk_override(std::nullopt));
    EXPECT_EQ(t.adb_path(), (sdk / "platform-tools/adb").string());
    // The script prints a blank line and a padded name; the list drops the first and trims the
    // second.
    EXPECT_EQ(t.list_avds(), (std::vector<std::string>{"Pixel_7", "Tablet"}));

    ::setenv("ANDROID_HOME", sdk.c_str(), 1);
    EXPECT_EQ(t.sdk_path_info().origin, sc::PathOrigin::Env);
    // An explicit override outranks ANDROID_HOME even when both name the same folder.
    auto over = t.set_sdk_override(sdk.string());
    ASSERT_TRUE(over);
    EXPECT_EQ(over->origin, sc::PathOrigin::Override);

    EXPECT_FALSE(t.agent_dir_info().valid);
    const auto agent = dir / "studio/plugins/android/resources/screen-sharing-agent";
    touch(agent / "screen-sharing-agent.jar");
    auto set = t.set_agent_dir_override((dir / "studio").string());
    ASSERT_TRUE(set);
    EXPECT_EQ(*set, (sc::PathInfo{agent.string(), sc::PathOrigin::Override, true, ""}));
}

}  // namespace
}  // namespace quarn::screen::server::android
