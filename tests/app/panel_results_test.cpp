// Answers of the tab's panels and single widgets applied to the model, and shared folder links on the
// clipboard: message sequences through handle_app_message against a stand-in client.

#include "app/app_state/state/panel_results.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "app/support/fixtures.hpp"
#include "app/support/model.hpp"
#include "app/support/model_events.hpp"
#include "core/protocol/messages.hpp"
#include "server/process_fixtures/support.hpp"

namespace quarn::app::app_state {
namespace {

namespace protocol = core::protocol;
namespace cs = client::connection::streaming;
namespace ev = model_event;
using test::kinds;
using test::kinds_of;

// Picks the status messages out of an event list, in order, so a test can check text, window and
// level whatever other events came along. Callers index the result with .at(0), which throws and
// fails the test when no status was produced.
std::vector<StatusMessage> statuses(const UiEvents& events) {
    std::vector<StatusMessage> out;
    for (const auto& e : events)
        if (const auto* s = get_if<StatusMessage>(e)) out.push_back(*s);
    return out;
}

// Window 1 shows the session; window 2 shows a second session that is not its active one.
struct Panels : test::ShownSession {
    // Both sessions get a tab in window 2 and the first tab is made active, so `background` has a
    // place to store answers but is not on screen. Tests use it for the case where an answer
    // changes a tab that nobody is looking at.
    Panels() {
        auto& w = add_window(2);
        w.tabs = {test::tab_of({active_in_2}), test::tab_of({background})};
        w.active_tab_id = w.tabs[0].tab_id;
    }
    // Stamps the message with the epoch the state holds at the time of the call, so it counts as
    // coming from the current connection. The returned events are what the tests compare.
    UiEvents apply(protocol::Message message) {
        return state.handle_app_message(
            AppMessage::Streaming{cs::Message{std::move(message)}, state.connection_epoch});
    }
    // Looks the tab up again on every call and dereferences the result unchecked, so window 2 must
    // still hold a tab for `background`.
    TabInfo& background_tab() { return *state.windows[WindowId{2}]->tab_info_for_session(background); }

