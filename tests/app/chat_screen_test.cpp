// The chat panel as a user drives it, on a private Xvfb with the real programs: a fake `claude` runs in
// a shell session of the project and the server reads its conversations from a history kept in the
// private home. The panel opens beside the tab, its list shows the history's conversations, the chosen
// one shows its messages, a message appended to the file shows up, and Enter types the input into the
// session with the AI tool's second carriage return; blank input sends nothing.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iostream>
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
// The terminal's text left of where the panel opens, inside its margin.
constexpr int kTerminalX = kX + 226, kTerminalY = kY + 44, kTerminalW = 360, kTerminalH = 400;
// Inside the shown conversation: the prompt's text, the thinking block's header, the answer's text.
constexpr int kPromptY = kPanelY + 87, kThinkingY = kPanelY + 124, kAnswerY = kPanelY + 191;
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

// Lines the fake tool read from its terminal: (microseconds since the epoch, text).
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
        server_log = true;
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
            script
                << "#!/bin/bash\n"
                << "touch '" << started.string() << "'\n"
                << "while IFS= read -r line; do printf '%s %s\\n' \"${EPOCHREALTIME//[.,]/}\" \"$line\" >> '"
                << received.string() << "'; done\n";
        }
        std::filesystem::permissions(tools / "claude", std::filesystem::perms::owner_all);
    }

    // The panel's picture inside its left border, below the title bar's, once two grabs a moment apart
    // agree.
    std::optional<xt::Image> settled_panel() {
        std::optional<xt::Image> last, now;
        wait_for([&] {
            last = std::move(now);
            now = grab(kPanelX + 1, kPanelY + 1, kPanelW - 1, kHeight - 41 - 24);
            return last && now && last->rgba == now->rgba;
        });
        return now;
    }
    // The panel against reference `name`: the settled panel when the references are being written, else
    // grabbed until it matches (a popup or a late layout may still be repainting), for a generous while.
    void expect_panel_reference(const std::string& name) {
        std::optional<xt::Image> panel;
        if (widgets::testing::updating_references()) {
            panel = settled_panel();
        } else {
            const auto expected = xt::read_png(std::string(QUARN_APP_REFERENCE_DIR) + "/" + name);
            wait_for([&] {
                panel = grab(kPanelX + 1, kPanelY + 1, kPanelW - 1, kHeight - 41 - 24);
                return panel && expected && widgets::testing::matches_reference(*panel, *expected);
            });
        }
        ASSERT_TRUE(panel);
        widgets::testing::expect_reference(*panel, QUARN_APP_REFERENCE_DIR, name);
    }
    // Runs of ink on the terminal's last inked line, where the cursor is: the cursor alone is one cell
    // wide; a prompt's "#" is a run before it or joins it, and a word typed there joins it.
    std::vector<std::pair<int, int>> cursor_line_words() {
        const auto terminal = grab(kTerminalX, kTerminalY, kTerminalW, kTerminalH);
        if (!terminal) return {};
        const auto bands = ink_bands(*terminal);
        return bands.empty() ? std::vector<std::pair<int, int>>{} : ink_words(*terminal, bands.back(), 4);
    }
    // Whether the open conversation list shows text on its row `rows` (of 32 px, the first 4 px into the
    // list's box). Only the row's middle is grabbed: an empty list's one-row box ends above it, so that
    // its lower edge and the panel below cannot pass for a row.
    bool list_has_rows(int rows) {
        const auto row = grab(kListX + 8, kListY + 4 + 32 * (rows - 1) + 6, 244, 20);
        return row && !ink_bands(*row).empty();
    }
    void click(int x, int y) { xdotool({"mousemove", std::to_string(x), std::to_string(y), "click", "1"}); }
    // Right-clicks at (x, y) and takes entry `row` of the menu that opens ("copy", "copy_message",
    // "copy_all").
    void choose_from_menu(int x, int y, int row) {
        std::optional<Geometry> menu;
        ASSERT_TRUE(wait_for([&] {
            xdotool({"mousemove", std::to_string(x), std::to_string(y), "click", "3"});
            return wait_for([&] { return (menu = other_window(pid, main_window)).has_value(); }, 10s);
        })) << "no menu";
        xdotool({"mousemove", std::to_string(menu->x + 60), std::to_string(menu->y + 28 * row + 14), "click",
                 "1"});
        ASSERT_TRUE(wait_for([&] { return !other_window(pid, main_window).has_value(); }))
            << "the menu stayed open";
        park_pointer();
    }

    std::filesystem::path conversation;
    std::filesystem::path started = app.home() / "claude-started";
    std::filesystem::path received = app.home() / "claude-received";
};

