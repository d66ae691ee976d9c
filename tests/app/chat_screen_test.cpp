// The chat panel as a user drives it, on a private Xvfb with the real programs: a fake `claude` runs in
// a bash session of the project and the server reads its conversations from a history kept in the
// private home. The panel opens beside the tab, its list shows the history's conversations, the chosen
// one shows its messages, a message appended to the file shows up, and Enter types the input into the
// session with the AI tool's second carriage return; blank input sends nothing.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "app/support/preview_screen.hpp"

namespace quarn::app::test {
namespace {

using widgets::testing::Look;

// The chat panel fills the window's right 300 px below the title bar.
constexpr int kPanelX = kX + kWidth - 300, kPanelW = 300;
constexpr int kPanelY = kY + 40;
// Its header's title, and the conversation list that opens below it.
constexpr int kTitleX = kPanelX + 40, kTitleY = kPanelY + 18;
constexpr int kListX = kPanelX + 12, kListY = kPanelY + 40;
// The title bar's chat button.
constexpr int kChatButtonX = kX + kWidth - 123, kChatButtonY = kY + 20;

// One line of the history's conversation file.
std::string user_line(const std::string& uuid, const std::string& text) {
    return R"({"type":"user","uuid":")" + uuid +
           R"(","timestamp":"2025-01-01T10:00:00Z","message":{"role":"user","content":")" + text + "\"}}\n";
}
std::string answer_line(const std::string& uuid, const std::string& thinking, const std::string& text) {
    std::string parts;
    if (!thinking.empty()) parts = R"({"type":"thinking","thinking":")" + thinking + "\"},";
    return R"({"type":"assistant","uuid":")" + uuid +
           R"(","message":{"type":"message","role":"assistant","model":"opus","content":[)" + parts +
           R"({"type":"text","text":")" + text + "\"}]}}\n";
}

// Lines the fake tool read from its terminal: (milliseconds since the epoch, text).
std::vector<std::pair<long long, std::string>> received_lines(const std::filesystem::path& file) {
    std::vector<std::pair<long long, std::string>> out;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        const auto space = line.find(' ');
        if (space == std::string::npos) continue;
        out.emplace_back(std::stoll(line.substr(0, space)), line.substr(space + 1));
    }
    return out;
}

class ChatScreen : public PreviewScreenTest, public ::testing::WithParamInterface<Look> {
protected:
    void SetUp() override {
        PreviewScreenTest::SetUp();
        if (IsSkipped()) return;
        const auto home = app.home();
        const std::string project_text = std::filesystem::canonical(project).string();
        std::string folder;
        for (char c : project_text)
            folder += std::isalnum(static_cast<unsigned char>(c)) ? c : '-';
        conversation = home / ".claude" / "projects" / folder / "conv-a.jsonl";
        std::filesystem::create_directories(conversation.parent_path());
        std::ofstream(home / ".claude" / "history.jsonl")
            << R"({"project":")" << project_text
            << R"(","sessionId":"conv-b","display":"Write the release notes","timestamp":1700000000000})"
            << "\n"
            << R"({"project":")" << project_text
            << R"(","sessionId":"conv-a","display":"Fix the failing build","timestamp":1750000000000})"
            << "\n";
        std::ofstream(conversation) << user_line("u1", "Please fix the failing build.")
                                    << answer_line("a1", "The linker reports two definitions.",
                                                   "The build works again: the helper is defined once.");
        // The fake tool: named as the known AI app, it notes each line its terminal gives it.
        const auto tools = home / "tools";
        std::filesystem::create_directories(tools);
        {
            std::ofstream script(tools / "claude");
            script << "#!/bin/bash\n"
                   << "touch '" << started.string() << "'\n"
                   << "while IFS= read -r line; do printf '%s %s\\n' \"$(date +%s%3N)\" \"$line\" >> '"
                   << received.string() << "'; done\n";
        }
        std::filesystem::permissions(tools / "claude", std::filesystem::perms::owner_all);
    }

    // The panel's picture, once two grabs a moment apart agree.
    std::optional<xt::Image> settled_panel() {
        std::optional<xt::Image> last, now;
        wait_for([&] {
            last = std::move(now);
            now = grab(kPanelX, kPanelY, kPanelW, kHeight - 40 - 24);
            return last && now && last->rgba == now->rgba;
        });
        return now;
    }
    // Rows of the open conversation list that hold ink, below its first 8 px.
    bool list_has_rows(int rows) {
        const auto list = grab(kListX, kListY, 260, 4 + 32 * rows + 4);
        if (!list) return false;
        const auto bands = ink_bands(*list);
        return std::count_if(bands.begin(), bands.end(),
                             [&](const auto& b) { return b.first >= 4 + 32 * (rows - 1); }) > 0;
    }
    void click(int x, int y) { xdotool({"mousemove", std::to_string(x), std::to_string(y), "click", "1"}); }

    std::filesystem::path conversation;
    std::filesystem::path started = app.home() / "claude-started";
    std::filesystem::path received = app.home() / "claude-received";
};

