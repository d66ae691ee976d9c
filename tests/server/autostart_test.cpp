// Start at login through a systemd user unit, with a fake systemctl first on PATH that records its
// arguments and fails on demand.

#include "server/autostart.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "common/test_process.hpp"

namespace autostart = quarn::server::autostart;

namespace {

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class AutostartTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto bin = temp_ / "bin";
        std::filesystem::create_directories(bin);
        std::ofstream(bin / "systemctl") << "#!/bin/sh\n"
                                            "echo \"$*\" >> \"$FAKE_SYSTEMCTL_LOG\"\n"
                                            "if [ \"$2\" = \"$FAKE_SYSTEMCTL_FAIL\" ]; then\n"
                                            "  echo \"  Failed to $2: no bus \" >&2\n"
                                            "  exit 1\n"
                                            "fi\n";
        ::chmod((bin / "systemctl").c_str(), 0755);
        saved_path_ = std::getenv("PATH");
        ::setenv("PATH", (bin.string() + ":" + saved_path_).c_str(), 1);
        ::setenv("FAKE_SYSTEMCTL_LOG", log_.c_str(), 1);
        ::unsetenv("FAKE_SYSTEMCTL_FAIL");
        env_.home = (temp_ / "home").string();
        env_.executable = std::filesystem::path("/opt/quarn/bin/quarn-server");
    }
    void TearDown() override { ::setenv("PATH", saved_path_.c_str(), 1); }

    std::filesystem::path unit() const { return temp_ / "home/.config/systemd/user" / autostart::kUnitName; }
    std::string calls() const { return read_file(log_); }

    quarn::test::TempDir temp_;
    std::filesystem::path log_ = temp_ / "systemctl.log";
    std::string saved_path_;
    autostart::AutostartEnvironment env_;
};

TEST_F(AutostartTest, EnableWritesTheUnitAndDisableRemovesIt) {
    ASSERT_TRUE(autostart::apply(true, env_));
    EXPECT_EQ(read_file(unit()),
              "# com.tavrek.ostrelterminal.server\n"
              "[Unit]\n"
              "Description=Tavrek Ostrel Terminal Server\n"
              "\n"
              "[Service]\n"
              "Type=simple\n"
              "ExecStart=\"/opt/quarn/bin/quarn-server\"\n"
              "Restart=on-failure\n"
              "\n"
              "[Install]\n"
              "WantedBy=default.target\n");
    EXPECT_EQ(calls(), "--user daemon-reload\n--user enable com.tavrek.ostrelterminal.server.service\n");

    // Enabling again replaces the unit.
    env_.executable = std::filesystem::path("/usr/bin/quarn-server");
    ASSERT_TRUE(autostart::apply(true, env_));
    EXPECT_NE(read_file(unit()).find("ExecStart=\"/usr/bin/quarn-server\"\n"), std::string::npos);

    std::filesystem::remove(log_);
    ASSERT_TRUE(autostart::apply(false, env_));
    EXPECT_FALSE(std::filesystem::exists(unit()));
    EXPECT_EQ(calls(), "--user disable com.tavrek.ostrelterminal.server.service\n--user daemon-reload\n");

    // Disabling with nothing registered succeeds, also when systemctl refuses.
    ::setenv("FAKE_SYSTEMCTL_FAIL", "disable", 1);
    EXPECT_TRUE(autostart::apply(false, env_));
}

TEST_F(AutostartTest, ExecutablePathIsQuotedForTheUnitFile) {
    struct Case {
        std::string path;
        std::string exec_start;
    };
    const Case cases[] = {
        {"/opt/a&b <x>/quarn-server", R"(ExecStart="/opt/a&b <x>/quarn-server")"},
        {"/opt/100% $HOME/q", R"(ExecStart="/opt/100%% $$HOME/q")"},
        {"/opt/\"q\\uote\"/q", R"(ExecStart="/opt/\"q\\uote\"/q")"},
        {"/opt/line\nbreak/q", R"(ExecStart="/opt/line\x0abreak/q")"},
    };
    for (const auto& c : cases) {
        auto contents = autostart::unit_contents(c.path);
        ASSERT_TRUE(contents) << contents.error();
        EXPECT_NE(contents->find("\n" + c.exec_start + "\n"), std::string::npos) << *contents;
    }
    auto bad = autostart::unit_contents("/opt/\xff/q");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "non-UTF-8 path: \"/opt/\xff/q\"");
}

TEST_F(AutostartTest, FailuresNameTheStepAndKeepWhatWasWritten) {
    ::setenv("FAKE_SYSTEMCTL_FAIL", "enable", 1);
    auto failed = autostart::apply(true, env_);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(),
              "systemctl --user enable com.tavrek.ostrelterminal.server.service failed: Failed to "
              "enable: no bus");
    EXPECT_TRUE(std::filesystem::exists(unit()));

    ::setenv("PATH", (temp_ / "empty").c_str(), 1);
    failed = autostart::apply(true, env_);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("cannot run systemctl: ")) << failed.error();

    env_.executable = quarn::unexpected(std::string("No such file or directory"));
    EXPECT_EQ(autostart::apply(true, env_).error(),
              "cannot resolve the quarn-server binary path: No such file or directory");

    env_.home.reset();
    EXPECT_EQ(autostart::apply(true, env_).error(), "HOME is not set");
    EXPECT_EQ(autostart::apply(false, env_).error(), "HOME is not set");

    // A file where the unit folder belongs.
    env_.home = (temp_ / "blocked").string();
    env_.executable = std::filesystem::path("/opt/quarn/bin/quarn-server");
    std::ofstream(temp_ / "blocked") << "";
    failed = autostart::apply(true, env_);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("cannot create \"" +
                                           (temp_ / "blocked/.config/systemd/user").string() + "\": "))
        << failed.error();
}

TEST(AutostartUnitPathTest, ConfigHomeBeforeHome) {
    autostart::AutostartEnvironment env;
    env.home = "/home/u";
    EXPECT_EQ(*autostart::unit_path(env),
              "/home/u/.config/systemd/user/com.tavrek.ostrelterminal.server.service");
    env.config_home = "relative";  // not absolute: ignored
    EXPECT_EQ(autostart::unit_path(env)->parent_path(), "/home/u/.config/systemd/user");
    env.config_home = "/cfg";
    env.home.reset();
    EXPECT_EQ(autostart::unit_path(env)->parent_path(), "/cfg/systemd/user");
}

}  // namespace