TEST_P(ChatScreen, ShowsTheToolsConversationAndTypesIntoItsSession) {
    const Look look = GetParam();
    start(look_json(look));
    // The shell takes typed input once its terminal shows: keys typed before reach no shell.
    ASSERT_TRUE(wait_for_first_prompt()) << (snap("start"), "the start-up terminal showed no prompt");
    click(kX + 300, kY + 300);
    xdotool({"type", "--delay", "20", "touch shell-ready"});
    xdotool({"key", "Return"});
    ASSERT_TRUE(wait_for([&] { return std::filesystem::exists(project / "shell-ready"); }))
        << (snap("ready"), "the shell took no input");
    // The server knows the tool from the line under the cursor when a lone carriage return arrives, so
    // the typing waits for the prompt and Enter for the echo. A leading blank keeps the word apart from
    // the "#" even when a resize has pulled the cursor back onto the prompt's trailing blank.
    ASSERT_TRUE(wait_for([&] {
        const auto words = cursor_line_words();
        return words.size() >= 2 || (words.size() == 1 && words[0].second - words[0].first > 12);
    })) << (snap("prompt"), "no prompt after the first command");
    xdotool({"type", "--delay", "20", " claude"});
    ASSERT_TRUE(wait_for([&] {
        const auto words = cursor_line_words();
        return words.size() >= 2 && words.back().second - words.back().first >= 6 * 7;  // "claude", cursor
    })) << (snap("typed"), "the typed command did not show");
    xdotool({"key", "Return"});
    ASSERT_TRUE(wait_for([&] { return std::filesystem::exists(started); })) << "the fake tool did not start";

    // The panel opens; its list shows the history's two conversations once the server knows the tool.
    click(kChatButtonX, kChatButtonY);
    ASSERT_TRUE(settled_panel()) << (snap("panel"), "the chat panel did not open");
    click(kTitleX, kTitleY);
    ASSERT_TRUE(wait_for([&] { return list_has_rows(2); }))
        << (snap("list"), "the conversation list stayed empty");

    park_pointer();
    expect_panel_reference(look.file_name("chat-list"));

    // The newest conversation is the first row, open beneath the list already: choosing it shows its
    // messages again.
    click(kListX + 60, kListY + 4 + 16);
    park_pointer();
    std::optional<xt::Image> shown;
    ASSERT_TRUE(wait_for([&] {
        shown = settled_panel();
        return shown && ink_bands(*shown).size() >= 6;
    })) << "the chosen conversation's messages did not show";
    expect_panel_reference(look.file_name("chat-panel"));
    shown = settled_panel();
    ASSERT_TRUE(shown);

    // A message the tool appends shows up at the bottom, where the view stays.
    std::ofstream(conversation, std::ios::app) << answer_line("a2", "", "One more answer, appended.");
    ASSERT_TRUE(wait_for([&] {
        const auto now = settled_panel();
        return now && now->rgba != shown->rgba;
    })) << "the appended message did not show";

    // The thinking block unfolds under its header.
    const auto before_unfold = settled_panel();
    click(kPanelX + 100, kThinkingY);
    park_pointer();
    std::optional<xt::Image> unfolded;
    ASSERT_TRUE(wait_for([&] {
        unfolded = settled_panel();
        return unfolded && before_unfold && unfolded->rgba != before_unfold->rgba;
    })) << "the thinking block did not unfold";
    expect_panel_reference(look.file_name("chat-thinking"));
    // A click folds it again, and so do two quick clicks (a double click) after unfolding it: the
    // panel comes back as it was before. (The references below show the thinking folded.)
    const auto folds_back = [&](const std::string& what) {
        std::optional<xt::Image> now;
        const bool same = wait_for([&] {
            now = settled_panel();
            return now && before_unfold && now->rgba == before_unfold->rgba;
        });
        if (!same && now && before_unfold) {
            xt::write_png(std::string(QUARN_BINARY_DIR) + "/actual-" + look.file_name("chat-" + what), *now);
            xt::write_png(std::string(QUARN_BINARY_DIR) + "/expected-" + look.file_name("chat-" + what),
                          *before_unfold);
        }
        return same;
    };
    click(kPanelX + 100, kThinkingY);
    park_pointer();
    ASSERT_TRUE(folds_back("folded")) << "the thinking block did not fold again";
    xdotool({"mousemove", std::to_string(kPanelX + 100), std::to_string(kThinkingY), "click", "--repeat", "2",
             "--delay", "150", "1"});
    park_pointer();
    ASSERT_TRUE(folds_back("double-click")) << "a double click left the thinking block unfolded";

    // A drag from the prompt into the answer selects across the messages; "copy" leaves out the folded
    // thinking between them.
    xdotool({"mousemove", std::to_string(kPanelX + 21), std::to_string(kPromptY), "mousedown", "1",
             "mousemove", std::to_string(kPanelX + 60), std::to_string(kPromptY + 40), "mousemove",
             std::to_string(kPanelX + 101), std::to_string(kAnswerY), "mouseup", "1"});
    park_pointer();
    std::optional<xt::Image> selected;
    ASSERT_TRUE(wait_for([&] {
        selected = settled_panel();
        return selected && before_unfold && selected->rgba != before_unfold->rgba;
    })) << "the drag selected nothing";
    expect_panel_reference(look.file_name("chat-selection"));
    choose_from_menu(kPanelX + 101, kAnswerY, 0);
    std::string copied;
    EXPECT_TRUE(wait_for([&] {
        copied = clipboard();
        return copied.starts_with("Please fix the failing build.") &&
               copied.find("The build") != std::string::npos;
    })) << copied;
    EXPECT_EQ(copied.find("linker"), std::string::npos) << copied;
    // The answer under the pointer, and the whole conversation with senders and times.
    choose_from_menu(kPanelX + 101, kAnswerY, 1);
    EXPECT_TRUE(wait_for([&] { return clipboard() == "The build works again: the helper is defined once."; }))
        << clipboard();
    choose_from_menu(kPanelX + 101, kAnswerY, 2);
    const std::string all =
        "You Jan 1, 10 AM\nPlease fix the failing build.\n\nopus \nThe linker reports two definitions.\n\n"
        "opus \nThe build works again: the helper is defined once.\n\nopus \nOne more answer, appended.";
    EXPECT_TRUE(wait_for([&] { return clipboard() == all; })) << clipboard();

    // Enter types the text and a carriage return, and, the tool being an AI app, a second one later.
    click(kPanelX + 150, kY + kHeight - 36);  // the input box
    xdotool({"type", "--delay", "20", "hello"});
    xdotool({"key", "Return"});
    ASSERT_TRUE(wait_for([&] { return received_lines(received).size() >= 2; })) << "nothing typed";
    auto lines = received_lines(received);
    EXPECT_EQ(lines[0].second, "hello");
    EXPECT_EQ(lines[1].second, "");
    // Times are when the tool read the lines (the shell's clock, without starting a process). The panel
    // sends the second 100 ms after the first, which its unit test checks; here the reads only show that
    // the two went out apart and not in one piece, since a first read delayed on a busy machine shortens
    // the gap the tool sees.
    EXPECT_GE(lines[1].first - lines[0].first, 40'000) << "the two carriage returns went out together";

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

// A tool started under an open chat panel: its conversation shows without a click. The stand-in is
// started through bash's integration and writes the history the server reads only a while after it
// started, as the real tool does once its first prompt is sent.
class ChatFollowScreen : public PreviewScreenTest {
protected:
    void SetUp() override {
        PreviewScreenTest::SetUp();
        if (IsSkipped()) return;
        server_log = true;
        shell = "/bin/bash";
        const auto home = app.home();
        std::ofstream(home / ".bashrc") << "PS1='# '\n";
        // The tool is installed: its folder is there before the server starts, and watched.
        std::filesystem::create_directories(home / ".claude" / "projects");
        // The session's bash takes its variables from a login shell, whose system profile sets PATH anew.
        std::ofstream(home / ".bash_profile") << "export PATH=\"$HOME/tools:$PATH\"\n";
        const auto tools = home / "tools";
        std::filesystem::create_directories(tools);
        std::ofstream script(tools / "claude");
        // It writes a moment after it starts, when the panel has asked for the list and found nothing.
        script << "#!/bin/bash\n"
               << "sleep 2\n"
               << "folder=\"$HOME/.claude/projects/${PWD//[^a-zA-Z0-9]/-}\"\n"
               << "mkdir -p \"$folder\"\n"
               << "printf '%s\\n' '" << user_line("u1", "Follow the running tool.")
               << "' > \"$folder/conv-live.jsonl\"\n"
               << "printf '%s\\n' '" << answer_line("a1", "", "The panel shows this without a click.")
               << "' >> \"$folder/conv-live.jsonl\"\n"
               << "printf '{\"project\":\"%s\",\"sessionId\":\"conv-live\",\"display\":\"Follow\",'"
               << "'\"timestamp\":1750000000000}\\n' \"$PWD\" >> \"$HOME/.claude/history.jsonl\"\n"
               << "touch '" << wrote.string() << "'\n"
               << "read -r line\n";
        script.close();
        std::filesystem::permissions(tools / "claude", std::filesystem::perms::owner_all);
    }
    void click(int x, int y) { xdotool({"mousemove", std::to_string(x), std::to_string(y), "click", "1"}); }
    std::optional<xt::Image> panel() {
        return grab(kPanelX + 1, kPanelY + 1, kPanelW - 1, kHeight - 41 - 24);
    }

    std::filesystem::path wrote = app.home() / "claude-wrote";
};

TEST_F(ChatFollowScreen, AToolStartedUnderTheOpenPanelShowsItsConversation) {
    start(R"({"theme_mode": "dark"})");
    ASSERT_TRUE(wait_for_first_prompt()) << (snap("start"), "the start-up terminal showed no prompt");
    click(kX + 300, kY + 300);
    xdotool({"type", "--delay", "20", "touch shell-ready"});
    xdotool({"key", "Return"});
    ASSERT_TRUE(wait_for([&] { return std::filesystem::exists(project / "shell-ready"); }))
        << (snap("ready"), "the shell took no input");
    // The panel opens first: empty, no tool runs yet, its view's top blank.
    click(kChatButtonX, kChatButtonY);
    ASSERT_TRUE(wait_for([&] {
        const auto note = grab(kPanelX + 1, kPanelY + 200, kPanelW - 1, 150);
        const auto top = grab(kPanelX + 1, kPanelY + 40, kPanelW - 1, 200);
        return note && top && !ink_bands(*note).empty() && ink_bands(*top).empty();
    })) << (snap("open"), "the chat panel did not open");
    click(kX + 300, kY + 300);
    xdotool({"type", "--delay", "20", "claude"});
    xdotool({"key", "Return"});
    ASSERT_TRUE(wait_for([&] { return std::filesystem::exists(wrote); }))
        << (snap("typed"), "the stand-in did not run");
    const auto written = std::chrono::steady_clock::now();
    park_pointer();
    // The messages fill the view's top, where the empty panel shows nothing (its note sits in the middle).
    ASSERT_TRUE(wait_for([&] {
        const auto top = grab(kPanelX + 1, kPanelY + 40, kPanelW - 1, 200);
        return top && ink_bands(*top).size() >= 3;
    })) << (snap("follow"), "the tool's conversation did not show");
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - written);
    std::cout << "conversation shown " << took.count() << " ms after the tool wrote it\n";
    xdotool({"key", "Return"});  // the stand-in ends
    quit();
}

INSTANTIATE_TEST_SUITE_P(Looks, ChatScreen, widgets::testing::looks(WindowThemeConfig::Cosmos),
                         widgets::testing::look_test_name);

}  // namespace
}  // namespace quarn::app::test
