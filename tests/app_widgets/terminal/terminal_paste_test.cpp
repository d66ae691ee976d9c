// Pasting into a terminal: the normalisation of short text, and pastes into a real bash of the real
// server: short text typed between bracketed-paste markers when asked for, long text through a private
// file whose quoted path is typed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/app_state/paste.hpp"
#include "app/support/harness.hpp"
#include "app/support/servers.hpp"
#include "app_widgets/terminal/screen_text.hpp"
#include "core/protocol/messages.hpp"

namespace quarn::app {
namespace {

namespace fs = std::filesystem;
using app_state::AppState;
using app_state::WindowId;
using namespace std::chrono_literals;

TEST(PasteText, ShortTextLosesTrailingBlanksAndEmptyLinesOnly) {
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"ls  \r\n\r\npwd\n", "ls\r\npwd\n"},
        {"a\t \nb", "a\nb"},
        {"  indented\n", "  indented\n"},
        {"\n\n \r\n", ""},
        {"no end", "no end"},
        {"x\r\r\n", "x\r\n"},
    };
    for (const auto& [in, out] : rows)
        EXPECT_EQ(app_state::normalize_pasted_text(in), out) << ::testing::PrintToString(in);
}

TEST(PasteText, LongTextGoesToAPrivateFile) {
    test::TempHome home;
    const fs::path root = home.path() / "tmp";
    auto file = app_state::write_paste_file(root, "hello");
    ASSERT_TRUE(file.has_value()) << file.error();
    std::ifstream in(*file);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "hello");
    EXPECT_EQ(fs::status(*file).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(file->parent_path()).permissions(), fs::perms::owner_all);
    EXPECT_EQ(fs::status(root / "quarn-paste").permissions(), fs::perms::owner_all);
    EXPECT_EQ(file->parent_path().parent_path(), root / "quarn-paste");
    EXPECT_TRUE(file->filename().string().starts_with("clipboard-"));
    // A second paste gets folders and files of its own.
    auto second = app_state::write_paste_file(root, "again");
    ASSERT_TRUE(second.has_value());
    EXPECT_NE(second->parent_path(), file->parent_path());
    // A folder in the way that is a link is refused.
    const fs::path linked = home.path() / "linked";
    fs::create_directories(home.path() / "elsewhere");
    fs::create_directory_symlink(home.path() / "elsewhere", linked);
    EXPECT_FALSE(app_state::write_paste_file(linked, "x").has_value());
}

std::string screen(AppState& s, const core::SessionId& id) {
    return test::screen_text(s, id);
}
using test::has_line;

struct LivePaste : ::testing::Test {
    void SetUp() override {
        fs::create_directory(runtime_dir);
        fs::permissions(runtime_dir, fs::perms::owner_all, fs::perm_options::replace);
        server.emplace(home.path(), "correct-horse-42", test::free_port(), "",
                       std::vector<std::string>{"SHELL=/bin/bash"});
        ASSERT_TRUE(server->ready());
        h.emplace();
        h->connect();
        ASSERT_TRUE(h->run_until([&](AppState& s) {
            auto a = s.active_session_id_for_window(WindowId{1});
            if (!a) return false;
            id = *a;
            auto it = s.session_runtimes.find(id);
            return s.streamed_sessions.contains(id) && it != s.session_runtimes.end() &&
                   !it->second.output_on_hold && !screen(s, id).empty();
        })) << ::testing::PrintToString(h->status_texts());
        type("PS1='$ '; clear\r");
    }
    void TearDown() override {
        h.reset();
        server.reset();
    }
    void type(std::string_view text) { h->state()->send_input_to_session(id, {text.begin(), text.end()}); }
    void paste(const std::string& text) {
        auto s = h->state();
        app_state::paste_clipboard(*s, id, text);
    }
    bool shows(const std::string& line) {
        return h->run_until([&](AppState& s) { return has_line(screen(s, id), line); });
    }

    test::TempHome home;
    // The paste files' folder: a name with a quote in it.
    fs::path runtime_dir = home.path() / "it's";
    quarn::testing::ScopedEnv runtime{"XDG_RUNTIME_DIR", runtime_dir.string()};
    quarn::testing::ScopedEnv shell{"SHELL", "/bin/bash"};
    std::optional<test::TestServer> server;
    std::optional<test::Harness> h;
    core::SessionId id;
};

TEST_F(LivePaste, ShortTextIsTypedBetweenMarkersWhenAskedFor) {
    // What the shell reads: the text between the markers, and the end marker once, last, even when
    // the text carries one of its own (it would end the paste early and run the rest as typed keys).
    const std::vector<std::pair<std::string, std::string>> cases = {
        {std::string(1024, 'a'), std::string(1024, 'a')},
        {"a \x1b[201~ rm x", "a  rm x"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& [text, body] = cases[i];
        const std::string n = std::to_string(i);
        const fs::path out = home.path() / ("typed-" + n);
        // A raw reader of exactly as many bytes as the expected paste gives.
        type("stty raw -echo; printf '\\e[?2004hRE''ADY" + n + "\\r\\n'; head -c " +
             std::to_string(body.size() + 12) + " > '" + out.string() +
             "'; stty sane; printf '\\e[?2004lDO''NE" + n + "\\n'\r");
        ASSERT_TRUE(shows("READY" + n)) << screen(*h->state(), id);
        ASSERT_TRUE(h->run_until(
            [&](AppState& s) { return s.session_terminal(id)->read_blocking()->bracketed_paste(); }));
        paste(text);
        ASSERT_TRUE(shows("DONE" + n)) << screen(*h->state(), id);
        std::ifstream in(out);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "\x1b[200~" + body + "\x1b[201~")
            << ::testing::PrintToString(text);
    }
}

TEST_F(LivePaste, LongTextIsTypedAsTheQuotedPathOfAPrivateFile) {
    std::string text(1025, 'b');
    text[7] = '\n';
    type("wc -c < ");
    paste(text);
    type("\r");
    EXPECT_TRUE(shows("1025")) << screen(*h->state(), id);
    std::vector<fs::path> files;
    for (const auto& e : fs::recursive_directory_iterator(runtime_dir / "quarn" / "quarn-paste"))
        if (e.is_regular_file()) files.push_back(e.path());
    ASSERT_EQ(files.size(), 1u);
    std::ifstream in(files[0]);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), text) << "stored unchanged";
    EXPECT_EQ(fs::status(files[0]).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace
}  // namespace quarn::app