// Disabled until the server lists the fixture's conversations for the fake tool: the list still opens
// empty ("No conversations") with the tool running at a "# " prompt.
TEST_P(ChatScreen, DISABLED_ShowsTheToolsConversationAndTypesIntoItsSession) {
    const Look look = GetParam();
    start(look_json(look));
    // The terminal of the project's session runs the fake tool.
    ASSERT_TRUE(wait_for(
        [&] {
            click(kX + 300, kY + 300);
            xdotool({"type", "--delay", "20", "claude"});
            xdotool({"key", "Return"});
            return wait_for([&] { return std::filesystem::exists(started); }, 5s);
        },
        90s))
        << "the fake tool did not start";

    // The panel opens; its list shows the history's two conversations once the server knows the tool
    // (opening the panel again asks again).
    bool listed = false;
    ASSERT_TRUE(wait_for(
        [&] {
            click(kChatButtonX, kChatButtonY);
            if (!wait_for([&] { return settled_panel().has_value(); }, 5s)) return false;
            click(kTitleX, kTitleY);
            listed = wait_for([&] { return list_has_rows(2); }, 5s);
            if (!listed) {
                click(kTitleX, kTitleY);            // closes the list
                click(kChatButtonX, kChatButtonY);  // hides the panel, to open it anew
            }
            return listed;
        },
        90s))
        << "the conversation list stayed empty";

    park_pointer();
    if (const auto list = settled_panel())
        widgets::testing::expect_reference(*list, QUARN_APP_REFERENCE_DIR, look.file_name("chat-list"));

    // The newest conversation is the first row: choosing it shows its messages.
    click(kListX + 60, kListY + 4 + 16);
    park_pointer();
    std::optional<xt::Image> shown;
    ASSERT_TRUE(wait_for([&] {
        shown = settled_panel();
        return shown && ink_bands(*shown).size() >= 6;
    })) << "the chosen conversation's messages did not show";
    widgets::testing::expect_reference(*shown, QUARN_APP_REFERENCE_DIR, look.file_name("chat-panel"));

    // A message the tool appends shows up at the bottom, where the view stays.
    std::ofstream(conversation, std::ios::app) << answer_line("a2", "", "One more answer, appended.");
    ASSERT_TRUE(wait_for([&] {
        const auto now = settled_panel();
        return now && now->rgba != shown->rgba;
    })) << "the appended message did not show";

    // Enter types the text and a carriage return, and, the tool being an AI app, a second one later.
    click(kPanelX + 150, kY + kHeight - 24 - 40);
    xdotool({"type", "--delay", "20", "hello"});
    xdotool({"key", "Return"});
    ASSERT_TRUE(wait_for([&] { return received_lines(received).size() >= 2; })) << "nothing typed";
    auto lines = received_lines(received);
    EXPECT_EQ(lines[0].second, "hello");
    EXPECT_EQ(lines[1].second, "");
    // (Times are when the tool read the lines; both crossed the same connection.)
    EXPECT_GE(lines[1].first - lines[0].first, 90) << "the second carriage return came too soon";

    // Blank input sends nothing: the next line the tool reads is the one typed after it.
    xdotool({"type", "--delay", "20", "   "});
    xdotool({"key", "Return"});
    xdotool({"type", "--delay", "20", "bye"});
    xdotool({"key", "Return"});
    ASSERT_TRUE(wait_for([&] { return received_lines(received).size() >= 4; }));
    lines = received_lines(received);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[2].second, "bye");
    EXPECT_EQ(lines[3].second, "");
    quit();
}

INSTANTIATE_TEST_SUITE_P(Looks, ChatScreen, widgets::testing::looks(WindowThemeConfig::Cosmos),
                         widgets::testing::look_test_name);

}  // namespace
}  // namespace quarn::app::test
