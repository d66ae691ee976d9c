// The chat panel in a content panel on a real model: layout, the conversation list, syncing from the
// model, and what Enter types into the session.

#include <thread>

#include "app/widgets/theme/style.hpp"
#include "app_widgets/panel/support.hpp"
#include "core/protocol/messages.hpp"

namespace quarn::app::ui::testing {
namespace {

using core::SessionId;
namespace ev = app_state::model_event;
namespace um = app_state::ui_message;
using chat::ChatPanel;
using chat::ConversationInfo;

class ChatPanelTest : public PanelTest {
protected:
    void SetUp() override {
        PanelTest::SetUp();
        chat().run_later = [this](std::chrono::milliseconds delay, std::function<void()> task) {
            delays.push_back(delay);
            later.push_back(std::move(task));
        };
    }
    ChatPanel& chat() { return panel->chat_panel(); }
    // The bytes of every TypeIntoSession posted so far, taken from the queue.
    std::vector<std::pair<SessionId, std::string>> typed() {
        std::vector<std::pair<SessionId, std::string>> out;
        for (auto& m : model.posted())
            if (const auto* t = std::get_if<um::TypeIntoSession>(&m)) out.emplace_back(t->session, t->bytes);
        return out;
    }
    bool enter(fw::Modifiers mods = {}) {
        fw::KeyEvent e;
        e.key.key = fw::Key::Enter;
        e.modifiers = mods;
        return chat().input().key_down_handler(e) == fw::EventResult::Consume;
    }
    std::vector<std::chrono::milliseconds> delays;
    std::vector<std::function<void()>> later;
};

TEST_F(ChatPanelTest, LayoutOfHeaderViewAndInput) {
    chat().arrange(Rect{100, 50, 300, 700});
    const std::int32_t ih = chat().input().height();
    EXPECT_EQ(chat().header().frame(), (Rect{100, 50, 300, 36}));
    EXPECT_EQ(chat().view().frame(), (Rect{100, 86, 300, 700 - ih - 52}));
    EXPECT_EQ(chat().input().frame(), (Rect{112, 50 + 700 - ih - 8, 276, ih}));
    EXPECT_EQ(chat().header().title().frame(), (Rect{112, 50, 252, 36}));
    EXPECT_EQ(chat().header().close_button().frame(), (Rect{364, 56, 24, 24}));
    // Too small for the input: the view gets no height, never a negative one.
    chat().arrange(Rect{0, 0, 300, 40});
    EXPECT_EQ(chat().view().frame().h, 0);
    for (const Rect r : {Rect{0, 0, 0, 500}, Rect{0, 0, 300, 0}}) {
        chat().arrange(r);
        EXPECT_EQ(chat().header().frame(), Rect{});
        EXPECT_EQ(chat().view().frame(), Rect{});
        EXPECT_EQ(chat().input().frame(), Rect{});
    }
}

// Painting asks for no further frame: a window showing the panel goes idle.
TEST_F(ChatPanelTest, PaintingAsksForNoFurtherFrame) {
    chat().arrange(Rect{100, 50, 300, 700});
    auto paint = [&] {
        auto ctx = fw::DrawContext::begin_recording(1.0f);
        chat().paint(*ctx);
        (void)std::move(*ctx).finish_recording();
    };
    paint();
    const int before = root->redraws;
    paint();
    EXPECT_EQ(root->redraws, before);
}

TEST_F(ChatPanelTest, ConversationListSizes) {
    auto& d = chat().dropdown();
    auto rows = [](std::size_t n) {
        std::vector<ConversationInfo> out;
        for (std::size_t i = 0; i < n; ++i)
            out.push_back({"c" + std::to_string(i), "today", "brief"});
        return out;
    };
    struct Case {
        std::size_t rows;
        std::int32_t min_width, width, height, max_scroll;
    };
    for (const Case& c :
         {Case{0, 100, 260, 40, 0}, Case{10, 300, 300, 328, 0}, Case{25, 900, 380, 328, 480}}) {
        d.set_items(rows(c.rows));
        EXPECT_EQ(d.compute_menu_size(c.min_width), (std::pair{c.width, c.height})) << c.rows;
        EXPECT_EQ(d.max_scroll_offset(), c.max_scroll) << c.rows;
        EXPECT_EQ(d.is_scrollbar_visible(), c.max_scroll > 0);
    }
    d.set_scroll_offset(480);
    d.set_items(rows(12));
    EXPECT_EQ(d.scroll_offset(), 12 * 32 + 8 - 328) << "fewer rows clamp the offset";
    d.rebuild_item_rects();
    EXPECT_EQ(d.item_rects()[1], (Rect{0, 4 + 32 - 64, 380, 32}));
}

TEST_F(ChatPanelTest, ConversationsAndMessagesFollowTheModel) {
    const SessionId a = SessionId::new_random();
    add_tab({a});
    tab().ai_conversations = {{"c1", "2024-01-01T10:00:00Z", "Fix the build"}, {"c2", "", "Second"}};
    tab().ai_conversation_id = "c2";
    tab().ai_messages = {
        {"m1", core::AiConversationRole::User, core::AiConversationMessageKind::Text, "", "", "hi"},
        {"m2", core::AiConversationRole::Model, core::AiConversationMessageKind::Thinking, "", "opus",
         "thinking"}};
    app_state::handle_model_event(*panel, ev::AiConversationsChanged{});
    app_state::handle_model_event(*panel, ev::AiConversationMessagesChanged{});
    ASSERT_EQ(chat().dropdown().items().size(), 2u);
    EXPECT_EQ(chat().dropdown().items()[0].brief, "Fix the build");
    EXPECT_EQ(chat().dropdown().current_id, "c2");
    ASSERT_EQ(chat().view().messages().size(), 2u);
    EXPECT_TRUE(chat().view().messages()[1].is_collapsible());
    // The server went away and the tab lost its conversation: the next sync empties the view.
    tab().ai_messages.clear();
    tab().ai_conversation_id.reset();
    app_state::handle_model_event(*panel, ev::AiConversationMessagesChanged{});
    EXPECT_TRUE(chat().view().messages().empty());
}

TEST_F(ChatPanelTest, EnterTypesTheTextAndACarriageReturnIntoTheSession) {
    struct Case {
        std::string input;
        std::string app;
        std::optional<std::string> typed;
        bool extra_cr;
    };
    const std::vector<Case> cases{
        {"  hello \n", "claude", "hello\r", true},
        {"ls -l", "", "ls -l\r", false},
        {" \n\t ", "claude", std::nullopt, false},
    };
    const SessionId a = SessionId::new_random();
    add_tab({a});
    for (const Case& c : cases) {
        global::instance_mut()->session_info(a)->app.name = c.app;
        chat().input().set_value(c.input);
        later.clear();
        EXPECT_TRUE(enter());
        const auto sent = typed();
        if (!c.typed) {
            EXPECT_TRUE(sent.empty()) << c.input;
            EXPECT_EQ(chat().input().value(), c.input) << "blank input stays as typed";
            continue;
        }
        ASSERT_EQ(sent.size(), 1u) << c.input;
        EXPECT_EQ(sent[0].first, a);
        EXPECT_EQ(sent[0].second, *c.typed);
        EXPECT_EQ(chat().input().value(), "");
        ASSERT_EQ(later.size(), c.extra_cr ? 1u : 0u) << c.input;
        if (c.extra_cr) {
            EXPECT_EQ(delays.back(), std::chrono::milliseconds(100));
            // The task runs where the model cannot be reached: it types through the connection itself.
            client->sent.clear();
            std::thread(later[0]).join();
            EXPECT_TRUE(typed().empty());
            ASSERT_EQ(client->sent.size(), 1u);
            const auto* input = client->sent[0].get_if<core::protocol::Input>();
            ASSERT_NE(input, nullptr);
            EXPECT_EQ(input->session_id, a);
            EXPECT_EQ(input->data, std::vector<std::uint8_t>{'\r'});
            // A connection that is gone takes nothing, and the task ends quietly.
            client->fail = true;
            client->sent.clear();
            std::thread(later[0]).join();
            EXPECT_TRUE(client->sent.empty());
            client->fail = false;
        }
    }
    // Shift, Control and Option with Enter are the input's own keys.
    chat().input().set_value("x");
    for (std::uint8_t m : {fw::Modifiers::kShift, fw::Modifiers::kCtrl, fw::Modifiers::kAlt})
        EXPECT_FALSE(enter(fw::Modifiers{m}));
    EXPECT_TRUE(enter(fw::Modifiers{fw::Modifiers::kMeta}));
}

TEST_F(ChatPanelTest, EnterWithoutASessionKeepsTheText) {
    chat().input().set_value("keep me");
    EXPECT_TRUE(enter());
    EXPECT_TRUE(typed().empty());
    EXPECT_EQ(chat().input().value(), "keep me");
}

TEST_F(ChatPanelTest, ChoosingAConversationStopsWatchingTheShownOneAndReadsTheChosen) {
    namespace p = core::protocol;
    // What the model sent for the panel's posts, applied as the main loop does.
    auto requests = [&] {
        client->sent.clear();
        for (auto& m : model.posted())
            (void)global::instance_mut()->handle_ui_message(std::move(m));
        return std::exchange(client->sent, {});
    };
    // Without a session to ask for, a choice sends nothing.
    chat().dropdown().on_select("c1");
    EXPECT_TRUE(requests().empty());
    const SessionId a = SessionId::new_random();
    add_tab({a});
    chat().dropdown().on_select("c1");
    auto sent = requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].get<p::ReadAiConversation>(), (p::ReadAiConversation{a, "c1"}));
    // With a conversation watched, it is let go before the chosen one is read; choosing it again
    // only reads it.
    tab().ai_conversation_id = "c1";
    chat().dropdown().on_select("c2");
    sent = requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].get<p::StopWatchingAiConversation>(), (p::StopWatchingAiConversation{a, "c1"}));
    EXPECT_EQ(sent[1].get<p::ReadAiConversation>(), (p::ReadAiConversation{a, "c2"}));
    chat().dropdown().on_select("c1");
    sent = requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].get<p::ReadAiConversation>(), (p::ReadAiConversation{a, "c1"}));
}