    // Default member initialisers run before the constructor body, so both ids exist when the tabs
    // are built from them, although they are declared further down.
    SessionId active_in_2 = SessionId::new_random();
    SessionId background = SessionId::new_random();
};

// Sets the name and leaves the other fields at their defaults, so two configs made from the same
// name compare equal.
core::DebugLaunchConfig launch(std::string name) {
    core::DebugLaunchConfig config;
    config.name = std::move(name);
    return config;
}

TEST(DebugPanel, TheConsoleKeepsTheLast2000EntriesInOrder) {
    Panels m;
    // 2500 entries go in and the newest 2000 stay, so entries 0 to 499 drop off the front and
    // console[i] holds the text of 500 + i. Even numbers go to stdout and odd ones to stderr,
    // which makes the stream name traceable as well.
    for (int i = 0; i < 2500; ++i) {
        auto events =
            m.apply(protocol::DebugOutput{m.id, "l", i % 2 ? "stderr" : "stdout", std::to_string(i)});
        // Every message gives exactly one panel event, also after the console is full and an old
        // entry leaves for each new one.
        ASSERT_EQ(kinds(events), kinds_of<ev::DebugPanelChanged>());
        ASSERT_EQ(events[0].target_window, WindowId{1});
    }
    // A reference, not a copy: the checks after the adapter messages below must see the console as
    // it then stands.
    const auto& console = m.tab().debug_output;
    ASSERT_EQ(console.size(), kDebugOutputLimit);
    for (std::size_t i = 0; i < console.size(); ++i)
        ASSERT_EQ(console[i].second, std::to_string(500 + i));
    // The oldest entry left is number 500, an even one, so it must still carry "stdout". This
    // shows that name and text are dropped as a pair.
    EXPECT_EQ(console.front().first, "stdout");

    // Adapter traffic joins the console as "stdout" lines under the same bound; the JSON is compact.
    boost::json::value body = {{"type", "event"}, {"event", "stopped"}};
    // Without a launch id the line is labelled "dap"; the next message has the id "l" and is
    // labelled with that. The body is built with "type" first, yet the console text has "event"
    // first, so the expected strings also fix the key order of the output.
    m.apply(protocol::DebugDap{m.id, std::nullopt, core::json::Value(body)});
    m.apply(protocol::DebugDap{m.id, std::string("l"), core::json::Value(body)});
    ASSERT_EQ(console.size(), kDebugOutputLimit);
    EXPECT_EQ(console[kDebugOutputLimit - 2],
              (std::pair<std::string, std::string>{
                  "stdout", "[DAP dap] {\"event\":\"stopped\",\"type\":\"event\"}\n"}));
    EXPECT_EQ(console.back().second, "[DAP l] {\"event\":\"stopped\",\"type\":\"event\"}\n");
    // The two adapter lines pushed out entries 500 and 501, so the front has moved on to 502.
    EXPECT_EQ(console.front().second, "502");

    // A session that is not its window's active one is stored without an event; one without a tab
    // changes nothing.
    EXPECT_TRUE(m.apply(protocol::DebugOutput{m.background, "l", "stdout", "x"}).empty());
    // No event was returned for this session, so the stored entry is the sole proof that the
    // output was kept for when the tab is shown.
    EXPECT_EQ(m.background_tab().debug_output.size(), 1u);
    EXPECT_TRUE(m.apply(protocol::DebugOutput{SessionId::new_random(), "l", "stdout", "x"}).empty());
}

// A selection survives a new list if its name is in it; otherwise the first name is taken, or none
// when the list is empty. For example, "c" against {"a", "b"} becomes "a", while "b" stays "b".
TEST(DebugPanel, LaunchListsKeepASelectionTheyStillHold) {
    Panels m;
    struct Case {
        const char* what;
        std::optional<std::string> selected;
        std::vector<std::string> names;
        std::optional<std::string> after;
    };
    for (const auto& c : std::vector<Case>{{"none selected", std::nullopt, {"a", "b"}, "a"},
                                           {"still there", "b", {"a", "b"}, "b"},
                                           {"gone", "c", {"a", "b"}, "a"},
                                           {"empty list", "a", {}, std::nullopt}}) {
        // Set afresh for each row, because the answer in the previous row may have changed the
        // selection.
        m.tab().debug_selected_launch = c.selected;
        std::vector<core::DebugLaunchConfig> launches;
        for (const auto& name : c.names)
            launches.push_back(launch(name));
        auto events = m.apply(protocol::DebugLaunchListResult{m.id, "/repo", launches, std::nullopt});
        // The panel event is sent for an empty list too, since the tab's old entries have to
        // disappear from view.
        EXPECT_EQ(kinds(events), kinds_of<ev::DebugPanelChanged>()) << c.what;
        EXPECT_EQ(m.tab().debug_launches, launches) << c.what;
        EXPECT_EQ(m.tab().debug_selected_launch, c.after) << c.what;
    }
    // An error leaves the tab as it was and reports after the panel's event.
    m.tab().debug_selected_launch = "a";
    // The message carries both a launch "z" and an error. The last table row left the tab's list
    // empty, so finding it still empty afterwards proves that "z" was not stored.
    auto events = m.apply(protocol::DebugLaunchListResult{m.id, std::nullopt, {launch("z")}, "no .quarn"});
    EXPECT_EQ(kinds(events), (kinds_of<ev::DebugPanelChanged, StatusMessage>()));
    EXPECT_EQ(statuses(events).at(0), (StatusMessage{"Debug: no .quarn", WindowId{1}, StatusLevel::Error}));
    EXPECT_TRUE(m.tab().debug_launches.empty());
    // "a" is in no list the tab holds now, yet it stays: the selection is not checked against the
    // list when the answer is an error.
    EXPECT_EQ(m.tab().debug_selected_launch, "a");
}

TEST(DebugPanel, StartResultsSelectTheLaunchAndShowAFailureInTheConsole) {
    Panels m;
    // Fills the console exactly to its limit, so that a single further line shows whether
    // appending it trims.
    m.tab().debug_output.assign(kDebugOutputLimit, {"stdout", "x"});
    // The panel event comes first and the status second; kinds() compares the order as well as the
    // types.
    auto events = m.apply(protocol::DebugStartResult{m.id, "build", false, std::string("no adapter")});
    EXPECT_EQ(kinds(events), (kinds_of<ev::DebugPanelChanged, StatusMessage>()));
    EXPECT_EQ(statuses(events).at(0).text, "Debug: no adapter");
    // The launch is selected although the start failed and no launch list has been received, so
    // the selection here follows the answer's name alone.
    EXPECT_EQ(m.tab().debug_selected_launch, "build");
    EXPECT_FALSE(m.tab().debug_running);
    // The failure line is appended past the bound; the next output trims again.
    EXPECT_EQ(m.tab().debug_output.size(), kDebugOutputLimit + 1);
    // The error text becomes a stderr entry and gains a newline, which the message itself did not
    // have.
    EXPECT_EQ(m.tab().debug_output.back(), (std::pair<std::string, std::string>{"stderr", "no adapter\n"}));
    m.apply(protocol::DebugOutput{m.id, "build", "stdout", "y"});
    // Two entries leave at once here: the console held limit + 1, the new line makes limit + 2,
    // and trimming goes back to the limit rather than removing one entry per message.
    EXPECT_EQ(m.tab().debug_output.size(), kDebugOutputLimit);

    // A successful start carries no error, so there is no status, and the running flag and the
    // selection both change with the one panel event.
    events = m.apply(protocol::DebugStartResult{m.id, "run", true, std::nullopt});
    EXPECT_EQ(kinds(events), kinds_of<ev::DebugPanelChanged>());
    EXPECT_TRUE(m.tab().debug_running);
    EXPECT_EQ(m.tab().debug_selected_launch, "run");
}

TEST(QuickCommands, ListsAndFailedRuns) {
    Panels m;
    core::QuickCommand build;
    build.name = "build";
    // The list is kept by session in the state, not in the tab, and storing it raises no event. A
    // test has to read it back to see that it arrived.
    EXPECT_TRUE(m.apply(protocol::QuickCommandListResult{m.id, "/repo", {build}, std::nullopt}).empty());
    EXPECT_EQ(m.state.session_quick_commands(m.id).at(0).name, "build");
    // An error keeps the list the session had.
    auto events = m.apply(protocol::QuickCommandListResult{m.id, std::nullopt, {}, std::string("bad json")});
    // The failed answer carries an empty list, so storing it blindly would lose "build"; the size
    // check below catches that.
    EXPECT_EQ(statuses(events).at(0),
              (StatusMessage{"Quick commands: bad json", WindowId{1}, StatusLevel::Error}));
    EXPECT_EQ(m.state.session_quick_commands(m.id).size(), 1u);

    struct Case {
        protocol::RunQuickCommandResult result;
        std::optional<std::string> status;
    };
    // A success is silent. A failure shows the error text, or the word "failed" when there is
    // none, after the command's name. The last row uses the session that is not on screen, which
    // still gets its status.
    for (const auto& c :
         std::vector<Case>{{{m.id, "build", true, std::nullopt}, std::nullopt},
                           {{m.id, "build", false, std::string("exit 2")}, "Quick command build: exit 2"},
                           {{m.id, "test", false, std::nullopt}, "Quick command test: failed"},
                           {{m.background, "x", false, std::nullopt}, "Quick command x: failed"}}) {
        events = m.apply(c.result);
        if (!c.status) {
            EXPECT_TRUE(events.empty());
            continue;
        }
        // An assertion that ends the test, because the next line indexes the first status.
        ASSERT_EQ(statuses(events).size(), 1u) << *c.status;
        EXPECT_EQ(statuses(events)[0].text, *c.status);
        // The window is looked up from the session in the answer, so the status for `background`
        // goes to window 2 and the others go to window 1.
        EXPECT_EQ(statuses(events)[0].window, m.state.window_id_for_session(c.result.session_id));
    }
}

// Sets the text alone. It doubles as the message's identity in these tests, since texts() reduces
// a list to it.
core::AiConversationMessage said(std::string text) {
    core::AiConversationMessage message;
    message.markdown = std::move(text);
    return message;
}

std::vector<std::string> texts(const std::vector<core::AiConversationMessage>& messages) {
    std::vector<std::string> out;
    for (const auto& message : messages)
        out.push_back(message.markdown);
    return out;
}

// An update replaces the messages from its start index onward. Lists and updates for a
// conversation the tab does not show, or for a session off screen, must not raise a change event.
TEST(AiConversations, ListsMessagesAndUpdatesFromAnIndex) {
    Panels m;
    core::AiConversationInfo info;
    info.id = "c1";
    auto events = m.apply(protocol::AiConversationList{m.id, {info}});
    EXPECT_EQ(kinds(events), kinds_of<ev::AiConversationsChanged>());
    EXPECT_EQ(m.tab().ai_conversations.at(0).id, "c1");
    // The hidden tab takes the list without an event, in the same way as debug output for a
    // session that is not active.
    EXPECT_TRUE(m.apply(protocol::AiConversationList{m.background, {info}}).empty());
    EXPECT_EQ(m.background_tab().ai_conversations.size(), 1u);

    const std::vector<core::AiConversationMessage> five{said("0"), said("1"), said("2"), said("3"),
                                                        said("4")};
    struct Case {
        std::string conversation;
        std::uint64_t start = 0;
        std::vector<std::string> after;
    };
    // With five messages held, start 3 keeps 0 to 2 and appends the new ones; start 5 keeps all
    // five. Start 9 lies past the end, so what is held cannot be joined to the update and the new
    // messages stand alone. An update for "c2" leaves the list of "c1" untouched.
    for (const auto& c : std::vector<Case>{{"c1", 3, {"0", "1", "2", "n1", "n2"}},
                                           {"c1", 5, {"0", "1", "2", "3", "4", "n1", "n2"}},
                                           {"c1", 9, {"n1", "n2"}},
                                           {"c2", 0, {"0", "1", "2", "3", "4"}}}) {
        // Sends the full list again before every row, because the previous update has shortened,
        // extended or replaced it.
        events = m.apply(protocol::AiConversationMessages{m.id, "c1", five});
        EXPECT_EQ(kinds(events), kinds_of<ev::AiConversationMessagesChanged>());
        events = m.apply(
            protocol::AiConversationMessagesUpdate{m.id, c.conversation, c.start, {said("n1"), said("n2")}});
        EXPECT_EQ(texts(m.tab().ai_messages), c.after) << c.conversation << " from " << c.start;
        // The ignored update must yield no event at all, not merely leave the list unchanged.
        EXPECT_EQ(events.size(), c.conversation == "c1" ? 1u : 0u);
    }
    // The update for "c2" came last, so this shows that it did not switch the tab to that
    // conversation.
    EXPECT_EQ(m.tab().ai_conversation_id, "c1");
}

// With the chat panel open, the tab follows the newest conversation, the one the running tool writes:
// asked for once, and again when a newer one appears, until the user opens another one.
TEST(AiConversations, AnOpenPanelFollowsTheNewestUntilTheUserChoosesAnother) {
    Panels m;
    // Sends a conversation list with the newest id first, the order the follow logic depends on
    // when it picks which one to read.
    auto listed = [&](std::vector<std::string> ids) {
        std::vector<core::AiConversationInfo> list;
        for (auto& id : ids) {
            core::AiConversationInfo info;
            info.id = std::move(id);
            list.push_back(std::move(info));
        }
        m.apply(protocol::AiConversationList{m.id, std::move(list)});
    };
    // Collects the ids of all read requests since the start of the test. Nothing clears the
    // client's record, so comparing the whole list also catches a request sent twice.
    auto reads = [&] {
        std::vector<std::string> ids;
        for (const auto& read : m.client->sent_of<protocol::ReadAiConversation>())
            ids.push_back(read.conversation_id);
        return ids;
    };
    listed({"old"});
    EXPECT_TRUE(reads().empty()) << "the panel is hidden";
    // Setting the flag sends nothing by itself. The next non-empty list triggers the request, and
    // the empty one in between has nothing to ask for.
    m.tab().chat_panel_visible = true;
    listed({});
    listed({"old"});
    listed({"old"});  // asked for once
    // One request for two equal lists: the second list arrives while the answer to the first
    // request is still outstanding, and must not repeat it.
    EXPECT_EQ(reads(), (std::vector<std::string>{"old"}));
    // This answer makes "old" the tab's conversation, and as it is still the newest, following
    // goes on.
    m.apply(protocol::AiConversationMessages{m.id, "old", {said("a")}});
    listed({"new", "old"});  // the tool began another
    EXPECT_EQ(reads(), (std::vector<std::string>{"old", "new"}));
    // The answer to the followed request. From here the tab shows the newest conversation, so the
    // next answer, for "old", can be told apart as a choice of the user's.
    m.apply(protocol::AiConversationMessages{m.id, "new", {said("b")}});
    // The user opens the older one: it stays, whatever the tool begins.
    m.apply(protocol::AiConversationMessages{m.id, "old", {said("a")}});
    // "newer" is first in the list but is not requested, because the tab now shows a conversation
    // other than the newest it followed.
    listed({"newer", "new", "old"});
    EXPECT_EQ(reads(), (std::vector<std::string>{"old", "new"}));
    EXPECT_EQ(m.tab().ai_conversation_id, "old");
}

// The target window is taken from the answer itself rather than looked up from the session. A
// failed answer still reaches the widget as an event, with its error text, and is logged too.
TEST(WidgetAnswers, ReachTheWindowNamedInTheMessageWithTheirErrorLogged) {
    quarn::test::LogCapture log;
    Panels m;
    auto events =
        m.apply(protocol::TranslateMessageResult{7, 42, m.id, "m1", std::nullopt, std::string("quota")});
    ASSERT_EQ(kinds(events), kinds_of<ev::TranslationResult>());
    // The session is shown in window 1 but the answer names window 7, and the answer wins.
    EXPECT_EQ(events[0].target_window, WindowId{7});
    // The missing translation becomes an empty string, so the widget must look at the error to
    // tell a failure from an empty result.
    EXPECT_EQ(*get_if<ev::TranslationResult>(events[0]), (ev::TranslationResult{"m1", "", "quota", 42}));
    EXPECT_TRUE(log.contains("[translate] message m1 failed: quota"));

    events =
        m.apply(protocol::TranscribeAudioResult{2, "e1", "", std::string("no model"), 1.5, std::nullopt});
    ASSERT_EQ(kinds(events), kinds_of<ev::VoiceTranscriptionResult>());
    // This answer carries no session id at all, so the window number is the one way to find its
    // receiver.
    EXPECT_EQ(events[0].target_window, WindowId{2});
    EXPECT_EQ(*get_if<ev::VoiceTranscriptionResult>(events[0]),
              (ev::VoiceTranscriptionResult{1.5, std::nullopt, "", "no model"}));
    EXPECT_TRUE(log.contains("[voice] transcription failed: no model"));

    events =
        m.apply(protocol::PolishVoiceInputTextResult{3, 9, m.id, "r1", std::string("Hello."), std::nullopt});
    ASSERT_EQ(kinds(events), kinds_of<ev::VoicePolishResult>());
    EXPECT_EQ(events[0].target_window, WindowId{3});
    EXPECT_EQ(*get_if<ev::VoicePolishResult>(events[0]),
              (ev::VoicePolishResult{"r1", "Hello.", std::nullopt, 9}));
    // The successful polish result must leave no log line with this prefix; the log still holds
    // the two failures from above, so the check names the prefix instead of expecting an empty
    // log.
    EXPECT_FALSE(log.contains("[voice] polish"));

    // MCP set-up: only a failure is shown, in English.
    EXPECT_TRUE(m.apply(protocol::SetupMcpAppResult{m.id, std::nullopt}).empty());
    // The locale is switched to German before the failure, so the English text expected below
    // cannot come from a default locale.
    m.state.locale = i18n::Locale::De;
    events = m.apply(protocol::SetupMcpAppResult{m.id, std::string("session not found")});
    EXPECT_EQ(statuses(events).at(0), (StatusMessage{"MCP setup could not be typed: session not found",
                                                     WindowId{1}, StatusLevel::Error}));
}

// ---- shared folder links ---------------------------------------------------------------------------

// The clipboard as a list of what was put on it.
struct Sharing : Panels {
    // The callback captures `this`, so a Sharing object must stay where it was built while its
    // state may call it. The error is read at each call, which lets a test make the clipboard
    // refuse halfway through.
    Sharing() {
        state.set_clipboard_text = [this](const std::string& text) -> expected<void, std::string> {
            // Returns before the push, so a refused copy leaves `clipboard` as it was.
            if (clipboard_error) return unexpected(*clipboard_error);
            clipboard.push_back(text);
            return {};
        };
    }
    // Makes the connected server the remote one at `address`.
    void remote(std::string address) {
        // Replaces the whole server list, so index 0 is valid and a test may call this again to
        // change the address midway.
        state.servers = {ClientManagedServer{.id = "far", .name = "Far", .host = std::move(address)}};
        state.server_index = 0;
    }
    // Answers for the fixture's session with a hosted port and no error. Passing nullopt as the
    // token gives a link without a query.
    UiEvents hosted(std::uint16_t port, bool forwarded = false,
                    std::optional<std::string> token = "tok12345678") {
        return apply(protocol::StartStaticHttpServerResult{id, "/srv/site", port, std::nullopt,
                                                           std::move(token), forwarded, std::nullopt});
    }
    std::vector<std::string> clipboard;
    std::optional<std::string> clipboard_error;
};

TEST(SharedLinks, LocalServersLinkDirectly) {
    quarn::test::LogCapture log;
    Sharing m;
    // No remote server has been set, so the link uses the loopback address and can be copied at
    // once, without a round trip to ask for a proxy.
    auto events = m.hosted(8123);
    EXPECT_EQ(m.clipboard, std::vector<std::string>{"http://127.0.0.1:8123/?share_token=tok12345678"});
    EXPECT_EQ(
        statuses(events).at(0),
        (StatusMessage{"HTTP server: http://127.0.0.1:8123/?share_token=tok12345678 (port 8123); copied to "
                       "clipboard",
                       WindowId{1}, StatusLevel::Success}));
    // The log names the token by its first 8 characters only.
    EXPECT_TRUE(log.contains("tok12345"));
    // The token has 11 characters. Finding "tok12345" shows that the first 8 are logged, and the
    // absence of "tok123456" shows that the ninth is not.
    EXPECT_FALSE(log.contains("tok123456"));

    // A forwarded port on a local server: localhost, and no proxy asked for.
    m.hosted(8124, true);
    // The forwarded form has no slash before the query, unlike the direct form above.
    EXPECT_EQ(m.clipboard.back(), "http://localhost:8124?share_token=tok12345678");
    m.hosted(8125, false, std::nullopt);
    // Without a token the query is left out altogether, not written with an empty value.
    EXPECT_EQ(m.clipboard.back(), "http://127.0.0.1:8125/");
    EXPECT_TRUE(m.client->sent_of<protocol::RequestReverseProxy>().empty());

    // No port: nothing; an error: its status; a clipboard that refuses: the link is still shown.
    EXPECT_TRUE(
        m.apply(protocol::StartStaticHttpServerResult{m.id, "/x", std::nullopt, {}, {}, false, {}}).empty());
    // There is no port here either, as in the silent case just before, so the error has to be
    // looked at before the missing port.
    events =
        m.apply(protocol::StartStaticHttpServerResult{m.id, "/x", {}, {}, {}, false, std::string("denied")});
    EXPECT_EQ(statuses(events).at(0), (StatusMessage{"StaticHttp: denied", WindowId{1}, StatusLevel::Error}));
    m.clipboard_error = "no display";
    events = m.hosted(8126);
    // A warning, not an error: hosting worked and the link in the text can still be copied by
    // hand.
    EXPECT_EQ(statuses(events).at(0).level, StatusLevel::Warning);
    EXPECT_EQ(
        statuses(events).at(0).text,
        "HTTP server: http://127.0.0.1:8126/?share_token=tok12345678 (port 8126); could not copy to the "
        "clipboard: no display");
}

TEST(SharedLinks, RemoteServersLinkThroughAReverseProxy) {
    Sharing m;
    m.remote("wss://box.example:7878");
    auto events = m.hosted(8200);
    // The request names the hosted port alone, and the link is not built yet because the proxy's
    // port is still unknown.
    EXPECT_EQ(m.client->sent_of<protocol::RequestReverseProxy>(),
              (std::vector<protocol::RequestReverseProxy>{{8200, std::nullopt, std::nullopt}}));
    EXPECT_EQ(statuses(events).at(0).text, "HTTP server on port 8200; requesting share URL\u2026");
    // The proxy's answer brings ports but no path, token or session, so those are parked here
    // until the answer for port 8200 arrives.
    EXPECT_EQ(m.state.pending_static_share, (PendingStaticHttpProxy{"/srv/site", "tok12345678", m.id, 8200}));

    // Another port's proxy leaves the share waiting; its own builds the link.
    EXPECT_TRUE(m.apply(protocol::ReverseProxyReady{8201, 9000, false, std::nullopt, std::nullopt}).empty());
    // If the foreign answer had consumed the share, the next answer would have nothing to build a
    // link from, so the test stops here.
    ASSERT_TRUE(m.state.pending_static_share);
    events = m.apply(protocol::ReverseProxyReady{8200, 9443, false, std::nullopt, std::nullopt});
    EXPECT_FALSE(m.state.pending_static_share);
    // Compares the whole clipboard, so this also shows that nothing was copied while the proxy was
    // awaited.
    EXPECT_EQ(m.clipboard, std::vector<std::string>{"https://box.example:9443?share_token=tok12345678"});
    EXPECT_EQ(statuses(events).at(0).text,
              "HTTP server: https://box.example:9443?share_token=tok12345678 (target port 8200); copied to "
              "clipboard");

    // A proxy that failed consumes the share too.
    m.hosted(8200);
    // The share was set up again just above, since the successful proxy had used up the first one.
    events = m.apply(protocol::ReverseProxyReady{8200, 0, false, std::nullopt, std::string("no ports")});
    EXPECT_EQ(statuses(events).at(0),
              (StatusMessage{"Reverse proxy request failed: no ports", WindowId{1}, StatusLevel::Error}));
    EXPECT_FALSE(m.state.pending_static_share);

    // An IPv6 server's link carries its address in brackets.
    m.remote("wss://[fd00::2]:7878/ws");
    // The address also has a path, /ws, which must not end up in the link.
    m.hosted(8200);
    m.apply(protocol::ReverseProxyReady{8200, 9443, false, std::nullopt, std::nullopt});
    EXPECT_EQ(m.clipboard.back(), "https://[fd00::2]:9443?share_token=tok12345678");
    // A forwarded port is reachable on the server's host as it is, so the link is ready at once
    // and carries the hosted port 8300.
    m.hosted(8300, true);
    EXPECT_EQ(m.clipboard.back(), "https://[fd00::2]:8300?share_token=tok12345678");

    // A forwarded share of a server whose address names no host cannot be linked.
    m.remote("box.example:7878");
    // The address has no scheme, so no host is taken from it, and the user gets a status instead
    // of a broken link.
    events = m.hosted(8300, true);
    EXPECT_EQ(statuses(events).at(0).text, "Cannot determine the server address for the share URL");

    // A request that cannot be sent clears the pending share.
    m.remote("wss://box.example:7878");
    // The client refuses from now on. The pending share must not outlive the refused request, or
    // it would wait for an answer that cannot come.
    m.client->fail = true;
    events = m.hosted(8400);
    EXPECT_EQ(statuses(events).at(0).text, "Reverse proxy request failed: connection is no longer active");
    EXPECT_FALSE(m.state.pending_static_share);
    // A missing client is a different case from a refusing one: there is no client error to quote,
    // so the status has its own words.
    m.state.client = nullptr;
    events = m.hosted(8400);
    EXPECT_EQ(statuses(events).at(0).text, "Reverse proxy request failed: not connected");
    EXPECT_FALSE(m.state.pending_static_share);
}

// A request sent as it is reaches the server; one that cannot be sent names what it was for.
TEST(SendRequest, AFailedSendShowsWhatItWasFor) {
    test::ShownSession m;
    // Kept in a variable so that the message recorded by the client can be compared with it as a
    // whole.
    const auto read = protocol::ReadAiConversation{m.id, "c1"};
    EXPECT_TRUE(
        statuses(m.state.handle_ui_message(ui_message::SendRequest{WindowId{1}, read, "Chat request"}))
            .empty());
    EXPECT_EQ(m.client->sent_of<protocol::ReadAiConversation>(), std::vector{read});
    // The same message is sent again under another label, so the changed status prefix can come
    // from the label alone.
    m.client->fail = true;
    const auto events =
        m.state.handle_ui_message(ui_message::SendRequest{WindowId{1}, read, "Voice request"});
    EXPECT_EQ(statuses(events).at(0), (StatusMessage{"Voice request not sent: connection is no longer active",
                                                     WindowId{1}, StatusLevel::Error}));
    // The git panel's sends keep their own words.
    const auto git = m.state.handle_ui_message(
        ui_message::GitPanelIntent{ui_message::GitPanelSend{WindowId{1}, protocol::GitFetch{m.id}}});
    EXPECT_EQ(statuses(git).at(0).text, "Git request not sent: connection is no longer active");
}

// The chat panel's choice lets the watched conversation go before the chosen one is read, and names a
// chat request when it cannot be sent; device requests reach the screen server and show no status.
TEST(PanelRequests, ChatAndDeviceRequestsReachTheServer) {
    test::ShownSession m;
    // Marks "c1" as the conversation being watched; this is the id that has to be released when
    // another is chosen.
    m.tab().ai_conversation_id = "c1";
    EXPECT_TRUE(m.state.handle_ui_message(ui_message::ChatOpenConversation{WindowId{1}, m.id, "c2"}).empty());
    // The comparison covers order as well as content: the release of "c1" goes out before the read
    // of "c2".
    EXPECT_EQ(m.client->sent,
              (std::vector<protocol::Message>{protocol::StopWatchingAiConversation{m.id, "c1"},
                                              protocol::ReadAiConversation{m.id, "c2"}}));
    // Empties the record so that the next comparison covers the device requests alone.
    m.client->sent.clear();
    (void)m.state.handle_ui_message(
        ui_message::DeviceIntent{ui_message::ListDeviceSources{std::string("srv-2")}});
    (void)m.state.handle_ui_message(ui_message::DeviceIntent{ui_message::BootSimulator{"sim:A", "srv-2"}});
    EXPECT_EQ(m.client->sent, (std::vector<protocol::Message>{protocol::ListScreenSources{"srv-2"},
                                                              protocol::BootSimulator{"sim:A", "srv-2"}}));
    m.client->fail = true;
    const auto chat = m.state.handle_ui_message(ui_message::ChatOpenConversation{WindowId{1}, m.id, "c1"});
    // Compares the complete list of statuses, so a choice that fails to send must report once, not
    // once per message involved.
    EXPECT_EQ(statuses(chat),
              (std::vector{StatusMessage{"Chat request not sent: connection is no longer active", WindowId{1},
                                         StatusLevel::Error}}));
    EXPECT_TRUE(
        statuses(m.state.handle_ui_message(ui_message::DeviceIntent{ui_message::RotateAndroidDevice{"e-1"}}))
            .empty());
}

TEST(SharedLinks, ASessionOfASharedServerIsForwardedAndResetsForget) {
    Sharing m;
    m.remote("wss://box.example:7878");
    // The session now belongs to a server other than the connected one, though its tab is still
    // shown here.
    m.state.sessions[0].server_id = "other";
    m.hosted(8500);
    // The link is built as for a forwarded port although the answer said false: connected host,
    // hosted port, and no proxy request.
    EXPECT_EQ(m.clipboard.back(), "https://box.example:8500?share_token=tok12345678");
    EXPECT_TRUE(m.client->sent_of<protocol::RequestReverseProxy>().empty());

    // Sessions of the connected server name it too.
    m.state.connected_server_id = "far-id";
    // The id matches the connected server's id, not the list entry's id "far", so the comparison
    // rests on connected_server_id. With a match, the share goes through a proxy again.
    m.state.sessions[0].server_id = "far-id";
    m.hosted(8501);
    EXPECT_EQ(m.client->sent_of<protocol::RequestReverseProxy>().size(), 1u);
    // Makes sure there is a pending share, as the reset below would otherwise prove nothing.
    ASSERT_TRUE(m.state.pending_static_share);
    m.state.reset_remote_state(StatusLevel::Info, "gone");
    EXPECT_FALSE(m.state.pending_static_share);
}

}  // namespace
}  // namespace quarn::app::app_state
