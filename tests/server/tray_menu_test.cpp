// The server's menu model and what its actions call.

#include "server/trayicon/tray_menu.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "common/scoped_env.hpp"
#include "common/test_deadline.hpp"
#include "common/test_process.hpp"
#include "server/trayicon/tray_actions.hpp"

namespace tray = quarn::server::trayicon;
using tray::MenuItem;
using tray::TrayCommand;

namespace {

// The menu as lines: titles, "-" for separators, submenu items indented, "(disabled)" marked.
std::vector<std::string> outline(const std::vector<MenuItem>& menu, const std::string& indent = "") {
    // Each level of nesting adds two spaces to the indent, so one flat comparison checks order,
    // nesting, separators and disabled marks together.
    std::vector<std::string> lines;
    for (const auto& item : menu) {
        if (item.kind == MenuItem::Kind::Separator) {
            lines.push_back(indent + "-");
            continue;
        }
        lines.push_back(indent + item.title + (item.enabled ? "" : " (disabled)"));
        // An item without a submenu gives an empty vector, which ends the recursion. The loop
        // keeps the returned vector alive, so its strings can be moved out.
        for (auto& line : outline(item.submenu, indent + "  "))
            lines.push_back(std::move(line));
    }
    return lines;
}

// The flag fixed to true is the one the first test sets to false by hand to hide the voice item.
// Callers choose only the service state and whether the endpoint is up.
tray::TrayVoiceState voice(bool endpoint, tray::VoiceServiceState service) {
    return {std::move(service), true, endpoint};
}

TEST(TrayMenuTest, ItemsFollowVoiceStateAndHostedFolders) {
    using Lines = std::vector<std::string>;
    // With no voice state and no hosted folders, both optional blocks go together with their
    // separators, so no two "-" lines meet.
    EXPECT_EQ(outline(tray::build_tray_menu(std::nullopt, {})), (Lines{"Open", "Settings", "-", "Exit"}));
    // The model is loaded and the endpoint is up, yet the false flag between them is enough to
    // leave the item out.
    EXPECT_EQ(
        outline(tray::build_tray_menu(tray::TrayVoiceState{tray::VoiceLoaded{"m", "d"}, false, true}, {})),
        (Lines{"Open", "Settings", "-", "Exit"}));  // voice disabled

    // The submenu must keep the order given here; sorting by port, address or folder would put
    // 63000 first.
    const std::vector<tray::HostedHttpService> hosted{{"~/site", "https://127.0.0.1:63001/", 63001},
                                                      {"/srv/docs", "https://127.0.0.1:63000/", 63000}};
    // While the endpoint is down the item reads plain "Start" and stays enabled, even though the
    // service is loading.
    const auto menu = tray::build_tray_menu(voice(false, tray::VoiceLoading{}), hosted);
    EXPECT_EQ(outline(menu), (Lines{"Open", "Settings", "-", "Start Ostrel Voice", "-", "HTTP Servers",
                                    "  Stop https://127.0.0.1:63001/ (~/site)",
                                    "  Stop https://127.0.0.1:63000/ (/srv/docs)", "-", "Exit"}));
    // Separators count as items: 3 is the voice item, 5 is "HTTP Servers" and 7 is "Exit".
    EXPECT_EQ(menu[0].command, TrayCommand::OpenClient);
    EXPECT_EQ(menu[1].command, TrayCommand::OpenSettings);
    EXPECT_EQ(menu[3].command, TrayCommand::VoiceInput);
    EXPECT_EQ(menu[5].submenu[1].command, TrayCommand::StopHttp);
    // The folder, not the address, travels with the item; it is what ends up in the StopHostedHttp
    // action.
    EXPECT_EQ(menu[5].submenu[1].represented_object, "/srv/docs");
    EXPECT_EQ(menu.back().command, TrayCommand::Exit);
}

TEST(TrayMenuTest, VoiceItemShowsTheRunningService) {
    struct Case {
        tray::TrayVoiceState state;
        std::string title;
        bool enabled;
    };
    // Thirty bytes is the longest error shown whole: one more "x" brings the "…". Only the first
    // line counts, so "\nsecond" disappears without one.
    const std::string thirty(30, 'e');
    // "qwen3-asr-" is dropped from a model name only at its start: "qwen3-asr-small" shows as
    // "small", while "whisper-qwen3-asr-x" stays whole. In the last case the first "é" fills bytes
    // 30 and 31, so a cut after 30 would split it and the text ends after 29.
    const Case cases[] = {
        {voice(false, tray::VoiceLoaded{"qwen3-asr-small", "mps"}), "Start Ostrel Voice", true},
        {voice(true, tray::VoiceIdle{}), "Stop Ostrel Voice", true},
        {voice(true, tray::VoiceLoading{}), "Stop Ostrel Voice (loading…)", false},
        {voice(true, tray::VoiceLoaded{"qwen3-asr-small", "mps"}), "Stop Ostrel Voice (small on mps)", true},
        {voice(true, tray::VoiceLoaded{"whisper-qwen3-asr-x", "cpu"}),
         "Stop Ostrel Voice (whisper-qwen3-asr-x on cpu)", true},
        {voice(true, tray::VoiceFailed{thirty + "\nsecond"}),
         "Stop Ostrel Voice (model error: " + thirty + ")", true},
        {voice(true, tray::VoiceFailed{thirty + "x"}), "Stop Ostrel Voice (model error: " + thirty + "…)",
         true},
        {voice(true, tray::VoiceFailed{""}), "Stop Ostrel Voice (model error: )", true},
        // A cut inside a two-byte character backs off to its start.
        {voice(true, tray::VoiceFailed{std::string(29, 'a') + "éé"}),
         "Stop Ostrel Voice (model error: " + std::string(29, 'a') + "…)", true},
    };
    for (const auto& c : cases) {
        const auto item = tray::voice_menu_item(c.state);
        EXPECT_EQ(item.title, c.title);
        // A mismatch here prints only two booleans, so the title is added to tell which case
        // failed.
        EXPECT_EQ(item.enabled, c.enabled) << c.title;
    }
}

// The seams write into this through references, so it must outlive the controllers built on them.
struct Recorder {
    std::vector<std::string> opened_urls;
    std::vector<std::string> ticket_labels;
    int open_client_calls = 0;
    std::vector<int> exits;
    std::string open_failure;
};

// All the seams here succeed; a test that needs a failure replaces single members of the returned
// struct.
tray::TraySeams seams(Recorder& r) {
    tray::TraySeams s;
    s.issue_settings_ticket = [&r](std::string_view label) -> quarn::expected<std::string, std::string> {
        r.ticket_labels.emplace_back(label);
        // The "&" would end the query parameter if it went into the address unescaped, so this
        // ticket shows whether it is encoded.
        return std::string("t1&x");
    };
    s.web_ui_port = [] { return std::optional<std::uint16_t>(8780); };
    s.open_url = [&r](const std::string& url, std::function<void(std::string)>) {
        r.opened_urls.push_back(url);
    };
    s.open_client = [&r] { ++r.open_client_calls; };
    // Recording the status instead of exiting lets the test go on after the Exit item.
    s.exit_process = [&r](int status) { r.exits.push_back(status); };
    s.hosted_services = [] {
        return std::vector<tray::HostedHttpService>{{"/srv", "https://127.0.0.1:63000/", 63000}};
    };
    return s;
}

TEST(TrayActionsTest, MenuItemsCallTheirSeams) {
    Recorder r;
    tray::TrayController controller(seams(r));
    auto menu = controller.menu();
    // The indexes below rely on this size. The voice item is absent because no voice state has
    // been set.
    ASSERT_EQ(menu.size(), 6u);  // Open, Settings, -, HTTP Servers, -, Exit

    controller.activate(menu[1]);
    EXPECT_EQ(r.ticket_labels, std::vector<std::string>{"local-tray"});
    // The address joins the port from web_ui_port with the percent-encoded ticket: "t1&x" becomes
    // "t1%26x".
    EXPECT_EQ(r.opened_urls, std::vector<std::string>{"http://localhost:8780/?ticket=t1%26x"});

    controller.activate(menu[0]);
    EXPECT_EQ(r.open_client_calls, 1);

    controller.activate(menu.back());
    EXPECT_EQ(r.exits, std::vector<int>{0});

    // Without a port or a ticket nothing is opened.
    auto failing = seams(r);
    failing.issue_settings_ticket = [](std::string_view) -> quarn::expected<std::string, std::string> {
        return quarn::unexpected(std::string("ticket store full"));
    };
    tray::TrayController no_ticket(failing);
    no_ticket.open_settings();
    failing.web_ui_port = [] { return std::optional<std::uint16_t>(); };
    tray::TrayController no_port(failing);
    no_port.open_settings();
    // The failing controllers share the recorder, so an address opened by either would raise the
    // count above the one from the Settings item.
    EXPECT_EQ(r.opened_urls.size(), 1u);
}

// The default opener hands xdg-open a private page (0600) that forwards to the ticketed address, never
// the address itself; an opener that cannot be started is reported.
TEST(TrayActionsTest, TheDefaultOpenerGetsAPrivatePageNotTheTicket) {
    quarn::test::TempDir dir;
    const auto recorded = dir / "opened.txt";
    std::filesystem::create_directories(dir / "bin");
    // The script writes its argument to a side file and renames it, so the poll below cannot see
    // half a line. It calls /bin/mv by full path because PATH will hold only the fake's folder.
    std::ofstream(dir / "bin/xdg-open")
        << "#!/bin/sh\nprintf '%s\\n' \"$1\" > \"$0.part\" && /bin/mv \"$0.part\" \"" << recorded.string()
        << "\"\n";
    std::filesystem::permissions(dir / "bin/xdg-open", std::filesystem::perms::owner_all);
    quarn::testing::ScopedEnv path("PATH", (dir / "bin").string());
    // The test does not create "run", so the folders leading to the page have to be made by the
    // opener.
    quarn::testing::ScopedEnv runtime("XDG_RUNTIME_DIR", (dir / "run").string());
    std::vector<std::string> failures;
    tray::open_with_xdg_open("http://localhost:8780/?ticket=t1&x=\"2\"",
                             [&](std::string error) { failures.push_back(std::move(error)); });
    std::string page;
    // The opener is a process of its own and may finish later. If it never records anything, page
    // stays empty and the prefix check fails.
    quarn::test::poll_until([&] {
        std::ifstream in(recorded);
        return std::getline(in, page) && !page.empty();
    });
    ASSERT_TRUE(page.starts_with((dir / "run/quarn/pages/").string())) << page;
    // Other processes can read a command line, so the argument may name the page but not carry the
    // ticket.
    EXPECT_EQ(page.find("ticket"), std::string::npos);
    struct stat info {};
    ASSERT_EQ(::stat(page.c_str(), &info), 0);
    // The mask drops the file type bits and leaves the permissions.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    std::ifstream in(page);
    // Without the extra parentheses this would declare a function instead of a string.
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Inside the HTML attribute "&" and the quotes must be escaped, or the first quote would end
    // the address early.
    EXPECT_NE(text.find("url=http://localhost:8780/?ticket=t1&amp;x=&quot;2&quot;\""), std::string::npos)
        << text;
    EXPECT_TRUE(failures.empty());

    // The folder "empty" does not exist, so the lookup fails. The error is counted without
    // polling: it has to be reported before the call returns.
    quarn::testing::ScopedEnv no_opener("PATH", (dir / "empty").string());
    tray::open_with_xdg_open("http://localhost:8780/?ticket=t2",
                             [&](std::string error) { failures.push_back(std::move(error)); });
    EXPECT_EQ(failures.size(), 1u);
}

TEST(TrayActionsTest, VoiceAndHostingCommandsGoToTheChannelOnceItIsReady) {
    Recorder r;
    tray::TrayController controller(seams(r));
    auto [tx, rx] = quarn::common::async::make_unbounded_channel<tray::TrayAction>();

    controller.voice_input();  // the channel is not ready: nothing happens
    controller.stop_http("/srv");
    EXPECT_EQ(rx.size(), 0u);

    controller.set_action_sender(tx);
    controller.voice_input();  // no voice state: start
    // The cell is shared with the controller, so each later write changes what it sees without
    // another set_voice_state.
    auto cell = std::make_shared<tray::TrayVoiceCell>();
    controller.set_voice_state(cell);
    cell->write(voice(true, tray::VoiceLoaded{"m", "d"}));
    controller.voice_input();  // endpoint up: stop
    cell->write(voice(false, tray::VoiceIdle{}));
    // The menu is built anew for each call and so follows the latest write to the cell.
    controller.activate(controller.menu()[3]);  // the voice item: start
    controller.activate(controller.menu()[5].submenu[0]);
    // The byte 0xff cannot occur in UTF-8; it is replaced by U+FFFD and the command is still sent.
    controller.stop_http("/bad\xff");

    // One action for each of the five calls made after the sender was set, in that order; the two
    // earlier calls left nothing.
    const std::vector<tray::TrayAction> expected{tray::StartVoice{}, tray::StopVoice{}, tray::StartVoice{},
                                                 tray::StopHostedHttp{"/srv"},
                                                 tray::StopHostedHttp{"/bad\uFFFD"}};
    for (const auto& action : expected) {
        auto got = rx.try_receive();
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, action);
    }
    EXPECT_EQ(rx.size(), 0u);

    // A disabled item (voice loading) does nothing; a closed channel is ignored.
    cell->write(voice(true, tray::VoiceLoading{}));
    controller.activate(controller.menu()[3]);
    EXPECT_EQ(rx.size(), 0u);
    // Assigning an empty receiver destroys the old one, so the next send has nobody to take it and
    // must simply return.
    rx = {};
    controller.voice_input();
}

}  // namespace