TEST_F(ChatPanelTest, PaintsWithTheWindowsThemeColours) {
    chat().arrange(Rect{0, 0, 300, 500});
    for (const auto mode : {widgets::ThemeModeConfig::Light, widgets::ThemeModeConfig::Dark}) {
        const auto theme = ThemeColors::for_mode(mode, widgets::WindowThemeConfig::Amber);
        widgets::StyleStack stack(widgets::Style::with_colors(theme));
        widgets::StyleScope scope(stack);
        auto ctx = quarn::ui::DrawContext::begin_recording(1.0f);
        chat().paint(*ctx);
        const auto* fill = std::get_if<quarn::ui::cmd::FillRect>(&ctx->commands().at(1));
        ASSERT_TRUE(fill);
        EXPECT_EQ(fill->rect, (Rect{0, 0, 300, 500}));
        EXPECT_EQ(fill->color, theme.bg_secondary) << "panel background, dark=" << theme.is_dark;
    }
}

TEST_F(ChatPanelTest, InputTextIsKeptPerSession) {
    chat().input().set_value("draft");
    fw::SessionPersistState s;
    chat().save_state(s);
    chat().input().set_value("");
    s.set("chat_panel.visible", boost::json::value(true));
    chat().restore_state(s);
    EXPECT_EQ(chat().input().value(), "draft");
    EXPECT_TRUE(chat().visible());
}

// The input completes from the command history of the active session's server, or of the server the
// model keeps history for without a session; empty commands and commands with a line feed are left out.
TEST_F(ChatPanelTest, InputCompletesFromTheActiveServersCommandHistory) {
    auto history = [](std::vector<std::string> commands) {
        std::vector<core::TerminalCommandHistory> out;
        for (auto& c : commands)
            out.push_back({std::move(c)});
        return out;
    };
    {
        auto s = global::instance_mut();
        s->focused_window_id = kWindow;
        s->local_server_id = "local";
        s->command_histories["local"] = history({"git status", "", "git st\nash", "git stash", "ls"});
        s->command_histories["relay-1"] = history({"make test", "make"});
    }
    auto& input = chat().input();
    input.set_focused(true);
    const auto right = [&] {
        fw::KeyEvent e;
        e.key.key = fw::Key::Right;
        return input.on_key_down(e);
    };
    app_state::handle_model_event(*panel, ev::RecentCommandsChanged{});
    EXPECT_EQ(chat().completions(), (std::vector<std::string>{"git status", "git stash", "ls"}));
    input.set_value("git st");
    EXPECT_EQ(input.autocomplete_tail(), "a") << "the common part of status and stash";
    EXPECT_EQ(right(), fw::EventResult::Consume);
    EXPECT_EQ(input.value(), "git sta");

    // A session on a shared server: that server's list, refilled in place for the input.
    const SessionId a = SessionId::new_random();
    add_tab({a});
    global::instance_mut()->sessions.back().server_id = "relay-1";
    app_state::handle_model_event(*panel, ev::RecentCommandsChanged{});
    EXPECT_EQ(chat().completions(), (std::vector<std::string>{"make test", "make"}));
    input.set_value("ma");
    EXPECT_EQ(input.autocomplete_tail(), "ke");
    input.set_value("make");
    EXPECT_EQ(input.autocomplete_tail(), " test") << "only candidates longer than the prefix";

    // A server with no history: nothing to complete.
    global::instance_mut()->sessions.back().server_id = "relay-2";
    app_state::handle_model_event(*panel, ev::RecentCommandsChanged{});
    EXPECT_TRUE(chat().completions().empty());
    EXPECT_EQ(input.autocomplete_tail(), std::nullopt);
}

}  // namespace
}  // namespace quarn::app::ui::testing
